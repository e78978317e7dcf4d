// What the simulated board's devices show: kept in one record, written to the state file as JSON after every
// change, and drawn in the terminal.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lcd_model.h"

namespace board::sim {

// A backlight colour.
struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

// The GPIO output pin as the program left it.
struct GpioPin {
  int pin = 0;
  bool output = false;
  bool high = false;
};

// A device as it was opened: its name and the settings the program passed (pin, bus, addresses, scale), so
// tests can see that each device was asked for where the board has it.
struct OpenedDevice {
  std::string name;
  std::vector<std::pair<std::string, double>> settings;
};

// Everything the simulated devices show; a device that was never opened is empty.
struct SimulatedState {
  std::vector<OpenedDevice> opened;  // in the order they were opened
  std::optional<LcdModel> lcd;
  Rgb color{255, 255, 255};  // the backlight lights white until the program sets it
  std::optional<bool> led;
  long ledSwitchedOn = 0;  // how often the LED went from off to on
  std::optional<GpioPin> gpio;
  long long readings = 0;  // temperature readings taken so far (64 bits on every board)
};

// The state as the JSON text of the state file (formatted, two-space indent); LCD bytes appear as the
// Latin-1 characters they are, so the degree sign 0xB0 reads as U+00B0.
std::string stateJson(const SimulatedState& state);
// An LCD row as it was shown last, and the text made of it (at most 6 bytes a character, and the quotes).
struct ShownRow {
  std::array<char, LcdModel::VISIBLE_COLUMNS> bytes{};
  std::array<char, LcdModel::VISIBLE_COLUMNS * 6 + 2> text{};
  std::size_t length = 0;
  bool known = false;
};
using ShownRows = std::array<ShownRow, LcdModel::ROWS>;

// What the members from "color" to "gpio" showed last, and the text made of them.
struct ShownDevices {
  // True when the state shows what the text was made of.
  bool showsAsIn(const SimulatedState& state) const;
  // Keeps the text made of the state.
  void take(const SimulatedState& state, std::string_view made);

  bool known = false;
  bool lcd = false;
  bool autoscroll = false;
  Rgb color;
  std::optional<bool> led;
  long ledSwitchedOn = 0;
  std::optional<GpioPin> gpio;
  std::string text;
};

// The same text as stateJson's, made again and again for one board at every change of a device. The
// devices are opened at start-up and stay: their part of the text (names and settings, the most to escape)
// and the room the whole text can take are worked out again only after `devicesOpened`, not at every change
// of the LCD or the LED; so are the parts of the other devices that did not change. Two texts are kept,
// the one made last and the one before it, so a change that gives the text made before is seen without a
// copy.
class StateText {
 public:
  // To be called whenever the state's list of opened devices changed.
  void devicesOpened() { openedStale_ = {true, true}; }
  // The text of the state, valid until the next call.
  std::string_view write(const SimulatedState& state);
  // True when the text made last is byte for byte the one made before it.
  bool sameAsBefore() const;

 private:
  // Each text's buffer grows but is never cleared; a text is the buffer's start, at its length.
  std::array<std::vector<char>, 2> buffers_;
  std::array<std::size_t, 2> lengths_{};
  std::array<bool, 2> openedStale_{true, true};  // whether a buffer's start lacks the devices' part
  std::size_t openedLength_ = 0;                 // the devices' part, at each buffer's start
  int current_ = 1;                              // the buffer of the text made last
  bool madeBefore_ = false;                      // whether there is a text before the last
  ShownRows rows_;                               // each LCD row's text, made again only when the row changed
  ShownDevices devices_;  // the text from "color" to "gpio", made again only when one of them changed
};

// The LCD drawn for a terminal: a frame around the two 16-character rows on the backlight colour (24-bit
// escape sequences), the LED and GPIO state beside it; four lines, each ending with a line break.
std::string terminalFrame(const SimulatedState& state);

// The bytes as UTF-8, each byte read as its Latin-1 character.
std::string latin1ToUtf8(std::string_view bytes);

}  // namespace board::sim
