/*
 * Turns JSON text into cJSON trees, reads typed members out of them, and builds and prints new
 * ones. A request body passes checks on its raw text before its tree is handed out; text read back
 * from storage is only parsed. The readers look a member up by its exact, case-sensitive name and
 * refuse one of the wrong type with an ApiError of status 400 that names it; a missing one is an
 * empty result or, for the required kinds, an error too. Pointers they return belong to the tree
 * and last no longer than it does.
 */
#include "json.h"

#include <cmath>

namespace devcloud {
namespace {

[[noreturn]] void badMember(const char* name, const char* what) {
  throw ApiError(400, std::string("Member \"") + name + "\" " + what);
}

// The bound lies just below 2^53 (about 9.007e15), so whatever passes is held exactly by the
// double and fits a long long. 2.0 passes as an integer, 2.5 does not.
bool isInteger(const cJSON* item) {
  return cJSON_IsNumber(item) && std::isfinite(item->valuedouble) &&
         std::floor(item->valuedouble) == item->valuedouble && std::fabs(item->valuedouble) < 9.0e15;
}

// A number too large for a double (1e999) parses as an infinity.
bool outOfRange(const cJSON* item) { return cJSON_IsNumber(item) && !std::isfinite(item->valuedouble); }

// Takes ownership of a node cJSON has just made; its null result becomes an exception here, so
// callers need no check.
Json owned(cJSON* item) {
  if (!item) throw std::bad_alloc();
  return Json(item);
}

// The member that a text at `at` of a parsed body belongs to: cJSON ends a string at a NUL it decodes from
// "\u0000", so such a text is found in the body itself. Throws 400 naming the member (or saying that a member
// name holds it); returns when no string holds one.
void refuseNulEscapes(const std::string& text) {
  struct Level {
    bool object;
    std::string name;  // the member whose value this object or array is
    std::string key;   // in an object, the member whose value comes next
  };
  // One level for each object or array still open. In {"a":[{"b":"x"}]} the array takes the name
  // "a" from its object's key and the inner object takes it from the array, while the string "x"
  // belongs to "b".
  std::vector<Level> levels;
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char c = text[index];
    if (c == '{' || c == '[') {
      const std::string name = levels.empty() ? "" : levels.back().object ? levels.back().key : levels.back().name;
      levels.push_back({c == '{', name, ""});
    } else if ((c == '}' || c == ']') && !levels.empty()) {
      levels.pop_back();
    } else if (c == '"') {
      const std::size_t start = index;
      bool nul = false;
      for (++index; index < text.size() && text[index] != '"'; ++index) {
        if (text[index] != '\\') continue;
        nul = nul || text.compare(index, 6, "\\u0000") == 0;
        ++index;
      }
      // The text has parsed already, so a string followed by a colon can only be a member name.
      std::size_t next = text.find_first_not_of(" \t\r\n", index + 1);
      const bool isKey = next != std::string::npos && text[next] == ':' && !levels.empty() && levels.back().object;
      if (isKey && nul) throw ApiError(400, "A member name holds a NUL character (\\u0000)");
      if (isKey) {
        // Parsed with its quotes, so that escapes in the name are decoded and the error shows the
        // name as the tree holds it.
        Json key(cJSON_Parse(text.substr(start, index + 1 - start).c_str()));
        levels.back().key = cJSON_IsString(key.get()) ? key->valuestring : "";
      } else if (nul) {
        const std::string name = levels.empty() ? "" : levels.back().object ? levels.back().key : levels.back().name;
        // No member to name: the string is the root, stands in arrays only, or its member's name
        // is empty.
        if (name.empty()) throw ApiError(400, "The body holds a NUL character (\\u0000)");
        badMember(name.c_str(), "holds a NUL character (\\u0000)");
      }
    }
  }
}

}  // namespace

// Empty text is valid. A lead byte of 80 to C1 or above F4 is refused, as is a sequence cut short
// by the end of the text.
bool validUtf8(std::string_view text) {
  std::size_t index = 0;
  while (index < text.size()) {
    const auto lead = static_cast<unsigned char>(text[index]);
    if (lead < 0x80) {
      ++index;
      continue;
    }
    // The length of the sequence and the range its second byte must fall in (the first byte decides both).
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
      return false;
    }
    if (index + length > text.size()) return false;
    // Only the second byte has the narrowed range. ED A0 80, which would be the surrogate U+D800,
    // fails because A0 is above 9F.
    for (std::size_t next = 1; next < length; ++next) {
      const auto byte = static_cast<unsigned char>(text[index + next]);
      if (byte < (next == 1 ? low : 0x80) || byte > (next == 1 ? high : 0xBF)) return false;
    }
    index += length;
  }
  return true;
}

Json parseBody(const std::string& text) {
  // Must come before parsing: cJSON accepts a zero byte as the end of the text, so "{}", a zero
  // byte and anything after it would pass with the rest ignored.
  if (text.find('\0') != std::string::npos) throw ApiError(400, "The body holds a zero byte");
  if (!validUtf8(text)) throw ApiError(400, "The body is not valid UTF-8");
  const char* end = nullptr;
  // The length includes the terminator that std::string keeps, so trailing garbage is refused.
  Json root(cJSON_ParseWithLengthOpts(text.c_str(), text.size() + 1, &end, true));
  if (!root) {
    const std::size_t offset = end ? static_cast<std::size_t>(end - text.data()) : 0;
    throw ApiError(400, "Malformed JSON body (error at byte " + std::to_string(offset) + ")");
  }
  // The search only decides whether the slower scan is worth running; it also hits an escaped
  // backslash before "u0000", which the scan lets through.
  if (text.find("\\u0000") != std::string::npos) refuseNulEscapes(text);
  return root;
}

Json parseStored(const std::string& text) {
  Json root(cJSON_Parse(text.c_str()));
  if (!root) throw std::runtime_error("a stored document does not parse");
  return root;
}

// The holder frees cJSON's buffer even when copying it into the string throws.
std::string printJson(const cJSON* item) {
  std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(item), &cJSON_free);
  if (!text) throw std::bad_alloc();
  return text.get();
}

Json newObject() { return owned(cJSON_CreateObject()); }
Json newArray() { return owned(cJSON_CreateArray()); }

// The object takes over the value. An existing member of that name is not replaced: a second one
// is appended, and lookups find the first. Returns the object, not the new member, so calls can be
// nested.
cJSON* put(cJSON* object, const char* name, Json value) {
  cJSON_AddItemToObject(object, name, value.release());
  return object;
}
cJSON* putString(cJSON* object, const char* name, std::string_view value) {
  return put(object, name, owned(cJSON_CreateString(std::string(value).c_str())));
}
cJSON* putNumber(cJSON* object, const char* name, double value) {
  return put(object, name, owned(cJSON_CreateNumber(value)));
}
cJSON* putBool(cJSON* object, const char* name, bool value) {
  return put(object, name, owned(cJSON_CreateBool(value)));
}

Json copyJson(const cJSON* item) { return owned(cJSON_Duplicate(item, true)); }

// The old member is freed before the copy is made, so the value must not lie inside it. The new
// member ends up last in the object.
void setCopy(cJSON* object, const char* name, const cJSON* value) {
  cJSON_DeleteItemFromObjectCaseSensitive(object, name);
  put(object, name, copyJson(value));
}

void setString(cJSON* object, const char* name, const std::string& value) {
  cJSON_DeleteItemFromObjectCaseSensitive(object, name);
  putString(object, name, value);
}

const cJSON* requireObject(const cJSON* root) {
  if (!cJSON_IsObject(root)) throw ApiError(400, "The body must be a JSON object");
  return root;
}

std::optional<std::string> stringOf(const cJSON* item) {
  if (!cJSON_IsString(item)) return std::nullopt;
  return std::string(item->valuestring);
}

// A wrong type has thrown already in optionalString, so an empty optional means the member is
// missing.
std::string requiredString(const cJSON* object, const char* name) {
  auto value = optionalString(object, name);
  if (!value) badMember(name, "is required (a string)");
  if (value->empty()) badMember(name, "must not be empty");
  return *value;
}

// An explicit null counts as present and is refused as not being a string.
std::optional<std::string> optionalString(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  if (!item) return std::nullopt;
  if (!cJSON_IsString(item)) badMember(name, "must be a string");
  return std::string(item->valuestring);
}

long long requiredInteger(const cJSON* object, const char* name) {
  auto value = optionalInteger(object, name);
  if (!value) badMember(name, "is required (an integer)");
  return *value;
}

std::optional<long long> optionalInteger(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  if (!item) return std::nullopt;
  // Tested before isInteger, which would also reject 1e16 but with the message that it is no
  // integer.
  if (outOfRange(item) || (cJSON_IsNumber(item) && std::fabs(item->valuedouble) >= 9.0e15)) {
    badMember(name, "is out of range");
  }
  if (!isInteger(item)) badMember(name, "must be an integer");
  return static_cast<long long>(item->valuedouble);
}

std::optional<double> optionalNumber(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  if (!item) return std::nullopt;
  if (outOfRange(item)) badMember(name, "is out of range");
  if (!cJSON_IsNumber(item)) badMember(name, "must be a number");
  return item->valuedouble;
}

std::optional<bool> optionalBool(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  if (!item) return std::nullopt;
  if (!cJSON_IsBool(item)) badMember(name, "must be true or false");
  return cJSON_IsTrue(item) != 0;
}

const cJSON* optionalArray(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  if (item && !cJSON_IsArray(item)) badMember(name, "must be an array");
  return item;
}

const cJSON* requiredArray(const cJSON* object, const char* name) {
  const cJSON* item = optionalArray(object, name);
  if (!item) badMember(name, "is required (an array)");
  return item;
}

const cJSON* optionalObject(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  if (item && !cJSON_IsObject(item)) badMember(name, "must be an object");
  return item;
}

// A null array, as optionalArray returns for a missing member, gives an empty vector; the name
// serves only the error.
std::vector<std::string> stringArray(const cJSON* array, const char* name) {
  std::vector<std::string> values;
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, array) {
    if (!cJSON_IsString(element)) badMember(name, "must hold only strings");
    values.emplace_back(element->valuestring);
  }
  return values;
}

// Members are linked like array elements, so the array loop walks them too. The error names the
// object, not the member at fault.
void requireStringMembers(const cJSON* object, const char* name) {
  const cJSON* member = nullptr;
  cJSON_ArrayForEach(member, object) {
    if (!cJSON_IsString(member)) badMember(name, "must hold only string values");
  }
}

void requireLocation(const cJSON* array, const char* name) {
  // A null array counts as size 0 and is refused here.
  const int size = cJSON_GetArraySize(array);
  if (size < 2 || size > 3) badMember(name, "must hold 2 or 3 numbers");
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, array) {
    // An infinity is still a number to cJSON and would pass the type check below.
    if (outOfRange(element)) badMember(name, "holds a number out of range");
    if (!cJSON_IsNumber(element)) badMember(name, "must hold only numbers");
  }
}

}  // namespace devcloud
