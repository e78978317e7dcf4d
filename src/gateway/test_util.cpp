#include "test_util.h"

#include <cjson/cJSON.h>

#include "json_holder.h"
#include "json_text.h"
#include "report.h"

namespace skyrelay {
namespace {

using telora::detail::JsonPtr;

// Through the library's writer, so the lines go where the library's go (the gateway's log).
void report(const std::string& line) { telora::detail::reportError("%s", line.c_str()); }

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

// The code of an envelope as the library writes it, {"code":N,...} in plain JSON; nullopt for any other
// text, which is then read through cJSON. For such a text cJSON finds the same first member and the same
// integer, so both ways give one answer.
std::optional<int> plainEnvelopeCode(std::string_view text) {
  constexpr std::string_view kStart = "{\"code\":";
  constexpr std::size_t kMaxDigits = 9;  // within int
  if (text.substr(0, kStart.size()) != kStart) {
    return std::nullopt;
  }
  std::size_t at = kStart.size();
  const bool negative = at < text.size() && text[at] == '-';
  if (negative) {
    ++at;
  }
  const std::size_t digits_start = at;
  int value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - digits_start < kMaxDigits) {
    value = value * 10 + (text[at] - '0');
    ++at;
  }
  if (at == digits_start || at == text.size() || (text[at] != ',' && text[at] != '}') ||
      !telora::detail::isPlainJson(text)) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

bool checkResponseValue(std::optional<std::string_view> response, int responseCode) {
  if (response) {
    if (const std::optional<int> code = plainEnvelopeCode(*response)) {
      return *code == responseCode;
    }
  }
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

}  // namespace skyrelay
