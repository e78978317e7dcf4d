#include "settings.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>

#include "json_holder.h"
#include "log.h"

namespace skyrelay {
namespace {

using telora::detail::JsonPtr;

// Closes a file descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  ~Descriptor() {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return descriptor_; }

 private:
  int descriptor_;
};

// The whole file, refused unless it is a regular file that only its owner may use: it holds passwords.
std::string readPrivateFile(const std::string& path) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    throw SettingsProblem{std::string("cannot be read: ") + std::strerror(errno)};
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw SettingsProblem{"is not a regular file"};
  }
  if ((info.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    throw SettingsProblem{std::string("has mode ") + mode +
                          " but holds passwords: it must be readable by its owner only (chmod 600)"};
  }
  std::string text;
  char buffer[4096];
  for (ssize_t count; (count = ::read(file.get(), buffer, sizeof buffer)) != 0;) {
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      throw SettingsProblem{std::string("cannot be read: ") + std::strerror(errno)};
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

std::string requiredText(const cJSON* item, const char* name) {
  if (!cJSON_IsString(item) || *item->valuestring == '\0') {
    throw SettingsProblem{std::string("\"") + name + "\" must be a non-empty text"};
  }
  return item->valuestring;
}

void checkReadable(const char* name, const std::string& path) {
  if (!path.empty() && ::access(path.c_str(), R_OK) != 0) {
    throw SettingsProblem{std::string("\"") + name + "\" " + path + " cannot be read: " + std::strerror(errno)};
  }
}

// Without TLS the broker's password crosses the link in the clear: only a link within the machine may be plain.
void checkBrokerLink(const Settings& settings) {
  if (settings.mqttCertfile.empty() != settings.mqttKeyfile.empty()) {
    throw SettingsProblem{"gives one of \"mqtt_certfile\" and \"mqtt_keyfile\": a client certificate needs both"};
  }
  if (settings.mqttCafile.empty() && !settings.mqttCertfile.empty()) {
    throw SettingsProblem{"gives a client certificate without \"mqtt_cafile\": it is used only over TLS"};
  }
  if (settings.mqttCafile.empty() && !isLoopbackHost(settings.mqttHost)) {
    throw SettingsProblem{"\"mqtt_host\" " + settings.mqttHost +
                          " is not a loopback address: without \"mqtt_cafile\" the broker password would cross "
                          "the network in the clear"};
  }
  checkReadable("mqtt_cafile", settings.mqttCafile);
  checkReadable("mqtt_certfile", settings.mqttCertfile);
  checkReadable("mqtt_keyfile", settings.mqttKeyfile);
}

// The device id is one level of the status topic, the prefix the first levels of the discovery topics: an
// MQTT wildcard would make them no topic at all, and a "/" in the id a different one.
void checkTopicNames(const Settings& settings) {
  if (settings.deviceId.find_first_of("/+#") != std::string::npos) {
    throw SettingsProblem{"\"device_id\" must not hold \"/\", \"+\" or \"#\": it names the board's MQTT topics"};
  }
  if (settings.discoveryPrefix.find_first_of("+#") != std::string::npos) {
    throw SettingsProblem{"\"discovery_prefix\" must not hold \"+\" or \"#\""};
  }
}

}  // namespace

bool isLoopbackHost(const std::string& host) {
  if (strcasecmp(host.c_str(), "localhost") == 0) {
    return true;
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string settingsPath() {
  const char* path = std::getenv("SKYRELAY_SETTINGS");
  return path != nullptr && *path != '\0' ? path : DEFAULT_SETTINGS_FILE;
}

Settings parseSettings(const std::string& text) {
  const char* end = nullptr;
  const JsonPtr root(cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, false));
  if (!root) {
    const auto offset = end != nullptr ? end - text.data() : 0;
    throw SettingsProblem{"is not valid JSON (near byte " + std::to_string(offset) + ")"};
  }
  if (!cJSON_IsObject(root.get())) {
    throw SettingsProblem{"must hold one JSON object"};
  }
  if (text.find_first_not_of(" \t\r\n", static_cast<std::size_t>(end - text.data())) != std::string::npos) {
    throw SettingsProblem{"has text after the JSON object"};
  }
  // The text members: the four credentials must be there, the broker's host may be.
  struct TextMember {
    const char* name;
    std::string Settings::*field;
    bool required;
  };
  static const TextMember texts[] = {{"mqtt_user", &Settings::mqttUser, true},
                                     {"mqtt_password", &Settings::mqttPassword, true},
                                     {"cloud_user", &Settings::cloudUser, true},
                                     {"cloud_password", &Settings::cloudPassword, true},
                                     {"mqtt_host", &Settings::mqttHost, false},
                                     {"mqtt_cafile", &Settings::mqttCafile, false},
                                     {"mqtt_certfile", &Settings::mqttCertfile, false},
                                     {"mqtt_keyfile", &Settings::mqttKeyfile, false},
                                     {"device_id", &Settings::deviceId, false},
                                     {"gateway_id", &Settings::gatewayId, false},
                                     {"device_name", &Settings::deviceName, false},
                                     {"discovery_prefix", &Settings::discoveryPrefix, false}};
  Settings settings;
  bool portGiven = false;
  for (const cJSON* member = root->child; member != nullptr; member = member->next) {
    const std::string_view name = member->string;
    const auto text = std::find_if(std::begin(texts), std::end(texts),
                                   [&](const TextMember& candidate) { return name == candidate.name; });
    if (text != std::end(texts)) {
      settings.*(text->field) = requiredText(member, text->name);
    } else if (name == "mqtt_port") {
      if (!cJSON_IsNumber(member) || member->valuedouble != std::trunc(member->valuedouble) ||
          member->valuedouble < 1 || member->valuedouble > 65535) {
        throw SettingsProblem{"\"mqtt_port\" must be a whole number from 1 to 65535"};
      }
      settings.mqttPort = static_cast<int>(member->valuedouble);
      portGiven = true;
    } else if (name == "queue") {
      if (!cJSON_IsBool(member)) {
        throw SettingsProblem{"\"queue\" must be true or false"};
      }
      settings.queue = cJSON_IsTrue(member) != 0;
    } else if (name == "queue_limit") {
      if (!cJSON_IsNumber(member) || member->valuedouble != std::trunc(member->valuedouble) ||
          member->valuedouble < 1 || member->valuedouble > 1e9) {
        throw SettingsProblem{"\"queue_limit\" must be a whole number from 1 to 1000000000"};
      }
      settings.queueLimit = static_cast<std::size_t>(member->valuedouble);
    } else {
      throw SettingsProblem{"has an unknown member \"" + std::string(name) + "\""};
    }
  }
  for (const TextMember& text : texts) {
    if (text.required && !cJSON_HasObjectItem(root.get(), text.name)) {
      throw SettingsProblem{std::string("lacks \"") + text.name + "\""};
    }
  }
  checkBrokerLink(settings);
  checkTopicNames(settings);
  if (!portGiven && !settings.mqttCafile.empty()) {
    settings.mqttPort = DEFAULT_MQTT_TLS_PORT;
  }
  return settings;
}

std::optional<Settings> loadSettings() {
  const std::string path = settingsPath();
  try {
    return parseSettings(readPrivateFile(path));
  } catch (const SettingsProblem& problem) {
    log::error("settings file " + path + " " + problem.message);
    return std::nullopt;
  }
}

}  // namespace skyrelay
