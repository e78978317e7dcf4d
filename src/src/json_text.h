// JSON texts: parsing with a message, quoting, the body writer, and the checks a caller's text passes
// before it goes into a body, a URL or a header line. Not part of the public API.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json_holder.h"
#include "telora.h"

namespace telora::detail {

// The parsed text, or null after writing "<prefix>[<text from the error point>]".
JsonPtr parseOrReport(const std::string& text, const char* prefix);
// The string value of a member (letter case ignored), or nullopt when missing or not a string.
std::optional<std::string> stringMember(const cJSON* object, const char* name);

// A JSON string literal: the text between double quotes, with quote, backslash and control characters
// escaped. Texts that need no escaping come out byte for byte.
std::string jsonQuoted(std::string_view text);
// Appends the same literal as jsonQuoted to out.
void appendQuoted(std::string& out, std::string_view text);
// The length of the text's beginning that needs no escaping: the whole text for most.
std::size_t escapeFreeLength(std::string_view text);
// When the text is one JSON value of the plain kind (objects, arrays, strings without escapes or control
// bytes, integers of up to 15 digits, true, false, null; whitespace around any of them), appends it without
// its whitespace, byte for byte what cJSON prints unformatted after parsing it, and returns true; otherwise
// appends nothing and returns false, and the text has to go through cJSON.
bool appendPlainJson(std::string& out, std::string_view text);
// True when appendPlainJson would take the text.
bool isPlainJson(std::string_view text);
// For a text that is plain JSON (as appendPlainJson takes) holding an object: the value of its first member
// with the name, letter case ignored, when that is a string, and none otherwise, as cJSON would find it;
// nullopt for any other text, which has to go through cJSON.
std::optional<OptionalText> plainMemberText(std::string_view text, std::string_view name);
// The same lookup giving the member's value as it is written (a string with its quotes, an object with
// its brackets), none when there is no such member; nullopt for a text that has to go through cJSON.
std::optional<std::optional<std::string_view>> plainMemberValue(std::string_view text, std::string_view name);
// The same lookups in a text already known to be plain JSON (isPlainJson took it, or it is a value within
// such a text) that holds an object, without looking at the whole text again: the member's value as it is
// written, nullopt when there is no such member.
std::optional<std::string_view> memberOfPlainObject(std::string_view object, std::string_view name);
// The member's text when it is a string, none otherwise.
OptionalText textMemberOfPlainObject(std::string_view object, std::string_view name);
// The first element of an array of plain JSON (a value plainMemberValue gave), as it is written; nullopt
// for an empty array.
std::optional<std::string_view> plainFirstElement(std::string_view array);
// True if the text is one JSON number as written (so it may go into a body without quotes).
bool isJsonNumberText(std::string_view text);
// False for an empty value, "." or "..": as a path segment it would vanish or climb one level once the
// server (or libcurl) resolves dot segments, so the request would reach another resource than the one named.
bool isUsableSegment(std::string_view value);
// True if the text is well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);
// True when a location may go into a body, where its coordinates are written without quotes: JSON numbers,
// or no complete location (latitude and longitude) at all.
bool isJsonLocation(const TextArg& latitude, const TextArg& longitude, const TextArg& height);
// True if the token may go into a header line: no control byte (below 0x20, or 0x7F) in it.
bool isHeaderSafeToken(std::string_view token);

// The members of an answer object, found as cJSON finds them (the first of the name, letter case ignored)
// whether the answer was read as it stands (plain JSON) or through cJSON.
class AnswerMembers {
 public:
  // The members of a text that is a plain JSON object; nullopt for any other text.
  static std::optional<AnswerMembers> plain(std::string_view text);
  // The members of an answer object: read as it stands when it is plain JSON, else parsed; nullopt after
  // the parse error's message, or after notAnObject when the answer is JSON but no object.
  static std::optional<AnswerMembers> of(std::string_view text, const char* notAnObject);
  // The members of a parsed object (held by the record).
  explicit AnswerMembers(JsonPtr tree) : tree_(std::move(tree)) {}

  // The member's text, when it is a string.
  OptionalText text(std::string_view name) const;
  // Whether there is a member of the name, of any kind.
  bool has(std::string_view name) const;

 private:
  AnswerMembers() = default;
  std::optional<std::string_view> plain_;
  JsonPtr tree_;
};

// Writes a JSON body from left to right and places every comma itself: values that follow one another
// in an object or array are separated, a member's value follows its key. Texts (keys included) go
// through jsonQuoted, so a caller's text can never add a member. Calls chain; the writer does not check
// that objects and arrays are closed in order, the operation that writes a body does.
class BodyWriter {
 public:
  // Room for most bodies from the start, so that writing one seldom moves it.
  BodyWriter() { out_.reserve(256); }
  BodyWriter& beginObject();
  BodyWriter& endObject();
  BodyWriter& beginArray();
  BodyWriter& endArray();
  // The key of the next member: "name":
  BodyWriter& key(std::string_view name);
  // A quoted, escaped text value.
  BodyWriter& text(std::string_view value);
  // An integer, written in full.
  BodyWriter& number(std::int64_t value);
  // A number with a fixed count of decimals, the bytes printf's %.Nf gives in the C locale; the caller
  // makes sure it is finite.
  BodyWriter& fixed(double value, int decimals = 6);
  BodyWriter& boolean(bool value);
  BodyWriter& null();
  // A fragment written as it is, placed like one value (a JSON number text, a body built elsewhere).
  BodyWriter& raw(std::string_view fragment);

  // Members: key and value in one call.
  BodyWriter& member(std::string_view name, std::string_view value) { return key(name).text(value); }
  // A text member only when the text is there.
  BodyWriter& member(std::string_view name, const OptionalText& value) {
    return value ? key(name).text(*value) : *this;
  }
  BodyWriter& member(std::string_view name, const char* value) { return key(name).text(value); }
  BodyWriter& member(std::string_view name, const std::string& value) { return key(name).text(value); }
  BodyWriter& numberMember(std::string_view name, std::int64_t value) { return key(name).number(value); }
  BodyWriter& booleanMember(std::string_view name, bool value) { return key(name).boolean(value); }
  // An array of quoted texts.
  BodyWriter& textArray(const StringList& values);

  const std::string& str() const { return out_; }
  // The finished body; the writer is left empty.
  std::string take();

 private:
  void separate();
  // Opens an object or array (after a comma where one is due), or closes one.
  BodyWriter& open(char bracket);
  BodyWriter& close(char bracket);
  std::string out_;
  bool needs_comma_ = false;
};

}  // namespace telora::detail
