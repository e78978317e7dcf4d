// Feeds arbitrary bytes to the code that handles outside input without a network: URL templates and
// their values, the response envelope, the body escaper and the number check. Properties, not just
// "does not crash": an escaped text parses back to itself, and a text accepted as a number parses as one.
#include <cjson/cJSON.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rest.h"
#include "telora.h"
#include "util.h"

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
  return 0;
}
