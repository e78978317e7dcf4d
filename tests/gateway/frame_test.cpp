// The gateway's frame on its own: the log's prefixes and its test of $JOURNAL_STREAM, what the settings make
// of the optional members, and where each setting is documented.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "log.h"
#include "settings.h"
#include "test_util.h"

namespace {

using skyrelay::log::Level;

// With the flag set the prefix is a journal priority that depends on the level; without it the
// level makes no difference and the program's name comes first.
TEST(LogPrefix, JournalPrioritiesOrTheProgramsName) {
  const struct {
    Level level;
    const char* journal;
  } cases[] = {{Level::Error, "<3>"}, {Level::Warning, "<4>"}, {Level::Info, "<6>"}, {Level::Debug, "<7>"}};
  for (const auto& c : cases) {
    EXPECT_EQ(skyrelay::log::prefix(c.level, true), c.journal);
    EXPECT_EQ(skyrelay::log::prefix(c.level, false), "skyrelay: ");
  }
}

// A fresh temporary file supplies real numbers: fstat gives its device and inode, and only the
// text "device:inode" built from exactly those two may name the descriptor.
TEST(LogJournal, OnlyTheDeviceAndInodeOfTheDescriptorNameIt) {
  char path[] = "/tmp/skyrelay-log-XXXXXX";
  const int descriptor = ::mkstemp(path);
  ASSERT_GE(descriptor, 0);
  struct stat info {};
  ASSERT_EQ(::fstat(descriptor, &info), 0);
  const std::string device = std::to_string(info.st_dev);
  const std::string inode = std::to_string(info.st_ino);
  // Values that must be turned down whatever the file is: an unset variable (null), an empty one,
  // text with no numbers in it, and "1:2", which is well formed but carries other numbers.
  const struct {
    const char* stream;
    bool names;
  } cases[] = {{nullptr, false},
               {"", false},
               {"garbage", false},
               {":", false},
               {"1:2", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(skyrelay::log::namesDescriptor(c.stream, descriptor), c.names) << (c.stream ? c.stream : "unset");
  }
  // Near misses built from the right numbers. For device 2049 and inode 77 they are "2049:770",
  // "20490:77", "2049:77 ", "2049:-77" and "204977", so a match on a prefix, or a parser that
  // ignores what follows the number, fails here.
  for (const std::string& other : {device + ":" + inode + "0", device + "0:" + inode, device + ":" + inode + " ",
                                   device + ":-" + inode, device + inode}) {
    EXPECT_FALSE(skyrelay::log::namesDescriptor(other.c_str(), descriptor)) << other;
  }
  EXPECT_TRUE(skyrelay::log::namesDescriptor((device + ":" + inode).c_str(), descriptor));
  ::close(descriptor);
  ::unlink(path);
}

// What the gateway prints of a payload: control bytes written out, then the suffix as it is.
TEST(Escaping, ControlBytesAreWrittenOutAndTheSuffixFollows) {
  // The third text contains a NUL, so its length of 7 is given explicitly; a plain literal would
  // end at that byte. The degree sign's literal is split before the C because a hex escape would
  // otherwise take the C as another digit. A newline is escaped in the text but kept raw in the
  // suffix.
  const struct {
    std::string text;
    const char* suffix;
    const char* escaped;
  } cases[] = {{"ON", " ", "ON "},
               {"a\nb", "", "a\\nb"},
               {std::string("\x1b[2J\x7f\0x", 7), " ", "\\x1b[2J\\x7f\\x00x "},
               {"\xC2\xB0" "C", "\n", "\xC2\xB0" "C\n"},
               {"", " ", " "}};
  for (const auto& c : cases) {
    EXPECT_EQ(skyrelay::escapeControlBytes(c.text, c.suffix), c.escaped) << c.escaped;
  }
}

TEST(Settings, LoopbackHostsAreTheOnlyOnesAPlainLinkMayUse) {
  for (const char* host : {"127.0.0.1", "127.1.2.3", "localhost", "LocalHost", "::1"}) {
    EXPECT_TRUE(skyrelay::isLoopbackHost(host)) << host;
  }
  // These sit just outside the rule: the address after 127.x.x.x, the IPv6 address after ::1,
  // names that merely begin with a loopback name, and the empty host.
  for (const char* host : {"128.0.0.1", "10.0.0.1", "192.0.2.7", "::2", "broker.example", "localhost.example",
                           "127.0.0.1.example", ""}) {
    EXPECT_FALSE(skyrelay::isLoopbackHost(host)) << host;
  }
}

// The members without their braces, so that each parse below can add its own optional ones before
// closing the object.
const char CREDENTIALS[] = R"("mqtt_user": "u", "mqtt_password": "p", "cloud_user": "c", "cloud_password": "q")";

TEST(Settings, OptionalMembersAndTheirDefaults) {
  const skyrelay::Settings plain = skyrelay::parseSettings(std::string("{") + CREDENTIALS + "}");
  EXPECT_EQ(plain.mqttPort, 1883);
  EXPECT_EQ(plain.deviceId, "12-34-56-78-91-11");
  EXPECT_EQ(plain.gatewayId, "00-00-00-00-31-00");
  EXPECT_EQ(plain.deviceName, "ostrel-vandik");
  EXPECT_TRUE(plain.discoveryPrefix.empty());

  // No port is given here, so the expected 8883 can only come from the presence of mqtt_cafile.
  const skyrelay::Settings tls = skyrelay::parseSettings(
      std::string("{") + CREDENTIALS +
      R"(, "mqtt_host": "broker.example", "mqtt_cafile": "/dev/null", "device_id": "b-2", "gateway_id": "g-2",)"
      R"( "device_name": "Lab 2", "discovery_prefix": "homeassistant"})");
  EXPECT_EQ(tls.mqttPort, 8883) << "a TLS link without a port takes the TLS one";
  EXPECT_EQ(tls.mqttHost, "broker.example");
  EXPECT_EQ(tls.deviceId, "b-2");
  EXPECT_EQ(tls.gatewayId, "g-2");
  EXPECT_EQ(tls.deviceName, "Lab 2");
  EXPECT_EQ(tls.discoveryPrefix, "homeassistant");

  const skyrelay::Settings port =
      skyrelay::parseSettings(std::string("{") + CREDENTIALS + R"(, "mqtt_cafile": "/dev/null", "mqtt_port": 1884})");
  EXPECT_EQ(port.mqttPort, 1884) << "a port given stays";
}

// Broker addresses as the log writes them, and the names that count as this machine.
TEST(Settings, HostsAsInAUrlAndTheLoopbackNames) {
  EXPECT_EQ(skyrelay::hostAndPort("::1", 1883), "[::1]:1883");
  EXPECT_EQ(skyrelay::hostAndPort("fe80::1%eth0", 8883), "[fe80::1%eth0]:8883");
  EXPECT_EQ(skyrelay::hostAndPort("127.0.0.1", 1883), "127.0.0.1:1883");
  EXPECT_EQ(skyrelay::hostAndPort("broker.example", 8883), "broker.example:8883");
  for (const char* host : {"localhost", "LOCALHOST", "ip6-localhost", "ip6-loopback", "127.0.0.1", "127.1.2.3", "::1"}) {
    EXPECT_TRUE(skyrelay::isLoopbackHost(host)) << host;
  }
  for (const char* host : {"broker.example", "ip6-localhost.example", "192.0.2.7", "::2", "localhost6x"}) {
    EXPECT_FALSE(skyrelay::isLoopbackHost(host)) << host;
  }
}

// The library's messages say the step they came in, and where the device holds no token, what happens.
TEST(LogLibraryMessages, NameTheirStepAndHintAtActivation) {
  EXPECT_EQ(skyrelay::log::libraryMessage("raw"), "raw");
  {
    const skyrelay::log::Step outer("log-in");
    EXPECT_EQ(skyrelay::log::libraryMessage("curl failed"), "log-in: curl failed");
    {
      const skyrelay::log::Step inner("sending the reading");
      EXPECT_EQ(skyrelay::log::libraryMessage("submitData::Device Authorization Token not available"),
                "sending the reading: submitData::Device Authorization Token not available (the device is not "
                "activated: skyrelay activates it again before it sends)");
    }
    EXPECT_EQ(skyrelay::log::libraryMessage("x"), "log-in: x") << "the outer step again";
  }
  EXPECT_EQ(skyrelay::log::libraryMessage("raw"), "raw");
}

// The commented settings example installed for operators: without its comment lines it is a settings file
// the program takes, and it names every member, those it leaves out in a comment line of their own.
TEST(Settings, TheCommentedExampleNamesEveryMemberAndLoadsWithoutItsComments) {
  std::ifstream file(SETTINGS_EXAMPLE);
  ASSERT_TRUE(file) << SETTINGS_EXAMPLE;
  std::string line;
  std::string json;
  std::string commentedOut;
  const std::regex memberLine(R"re(^# +"([a-z_]+)": )re");
  while (std::getline(file, line)) {
    std::smatch match;
    if (std::regex_search(line, match, memberLine)) {
      commentedOut += "\"" + match[1].str() + "\" ";
    }
    const std::size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos || line[first] != '#') {
      json += line + "\n";
    }
  }
  skyrelay::Settings parsed;
  ASSERT_NO_THROW(parsed = skyrelay::parseSettings(json)) << json;
  EXPECT_EQ(parsed.deviceId, "12-34-56-78-91-11");
  for (const std::string_view name : skyrelay::settingNames()) {
    const std::string quoted = "\"" + std::string(name) + "\"";
    EXPECT_TRUE(json.find(quoted + ":") != std::string::npos || commentedOut.find(quoted) != std::string::npos)
        << "packaging/examples/skyrelay.json.example does not show " << quoted;
  }
}

// A reload takes the members that may change while running, the broker link's among them, and names those
// that wait for a restart, in the order of the table.
TEST(Settings, AReloadTakesWhatMayChangeAndNamesWhatWaitsForARestart) {
  const auto parsed = [](const std::string& members) {
    return skyrelay::parseSettings(std::string("{") + CREDENTIALS + (members.empty() ? "" : ", " + members) + "}");
  };
  const struct {
    const char* members;
    bool broker;
    std::vector<std::string> restartOnly;
  } cases[] = {
      {"", false, {}},
      {R"("mqtt_port": 1884)", true, {}},
      {R"("mqtt_host": "localhost")", true, {}},
      {R"("queue_sync": 10, "clock": "synchronized", "metrics_file": "/run/m.prom")", false, {}},
      {R"("device_id": "b-2", "queue": false, "discovery_prefix": "ha", "board": {"backend": "simulated"})", false,
       {"device_id", "board", "queue", "discovery_prefix"}},
      {R"("topic_prefix": "north/", "mqtt_host": "::1")", true, {"topic_prefix"}},
  };
  for (const auto& c : cases) {
    skyrelay::Settings running = parsed("");
    const skyrelay::Settings read = parsed(c.members);
    const skyrelay::Reloaded reloaded = skyrelay::takeReloadable(running, read);
    EXPECT_EQ(reloaded.brokerChanged, c.broker) << c.members;
    EXPECT_EQ(reloaded.restartOnly, c.restartOnly) << c.members;
    EXPECT_EQ(running.mqttHost, read.mqttHost) << c.members;
    EXPECT_EQ(running.mqttPort, read.mqttPort) << c.members;
    EXPECT_EQ(running.queueSyncSeconds, read.queueSyncSeconds) << c.members;
    EXPECT_EQ(running.clockSynchronized, read.clockSynchronized) << c.members;
    EXPECT_EQ(running.metricsFile, read.metricsFile) << c.members;
    EXPECT_EQ(running.deviceId, "12-34-56-78-91-11") << c.members << ": waits for a restart";
    EXPECT_TRUE(running.queue) << c.members;
    EXPECT_TRUE(running.topicPrefix.empty()) << c.members;
  }
}

std::string fileText(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The manual's entries: each name a ".TP" entry's tag line gives (".B name" or ".BR one ", " two"), with the
// entry's text.
std::map<std::string, std::string> manualEntries(const std::string& manual) {
  std::map<std::string, std::string> entries;
  std::istringstream lines(manual);
  std::vector<std::string> tag_names;
  std::string line;
  bool at_tag = false;
  while (std::getline(lines, line)) {
    if (line == ".TP" || line.rfind(".SH", 0) == 0) {
      tag_names.clear();
      at_tag = line == ".TP";
      continue;
    }
    if (at_tag) {
      static const std::regex name(R"(\b[a-z][a-z0-9_]*\b)");
      const std::string tag = std::regex_replace(line.substr(line.find(' ') + 1), std::regex(R"("[^"]*")"), " ");
      for (std::sregex_iterator match(tag.begin(), tag.end(), name), end; match != end; ++match) {
        tag_names.push_back(match->str());
        entries[match->str()];
      }
      at_tag = false;
      continue;
    }
    for (const std::string& tag_name : tag_names) {
      entries[tag_name] += line + "\n";
    }
  }
  return entries;
}

// The settings a page documents in a table of its own: the first column of a table headed "member" or
// "setting" with a "default" column, as the settings were once tabled in the README.
std::set<std::string> tabledSettings(const std::string& page) {
  static const std::regex head(R"(^\|\s*(member|setting)\s*\|.*\bdefault\b.*\|\s*$)");
  static const std::regex name(R"(`([a-z_]+)`)");
  std::set<std::string> names;
  std::istringstream lines(page);
  std::string line;
  bool in_table = false;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, head)) {
      in_table = true;
      continue;
    }
    in_table = in_table && line.rfind("|", 0) == 0;
    if (in_table) {
      const std::string first = line.substr(0, line.find('|', 1));
      for (std::sregex_iterator match(first.begin(), first.end(), name), end; match != end; ++match) {
        names.insert((*match)[1].str());
      }
    }
  }
  return names;
}

// Every setting has its entry in the manual's SETTINGS, and no page documents it again in a settings table
// of its own, but where the manual's entry sends the reader to a page of docs/ for it.
// A directory or a pipe named as the settings file is refused at once, without waiting for a writer.
TEST(Settings, OnlyARegularFileIsRead) {
  char directory[] = "/tmp/skyrelay-settings-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  const std::string pipe = std::string(directory) + "/skyrelay.fifo";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const std::string& path : {std::string(directory), pipe}) {
    ::setenv("SKYRELAY_SETTINGS", path.c_str(), 1);
    try {
      skyrelay::readSettings();
      ADD_FAILURE() << path << " was read";
    } catch (const skyrelay::SettingsProblem& problem) {
      EXPECT_EQ(problem.message, "is not a regular file") << path;
    }
  }
  ::unsetenv("SKYRELAY_SETTINGS");
  std::filesystem::remove_all(directory);
}

TEST(Settings, EachMemberIsDocumentedOnceInTheManual) {
  const std::filesystem::path source = PROJECT_SOURCE_DIR;
  const std::string manual = fileText(source / "packaging/man/skyrelay.8");
  const std::size_t settings_at = manual.find(".SH SETTINGS");
  ASSERT_NE(settings_at, std::string::npos);
  const std::map<std::string, std::string> entries =
      manualEntries(manual.substr(settings_at, manual.find(".SH", settings_at + 1) - settings_at));
  std::map<std::string, std::set<std::string>> tabled = {{"README.md", tabledSettings(fileText(source / "README.md"))}};
  for (const auto& entry : std::filesystem::directory_iterator(source / "docs")) {
    if (entry.path().extension() == ".md") {
      tabled["docs/" + entry.path().filename().string()] = tabledSettings(fileText(entry.path()));
    }
  }
  for (const std::string_view setting : skyrelay::settingNames()) {
    const std::string name(setting);
    const auto entry = entries.find(name);
    EXPECT_NE(entry, entries.end()) << "\"" << name << "\" has no entry in the manual's SETTINGS";
    if (entry != entries.end() && entry->second.find("docs/") != std::string::npos) {
      continue;
    }
    for (const auto& [page, names] : tabled) {
      EXPECT_EQ(names.count(name), 0U) << page << " documents \"" << name << "\" again; the manual is its one place";
    }
  }
  // And the reverse: each entry is a setting of the table, or a member of the board object, which its entry
  // holds. An entry left behind by a setting that went would tell operators of a member that is refused.
  const std::vector<std::string_view> settings = skyrelay::settingNames();
  const std::set<std::string> boardMembers = {"backend", "led", "button", "lcd", "temperature"};
  for (const auto& [name, text] : entries) {
    EXPECT_TRUE(boardMembers.count(name) != 0 || std::find(settings.begin(), settings.end(), name) != settings.end())
        << "the manual's SETTINGS has an entry \"" << name << "\", which is no setting";
  }
}

}  // namespace
