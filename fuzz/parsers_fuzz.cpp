// Feeds arbitrary bytes to the code that handles outside input without a network: URL templates and
// their values, the response envelope, the body escaper and the number check. Properties, not just
// "does not crash": an escaped text parses back to itself, and a text accepted as a number parses as one.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
  return 0;
}
