#include "test_util.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <memory>

namespace skyrelay {
namespace {

struct JsonDelete {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDelete>;

void report(const std::string& line) {
  const std::string text = escapeControlBytes(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// The envelope's root object, or null after the line that says why not.
JsonPtr parseEnvelope(std::optional<std::string_view> response) {
  // cJSON reads up to a terminating zero; the copy gives it one whatever the caller passed.
  const std::string text(response.value_or(std::string_view()));
  const char* error_at = nullptr;
  JsonPtr root(response ? cJSON_ParseWithOpts(text.c_str(), &error_at, 0) : nullptr);
  if (!root) {
    report("Error before: [" + std::string(error_at != nullptr ? error_at : "") + "]");
    return nullptr;
  }
  if (!cJSON_IsObject(root.get())) {
    report("Invalid JSON format response");
    return nullptr;
  }
  return root;
}

}  // namespace

bool checkResponseValue(std::optional<std::string_view> response, int responseCode) {
  const JsonPtr root = parseEnvelope(response);
  if (!root) {
    return false;
  }
  const cJSON* code = cJSON_GetObjectItem(root.get(), "code");
  if (!cJSON_IsNumber(code)) {
    report("Invalid JSON format for json property code");
    return false;
  }
  return code->valueint == responseCode;
}

std::optional<std::string> getActivationCode(std::optional<std::string_view> response) {
  const JsonPtr root = parseEnvelope(response);
  if (!root) {
    return std::nullopt;
  }
  // Members are looked up as the library looks up the service's, letter case ignored.
  const cJSON* data = cJSON_GetObjectItem(root.get(), "data");
  const cJSON* code = cJSON_IsObject(data) ? cJSON_GetObjectItem(data, "activationCode") : nullptr;
  if (!cJSON_IsString(code)) {
    return std::nullopt;
  }
  return std::string(code->valuestring);
}

std::string escapeControlBytes(std::string_view text, std::string_view suffix) {
  const auto escaped = [](unsigned char c) { return c == '\n' || c < 0x20 || c == 0x7F; };
  // The exact size first: a text of many megabytes is then held once more, never twice.
  std::size_t size = text.size() + suffix.size();
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    size += c == '\n' ? 1 : escaped(c) ? 3 : 0;
  }
  static const char hex[] = "0123456789abcdef";
  std::string safe;
  safe.reserve(size);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      safe += "\\n";
    } else if (escaped(c)) {
      safe += "\\x";
      safe += hex[c >> 4];
      safe += hex[c & 0x0F];
    } else {
      safe += ch;
    }
  }
  safe += suffix;
  return safe;
}

}  // namespace skyrelay
