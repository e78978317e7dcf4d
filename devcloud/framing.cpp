/*
 * Finds where one HTTP request ends in input that arrives piece by piece, and refuses requests
 * whose framing is malformed or too large. Each call of frame gets the input from the request's
 * first byte on, grown since the last call; scanned_ keeps the place reached. scanHead looks for
 * the end of the head, readHead then chooses how the body is delimited, and scanChunks follows a
 * chunked one. Along the way, edits collects byte ranges of the raw input with the text to put in
 * their place. A complete or refused result stays until reset.
 */
#include "framing.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <strings.h>

namespace devcloud {
namespace {

// A chunk's size line longer than this (extensions and all) is refused.
constexpr std::size_t kMaxChunkLine = 4096;
// Hex digits of a chunk size that can still be a size: more say a size no body here may have.
constexpr std::size_t kMaxChunkDigits = 15;

// The longest request line and header line that httplib takes, with their line break.
constexpr std::size_t kMaxLine = 8192;
// The methods httplib knows.
constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE",
                                         "PATCH", "PRI"};

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The lengths are compared first because the text is a view into the input, with no terminator
// after it.
bool sameWord(std::string_view text, const char* word) {
  const std::size_t length = std::char_traits<char>::length(word);
  return text.size() == length && strncasecmp(text.data(), word, length) == 0;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Prepares for another request, whose input must again start at offset 0. The limits stay as they
// are, and trailerStart_ needs no reset: it is set at the zero-size chunk, before the trailer is
// read.
void RequestFramer::reset() {
  framing_ = Framing();
  scanned_ = 0;
  body_ = Body::None;
  length_ = 0;
  chunk_ = Chunk::SizeLine;
  lineStart_ = 0;
  remaining_ = 0;
  decoded_ = 0;
  trailer_ = 0;
}

// What was read before the refusal, such as the method and target, stays in framing_.
void RequestFramer::refuse(int status, const char* reason) {
  framing_.state = Framing::State::Refused;
  framing_.status = status;
  framing_.reason = reason;
}

const Framing& RequestFramer::frame(std::string_view input) {
  if (framing_.state != Framing::State::Incomplete) return framing_;
  // A head is at least its four closing bytes long, so a headEnd of 0 can only mean that it has
  // not been found yet.
  if (framing_.headEnd == 0) scanHead(input);
  if (framing_.state != Framing::State::Incomplete || framing_.headEnd == 0) return framing_;
  if (body_ == Body::Length) {
    // With a head of 120 bytes and a length of 30, the request is complete at 150 bytes; bytes
    // after that are not part of it.
    if (input.size() >= framing_.headEnd + length_) {
      framing_.end = framing_.headEnd + length_;
      framing_.state = Framing::State::Complete;
    }
  } else if (body_ == Body::Chunked) {
    scanChunks(input);
  } else {
    framing_.end = framing_.headEnd;
    framing_.state = Framing::State::Complete;
  }
  return framing_;
}

// Finds the blank line that ends the head. Every line must end with CR LF, and no NUL may appear: a lone
// LF or CR is read as a line break by some parsers and not by others, which is how one request hides
// another.
void RequestFramer::scanHead(std::string_view input) {
  const std::size_t limit = std::min(input.size(), maxHead_);
  // Resumes where the last call stopped. The checks look back into the input, so a CR that ended
  // one read is still matched with the LF that starts the next.
  for (std::size_t index = scanned_; index < limit; ++index) {
    const char c = input[index];
    if (index > 0 && input[index - 1] == '\r' && c != '\n') return refuse(400, "A line of the head has a lone CR");
    if (c == '\0') return refuse(400, "The head holds a NUL byte");
    if (c != '\n') continue;
    if (index == 0 || input[index - 1] != '\r') return refuse(400, "A line of the head ends without CR");
    // Here the last two bytes are CR LF; an LF just before them means the line between is empty,
    // so the head ends after this byte.
    if (index >= 3 && input[index - 2] == '\n') {
      framing_.headEnd = index + 1;
      scanned_ = index + 1;
      readHead(input.substr(0, framing_.headEnd));
      return;
    }
  }
  scanned_ = limit;
  // A head of exactly maxHead_ bytes still passes, since its last byte was examined above.
  if (input.size() >= maxHead_) refuse(431, "The request head is too large");
}

// Reads the request line and the header lines that frame the body.
void RequestFramer::readHead(std::string_view head) {
  std::size_t position = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, position);
  const std::size_t firstSpace = requestLine.find(' ');
  const std::size_t secondSpace = requestLine.find(' ', firstSpace == std::string_view::npos ? 0 : firstSpace + 1);
  if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos) {
    return refuse(400, "The request line is malformed");
  }
  // Method and target are stored before the checks that follow, so a request refused by those
  // still carries them.
  framing_.method = std::string(requestLine.substr(0, firstSpace));
  framing_.target = std::string(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
  // The version takes all that follows the second space, so a further space in the line makes the
  // comparison below fail.
  const std::string_view version = requestLine.substr(secondSpace + 1);
  const bool http10 = version == "HTTP/1.0";
  if (requestLine.size() + 2 > kMaxLine) return refuse(414, "The path is too long");
  if (!http10 && version != "HTTP/1.1") return refuse(400, "The request line is malformed");
  if (std::find(std::begin(kMethods), std::end(kMethods), framing_.method) == std::end(kMethods) ||
      framing_.target.empty()) {
    return refuse(400, "The request line is malformed");
  }
  bool lengthSeen = false;
  std::uint64_t length = 0;
  std::vector<std::string_view> codings;
  std::optional<Framing::Edit> teLine;
  // Stops when only the blank line is left. No line in the loop is empty, because the head ends at
  // the first blank line, so line.front() is valid.
  for (position += 2; position + 2 < head.size();) {
    const std::size_t lineEnd = head.find("\r\n", position);
    const std::string_view line = head.substr(position, lineEnd - position);
    const std::size_t lineStart = position;
    position = lineEnd + 2;
    if (line.size() + 2 > kMaxLine) return refuse(400, "A header line is too long");
    if (isSpace(line.front())) return refuse(400, "A header line is folded onto the one before");
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return refuse(400, "A header line has no field name");
    const std::string_view name = line.substr(0, colon);
    // This also catches a space before the colon, as in "Content-Length : 5", which parsers may
    // read differently.
    if (std::any_of(name.begin(), name.end(), isSpace)) return refuse(400, "A header field name holds a space");
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (sameWord(name, "Content-Length")) {
      if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return refuse(400, "The Content-Length is not a length");
      }
      std::uint64_t declared = 0;
      for (char digit : value) {
        // The cap keeps the next multiplication by ten within 64 bits; without it a long row of
        // digits could wrap round to a small length.
        declared = std::min<std::uint64_t>(declared * 10 + static_cast<std::uint64_t>(digit - '0'), UINT64_MAX / 16);
      }
      // Repeated fields with the same number are accepted, and they are compared as numbers: 7 and
      // 007 agree.
      if (lengthSeen && declared != length) return refuse(400, "Two different Content-Length values");
      lengthSeen = true;
      length = declared;
    } else if (sameWord(name, "Transfer-Encoding")) {
      std::size_t from = 0;
      for (;;) {
        const std::size_t comma = value.find(',', from);
        const std::string_view coding = trimmed(value.substr(from, comma - from));
        // Codings from several Transfer-Encoding lines gather in one list, in order, and empty
        // list elements are skipped.
        if (!coding.empty()) codings.push_back(coding);
        if (comma == std::string_view::npos) break;
        from = comma + 1;
      }
      if (codings.empty()) return refuse(400, "The Transfer-Encoding names no coding");
      // The comparison is exact, so "Chunked" or "chunked," is noted for rewriting to the plain
      // form. The edit is used only once the whole list has proved to be a single chunked coding.
      if (value != "chunked") teLine = Framing::Edit{lineStart, line.size() + 2, "Transfer-Encoding: chunked\r\n"};
    } else if (sameWord(name, "Expect") && sameWord(value, "100-continue")) {
      framing_.expectsContinue = true;
      // The edit cuts out the whole line with its line break; expectsContinue keeps the fact.
      framing_.edits.push_back(Framing::Edit{lineStart, line.size() + 2, ""});
    }
  }
  // Header lines come in any order, so their combination can be judged only after the last one.
  if (!codings.empty()) {
    if (lengthSeen) return refuse(400, "Content-Length and Transfer-Encoding together");
    if (http10) return refuse(400, "An HTTP/1.0 request with a Transfer-Encoding");
    if (!sameWord(codings.back(), "chunked")) return refuse(400, "The last transfer coding is not chunked");
    if (codings.size() > 1) {
      // The last coding is known to be chunked here: "chunked, chunked" gets 400, while "gzip,
      // chunked" gets 501.
      const bool known = std::all_of(codings.begin(), codings.end(), [](std::string_view c) { return sameWord(c, "chunked"); });
      return known ? refuse(400, "The body is chunked twice") : refuse(501, "Only the chunked transfer coding is taken");
    }
    body_ = Body::Chunked;
    if (teLine) {
      framing_.edits.push_back(*teLine);
      // The Transfer-Encoding line may stand before an Expect line already noted. Sorting puts the
      // edits in input order, and a later trailer edit lies behind them all.
      std::sort(framing_.edits.begin(), framing_.edits.end(),
                [](const Framing::Edit& a, const Framing::Edit& b) { return a.offset < b.offset; });
    }
    lineStart_ = framing_.headEnd;
    framing_.bodyFollows = true;
  } else if (lengthSeen) {
    if (length > maxBody_) return refuse(413, "The body is too large");
    body_ = Body::Length;
    length_ = static_cast<std::size_t>(length);
    // A length of 0 announces no body, and frame completes the request in the same call.
    framing_.bodyFollows = length_ > 0;
  }
}

// Follows the chunks as they arrive: the body limit holds for what the sizes announce, before their bytes
// are here.
void RequestFramer::scanChunks(std::string_view input) {
  // Within an unfinished line, scanned_ is where the search for its end goes on, while lineStart_
  // still marks its beginning.
  std::size_t position = std::max(scanned_, lineStart_);
  while (position < input.size()) {
    if (chunk_ == Chunk::Data) {
      const std::size_t take = std::min(remaining_, input.size() - position);
      position += take;
      remaining_ -= take;
      if (remaining_ == 0) chunk_ = Chunk::DataEnd;
      continue;
    }
    if (chunk_ == Chunk::DataEnd) {
      // With only the CR here, the position stays put and both bytes are examined together in a
      // later call.
      if (input.size() - position < 2) break;
      if (input.compare(position, 2, "\r\n") != 0) return refuse(400, "A chunk does not end with CR LF");
      position += 2;
      lineStart_ = position;
      chunk_ = Chunk::SizeLine;
      continue;
    }
    // A size line or a trailer line: wait for its end.
    const std::size_t newline = input.find('\n', position);
    if (newline == std::string_view::npos) {
      position = input.size();
      if (input.size() - lineStart_ > kMaxChunkLine) return refuse(400, "A chunk line is too long");
      break;
    }
    // An LF at the very start of the line is caught first, because the byte before it belongs to
    // something else and the length computed below would wrap.
    if (newline == lineStart_ || input[newline - 1] != '\r') return refuse(400, "A chunk line ends without CR");
    const std::string_view line = input.substr(lineStart_, newline - 1 - lineStart_);
    position = newline + 1;
    lineStart_ = position;
    if (chunk_ == Chunk::Trailer) {
      if (line.empty()) {
        // httplib takes no trailer fields: they are dropped, as a recipient may drop what it does not use.
        const std::size_t blank = newline - 1;
        // The cut runs from behind the zero-size line to the CR of the blank line, which stays to
        // end the body. Without trailer lines the two offsets are equal and nothing is cut.
        if (blank > trailerStart_) framing_.edits.push_back(Framing::Edit{trailerStart_, blank - trailerStart_, ""});
        framing_.end = position;
        framing_.state = Framing::State::Complete;
        scanned_ = position;
        return;
      }
      // The sum runs over all trailer lines, so many short ones meet the same limit as a long one.
      trailer_ += line.size() + 2;
      if (trailer_ > maxHead_) return refuse(431, "The request's trailer is too large");
      continue;
    }
    std::size_t digits = 0;
    std::uint64_t size = 0;
    while (digits < line.size() && hexDigit(line[digits]) >= 0) {
      // Fifteen digits are 60 bits and fit the 64-bit size. Leading zeros count as digits too.
      if (digits == kMaxChunkDigits) return refuse(413, "The body is too large");
      size = size * 16 + static_cast<std::uint64_t>(hexDigit(line[digits]));
      ++digits;
    }
    if (digits == 0) return refuse(400, "A chunk size is not a hexadecimal number");
    const std::string_view rest = trimmed(line.substr(digits));
    // Only an extension, begun by a semicolon, may follow the digits: "1a;x=1" is a chunk of 26
    // bytes.
    if (!rest.empty() && rest.front() != ';') return refuse(400, "A chunk size is not a hexadecimal number");
    // decoded_ never exceeds maxBody_, so the subtraction cannot wrap, as a sum might. With a
    // limit of 100 and 60 bytes announced so far, a chunk of 41 is refused and one of 40 passes.
    if (size > maxBody_ - decoded_) return refuse(413, "The body is too large");
    decoded_ += static_cast<std::size_t>(size);
    // Chunks of a byte each carry several bytes of framing apiece: the framing counts too.
    if (position - framing_.headEnd > 2 * maxBody_ + kMaxChunkLine) return refuse(413, "The body is too large");
    if (size == 0) {
      chunk_ = Chunk::Trailer;
      trailerStart_ = position;
    } else {
      chunk_ = Chunk::Data;
      remaining_ = static_cast<std::size_t>(size);
    }
  }
  scanned_ = position;
}

}  // namespace devcloud
