#include "lcd_driver.h"

#include <array>
#include <chrono>
#include <thread>
#include <utility>

namespace board::kernel {
namespace {

constexpr std::array<std::pair<std::uint8_t, std::uint8_t>, 8> ROM_MAP{
    {{0xB0, 0xDF}, {0xB5, 0xE4}, {0xB7, 0xA5}, {0xE4, 0xE1}, {0xF6, 0xEF}, {0xFC, 0xF5}, {0xF1, 0xEE}, {0xDF, 0xE2}}};

// A clear or a return home keeps the controller busy for 1.52 ms; every other command for 37 us, less than
// the next transfer takes to arrive.
constexpr auto CLEAR_TIME = std::chrono::microseconds(2000);
// The power-up sequence waits out the controller's own reset (40 ms after the supply rises, for a program
// started at boot) and repeats the function set after it, as the controller's reset procedure asks.
constexpr auto POWER_UP_TIME = std::chrono::milliseconds(40);
constexpr auto FUNCTION_SET_TIME = std::chrono::microseconds(4500);
// The backlight's oscillator needs 500 us after it leaves sleep.
constexpr auto OSCILLATOR_TIME = std::chrono::microseconds(600);

constexpr std::uint8_t TWO_LINES = LCD_FUNCTION_SET | 0x08;
constexpr std::uint8_t DISPLAY_ON = LCD_DISPLAY_CONTROL | 0x04;
constexpr std::uint8_t LEFT_TO_RIGHT = LCD_ENTRY_MODE | 0x02;
constexpr std::uint8_t SHIFTING = LCD_ENTRY_MODE | 0x02 | 0x01;

std::uint8_t addressOf(int row, int column) {
  return static_cast<std::uint8_t>(LCD_SET_ADDRESS | (row == 0 ? 0x00 : 0x40) | column);
}

}  // namespace

std::uint8_t romCharacter(std::uint8_t latin1) {
  for (const auto& [from, to] : ROM_MAP) {
    if (from == latin1) return to;
  }
  return latin1;
}

std::uint8_t latin1Character(std::uint8_t rom) {
  for (const auto& [from, to] : ROM_MAP) {
    if (to == rom) return from;
  }
  return rom;
}

int CharacterLcd::send(const std::vector<std::uint8_t>& bytes) {
  const int error = bus_.write(address_, bytes.data(), bytes.size());
  if (error != 0) {
    initialized_ = false;
    addressKnown_ = false;
  }
  return error;
}

int CharacterLcd::initialize() {
  std::this_thread::sleep_for(POWER_UP_TIME);
  if (const int error = send({LCD_COMMANDS, TWO_LINES})) return error;
  std::this_thread::sleep_for(FUNCTION_SET_TIME);
  if (const int error = send({LCD_COMMANDS, TWO_LINES, DISPLAY_ON, LCD_CLEAR})) return error;
  std::this_thread::sleep_for(CLEAR_TIME);
  if (const int error = send({LCD_COMMANDS, autoscroll_ ? SHIFTING : LEFT_TO_RIGHT})) return error;
  shown_.clear();
  shown_.setAutoscroll(autoscroll_);
  addressKnown_ = true;
  initialized_ = true;
  return 0;
}

int CharacterLcd::ensureInitialized() { return initialized_ ? 0 : initialize(); }

int CharacterLcd::clear() {
  if (const int error = ensureInitialized()) return error;
  if (const int error = send({LCD_COMMANDS, LCD_CLEAR})) return error;
  std::this_thread::sleep_for(CLEAR_TIME);
  shown_.clear();
  addressKnown_ = true;
  return 0;
}

int CharacterLcd::setCursor(int row, int column) {
  const int rowBefore = shown_.cursorRow();
  const int columnBefore = shown_.cursorColumn();
  shown_.setCursor(row, column);
  if (shown_.cursorRow() != rowBefore || shown_.cursorColumn() != columnBefore) {
    addressKnown_ = false;
  }
  return 0;
}

int CharacterLcd::write(std::string_view latin1) {
  if (latin1.empty()) return 0;
  if (const int error = ensureInitialized()) return error;
  std::vector<std::uint8_t> rom(latin1.size());
  for (std::size_t i = 0; i < latin1.size(); ++i) {
    rom[i] = romCharacter(static_cast<std::uint8_t>(latin1[i]));
  }
  // Where each byte lands, as the controller's address counter runs: from the end of one line memory to the
  // start of the other.
  std::size_t first = 0;
  std::size_t last = rom.size() - 1;
  const bool everyByte = autoscroll_ || rom.size() > 2 * sim::LcdModel::LINE_LENGTH;
  if (!everyByte) {
    bool any = false;
    int row = shown_.cursorRow();
    int column = shown_.cursorColumn();
    for (std::size_t i = 0; i < rom.size(); ++i) {
      if (static_cast<std::uint8_t>(shown_.at(row, column)) != rom[i]) {
        if (!any) first = i;
        last = i;
        any = true;
      }
      if (++column == sim::LcdModel::LINE_LENGTH) {
        column = 0;
        row = 1 - row;
      }
    }
    if (!any) {
      // Nothing changes on the screen; only the cursor moves on.
      shown_.write(std::string_view(reinterpret_cast<const char*>(rom.data()), rom.size()));
      addressKnown_ = false;
      return 0;
    }
  }
  // The first changed byte's place.
  sim::LcdModel start = shown_;
  start.write(std::string_view(reinterpret_cast<const char*>(rom.data()), first));
  std::vector<std::uint8_t> transfer;
  transfer.reserve(last - first + 4);
  if (!addressKnown_ || first != 0) {
    transfer.push_back(LCD_ONE_COMMAND);
    transfer.push_back(addressOf(start.cursorRow(), start.cursorColumn()));
  }
  transfer.push_back(LCD_CHARACTERS);
  transfer.insert(transfer.end(), rom.begin() + static_cast<std::ptrdiff_t>(first),
                  rom.begin() + static_cast<std::ptrdiff_t>(last) + 1);
  if (const int error = send(transfer)) return error;
  shown_.write(std::string_view(reinterpret_cast<const char*>(rom.data()), rom.size()));
  addressKnown_ = last == rom.size() - 1;
  return 0;
}

int CharacterLcd::setAutoscroll(bool on) {
  autoscroll_ = on;
  if (!initialized_) return ensureInitialized();
  if (const int error = send({LCD_COMMANDS, on ? SHIFTING : LEFT_TO_RIGHT})) return error;
  shown_.setAutoscroll(on);
  return 0;
}

int RgbBacklight::send(const std::vector<std::uint8_t>& bytes) {
  const int error = bus_.write(address_, bytes.data(), bytes.size());
  if (error != 0) {
    initialized_ = false;
    colorKnown_ = false;
  }
  return error;
}

int RgbBacklight::initialize() {
  // MODE1 0: awake, answering its own address only. LEDOUT 0xAA: each output follows its PWM register.
  if (const int error = send({BACKLIGHT_MODE1, 0x00})) return error;
  std::this_thread::sleep_for(OSCILLATOR_TIME);
  if (const int error = send({BACKLIGHT_LEDOUT, 0xAA})) return error;
  initialized_ = true;
  // White until the program sets a colour, as the module lights on the other backends.
  colorKnown_ = false;
  return setColor(255, 255, 255);
}

int RgbBacklight::setColor(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  if (colorKnown_ && red == red_ && green == green_ && blue == blue_) return 0;
  if (!initialized_) {
    // Back after a failure: the controller may have lost its registers.
    if (const int error = send({BACKLIGHT_MODE1, 0x00})) return error;
    std::this_thread::sleep_for(OSCILLATOR_TIME);
    if (const int error = send({BACKLIGHT_LEDOUT, 0xAA})) return error;
    initialized_ = true;
  }
  if (const int error = send({BACKLIGHT_INCREMENT_BRIGHTNESS | BACKLIGHT_PWM0, blue, green, red})) return error;
  red_ = red;
  green_ = green;
  blue_ = blue;
  colorKnown_ = true;
  return 0;
}

}  // namespace board::kernel
