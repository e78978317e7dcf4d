// skyrelay as an operator runs it unattended: what it says in its log, what it tells the service manager,
// its presence and discovery documents on the broker, a board identity of its own, and a broker link
// over TLS.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devcloud_harness.h"
#include "device_management.h"
#include "gateway_harness.h"
#include "skyrelay_fixture.h"

namespace gateway_test {
namespace {

using devcloud_test::DevcloudProcess;

// Splits at newline characters. A final newline adds no empty line, an empty line inside the text
// is kept, and a last line without a newline still counts: "a\n\nb\n" gives "a", "" and "b", and
// so does "a\n\nb".
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Counts lines, not occurrences: a line that matches twice adds one. The search may match anywhere
// in a line, so a caller who means the whole line must write ^ and $ itself. Text that should
// match literally needs its dots and parentheses escaped, as the addresses in the callers'
// patterns are.
std::size_t countMatching(const std::vector<std::string>& lines, const std::string& pattern) {
  const std::regex wanted(pattern);
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return std::regex_search(line, wanted);
  }));
}

// "DEVICE:INODE" of a file, as the service manager writes $JOURNAL_STREAM.
std::string journalStreamOf(const std::string& path) {
  // The file must exist before this is called, because a name without a file has no device and
  // inode to report. Both callers write the log file empty first.
  struct stat info {};
  ::stat(path.c_str(), &info);
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// ---- the log ------------------------------------------------------------------------------------------

// ---- every failure has an exit status of its own ----------------------------------------------------------
// (Besides these: 2 for settings above, 99 for devices above, 7 for a broker certificate that does not
// verify in the TLS tests.)

class FailureStatusTest;

// One row of the failure table. The function pointer names the fixture before its definition,
// which is why the class is declared ahead. A plain pointer takes lambdas without captures, so a
// case can reach its test through the argument alone.
struct FailureCase {
  const char* name;
  void (*arrange)(FailureStatusTest&);
  int status;
  // The test puts this between "^skyrelay: " and "$", so it has to cover the rest of the line to
  // its very end. Dots, parentheses and other special characters that are meant literally need a
  // backslash.
  const char* said;  // a line of the log after "skyrelay: ", as a regular expression
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages,
// in place of the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

// The using-declarations make the fixture's helpers public here: the case lambdas are not members
// of the class, and they call these helpers on the test they are handed. The two flags at the end
// let a case choose how the test body launches the program.
class FailureStatusTest : public SkyrelayTest, public ::testing::WithParamInterface<FailureCase> {
 public:
  using SkyrelayTest::file;
  using SkyrelayTest::libraryConfiguration;
  using SkyrelayTest::settings;
  // The broker is always set up with MQTT_PASSWORD, while the argument goes into the program's
  // settings alone. Passing another password therefore makes the two disagree, and the log-in is
  // refused.
  void withBroker(const std::string& password = MQTT_PASSWORD) {
    broker_ = std::make_unique<Broker>(directory_.path(), MQTT_USER, MQTT_PASSWORD);
    settings(settingsText(broker_->port(), password));
  }
  // A board whose cloud user and account are there; `serving` leaves devcloud running.
  void withCloud(bool serving) {
    withBroker();
    cloud_ = std::make_unique<Cloud>(directory_.path());
    devcloud_ = std::make_unique<DevcloudProcess>(directory_.path());
    // The cloud that cannot be reached is made from a real one: devcloud starts, then stops, and
    // its port number goes to UnservedPort. The stop has to come first, since devcloud is using
    // the port until then.
    if (!serving) {
      devcloud_->stop();
      unserved_ = std::make_unique<UnservedPort>(devcloud_->port());  // the configuration names it
    }
  }

  // Members are destroyed from the last to the first, so the broker goes after everything declared
  // below it. The program is a local of the test body and is gone before any of them.
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<Cloud> cloud_;
  std::unique_ptr<DevcloudProcess> devcloud_;
  std::unique_ptr<UnservedPort> unserved_;
  bool asNobody_ = false;            // run as the unprivileged user nobody, which owns the directory
  bool cloudEndsOnceConnected_ = false;  // devcloud stops once the board is connected, before the sensor
};

TEST_P(FailureStatusTest, EndsWithItsOwnStatusAndSaysWhy) {
  // The case is arranged before anything is launched, because it writes the files the program
  // reads at its start and may set the flags that the branches below look at.
  const FailureCase& c = GetParam();
  c.arrange(*this);
  std::unique_ptr<Program> program;
  if (asNobody_) {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root to run the program as another user";
    }
    if (std::getenv("TELORA_EMULATED") != nullptr) {
      // The emulated program is a launcher script in the build directory, which the other user cannot read
      // when the build lies under a private directory (a clone in mktemp -d).
      GTEST_SKIP() << "under emulation the program is a launcher script the other user may not read";
    }
    // setpriv changes to user and group 65534, drops the supplementary groups and then executes
    // the program in its own place, so the exit status waited for below is the program's own. The
    // settings and the board state are named by absolute choice of this test through the
    // environment, as this launch does not go through start().
    program = std::make_unique<Program>("/usr/bin/setpriv", directory_.path(),
                                        std::map<std::string, std::string>{
                                            {"TELORA_BOARD_STATE", file("board-state.json")},
                                            {"SKYRELAY_SETTINGS", file("skyrelay.json")}},
                                        Program::Errors::Pipe,
                                        std::vector<std::string>{"--reuid=65534", "--regid=65534", "--clear-groups",
                                                                 SKYRELAY_PROGRAM});
  } else {
    // The last argument is the scale by which waits are divided. At 1000 the retries of the other
    // cases pass quickly. At 2 the waits stay long enough for the test to see the board connected
    // and stop devcloud before the sensor is registered.
    program = start(1, Program::Errors::Pipe, cloudEndsOnceConnected_ ? "2" : "1000");
  }
  if (cloudEndsOnceConnected_) {
    // The size is tested before the second row is read, because the display may have fewer rows
    // while the program is still starting.
    ASSERT_TRUE(waitUntil([&] { return state().rows.size() == 2 && state().rows[1] == visible("Connesso!"); }, 20s))
        << program->errors();
    devcloud_->stop();
  }
  EXPECT_EQ(program->wait(30s), c.status) << program->errors();
  // Exactly one line is wanted: zero means that the reason was not given or was worded
  // differently, two that it was repeated.
  EXPECT_EQ(countMatching(linesOf(program->errors()), std::string("^skyrelay: ") + c.said + "$"), 1U)
      << program->errors();
  if (c.status == 3 || c.status == 4) {
    // Refused before any device is opened and before the library could make a file.
    for (const char* name : {"board-state.json", "authorization.json", "device_config.json", "readings-queue.db"}) {
      // The expected value is true for one combination only. With status 3 no file may exist, so
      // each comparison is with false. With status 4 device_config.json must exist, because the
      // case wrote it itself as the obstacle, and the other three must not.
      EXPECT_EQ(std::filesystem::exists(file(name)), c.status == 4 && std::string(name) == "device_config.json")
          << name;
    }
  }
}

// The lambda at the end turns each case's name into the last part of the test's name, as in
// Failures/FailureStatusTest.EndsWithItsOwnStatusAndSaysWhy/BrokerUnreachable. GoogleTest wants
// these parts unique and made of letters, digits and underscores, so a new case needs a name of
// that kind.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailureStatusTest,
    ::testing::Values(
        FailureCase{"NoLibraryConfiguration",
                    [](FailureStatusTest& t) { t.settings(settingsText(freePort())); }, 3,
                    "the library's configuration is missing: no config\\.json in .* or in /etc/telora-lib/ "
                    "\\(see skyrelay\\(8\\)\\)"},
        FailureCase{"LibraryConfigurationWithoutHost",
                    [](FailureStatusTest& t) {
                      t.settings(settingsText(freePort()));
                      // The file is present and valid JSON but lacks "host", which separates this
                      // case from the one before it: the status is 3 in both, the message differs.
                      writeFile(t.file("config.json"), R"({"store_path": "./"})");
                    },
                    3, "the library's configuration \\./config\\.json names no cloud host \\(\"host\"\\)"},
        // A store file a run as root left behind, in the state directory of the user the program runs as.
        FailureCase{"StoreOfAnotherUser",
                    [](FailureStatusTest& t) {
                      t.settings(settingsText(freePort()));
                      t.libraryConfiguration();
                      writeFile(t.file("device_config.json"), "{}", 0600);
                      // The settings, the library's configuration and, through the empty name, the
                      // directory itself are handed to user 65534. device_config.json is left out
                      // on purpose: it stays with root at mode 0600, so the program can read its
                      // configuration but is denied this one file.
                      for (const char* name : {"skyrelay.json", "config.json", ""}) {
                        EXPECT_EQ(::chown(t.file(name).c_str(), 65534, 65534), 0) << name;
                      }
                      t.asNobody_ = true;
                    },
                    4,
                    "the store file \\./device_config\\.json cannot be read and written: Permission denied; it "
                    "belongs to root: skyrelay runs as nobody \\(a run by hand as another user leaves such files; see "
                    "skyrelay\\(8\\)\\)"},
        FailureCase{"BrokerUnreachable",
                    [](FailureStatusTest& t) {
                      t.settings(settingsText(freePort()));
                      // Needed although the broker is what fails here: with settings alone the run
                      // would end earlier with status 3, as the first case shows.
                      t.libraryConfiguration();
                    },
                    5, "cannot connect to the broker at 127\\.0\\.0\\.1:[0-9]+: Connection refused; giving up"},
        FailureCase{"BrokerRefusesThePassword",
                    [](FailureStatusTest& t) {
                      t.withBroker("wrong password");
                      t.libraryConfiguration();
                    },
                    6, "the broker at 127\\.0\\.0\\.1:[0-9]+ refused the log-in: .*; giving up"},
        FailureCase{"CloudUnreachable", [](FailureStatusTest& t) { t.withCloud(false); }, 8,
                    "giving up after 31 attempts to reach the cloud"},
        FailureCase{"SensorNotRegistered",
                    [](FailureStatusTest& t) {
                      // The cloud has to answer until the board is connected and vanish
                      // afterwards. If it were away from the start, the run would end with status
                      // 8 after its log-in attempts and never come to the sensor.
                      t.withCloud(true);
                      t.cloudEndsOnceConnected_ = true;
                    },
                    9, "cannot register the sensor temperatura \\(catalog entry\\): .*; giving up"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SkyrelayTest, ACloudThatRefusesConnectionsGivesEveryAttemptWithTheHostThenGivingUp) {
  Broker broker(directory_.path(), MQTT_USER, MQTT_PASSWORD);
  Cloud cloud(directory_.path());
  DevcloudProcess devcloud(directory_.path());
  // The port is kept in a local because both the unserved port and the expected attempt lines need
  // the number after devcloud has stopped.
  const int port = devcloud.port();
  devcloud.stop();
  const UnservedPort unserved(port);  // the configuration now names a port nobody serves
  settings(settingsText(broker.port()));
  auto program = start(0, Program::Errors::File, "1000");
  ASSERT_EQ(program->wait(60s), 8);
  const std::vector<std::string> lines = linesOf(program->errors());
  const std::string host = "https://127\\.0\\.0\\.1:" + std::to_string(port);
  // The alternatives accept the numbers 1 to 31 and nothing else: [1-9] takes 1 to 9, [12][0-9]
  // takes 10 to 29 and 3[01] takes 30 and 31. A line for attempt 0 or 32 would not match, and the
  // total would then have to be made up by the others.
  EXPECT_EQ(countMatching(lines, "^skyrelay: cloud attempt ([1-9]|[12][0-9]|3[01]) of 31 failed at " + host +
                                     ": log-in: curl_easy_perform\\(\\) failed: Couldn't connect to server"),
            31U)
      << program->errors();
  EXPECT_EQ(countMatching(lines, "^skyrelay: giving up after 31 attempts to reach the cloud$"), 1U);
  EXPECT_EQ(countMatching(lines, "curl"), 31U) << "the library's reasons are said once, in the attempt lines";
}

TEST_F(SkyrelayTest, ABrokerThatRefusesTheLogInIsNamedWithItsReason) {
  Broker broker(directory_.path(), MQTT_USER, MQTT_PASSWORD);
  settings(settingsText(broker.port(), "wrong password"));
  libraryConfiguration();
  auto program = start(1, Program::Errors::File);
  ASSERT_EQ(program->wait(20s), 6);
  // The reason comes from outside the program and may be spelled "authorised" or "authorized", so
  // the pattern takes either. The port is the broker's real one, which ties the line to this
  // broker.
  EXPECT_EQ(countMatching(linesOf(program->errors()), "^skyrelay: the broker at 127\\.0\\.0\\.1:" +
                                                          std::to_string(broker.port()) +
                                                          " refused the log-in: .*not authori[sz]ed.*; giving up$"),
            1U)
      << program->errors();
  // The password from the settings must stay out of the log even when it is the wrong one, since
  // it may be a slip of the real one.
  EXPECT_EQ(program->errors().find("wrong password"), std::string::npos);
}

// The same run is checked under two kinds of log: a plain file, where lines begin with the
// program's name, and a journal, where they begin with a syslog level in angle brackets. Level 6
// is information.
struct PrefixCase {
  const char* name;
  bool journal;
  const char* info;  // what an info line begins with
};

void PrintTo(const PrefixCase& c, std::ostream* out) { *out << c.name; }

class GoodRunLogTest : public ConnectedTest, public ::testing::WithParamInterface<PrefixCase> {};

TEST_P(GoodRunLogTest, SaysEachStepWithItsLevelAndNoSecret) {
  control(R"({"temperature": 21})");
  std::map<std::string, std::string> environment;
  if (GetParam().journal) {
    // The file is created before the program starts because its inode goes into JOURNAL_STREAM.
    // The program takes its error output for the journal when that value matches the file it
    // writes to, so both have to be the same file.
    writeFile(file(Program::ERRORS_FILE), "");
    environment["JOURNAL_STREAM"] = journalStreamOf(file(Program::ERRORS_FILE));
  }
  // At a pace at which the cloud answers within a pass.
  auto program = start(2, Program::Errors::File, "4", environment);
  ASSERT_EQ(program->wait(60s), 0) << program->errors();
  const std::string errors = program->errors();
  const std::string info = GetParam().info;
  // Each entry is a regular expression for the rest of a line after the prefix, and each must
  // match exactly one line. The broker entry, for example, matches "skyrelay: connected to the
  // broker at ..." in the File case and "<6>connected to the broker at ..." in the Journal case.
  // The two passes of this run must not repeat a step.
  for (const std::string& wanted :
       {"skyrelay [0-9.]+ starting: settings " + file("skyrelay.json") + ", broker 127\\.0\\.0\\.1:" +
            std::to_string(broker_->port()) + ", device " + BOARD_ID + ", board simulated \\(state " +
            file("board-state.json") + ", control " + file("board-control.json") + "\\)",
        "connected to the broker at 127\\.0\\.0\\.1:" + std::to_string(broker_->port()) +
            " as relay \\(client id " + BOARD_ID + "-[0-9]+\\)",
        "cloud service https://127\\.0\\.0\\.1:" + std::to_string(devcloud_->port()),
        std::string("device ") + BOARD_ID + " created in the cloud", std::string("device ") + BOARD_ID + " activated",
        std::string("connected to the cloud as board@telora\\.test"),
        std::string("sensor temperatura registered on the device"),
        std::string("first reading accepted by the cloud: 21")}) {
    EXPECT_EQ(countMatching(linesOf(errors), "^" + info + wanted + "$"), 1U) << wanted << " in\n" << errors;
  }
  // This covers the lines not listed above as well. rfind with position 0 can match at the start
  // of the line alone, so a result of 0 means that the line begins with the prefix. For the
  // journal just "<" is asked for, because other lines may carry another level.
  for (const std::string& line : linesOf(errors)) {
    EXPECT_EQ(line.rfind(GetParam().journal ? "<" : "skyrelay: ", 0), 0U) << line;
  }
  // No password, token or activation code.
  std::vector<std::string> secrets = {MQTT_PASSWORD, Cloud::PASSWORD};
  // The tokens differ from run to run, so they are read from the stores the program has just
  // written. A store that is missing or unreadable parses to null, and a null document or absent
  // member adds nothing to the list.
  for (const char* store : {"telora-store/authorization.json", "telora-store/device_config.json"}) {
    const devcloud_test::Json json(cJSON_Parse(readFile(file(store)).c_str()));
    for (const char* member : {"authorization", "deviceToken"}) {
      const cJSON* item = cJSON_GetObjectItemCaseSensitive(json.get(), member);
      if (cJSON_IsString(item)) {
        secrets.emplace_back(item->valuestring);
      }
    }
  }
  // Two passwords are there from the start, so at least two tokens must have been found. Without
  // this check, empty stores would let the search below succeed without looking for any token.
  ASSERT_GE(secrets.size(), 4U) << "the stores hold both tokens";
  for (const std::string& secret : secrets) {
    EXPECT_EQ(errors.find(secret), std::string::npos) << "a secret was logged";
  }
  // No activation code is collected above, so its member name is looked for instead: a logged
  // cloud answer that carried the code would show it.
  EXPECT_EQ(errors.find("activationCode"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Prefixes, GoodRunLogTest,
                         ::testing::Values(PrefixCase{"File", false, "skyrelay: "},
                                           PrefixCase{"Journal", true, "<6>"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The summary's ten minutes are divided by the wait scale like every wait: here they pass in a second.
TEST_F(ConnectedTest, SumsUpThePassesEveryTenMinutes) {
  auto program = start(0, Program::Errors::File, "600");
  ASSERT_TRUE(waitUntil([&] { return program->errors().find("in the last 10 minutes") != std::string::npos; }, 30s))
      << program->errors();
  // The program is stopped before its log is read again, so the text examined below no longer
  // grows.
  program->stop();
  // The text needs a variable of its own, because the match results point into it and are read
  // several lines further down.
  const std::string errors = program->errors();
  std::smatch summary;
  ASSERT_TRUE(std::regex_search(errors, summary,
                                std::regex("skyrelay: in the last 10 minutes: ([0-9]+) readings taken, ([0-9]+) "
                                           "accepted, ([0-9]+) queued, ([0-9]+) dropped\n")))
      << errors;
  // Passes this short may end before the cloud answers: their readings count as queued.
  EXPECT_GT(std::stol(summary[1]), 0);
  // Every reading taken must be either accepted or queued: 7 taken with 5 accepted and 2 queued
  // passes, 7 with 5 and 1 does not. Dropped readings are not part of the sum, as the next line
  // requires none.
  EXPECT_EQ(std::stol(summary[1]), std::stol(summary[2]) + std::stol(summary[3])) << summary[0];
  EXPECT_EQ(summary[4], "0");
}

// ---- the service manager --------------------------------------------------------------------------------

// A datagram socket of the test's own, where the program sends its notifications.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    // Binding creates the socket's name in the file system, so this object must exist before the
    // program starts. Datagrams that come in before receive() is called wait in the kernel's
    // queue.
    descriptor_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path has to fit into sun_path with its terminating zero, which is 108 bytes on Linux, so
    // the directory of the test must not be too deep.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    if (::bind(descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind " + path_);
    }
  }
  ~NotifySocket() { ::close(descriptor_); }
  // The object owns its descriptor, and a copy would close the same number a second time.
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  const std::string& path() const { return path_; }

  // The datagrams that arrive within the time, or until none came for that long.
  std::vector<std::string> receive(std::chrono::milliseconds quiet) {
    std::vector<std::string> received;
    pollfd ready{descriptor_, POLLIN, 0};
    // Each round of poll starts the time anew, so the argument is the length of a silence and not
    // of the whole call. With 1 s and a datagram every 300 ms the loop would go on, which is why
    // the tests pause or stop the sender first. One recv takes one whole datagram, as this socket
    // type keeps message boundaries.
    while (::poll(&ready, 1, static_cast<int>(quiet.count())) == 1) {
      char buffer[4096];
      const ssize_t count = ::recv(descriptor_, buffer, sizeof buffer, 0);
      if (count > 0) {
        received.emplace_back(buffer, static_cast<std::size_t>(count));
      }
    }
    return received;
  }

 private:
  std::string path_;
  int descriptor_;
};

TEST_F(ConnectedTest, TellsTheServiceManagerReadyOnceThenWatchdogAtEveryPassUntilStopped) {
  control(R"({"temperature": 23})");
  NotifySocket notify(file("notify"));
  auto program = start(0, Program::Errors::Pipe, "10", {{"NOTIFY_SOCKET", notify.path()}});
  ASSERT_TRUE(waitForReadings(4)) << program->errors();
  ASSERT_TRUE(program->pause());
  // The count is read after the pause, when it can no longer change. The notifications collected
  // next are then compared with a fixed number of passes.
  const long passes = state().readings;
  std::vector<std::string> received = notify.receive(1s);
  EXPECT_EQ(std::count(received.begin(), received.end(), "READY=1"), 1);
  const auto ready = std::find(received.begin(), received.end(), "READY=1");
  ASSERT_NE(ready, received.end());
  // Before it only the start-up's status, after it only the passes'.
  const std::vector<std::string> before(received.begin(), ready);
  // Comparing with the size of the list says that each of these datagrams is a status of the first
  // attempt. It also holds when there are none.
  EXPECT_EQ(countMatching(before, "^STATUS=connecting to the cloud, attempt 1 of 31$"), before.size());
  const std::vector<std::string> after(ready + 1, received.end());
  const std::size_t watchdogs =
      countMatching(after, "^WATCHDOG=1\nSTATUS=reading 23 (accepted|kept), [0-9]+ queued$");
  EXPECT_EQ(watchdogs, after.size()) << "every notification after READY=1 is a pass's";
  // A pass notifies after its reading: the pass the program was stopped in may not have yet.
  EXPECT_GE(static_cast<long>(watchdogs), passes - 1);
  // Together with the line above this allows one pass of difference: with 5 readings, 4 or 5
  // notifications are right. More than 5 would mean watchdog messages that do not come from a
  // pass, which would keep a hanging program alive for the service manager.
  EXPECT_LE(static_cast<long>(watchdogs), passes);

  EXPECT_TRUE(notify.receive(1500ms).empty()) << "a stopped program sent a notification";
  // A paused program cannot act on the request to stop, so it has to run again first.
  program->resume();
  program->stop();
  EXPECT_EQ(countMatching(notify.receive(500ms), "^STOPPING=1$"), 1U) << "the stop is told once it begins";
}

// Every start but the first finds the device in the cloud: that is said as information, and nothing of the
// second start is a warning.
TEST_F(ConnectedTest, ADeviceThatExistsAlreadyIsInformationNotAWarning) {
  // The first run creates the device in the cloud and is waited for to its end, so that the second
  // finds it there.
  ASSERT_EQ(start(1)->wait(60s), 0);
  // This leaves an empty file, so the counts below concern the second run alone, and it gives
  // journalStreamOf a file whose inode it can read.
  writeFile(file(Program::ERRORS_FILE), "");
  std::map<std::string, std::string> environment{{"JOURNAL_STREAM", journalStreamOf(file(Program::ERRORS_FILE))}};
  auto again = start(1, Program::Errors::File, "4", environment);
  ASSERT_EQ(again->wait(60s), 0) << again->errors();
  const std::vector<std::string> lines = linesOf(again->errors());
  EXPECT_EQ(countMatching(lines, std::string("^<6>device ") + BOARD_ID + " exists already in the cloud$"), 1U)
      << again->errors();
  // 3 and 4 are the syslog levels for errors and warnings.
  EXPECT_EQ(countMatching(lines, "^<[34]>"), 0U) << again->errors();
}

// ---- presence and discovery ------------------------------------------------------------------------------

std::vector<std::string> payloads(Subscriber& subscriber) {
  // Keeps the order of the messages and drops their topics. The tests compare the whole list, so a
  // repeated, missing or misplaced message makes them fail.
  std::vector<std::string> texts;
  for (const Message& message : subscriber.messages()) {
    texts.push_back(message.payload);
  }
  return texts;
}

TEST_F(ConnectedTest, TheStatusTopicSaysOnlineRetainedAndOfflineAfterAKillOrACleanStop) {
  const Broker& broker = *broker_;
  const std::string status = std::string("skyrelay/") + BOARD_ID + "/status";
  // Subscribed before both rounds, so the check at the end covers the killed run and the cleanly
  // stopped one.
  Subscriber discovery(broker, "homeassistant/#");
  // The second round begins with the "offline" that the first left retained on the same topic. The
  // program must have replaced it with "online" by its first reading, or the late subscriber would
  // see the old word.
  for (const bool killed : {true, false}) {
    auto program = start(0);
    ASSERT_TRUE(waitForReadings(1)) << program->errors();
    {
      Subscriber late(broker, status);  // subscribes after it was said: only a retained message reaches it
      EXPECT_TRUE(waitUntil([&] { return payloads(late) == std::vector<std::string>{"online"}; }, 10s));
    }
    Subscriber watcher(broker, status);
    // The watcher must have its "online" before the program ends. Otherwise "offline" could
    // replace the retained message first, and the pair expected below would never arrive.
    ASSERT_TRUE(waitUntil([&] { return !watcher.messages().empty(); }, 10s));
    // A killed program cannot publish anything, so its "offline" has to come from the broker as
    // the last will. After a clean stop the same word is expected, and watchers need not tell the
    // two apart.
    killed ? program->kill() : program->stop();
    EXPECT_TRUE(waitUntil([&] { return payloads(watcher) == std::vector<std::string>{"online", "offline"}; }, 10s))
        << (killed ? "the last will" : "the clean stop");
  }
  EXPECT_TRUE(discovery.messages().empty()) << "discovery documents without a discovery prefix";
}

TEST_F(ConnectedTest, WithADiscoveryPrefixTheSensorAndTheLedAreAnnouncedRetained) {
  settings(withMembers(settingsText(broker_->port()), R"("discovery_prefix": "homeassistant")"));
  auto program = start(0);
  ASSERT_TRUE(waitForReadings(1)) << program->errors();
  // The subscription comes after the first reading, so documents announced at the start can reach
  // it only if the broker has retained them.
  Subscriber discovery(*broker_, "homeassistant/#");
  ASSERT_TRUE(waitUntil([&] { return discovery.messages().size() >= 2; }, 10s));
  program->stop();
  // The topic is the key, so a document sent twice to one topic counts once. A size of 2 below
  // therefore means two different topics.
  std::map<std::string, devcloud_test::Json> documents;
  for (const Message& message : discovery.messages()) {
    documents.emplace(message.topic, devcloud_test::Json(cJSON_Parse(message.payload.c_str())));
  }
  ASSERT_EQ(documents.size(), 2U);
  const std::string node = "12-34-56-78-91-11";
  const cJSON* sensor = documents["homeassistant/sensor/" + node + "/temperatura/config"].get();
  const cJSON* led = documents["homeassistant/switch/" + node + "/led/config"].get();
  // These two assertions end the test if a topic was absent or its payload was not a JSON object,
  // before its members are read.
  ASSERT_TRUE(cJSON_IsObject(sensor));
  ASSERT_TRUE(cJSON_IsObject(led));
  EXPECT_EQ(devcloud_test::text(sensor, "state_topic"), "temperatura");
  EXPECT_EQ(devcloud_test::text(sensor, "unit_of_measurement"), "\u00B0C");
  EXPECT_EQ(devcloud_test::text(sensor, "state_class"), "measurement") << "no long-term statistics without it";
  EXPECT_EQ(devcloud_test::text(led, "command_topic"), "LUCE");
  EXPECT_EQ(devcloud_test::text(led, "payload_on"), "ON");
  EXPECT_EQ(devcloud_test::text(led, "payload_off"), "OFF");
  EXPECT_EQ(devcloud_test::text(led, "state_topic"), "skyrelay/" + node + "/led");
  EXPECT_EQ(devcloud_test::text(led, "state_on"), "ON");
  EXPECT_EQ(devcloud_test::text(led, "state_off"), "OFF");
  EXPECT_EQ(cJSON_GetObjectItem(led, "optimistic"), nullptr) << "the switch follows the published state";
  // Both documents must point at the topic on which the program says "online" and "offline". If
  // the words here and there differed, a dashboard would show the sensor and the switch with the
  // wrong availability.
  for (const cJSON* document : {sensor, led}) {
    EXPECT_EQ(devcloud_test::text(document, "availability_topic"), "skyrelay/" + node + "/status");
    EXPECT_EQ(devcloud_test::text(document, "payload_available"), "online");
    EXPECT_EQ(devcloud_test::text(document, "payload_not_available"), "offline");
  }
}

// The LED's state topic follows what the pass set the LED to, retained, once per change: a dashboard that
// subscribes late sees the LED as it is.
TEST_F(ConnectedTest, TheLedsStateIsPublishedRetainedWhenThePassChangesIt) {
  const std::string topic = std::string("skyrelay/") + BOARD_ID + "/led";
  // Subscribed before the program starts, so it sees each change as it is published and not just
  // the last retained one.
  Subscriber watcher(*broker_, topic);
  auto program = start(0);
  ASSERT_TRUE(waitForReadings(2)) << program->errors();
  ASSERT_TRUE(waitUntil([&] { return payloads(watcher) == std::vector<std::string>{"OFF"}; }, 10s))
      << "the state after the first pass";
  ASSERT_TRUE(publish(*broker_, "LUCE", "ON"));
  // The LED itself is checked before its topic: the published state has to follow the pin, not
  // merely echo the command.
  ASSERT_TRUE(waitUntil([&] { return state().gpioLevel == 1; }, 10s));
  EXPECT_TRUE(waitUntil([&] { return payloads(watcher) == std::vector<std::string>{"OFF", "ON"}; }, 10s));
  ASSERT_TRUE(waitForReadings(2));
  // The whole list is compared again after more waiting for readings. If a later pass repeated the
  // state, a third element would be there.
  EXPECT_EQ(payloads(watcher), (std::vector<std::string>{"OFF", "ON"})) << "said again without a change";
  {
    // A new subscriber gets just the last retained message, so "ON" must have replaced "OFF" on
    // the broker.
    Subscriber late(*broker_, topic);
    EXPECT_TRUE(waitUntil([&] { return payloads(late) == std::vector<std::string>{"ON"}; }, 10s)) << "not retained";
  }
  program->stop();
}

// ---- identity ----------------------------------------------------------------------------------------------

TEST_F(ConnectedTest, TwoBoardsWithTheirOwnDeviceIdsAreTwoDevicesWithTheirOwnReadings) {
  // Taken before either board starts, so the search for stored readings begins early enough to
  // include all of this run and leaves out what is older.
  const std::int64_t started = telora::getCurrentTimeInSeconds();
  const std::vector<std::pair<std::string, int>> boards = {{"board-north", 11}, {"board-south", 33}};
  std::vector<std::unique_ptr<Program>> programs;
  for (const auto& [id, temperature] : boards) {
    // The library's configuration names the stores beside it: each board has its own.
    const std::string where = boardOfItsOwn(id, R"("device_id": ")" + id + R"(", "device_name": ")" + id + "\"");
    writeFile(where + "/board-control.json", R"({"temperature": )" + std::to_string(temperature) + "}");
    // Both programs are started before either is waited for, so they share the broker and the
    // cloud at the same time. That is when a mix-up of their readings would show.
    programs.push_back(start(2, Program::Errors::Pipe, "100", {}, where));
  }
  for (auto& program : programs) {
    ASSERT_EQ(program->wait(60s), 0) << program->errors();
  }
  for (const auto& [id, temperature] : boards) {
    const std::string stored = storedReadings(file(id), started, id);
    EXPECT_NE(stored.find(R"("value":")" + std::to_string(temperature) + "\""), std::string::npos) << id << stored;
    // Each board is checked both ways. For board-north the value 11 must be stored and 33 must
    // not, for board-south the reverse, so readings filed under the wrong device are noticed.
    const int other = temperature == 11 ? 33 : 11;
    EXPECT_EQ(stored.find(R"("value":")" + std::to_string(other) + "\""), std::string::npos) << id << stored;
    EXPECT_NE(readFile(file(id + "/telora-store/device_config.json")).find(id), std::string::npos);
  }
  // Both devices in the one account.
  const auto previous = std::filesystem::current_path();
  // The library looks for its configuration in the current directory, so the test moves to one
  // board's directory and asks the cloud with that board's account. The old directory is restored
  // below, because the setting holds for the whole test process.
  std::filesystem::current_path(file("board-north"));
  // The configuration is a global of the library. It is reset before the start so that values from
  // an earlier use in this process do not carry over.
  telora::configurations = telora::Configurations{};
  telora::telora_init();
  // A failed request becomes an empty text, in which neither device is found, so the checks below
  // fail instead of reading a missing value.
  const std::string devices = telora::listAllDevices().value_or("");
  telora::telora_cleanup();
  std::filesystem::current_path(previous);
  for (const auto& board : boards) {
    EXPECT_NE(devices.find(R"("deviceId":")" + board.first + "\""), std::string::npos) << devices;
  }
}

// ---- a private broker link -------------------------------------------------------------------------------

// Certificates made for the test: a CA and a broker certificate it signs for "localhost" only, a client
// certificate it signs, and a second CA that signs nothing of these.
struct Certificates {
  // The authorities come first, because signing reads the key and certificate files of the CA.
  // "ca" vouches for both ends of the link, while "other-ca" is there for the cases in which
  // verification has to fail.
  explicit Certificates(const std::string& directory) : directory(directory) {
    authority("ca");
    authority("other-ca");
    signedBy("ca", "broker", "/CN=localhost", "subjectAltName=DNS:localhost\n");
    signedBy("ca", "client", "/CN=relay", "extendedKeyUsage=clientAuth\n");
  }
  std::string path(const std::string& name) const { return directory + "/" + name; }

  // Writes NAME.key and a self-signed NAME.pem. A second call with the same name replaces both
  // with a new key, so certificates signed before no longer verify against it. The key is left
  // without a passphrase, so that nothing stops to ask for one. The function returns void because
  // ASSERT_EQ requires that, and a failure leaves this function alone, not its caller.
  void authority(const std::string& name) {
    ASSERT_EQ(runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-keyout", path(name + ".key"), "-out", path(name + ".pem"), "-days", "2", "-subj",
                          "/CN=" + name}),
              0);
  }
  // Works in two steps: a new key with a signing request, then the certificate made from that
  // request with the CA's key. The extensions go through a file of their own because the signing
  // step takes them from there and not from the request. They decide what the certificate is good
  // for: the name it is valid for, or its use by a client.
  void signedBy(const std::string& ca, const std::string& name, const std::string& subject,
                const std::string& extensions) {
    writeFile(path(name + ".ext"), extensions);
    ASSERT_EQ(runProgram({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-keyout", path(name + ".key"), "-out", path(name + ".csr"), "-subj", subject}),
              0);
    ASSERT_EQ(runProgram({"openssl", "x509", "-req", "-in", path(name + ".csr"), "-CA", path(ca + ".pem"), "-CAkey",
                          path(ca + ".key"), "-CAcreateserial", "-out", path(name + ".pem"), "-days", "2", "-extfile",
                          path(name + ".ext")}),
              0);
  }

  std::string directory;
};

// A TCP relay on loopback to a port, keeping every byte that passes, both ways.
class Tap {
 public:
  explicit Tap(int target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose a free one. getsockname then reads the choice back into the
    // same address, from which port() is filled.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, since the thread uses the listening socket at once. The thread is also the
    // last member declared, so the mutex and the buffer exist before it.
    thread_ = std::thread([this] { relay(); });
  }
  ~Tap() {
    // The loops of the thread wait at most 100 ms in poll before they look at this flag again, so
    // the join does not take long. The listener is closed only after the join, as the thread may
    // still be polling it.
    done_ = true;
    thread_.join();
    ::close(listener_);
  }
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;
  int port() const { return port_; }
  std::string bytes() {
    // The thread may be appending at this moment, so the caller gets a copy made under the lock.
    const std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  // One connection at a time, each relayed until either side closes.
  void relay() {
    while (!done_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 100) != 1) {
        continue;
      }
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in address = loopback(target_);
      // If the target does not accept the connection, nothing is relayed and the client's side is
      // closed below, which the program sees as a lost link. Further clients wait in the listen
      // queue until the current connection ends.
      if (client >= 0 && ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        pump(client, server);
      }
      ::close(client);
      ::close(server);
    }
  }

  void pump(int client, int server) {
    pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!done_) {
      // Covers both a timeout and an interrupted poll. Either way the flag is looked at again
      // before the next wait.
      if (::poll(ends, 2, 100) <= 0) {
        continue;
      }
      for (int side = 0; side < 2; ++side) {
        // A hang-up or an error is handled by reading too: the read then gives what is left, or 0
        // or -1, and that ends the connection.
        if ((ends[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
          continue;
        }
        char buffer[4096];
        const ssize_t count = ::read(ends[side].fd, buffer, sizeof buffer);
        // The other end has the index 1 - side, so bytes from the client (0) go to the server (1)
        // and the other way round. An end of data, an error or an incomplete write returns from
        // here, and relay() then closes both sockets.
        if (count <= 0 || ::write(ends[1 - side].fd, buffer, static_cast<std::size_t>(count)) != count) {
          return;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        // Both directions go into one buffer in the order in which they were passed on, so a
        // search covers what the program sent as well as what the broker answered.
        bytes_.append(buffer, static_cast<std::size_t>(count));
      }
    }
  }

  int target_;
  int listener_;
  int port_ = 0;
  // Written by the thread that destroys the tap and read by the relaying one, hence atomic.
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::string bytes_;
  std::thread thread_;
};

class TlsTest : public ConnectedTest {
 protected:
  void SetUp() override {
    // The base class goes first, because the certificates are made in the directory it prepares.
    ConnectedTest::SetUp();
    certificates_ = std::make_unique<Certificates>(directory_.path());
    control(R"({"temperature": 19})");
  }

  // A broker with a TLS listener, in a directory of its own.
  std::unique_ptr<Broker> broker(bool requireCertificate) {
    // The strict and the lenient broker get different directories, so their files do not meet.
    const std::string where = file(requireCertificate ? "broker-strict" : "broker");
    std::filesystem::create_directories(where + "/telora-store");
    // The CA listed first is the one client certificates are checked against. The last member
    // decides whether a client must show one at all.
    const BrokerTls tls{certificates_->path("ca.pem"), certificates_->path("broker.pem"),
                        certificates_->path("broker.key"), requireCertificate};
    return std::make_unique<Broker>(where, MQTT_USER, MQTT_PASSWORD, &tls);
  }

  // The settings for a TLS link to the port through `host`, with more members.
  std::string tlsSettings(int port, const std::string& host, const std::string& cafile, const std::string& more = "") {
    // The extra members are attached directly behind a closing quote, so a text that is not empty
    // has to begin with a comma, as in R"(, "mqtt_certfile": ...)".
    return withMembers(settingsText(port), R"("mqtt_host": ")" + host + R"(", "mqtt_cafile": ")" + cafile + "\"" + more);
  }

  std::unique_ptr<Certificates> certificates_;
};

TEST_F(TlsTest, ReadingsAndTheLedWorkOverTlsAndThePasswordNeverCrossesInTheClear) {
  const auto tlsBroker = broker(false);
  Subscriber readings(*tlsBroker, "temperatura");
  // The same program through the tap, plain and then over TLS: the tap sees the password only in the first.
  for (const bool tls : {false, true}) {
    // Declared before the program, so it is destroyed after it and the link stays up for as long
    // as the program lives.
    Tap tap(tls ? tlsBroker->tlsPort() : tlsBroker->port());
    // The host has to be "localhost" over TLS, since the broker's certificate is valid for that
    // name alone. The tap does not disturb this: it passes the bytes on unchanged, and the
    // certificate carries no port.
    settings(tls ? tlsSettings(tap.port(), "localhost", certificates_->path("ca.pem"))
                 : settingsText(tap.port()));
    auto program = start(0);
    ASSERT_TRUE(waitForReadings(2)) << program->errors();
    if (tls) {
      // The command is published again at every try, because one sent before the program has
      // subscribed is lost.
      EXPECT_TRUE(waitUntil([&] { return publish(*tlsBroker, "LUCE", "ON") && state().gpioLevel == 1; }, 10s));
    }
    program->stop();
    for (const char* secret : {MQTT_PASSWORD, MQTT_USER}) {
      // In the plain run the secret must be found, in the TLS run it must not. The first half
      // shows that the tap really catches it, without which the second would prove nothing.
      EXPECT_EQ(tap.bytes().find(secret) != std::string::npos, !tls) << secret << (tls ? " over TLS" : " plain");
    }
  }
  // Two runs with at least two readings each make four messages.
  EXPECT_TRUE(waitUntil([&] { return payloads(readings).size() >= 4; }, 10s));
  EXPECT_EQ(payloads(readings).back(), "19");
}

// A broker that comes back with a certificate this side cannot verify turns the reconnect down: the log
// says why, once, and the link is tried again (libmosquitto's own network thread would end there for good)
// until the broker shows its right certificate again; then the link is back and the LED is switchable.
TEST_F(TlsTest, ABrokerThatRefusesTheLinkAfterAReconnectIsSaidOnceAndTriedAgain) {
  const auto tlsBroker = broker(false);
  settings(tlsSettings(tlsBroker->tlsPort(), "localhost", certificates_->path("ca.pem")));
  auto program = start(0);
  ASSERT_TRUE(waitForReadings(2)) << program->errors();
  tlsBroker->stop();
  // The right pair is kept in memory, because the wrong one is about to be written under the same
  // file names, which the broker reads when it starts.
  const std::string rightCertificate = readFile(certificates_->path("broker.pem"));
  const std::string rightKey = readFile(certificates_->path("broker.key"));
  certificates_->authority("other-ca");
  // The name is still localhost, so the signer is the only thing wrong with this certificate and
  // the refusal can have no other cause.
  certificates_->signedBy("other-ca", "other-broker", "/CN=localhost", "subjectAltName=DNS:localhost\n");
  writeFile(certificates_->path("broker.pem"), readFile(certificates_->path("other-broker.pem")));
  writeFile(certificates_->path("broker.key"), readFile(certificates_->path("other-broker.key")));
  tlsBroker->start();
  // Searched for as plain text and not as a regular expression, so nothing is escaped here.
  const std::string refused = "skyrelay: the broker's certificate at localhost:" +
                              std::to_string(tlsBroker->tlsPort()) + " (TLS) could not be verified against " +
                              certificates_->path("ca.pem") + ": ";
  EXPECT_TRUE(waitUntil([&] { return program->errors().find(refused) != std::string::npos; }, 15s))
      << program->errors();
  tlsBroker->stop();
  writeFile(certificates_->path("broker.pem"), rightCertificate);
  writeFile(certificates_->path("broker.key"), rightKey);
  tlsBroker->start();
  EXPECT_TRUE(waitUntil([&] { return publish(*tlsBroker, "LUCE", "ON") && state().gpioLevel == 1; }, 20s))
      << program->errors();
  program->stop();
  const std::string log = program->errors();
  for (const std::string& line : {refused, std::string("skyrelay: the broker link is back\n")}) {
    const std::size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << line << " in\n" << log;
    // The search goes on one character after the first hit, so any result means that the line was
    // said a second time.
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << line << " twice in\n" << log;
  }
  // Looked for from the refusal onwards, so an earlier message with the same ending does not
  // count.
  EXPECT_NE(log.find("; trying again\n", log.find(refused)), std::string::npos) << log;
}

// Certificates are renewed without a restart: the broker moves to a new CA, with a new certificate for the
// board, and a SIGHUP after the files are replaced (under the same names) reconnects with them.
TEST_F(TlsTest, AReloadRotatesTheBrokersCaAndTheClientCertificate) {
  const auto before = broker(true);
  // The settings name the live-* files, and the test later puts other contents under those names.
  // The originals stay untouched, because the old broker uses ca.pem itself.
  const auto copy = [&](const std::string& from, const std::string& to) {
    writeFile(file(to), readFile(certificates_->path(from)));
  };
  copy("ca.pem", "live-ca.pem");
  copy("client.pem", "live-client.pem");
  copy("client.key", "live-client.key");
  const std::string live =
      R"(, "mqtt_certfile": ")" + file("live-client.pem") + R"(", "mqtt_keyfile": ")" + file("live-client.key") + "\"";
  settings(tlsSettings(before->tlsPort(), "localhost", file("live-ca.pem"), live));
  auto program = start(0, Program::Errors::Pipe, "4");
  ASSERT_TRUE(waitForReadings(2)) << program->errors();

  // The new authority, the broker's certificate and the board's, and a broker that trusts only it.
  certificates_->authority("new-ca");
  certificates_->signedBy("new-ca", "new-broker", "/CN=localhost", "subjectAltName=DNS:localhost\n");
  certificates_->signedBy("new-ca", "new-client", "/CN=relay", "extendedKeyUsage=clientAuth\n");
  const std::string where = file("broker-rotated");
  std::filesystem::create_directories(where);
  // This broker trusts new-ca and demands a client certificate, so the old certificate of the
  // board would be turned away. A connection proves that both the new CA and the new client
  // certificate are in use.
  const BrokerTls rotated{certificates_->path("new-ca.pem"), certificates_->path("new-broker.pem"),
                          certificates_->path("new-broker.key"), true};
  Broker after(where, MQTT_USER, MQTT_PASSWORD, &rotated);
  Subscriber readings(after, "temperatura");
  copy("new-ca.pem", "live-ca.pem");
  copy("new-client.pem", "live-client.pem");
  copy("new-client.key", "live-client.key");
  settings(tlsSettings(after.tlsPort(), "localhost", file("live-ca.pem"), live));
  // The old broker is still running, so the move to the new one comes from the reload and not from
  // a lost link. The files and settings must be complete before the signal is sent.
  ASSERT_EQ(::kill(program->pid(), SIGHUP), 0);
  EXPECT_TRUE(waitUntil(
      [&] {
        // The new broker's port is part of the text, which keeps the line of the first connection
        // from matching.
        return program->errors().find("connected to the broker at localhost:" + std::to_string(after.tlsPort()) +
                                      " (TLS) as relay") != std::string::npos;
      },
      20s))
      << program->errors();
  EXPECT_TRUE(waitUntil([&] { return !readings.messages().empty(); }, 10s)) << "readings through the new broker";
  EXPECT_TRUE(waitUntil([&] { return publish(after, "LUCE", "ON") && state().gpioLevel == 1; }, 10s));
  EXPECT_GT(program->pid(), 0) << "still running";
  program->stop();
}

// One row for a way the TLS link can be set up. The certificate files are named without a
// directory, and the test adds it.
struct RefusedLinkCase {
  const char* name;
  bool requireCertificate;
  const char* host;
  const char* cafile;
  bool clientCertificate;
  bool accepted;
  // A regular expression for part of the line. It stays empty for the accepted case, which returns
  // before it is used.
  const char* reason;  // in the log line that gives up, when refused
  int status;
};

void PrintTo(const RefusedLinkCase& c, std::ostream* out) { *out << c.name; }

class TlsLinkTest : public TlsTest, public ::testing::WithParamInterface<RefusedLinkCase> {};

TEST_P(TlsLinkTest, TheBrokersCertificateAndNameAndTheClientCertificateAreChecked) {
  const RefusedLinkCase& c = GetParam();
  const auto tlsBroker = broker(c.requireCertificate);
  // Either both the certificate and its key are added to the settings or neither is. The text
  // begins with a comma because tlsSettings() attaches it as it stands.
  const std::string client = c.clientCertificate ? R"(, "mqtt_certfile": ")" + certificates_->path("client.pem") +
                                                       R"(", "mqtt_keyfile": ")" + certificates_->path("client.key") +
                                                       "\""
                                                 : "";
  settings(tlsSettings(tlsBroker->tlsPort(), c.host, certificates_->path(c.cafile), client));
  if (!c.accepted) {
    libraryConfiguration();
  }
  auto program = start(1, Program::Errors::File);
  ASSERT_EQ(program->wait(30s), c.status) << program->errors();
  if (c.accepted) {
    EXPECT_EQ(state().rows.at(1), visible("Send to Cloud")) << program->errors();
    return;
  }
  EXPECT_EQ(state().rows, (std::vector<std::string>{visible("MQTTCLIENT"), visible("ERROR!! EXIT")}));
  // A certificate this side could not verify is not the broker refusing the log-in.
  EXPECT_EQ(program->errors().find("refused the log-in"), std::string::npos) << program->errors();
  // The pattern is loose between "broker" and " at " so that it fits both "the broker's
  // certificate at ..." and "the broker at ...". The host, the port, the TLS mark and the ending
  // are the same for every refusal.
  EXPECT_EQ(countMatching(linesOf(program->errors()), std::string("^skyrelay: .*broker.* at ") + c.host + ":" +
                                                          std::to_string(tlsBroker->tlsPort()) + " \\(TLS\\).*" +
                                                          c.reason + ".*; giving up$"),
            1U)
      << program->errors();
}

INSTANTIATE_TEST_SUITE_P(
    Links, TlsLinkTest,
    ::testing::Values(
        RefusedLinkCase{"WrongCa", false, "localhost", "other-ca.pem", false, false,
                        "could not be verified against .*other-ca\\.pem: .*certificate verify failed", 7},
        RefusedLinkCase{"WrongName", false, "127.0.0.1", "ca.pem", false, false,
                        "could not be verified against .*ca\\.pem: .*certificate verify failed", 7},
        RefusedLinkCase{"NoClientCertificate", true, "localhost", "ca.pem", false, false, "refused the TLS link", 6},
        RefusedLinkCase{"ClientCertificate", true, "localhost", "ca.pem", true, true, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gateway_test
