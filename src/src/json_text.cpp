#include "json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

#include "report.h"
#include "util.h"

namespace telora::detail {

JsonPtr parseOrReport(const std::string& text, const char* prefix) {
  const char* error_at = nullptr;
  // The final 0 lets text follow the first JSON value, so "{} x" still parses. On failure error_at
  // points into text's own buffer, so it must be used while text is alive.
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
  // Copied, so the result stays valid after the tree is deleted.
  return std::string(item->valuestring);
}

namespace {

// True for the bytes a JSON string cannot hold as they are.
bool needsEscape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// True when one of the eight bytes is a quote, a backslash or a control byte.
bool anyNeedsEscape(std::uint64_t eight) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto hasZero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  const bool control = ((eight - kOnes * 0x20) & ~eight & kHighs) != 0;  // a byte below 0x20
  return control || hasZero(eight ^ (kOnes * '"')) || hasZero(eight ^ (kOnes * '\\'));
}

// Where the first byte that needs escaping is from start on, at most the end: eight bytes at a time, the
// last eight of a longer text looked at together (again in part) rather than one by one.
inline const char* firstToEscape(const char* start, const char* const end) {
  std::uint64_t eight = 0;
  if (end - start >= static_cast<std::ptrdiff_t>(sizeof eight)) {
    const char* const last = end - sizeof eight;
    for (; start < last; start += sizeof eight) {
      std::memcpy(&eight, start, sizeof eight);
      if (anyNeedsEscape(eight)) {
        break;  // it is among these eight
      }
    }
    if (start >= last) {
      std::memcpy(&eight, last, sizeof eight);
      if (!anyNeedsEscape(eight)) {
        return end;
      }
      // Those before start are known to need none: the byte is at start or after it.
    }
  }
  while (start != end && !needsEscape(static_cast<unsigned char>(*start))) {
    ++start;
  }
  return start;
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  const char* const end = text.data() + text.size();
  const char* escape = firstToEscape(text.data(), end);
  out += '"';
  if (escape == end) {  // most texts need no escaping at all
    out.append(text.data(), text.size());
    out += '"';
    return;
  }
  out.reserve(out.size() + text.size() + 8);
  const char* run = text.data();  // the start of the bytes not yet copied, which need no escaping
  while (escape != end) {
    out.append(run, static_cast<std::size_t>(escape - run));
    const char ch = *escape;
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
    run = escape + 1;
    escape = firstToEscape(run, end);
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out += '"';
}

std::size_t escapeFreeLength(std::string_view text) {
  return static_cast<std::size_t>(firstToEscape(text.data(), text.data() + text.size()) - text.data());
}

std::string jsonQuoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuoted(out, text);
  return out;
}

namespace {

// Checks that a text is one JSON value of the plain kind (see appendPlainJson), whitespace around it allowed.
// One pass from left to right, the open containers' closing brackets on a small stack.
class PlainJsonCheck {
 public:
  explicit PlainJsonCheck(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  bool document() {
    char closers[kMaxDepth];  // the closing bracket of each open container, innermost last
    int depth = 0;
    skipSpace();
    for (;;) {
      // A value is due here.
      if (at_ == end_) {
        return false;
      }
      const char first = *at_;
      if (first == '{' || first == '[') {
        if (depth == kMaxDepth) {
          return false;
        }
        const char closer = first == '{' ? '}' : ']';
        ++at_;
        skipSpace();
        if (at_ != end_ && *at_ == closer) {
          ++at_;  // empty: a whole value
        } else {
          closers[depth++] = closer;
          if (closer == '}' && !key()) {
            return false;
          }
          continue;  // the first member's value or the first element
        }
      } else if (!scalar(first)) {
        return false;
      }
      // A value has ended: what follows it closes containers, or separates it from the next value.
      for (;;) {
        skipSpace();
        if (depth == 0) {
          return at_ == end_;
        }
        if (at_ == end_) {
          return false;
        }
        const char next = *at_++;
        if (next == closers[depth - 1]) {
          --depth;
          continue;  // the container was a value too
        }
        if (next != ',') {
          return false;
        }
        skipSpace();
        if (closers[depth - 1] == '}' && !key()) {
          return false;
        }
        break;  // the next value
      }
    }
  }
  // Whether the text checked had any white space (outside its strings).
  bool spaced() const { return spaced_; }

 private:
  // Deep enough for any answer of the service; deeper texts go the general way.
  static constexpr int kMaxDepth = 32;
  // Integers of up to 15 digits print back as they are written; wider ones may not.
  static constexpr std::ptrdiff_t kMaxDigits = 15;

  static bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  void skipSpace() {
    const char* const start = at_;
    while (at_ != end_ && isSpace(*at_)) {
      ++at_;
    }
    spaced_ = spaced_ || at_ != start;
  }

  // A member's key and its colon, the space around them passed over: the member's value is due next.
  bool key() {
    if (at_ == end_ || *at_ != '"' || !string()) {
      return false;
    }
    skipSpace();
    if (at_ == end_ || *at_ != ':') {
      return false;
    }
    ++at_;
    skipSpace();
    return true;
  }

  // A value that is no container, beginning with first.
  bool scalar(char first) {
    switch (first) {
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return integer();
    }
  }

  // A string without escapes or control bytes (those come back written another way): it ends at the first
  // byte that would need escaping, which must be its closing quote.
  bool string() {
    at_ = firstToEscape(at_ + 1, end_);
    if (at_ == end_ || *at_ != '"') {
      return false;
    }
    ++at_;
    return true;
  }

  bool word(std::string_view expected) {
    if (static_cast<std::size_t>(end_ - at_) < expected.size() || std::string_view(at_, expected.size()) != expected) {
      return false;
    }
    at_ += expected.size();
    return true;
  }

  // -?(0|[1-9][0-9]*) with at most kMaxDigits digits; not "-0", which comes back as "0".
  bool integer() {
    const bool negative = *at_ == '-';
    if (negative) {
      ++at_;
    }
    const char* digits = at_;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') {
      ++at_;
    }
    const std::ptrdiff_t count = at_ - digits;
    if (count == 0 || count > kMaxDigits || (*digits == '0' && (count > 1 || negative))) {
      return false;
    }
    return at_ == end_ || (*at_ != '.' && *at_ != 'e' && *at_ != 'E');
  }

  const char* at_;
  const char* end_;
  bool spaced_ = false;
};

// The texts found plain most lately, each with whether it had white space. An answer is looked at by its
// store step and again for its envelope, and the log-in's token information comes twice on a board's way
// in: a text equal to one of them byte for byte is plain without a second look.
struct PlainSeen {
  std::string text;
  bool spaced = false;
  bool valid = false;
};
constexpr std::size_t kPlainSeenLimit = 4096;  // longer texts are not kept

// True when the text is plain JSON (see appendPlainJson); spaced then tells whether it had white space.
bool checkPlain(std::string_view text, bool& spaced) {
  thread_local PlainSeen seen[2];
  thread_local std::size_t next = 0;  // the entry a new text replaces, the older
  for (const PlainSeen& entry : seen) {
    if (entry.valid && std::string_view(entry.text) == text) {
      spaced = entry.spaced;
      return true;
    }
  }
  PlainJsonCheck check(text);
  if (!check.document()) {
    return false;
  }
  spaced = check.spaced();
  if (text.size() <= kPlainSeenLimit) {
    PlainSeen& entry = seen[next];
    next = (next + 1) % 2;
    entry.text.assign(text.data(), text.size());
    entry.spaced = spaced;
    entry.valid = true;
  }
  return true;
}

}  // namespace

bool appendPlainJson(std::string& out, std::string_view text) {
  bool spaced = false;
  if (!checkPlain(text, spaced)) {
    return false;
  }
  if (!spaced) {
    out.append(text.data(), text.size());  // already as cJSON prints it
    return true;
  }
  // Plain strings hold no escapes, so each quote opens or closes one: the whitespace outside them goes,
  // the rest is copied in runs.
  const char* run = text.data();
  const char* const end = text.data() + text.size();
  bool inside = false;
  for (const char* c = run; c != end; ++c) {
    if (*c == '"') {
      inside = !inside;
    } else if (!inside && (*c == ' ' || *c == '\n' || *c == '\r' || *c == '\t')) {
      out.append(run, static_cast<std::size_t>(c - run));
      run = c + 1;
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
  return true;
}

bool isPlainJson(std::string_view text) {
  bool spaced = false;
  return checkPlain(text, spaced);
}

namespace {

// Where a value of plain JSON that does not begin with a quote (a word, a number or a container) ends: at
// the comma, the closing bracket of its container or the white space that follows it at its own depth.
// Strings inside it are passed over whole: a plain one ends at the next quote.
std::size_t endOfPlainValue(std::string_view text, std::size_t at, char closer) {
  int depth = 0;
  for (;; ++at) {
    const char c = text[at];
    if (c == '"') {
      at = text.find('"', at + 1);  // the string's closing quote
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (depth > 0) {
      if (c == '}' || c == ']') {
        --depth;
      }
    } else if (c == ',' || c == closer || c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      return at;
    }
  }
}

bool isJsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The index of the first byte from at on that is no white space; the text's size when there is none.
std::size_t skipJsonSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && isJsonSpace(text[at])) {
    ++at;
  }
  return at;
}

bool sameNameIgnoringCase(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) {
    return false;
  }
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (lower(key[i]) != lower(name[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string_view> memberOfPlainObject(std::string_view object, std::string_view name) {
  // Plain already: every string below ends at the next quote, and brackets inside strings are text.
  std::size_t at = skipJsonSpace(object, 0) + 1;  // past the opening bracket
  at = skipJsonSpace(object, at);
  while (object[at] == '"') {
    const std::size_t key_end = object.find('"', at + 1);
    const std::string_view key = object.substr(at + 1, key_end - at - 1);
    at = skipJsonSpace(object, key_end + 1) + 1;  // past the colon
    at = skipJsonSpace(object, at);
    const std::size_t value_start = at;
    if (object[at] == '"') {
      at = object.find('"', at + 1) + 1;
    } else {
      at = endOfPlainValue(object, at, '}');
    }
    if (sameNameIgnoringCase(key, name)) {
      return object.substr(value_start, at - value_start);  // the first match
    }
    at = skipJsonSpace(object, at);
    if (object[at] == ',') {
      at = skipJsonSpace(object, at + 1);
    }
  }
  return std::nullopt;
}

OptionalText textMemberOfPlainObject(std::string_view object, std::string_view name) {
  const std::optional<std::string_view> value = memberOfPlainObject(object, name);
  // Only a string is a text; a plain one holds no escapes, so its bytes are those between its quotes.
  if (!value || value->front() != '"') {
    return std::nullopt;
  }
  return std::string(value->substr(1, value->size() - 2));
}

std::optional<std::optional<std::string_view>> plainMemberValue(std::string_view text, std::string_view name) {
  if (!isPlainJson(text) || text[skipJsonSpace(text, 0)] != '{') {
    return std::nullopt;
  }
  return memberOfPlainObject(text, name);
}

std::optional<std::string_view> plainFirstElement(std::string_view array) {
  const std::size_t at = skipJsonSpace(array, 1);
  if (array[at] == ']') {
    return std::nullopt;
  }
  const std::size_t start = at;
  if (array[at] == '"') {
    return array.substr(start, array.find('"', at + 1) + 1 - start);
  }
  return array.substr(start, endOfPlainValue(array, at, ']') - start);
}

std::optional<OptionalText> plainMemberText(std::string_view text, std::string_view name) {
  if (!isPlainJson(text) || text[skipJsonSpace(text, 0)] != '{') {
    return std::nullopt;
  }
  return textMemberOfPlainObject(text, name);
}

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

// No separate() here, so a comma never precedes a closing bracket. In {"a":[1,2],"b":3} the comma
// before "b" comes from the flag that the closing ] sets.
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
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char digits[24];
  const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
  return raw(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

BodyWriter& BodyWriter::fixed(double value, int decimals) {
  // A whole number (the usual limits) is its integer and as many zeros: the same bytes, found quicker.
  if (value > -1e15 && value < 1e15 && value == static_cast<double>(static_cast<std::int64_t>(value)) &&
      decimals >= 0 && decimals <= 20 && !(value == 0 && std::signbit(value))) {
    char digits[48];
    char* end = std::to_chars(std::begin(digits), std::end(digits), static_cast<std::int64_t>(value)).ptr;
    if (decimals > 0) {
      *end++ = '.';
      end = std::fill_n(end, decimals, '0');
    }
    return raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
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
  // A moved-from string has unspecified contents; clearing it and the flag lets the writer start a
  // new body.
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
  // A leading zero stands alone: for "012" the scan stops after the 0, and the final length
  // comparison rejects the text.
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
  // Anything left over, such as the space in "1 " or the x in "1x", makes the text invalid.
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
    // CR and LF fall in this range, so an accepted token cannot start another header line. Bytes
    // from 0x80 up pass, and so does an empty token.
    if (c < 0x20 || c == 0x7F) {
      return false;
    }
  }
  return true;
}

std::optional<AnswerMembers> AnswerMembers::plain(std::string_view text) {
  if (!isPlainJson(text) || text[skipJsonSpace(text, 0)] != '{') {
    return std::nullopt;
  }
  AnswerMembers members;
  members.plain_ = text;
  return members;
}

std::optional<AnswerMembers> AnswerMembers::of(std::string_view text, const char* notAnObject) {
  if (std::optional<AnswerMembers> members = plain(text)) {
    return members;
  }
  JsonPtr tree = parseOrReport(std::string(text), "Error Parsing response: ");
  if (!tree) {
    return std::nullopt;
  }
  if (!isJsonObject(tree.get())) {
    reportError("%s", notAnObject);
    return std::nullopt;
  }
  return AnswerMembers(std::move(tree));
}

OptionalText AnswerMembers::text(std::string_view name) const {
  if (plain_) {
    return textMemberOfPlainObject(*plain_, name);
  }
  return stringMember(tree_.get(), std::string(name).c_str());
}

bool AnswerMembers::has(std::string_view name) const {
  if (plain_) {
    return memberOfPlainObject(*plain_, name).has_value();
  }
  return cJSON_GetObjectItem(tree_.get(), std::string(name).c_str()) != nullptr;
}

}  // namespace telora::detail
