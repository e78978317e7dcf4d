// JSON type predicates of the library's modules. Not part of the public API.
#pragma once

#include <cjson/cJSON.h>

namespace telora {

// True only for an existing item of exactly that type.
inline bool isJsonBooleanTrue(const cJSON* item) { return cJSON_IsTrue(item) != 0; }
inline bool isJsonBooleanFalse(const cJSON* item) { return cJSON_IsFalse(item) != 0; }
inline bool isJsonNumber(const cJSON* item) { return cJSON_IsNumber(item) != 0; }
inline bool isJsonString(const cJSON* item) { return cJSON_IsString(item) != 0; }
inline bool isJsonArray(const cJSON* item) { return cJSON_IsArray(item) != 0; }
inline bool isJsonObject(const cJSON* item) { return cJSON_IsObject(item) != 0; }

}  // namespace telora
