// What the tests of the library against a real devcloud share: the provisioned user, devcloud's
// provisioning options, and readers of response envelopes.
#pragma once

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "data_api.h"
#include "devcloud_harness.h"

namespace road_test {

using devcloud_test::Json;

inline constexpr char kUser[] = "board@telora.test";
inline constexpr char kPassword[] = "a long test password";

// submitData sends whole seconds: readings meant to lie apart in time each wait for a second of their own.
inline void awaitNextSecond() {
  const std::int64_t now = telora::getCurrentTimeInSeconds();
  while (telora::getCurrentTimeInSeconds() == now) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Runs devcloud once in the data directory (provisioning options), feeding `input`; its standard output.
inline std::string provision(const std::string& directory, const std::string& options, const std::string& input = "") {
  const std::string command = std::string(DEVCLOUD_BINARY) + " --data " + directory + "/data " + options;
  std::FILE* pipe = ::popen(("printf '%s\\n' '" + input + "' | " + command).c_str(), "r");
  std::string output;
  char buffer[512];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    output += buffer;
  }
  EXPECT_EQ(pipe != nullptr ? ::pclose(pipe) : -1, 0) << command;
  return output;
}

// The parsed envelope; its "code", and its "data" as a tree.
inline Json envelope(const std::optional<std::string>& answer) {
  return Json(cJSON_Parse(answer.value_or("{}").c_str()));
}
inline int code(const std::optional<std::string>& answer) {
  return static_cast<int>(devcloud_test::number(envelope(answer).get(), "code"));
}
inline std::string data(const std::optional<std::string>& answer) {
  const Json parsed = envelope(answer);
  const cJSON* item = cJSON_GetObjectItem(parsed.get(), "data");
  std::unique_ptr<char, decltype(&cJSON_free)> printed(item ? cJSON_PrintUnformatted(item) : nullptr, cJSON_free);
  return printed ? printed.get() : "";
}
// A text member of the envelope's "data" (an object), or of its first element when "data" is an array.
inline std::string dataText(const std::optional<std::string>& answer, const char* name) {
  const Json parsed = envelope(answer);
  const cJSON* item = cJSON_GetObjectItem(parsed.get(), "data");
  return devcloud_test::text(cJSON_IsArray(item) ? cJSON_GetArrayItem(item, 0) : item, name);
}

}  // namespace road_test
