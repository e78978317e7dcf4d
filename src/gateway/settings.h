// The gateway's settings file: the broker's and the cloud's credentials and the optional settings, read from
// a file that only its owner may read ($SKYRELAY_SETTINGS, else ./skyrelay.json).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/config.h"
#include "reading_queue.h"

namespace skyrelay {

inline constexpr char DEFAULT_SETTINGS_FILE[] = "./skyrelay.json";
inline constexpr char DEFAULT_MQTT_HOST[] = "127.0.0.1";
inline constexpr int DEFAULT_MQTT_PORT = 1883;
inline constexpr int DEFAULT_MQTT_TLS_PORT = 8883;

// The board's identity in the cloud, unless the settings give another.
inline constexpr char DEFAULT_DEVICE_ID[] = "12-34-56-78-91-11";
inline constexpr char DEFAULT_GATEWAY_ID[] = "00-00-00-00-31-00";
inline constexpr char DEFAULT_DEVICE_NAME[] = "ostrel-vandik";

// An optional text member is empty when the file does not give it (a given one is never empty).
struct Settings {
  std::string mqttUser;
  std::string mqttPassword;
  std::string cloudUser;
  std::string cloudPassword;
  std::string mqttHost = DEFAULT_MQTT_HOST;
  int mqttPort = DEFAULT_MQTT_PORT;  // DEFAULT_MQTT_TLS_PORT when the link is TLS and no port is given
  // With a CA file the broker link is TLS, the broker's certificate and name checked; a client certificate
  // and its key go together.
  std::string mqttCafile;
  std::string mqttCertfile;
  std::string mqttKeyfile;
  std::string deviceId = DEFAULT_DEVICE_ID;
  std::string gatewayId = DEFAULT_GATEWAY_ID;
  std::string deviceName = DEFAULT_DEVICE_NAME;
  std::string discoveryPrefix;  // Home Assistant's discovery documents are published under it
  bool queue = true;            // keep readings the cloud did not accept, and send them later
  std::size_t queueLimit = DEFAULT_QUEUE_LIMIT;
  // How often the reading queue is flushed to the disk: every pass (none), or at most once in this many
  // seconds (readings are still written at once, so a crash of the program loses none; a power cut may lose
  // the readings of the last period that the cloud had not accepted).
  std::optional<int> queueSyncSeconds;
  // "synchronized": a reading is stamped only once the kernel says the clock is synchronized, besides the
  // clock not being plainly wrong (earlier than what was stored, or than the build).
  bool clockSynchronized = false;
  std::string metricsFile;  // where the gateway's figures go, in Prometheus' text format
  std::string topicPrefix;  // before the readings' and the LED's MQTT topics, for several boards on a broker
  // The board's backend and devices; without a "board" member, $TELORA_BOARD's backend or the build's
  // default (linux on a Debian build), with the Raspberry Pi wiring of docs/hardware.md.
  board::BoardConfig board;
  std::string boardText;  // the "board" member as the file gave it, to tell a change of it on a reload
};

// A problem with the settings file, said in one line that names the file.
struct SettingsProblem {
  std::string message;
};

// The names of every member the file may hold.
std::vector<std::string_view> settingNames();

// $SKYRELAY_SETTINGS, or DEFAULT_SETTINGS_FILE when it is unset or empty.
std::string settingsPath();

// True for "localhost", "ip6-localhost", "ip6-loopback" and the loopback addresses (127.0.0.0/8, ::1).
bool isLoopbackHost(const std::string& host);

// "host:port", with an IPv6 address in brackets ("[::1]:1883"), as it is written in a URL.
std::string hostAndPort(const std::string& host, int port);

// The settings in the text of the file; throws SettingsProblem for anything unusable, a broker link that
// would carry the password off the machine in the clear and files named that cannot be read included.
Settings parseSettings(const std::string& text);

// The settings file's settings now; throws SettingsProblem (its message names no file) when unusable.
Settings readSettings();

// The settings, or nothing after one line on standard error naming the file and the problem.
std::optional<Settings> loadSettings();

// What a reload makes of the settings read anew: the members that take effect at once (the cloud's
// credentials, the queue's flushes, the clock, the metrics file) and those of the broker link are taken into
// the running settings; those that take effect only at a restart (the board's identity, its board, its
// reading queue and its MQTT topics) keep their running values and are named.
struct Reloaded {
  std::vector<std::string> restartOnly;  // the names of those that differ, in the order of the table
  bool brokerChanged = false;            // a member of the broker link differs
};
Reloaded takeReloadable(Settings& running, const Settings& read);

}  // namespace skyrelay
