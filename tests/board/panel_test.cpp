// The display logic through fakes of the four devices: what reaches the LCD and LED, in which order.
#include "panel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Log = std::vector<std::string>;

// Fakes that write every call into one shared log, so the order across devices is visible.
// A reading of nothing stands for a sensor at a rail.
struct FakeSensor : board::TemperatureSensor {
  // Holds one entry for each call of value() or reading(). Both take from the front, and front()
  // on an empty deque is undefined, so a test must queue an entry before each cycle.
  std::deque<std::optional<int>> readings;
  int value() override {
    std::string why;
    // The reason is dropped and an empty reading becomes 0, so through value() a sensor at a rail
    // looks the same as a real 0.
    return reading(why).value_or(0);
  }
  std::optional<int> reading(std::string& why) override {
    const std::optional<int> now = readings.front();
    readings.pop_front();
    // With a temperature present the caller's string is left as it was.
    if (!now) why = "at the ground rail";
    return now;
  }
};

struct FakeButton : board::Button {
  bool held = false;
  bool pressed() override { return held; }
};

struct FakeLed : board::Led {
  explicit FakeLed(Log& log) : log(log) {}
  // A reference, so the log has to outlive the fake. In the initialiser log(log) the outer name is
  // this member and the inner one the parameter.
  Log& log;
  void on() override { log.push_back("led on"); }
  void off() override { log.push_back("led off"); }
};

struct FakeDisplay : board::Display {
  explicit FakeDisplay(Log& log) : log(log) {}
  Log& log;
  // Keeps the full text last written to a row, trailing blanks included. It is no model of the
  // LCD: the column is logged but plays no part here, and nothing is cut at sixteen characters.
  std::vector<std::string> rows{"", ""};
  heatpanel::Color color;
  int row = 0;

  void clear() override { log.push_back("clear"); }
  void setCursor(int newRow, int column) override {
    row = newRow;
    log.push_back("cursor " + std::to_string(newRow) + " " + std::to_string(column));
  }
  void write(std::string_view text) override {
    // Replaces the whole row instead of overwriting from the cursor. A row other than 0 or 1 makes
    // at() throw, which fails the test.
    rows.at(static_cast<std::size_t>(row)) = std::string(text);
    log.push_back("write " + std::string(text));
  }
  void setColor(std::uint8_t r, std::uint8_t g, std::uint8_t b) override {
    color = {r, g, b};
    log.push_back("color " + std::to_string(r) + " " + std::to_string(g) + " " + std::to_string(b));
  }
  void autoscrollOn() override { log.push_back("autoscroll on"); }
  void autoscrollOff() override { log.push_back("autoscroll off"); }
};

class PanelTest : public ::testing::Test {
 protected:
  // One reading cycle with the button held or not.
  void reading(std::optional<int> temperature, bool held = false) {
    // Reading and button are both in place before the update runs, so the cycle sees them
    // together.
    sensor.readings.push_back(temperature);
    button.held = held;
    heatpanel::temperature_update(sensor, button, led, lcd, state);
  }

  // Declared before led and lcd, which bind to it: members are initialised in the order of
  // declaration and destroyed in reverse.
  Log log;
  FakeSensor sensor;
  FakeButton button;
  FakeLed led{log};
  FakeDisplay lcd{log};
  // Carries the extremes from one reading() to the next within a test. GoogleTest builds a new
  // fixture for each test, so none starts with another's extremes.
  heatpanel::PanelState state;
};

TEST_F(PanelTest, FirstReadingWritesBothRowsBlinksThenColours) {
  reading(22);
  // The whole log is compared, so an extra call, such as a clear(), fails as much as a missing or
  // misplaced one. The four trailing blanks are part of the text.
  const Log expected = {"cursor 0 0", "write Temp 22    ", "cursor 1 0",     "write Min 22 Max 22    ",
                        "led on",     "led off",           "color 78 19 176"};
  EXPECT_EQ(log, expected);
}

struct Step {
  int temperature;
  bool held;
  const char* firstRow;
  const char* secondRow;
};

TEST_F(PanelTest, ExtremesFollowTheReadingsAndTheButtonResetsBoth) {
  // The steps build on each other: 25 raises the maximum and 20 lowers the minimum, then 24 with
  // the button held makes both 24, and 23 lowers the minimum again. The last step, 9 after 100,
  // moves neither extreme; its trailing blanks are what would cover the longer number on a real
  // row.
  const std::vector<Step> steps = {
      {22, false, "Temp 22    ", "Min 22 Max 22    "},    {25, false, "Temp 25    ", "Min 22 Max 25    "},
      {20, false, "Temp 20    ", "Min 20 Max 25    "},    {24, true, "Temp 24    ", "Min 24 Max 24    "},
      {23, false, "Temp 23    ", "Min 23 Max 24    "},    {-5, false, "Temp -5    ", "Min -5 Max 24    "},
      {100, false, "Temp 100    ", "Min -5 Max 100    "}, {9, false, "Temp 9    ", "Min -5 Max 100    "},
  };
  for (const Step& step : steps) {
    reading(step.temperature, step.held);
    EXPECT_EQ(lcd.rows[0], step.firstRow) << "reading " << step.temperature;
    EXPECT_EQ(lcd.rows[1], step.secondRow) << "reading " << step.temperature;
  }
}

// A reading without a temperature changes nothing shown, not even the extremes, and is said once a spell.
TEST_F(PanelTest, NoTemperatureLeavesEverythingAsItWasAndSaysSoOnce) {
  reading(22);
  reading(25);
  // Drops the calls of the first two cycles, so that the front of the log is the first call made
  // from here on.
  log.clear();
  ::testing::internal::CaptureStderr();
  reading(std::nullopt);
  // The button is held during a missing reading: this must neither reset the extremes nor print a
  // second message.
  reading(std::nullopt, true);
  reading(20);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "heatpanel: no temperature: at the ground rail\nheatpanel: the sensor gives temperatures again\n");
  EXPECT_EQ(lcd.rows[0], "Temp 20    ");
  EXPECT_EQ(lcd.rows[1], "Min 20 Max 25    ") << "the held button at a reading without a temperature reset nothing";
  EXPECT_EQ(log.front(), "cursor 0 0") << "nothing reached the devices before the temperature came back";
}

TEST_F(PanelTest, ButtonHeldAtTheFirstReadingSetsBothToIt) {
  // A negative first reading also shows that no extreme starts from 0: a maximum begun there would
  // read "Max 0".
  reading(-7, true);
  EXPECT_EQ(lcd.rows[1], "Min -7 Max -7    ");
}

struct ColourCase {
  int temperature;
  heatpanel::Color color;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ColourCase.
void PrintTo(const ColourCase& c, std::ostream* out) { *out << "reading_" << c.temperature; }

// PanelTest already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class ColourTableTest : public PanelTest, public ::testing::WithParamInterface<ColourCase> {};

// Every row of the scale truncates its components toward zero (19 gives 19.6, 4.9, 235.4, for example), so
// rounding anywhere would show here.
TEST_P(ColourTableTest, BacklightFollowsTheScale) {
  reading(GetParam().temperature);
  // Without int() an 8-bit component would be streamed as a character.
  EXPECT_EQ(lcd.color, GetParam().color) << "got " << int(lcd.color.r) << " " << int(lcd.color.g) << " "
                                         << int(lcd.color.b);
}

// The scale runs over thirteen steps from 18 to 31 and is flat outside: -5 and 0 give the colour
// of 18, and 100 that of 31. At 22, four steps up, red is 4 * 255 / 13 = 78.4, cut to 78.
INSTANTIATE_TEST_SUITE_P(
    Scale, ColourTableTest,
    ::testing::Values(ColourCase{-5, {0, 0, 255}}, ColourCase{0, {0, 0, 255}}, ColourCase{18, {0, 0, 255}},
                      ColourCase{19, {19, 4, 235}}, ColourCase{20, {39, 9, 215}}, ColourCase{21, {58, 14, 196}},
                      ColourCase{22, {78, 19, 176}}, ColourCase{23, {98, 24, 156}}, ColourCase{24, {117, 29, 137}},
                      ColourCase{25, {137, 34, 117}}, ColourCase{26, {156, 39, 98}}, ColourCase{27, {176, 44, 78}},
                      ColourCase{28, {196, 49, 58}}, ColourCase{29, {215, 54, 39}}, ColourCase{30, {235, 59, 19}},
                      ColourCase{31, {255, 64, 0}}, ColourCase{100, {255, 64, 0}}));

struct OptionCase {
  const char* readings;  // null: unset
  const char* interval;
  std::optional<long> expectedReadings;
  long expectedInterval;
};

// Streaming a null char pointer is undefined, hence the word "unset" in its place.
void PrintTo(const OptionCase& c, std::ostream* out) {
  *out << "readings_" << (c.readings ? c.readings : "unset") << "_interval_" << (c.interval ? c.interval : "unset");
}

class RunOptionsTest : public ::testing::TestWithParam<OptionCase> {
 protected:
  // Null removes the variable, while "" sets it to an empty value, which is a case of its own. The
  // environment belongs to the process, so each case sets or removes both variables and inherits
  // nothing from the one before.
  static void set(const char* name, const char* value) {
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
};

// Unusable values keep the defaults, so a typo never turns the display into something that stops early.
TEST_P(RunOptionsTest, EnvironmentSetsOrKeepsTheDefaults) {
  set("HEATPANEL_READINGS", GetParam().readings);
  set("HEATPANEL_INTERVAL_MS", GetParam().interval);
  const heatpanel::RunOptions options = heatpanel::optionsFromEnvironment();
  EXPECT_EQ(options.readings, GetParam().expectedReadings);
  EXPECT_EQ(options.interval.count(), GetParam().expectedInterval);
}

// Each variable is judged by itself: the overlong count is refused while the interval 10 beside it
// is taken. Zero is refused as a count of readings but accepted as an interval, and trailing text
// as in "2x" spoils the whole number.
INSTANTIATE_TEST_SUITE_P(Values, RunOptionsTest,
                         ::testing::Values(OptionCase{nullptr, nullptr, std::nullopt, 1000}, OptionCase{"3", "0", 3, 0},
                                           OptionCase{"0", "-1", std::nullopt, 1000},
                                           OptionCase{"2x", "", std::nullopt, 1000},
                                           OptionCase{"99999999999999999999", "10", std::nullopt, 10}));

}  // namespace
