// cJSON ownership and the checked readers that turn a bad request body into a clear 400.
#pragma once

#include <cjson/cJSON.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace devcloud {

// Failure of one request: the status and the message sent back as {"code","message"}.
struct ApiError : std::runtime_error {
  ApiError(int status, const std::string& message) : std::runtime_error(message), status(status) {}
  int status;
};

struct JsonDeleter {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
// Owner of a cJSON tree.
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool validUtf8(std::string_view text);

// Parses a text; throws ApiError 400 naming where it broke (or that it is not UTF-8). The caller owns the tree.
Json parseBody(const std::string& text);

// Parses a text stored by devcloud itself; throws std::runtime_error when it does not parse.
Json parseStored(const std::string& text);

// Unformatted text of the item.
std::string printJson(const cJSON* item);

// New empty object / array, owned by the caller.
Json newObject();
Json newArray();

// Adds a member to an object (takes ownership of value) and returns the object's raw pointer.
cJSON* put(cJSON* object, const char* name, Json value);
cJSON* putString(cJSON* object, const char* name, std::string_view value);
cJSON* putNumber(cJSON* object, const char* name, double value);
cJSON* putBool(cJSON* object, const char* name, bool value);
// Replaces (or adds) a member with a copy of value.
void setCopy(cJSON* object, const char* name, const cJSON* value);
// Replaces (or adds) a string member.
void setString(cJSON* object, const char* name, const std::string& value);
// Deep copy, owned by the caller.
Json copyJson(const cJSON* item);

// The root of a body must be an object; throws 400 otherwise.
const cJSON* requireObject(const cJSON* root);

// Member readers: the name is exact. "required" ones throw 400 when missing or of another type.
std::string requiredString(const cJSON* object, const char* name);
std::optional<std::string> optionalString(const cJSON* object, const char* name);
long long requiredInteger(const cJSON* object, const char* name);
std::optional<long long> optionalInteger(const cJSON* object, const char* name);
std::optional<double> optionalNumber(const cJSON* object, const char* name);
std::optional<bool> optionalBool(const cJSON* object, const char* name);
// An array member (missing gives nullptr); throws 400 when present but not an array.
const cJSON* optionalArray(const cJSON* object, const char* name);
const cJSON* requiredArray(const cJSON* object, const char* name);
// An object member (missing gives nullptr); throws 400 when present but not an object.
const cJSON* optionalObject(const cJSON* object, const char* name);
// Array of strings; throws 400 when an element is not a string.
std::vector<std::string> stringArray(const cJSON* array, const char* name);
// Object whose members are all strings; throws 400 otherwise.
void requireStringMembers(const cJSON* object, const char* name);
// Array of 2 or 3 numbers (a location); throws 400 otherwise.
void requireLocation(const cJSON* array, const char* name);

// Text of a string item or nullopt.
std::optional<std::string> stringOf(const cJSON* item);

}  // namespace devcloud
