// Holders of what cJSON allocates: a tree, and a text it printed. Shared by the library and the programs
// built on it. Not part of the public API.
#pragma once

#include <cjson/cJSON.h>

#include <memory>

namespace telora::detail {

struct JsonDelete {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
// Owner of a parsed or built cJSON tree.
using JsonPtr = std::unique_ptr<cJSON, JsonDelete>;

struct JsonFree {
  void operator()(char* text) const { cJSON_free(text); }
};
// Owner of a text cJSON printed.
using JsonPrinted = std::unique_ptr<char, JsonFree>;

}  // namespace telora::detail
