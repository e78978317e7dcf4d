/*
 * Reads JSON through cJSON, builds JSON bodies in a string, and checks texts byte by byte before
 * they are used unquoted, in a URL or in a header. BodyWriter places commas with one flag,
 * needs_comma_: a finished value or closing bracket sets it, an opening bracket or key clears it,
 * and separate() consults it before anything except a closing bracket is written. Scalar values
 * all pass through raw(), so that rule lives in one place.
 */
#include "json_text.h"

#include <charconv>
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

std::string jsonQuoted(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char ch : text) {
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
        if (static_cast<unsigned char>(ch) < 0x20) {
          out += "\\u00";
          out += hex[(ch >> 4) & 0x0F];
          out += hex[ch & 0x0F];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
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
  out_ += jsonQuoted(name);
  out_ += ':';
  // Cleared so that the value written next follows the colon directly.
  needs_comma_ = false;
  return *this;
}

BodyWriter& BodyWriter::text(std::string_view value) { return raw(jsonQuoted(value)); }

BodyWriter& BodyWriter::number(std::int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char digits[24];
  const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
  return raw(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

BodyWriter& BodyWriter::fixed(double value, int decimals) {
  // Wide enough for any finite double in fixed notation with the decimals asked for.
  char digits[400];
  const auto result = std::to_chars(std::begin(digits), std::end(digits), value, std::chars_format::fixed, decimals);
  // The largest double has 309 integer digits; with sign and point that leaves 89 decimals in the
  // buffer. Asking for more can fail, and "0" then keeps the body valid JSON. Infinity and NaN
  // convert without an error, so they do not end up here.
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
    // The length test comes first, so byte(i + 1) is never read past the end: E2 82 has two bytes
    // left where three are needed and is rejected. For F4 90 80 80, which would be U+110000, the
    // second byte exceeds 0x8F.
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

}  // namespace telora::detail
