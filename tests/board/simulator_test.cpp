// The simulated board: LCD semantics, the control file, the state file and the terminal drawing.
#include <cjson/cJSON.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>

#include "sim/control.h"
#include "sim/lcd_model.h"
#include "sim/simulated_board.h"
#include "sim/state.h"
#include "temp_dir.h"

namespace {

using board::sim::LcdModel;

// The rows are what the sixteen-column window shows; the cursor is a place in the LCD's memory of
// forty columns a line, so its column may lie past 15.
struct LcdCase {
  const char* name;
  std::function<void(LcdModel&)> actions;
  const char* row0;
  const char* row1;
  int cursorRow;
  int cursorColumn;
};

void PrintTo(const LcdCase& c, std::ostream* out) { *out << c.name; }

class LcdModelTest : public ::testing::TestWithParam<LcdCase> {};

TEST_P(LcdModelTest, ShowsWhatTheControllerWould) {
  // A new model for each case, so no text, shift or autoscroll setting carries over.
  LcdModel lcd;
  GetParam().actions(lcd);
  EXPECT_EQ(lcd.visibleRow(0), GetParam().row0);
  EXPECT_EQ(lcd.visibleRow(1), GetParam().row1);
  EXPECT_EQ(lcd.cursorRow(), GetParam().cursorRow);
  EXPECT_EQ(lcd.cursorColumn(), GetParam().cursorColumn);
}

// Sixteen blanks, the full width of a visible row, because visibleRow() returns the row padded.
const char* const BLANK = "                ";

// In the second case the text has 17 characters: the last blank falls outside the window, yet the
// cursor still moves on to 17.
INSTANTIATE_TEST_SUITE_P(
    Semantics, LcdModelTest,
    ::testing::Values(LcdCase{"WritesAtTheCursorAndAdvances", [](LcdModel& l) { l.write("Hello"); }, "Hello           ",
                              BLANK, 0, 5},
                      LcdCase{"HidesColumnsPastFifteen", [](LcdModel& l) { l.write("Min 22 Max 22    "); },
                              "Min 22 Max 22   ", BLANK, 0, 17},
                      LcdCase{"SetCursorPlacesTheText",
                              [](LcdModel& l) {
                                // The row comes first, then the column.
                                l.setCursor(1, 3);
                                l.write("ab");
                              },
                              BLANK, "   ab           ", 1, 5},
                      LcdCase{"ShorterTextLeavesTheRestStanding",
                              [](LcdModel& l) {
                                l.write("Temp 100    ");
                                l.setCursor(0, 0);
                                // Ten characters replace columns 0 to 9, so the blanks after the 9
                                // wipe out the two zeros of "100". Columns 10 and 11 keep what the
                                // longer text put there.
                                l.write("Temp 9    ");
                              },
                              "Temp 9          ", BLANK, 0, 10},
                      LcdCase{"ClearBlanksAndHomes",
                              [](LcdModel& l) {
                                // The cursor starts on row 1, so the x on row 0 proves that
                                // clear() moved it home.
                                l.setCursor(1, 4);
                                l.write("abc");
                                l.clear();
                                l.write("x");
                              },
                              "x               ", BLANK, 0, 1},
                      LcdCase{"AutoscrollShiftsTheWindowInsteadOfMovingAcross",
                              [](LcdModel& l) {
                                // Column 16 is just outside the window. Each character shifts the
                                // window by one, so after four it starts at column 4 and shows
                                // columns 16 to 19 at its right end.
                                l.setCursor(0, 16);
                                l.setAutoscroll(true);
                                l.write("ABCD");
                              },
                              "            ABCD", BLANK, 0, 20},
                      LcdCase{"ClearUndoesTheShiftButKeepsAutoscroll",
                              [](LcdModel& l) {
                                l.setAutoscroll(true);
                                l.write("abc");
                                l.clear();
                                l.setCursor(0, 16);
                                l.write("AB");
                              },
                              // Shift back at 0, then 2 for "AB": 3 + 2 would show "AB   ", no autoscroll a blank row.
                              "              AB", BLANK, 0, 18},
                      LcdCase{"EndOfOneLineGoesOnAtTheOther",
                              [](LcdModel& l) {
                                // Column 39 is the last of the line, so x lands out of sight there
                                // and y goes to column 0 of the other row.
                                l.setCursor(0, 39);
                                l.write("xy");
                              },
                              BLANK, "y               ", 1, 1},
                      LcdCase{"TextLongerThanTheMemoryGoesRoundOverItself",
                              [](LcdModel& l) {
                                // The memory has 80 places. "ab" takes the last two of row 1, the
                                // 80 dots go once round and cover them, and "cd" then overwrites
                                // the dots at the start of row 0.
                                l.setCursor(1, 38);
                                l.write("ab" + std::string(80, '.') + "cd");
                              },
                              "cd..............", "................", 0, 2},
                      LcdCase{"AWindowShiftedPastTheLineEndShowsItsStartAfterIt",
                              [](LcdModel& l) {
                                l.write("0123456789");
                                l.setCursor(0, 30);
                                l.setAutoscroll(true);
                                // Thirty characters from column 30: A to J fill row 0 to its end
                                // and the other twenty go on in row 1, leaving the cursor at
                                // column 20. The shift applies to both rows, so row 1 shows its
                                // blank columns 30 to 39 before K to P.
                                l.write("ABCDEFGHIJKLMNOPQRSTUVWXYZabcd");
                              },
                              // Shifted by 30: columns 30 to 39, then 0 to 5.
                              "ABCDEFGHIJ012345", "          KLMNOP", 1, 20}));

struct ControlCase {
  const char* text;
  const char* error;  // empty: valid
};

void PrintTo(const ControlCase& c, std::ostream* out) { *out << "text " << c.text; }

class ControlErrorTest : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlErrorTest, SaysWhatIsWrong) {
  const auto parsed = board::sim::parseControl(GetParam().text);
  // Bad text yields no settings at all, not the members that happened to be good.
  EXPECT_FALSE(parsed.control);
  // The expected text is a fragment of the message, so the wording around it may change freely.
  EXPECT_NE(parsed.error.find(GetParam().error), std::string::npos) << parsed.error;
}

// Positions count bytes from 0. The object {"temperature": 30} takes bytes 0 to 18, so a comma
// right behind it is at 19; in the last case the line break at 19 is skipped and the second object
// is reported at 20.
INSTANTIATE_TEST_SUITE_P(
    Bad, ControlErrorTest,
    ::testing::Values(
        ControlCase{"", "not valid JSON near byte 0"}, ControlCase{"{\"temperature\": 2", "not valid JSON"},
        ControlCase{"[1]", "JSON object"}, ControlCase{"{\"temperature\": \"hot\"}", "\"temperature\""},
        ControlCase{"{\"temperature\": []}", "empty list"}, ControlCase{"{\"temperature\": 1e300}", "out of range"},
        ControlCase{"{\"button\": 2}", "\"button\""}, ControlCase{"{\"platform_type\": 1.5}", "whole number"},
        ControlCase{"{\"fail\": {\"lcd\": \"sometimes\"}}", "\"throw\" or \"missing\""},
        ControlCase{"{\"fail\": {\"toaster\": \"throw\"}}", "unknown device \"toaster\""},
        ControlCase{"{\"temprature\": 20}", "unknown member \"temprature\""},
        // A stray brace ends the object early; what follows must not be dropped without a word.
        ControlCase{"{\"temperature\": 30}, \"button\": true}", "after the object near byte 19"},
        ControlCase{"{\"temperature\": 30}\n{\"temperature\": 10}\n", "after the object near byte 20"}));

TEST(ControlTest, ReadsEveryMember) {
  // Fractions lose their decimals, 21.9 giving 21. A button entry may be a number or a boolean; 0
  // counts as released, whereas 2 is refused in the cases above.
  const auto parsed = board::sim::parseControl(
      R"({"temperature": [20, 21.9, -3], "button": [0, true], "platform_type": 7,
            "fail": {"gpio": "missing", "lcd": "throw", "gpio_direction": true}}
)");
  // An ASSERT, since the next line dereferences the optional and must not be reached when it is
  // empty.
  ASSERT_TRUE(parsed.control) << parsed.error;
  const board::sim::Control& control = *parsed.control;
  EXPECT_EQ(control.temperatures, (std::vector<int>{20, 21, -3}));
  EXPECT_EQ(control.buttonPresses, (std::vector<bool>{false, true}));
  EXPECT_EQ(control.platformType, 7);
  EXPECT_EQ(control.failingDevices.at("gpio"), board::sim::OpenFailure::Missing);
  EXPECT_EQ(control.failingDevices.at("lcd"), board::sim::OpenFailure::Throw);
  // It stands under "fail" beside the device names but sets a flag of its own, because it concerns
  // a call on an open pin and not the opening.
  EXPECT_TRUE(control.gpioDirectionFails);
}

// One swing takes 60 readings: up three degrees at 15, down three at 45, back to 22 at 60.
TEST(WaveTest, SwingsSlowlyAroundTwentyTwo) {
  EXPECT_EQ(board::sim::waveTemperature(0), 22);
  EXPECT_EQ(board::sim::waveTemperature(15), 25);
  EXPECT_EQ(board::sim::waveTemperature(45), 19);
  EXPECT_EQ(board::sim::waveTemperature(60), 22);
  // The last pair compared is 59 and 60, so the join between two swings is checked for jumps as
  // well.
  for (long reading = 0; reading < 60; ++reading) {
    EXPECT_LE(std::abs(board::sim::waveTemperature(reading + 1) - board::sim::waveTemperature(reading)), 1);
  }
}

using JsonHolder = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// The holder owns the whole tree. Pointers got from cJSON_GetObjectItemCaseSensitive or
// cJSON_GetArrayItem point into it and die with it. Text that does not parse gives an empty
// holder.
JsonHolder parseJson(const std::string& text) { return JsonHolder(cJSON_Parse(text.c_str()), cJSON_Delete); }

// A simulated board over files in a fresh directory.
class SimulatedBoardTest : public ::testing::Test {
 protected:
  // The state file's path comes first, the control file's second. No control file exists until a
  // test calls control().
  SimulatedBoardTest() : board(board::sim::makeSimulatedBoard({dir.file("state.json"), dir.file("control.json")})) {}

  void control(const std::string& text) { writeFile(dir.file("control.json"), text); }

  JsonHolder state() const {
    JsonHolder json = parseJson(readFile(dir.file("state.json")));
    // An EXPECT, because the fatal ASSERT macros return without a value and so cannot be used in a
    // function that returns one.
    EXPECT_TRUE(json) << "state file is not JSON";
    return json;
  }

  // Must stay before board: the constructor takes its paths from dir, and the board is destroyed
  // before the directory object.
  TempDir dir;
  std::unique_ptr<board::Board> board;
};

TEST_F(SimulatedBoardTest, ButtonScriptFollowsTheReadingsAndHoldsItsLastEntry) {
  control(R"({"temperature": [30, 31, 32], "button": [false, true]})");
  auto sensor = board->openTemperatureSensor(0, 1.0f);
  auto button = board->openButton(4);
  // Asking the button does not advance its script; the sensor's readings do.
  EXPECT_FALSE(button->pressed()) << "before the first reading the first entry counts";
  // The first reading still goes with entry 0, the second with entry 1. From the third on, the
  // button stays at its last entry, and the fourth reading repeats the last temperature, 32.
  const std::vector<std::pair<int, bool>> expected = {{30, false}, {31, true}, {32, true}, {32, true}};
  for (const auto& [temperature, pressed] : expected) {
    // The sensor has to be read before the button, since this reading selects the entry that
    // pressed() returns.
    EXPECT_EQ(sensor->value(), temperature);
    EXPECT_EQ(button->pressed(), pressed);
  }
}

TEST_F(SimulatedBoardTest, ControlFileIsReReadAndABrokenOneKeepsTheLastGoodSettings) {
  auto sensor = board->openTemperatureSensor(0, 1.0f);
  EXPECT_EQ(sensor->value(), board::sim::waveTemperature(0)) << "no control file: the wave";
  control(R"({"temperature": 40})");
  EXPECT_EQ(sensor->value(), 40);
  // Cut off after the colon, like a file caught halfway through being saved.
  control(R"({"temperature": )");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sensor->value(), 40);
  // Read a second time while the file is still broken, so that a repeated complaint would show up
  // in the count below.
  EXPECT_EQ(sensor->value(), 40);
  const std::string complaints = ::testing::internal::GetCapturedStderr();
  // rfind() with position 0 matches at the start alone, so this is a test for a prefix. The byte
  // number after it is left open.
  EXPECT_EQ(complaints.rfind("simulated board: " + dir.file("control.json") + ": not valid JSON near byte ", 0), 0u)
      << complaints;
  EXPECT_EQ(std::count(complaints.begin(), complaints.end(), '\n'), 1) << "said once, not at every reading";
  EXPECT_NE(complaints.find("(keeping the previous settings)"), std::string::npos);
  // A complaint does not stop the file from being read again: the repaired text counts at the next
  // reading.
  control(R"({"temperature": 41})");
  EXPECT_EQ(sensor->value(), 41);
}

TEST_F(SimulatedBoardTest, GpioLevelAndDirectionReachTheStateFile) {
  auto gpio = board->openDigitalOutput(4);
  ASSERT_TRUE(gpio);
  EXPECT_TRUE(gpio->setDirectionOut());
  gpio->write(true);
  // Read straight after write(), with no flush or wait: the file must be up to date when the
  // device call returns.
  JsonHolder json = state();
  const cJSON* pin = cJSON_GetObjectItemCaseSensitive(json.get(), "gpio");
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(pin, "pin")->valueint, 4);
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(pin, "output")));
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(pin, "level")->valueint, 1);

  // The pin is already open here, so the failure has to be looked up when the direction is set,
  // not remembered from the opening.
  control(R"({"fail": {"gpio_direction": true}})");
  EXPECT_FALSE(gpio->setDirectionOut());
}

TEST_F(SimulatedBoardTest, DeviceFailsToOpenAsTheControlFileSays) {
  // The two ways to fail differ for the caller: "throw" raises an exception, "missing" returns a
  // null pointer.
  control(R"({"fail": {"gpio": "throw", "led": "missing"}})");
  EXPECT_THROW(board->openDigitalOutput(4), std::runtime_error);
  // openOrNull() turns the exception into null, so that both kinds of failure look alike to code
  // that uses it.
  EXPECT_EQ(board::openOrNull([&] { return board->openDigitalOutput(4); }), nullptr);
  EXPECT_EQ(board->openLed(3), nullptr);
  // Failures go by device name, not by pin: the button opens on pin 4 although the GPIO on the
  // same pin is set to fail.
  EXPECT_NE(board->openButton(4), nullptr);
}

TEST_F(SimulatedBoardTest, StateFileIsReplacedWholeAndShowsTheDegreeSign) {
  auto lcd = board->openDisplay(0, 0x3E, 0x62);
  // The literal is split because a hex escape takes in every hex digit that follows: "\xB0C" would
  // be read as one escape.
  lcd->write(
      "Temp: 21 \xB0"
      "C");
  lcd->setColor(0, 255, 0);
  lcd->autoscrollOn();
  JsonHolder json = state();
  const cJSON* rows = cJSON_GetObjectItemCaseSensitive(json.get(), "rows");
  // The single byte 0xB0 comes back as the two UTF-8 bytes of the degree sign. The row is still
  // sixteen characters wide: eleven of text and five blanks.
  EXPECT_STREQ(cJSON_GetArrayItem(rows, 0)->valuestring, "Temp: 21 \u00B0C     ");
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(json.get(), "autoscroll")));
  const cJSON* color = cJSON_GetObjectItemCaseSensitive(json.get(), "color");
  EXPECT_EQ(cJSON_GetArrayItem(color, 1)->valueint, 255);
  // Only the state file is left: every temporary file was renamed over it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// The programs set the same colour and LED level pass after pass: the file is replaced only when its text
// changes.
TEST_F(SimulatedBoardTest, StateFileIsReplacedOnlyWhenItsTextChanges) {
  auto lcd = board->openDisplay(0, 0x3E, 0x62);
  // A rename puts another file, with its own inode number, under the name; a file left alone keeps
  // its number. That makes a replacement visible even where the contents would be equal.
  const auto inode = [&] {
    struct stat status {};
    EXPECT_EQ(::stat(dir.file("state.json").c_str(), &status), 0);
    return status.st_ino;
  };
  lcd->setColor(0, 255, 0);
  // Taken after the first colour, so that writes made while opening the display do not count.
  const auto first = inode();
  lcd->setColor(0, 255, 0);
  EXPECT_EQ(inode(), first) << "the same text again";
  lcd->setColor(255, 0, 0);
  // The old file still exists while its replacement is being written, so the two cannot share an
  // inode number.
  EXPECT_NE(inode(), first);
  JsonHolder json = state();
  EXPECT_EQ(cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(json.get(), "color"), 0)->valueint, 255);
}

TEST_F(SimulatedBoardTest, UnwritableStateFileIsReportedOnceAndTheDevicesGoOn) {
  // Takes the place of the fixture's board. The directory "missing" is never created, so the state
  // file cannot be opened for writing.
  board = board::sim::makeSimulatedBoard({dir.file("missing/state.json"), dir.file("control.json")});
  ::testing::internal::CaptureStderr();
  auto led = board->openLed(3);
  led->on();
  led->off();
  const std::string complaints = ::testing::internal::GetCapturedStderr();
  // Opening the LED and switching it twice gives several occasions to write, yet the complaint
  // must appear exactly once and on() and off() must return normally.
  EXPECT_EQ(complaints,
            "simulated board: cannot write " + dir.file("missing/state.json") + ": No such file or directory\n");
}

// The state file of a board that opened everything, byte for byte: the layout readers and people rely on.
TEST(StateJsonTest, WritesTheWholeStateInItsFixedLayout) {
  board::sim::SimulatedState state;
  // The order here is the order in both "opened" and "settings". JSON has no hex numbers: 62 and
  // 98 are the 0x3E and 0x62 that the display tests pass to openDisplay().
  state.opened = {{"button", {{"pin", 4}}},
                  {"led", {{"pin", 3}}},
                  {"temperature", {{"pin", 0}, {"scale", 1}}},
                  {"lcd", {{"bus", 0}, {"address", 62}, {"rgb_address", 98}}},
                  {"gpio", {{"pin", 4}}}};
  state.lcd.emplace();
  state.lcd->write("Temp 22 \xB0");
  // The column lies outside the visible sixteen and is reported as it is, not clamped to 15.
  state.lcd->setCursor(1, 17);
  state.color = {78, 19, 176};
  // The level and the count are separate: an LED that is off now can still show that it was
  // switched on once.
  state.led = false;
  state.ledSwitchedOn = 1;
  // Pin number, output, high. The last is written as the number 1 under "level", while output
  // stays a boolean.
  state.gpio = board::sim::GpioPin{4, true, true};
  // Larger than a 32-bit integer can hold, so a narrower counter or number format would show up
  // here.
  state.readings = 12345678901;
  EXPECT_EQ(board::sim::stateJson(state), R"({
  "opened": ["button", "led", "temperature", "lcd", "gpio"],
  "settings": {
    "button": {
      "pin": 4
    },
    "led": {
      "pin": 3
    },
    "temperature": {
      "pin": 0,
      "scale": 1
    },
    "lcd": {
      "bus": 0,
      "address": 62,
      "rgb_address": 98
    },
    "gpio": {
      "pin": 4
    }
  },
  "rows": ["Temp 22 )" "\u00B0" R"(       ", "                "],
  "cursor": [1, 17],
  "color": [78, 19, 176],
  "autoscroll": false,
  "led": false,
  "led_switched_on": 1,
  "gpio": {
    "pin": 4,
    "output": true,
    "level": 1
  },
  "readings": 12345678901
}
)");
}

// What a reader parses back from states that are not the everyday one.
// Every byte value, in every place of a row and of a name (runs of plain bytes are looked at several bytes
// at once), reads back as what was written: a row's bytes as their Latin-1 characters, a name as it is
// (all but NUL, which a string read back by cJSON cannot hold).
TEST(StateJsonTest, EveryByteInEveryPlaceReadsBack) {
  for (int code = 1; code < 256; ++code) {
    // The special byte moves through all sixteen places, so it meets each position within a group
    // of bytes looked at together, with plain bytes on the other sides.
    for (std::size_t place = 0; place < static_cast<std::size_t>(board::sim::LcdModel::VISIBLE_COLUMNS); ++place) {
      // Exactly as long as a visible row, so the row read back has no padding and can be compared
      // whole.
      std::string bytes = "abcdefghijklmnop";
      bytes[place] = static_cast<char>(code);
      board::sim::SimulatedState state;
      // The same bytes serve as device name and as setting name, so both go through the escaping
      // of names.
      state.opened = {{bytes, {{bytes, 1}}}};
      state.lcd.emplace();
      state.lcd->write(bytes);
      const std::string text = board::sim::stateJson(state);
      JsonHolder json = parseJson(text);
      // Must be fatal: the lines below follow pointers that are null when nothing was parsed.
      ASSERT_TRUE(json) << "byte " << code << " at " << place << ": " << text;
      const cJSON* rows = cJSON_GetObjectItemCaseSensitive(json.get(), "rows");
      EXPECT_EQ(std::string(cJSON_GetArrayItem(rows, 0)->valuestring), board::sim::latin1ToUtf8(bytes))
          << "byte " << code << " at " << place;
      // Unlike the row, the name is not converted: 0xB0 stays one byte here but becomes two in
      // "rows".
      EXPECT_EQ(std::string(cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(json.get(), "opened"), 0)->valuestring),
                bytes)
          << "byte " << code << " at " << place;
    }
  }
}

// One board's text made again at each change, keeping what did not change, is the text made afresh.
TEST(StateJsonTest, TextMadeAgainAtEachChangeIsTheTextMadeAfresh) {
  board::sim::SimulatedState state;
  // Lives through all the steps, since what it keeps from one write() to the next is what is being
  // tested. stateJson() gives the text to compare with.
  board::sim::StateText made;
  std::string text;
  // Each entry changes one thing, in this order. The blue colour is set twice in a row to get a
  // step that leaves the text as it was, and the display is removed near the end so that its
  // members must go back to null.
  const std::vector<std::function<void()>> changes = {
      [&] { state.opened.push_back({"lcd", {{"bus", 0}}}); },
      [&] { state.lcd.emplace(); },
      [&] { state.lcd->write("Temp: 21 \xB0" "C"); },
      [&] { state.lcd->setCursor(1, 0); },
      [&] { state.lcd->write("Send to \"Cloud\""); },
      [&] { state.color = {255, 0, 0}; },
      [&] { state.lcd->clear(); },
      [&] { state.lcd->write("Temp: 21 \xB0" "C"); },
      [&] { state.led = true; },
      [&] { state.opened.push_back({"led", {{"pin", 3}}}); },
      [&] { state.lcd->setCursor(0, 3); },
      [&] { state.lcd->write("\x01\n"); },
      [&] { state.readings = 7; },
      [&] { state.gpio = board::sim::GpioPin{4}; },
      [&] { state.gpio->output = true; },
      [&] { state.gpio->high = true; },
      [&] { state.led = false; },
      [&] { state.ledSwitchedOn = 1; },
      [&] { state.lcd->setAutoscroll(true); },
      [&] { state.lcd->write("Impossibile aggiungere il sensore al catalogo"); },
      [&] { state.color = {0, 0, 255}; },
      [&] { state.color = {0, 0, 255}; },
      [&] { state.lcd.reset(); },
      [&] { state.readings = 8; },
  };
  for (std::size_t step = 0; step < changes.size(); ++step) {
    // These are the positions of the two entries that add to state.opened; inserting or moving an
    // entry above means changing them.
    const bool opening = step == 0 || step == 9;
    changes[step]();
    // The StateText is told about new devices explicitly, after the list has changed and before
    // the next write().
    if (opening) made.devicesOpened();
    const std::string before = text;
    // Copied into a string of its own, so the text of this step can be compared with that of the
    // next.
    text = std::string(made.write(state));
    EXPECT_EQ(text, board::sim::stateJson(state)) << "after change " << step;
    // The first text has nothing before it and so must not be reported as the same.
    EXPECT_EQ(made.sameAsBefore(), step > 0 && text == before) << "after change " << step;
  }
}

TEST(StateJsonTest, ReadsBackAsTheStateItWasWrittenFrom) {
  board::sim::SimulatedState nothing;
  const std::string empty = board::sim::stateJson(nothing);
  JsonHolder json = parseJson(empty);
  ASSERT_TRUE(json) << empty;
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(json.get(), "opened")), 0);
  EXPECT_TRUE(cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(json.get(), "settings")));
  // A member left out would fail too: cJSON_IsNull is false for the null pointer that a failed
  // lookup returns. For the LED, null also keeps "not opened" apart from false, which is off.
  for (const char* name : {"rows", "cursor", "color", "autoscroll", "led", "gpio"}) {
    EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItemCaseSensitive(json.get(), name))) << name;
  }

  // Bytes a program may write that JSON must escape; a device opened again shows its latest settings; a
  // fraction keeps its value.
  board::sim::SimulatedState odd;
  // The LED is opened twice around the sensor. Its first entry gives way, so "settings" holds two
  // members: temperature, then led with pin 5.
  odd.opened = {{"led", {{"pin", 3}}}, {"temperature", {{"scale", 0.1f}}}, {"led", {{"pin", 5}}}};
  odd.lcd.emplace();
  odd.lcd->write(std::string("\"\\\x01\t\n\x7F\xFF", 7));
  const std::string text = board::sim::stateJson(odd);
  json = parseJson(text);
  ASSERT_TRUE(json) << text;
  const cJSON* rows = cJSON_GetObjectItemCaseSensitive(json.get(), "rows");
  // Seven bytes written and nine blanks of padding. The escapes vanish in parsing, 0x7F stays
  // itself and 0xFF becomes a two-byte character.
  EXPECT_STREQ(cJSON_GetArrayItem(rows, 0)->valuestring, "\"\\\x01\t\n\x7F\u00FF         ");
  const cJSON* settings = cJSON_GetObjectItemCaseSensitive(json.get(), "settings");
  EXPECT_EQ(cJSON_GetArraySize(settings), 2);
  EXPECT_STREQ(settings->child->string, "temperature") << "placed where its latest opening puts it";
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(settings, "led"), "pin")->valueint, 5);
  // The expected value is the float 0.1f widened to double, which differs from the double 0.1, so
  // the number must be written with enough digits to restore it.
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(settings, "temperature"), "scale")
                ->valuedouble,
            static_cast<double>(0.1f));
}

TEST(TerminalFrameTest, DrawsRowsOnTheBacklightWithTheDegreeSignAndTheLed) {
  board::sim::SimulatedState state;
  state.lcd.emplace();
  // The last two bytes are control codes. Each is drawn as one question mark, which keeps the row
  // at sixteen columns.
  state.lcd->write(
      "Temp: 21 \xB0"
      "C\x01\x9B");
  state.color = {78, 19, 176};
  state.led = true;
  // The expected row starts with the terminal codes for bright white text (97) on a 24-bit
  // background (48;2 and the three colour values), and ends with a reset so that the colour does
  // not run on past the display.
  const std::string frame = board::sim::terminalFrame(state);
  // Neither a C0 byte nor a C1 one (0x9B would reach the terminal as a control sequence introducer) is sent.
  EXPECT_NE(frame.find("\x1b[97;48;2;78;19;176mTemp: 21 \u00B0C??   \x1b[0m"), std::string::npos) << frame;
  EXPECT_NE(frame.find("LED \u25CF on"), std::string::npos);
  // A frame with another number of lines would creep up or down the terminal unless the cursor
  // movement were changed with it.
  EXPECT_EQ(std::count(frame.begin(), frame.end(), '\n'), 4) << "redrawing in place moves back four lines";
}

}  // namespace
