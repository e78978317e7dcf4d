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
#include <vector>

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
  // Without blocking: a pipe named here would otherwise hold the start until something writes to it.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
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
  // A wildcard would make the LED's topic a filter of other boards' topics; a leading "$" a broker's own.
  if (settings.topicPrefix.find_first_of("+#") != std::string::npos || settings.topicPrefix[0] == '$') {
    throw SettingsProblem{"\"topic_prefix\" must not hold \"+\" or \"#\", nor begin with \"$\""};
  }
}

// ---- the table of settings: one row a member of the file ------------------------------------------------

enum class Kind { Text, Port, Flag, Count, Object, Value };

// When a reload's value of a member takes effect: at the next start, at once, or with a new broker link.
enum class Reload { Restart, Now, Broker };

// An object member is handed whole to its parser, which sets what it reads in the settings and throws
// SettingsProblem for anything unusable.
using ObjectParser = void (*)(const cJSON* object, Settings& settings);

struct SettingRow {
  const char* name;
  Kind kind;
  bool required = false;
  std::string Settings::*text = nullptr;
  int Settings::*port = nullptr;
  bool Settings::*flag = nullptr;
  std::size_t Settings::*count = nullptr;
  double least = 0;  // a count's range
  double most = 0;
  ObjectParser object = nullptr;
  // When a value read by a reload takes effect, and, for a member of its own kind, how it is compared and
  // taken (the others by their field).
  Reload reload = Reload::Restart;
  bool (*same)(const Settings& one, const Settings& other) = nullptr;
  void (*take)(Settings& running, const Settings& read) = nullptr;

  constexpr SettingRow on(Reload when) const {
    SettingRow row = *this;
    row.reload = when;
    return row;
  }
};

// A text that must not be empty; `required` when the file must give it.
constexpr SettingRow text(const char* name, std::string Settings::*field, bool required = false) {
  SettingRow row{name, Kind::Text};
  row.required = required;
  row.text = field;
  return row;
}
constexpr SettingRow port(const char* name, int Settings::*field) {
  SettingRow row{name, Kind::Port};
  row.port = field;
  return row;
}
constexpr SettingRow flag(const char* name, bool Settings::*field) {
  SettingRow row{name, Kind::Flag};
  row.flag = field;
  return row;
}
// A whole number from `least` to `most`.
constexpr SettingRow count(const char* name, std::size_t Settings::*field, double least, double most) {
  SettingRow row{name, Kind::Count};
  row.count = field;
  row.least = least;
  row.most = most;
  return row;
}
constexpr SettingRow object(const char* name, ObjectParser parser,
                            bool (*same)(const Settings&, const Settings&) = nullptr) {
  SettingRow row{name, Kind::Object};
  row.object = parser;
  row.same = same;
  return row;
}
// A member of its own kind: its parser takes whatever JSON value the file gives; `same` and `take` compare
// and copy what it sets.
constexpr SettingRow value(const char* name, ObjectParser parser,
                           bool (*same)(const Settings&, const Settings&) = nullptr,
                           void (*take)(Settings&, const Settings&) = nullptr) {
  SettingRow row{name, Kind::Value};
  row.object = parser;
  row.same = same;
  row.take = take;
  return row;
}

// "pass" (the default) or a whole number of seconds.
void readQueueSync(const cJSON* member, Settings& settings) {
  if (cJSON_IsString(member) && std::string_view(member->valuestring) == "pass") {
    settings.queueSyncSeconds.reset();
    return;
  }
  if (!cJSON_IsNumber(member) || member->valuedouble != std::trunc(member->valuedouble) || member->valuedouble < 1 ||
      member->valuedouble > 3600) {
    throw SettingsProblem{"\"queue_sync\" must be \"pass\" or a whole number of seconds from 1 to 3600"};
  }
  settings.queueSyncSeconds = static_cast<int>(member->valuedouble);
}

// "plausible" (the default: not plainly wrong) or "synchronized" (and the kernel says so).
void readClock(const cJSON* member, Settings& settings) {
  const std::string_view text = cJSON_IsString(member) ? member->valuestring : "";
  if (text != "plausible" && text != "synchronized") {
    throw SettingsProblem{"\"clock\" must be \"plausible\" or \"synchronized\""};
  }
  settings.clockSynchronized = text == "synchronized";
}

constexpr bool REQUIRED = true;

// The board layer reads the "board" object, the same way for every program.
void readBoard(const cJSON* object, Settings& settings) {
  board::BoardSettingsParse parsed = board::parseBoardSettings(object);
  if (!parsed.config) {
    throw SettingsProblem{parsed.error};
  }
  settings.board = std::move(*parsed.config);
  if (object != nullptr) {
    const telora::detail::JsonPrinted text(cJSON_PrintUnformatted(object));
    settings.boardText = text ? text.get() : "";
  }
}

// Every member the file may hold, with when a reload's value of it takes effect (a restart unless it says
// otherwise). The four credentials must be there; the rest have defaults (settings.h).
constexpr SettingRow SETTINGS[] = {
    text("mqtt_user", &Settings::mqttUser, REQUIRED).on(Reload::Broker),
    text("mqtt_password", &Settings::mqttPassword, REQUIRED).on(Reload::Broker),
    text("cloud_user", &Settings::cloudUser, REQUIRED).on(Reload::Now),
    text("cloud_password", &Settings::cloudPassword, REQUIRED).on(Reload::Now),
    text("mqtt_host", &Settings::mqttHost).on(Reload::Broker),
    port("mqtt_port", &Settings::mqttPort).on(Reload::Broker),
    text("mqtt_cafile", &Settings::mqttCafile).on(Reload::Broker),
    text("mqtt_certfile", &Settings::mqttCertfile).on(Reload::Broker),
    text("mqtt_keyfile", &Settings::mqttKeyfile).on(Reload::Broker),
    text("device_id", &Settings::deviceId),
    text("gateway_id", &Settings::gatewayId),
    text("device_name", &Settings::deviceName),
    object("board", readBoard, [](const Settings& a, const Settings& b) { return a.boardText == b.boardText; }),
    flag("queue", &Settings::queue),
    count("queue_limit", &Settings::queueLimit, 1, 1e9),
    text("topic_prefix", &Settings::topicPrefix),
    text("discovery_prefix", &Settings::discoveryPrefix),
    value(
        "queue_sync", readQueueSync,
        [](const Settings& a, const Settings& b) { return a.queueSyncSeconds == b.queueSyncSeconds; },
        [](Settings& running, const Settings& read) { running.queueSyncSeconds = read.queueSyncSeconds; })
        .on(Reload::Now),
    value(
        "clock", readClock,
        [](const Settings& a, const Settings& b) { return a.clockSynchronized == b.clockSynchronized; },
        [](Settings& running, const Settings& read) { running.clockSynchronized = read.clockSynchronized; })
        .on(Reload::Now),
    text("metrics_file", &Settings::metricsFile).on(Reload::Now),
};

constexpr std::size_t rowOf(std::string_view name) {
  std::size_t index = 0;
  while (index < std::size(SETTINGS) && SETTINGS[index].name != name) {
    ++index;
  }
  return index;
}

static_assert(rowOf("mqtt_port") < std::size(SETTINGS), "the TLS default port needs the port's row");
static_assert(rowOf("board") < std::size(SETTINGS), "the board's defaults need the board's row");

bool isWholeNumber(const cJSON* item, double least, double most) {
  return cJSON_IsNumber(item) && item->valuedouble == std::trunc(item->valuedouble) && item->valuedouble >= least &&
         item->valuedouble <= most;
}

std::string whole(double number) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", number);
  return text;
}

void readMember(const SettingRow& row, const cJSON* member, Settings& settings) {
  const std::string quoted = std::string("\"") + row.name + "\"";
  switch (row.kind) {
    case Kind::Text:
      settings.*row.text = requiredText(member, row.name);
      return;
    case Kind::Port:
      if (!isWholeNumber(member, 1, 65535)) {
        throw SettingsProblem{quoted + " must be a whole number from 1 to 65535"};
      }
      settings.*row.port = static_cast<int>(member->valuedouble);
      return;
    case Kind::Flag:
      if (!cJSON_IsBool(member)) {
        throw SettingsProblem{quoted + " must be true or false"};
      }
      settings.*row.flag = cJSON_IsTrue(member) != 0;
      return;
    case Kind::Count:
      if (!isWholeNumber(member, row.least, row.most)) {
        throw SettingsProblem{quoted + " must be a whole number from " + whole(row.least) + " to " + whole(row.most)};
      }
      settings.*row.count = static_cast<std::size_t>(member->valuedouble);
      return;
    case Kind::Object:
      if (!cJSON_IsObject(member)) {
        throw SettingsProblem{quoted + " must be a JSON object"};
      }
      row.object(member, settings);
      return;
    case Kind::Value:
      row.object(member, settings);
      return;
  }
}

}  // namespace

bool isLoopbackHost(const std::string& host) {
  // The names Debian's /etc/hosts gives the loopback addresses.
  for (const char* name : {"localhost", "ip6-localhost", "ip6-loopback"}) {
    if (strcasecmp(host.c_str(), name) == 0) {
      return true;
    }
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string hostAndPort(const std::string& host, int port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::vector<std::string_view> settingNames() {
  std::vector<std::string_view> names;
  for (const SettingRow& row : SETTINGS) {
    names.emplace_back(row.name);
  }
  return names;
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
  Settings settings;
  std::vector<bool> given(std::size(SETTINGS), false);
  for (const cJSON* member = root->child; member != nullptr; member = member->next) {
    const std::string_view name = member->string;
    const auto row = std::find_if(std::begin(SETTINGS), std::end(SETTINGS),
                                  [&](const SettingRow& candidate) { return name == candidate.name; });
    if (row == std::end(SETTINGS)) {
      throw SettingsProblem{"has an unknown member \"" + std::string(name) + "\""};
    }
    readMember(*row, member, settings);
    given[static_cast<std::size_t>(row - std::begin(SETTINGS))] = true;
  }
  for (std::size_t index = 0; index < std::size(SETTINGS); ++index) {
    if (SETTINGS[index].required && !given[index]) {
      throw SettingsProblem{std::string("lacks \"") + SETTINGS[index].name + "\""};
    }
  }
  if (!given[rowOf("board")]) {
    readBoard(nullptr, settings);
  }
  const bool portGiven = given[rowOf("mqtt_port")];
  checkBrokerLink(settings);
  checkTopicNames(settings);
  if (!portGiven && !settings.mqttCafile.empty()) {
    settings.mqttPort = DEFAULT_MQTT_TLS_PORT;
  }
  return settings;
}

Settings readSettings() { return parseSettings(readPrivateFile(settingsPath())); }

namespace {

bool same(const SettingRow& row, const Settings& one, const Settings& other) {
  switch (row.kind) {
    case Kind::Text:
      return one.*row.text == other.*row.text;
    case Kind::Port:
      return one.*row.port == other.*row.port;
    case Kind::Flag:
      return one.*row.flag == other.*row.flag;
    case Kind::Count:
      return one.*row.count == other.*row.count;
    case Kind::Object:
    case Kind::Value:
      return row.same(one, other);
  }
  return false;
}

void take(const SettingRow& row, Settings& running, const Settings& read) {
  switch (row.kind) {
    case Kind::Text:
      running.*row.text = read.*row.text;
      return;
    case Kind::Port:
      running.*row.port = read.*row.port;
      return;
    case Kind::Flag:
      running.*row.flag = read.*row.flag;
      return;
    case Kind::Count:
      running.*row.count = read.*row.count;
      return;
    case Kind::Object:
    case Kind::Value:
      row.take(running, read);
      return;
  }
}

// Every row can be compared, and every one a reload takes can be taken.
constexpr bool reloadable(const SettingRow& row) {
  const bool own = row.kind == Kind::Object || row.kind == Kind::Value;
  return !own || (row.same != nullptr && (row.reload == Reload::Restart || row.take != nullptr));
}
constexpr bool allReloadable() {
  for (const SettingRow& row : SETTINGS) {
    if (!reloadable(row)) {
      return false;
    }
  }
  return true;
}
static_assert(allReloadable(), "a member of its own kind needs its comparison, and its copy when a reload takes it");

}  // namespace

Reloaded takeReloadable(Settings& running, const Settings& read) {
  Reloaded reloaded;
  for (const SettingRow& row : SETTINGS) {
    if (same(row, running, read)) {
      continue;
    }
    if (row.reload == Reload::Restart) {
      reloaded.restartOnly.emplace_back(row.name);
      continue;
    }
    reloaded.brokerChanged = reloaded.brokerChanged || row.reload == Reload::Broker;
    take(row, running, read);
  }
  return reloaded;
}

std::optional<Settings> loadSettings() {
  const std::string path = settingsPath();
  try {
    return readSettings();
  } catch (const SettingsProblem& problem) {
    log::error("settings file " + path + " " + problem.message);
    return std::nullopt;
  }
}

}  // namespace skyrelay
