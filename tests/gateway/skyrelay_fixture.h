// The process tests' common ground: the board's fixed values, the settings file they write, a test directory
// the program runs in, and the readings devcloud stored for a board.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data_api.h"
#include "devcloud_harness.h"
#include "device_management.h"
#include "gateway_harness.h"
#include "telora.h"

namespace gateway_test {

using devcloud_test::TemporaryDirectory;
using namespace std::chrono_literals;

inline constexpr char BOARD_ID[] = "12-34-56-78-91-11";
inline constexpr char MQTT_USER[] = "relay";
inline constexpr char MQTT_PASSWORD[] = "mqtt password 7";

inline const std::vector<int> RED = {255, 0, 0};
inline const std::vector<int> GREEN = {0, 255, 0};
inline const std::vector<int> WHITE = {255, 255, 255};

// A row as the display shows it: the first 16 characters, padded with spaces.
inline std::string visible(const std::string& text) {
  std::string row;
  int characters = 0;
  for (const char byte : text) {
    const bool continuation = (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
    if (!continuation && characters == 16) {
      break;
    }
    characters += continuation ? 0 : 1;
    row += byte;
  }
  return row + std::string(static_cast<std::size_t>(16 - characters), ' ');
}

inline Screen screen(const std::string& top, const std::string& bottom, const std::vector<int>& color) {
  return {visible(top), visible(bottom), color};
}

inline std::string settingsText(int port, const std::string& password = MQTT_PASSWORD) {
  return std::string(R"({"mqtt_user": ")") + MQTT_USER + R"(", "mqtt_password": ")" + password +
         R"(", "cloud_user": ")" + Cloud::USER + R"(", "cloud_password": ")" + Cloud::PASSWORD + R"(", "mqtt_port": )" +
         std::to_string(port) + "}";
}

// The settings text with more members.
inline std::string withMembers(const std::string& settings, const std::string& members) {
  return settings.substr(0, settings.rfind('}')) + ", " + members + "}";
}

class SkyrelayTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return directory_.path() + "/" + name; }

  void settings(const std::string& text, int mode = 0600) { writeFile(file("skyrelay.json"), text, mode); }
  void control(const std::string& text) { writeFile(file("board-control.json"), text); }
  // A configuration the library would start with (no cloud answers there), its stores in the directory.
  void libraryConfiguration() {
    writeFile(file("config.json"), R"({"isSecure": true, "host": "127.0.0.1:1", "store_path": "./", "apipath": {}})");
  }

  // Runs the program in the test's directory; `passes` 0 runs the main loop for ever. At the default pace
  // a pass lasts a quarter of a second, time enough for the cloud to answer before the pass's wait ends.
  // `extra` adds to its environment; `where` is another directory to run it in, with its own files.
  std::unique_ptr<Program> start(long passes, Program::Errors errors = Program::Errors::Pipe,
                                 const std::string& waitScale = "4",
                                 const std::map<std::string, std::string>& extra = {}, std::string where = "") {
    where = where.empty() ? directory_.path() : where;
    std::map<std::string, std::string> environment = {{"TELORA_BOARD_STATE", where + "/board-state.json"},
                                                      {"TELORA_BOARD_CONTROL", where + "/board-control.json"},
                                                      {"SKYRELAY_SETTINGS", where + "/skyrelay.json"},
                                                      {"SKYRELAY_WAIT_SCALE", waitScale}};
    if (passes > 0) {
      environment["SKYRELAY_PASSES"] = std::to_string(passes);
    }
    environment.insert(extra.begin(), extra.end());
    return std::make_unique<Program>(SKYRELAY_PROGRAM, where, environment, errors);
  }

  BoardState state() const { return readState(file("board-state.json")); }

  // Waits until the program is in its main loop and has taken `more` readings beyond those taken now.
  bool waitForReadings(long more) {
    const long target = std::max(state().readings, 0L) + more;
    return waitUntil([&] { return state().readings >= target; }, 20s);
  }

  TemporaryDirectory directory_;
};

// A broker, a devcloud with the user and account, and the settings for both.
class ConnectedTest : public SkyrelayTest {
 protected:
  void SetUp() override {
    broker_ = std::make_unique<Broker>(directory_.path(), MQTT_USER, MQTT_PASSWORD);
    cloud_ = std::make_unique<Cloud>(directory_.path());
    devcloud_ = std::make_unique<devcloud_test::DevcloudProcess>(directory_.path());
    settings(settingsText(broker_->port()));
  }

  // A directory of its own for one more board on the same broker and cloud: its store directory, the
  // library's configuration naming it, and its settings with these members added. Its path.
  std::string boardOfItsOwn(const std::string& id, const std::string& members) {
    const std::string where = file(id);
    std::filesystem::create_directories(where + "/telora-store");
    std::string config = readFile(file("config.json"));
    const std::string stores = file("telora-store/");
    const std::size_t at = config.find(stores);
    EXPECT_NE(at, std::string::npos) << config;
    if (at != std::string::npos) config.replace(at, stores.size(), where + "/telora-store/");
    writeFile(where + "/config.json", config);
    writeFile(where + "/skyrelay.json", withMembers(settingsText(broker_->port()), members));
    return where;
  }

  std::unique_ptr<Broker> broker_;
  std::unique_ptr<Cloud> cloud_;
  std::unique_ptr<devcloud_test::DevcloudProcess> devcloud_;
};

// The stored values of the board's sensor, read back with the user token the program left in the store.
inline std::string storedReadings(const std::string& directory, std::int64_t since,
                                  const std::string& deviceId = BOARD_ID) {
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(directory);
  telora::configurations = telora::Configurations{};
  telora::sensorsList.clear();
  telora::telora_init();
  auto window = telora::createRetrieveDataObject(since - 60, telora::getCurrentTimeInSeconds() + 60);
  telora::addSensorName(telora::addDeviceId(window.get(), deviceId), "temperatura");
  const std::string answer = telora::retrieveData(window.get()).value_or("");
  telora::telora_cleanup();
  std::filesystem::current_path(previous);
  return answer;
}

// One stored point of the board's sensor.
struct StoredPoint {
  std::int64_t time_ms;
  std::string value;
};

// Every stored point of the board's sensor since `since` (seconds), oldest first.
inline std::vector<StoredPoint> storedPoints(const std::string& directory, std::int64_t since) {
  devcloud_test::Json answer(cJSON_Parse(storedReadings(directory, since).c_str()));
  std::vector<StoredPoint> points;
  const cJSON* series = cJSON_GetObjectItem(cJSON_GetObjectItem(answer.get(), "data"), "series");
  const cJSON* entry = nullptr;
  cJSON_ArrayForEach(entry, series) {
    const cJSON* point = nullptr;
    cJSON_ArrayForEach(point, cJSON_GetObjectItem(entry, "points")) {
      points.push_back(
          {static_cast<std::int64_t>(devcloud_test::number(point, "ts")), devcloud_test::text(point, "value")});
    }
  }
  std::stable_sort(points.begin(), points.end(),
                   [](const StoredPoint& a, const StoredPoint& b) { return a.time_ms < b.time_ms; });
  return points;
}

// The values of the points, in the order stored points are retrieved (by time).
inline std::vector<std::string> valuesOf(const std::vector<StoredPoint>& points) {
  std::vector<std::string> values;
  for (const StoredPoint& point : points) {
    values.push_back(point.value);
  }
  return values;
}

}  // namespace gateway_test
