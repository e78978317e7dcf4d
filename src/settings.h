// The gateway's settings file: the broker's and the cloud's credentials and the optional settings, read from
// a file that only its owner may read ($SKYRELAY_SETTINGS, else ./skyrelay.json).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "reading_queue.h"

namespace skyrelay {

inline constexpr char DEFAULT_SETTINGS_FILE[] = "./skyrelay.json";
inline constexpr char DEFAULT_MQTT_HOST[] = "127.0.0.1";
inline constexpr int DEFAULT_MQTT_PORT = 1883;

struct Settings {
  std::string mqttUser;
  std::string mqttPassword;
  std::string cloudUser;
  std::string cloudPassword;
  std::string mqttHost = DEFAULT_MQTT_HOST;
  int mqttPort = DEFAULT_MQTT_PORT;
  bool queue = true;  // keep readings the cloud did not accept, and send them later
  std::size_t queueLimit = DEFAULT_QUEUE_LIMIT;
};

// A problem with the settings file, said in one line that names the file.
struct SettingsProblem {
  std::string message;
};

// $SKYRELAY_SETTINGS, or DEFAULT_SETTINGS_FILE when it is unset or empty.
std::string settingsPath();

// The settings in the text of the file; throws SettingsProblem for anything unusable.
Settings parseSettings(const std::string& text);

// The settings, or nothing after one line on standard error naming the file and the problem.
std::optional<Settings> loadSettings();

}  // namespace skyrelay
