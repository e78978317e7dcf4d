// Feeds arbitrary bytes to the code that handles outside input without a network: URL templates and
// their values, the response envelope, the body escaper, the number and UTF-8 checks, and the loaders of
// the configuration file and the three stores (from files in a private directory). Properties, not just
// "does not crash": an escaped text parses back to itself, a text accepted as a number parses as one, the
// UTF-8 check agrees with decoding and re-encoding, no loaded token holds a control byte, and what a store
// write puts in its file loads back to the same memory.
#include <cjson/cJSON.h>
#include <stdlib.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "authorization_token.h"
#include "device_management.h"
#include "device_token.h"
#include "json_holder.h"
#include "json_text.h"
#include "rest.h"
#include "telora.h"

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

void escaperRoundTrips(const std::string& text) {
  if (text.find('\0') != std::string::npos) {
    return;  // cJSON strings end at a zero byte
  }
  telora::detail::JsonPtr parsed(cJSON_Parse(telora::detail::jsonQuoted(text).c_str()));
  check(parsed && cJSON_IsString(parsed.get()) && text == parsed->valuestring);
}

void numbersParseAsNumbers(const std::string& text) {
  if (!telora::detail::isJsonNumberText(text)) {
    return;
  }
  const char* end = nullptr;
  telora::detail::JsonPtr parsed(cJSON_ParseWithOpts(text.c_str(), &end, 1));
  check(parsed && cJSON_IsNumber(parsed.get()));
}

void urlsStayInTheirSegment(const std::string& url_template, const std::string& value) {
  telora::configurations.isSecure = true;
  telora::configurations.device_id = value;
  telora::KeyValueParams params{{"cid", value}};
  std::string url;
  if (telora::prepareUrl(url, "h", url_template, &params)) {
    check(url.rfind("https://h", 0) == 0);
  }
}

void envelopeIsJson(const std::string& body) {
  telora::HttpResponse response;
  response.code = 200;
  response.data = body.substr(0, body.find('\0'));
  telora::detail::JsonPtr envelope(cJSON_Parse(telora::createHttpResponseJson(&response).c_str()));
  check(envelope && cJSON_IsNumber(cJSON_GetObjectItem(envelope.get(), "code")));
}

// A body written by the body writer parses back to what was written: keys and texts as given, and the
// numbers as numbers, wherever the writer placed the commas.
void bodyWriterRoundTrips(const std::string& key, const std::string& value, const std::string& input) {
  if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
    return;
  }
  double limit = 0;
  if (input.size() >= sizeof limit) {
    std::memcpy(&limit, input.data(), sizeof limit);
  }
  const bool finite = std::isfinite(limit);
  telora::detail::BodyWriter writer;
  writer.beginObject()
      .member(key, value)
      .key("list")
      .beginArray()
      .text(key)
      .number(static_cast<std::int64_t>(input.size()));
  if (finite) {
    writer.fixed(limit);
  }
  writer.beginObject().endObject().endArray().endObject();
  telora::detail::JsonPtr parsed(cJSON_Parse(writer.str().c_str()));
  check(parsed && cJSON_IsObject(parsed.get()) && cJSON_GetArraySize(parsed.get()) == 2);
  const cJSON* first = parsed->child;
  check(key == first->string && cJSON_IsString(first) && value == first->valuestring);
  const cJSON* list = first->next;
  check(cJSON_IsArray(list) && cJSON_GetArraySize(list) == (finite ? 4 : 3));
  check(cJSON_IsString(list->child) && key == list->child->valuestring);
  check(cJSON_IsNumber(list->child->next) && (!finite || cJSON_IsNumber(list->child->next->next)));
}

// An independent reading of UTF-8: decode each sequence by its lead byte, then the text is valid exactly
// when every sequence is complete, is the shortest encoding of its code point, and that code point is a
// scalar value (no surrogate, at most U+10FFFF).
bool decodesAsUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80         ? 1
                               : lead >> 5 == 0x6  ? 2
                               : lead >> 4 == 0xE  ? 3
                               : lead >> 3 == 0x1E ? 4
                                                   : 0;
    if (length == 0 || text.size() - i < length) {
      return false;
    }
    std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next >> 6 != 0x2) {
        return false;
      }
      code = code << 6 | (next & 0x3F);
    }
    const std::size_t shortest = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    if (shortest != length || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
      return false;
    }
    i += length;
  }
  return true;
}

void utf8CheckAgreesWithDecoding(const std::string& text) {
  check(telora::detail::isValidUtf8(text) == decodesAsUtf8(text));
}

const std::filesystem::path& scratchDirectory() {
  static const std::filesystem::path directory = [] {
    const char* shm = "/dev/shm";
    std::string pattern = std::string(std::filesystem::is_directory(shm) ? shm : "/tmp") + "/telora-fuzz-XXXXXX";
    check(::mkdtemp(pattern.data()) != nullptr);
    return std::filesystem::path(pattern);
  }();
  return directory;
}

void writeScratchFile(const char* name, const std::string& content) {
  std::ofstream(scratchDirectory() / name, std::ios::binary | std::ios::trunc) << content;
}

bool headerSafe(const telora::OptionalText& token) { return !token || telora::detail::isHeaderSafeToken(*token); }

// The same bytes as the configuration file and as each store file, loaded by their loaders; then each
// store is written from memory and loaded again.
void loadersHoldTheirProperties(const std::string& content) {
  using telora::configurations;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(scratchDirectory(), ignored)) {
    std::filesystem::remove_all(entry.path(), ignored);
  }
  for (const char* name : {"config.json", "authorization.json", "device_config.json", "sensor-list.json"}) {
    writeScratchFile(name, content);
  }
  configurations = telora::Configurations{};
  telora::parseConfiguration((scratchDirectory() / "config.json").string());
  configurations = telora::Configurations{};  // the file may name another store directory
  configurations.store_path = scratchDirectory().string() + "/";
  telora::parseAuthorizationToken();
  telora::parseDeviceToken();
  telora::parseComponentsList();
  check(headerSafe(configurations.authorization_key) && headerSafe(configurations.deviceToken));

  const telora::Configurations loaded = configurations;
  const std::vector<telora::SensorComp> components = telora::sensorsList;
  if (telora::saveAuthInfoInStore(loaded.authorization_key, loaded.authorization_key_expiry, loaded.user_account_id) &&
      telora::storeDeviceCredentials(loaded.device_id, loaded.deviceToken, loaded.data_account_id,
                                     loaded.data_account_name) &&
      telora::storeSensorsFromList()) {
    configurations = telora::Configurations{};
    configurations.store_path = loaded.store_path;
    telora::parseAuthorizationToken();
    telora::parseDeviceToken();
    telora::parseComponentsList();
    check(configurations.authorization_key == loaded.authorization_key &&
          configurations.authorization_key_expiry == loaded.authorization_key_expiry &&
          configurations.user_account_id == loaded.user_account_id && configurations.device_id == loaded.device_id &&
          configurations.deviceToken == loaded.deviceToken &&
          configurations.data_account_id == loaded.data_account_id &&
          configurations.data_account_name == loaded.data_account_name);
    check(telora::sensorsList.size() == components.size());
    for (std::size_t i = 0; i < components.size(); ++i) {
      check(telora::sensorsList[i].cid == components[i].cid && telora::sensorsList[i].name == components[i].name &&
            telora::sensorsList[i].type == components[i].type);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  const std::string first = input.substr(0, split);
  const std::string second = split == std::string::npos ? "" : input.substr(split + 1);
  escaperRoundTrips(input);
  numbersParseAsNumbers(first);
  urlsStayInTheirSegment(first, second);
  envelopeIsJson(input);
  bodyWriterRoundTrips(first, second, input);
  utf8CheckAgreesWithDecoding(input);
  loadersHoldTheirProperties(input);
  return 0;
}
