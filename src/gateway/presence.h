// What the gateway keeps on the broker about itself: its status ("online", and "offline" as its last will
// and on a clean stop), the LED's state and, where asked for, the discovery documents that let Home Assistant on the
// same broker show the temperature sensor and the LED.
#pragma once

#include <string>
#include <vector>

#include "settings.h"

namespace skyrelay {

inline constexpr char SENSOR_TOPIC[] = "temperatura";  // the readings, also the sensor's component name
inline constexpr char LED_TOPIC[] = "LUCE";            // "ON" and "OFF" switch the LED
inline constexpr char ONLINE[] = "online";
inline constexpr char OFFLINE[] = "offline";

// A message kept by the broker (retained, QoS 1).
struct RetainedMessage {
  std::string topic;
  std::string payload;
};

// The readings' topic and the LED's, after the settings' topic prefix: "temperatura" and "LUCE" without one.
std::string readingsTopic(const Settings& settings);
std::string ledTopic(const Settings& settings);

// "skyrelay/<device id>/status".
std::string statusTopic(const Settings& settings);

// "skyrelay/<device id>/led": the LED's state as the pass last set it, "ON" or "OFF" (retained).
std::string ledStateTopic(const Settings& settings);

// The discovery documents of the sensor and of the LED under the settings' discovery prefix; none without one.
std::vector<RetainedMessage> discoveryDocuments(const Settings& settings);

}  // namespace skyrelay
