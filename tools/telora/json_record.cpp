/*
 * Parses JSON text with cJSON, checks the shape of its values and takes them out for the record
 * builders. parseRecord gives a tree or fails with a position, hasType tells whether an item has
 * the expected shape, and the functions ending in Of then read the value. Those readers rely on
 * that check, so hasType has to accept an item first. JsonPlace goes down the tree with the item,
 * growing by a name or an index, and its fail throws a UsageError naming the spot.
 */
#include "json_record.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace telora_cli {

std::string_view typeName(JsonType type) {
  switch (type) {
    case JsonType::Text:
      return "text";
    case JsonType::Integer:
      return "integer";
    case JsonType::Number:
      return "number";
    case JsonType::Boolean:
      return "true or false";
    case JsonType::TextArray:
      return "array of texts";
    case JsonType::TextObject:
      return "object of texts";
    // Help and messages say just "number" here, although hasType takes a text as well.
    case JsonType::NumberOrText:
      return "number";
    case JsonType::Object:
      return "object";
    case JsonType::ObjectArray:
      return "array of objects";
  }
  return "value";
}

std::string typeWithArticle(JsonType type) {
  const std::string_view name = typeName(type);
  if (type == JsonType::Boolean) return std::string(name);
  // strchr also finds the closing zero of its list, so the name must not be empty; typeName
  // returns none that is. "integer" becomes "an integer", "text" becomes "a text".
  const bool vowel = std::strchr("aeiou", name.front()) != nullptr;
  return (vowel ? "an " : "a ") + std::string(name);
}

JsonPlace JsonPlace::member(std::string_view name) const {
  return {source, path.empty() ? std::string(name) : path + "." + std::string(name)};
}

JsonPlace JsonPlace::element(std::size_t index) const { return {source, path + "[" + std::to_string(index) + "]"}; }

void JsonPlace::fail(std::string_view what) const {
  std::string message = source + ": ";
  if (!path.empty()) message += "member \"" + path + "\" ";
  throw UsageError(message + std::string(what));
}

namespace {

bool isWholeNumber(const cJSON* item) {
  // 1e999 is read as infinity, which trunc leaves equal to itself, so isfinite has to refuse it.
  // 3.0 passes as whole, 3.5 does not.
  return cJSON_IsNumber(item) && std::isfinite(item->valuedouble) && std::trunc(item->valuedouble) == item->valuedouble;
}

// An empty container passes, so [] counts as an array of texts and as an array of objects.
bool allOf(const cJSON* container, bool (*test)(const cJSON*)) {
  for (const cJSON* item = container->child; item != nullptr; item = item->next) {
    if (!test(item)) return false;
  }
  return true;
}

bool isText(const cJSON* item) { return cJSON_IsString(item) != 0; }
bool isObject(const cJSON* item) { return cJSON_IsObject(item) != 0; }

}  // namespace

bool hasType(const cJSON* item, JsonType type) {
  switch (type) {
    case JsonType::Text:
      return isText(item);
    case JsonType::Integer:
      return isWholeNumber(item);
    case JsonType::Number:
      return cJSON_IsNumber(item) != 0;
    case JsonType::Boolean:
      return cJSON_IsBool(item) != 0;
    case JsonType::TextArray:
      return cJSON_IsArray(item) && allOf(item, isText);
    case JsonType::TextObject:
      return cJSON_IsObject(item) && allOf(item, isText);
    case JsonType::NumberOrText:
      return cJSON_IsNumber(item) || isText(item);
    case JsonType::Object:
      return isObject(item);
    case JsonType::ObjectArray:
      return cJSON_IsArray(item) && allOf(item, isObject);
  }
  return false;
}

std::string textOf(const cJSON* item) { return item->valuestring; }

std::int64_t integerOf(const cJSON* item, const JsonPlace& place, std::int64_t min, std::int64_t max) {
  // Doubles hold every integer up to 2^53 exactly, and no JSON number beyond that is read as one.
  constexpr std::int64_t exact = std::int64_t{1} << 53;
  // The caller's limits shrink to the range above: full 64-bit limits become -9007199254740992 to
  // 9007199254740992, while 32-bit ones stay as they are. The message below shows the shrunken
  // range.
  min = std::max(min, -exact);
  max = std::min(max, exact);
  const double value = item->valuedouble;
  if (value < static_cast<double>(min) || value > static_cast<double>(max)) {
    place.fail("must be an integer from " + std::to_string(min) + " to " + std::to_string(max));
  }
  return static_cast<std::int64_t>(value);
}

std::string numberTextOf(const cJSON* item) {
  if (isText(item)) return item->valuestring;
  // The shortest text that reads back as the same double: 45.1 stays "45.1".
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, item->valuedouble);
  return std::string(buffer, written.ptr);
}

telora::StringList textsOf(const cJSON* array) {
  telora::StringList texts;
  for (const cJSON* item = array->child; item != nullptr; item = item->next) texts.emplace_back(item->valuestring);
  return texts;
}

telora::KeyValueParams pairsOf(const cJSON* object) {
  telora::KeyValueParams pairs;
  // Pairs keep the order of the text, and a name given twice yields two pairs.
  for (const cJSON* item = object->child; item != nullptr; item = item->next) {
    pairs.push_back({item->string, item->valuestring});
  }
  return pairs;
}

namespace {

// "line 3, column 5" of a byte of the text.
std::string positionOf(const std::string& text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Where a text of valid JSON holds the escape \u0000, or npos. cJSON hands texts on as C strings, so such
// a text (or member name) would be cut short there without a word.
std::size_t escapedZero(const std::string& text) {
  bool inText = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      inText = !inText;
    } else if (inText && text[i] == '\\') {
      // An escaped backslash followed by u0000 is no match: the second backslash is skipped with
      // the first, so the u is read as a plain letter.
      if (text.compare(i + 1, 5, "u0000") == 0) return i;
      ++i;  // the escaped character, which may be a quote
    }
  }
  return std::string::npos;
}

}  // namespace

JsonTree parseRecord(const std::string& text, const JsonPlace& place, bool array) {
  const char* end = nullptr;
  // The last argument makes cJSON refuse anything but white space after the value.
  JsonTree tree(cJSON_ParseWithOpts(text.c_str(), &end, 1));
  if (!tree) {
    // cJSON points at the byte where parsing stopped.
    const std::size_t offset = end != nullptr && end >= text.c_str() ? static_cast<std::size_t>(end - text.c_str()) : 0;
    place.fail("is not valid JSON near " + positionOf(text, offset));
  }
  // Runs only after the parse succeeded, since escapedZero pairs up quotes and relies on valid
  // JSON.
  if (const std::size_t zero = escapedZero(text); zero != std::string::npos) {
    place.fail("holds \\u0000 at " + positionOf(text, zero) + "; a text cannot hold a zero character");
  }
  if (array) {
    if (!hasType(tree.get(), JsonType::ObjectArray)) place.fail("must hold one JSON array of objects");
  } else if (!cJSON_IsObject(tree.get())) {
    place.fail("must hold one JSON object");
  }
  return tree;
}

}  // namespace telora_cli
