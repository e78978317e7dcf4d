#include "json_text.h"

#include <charconv>
#include <cstring>
#include <iterator>

#include "report.h"
#include "util.h"

namespace telora::detail {

JsonPtr parseOrReport(const std::string& text, const char* prefix) {
  const char* error_at = nullptr;
  JsonPtr parsed(cJSON_ParseWithOpts(text.c_str(), &error_at, 0));
  if (!parsed) {
    reportError("%s[%s]", prefix, error_at != nullptr ? error_at : "");
  }
  return parsed;
}

std::optional<std::string> stringMember(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItem(object, name);
  if (!isJsonString(item)) {
    return std::nullopt;
  }
  return std::string(item->valuestring);
}

namespace {

// True for the bytes a JSON string cannot hold as they are.
bool needsEscape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // the start of the bytes not yet copied, which need no escaping
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (!needsEscape(static_cast<unsigned char>(ch))) {
      continue;
    }
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += hex[(ch >> 4) & 0x0F];
        out += hex[ch & 0x0F];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

std::string jsonQuoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuoted(out, text);
  return out;
}

namespace {

// Reads one JSON value of the plain kind and appends it without whitespace to out, when there is one; see
// appendPlainJson.
class PlainJsonCopier {
 public:
  PlainJsonCopier(std::string_view text, std::string* out) : text_(text), out_(out) {}

  bool copyDocument() {
    skipSpace();
    if (!copyValue(0)) {
      return false;
    }
    skipSpace();
    return at_ == text_.size();
  }

 private:
  // Deep enough for any answer of the service; deeper texts go the general way.
  static constexpr int kMaxDepth = 32;
  // Integers of up to 15 digits print back as they are written; wider ones may not.
  static constexpr std::size_t kMaxDigits = 15;

  bool more() const { return at_ < text_.size(); }
  char peek() const { return text_[at_]; }

  void skipSpace() {
    while (more() && (peek() == ' ' || peek() == '\n' || peek() == '\r' || peek() == '\t')) {
      ++at_;
    }
  }

  bool copyValue(int depth) {
    if (!more()) {
      return false;
    }
    switch (peek()) {
      case '{':
        return copyContainer(depth, '}', true);
      case '[':
        return copyContainer(depth, ']', false);
      case '"':
        return copyString();
      case 't':
        return copyWord("true");
      case 'f':
        return copyWord("false");
      case 'n':
        return copyWord("null");
      default:
        return copyInteger();
    }
  }

  bool copyContainer(int depth, char closing, bool members) {
    if (depth == kMaxDepth) {
      return false;
    }
    put(peek());
    ++at_;
    skipSpace();
    if (more() && peek() == closing) {
      put(closing);
      ++at_;
      return true;
    }
    for (;;) {
      if (members) {
        if (!more() || peek() != '"' || !copyString()) {
          return false;
        }
        skipSpace();
        if (!more() || peek() != ':') {
          return false;
        }
        put(':');
        ++at_;
        skipSpace();
      }
      if (!copyValue(depth + 1)) {
        return false;
      }
      skipSpace();
      if (!more()) {
        return false;
      }
      const char next = peek();
      ++at_;
      put(next);
      if (next == closing) {
        return true;
      }
      if (next != ',') {
        return false;
      }
      skipSpace();
    }
  }

  // A string without escapes or control bytes (those come back written another way).
  bool copyString() {
    const std::size_t start = at_;
    for (++at_; more(); ++at_) {
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++at_;
        put(text_.data() + start, at_ - start);
        return true;
      }
      if (c == '\\' || c < 0x20) {
        return false;
      }
    }
    return false;
  }

  bool copyWord(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) {
      return false;
    }
    put(word.data(), word.size());
    at_ += word.size();
    return true;
  }

  // -?(0|[1-9][0-9]*) with at most kMaxDigits digits; not "-0", which comes back as "0".
  bool copyInteger() {
    const std::size_t start = at_;
    if (peek() == '-') {
      ++at_;
    }
    const std::size_t digits_start = at_;
    while (more() && peek() >= '0' && peek() <= '9') {
      ++at_;
    }
    const std::size_t digits = at_ - digits_start;
    if (digits == 0 || digits > kMaxDigits || (text_[digits_start] == '0' && (digits > 1 || digits_start > start))) {
      return false;
    }
    if (more() && (peek() == '.' || peek() == 'e' || peek() == 'E')) {
      return false;
    }
    put(text_.data() + start, at_ - start);
    return true;
  }

  void put(char c) {
    if (out_ != nullptr) *out_ += c;
  }
  void put(const char* bytes, std::size_t count) {
    if (out_ != nullptr) out_->append(bytes, count);
  }

  std::string_view text_;
  std::string* out_;
  std::size_t at_ = 0;
};

}  // namespace

bool appendPlainJson(std::string& out, std::string_view text) {
  const std::size_t size = out.size();
  if (PlainJsonCopier(text, &out).copyDocument()) {
    return true;
  }
  out.resize(size);
  return false;
}

bool isPlainJson(std::string_view text) { return PlainJsonCopier(text, nullptr).copyDocument(); }

void BodyWriter::separate() {
  if (needs_comma_) {
    out_ += ',';
  }
}

BodyWriter& BodyWriter::open(char bracket) {
  separate();
  out_ += bracket;
  needs_comma_ = false;
  return *this;
}

BodyWriter& BodyWriter::close(char bracket) {
  out_ += bracket;
  needs_comma_ = true;
  return *this;
}

BodyWriter& BodyWriter::beginObject() { return open('{'); }
BodyWriter& BodyWriter::endObject() { return close('}'); }
BodyWriter& BodyWriter::beginArray() { return open('['); }
BodyWriter& BodyWriter::endArray() { return close(']'); }

BodyWriter& BodyWriter::key(std::string_view name) {
  separate();
  appendQuoted(out_, name);
  out_ += ':';
  needs_comma_ = false;
  return *this;
}

BodyWriter& BodyWriter::text(std::string_view value) {
  separate();
  appendQuoted(out_, value);
  needs_comma_ = true;
  return *this;
}

BodyWriter& BodyWriter::number(std::int64_t value) {
  char digits[24];
  const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
  return raw(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

BodyWriter& BodyWriter::fixed(double value, int decimals) {
  // Wide enough for any finite double in fixed notation with the decimals asked for.
  char digits[400];
  const auto result = std::to_chars(std::begin(digits), std::end(digits), value, std::chars_format::fixed, decimals);
  if (result.ec != std::errc()) {
    return raw("0");
  }
  return raw(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

BodyWriter& BodyWriter::boolean(bool value) { return raw(value ? "true" : "false"); }

BodyWriter& BodyWriter::null() { return raw("null"); }

BodyWriter& BodyWriter::raw(std::string_view fragment) {
  separate();
  out_.append(fragment);
  needs_comma_ = true;
  return *this;
}

BodyWriter& BodyWriter::textArray(const StringList& values) {
  beginArray();
  for (const std::string& value : values) {
    text(value);
  }
  return endArray();
}

std::string BodyWriter::take() {
  std::string body = std::move(out_);
  out_.clear();
  needs_comma_ = false;
  return body;
}

bool isJsonNumberText(std::string_view text) {
  // JSON's number grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      ++i;
    }
    return i > start;
  };
  if (i < text.size() && text[i] == '-') {
    ++i;
  }
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) {
      return false;
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      ++i;
    }
    if (!digits()) {
      return false;
    }
  }
  return i == text.size();
}

bool isJsonLocation(const TextArg& latitude, const TextArg& longitude, const TextArg& height) {
  if (!latitude || !longitude) {
    return true;
  }
  return isJsonNumberText(*latitude) && isJsonNumberText(*longitude) && (!height || isJsonNumberText(*height));
}

bool isUsableSegment(std::string_view value) { return !value.empty() && value != "." && value != ".."; }

bool isValidUtf8(std::string_view text) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    // Bodies are mostly ASCII: eight bytes at a time while none of them has its top bit set.
    std::uint64_t eight = 0;
    while (text.size() - i >= sizeof eight &&
           (std::memcpy(&eight, text.data() + i, sizeof eight), (eight & 0x8080808080808080ULL) == 0)) {
      i += sizeof eight;
    }
    if (i == text.size()) {
      break;
    }
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The sequence length and the range its second byte must lie in: narrower than 80..BF exactly where
    // a wider range would admit an overlong form, a surrogate (ED A0..BF) or a code point above U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;  // a continuation byte, C0/C1 (overlong) or F5..FF
    }
    if (text.size() - i < length || byte(i + 1) < low || byte(i + 1) > high) {
      return false;
    }
    for (std::size_t k = 2; k < length; ++k) {
      if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

bool isHeaderSafeToken(std::string_view token) {
  for (const char ch : token) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      return false;
    }
  }
  return true;
}

}  // namespace telora::detail
