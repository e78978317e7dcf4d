// skyrelay run as a process on the simulated board, with a real broker and a real devcloud: its screens
// and colours, what it publishes and stores, how MQTT messages drive the LED, and its exits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "data_api.h"
#include "devcloud_harness.h"
#include "device_management.h"
#include "gateway_harness.h"
#include "skyrelay_fixture.h"
#include "pending_file.h"
#include "reading_queue.h"
#include "telora.h"

namespace gateway_test {
namespace {

using namespace std::chrono_literals;
using devcloud_test::DevcloudProcess;

// ---- before any device ----------------------------------------------------------------------------

struct SettingsCase {
  const char* name;
  const char* text;  // nullptr: no file
  // Permission bits the settings file is written with; they play no part when text is null, since
  // no file is written then.
  int mode;
  // What the program must print after the file's path: the test puts the fixed prefix and the path
  // before it and a newline after it.
  const char* problem;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the struct's raw bytes.
void PrintTo(const SettingsCase& c, std::ostream* out) { *out << c.name; }

// The parameter's interface is mixed into the plain fixture, so each case runs in a new temporary
// directory and no settings file is left from the case before.
class SettingsRefusedTest : public SkyrelayTest, public ::testing::WithParamInterface<SettingsCase> {};

// A settings text with the four members that MemberMissing and its like depend on, and nothing
// else. Used as it is, only the file's mode can be the reason for a refusal. Its password holds
// "hunter2", the word the test looks for in the output.
const char VALID[] =
    R"({"mqtt_user": "relay", "mqtt_password": "hunter2 secret", "cloud_user": "a@b.test", "cloud_password": "p"})";

// VALID with more members.
#define WITH(members) \
  R"({"mqtt_user": "relay", "mqtt_password": "hunter2 secret", "cloud_user": "a@b.test", "cloud_password": "p", )" \
  members "}"

// Runs the program on one bad settings file and checks three things: the exit status, the complete
// error output, and the absence of a board state file, which stands for no device having been
// opened.
TEST_P(SettingsRefusedTest, ExitsWithStatus2BeforeOpeningAnything) {
  // A null text leaves the file out altogether, which is how the Missing case comes about.
  if (GetParam().text != nullptr) {
    settings(GetParam().text, GetParam().mode);
  }
  // Built directly and not with start(): no pass count, wait scale or control file is named, as
  // the program has to end while it is still reading its settings.
  Program program(SKYRELAY_PROGRAM, directory_.path(),
                  {{"TELORA_BOARD_STATE", file("board-state.json")}, {"SKYRELAY_SETTINGS", file("skyrelay.json")}});
  EXPECT_EQ(program.wait(20s), 2);
  // Compared as a whole, so a second line of output or a second complaint about the same file
  // fails the case too.
  EXPECT_EQ(program.errors(), "skyrelay: settings file " + file("skyrelay.json") + " " + GetParam().problem + "\n");
  EXPECT_EQ(program.errors().find("hunter2"), std::string::npos) << "a password was printed";
  EXPECT_FALSE(std::filesystem::exists(file("board-state.json"))) << "a device was opened";
}

// The last argument turns each case's name into the test's suffix, so names must be unique and
// made of letters and digits. Several texts, such as the one with only "mqtt_port", also lack
// required members, yet the complaint expected is about the value given; cases that need a
// complete file use WITH. In NotJson the text has 23 bytes, and 22 is the offset, from zero, of
// its last one. In BoardAddressesEqual the number 98 and the text "0x62" are the same address: 6 *
// 16 + 2 = 98.
INSTANTIATE_TEST_SUITE_P(
    Files, SettingsRefusedTest,
    ::testing::Values(
        SettingsCase{"ReadableByAll", VALID, 0644,
                     "has mode 0644 but holds passwords: it must be readable by its owner only (chmod 600)"},
        SettingsCase{"ReadableByTheGroup", VALID, 0640,
                     "has mode 0640 but holds passwords: it must be readable by its owner only (chmod 600)"},
        SettingsCase{"Missing", nullptr, 0, "cannot be read: No such file or directory"},
        SettingsCase{"NotJson", R"({"mqtt_user": "relay", )", 0600, "is not valid JSON (near byte 22)"},
        SettingsCase{"NotAnObject", R"(["relay"])", 0600, "must hold one JSON object"},
        SettingsCase{"TextAfterTheObject", R"({"mqtt_user": "relay"} })", 0600, "has text after the JSON object"},
        SettingsCase{"MemberMissing", R"({"mqtt_user": "relay", "mqtt_password": "hunter2", "cloud_user": "a@b"})",
                     0600, "lacks \"cloud_password\""},
        SettingsCase{"EmptyText", R"({"mqtt_user": ""})", 0600, "\"mqtt_user\" must be a non-empty text"},
        SettingsCase{"PortNotANumber", R"({"mqtt_port": "1883"})", 0600,
                     "\"mqtt_port\" must be a whole number from 1 to 65535"},
        SettingsCase{"PortOutOfRange", R"({"mqtt_port": 65536})", 0600,
                     "\"mqtt_port\" must be a whole number from 1 to 65535"},
        SettingsCase{"QueueNotABoolean", R"({"queue": "no"})", 0600, "\"queue\" must be true or false"},
        SettingsCase{"QueueLimitZero", R"({"queue_limit": 0})", 0600,
                     "\"queue_limit\" must be a whole number from 1 to 1000000000"},
        SettingsCase{"UnknownMember", R"({"mqtt_pasword": "hunter2"})", 0600,
                     "has an unknown member \"mqtt_pasword\""},
        SettingsCase{"BrokerElsewhereWithoutTls", WITH(R"("mqtt_host": "192.0.2.7")"), 0600,
                     "\"mqtt_host\" 192.0.2.7 is not a loopback address: without \"mqtt_cafile\" the broker "
                     "password would cross the network in the clear"},
        SettingsCase{"CertificateWithoutKey", WITH(R"("mqtt_cafile": "/dev/null", "mqtt_certfile": "/dev/null")"), 0600,
                     "gives one of \"mqtt_certfile\" and \"mqtt_keyfile\": a client certificate needs both"},
        SettingsCase{"CertificateWithoutTls",
                     WITH(R"("mqtt_certfile": "/dev/null", "mqtt_keyfile": "/dev/null")"), 0600,
                     "gives a client certificate without \"mqtt_cafile\": it is used only over TLS"},
        SettingsCase{"CaFileMissing", WITH(R"("mqtt_cafile": "/nonexistent/ca.pem")"), 0600,
                     "\"mqtt_cafile\" /nonexistent/ca.pem cannot be read: No such file or directory"},
        SettingsCase{"DeviceIdWithATopicLevel", WITH(R"("device_id": "lab/1")"), 0600,
                     "\"device_id\" must not hold \"/\", \"+\" or \"#\": it names the board's MQTT topics"},
        SettingsCase{"DeviceNameEmpty", WITH(R"("device_name": "")"), 0600,
                     "\"device_name\" must be a non-empty text"},
        SettingsCase{"BoardNotAnObject", WITH(R"("board": "linux")"), 0600, "\"board\" must be a JSON object"},
        SettingsCase{"BoardBackendUnknown", WITH(R"("board": {"backend": "wave"})"), 0600,
                     "\"board.backend\" names an unknown backend \"wave\" (this build has simulated, linux)"},
        SettingsCase{"BoardLineNegative", WITH(R"("board": {"led": {"chip": "gpiochip0", "line": -1}})"), 0600,
                     "\"board.led.line\" must be a whole number from 0 to 65535"},
        SettingsCase{"BoardBiasUnknown", WITH(R"("board": {"button": {"bias": "up"}})"), 0600,
                     "\"board.button.bias\" must be \"pull-up\", \"pull-down\" or \"disabled\""},
        SettingsCase{"BoardActiveLowNotABoolean", WITH(R"("board": {"led": {"active_low": 1}})"), 0600,
                     "\"board.led.active_low\" must be true or false"},
        SettingsCase{"BoardAddressesEqual", WITH(R"("board": {"lcd": {"address": 98, "backlight_address": "0x62"}})"),
                     0600, "\"board.lcd\" gives the display and its backlight the same address"},
        SettingsCase{"BoardSupplyZero", WITH(R"("board": {"temperature": {"supply_volts": 0}})"), 0600,
                     "\"board.temperature.supply_volts\" must be a number above 0 and at most 50"},
        SettingsCase{"BoardChannelUnknown", WITH(R"("board": {"temperature": {"channel": "../in_voltage0"}})"), 0600,
                     "\"board.temperature.channel\" must be an IIO channel beginning \"in_voltage\" or \"in_temp\" "
                     "(\"in_voltage0\", say)"},
        SettingsCase{"BoardMemberUnknown", WITH(R"("board": {"lcd": {"bus": 1, "colour": true}})"), 0600,
                     "\"board.lcd\" has an unknown member \"colour\""}),
    [](const auto& info) { return std::string(info.param.name); });

// One way a device can fail at start. The control text makes the simulated board fail, and the
// other members say what the program must report and how far it must have got.
struct DeviceCase {
  const char* name;
  const char* control;
  const char* message;
  // The devices the state file must list, in the order they were opened. A pin that opens but
  // refuses to become an output is listed; one that could not be created is not.
  std::vector<std::string> opened;
};

void PrintTo(const DeviceCase& c, std::ostream* out) { *out << c.name; }

class DeviceFailureTest : public SkyrelayTest, public ::testing::WithParamInterface<DeviceCase> {};

// The devices are opened before the broker is tried: none runs here.
TEST_P(DeviceFailureTest, SaysWhichAndExitsWith99) {
  // The settings must be valid, or the program would end with status 2 before it came to the
  // devices. The port is a free one, so a program that went on to the broker would find nobody
  // there.
  settings(settingsText(freePort()));
  libraryConfiguration();
  control(GetParam().control);
  // One pass is the limit, so a program that wrongly got past the failure would not run its main
  // loop for ever.
  auto program = start(1);
  EXPECT_EQ(program->wait(20s), 99);
  EXPECT_EQ(program->errors(), std::string(GetParam().message) + "\n");
  EXPECT_EQ(state().opened, GetParam().opened);
}

// Read together, the lists fix the order of opening: LCD, then GPIO, then temperature sensor. A
// failing LCD leaves the list empty, while a missing sensor leaves both earlier devices in it.
// Changing that order in the program means changing these lists.
INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceFailureTest,
    ::testing::Values(
        DeviceCase{
            "GpioMissing", R"({"fail": {"gpio": "missing"}})", "Can't create mraa::Gpio object, exiting", {"lcd"}},
        DeviceCase{"GpioThrows", R"({"fail": {"gpio": "throw"}})", "Can't create mraa::Gpio object, exiting", {"lcd"}},
        DeviceCase{"GpioNotAnOutput",
                   R"({"fail": {"gpio_direction": true}})",
                   "Can't set digital pin as output, exiting",
                   {"lcd", "gpio"}},
        DeviceCase{"LcdMissing", R"({"fail": {"lcd": "throw"}})", "Can't create the LCD object, exiting", {}},
        DeviceCase{"SensorMissing",
                   R"({"fail": {"temperature": "missing"}})",
                   "Can't create the temperature sensor object, exiting",
                   {"lcd", "gpio"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the broker ---------------------------------------------------------------------------------------

TEST_F(SkyrelayTest, BrokerDownOrRefusingShowsTheErrorAndNeverStartsTheLibrary) {
  Broker broker(directory_.path(), MQTT_USER, MQTT_PASSWORD);
  // Gives the library a configuration it could start with, so that the missing store files checked
  // below mean it was not started, not that it had failed for want of one.
  libraryConfiguration();
  // Unreachable (5), then refused (6).
  for (const auto& [text, status] : {std::pair{settingsText(freePort()), 5}, {settingsText(broker.port(), "wrong password"), 6}}) {
    settings(text);
    auto program = start(1);
    EXPECT_EQ(program->wait(20s), status) << text;
    // The state file outlives the process, so the last screen can be read after the exit.
    const BoardState shown = state();
    EXPECT_EQ(shown.rows, (std::vector<std::string>{visible("MQTTCLIENT"), visible("ERROR!! EXIT")})) << text;
    EXPECT_EQ(shown.color, RED);
    EXPECT_EQ(shown.gpioLevel, 0);
    // The configuration's store path is "./", so the library's stores would appear in the test
    // directory itself and not in telora-store.
    EXPECT_FALSE(std::filesystem::exists(file("authorization.json"))) << "the library was started";
    EXPECT_FALSE(std::filesystem::exists(file("device_config.json"))) << "the library was started";
  }
}

// ---- the cloud ----------------------------------------------------------------------------------------

TEST_F(SkyrelayTest, UnreachableCloudIsTried31TimesThenGivenUp) {
  Broker broker(directory_.path(), MQTT_USER, MQTT_PASSWORD);
  Cloud cloud(directory_.path());
  // Started and then stopped at once: what is wanted from it is the library's configuration, which
  // then names a port without a server.
  DevcloudProcess devcloud(directory_.path());
  devcloud.stop();
  const UnservedPort unserved(devcloud.port());  // the configuration names a port nobody serves now
  settings(settingsText(broker.port()));
  // With a scale of 4 a pass takes a quarter of a second and with 2 half a second, so 1000 shrinks
  // the waits between 31 attempts to almost nothing. No pass limit is needed, as the program has
  // to give up by itself. The terminal is what makes the drawn screens available to screensOf.
  auto program = start(0, Program::Errors::Terminal, "1000");
  ASSERT_EQ(program->wait(60s), 8) << "giving up on the cloud is a failure";
  const std::vector<Screen> screens = screensOf(program->errors());
  // The expected sequence grows to 33 screens: the start, 31 attempts and the final error.
  std::vector<Screen> wanted = {screen("MQTT CLIENT", "START!!", GREEN)};
  for (int attempt = 1; attempt <= 31; ++attempt) {
    wanted.push_back(screen("Tentativo", "Connessione: " + std::to_string(attempt), WHITE));
  }
  // "Connessione: Exit" has 17 characters, one more than a row, so screen() cuts it to
  // "Connessione: Exi". "Connessione: 31" has 15 and is padded with one space.
  wanted.push_back(screen("Errore", "Connessione: Exit", RED));
  EXPECT_TRUE(inOrder(screens, wanted)) << describe(screens);
  // Holds the upper limit: a further attempt would have shown this number, and its 15 characters
  // fit the row uncut.
  EXPECT_FALSE(inOrder(screens, {screen("Tentativo", "Connessione: 32", WHITE)}));
  EXPECT_EQ(state().rows, (std::vector<std::string>{visible("Errore"), visible("Connessione: Exit")}));
  EXPECT_EQ(state().color, RED);
}

TEST_F(SkyrelayTest, FullRunPublishesAndStoresEachReading) {
  Broker broker(directory_.path(), MQTT_USER, MQTT_PASSWORD);
  Cloud cloud(directory_.path());
  DevcloudProcess devcloud(directory_.path());
  // Subscribed before the program starts, so that the first reading's message cannot be missed.
  Subscriber readings(broker, "temperatura");
  settings(settingsText(broker.port()));
  // Zero, a negative number and three digits: the values most likely to be lost or cut on the way
  // to the screen, the topic and the cloud. There is one for each of the three passes.
  control(R"({"temperature": [0, -5, 105]})");
  // Taken before the program starts, as the beginning of the time window in which stored readings
  // are looked up.
  const std::int64_t started = telora::getCurrentTimeInSeconds();

  auto program = start(3, Program::Errors::Terminal);
  ASSERT_EQ(program->wait(60s), 0) << program->errors();

  const std::vector<Screen> screens = screensOf(program->errors());
  EXPECT_TRUE(inOrder(
      screens, {screen("MQTT CLIENT", "START!!", GREEN), screen("Tentativo", "Connessione: 1", WHITE),
                screen("Velcora", "Connesso!", GREEN), screen("Sens. Temp", "Attivo!", GREEN),
                screen("Temp: 0 \u00B0C", "Send to Cloud", GREEN), screen("Temp: -5 \u00B0C", "Send to Cloud", GREEN),
                screen("Temp: 105 \u00B0C", "Send to Cloud", GREEN)}))
      << describe(screens);
  // The cloud is up, so the first attempt has to succeed; a second one would mean a failure that
  // the list above could let pass.
  EXPECT_FALSE(inOrder(screens, {screen("Tentativo", "Connessione: 2", WHITE)})) << describe(screens);

  const BoardState shown = state();
  // The settings written here have no "board" member, so these are the program's default bus,
  // addresses, pins and scale. The state file holds numbers, hence double throughout.
  const std::map<std::string, std::map<std::string, double>> where = {
      {"lcd", {{"bus", 0}, {"address", 0x3E}, {"rgb_address", 0x62}}},
      {"gpio", {{"pin", 4}}},
      {"temperature", {{"pin", 0}, {"scale", 1.0}}}};
  EXPECT_EQ(shown.settings, where);
  EXPECT_EQ(shown.gpioLevel, 0);

  // The subscriber gets its messages separately from the program's exit and may lag behind it. The
  // wait is for at least three; the comparison of the full list afterwards also catches a repeated
  // one.
  ASSERT_TRUE(waitUntil([&] { return readings.messages().size() >= 3; }, 10s));
  std::vector<std::string> published;
  for (const Message& message : readings.messages()) {
    published.push_back(message.payload);
  }
  EXPECT_EQ(published, (std::vector<std::string>{"0", "-5", "105"}));

  const std::string stored = storedReadings(directory_.path(), started);
  // The quotes around each value matter: a bare 0 would also be found inside 105, and so would a
  // bare 5.
  for (const char* value : {R"("value":"0")", R"("value":"-5")", R"("value":"105")"}) {
    EXPECT_NE(stored.find(value), std::string::npos) << value << " in " << stored;
  }
  EXPECT_NE(readFile(file("telora-store/sensor-list.json")).find("temperatura.v1.0"), std::string::npos);
}

// Without the queue each pass sends its own reading, stamped with the second it is sent, and keeps nothing.
TEST_F(SkyrelayTest, WithoutTheQueueEachPassSendsItsReadingStampedWithItsSecond) {
  Broker broker(directory_.path(), MQTT_USER, MQTT_PASSWORD);
  Cloud cloud(directory_.path());
  DevcloudProcess devcloud(directory_.path());
  // Added to the otherwise complete settings, so the queue is the one difference from the full run
  // above.
  settings(withMembers(settingsText(broker.port()), R"("queue": false)"));
  control(R"({"temperature": [7, 8, 9]})");
  const std::int64_t started = telora::getCurrentTimeInSeconds();

  auto program = start(3, Program::Errors::Terminal);
  ASSERT_EQ(program->wait(60s), 0) << program->errors();
  EXPECT_TRUE(inOrder(screensOf(program->errors()),
                      {screen("Temp: 7 \u00B0C", "Send to Cloud", GREEN), screen("Temp: 8 \u00B0C", "Send to Cloud", GREEN),
                       screen("Temp: 9 \u00B0C", "Send to Cloud", GREEN)}))
      << describe(screensOf(program->errors()));

  std::vector<std::string> values;
  for (const StoredPoint& point : storedPoints(directory_.path(), started)) {
    values.push_back(point.value);
    // A stamp made from a whole second has no milliseconds left over. The start time is a whole
    // second as well, so a reading taken in that same second still passes the next check.
    EXPECT_EQ(point.time_ms % 1000, 0) << point.time_ms;
    EXPECT_GE(point.time_ms, started * 1000);
  }
  // Passes are about a quarter of a second apart, so two or three readings can share one stamp.
  // storedPoints sorts stably, which leaves such ties in the order the cloud returned them.
  EXPECT_EQ(values, (std::vector<std::string>{"7", "8", "9"}));
  EXPECT_FALSE(std::filesystem::exists(file("telora-store/readings-queue.db")));
}

// Every reading is on disk before it is sent: through an outage within a run and through a kill -9 with
// readings waiting, each reaches the cloud once with the time it was taken.
TEST_F(SkyrelayTest, NoReadingIsLostThroughAnOutageAndAKill) {
  Broker broker(directory_.path(), MQTT_USER, MQTT_PASSWORD);
  Cloud cloud(directory_.path());
  auto devcloud = std::make_unique<DevcloudProcess>(directory_.path());
  // The library's configuration keeps naming this port, so a cloud started later must listen on
  // the same one.
  const int cloudPort = devcloud->port();
  // The new process is built before the assignment destroys the old object, so the old cloud must
  // have been stopped first; otherwise both would want the one port.
  const auto restartCloud = [&] {
    devcloud = std::make_unique<DevcloudProcess>(directory_.path(),
                                                 std::vector<std::string>{"--port", std::to_string(cloudPort)});
  };
  settings(settingsText(broker.port()));
  // Each reading of a run has its own value, 1, 2, 3 ..., so the stored values tell which readings arrived.
  std::string script = R"({"temperature": [)";
  // Far more values than the test takes readings, so within a run a value equals the reading's
  // number and none comes twice.
  for (int value = 1; value <= 200; ++value) {
    script += (value > 1 ? "," : "") + std::to_string(value);
  }
  control(script + "]}");
  const std::string queueFile = file("telora-store/readings-queue.db");
  // The newest reading in the program's queue file; -1 when there is none or it cannot be read.
  const auto newestQueued = [&] {
    const auto readings = skyrelay::storedReadings(file("telora-store/"));
    // The newest reading is the last of the list. The -1 cannot match a count of readings, so an
    // empty queue counts as "not there yet" in the wait below.
    return readings.empty() ? -1L : std::stol(readings.back().value);
  };
  const std::int64_t started = telora::getCurrentTimeInSeconds();
  // Every call opens the library on the program's stores and asks the cloud, so it can work only
  // while the cloud is up.
  const auto stored = [&] { return static_cast<long>(storedPoints(directory_.path(), started).size()); };

  auto program = start(0, Program::Errors::Pipe, "2");
  ASSERT_TRUE(waitForReadings(3)) << program->errors();
  devcloud->stop();
  ASSERT_TRUE(waitForReadings(4));
  restartCloud();
  // The newest reading may be counted in the state file while its request is still under way,
  // hence the allowance of one: with 9 taken, 8 stored are enough.
  ASSERT_TRUE(waitUntil([&] { return stored() >= state().readings - 1; }, 20s)) << program->output();

  // The second outage, and the kill in it at a moment when the newest reading taken is in the queue, looked
  // at with the program stopped so no pass can take one between the look and the kill.
  devcloud->stop();
  ASSERT_TRUE(waitForReadings(3));
  ASSERT_TRUE(waitUntil(
      [&] {
        // A pause that did not succeed gives no still moment to look at, so the wait simply tries
        // again.
        if (!program->pause()) {
          return false;
        }
        // Values equal reading numbers, so a newest queued value of 12 with 12 readings taken
        // means that none is between the sensor and the disk. If they differ, the program is
        // resumed to finish its pass. If they match, it stays paused, and the kill meets exactly
        // the state that was checked.
        const bool allQueued = newestQueued() == state().readings;
        if (!allQueued) {
          program->resume();
        }
        return allQueued;
      },
      20s));
  program->kill();
  // Read after the kill, when the count can no longer change, and before the second run writes the
  // same state file.
  const long firstRun = state().readings;
  const std::string firstOutput = program->errors();
  EXPECT_NE(firstOutput.find("keeping readings in the reading queue"), std::string::npos) << firstOutput;
  // The drain belongs to the first outage, as the program was killed during the second. The
  // optional "s" allows for everything having gone out in a single request.
  EXPECT_TRUE(std::regex_search(firstOutput, std::regex("the reading queue has drained: [0-9]+ readings delivered in "
                                                        "[0-9]+ requests?\n")))
      << firstOutput;

  restartCloud();
  // The control file starts again from its first value in a new run, so this run takes 1, 2 and 3
  // once more.
  program = start(3, Program::Errors::Pipe, "2");
  ASSERT_EQ(program->wait(30s), 0) << program->errors();
  const long secondRun = state().readings;
  EXPECT_NE(program->errors().find("readings from an earlier run wait for the cloud"), std::string::npos);
  EXPECT_EQ(skyrelay::ReadingQueue::open(queueFile)->size(), 0U) << "a clean end leaves no delivered reading";
  EXPECT_TRUE(skyrelay::storedReadings(file("telora-store/")).empty()) << "a clean end leaves no delivered reading";

  // Every reading taken, each once, in the order taken: the first run's values, then the second's.
  std::vector<std::string> taken;
  // With 12 readings in the first run and 3 in the second, the list is 1 to 12 followed by 1, 2,
  // 3. Comparing it with the stored values shows a lost reading, a repeated one and a wrong order
  // alike.
  for (long value = 1; value <= firstRun; ++value) {
    taken.push_back(std::to_string(value));
  }
  for (long value = 1; value <= secondRun; ++value) {
    taken.push_back(std::to_string(value));
  }
  const std::vector<StoredPoint> points = storedPoints(directory_.path(), started);
  EXPECT_EQ(valuesOf(points), taken);
  // With the times of their passes, not the time they were finally sent: passes are half a second apart.
  for (std::size_t i = 1; i < points.size(); ++i) {
    // Readings stamped on delivery would lie close together, since a drain sends many at once. The
    // limit of 300 ms stays well under the half second between passes to allow for uneven
    // scheduling.
    EXPECT_GE(points[i].time_ms - points[i - 1].time_ms, 300) << "points " << i - 1 << " and " << i;
  }
}

// A TERM while a reading is on its way to the cloud: the pass is finished (here the request times out) and
// its reading kept in the queue before the program ends, by the signal.
TEST_F(SkyrelayTest, ATermFinishesThePassSoTheReadingInFlightIsKept) {
  Broker broker(directory_.path(), MQTT_USER, MQTT_PASSWORD);
  Cloud cloud(directory_.path());
  auto devcloud = std::make_unique<DevcloudProcess>(directory_.path());
  const int cloudPort = devcloud->port();
  // A short deadline for one request, so that a cloud that never answers ends the pass soon.
  std::string config = readFile(file("config.json"));
  // The new member is spliced in behind the opening brace, which substr(1) drops from the old
  // text, so the brace has to be the very first character.
  ASSERT_EQ(config.front(), '{');
  writeFile(file("config.json"), R"({"request_timeout": 2, )" + config.substr(1));
  settings(settingsText(broker.port()));
  std::string script = R"({"temperature": [)";
  for (int value = 1; value <= 100; ++value) {
    script += (value > 1 ? "," : "") + std::to_string(value);
  }
  control(script + "]}");
  auto program = start(0, Program::Errors::Pipe, "1");
  ASSERT_TRUE(waitForReadings(1)) << program->errors();

  // The cloud's port now takes connections and never answers.
  devcloud->stop();
  // This socket takes the stopped cloud's place. It listens but accept is not called: the kernel
  // completes the connection, the program sends its request, and no answer comes until its own
  // deadline of 2 seconds passes.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets the bind succeed although closed connections of the old cloud may still linger on the
  // port.
  const int reuse = 1;
  ::setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(cloudPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  pollfd waiting{silent, POLLIN, 0};
  // A listening socket becomes readable when a connection waits to be accepted. Waiting for that,
  // up to 20 seconds, puts the signal after a request has begun and not between two passes.
  ASSERT_EQ(::poll(&waiting, 1, 20000), 1) << "no request reached the silent cloud";

  const auto signalled = std::chrono::steady_clock::now();
  program->stop();
  const auto took = std::chrono::steady_clock::now() - signalled;
  ::close(silent);
  // Room for the 2 second request deadline and the rest of a pass, but far less than a program
  // that kept running would take.
  EXPECT_LT(took, 8s) << "the program did not end after its pass";
  const long last = state().readings;
  const std::vector<skyrelay::QueuedReading> kept =
      skyrelay::storedReadings(file("telora-store/"));
  ASSERT_FALSE(kept.empty()) << "the reading in flight was lost";
  // The newest reading kept must be the last one taken. Older ones may be in the queue too, so its
  // length is not checked.
  EXPECT_EQ(kept.back().value, std::to_string(last)) << "the reading in flight was lost";
  EXPECT_EQ(state().rows.at(1), visible("Cloud Error"));
}

TEST_F(SkyrelayTest, AStartAfterTheStoresWereLostConnectsAgain) {
  Broker broker(directory_.path(), MQTT_USER, MQTT_PASSWORD);
  Cloud cloud(directory_.path());
  DevcloudProcess devcloud(directory_.path());
  settings(settingsText(broker.port()));
  const std::vector<std::string> sent = {visible("Temp: 22 \u00B0C"), visible("Send to Cloud")};
  control(R"({"temperature": 22})");
  // The first run has to create the device and its stores, the second finds them; both must end on
  // the same screen.
  for (const char* run : {"first start", "start with the stores"}) {
    ASSERT_EQ(start(1)->wait(60s), 0) << run;
    EXPECT_EQ(state().rows, sent) << run;
  }
  // A reinstalled board: its device exists in the account, its sensor in the catalog.
  for (const char* store : {"authorization.json", "device_config.json", "sensor-list.json"}) {
    // Takes away what the library remembers of its login, device and sensor, while the cloud keeps
    // its side, so the next start meets names that already exist there.
    std::filesystem::remove(file(std::string("telora-store/") + store));
  }
  auto program = start(1, Program::Errors::Terminal);
  ASSERT_EQ(program->wait(60s), 0);
  const std::vector<Screen> screens = screensOf(program->errors());
  EXPECT_TRUE(
      inOrder(screens, {screen("Tentativo", "Connessione: 1", WHITE), screen("Velcora", "Connesso!", GREEN),
                        screen("Sens. Temp", "Attivo!", GREEN), screen("Temp: 22 \u00B0C", "Send to Cloud", GREEN)}))
      << describe(screens);
  // The device's store is written anew, with the same board identifier as before.
  EXPECT_NE(readFile(file("telora-store/device_config.json")).find(BOARD_ID), std::string::npos);
}

// Where the LCD is drawn on the terminal the MQTT lines go to, each line is written where the panel was
// and the panel drawn whole again below it: no line lands inside a frame.
TEST_F(SkyrelayTest, MqttLinesAndTheDrawnPanelShareOneTerminal) {
  Broker broker(directory_.path(), MQTT_USER, MQTT_PASSWORD);
  Cloud cloud(directory_.path());
  DevcloudProcess devcloud(directory_.path());
  settings(settingsText(broker.port()));
  auto program = start(0, Program::Errors::SharedTerminal);
  // The row count is tested first because an early state may have no rows to index. rfind with
  // position 0 asks whether the text begins with "Temp: ", which means the main loop has shown a
  // reading.
  ASSERT_TRUE(waitUntil([&] { return state().rows.size() == 2 && state().rows[0].rfind("Temp: ", 0) == 0; }, 30s));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(publish(broker, "LUCE", "ON"));
  }
  ASSERT_TRUE(waitUntil([&] { return state().gpioLevel == 1; }, 10s));
  // The pin already goes high at the first message. Two more readings give the remaining four time
  // to arrive and be printed, and the panel time to be drawn again after them.
  ASSERT_TRUE(waitForReadings(2));
  program->stop();
  const std::string terminal = program->errors();
  const std::string frameTop = "\u250C";  // the first character of every frame
  std::size_t lines = 0;
  // The program ends a printed message with a space and a newline, which the terminal turns into a
  // carriage return and a newline. That makes five bytes, so at + 5 below is the first byte after
  // the line.
  for (std::size_t at = terminal.find("ON \r\n"); at != std::string::npos; at = terminal.find("ON \r\n", at + 1)) {
    ++lines;
    // The first sequence moves the cursor to the start of the line four rows up, the top of the
    // four-line panel; the second erases from there to the end of the screen.
    const std::string before = "\x1b[4F\x1b[J";
    // Must come before the subtraction below, which would wrap round to a huge position if the
    // line stood too near the beginning.
    ASSERT_GE(at, before.size());
    EXPECT_EQ(terminal.substr(at - before.size(), before.size()), before) << "the panel was not erased first";
    EXPECT_EQ(terminal.compare(at + 5, frameTop.size(), frameTop), 0) << "the panel was not drawn again below";
  }
  EXPECT_EQ(lines, 5U);
  // Every frame is drawn whole: four lines, each ending with "erase to the end of the line".
  const std::vector<Screen> screens = screensOf(terminal);
  ASSERT_FALSE(screens.empty());
  EXPECT_TRUE(inOrder(screens, {screen("Temp: 22 \u00B0C", "Send to Cloud", GREEN)})) << describe(screens);
}

// ---- the LED --------------------------------------------------------------------------------------------

class LedTest : public ConnectedTest {
 protected:
  // Gives every LED test a connected program that has shown its first reading, so that the LED
  // topic is tried on a running main loop. A failed wait here is fatal, and GoogleTest then skips
  // the test's body.
  void SetUp() override {
    ConnectedTest::SetUp();
    program_ = start(0);
    ASSERT_TRUE(waitUntil([&] { return state().rows.size() == 2 && state().rows[0].rfind("Temp: ", 0) == 0; }, 30s))
        << program_->errors();
  }

  // Publishes and waits until the LED pin is at `level`.
  bool switchTo(const char* payload, int level) {
    // False as well when the message could not be published; the pin is then not waited for.
    return publish(*broker_, "LUCE", payload) && waitUntil([&] { return state().gpioLevel == level; }, 10s);
  }

  // Declared in the derived fixture, so it is destroyed before the broker, the cloud and the
  // directory of the base classes: the program goes before what it depends on.
  std::unique_ptr<Program> program_;
};

TEST_F(LedTest, OnAndOffOnLuceDriveThePinOtherMessagesAreOnlyPrinted) {
  EXPECT_EQ(state().gpioLevel, 0);
  ASSERT_TRUE(switchTo("ON", 1));
  ASSERT_TRUE(switchTo("OFF", 0));
  // Close misses, one by one: lower case, an empty message, a trailing space, a topic in lower
  // case, a topic one level deeper, and a terminal control sequence. The last also marks the end,
  // as its text is awaited below.
  for (const auto& [topic, payload] : std::vector<std::pair<std::string, std::string>>{
           {"LUCE", "on"}, {"LUCE", ""}, {"LUCE", "ON "}, {"luce", "ON"}, {"LUCE/1", "ON"}, {"LUCE", "\x1b[2Jx"}}) {
    ASSERT_TRUE(publish(*broker_, topic, payload));
  }
  ASSERT_TRUE(waitForReadings(3));
  EXPECT_EQ(state().gpioLevel, 0);
  // An empty message prints nothing; other topics never reach the program; control bytes come out escaped.
  ASSERT_TRUE(waitUntil([&] { return program_->output().find("x \n") != std::string::npos; }, 10s));
  program_->stop();
  // Each line is the message, a space and a newline, so "ON " comes out with two spaces. Five of
  // the eight messages appear: the empty one and the two on other topics leave no trace. The
  // escape byte is printed as the four characters \\x1b.
  EXPECT_EQ(program_->output(), "ON \nOFF \non \nON  \n\\x1b[2Jx \n");
}

TEST_F(LedTest, ReadingsTheCloudDoesNotTakeShowCloudErrorInRed) {
  devcloud_->stop();
  // The state is read while passes go on: wait for the screen rather than look at one moment of it.
  EXPECT_TRUE(waitUntil(
      [&] {
        // One snapshot for both conditions, so the text and the colour belong to the same moment.
        const BoardState shown = state();
        return shown.rows.size() == 2 && shown.rows[1] == visible("Cloud Error") && shown.color == RED;
      },
      10s));
  ASSERT_TRUE(switchTo("ON", 1)) << "the LED is switched whatever the cloud does";
}

TEST_F(LedTest, OnStillWorksAfterTheBrokerRestarts) {
  // The broker goes away while the program is connected, unlike the start without a broker, which
  // ends the program.
  broker_->stop();
  ASSERT_TRUE(waitForReadings(3)) << "the main loop goes on without the broker";
  broker_->start();
  // The program reconnects on its own within a few seconds; until it has subscribed again, messages are lost.
  EXPECT_TRUE(waitUntil([&] { return publish(*broker_, "LUCE", "ON") && state().gpioLevel == 1; }, 20s))
      << program_->errors();
  program_->stop();
  // The log says both, once each, and how the program ended.
  const std::string log = program_->errors();
  // The first text stops before the port, which differs from run to run. The later search from at
  // + 1 finds a repetition, such as a message logged at every failed attempt to reconnect.
  for (const char* line : {"skyrelay: lost the broker link to 127.0.0.1:", "skyrelay: the broker link is back\n",
                           "skyrelay: stopped by SIGTERM\n"}) {
    const std::size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << line << " in\n" << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << line << " twice in\n" << log;
  }
}

}  // namespace
}  // namespace gateway_test
