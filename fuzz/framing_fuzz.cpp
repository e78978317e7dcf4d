// Feeds arbitrary bytes to devcloud's request framing, whole and in pieces, one request after the other as
// a kept connection's input holds them. Properties, not just "does not crash": the answer does not depend on
// how the bytes arrived; a complete request ends where its head says (a length, or the chunks read again
// here independently), with nothing after it needed; and no head that RFC 9112 wants refused is taken
// (two different lengths, a length beside a transfer coding, a bare CR or LF, a NUL).
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framing.h"

namespace {

constexpr std::size_t kMaxHead = 1024;
constexpr std::size_t kMaxBody = 4096;

// Says which property failed before stopping, so a crash file reads at once.
void failed(int line) {
  std::fprintf(stderr, "framing_fuzz.cpp:%d: the property does not hold\n", line);
  std::abort();
}
#define check(condition) ((condition) ? static_cast<void>(0) : failed(__LINE__))

bool sameName(std::string_view a, const char* b) {
  const std::size_t length = std::strlen(b);
  if (a.size() != length) return false;
  for (std::size_t index = 0; index < length; ++index) {
    char c = a[index];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    char d = b[index];
    if (d >= 'A' && d <= 'Z') d = static_cast<char>(d - 'A' + 'a');
    if (c != d) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The end of a chunked body that starts at `from`, read the plain way; nullopt when it is not whole.
std::optional<std::size_t> chunkedEnd(std::string_view input, std::size_t from, std::size_t& decoded) {
  std::size_t position = from;
  decoded = 0;
  for (;;) {
    const std::size_t lineEnd = input.find("\r\n", position);
    if (lineEnd == std::string_view::npos) return std::nullopt;
    const std::string_view line = input.substr(position, lineEnd - position);
    std::size_t digits = 0;
    std::uint64_t size = 0;
    while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) {
      size = size * 16 + static_cast<std::uint64_t>(std::stoi(std::string(1, line[digits]), nullptr, 16));
      ++digits;
      if (size > (1u << 30)) return std::nullopt;
    }
    position = lineEnd + 2;
    if (size == 0) {
      // Trailer lines up to the blank one.
      for (;;) {
        const std::size_t end = input.find("\r\n", position);
        if (end == std::string_view::npos) return std::nullopt;
        const bool blank = end == position;
        position = end + 2;
        if (blank) return position;
      }
    }
    decoded += size;
    if (input.size() - position < size + 2) return std::nullopt;
    position += size;
    check(input.compare(position, 2, "\r\n") == 0);
    position += 2;
  }
}

// What a complete request's head says, checked against the framing.
void checkComplete(std::string_view input, const devcloud::Framing& framing) {
  check(framing.headEnd >= 4 && framing.headEnd <= framing.end && framing.end <= input.size());
  const std::string_view head = input.substr(0, framing.headEnd);
  check(head.substr(head.size() - 4) == "\r\n\r\n");
  for (std::size_t index = 0; index < head.size(); ++index) {
    check(head[index] != '\0');
    if (head[index] == '\r') check(index + 1 < head.size() && head[index + 1] == '\n');
    if (head[index] == '\n') check(index > 0 && head[index - 1] == '\r');
  }
  const std::string_view requestLine = head.substr(0, head.find("\r\n"));
  check(requestLine.size() > 9);
  const std::string_view version = requestLine.substr(requestLine.size() - 9);
  check(version == " HTTP/1.1" || version == " HTTP/1.0");
  check(!framing.method.empty() && !framing.target.empty());
  std::vector<std::string_view> lengths;
  bool coded = false;
  for (std::size_t position = head.find("\r\n") + 2; position + 2 < head.size();) {
    const std::size_t end = head.find("\r\n", position);
    const std::string_view line = head.substr(position, end - position);
    position = end + 2;
    const std::size_t colon = line.find(':');
    check(colon != std::string_view::npos && colon > 0);
    const std::string_view name = line.substr(0, colon);
    if (sameName(name, "Content-Length")) lengths.push_back(trimmed(line.substr(colon + 1)));
    if (sameName(name, "Transfer-Encoding")) coded = true;
  }
  check(!(coded && !lengths.empty()));
  // Repeated lengths must say the same number (leading zeros aside).
  std::optional<unsigned long long> declaredLength;
  for (std::string_view length : lengths) {
    check(!length.empty());
    for (char c : length) check(c >= '0' && c <= '9');
    while (length.size() > 1 && length.front() == '0') length.remove_prefix(1);
    check(length.size() < 10);
    const unsigned long long value = std::strtoull(std::string(length).c_str(), nullptr, 10);
    check(!declaredLength || *declaredLength == value);
    declaredLength = value;
  }
  if (declaredLength) {
    const std::size_t declared = static_cast<std::size_t>(*declaredLength);
    check(declared <= kMaxBody);
    check(framing.end == framing.headEnd + declared);
    check(framing.bodyFollows == (declared > 0));
  } else if (coded) {
    check(framing.bodyFollows);
    std::size_t decoded = 0;
    const std::optional<std::size_t> end = chunkedEnd(input, framing.headEnd, decoded);
    check(end && *end == framing.end);
    check(decoded <= kMaxBody);
  } else {
    check(framing.end == framing.headEnd && !framing.bodyFollows);
  }
  for (const devcloud::Framing::Edit& edit : framing.edits) check(edit.offset + edit.length <= framing.end);
}

bool sameFraming(const devcloud::Framing& a, const devcloud::Framing& b) {
  if (a.state != b.state || a.status != b.status || a.headEnd != b.headEnd || a.end != b.end ||
      a.bodyFollows != b.bodyFollows || a.expectsContinue != b.expectsContinue || a.method != b.method ||
      a.target != b.target || a.edits.size() != b.edits.size()) {
    return false;
  }
  for (std::size_t index = 0; index < a.edits.size(); ++index) {
    if (a.edits[index].offset != b.edits[index].offset || a.edits[index].length != b.edits[index].length ||
        std::strcmp(a.edits[index].replacement, b.edits[index].replacement) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte says how the bytes arrive: pieces of 1 to 32 bytes, their lengths drawn from it.
  const unsigned seed = data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  for (int request = 0; request < 8 && !input.empty(); ++request) {
    devcloud::RequestFramer whole(kMaxHead, kMaxBody);
    const devcloud::Framing all = whole.frame(input);
    devcloud::RequestFramer pieces(kMaxHead, kMaxBody);
    unsigned state = seed * 2654435761u + static_cast<unsigned>(request);
    std::size_t arrived = 0;
    devcloud::Framing last;
    while (arrived < input.size()) {
      state = state * 1103515245u + 12345u;
      arrived = std::min(input.size(), arrived + 1 + (state >> 16) % 32);
      last = pieces.frame(input.substr(0, arrived));
      if (last.state != devcloud::Framing::State::Incomplete) break;
    }
    check(sameFraming(all, last));
    if (all.state == devcloud::Framing::State::Refused) {
      check(all.status == 400 || all.status == 413 || all.status == 414 || all.status == 431 || all.status == 501);
      return 0;
    }
    if (all.state == devcloud::Framing::State::Incomplete) return 0;
    checkComplete(input, all);
    // A complete request needs nothing after it.
    devcloud::RequestFramer alone(kMaxHead, kMaxBody);
    check(sameFraming(all, alone.frame(input.substr(0, all.end))));
    input.remove_prefix(all.end);
  }
  return 0;
}
