// The gateway over months: a clock that is wrong at boot, settings reloaded on SIGHUP, the metrics file,
// and boards that share one broker.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "metrics_check.h"
#include "skyrelay_fixture.h"

namespace gateway_test {
namespace {

// The values "from" to "to" as the control file's list of temperatures, one a reading.
std::string temperatures(int from, int to) {
  std::string list = R"({"temperature": [)";
  for (int value = from; value <= to; ++value) {
    list += (value > from ? "," : "") + std::to_string(value);
  }
  return list + "]}";
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The value of the sample line that begins with `series`, or -1.
double sampleOf(const std::string& text, const std::string& series) {
  const std::string::size_type at = text.find("\n" + series + " ");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + series.size() + 2));
}

class OperationsTest : public ConnectedTest {
 protected:
  void hangUp(Program& program) { ASSERT_EQ(::kill(program.pid(), SIGHUP), 0); }
  bool saysSoon(Program& program, const std::string& words) {
    return waitUntil([&] { return program.errors().find(words) != std::string::npos; }, 20s);
  }
};

// A board that boots with its clock an hour behind the newest reading it stored: nothing goes out stamped
// with that clock, the screen says "Cloud Error" meanwhile, and once the clock is right every reading is
// stored with the time it was taken, within a second.
TEST_F(OperationsTest, ABoardThatBootsWithItsClockAnHourBehindSendsNothingStampedWrong) {
  control(temperatures(1, 3));
  ASSERT_EQ(start(3)->wait(60s), 0);
  ASSERT_TRUE(std::filesystem::exists(file("telora-store/skyrelay-clock.json"))) << "the newest time is kept";

  const std::string clock = file("test-clock.json");
  writeFile(clock, R"({"shift_s": -3600})");
  control(temperatures(101, 400));
  std::filesystem::remove(file("board-state.json"));
  const std::int64_t booted = nowMs();
  auto program = start(0, Program::Errors::Pipe, "4", {{"SKYRELAY_CLOCK_FILE", clock}});
  // When each reading of this run was taken, by the clock of the test, as the board's state file shows it.
  std::map<int, std::int64_t> takenAt;
  std::set<std::string> shown;  // what row 1 said meanwhile
  const auto watch = [&](std::chrono::milliseconds length) {
    const auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end) {
      const BoardState now = state();
      if (now.readings > 0 && takenAt.count(100 + static_cast<int>(now.readings)) == 0) {
        takenAt[100 + static_cast<int>(now.readings)] = nowMs();
      }
      if (now.rows.size() == 2) {
        shown.insert(now.rows[1]);
      }
      std::this_thread::sleep_for(5ms);
    }
  };
  ASSERT_TRUE(waitUntil([&] { return state().readings >= 1; }, 30s)) << program->errors();
  watch(1500ms);
  EXPECT_EQ(shown.count(visible("Cloud Error")), 1U);
  EXPECT_EQ(shown.count(visible("Send to Cloud")), 0U) << "while the clock is wrong";
  EXPECT_TRUE(storedPoints(directory_.path(), booted / 1000 - 7200).size() == 3U) << "only the first run's";
  writeFile(clock, R"({"shift_s": 0})");
  watch(1500ms);
  ASSERT_TRUE(waitUntil([&] { return state().rows.at(1) == visible("Send to Cloud"); }, 10s));
  program->stop();

  const std::vector<StoredPoint> points = storedPoints(directory_.path(), booted / 1000 - 7200);
  std::size_t checked = 0;
  for (const StoredPoint& point : points) {
    const int value = std::stoi(point.value);
    if (value < 100) {
      continue;
    }
    EXPECT_GE(point.time_ms, booted - 1000) << "reading " << value << " stamped with the wrong clock";
    const auto taken = takenAt.find(value);
    if (taken != takenAt.end()) {
      EXPECT_NEAR(static_cast<double>(point.time_ms), static_cast<double>(taken->second), 1000) << value;
      ++checked;
    }
  }
  EXPECT_GE(checked, 8U) << "readings taken while held and after";
  const std::string errors = program->errors();
  EXPECT_NE(errors.find("earlier than the newest reading already stored"), std::string::npos) << errors;
  EXPECT_TRUE(std::regex_search(errors, std::regex("the clock is right again \\([^)]*\\) after [0-9]+ s: [0-9]+ "
                                                   "readings held are stamped with the time since each was taken")))
      << errors;
}

// With "clock": "synchronized", readings wait for the kernel's word too, then go with their own times.
TEST_F(OperationsTest, WithTheSynchronizedClockReadingsWaitForTheKernelsWord) {
  settings(withMembers(settingsText(broker_->port()), R"("clock": "synchronized")"));
  const std::string clock = file("test-clock.json");
  writeFile(clock, R"({"synchronized": false})");
  control(temperatures(1, 400));
  const std::int64_t started = nowMs();
  auto program = start(0, Program::Errors::Pipe, "4", {{"SKYRELAY_CLOCK_FILE", clock}});
  ASSERT_TRUE(saysSoon(*program, "the kernel does not report the clock synchronized: readings are held"))
      << program->errors();
  ASSERT_TRUE(waitForReadings(3));
  EXPECT_TRUE(storedPoints(directory_.path(), started / 1000).empty()) << "nothing sent while held";
  writeFile(clock, R"({"synchronized": true})");
  ASSERT_TRUE(saysSoon(*program, "the clock is right again")) << program->errors();
  ASSERT_TRUE(waitUntil([&] { return storedPoints(directory_.path(), started / 1000).size() >= 4; }, 20s));
  program->stop();
  const std::vector<StoredPoint> points = storedPoints(directory_.path(), started / 1000);
  ASSERT_FALSE(points.empty());
  EXPECT_EQ(points.front().value, "1") << "the first reading, held, goes first";
  EXPECT_GE(points.front().time_ms, started);
  for (std::size_t i = 1; i < points.size(); ++i) {
    EXPECT_GE(points[i].time_ms - points[i - 1].time_ms, 150) << "each with the time it was taken";
  }
}

// SIGHUP reads the settings again: a file broken on purpose is refused with its reason and changes nothing;
// a good one is taken, with the settings that need a restart named and kept; the metrics file passes
// Prometheus' checks, and its counters never go backwards across the reloads.
TEST_F(OperationsTest, AReloadTakesWhatItCanRefusesABrokenFileAndKeepsTheCounters) {
  const std::string metrics = file("skyrelay.prom");
  const std::string good = withMembers(settingsText(broker_->port()), R"("metrics_file": ")" + metrics + "\"");
  settings(good);
  control(temperatures(1, 400));
  auto program = start(0);
  ASSERT_TRUE(waitForReadings(3)) << program->errors();
  const auto taken = [&] { return sampleOf(readFile(metrics), "skyrelay_readings_taken_total"); };
  ASSERT_TRUE(waitUntil([&] { return taken() >= 3; }, 10s)) << readFile(metrics);
  const std::string text = readFile(metrics);
  EXPECT_EQ(metrics_check::problems(text, directory_.path()), "") << text;
  EXPECT_GE(sampleOf(text, "skyrelay_readings_accepted_total"), 1);
  EXPECT_EQ(sampleOf(text, "skyrelay_broker_connected"), 1);
  EXPECT_EQ(sampleOf(text, "skyrelay_clock_wrong"), 0);
  EXPECT_GE(sampleOf(text, R"(skyrelay_cloud_requests_total{outcome="success"})"), 1);
  EXPECT_GT(sampleOf(text, "skyrelay_last_accepted_reading_timestamp_seconds"), 1e9);

  double before = taken();
  settings("{\"mqtt_user\": \"relay\",");
  hangUp(*program);
  ASSERT_TRUE(saysSoon(*program, "reload refused: settings file " + file("skyrelay.json") +
                                     " is not valid JSON (near byte 21); the running settings stay"))
      << program->errors();
  ASSERT_TRUE(waitForReadings(2));
  EXPECT_TRUE(waitUntil([&] { return state().rows.at(1) == visible("Send to Cloud"); }, 10s));
  EXPECT_GE(taken(), before);

  before = taken();
  settings(withMembers(good, R"("device_id": "another-board", "queue_sync": 10, "clock": "synchronized")"));
  hangUp(*program);
  ASSERT_TRUE(saysSoon(*program, "settings reloaded from " + file("skyrelay.json"))) << program->errors();
  EXPECT_NE(program->errors().find("the settings file changes \"device_id\", which take effect only at a restart"),
            std::string::npos)
      << program->errors();
  ASSERT_TRUE(waitForReadings(3));
  EXPECT_GE(taken(), before);
  EXPECT_EQ(metrics_check::problems(readFile(metrics), directory_.path()), "");
  program->stop();
  EXPECT_EQ(readFile(file("telora-store/device_config.json")).find("another-board"), std::string::npos)
      << "the device stays the one it was";
}

// Two boards on one broker, each with its own topic prefix: each follows only its own LED commands, and
// publishes its readings and its discovery documents under its prefix.
TEST_F(OperationsTest, TwoBoardsWithPrefixesEachFollowOnlyTheirOwnLedCommands) {
  Subscriber northReadings(*broker_, "north/temperatura");
  Subscriber discovery(*broker_, "ha/switch/+/led/config");
  std::vector<std::unique_ptr<Program>> programs;
  for (const std::string id : {"north", "south"}) {
    const std::string where = boardOfItsOwn(
        id, R"("device_id": ")" + id + R"(", "topic_prefix": ")" + id + R"(/", "discovery_prefix": "ha")");
    writeFile(where + "/board-control.json", id == "north" ? R"({"temperature": 12})" : R"({"temperature": 34})");
    programs.push_back(start(0, Program::Errors::Pipe, "4", {}, where));
  }
  const auto gpio = [&](const std::string& id) { return readState(file(id + "/board-state.json")).gpioLevel; };
  ASSERT_TRUE(waitUntil([&] { return gpio("north") == 0 && gpio("south") == 0; }, 30s));
  ASSERT_TRUE(waitUntil([&] { return readState(file("south/board-state.json")).readings >= 2; }, 30s));
  ASSERT_TRUE(publish(*broker_, "north/LUCE", "ON"));
  ASSERT_TRUE(waitUntil([&] { return gpio("north") == 1; }, 10s));
  ASSERT_TRUE(publish(*broker_, "LUCE", "ON"));
  const long southNow = readState(file("south/board-state.json")).readings;
  ASSERT_TRUE(waitUntil([&] { return readState(file("south/board-state.json")).readings >= southNow + 3; }, 10s));
  EXPECT_EQ(gpio("south"), 0) << "neither north's command nor the bare topic reach south";
  ASSERT_TRUE(publish(*broker_, "south/LUCE", "ON"));
  ASSERT_TRUE(waitUntil([&] { return gpio("south") == 1; }, 10s));
  ASSERT_TRUE(publish(*broker_, "north/LUCE", "OFF"));
  ASSERT_TRUE(waitUntil([&] { return gpio("north") == 0; }, 10s));
  EXPECT_EQ(gpio("south"), 1);
  for (auto& program : programs) {
    program->stop();
  }
  ASSERT_FALSE(northReadings.messages().empty());
  for (const Message& message : northReadings.messages()) {
    EXPECT_EQ(message.payload, "12");
  }
  std::vector<std::string> commandTopics;
  for (const Message& message : discovery.messages()) {
    devcloud_test::Json document(cJSON_Parse(message.payload.c_str()));
    commandTopics.push_back(devcloud_test::text(document.get(), "command_topic"));
  }
  std::sort(commandTopics.begin(), commandTopics.end());
  commandTopics.erase(std::unique(commandTopics.begin(), commandTopics.end()), commandTopics.end());
  EXPECT_EQ(commandTopics, (std::vector<std::string>{"north/LUCE", "south/LUCE"}));
}

}  // namespace
}  // namespace gateway_test
