// heatpanel run as a process on the simulated board: scripted readings in, rows and colours out through the
// state file; the exit statuses of the failure paths.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "temp_dir.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

// The default value is also the result when the pipe or the fork fails, so a test that expects an
// exact status fails instead of passing by accident.
struct Outcome {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string standardError;
};

// The environment of this process without the settings the program reads, plus `settings`.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& settings) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // rfind with position 0 compares only the start of the text, which makes it a prefix test.
    // "TELORA_BOARD" thus also removes TELORA_BOARD_STATE and TELORA_BOARD_CONTROL, so settings
    // from the shell that started the tests cannot reach the program or appear twice.
    if (text.rfind("TELORA_BOARD", 0) != 0 && text.rfind("HEATPANEL_", 0) != 0) {
      environment.push_back(text);
    }
  }
  for (const auto& [name, value] : settings) {
    environment.push_back(name + "=" + value);
  }
  return environment;
}

// Runs the program in `directory` and waits for it; its standard error is collected through a pipe.
Outcome runHeatpanel(const std::string& directory, const std::map<std::string, std::string>& settings) {
  // The strings and the pointer list are built before the fork, leaving the child with plain
  // system calls only. The vector must not change once pointers are taken from it, because a
  // reallocation would leave them dangling.
  std::vector<std::string> environment = environmentWith(settings);
  std::vector<char*> environmentPointers;
  for (auto& entry : environment) {
    environmentPointers.push_back(entry.data());
  }
  // execve finds the end of the list by this null pointer.
  environmentPointers.push_back(nullptr);
  // The child changes directory before it executes the program, so a relative path here would be
  // resolved inside the test's directory.
  std::string program = HEATPANEL_PROGRAM;
  char* arguments[] = {program.data(), nullptr};

  int errorPipe[2];
  if (::pipe(errorPipe) != 0) {
    return {};
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(errorPipe[1], STDERR_FILENO);
    ::close(errorPipe[0]);
    ::close(errorPipe[1]);
    // A failed chdir or execve ends the child with 127, which no test here expects. _exit skips
    // the exit handlers and stdio buffers inherited from the test process, which would otherwise
    // run or be written a second time.
    if (::chdir(directory.c_str()) == 0) {
      ::execve(program.c_str(), arguments, environmentPointers.data());
    }
    ::_exit(127);
  }
  ::close(errorPipe[1]);
  Outcome outcome;
  char buffer[4096];
  // Reading to the end comes before waitpid: a child that filled the pipe while nobody read it
  // would block, and the wait would not return. The end is seen only because the parent has closed
  // its own copy of the write end above.
  for (ssize_t count; (count = ::read(errorPipe[0], buffer, sizeof buffer)) > 0;) {
    outcome.standardError.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(errorPipe[0]);
  int status = 0;
  // The test for a positive child comes first because waitpid with -1, the result of a failed
  // fork, would wait for any child. A program killed by a signal fails WIFEXITED and keeps status
  // -1.
  if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    outcome.status = WEXITSTATUS(status);
  }
  return outcome;
}

using JsonHolder = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// What the state file says the devices show.
struct Shown {
  std::vector<std::string> opened;
  std::vector<std::string> rows;
  std::vector<int> color;
  std::map<std::string, std::map<std::string, double>> settings;  // device -> what it was opened with
  // The counts start at -1, which no real count can equal, so a state file that could not be read
  // does not look like a run with 0 readings.
  long ledSwitchedOn = -1;
  long readings = -1;
};

// A missing array gives an empty list, since the cJSON loop accepts null. An element that is not a
// string becomes "?", which keeps the positions of the others and shows up in a comparison.
std::vector<std::string> texts(const cJSON* array) {
  std::vector<std::string> values;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, array) { values.emplace_back(cJSON_IsString(item) ? item->valuestring : "?"); }
  return values;
}

Shown readState(const std::string& path) {
  JsonHolder json(cJSON_Parse(readFile(path).c_str()), cJSON_Delete);
  Shown shown;
  if (!json) {
    // ASSERT macros return without a value and so cannot be used in a function that returns one.
    // This records the failure and hands back the defaults.
    ADD_FAILURE() << "no state file at " << path;
    return shown;
  }
  shown.opened = texts(cJSON_GetObjectItemCaseSensitive(json.get(), "opened"));
  shown.rows = texts(cJSON_GetObjectItemCaseSensitive(json.get(), "rows"));
  const cJSON* component = nullptr;
  cJSON_ArrayForEach(component, cJSON_GetObjectItemCaseSensitive(json.get(), "color")) {
    shown.color.push_back(component->valueint);
  }
  const cJSON* device = nullptr;
  cJSON_ArrayForEach(device, cJSON_GetObjectItemCaseSensitive(json.get(), "settings")) {
    const cJSON* setting = nullptr;
    // Inside an object, string holds the member's name, so the outer key is the device and the
    // inner one the setting.
    cJSON_ArrayForEach(setting, device) { shown.settings[device->string][setting->string] = setting->valuedouble; }
  }
  shown.ledSwitchedOn =
      static_cast<long>(cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(json.get(), "led_switched_on")));
  shown.readings = static_cast<long>(cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(json.get(), "readings")));
  return shown;
}

// The order matters: tests compare it with the "opened" list element by element.
const std::vector<std::string> ALL_DEVICES = {"button", "led", "temperature", "lcd"};

// One program run in a fresh directory with the given control file and number of readings.
class HeatpanelProcess {
 public:
  // Writes the control file, builds the standard environment and starts the program. State and
  // control files lie in this object's own directory, so a state file found there comes from this
  // object's runs.
  Outcome run(const std::string& control, long readings, std::map<std::string, std::string> more = {}) {
    writeFile(dir.file("control.json"), control);
    std::map<std::string, std::string> environment = {{"TELORA_BOARD", "simulated"},
                                                      {"TELORA_BOARD_STATE", statePath()},
                                                      {"TELORA_BOARD_CONTROL", dir.file("control.json")},
                                                      {"HEATPANEL_READINGS", std::to_string(readings)},
                                                      {"HEATPANEL_INTERVAL_MS", "0"}};
    // Applied last, so an entry in more replaces a standard one. One settings test uses this to
    // turn TELORA_BOARD from "simulated" into "linux".
    for (auto& [name, value] : more) environment[name] = value;
    return runHeatpanel(dir.path().string(), environment);
  }
  std::string statePath() const { return dir.file("state.json"); }
  // The line the program starts with on this simulated board.
  std::string startLine() const {
    // Successful runs are compared with this line as their whole standard error, so any additional
    // message makes those tests fail.
    return "heatpanel: board simulated (state " + statePath() + ", control " + dir.file("control.json") + ")\n";
  }

  TempDir dir;
};

// One stopping point of the script: how many readings to take, then the rows and the colour
// expected after the last of them. The rows are written out to the full 16 visible characters.
struct ScriptCase {
  long readings;
  const char* row0;
  const char* row1;
  std::vector<int> color;
};

// GoogleTest finds this function through the parameter's type and prints its text in messages, in
// place of the object's raw bytes.
void PrintTo(const ScriptCase& c, std::ostream* out) { *out << c.readings << "_readings"; }

class ScriptedReadingsTest : public ::testing::TestWithParam<ScriptCase> {};

// The script 22, 25, 20, then 24 with the button held, stopped after each reading in turn. The second row is
// 17 characters, so its last trailing space lies past the visible 16.
TEST_P(ScriptedReadingsTest, RowsAndColourAfterEachReading) {
  HeatpanelProcess process;
  const Outcome outcome =
      process.run(R"({"temperature": [22, 25, 20, 24], "button": [false, false, false, true]})", GetParam().readings);
  // An ASSERT, because after a failed run the state file may be absent and the checks below would
  // only add noise. The program's own error text is shown with the failure.
  ASSERT_EQ(outcome.status, 0) << outcome.standardError;
  EXPECT_EQ(outcome.standardError, process.startLine());
  const Shown shown = readState(process.statePath());
  EXPECT_EQ(shown.opened, ALL_DEVICES);
  EXPECT_EQ(shown.rows, (std::vector<std::string>{GetParam().row0, GetParam().row1}));
  EXPECT_EQ(shown.color, GetParam().color);
  EXPECT_EQ(shown.readings, GetParam().readings);
  EXPECT_EQ(shown.ledSwitchedOn, GetParam().readings) << "one blink per reading";
}

// The minimum and maximum follow the readings: 22/22, 22/25, then 20/25. At the fourth reading the
// button is held and both restart from the current 24, dropping 20 and 25. In the colours, red and
// green rise and blue falls with the temperature: 20 gives 39, 9, 215 and 25 gives 137, 34, 117.
INSTANTIATE_TEST_SUITE_P(Sequence, ScriptedReadingsTest,
                         ::testing::Values(ScriptCase{1, "Temp 22         ", "Min 22 Max 22   ", {78, 19, 176}},
                                           ScriptCase{2, "Temp 25         ", "Min 22 Max 25   ", {137, 34, 117}},
                                           ScriptCase{3, "Temp 20         ", "Min 20 Max 25   ", {39, 9, 215}},
                                           ScriptCase{4, "Temp 24         ", "Min 24 Max 24   ", {117, 29, 137}}));

// The reading drops from "Temp 100" to "Temp 9", so without trailing spaces the old digits would
// remain on the display. The script also covers a negative minimum, a three-digit maximum and a
// cold reading whose colour is pure blue.
TEST(HeatpanelProcessTest, TrailingSpacesCoverTheLongerPreviousText) {
  HeatpanelProcess process;
  ASSERT_EQ(process.run(R"({"temperature": [100, -5, 9]})", 3).status, 0);
  const Shown shown = readState(process.statePath());
  EXPECT_EQ(shown.rows, (std::vector<std::string>{"Temp 9          ", "Min -5 Max 100  "}));
  EXPECT_EQ(shown.color, (std::vector<int>{0, 0, 255}));
}

TEST(HeatpanelProcessTest, OpensEachDeviceWhereTheBoardHasIt) {
  HeatpanelProcess process;
  ASSERT_EQ(process.run("{}", 1).status, 0);
  // Whole maps are compared, so an additional device or setting fails as well as a wrong value.
  // The state file holds plain numbers: 0x3E is read back as 62 and 0x62 as 98.
  const std::map<std::string, std::map<std::string, double>> expected = {
      {"button", {{"pin", 4}}},
      {"led", {{"pin", 3}}},
      {"temperature", {{"pin", 0}, {"scale", 1.0}}},
      {"lcd", {{"bus", 0}, {"address", 0x3E}, {"rgb_address", 0x62}}},
  };
  EXPECT_EQ(readState(process.statePath()).settings, expected);
}

TEST(HeatpanelProcessTest, WithoutSettingsUsesTheWorkingDirectoryAndTheWave) {
  TempDir dir;
  // Calls runHeatpanel directly because HeatpanelProcess::run always names a state and a control
  // file, and this test is about leaving both out. The state then appears as board-state.json in
  // the working directory, and the first reading without a script is 22.
  const Outcome outcome =
      runHeatpanel(dir.path().string(), {{"TELORA_BOARD", "simulated"}, {"HEATPANEL_READINGS", "1"}});
  ASSERT_EQ(outcome.status, 0) << outcome.standardError;
  EXPECT_EQ(readState(dir.file("board-state.json")).rows[0], "Temp 22         ");
}

// A platform type for the control file and the exit status it must lead to: 0 for a normal run, 10
// for a refusal.
struct PlatformCase {
  int platformType;
  int status;
};

void PrintTo(const PlatformCase& c, std::ostream* out) { *out << "type_" << c.platformType; }

class PlatformTest : public ::testing::TestWithParam<PlatformCase> {};

// The expected status selects the checks: a refusal must print its one line and open nothing,
// while an accepted type must complete its single reading.
TEST_P(PlatformTest, OnlyTheFirstThreeTypesRun) {
  HeatpanelProcess process;
  const Outcome outcome = process.run("{\"platform_type\": " + std::to_string(GetParam().platformType) + "}", 1);
  EXPECT_EQ(outcome.status, GetParam().status);
  if (GetParam().status == 10) {
    EXPECT_EQ(outcome.standardError, "Unsupported platform, exiting\n");
    // The simulator writes its state file as soon as a device opens: none did.
    EXPECT_FALSE(std::filesystem::exists(process.statePath()));
  } else {
    EXPECT_EQ(readState(process.statePath()).readings, 1);
  }
}

// The cases sit on both sides of the accepted range: 0 to 2 run, while 3 just above, -1 just below
// and 98 far outside are refused.
INSTANTIATE_TEST_SUITE_P(Types, PlatformTest,
                         ::testing::Values(PlatformCase{0, 0}, PlatformCase{1, 0}, PlatformCase{2, 0},
                                           PlatformCase{3, 10}, PlatformCase{-1, 10}, PlatformCase{98, 10}));

// The device that is to fail and the way it does so, both passed to the simulator through the
// control file's "fail" member.
struct FailureCase {
  const char* device;
  const char* how;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.device << "_" << c.how; }

class DeviceFailureTest : public ::testing::TestWithParam<FailureCase> {};

// A driver that throws counts as a missing device; all four are still attempted, in order, before the check.
TEST_P(DeviceFailureTest, AnyMissingDeviceEndsWithStatus99) {
  HeatpanelProcess process;
  // For button and throw the pieces join to {"fail": {"button": "throw"}}.
  const Outcome outcome =
      process.run(std::string(R"({"fail": {")") + GetParam().device + "\": \"" + GetParam().how + "\"}}", 1);
  EXPECT_EQ(outcome.status, 99);
  EXPECT_EQ(outcome.standardError, "Can't create all objects, exiting\n");
  // Removing the failed device from the full list keeps the order of the rest. For "led" the
  // expected list is button, temperature, lcd, which proves that opening went on after the
  // failure.
  std::vector<std::string> others = ALL_DEVICES;
  others.erase(std::find(others.begin(), others.end(), GetParam().device));
  const Shown shown = readState(process.statePath());
  EXPECT_EQ(shown.opened, others);
  // The program gives up before taking its first reading.
  EXPECT_EQ(shown.readings, 0);
}

// Both kinds of failure are tried for each of the four devices, because they must end in the same
// status and message.
INSTANTIATE_TEST_SUITE_P(Devices, DeviceFailureTest,
                         ::testing::Values(FailureCase{"button", "throw"}, FailureCase{"button", "missing"},
                                           FailureCase{"led", "throw"}, FailureCase{"led", "missing"},
                                           FailureCase{"temperature", "throw"}, FailureCase{"temperature", "missing"},
                                           FailureCase{"lcd", "throw"}, FailureCase{"lcd", "missing"}));

// The settings file names the backend; what it cannot be used for stops the program at once with status 2
// and one line naming the file and the member.
TEST(HeatpanelSettingsTest, TheSettingsFileChoosesTheSimulatedBoard) {
  // The environment asks for "linux" and the file for "simulated". The simulated start line shows
  // that the file wins. The control file also gives the temperature as a single number here
  // instead of a list.
  HeatpanelProcess process;
  writeFile(process.dir.file("heatpanel.json"), R"({"board": {"backend": "simulated"}})");
  const Outcome outcome =
      process.run(R"({"temperature": 23})", 1,
                  {{"TELORA_BOARD", "linux"}, {"HEATPANEL_SETTINGS", process.dir.file("heatpanel.json")}});
  ASSERT_EQ(outcome.status, 0) << outcome.standardError;
  EXPECT_EQ(outcome.standardError, process.startLine());
  EXPECT_EQ(readState(process.statePath()).rows[0], "Temp 23         ");
}

// A faulty settings file and the part of the message that follows the file's path. The name labels
// the case in test output.
struct SettingsCase {
  const char* name;
  const char* text;  // null: no file at all
  const char* error;
};

void PrintTo(const SettingsCase& c, std::ostream* out) { *out << c.name; }

class HeatpanelBadSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(HeatpanelBadSettingsTest, EndsWithStatus2AndOneLine) {
  HeatpanelProcess process;
  const std::string path = process.dir.file("heatpanel.json");
  // A null text leaves the path without a file, which is the "missing" case. An empty text would
  // create an empty file instead.
  if (GetParam().text != nullptr) writeFile(path, GetParam().text);
  const Outcome outcome = process.run("{}", 1, {{"HEATPANEL_SETTINGS", path}});
  EXPECT_EQ(outcome.status, 2);
  // The complete line is compared, so rewording a message in the program means changing the
  // matching case below.
  EXPECT_EQ(outcome.standardError, "heatpanel: settings file " + path + " " + GetParam().error + "\n");
  EXPECT_FALSE(std::filesystem::exists(process.statePath())) << "no device was opened";
}

// The cases run from a file that is absent, through bad syntax and unknown names, to values of the
// wrong type or range. 0x100 is 256 and lies above 0x77. In "0x 5" and "0x+5" the digit alone
// would be a valid address, so these two check that a space or a sign after the prefix is refused.
INSTANTIATE_TEST_SUITE_P(
    Files, HeatpanelBadSettingsTest,
    ::testing::Values(
        SettingsCase{"missing", nullptr, "cannot be read: No such file or directory"},
        SettingsCase{"not_json", "{", "is not valid JSON"},
        SettingsCase{"unknown_member", R"({"boards": {}})", "has an unknown member \"boards\""},
        SettingsCase{"unknown_backend", R"({"board": {"backend": "gpio"}})",
                     "\"board.backend\" names an unknown backend \"gpio\" (this build has simulated, linux)"},
        SettingsCase{"wrong_type", R"({"board": {"led": {"line": "4"}}})",
                     "\"board.led.line\" must be a whole number from 0 to 65535"},
        SettingsCase{"bad_address", R"({"board": {"lcd": {"address": "0x100"}}})",
                     "\"board.lcd.address\" must be an I2C address from 0x03 to 0x77, a number or a text such as "
                     "\"0x3e\""},
        SettingsCase{"address_with_a_space", R"({"board": {"lcd": {"backlight_address": "0x 5"}}})",
                     "\"board.lcd.backlight_address\" must be an I2C address from 0x03 to 0x77, a number or a text "
                     "such as \"0x3e\""},
        SettingsCase{"address_with_a_sign", R"({"board": {"lcd": {"address": "0x+5"}}})",
                     "\"board.lcd.address\" must be an I2C address from 0x03 to 0x77, a number or a text such as "
                     "\"0x3e\""}));

// A directory reads as no JSON and a pipe never ends (nor opens, until a writer comes): neither is read.
TEST(HeatpanelSettingsTest, OnlyARegularFileIsRead) {
  HeatpanelProcess process;
  const std::string pipe = process.dir.file("heatpanel.fifo");
  // Nothing ever opens this pipe for writing, so a program that simply opened it to read would
  // block. The test would then hang, as runHeatpanel has no time limit.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
  for (const std::string& path : {process.dir.path().string(), pipe}) {
    const Outcome outcome = process.run("{}", 1, {{"HEATPANEL_SETTINGS", path}});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.standardError, "heatpanel: settings file " + path + " is not a regular file\n");
  }
}

// Here the message names the variable in place of a file and member. The list of available
// backends reads the same as in the settings file case.
TEST(HeatpanelSettingsTest, AnUnknownBackendInTheEnvironmentIsRefusedToo) {
  HeatpanelProcess process;
  const Outcome outcome = process.run("{}", 1, {{"TELORA_BOARD", "wave"}});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.standardError,
            "heatpanel: TELORA_BOARD names an unknown backend \"wave\" (this build has simulated, linux)\n");
}

}  // namespace
