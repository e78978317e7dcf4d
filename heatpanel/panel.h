// The temperature display: once a second it shows the current, lowest and highest reading on the LCD, tints
// the backlight from blue (cold) to orange-red (warm), blinks the LED, and lets the button reset the lowest
// and highest values. Written against the board interfaces, so tests drive it through fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "board/board.h"
#include "board/config.h"

namespace heatpanel {

// The colour scale runs from pure blue at this reading and below...
inline constexpr int TEMPERATURE_RANGE_MIN_VAL = 18;
// ...to orange-red at this reading and above, in whole degrees.
inline constexpr int TEMPERATURE_RANGE_MAX_VAL = 31;

// Exit status when the platform is not one the program runs on.
inline constexpr int EXIT_UNSUPPORTED_PLATFORM = 10;
// Exit status when the settings file cannot be used.
inline constexpr int EXIT_BAD_SETTINGS = 2;
// Exit status when a device could not be created.
inline constexpr int EXIT_MISSING_DEVICE = 99;

// A backlight colour.
struct Color {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const Color& other) const { return r == other.r && g == other.g && b == other.b; }
};

// The lowest and highest reading since start or the last button reset; the initial values make the first
// reading set both.
struct PanelState {
  std::int32_t min_temperature = std::numeric_limits<std::int32_t>::max();
  std::int32_t max_temperature = std::numeric_limits<std::int32_t>::min();
  bool without_temperature = false;  // the last reading gave none (and said so)
};

// How the program loops. The defaults are the display's real behaviour: a reading a second, forever.
struct RunOptions {
  std::optional<long> readings;              // stop (status 0) after this many readings
  std::chrono::milliseconds interval{1000};  // pause after each reading
};

// The backlight colour for a reading: the fade between the two ends of the scale as a float, each component
// truncated toward zero.
Color backlightColor(int temperature);

// The first row for a reading: "Temp 22    " (four trailing spaces cover a longer previous text).
std::string firstRow(int temperature);

// The second row: "Min 20 Max 25    ".
std::string secondRow(const PanelState& state);

// One reading cycle: read the sensor and the button (held: both extremes become the reading), update the
// extremes, write both rows, blink the LED for 50 ms, then set the backlight colour. A sensor that gives no
// temperature (a thermistor at a rail) changes nothing shown; the first such reading of a spell says why on
// standard error, and the first temperature after it says that readings are back.
void temperature_update(board::TemperatureSensor& temperature_sensor, board::Button& button, board::Led& led,
                        board::Display& lcd, PanelState& state);

// The whole program on a board: platform check, device creation, then the reading loop. Returns the exit
// status: 10 on an unsupported platform (nothing created), 99 when a device is missing or its driver threw,
// 0 when options.readings ran out.
int run(board::Board& board, const RunOptions& options);

// The "board" object of the settings file $HEATPANEL_SETTINGS names, or the defaults when it is unset or
// empty; nothing after one line on standard error naming the file and the problem.
std::optional<board::BoardConfig> loadBoardSettings();

// The settings file's text parsed; throws nothing, gives the error line's text after the file's name.
board::BoardSettingsParse parseSettingsText(const std::string& text);

// The options from HEATPANEL_READINGS and HEATPANEL_INTERVAL_MS; an unusable value is reported on standard
// error and the default kept.
RunOptions optionsFromEnvironment();

}  // namespace heatpanel
