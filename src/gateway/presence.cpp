/*
 * Builds topic names from the settings and the JSON documents that announce a sensor and a switch
 * for discovery. Both documents start in entity(), which fills in the shared members, then get
 * their own topics and payloads and are printed into a RetainedMessage. The documents take their
 * topics from the same functions callers use, so both agree for the same settings. No state is
 * kept between calls.
 */
#include "presence.h"

#include <cjson/cJSON.h>

#include <memory>

#include "json_holder.h"

namespace skyrelay {
namespace {

using telora::detail::JsonPrinted;
using telora::detail::JsonPtr;

// Discovery wants its object ids of letters, digits, "_" and "-".
std::string objectId(const std::string& text) {
  std::string id = text;
  for (char& c : id) {
    // Works byte by byte, so "a:b" becomes "a_b" and a two-byte UTF-8 letter becomes two
    // underscores.
    const bool kept =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    c = kept ? c : '_';
  }
  return id;
}

std::string printed(const JsonPtr& document) {
  const JsonPrinted text(cJSON_PrintUnformatted(document.get()));
  // cJSON returns null when it cannot print; the payload is then empty.
  return text ? text.get() : "";
}

// The members every document shares: its name and ids, the availability on the status topic, the board.
JsonPtr entity(const Settings& settings, const char* name, const std::string& uniqueId) {
  JsonPtr document(cJSON_CreateObject());
  cJSON_AddStringToObject(document.get(), "name", name);
  cJSON_AddStringToObject(document.get(), "unique_id", uniqueId.c_str());
  cJSON_AddStringToObject(document.get(), "availability_topic", statusTopic(settings).c_str());
  cJSON_AddStringToObject(document.get(), "payload_available", ONLINE);
  cJSON_AddStringToObject(document.get(), "payload_not_available", OFFLINE);
  // The document owns both the device object and its array, so these raw pointers must not be
  // freed.
  cJSON* device = cJSON_AddObjectToObject(document.get(), "device");
  cJSON* identifiers = cJSON_AddArrayToObject(device, "identifiers");
  cJSON_AddItemToArray(identifiers, cJSON_CreateString(settings.deviceId.c_str()));
  cJSON_AddStringToObject(device, "name", settings.deviceName.c_str());
  cJSON_AddStringToObject(device, "model", "skyrelay gateway");
  return document;
}

}  // namespace

// The prefix is joined as it stands: "home/" gives "home/temperatura", while "home" would give
// "hometemperatura".
std::string readingsTopic(const Settings& settings) { return settings.topicPrefix + SENSOR_TOPIC; }

std::string ledTopic(const Settings& settings) { return settings.topicPrefix + LED_TOPIC; }

std::string statusTopic(const Settings& settings) { return "skyrelay/" + settings.deviceId + "/status"; }

std::string ledStateTopic(const Settings& settings) { return "skyrelay/" + settings.deviceId + "/led"; }

std::vector<RetainedMessage> discoveryDocuments(const Settings& settings) {
  if (settings.discoveryPrefix.empty()) {
    return {};
  }
  // Only discovery's ids and topics use the cleaned id; the status and LED state topics keep the
  // device id unchanged.
  const std::string node = objectId(settings.deviceId);
  const std::string base = settings.discoveryPrefix + "/";

  JsonPtr sensor = entity(settings, "Temperature", node + "_temperatura");
  cJSON_AddStringToObject(sensor.get(), "state_topic", readingsTopic(settings).c_str());
  // The degree sign in UTF-8. The literal is split because C is a hex digit and would otherwise be
  // read as part of the \xB0 escape.
  cJSON_AddStringToObject(sensor.get(), "unit_of_measurement",
                          "\xC2\xB0"
                          "C");
  cJSON_AddStringToObject(sensor.get(), "device_class", "temperature");
  // A measurement: Home Assistant keeps long-term statistics of it.
  cJSON_AddStringToObject(sensor.get(), "state_class", "measurement");

  // The switch shows the state the pass last set the LED to, which the gateway publishes.
  JsonPtr led = entity(settings, "LED", node + "_led");
  cJSON_AddStringToObject(led.get(), "command_topic", ledTopic(settings).c_str());
  cJSON_AddStringToObject(led.get(), "payload_on", "ON");
  cJSON_AddStringToObject(led.get(), "payload_off", "OFF");
  cJSON_AddStringToObject(led.get(), "state_topic", ledStateTopic(settings).c_str());
  cJSON_AddStringToObject(led.get(), "state_on", "ON");
  cJSON_AddStringToObject(led.get(), "state_off", "OFF");

  // With the prefix "homeassistant" and the device id "a:b", the switch goes to
  // "homeassistant/switch/a_b/led/config".
  return {{base + "sensor/" + node + "/temperatura/config", printed(sensor)},
          {base + "switch/" + node + "/led/config", printed(led)}};
}

}  // namespace skyrelay
