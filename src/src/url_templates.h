// The table of URL templates: every member of the configuration's "apipath" and the field of
// `configurations` it is loaded into.
#pragma once

#include <vector>

#include "telora.h"

namespace telora::detail {

// A template in a group; the key is the field's own name.
struct TemplateKey {
  const char* name;
  OptionalText Configurations::*field;
};

// A member of "apipath": a group of templates, or (without keys) a template of its own.
struct ApiPathMember {
  const char* name;
  std::vector<TemplateKey> keys;
  OptionalText Configurations::*field = nullptr;
};

// The members of "apipath" in the order they are read and checked.
const std::vector<ApiPathMember>& apiPathMembers();

}  // namespace telora::detail
