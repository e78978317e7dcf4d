// Internal helpers shared by the library's modules: JSON type predicates, JSON holders, the one error
// writer, the body escaper, store files and the standard request pattern. Not part of the public API.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rest.h"
#include "telora.h"

namespace telora {

// JSON type predicates: true only for an existing item of exactly that type.
inline bool isJsonBooleanTrue(const cJSON* item) { return cJSON_IsTrue(item) != 0; }
inline bool isJsonBooleanFalse(const cJSON* item) { return cJSON_IsFalse(item) != 0; }
inline bool isJsonNumber(const cJSON* item) { return cJSON_IsNumber(item) != 0; }
inline bool isJsonString(const cJSON* item) { return cJSON_IsString(item) != 0; }
inline bool isJsonArray(const cJSON* item) { return cJSON_IsArray(item) != 0; }
inline bool isJsonObject(const cJSON* item) { return cJSON_IsObject(item) != 0; }

namespace detail {

struct JsonDelete {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
// Owner of a parsed or built cJSON tree.
using JsonPtr = std::unique_ptr<cJSON, JsonDelete>;

// Writes one line on standard error, printf-style, ending with a line break; line breaks and other control
// characters inside the text are written escaped.
void reportError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The parsed text, or null after writing "<prefix>[<text from the error point>]".
JsonPtr parseOrReport(const std::string& text, const char* prefix);
// The string value of a member (letter case ignored), or nullopt when missing or not a string.
std::optional<std::string> stringMember(const cJSON* object, const char* name);

// A JSON string literal: the text between double quotes, with quote, backslash and control characters
// escaped. Texts that need no escaping come out byte for byte.
std::string jsonQuoted(std::string_view text);
// True if the text is one JSON number as written (so it may go into a body without quotes).
bool isJsonNumberText(std::string_view text);
// False for an empty value, "." or "..": as a path segment it would vanish or climb one level once the
// server (or libcurl) resolves dot segments, so the request would reach another resource than the one named.
bool isUsableSegment(std::string_view value);
// True if the text is well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);
// True if the token may go into a header line: no control byte (below 0x20, or 0x7F) in it.
bool isHeaderSafeToken(std::string_view token);

// Writes a JSON body from left to right and places every comma itself: values that follow one another
// in an object or array are separated, a member's value follows its key. Texts (keys included) go
// through jsonQuoted, so a caller's text can never add a member. Calls chain; the writer does not check
// that objects and arrays are closed in order, the operation that writes a body does.
class BodyWriter {
 public:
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
  std::string out_;
  bool needs_comma_ = false;
};

// The whole file, or nullopt if it cannot be opened.
std::optional<std::string> readWholeFile(const std::string& path);
// False only when nothing is at the path: a file that is there but cannot be read still exists.
bool pathExists(const std::string& path);
// configurations.store_path (or "./" when unset) followed by the file name.
std::string storeFilePath(const char* file_name);
// The store layout of a tree: formatted, two spaces per level, ": " after keys, no final line break.
std::string formatStoreLayout(const cJSON* root);
// True when the store's loader takes the whole parsed file, without stopping at any member.
using StoreCheck = std::function<bool(const cJSON* root)>;
// Replaces the store file atomically (mode 0600). An existing file that cannot be read, does not parse, or
// that the loader would stop on (loads_whole false) is first moved aside, so a write never replaces members
// that were not loaded. False, after "Error can't open file <path>", when it cannot be written.
bool writeStoreFile(const std::string& path, const cJSON* root, const StoreCheck& loads_whole);

// A member of a credential store file and the configurations field it loads into. A bearer token is
// refused when it holds a control byte, since it goes into a header line.
struct StoreMember {
  const char* name;
  OptionalText Configurations::*field;
  bool is_token = false;
};
using StoreMembers = std::vector<StoreMember>;
enum class StoreLoad { Missing, Loaded, Failed };
// Reads a whole store file into text, after removing the temporary files that interrupted writes of it
// left behind (a minute old or more). Missing when there is no file (nothing reported); Failed, after "Error can't open
// file <path>", when there is one that cannot be read: it must not be taken for missing.
StoreLoad readStoreFile(const std::string& path, std::string& text);
// Loads a store object whose members are strings or false, in the given order: a string is copied into
// its field, false clears it; the first other value, missing member or refused token stops the load with a
// message. Missing when there is no file (nothing reported), Failed after any message.
StoreLoad loadCredentialStore(const std::string& path, const StoreMembers& members);
// True when loadCredentialStore would load every member of the parsed file.
bool credentialStoreLoadsWhole(const cJSON* root, const StoreMembers& members);
// The store object of the given members: each a string, or false when the text is missing.
JsonPtr credentialObject(std::initializer_list<std::pair<const char*, TextArg>> members);

// The clock behind every timestamp of the library: microseconds since 1970-01-01 UTC.
using MicrosecondClock = std::int64_t (*)();
std::int64_t systemMicroseconds();
// Tests replace the clock here; nullptr restores the system clock.
void setMicrosecondClock(MicrosecondClock clock);
std::int64_t nowMicroseconds();

// The standard request pattern, written once for every REST operation.
enum class Method { Get, Post, Put, Delete };
enum class HeaderOrder {
  ContentTypeThenAuthorization,
  AuthorizationThenContentType,
  ContentTypeOnly,
  AuthorizationOnly
};
using UrlTemplate = OptionalText Configurations::*;

struct Request {
  std::string_view operation;  // the operation's name, as its messages begin ("createAnRule")
  Method method = Method::Get;
  UrlTemplate url_template = nullptr;  // the configurations field holding the operation's template
  OptionalText bearer;                 // Authorization value; none sends no Authorization header
  HeaderOrder headers = HeaderOrder::ContentTypeThenAuthorization;
  const KeyValueParams* params = nullptr;  // the operation's own placeholder values
  std::optional<std::string> body;         // for POST and PUT
};

// prepareUrl on behalf of an operation. A placeholder value that is empty, "." or ".." is refused with
// "<operation>::<Thing> ID cannot be NULL": the server would resolve such a segment to the collection above.
bool prepareOperationUrl(std::string& full_url, TextArg url_prepend, TextArg url_append, const KeyValueParams* params,
                         std::string_view operation);

// Runs with the finished response before the envelope is made (the operation's store step).
using AfterResponse = std::function<void(const HttpResponse&)>;

// The builders' setters and adders: a copy of the text appended to one of the record's lists, a field set;
// a missing record or text changes nothing, and the record is returned so that calls chain.
template <typename Record>
Record* appendText(Record* record, StringList Record::*list, TextArg text) {
  if (record != nullptr && text) {
    (record->*list).emplace_back(*text);
  }
  return record;
}
template <typename Record>
Record* setText(Record* record, OptionalText Record::*field, TextArg text) {
  if (record != nullptr && text) {
    record->*field = std::string(*text);
  }
  return record;
}
template <typename Record, typename Value>
Record* setValue(Record* record, Value Record::*field, Value value) {
  if (record != nullptr) {
    record->*field = value;
  }
  return record;
}

// The user token's bearer value, or nullopt after "<operation>::Authorization Token not available".
OptionalText userBearer(std::string_view operation);
// The device token's bearer value, or nullopt after "<operation>::Device Authorization Token not available"
// (or the given message).
OptionalText deviceBearer(std::string_view operation,
                          std::string_view message = "Device Authorization Token not available");
// A request of the operation with the user token, or nullopt after "<operation>::Authorization Token not
// available".
std::optional<Request> userRequest(std::string_view operation, Method method, UrlTemplate url_template);
// Builds the headers and the URL, performs the one request, runs the store step and returns the envelope;
// nullopt, with nothing sent, when the URL cannot be built, a header line is refused, or the body is not
// valid UTF-8 ("<operation>::Text is not valid UTF-8": every body's own structure is ASCII, so only a
// caller's text can make it invalid).
std::optional<std::string> perform(const Request& request, const AfterResponse& after = nullptr);

}  // namespace detail
}  // namespace telora
