// The RGB LCD module's two controllers, each spoken to in its own protocol over I2C:
//
// - the character controller, HD44780-compatible behind an I2C front end. Every transfer is a sequence of
//   control bytes, each followed by what it introduces: a control byte with bit 7 (Co) set introduces one
//   byte, with Co clear every byte to the end of the transfer; bit 6 (RS) says whether those bytes are
//   commands (0) or characters (1). So a row is one transfer: 0x80, "set address", 0x40, the characters.
// - the backlight, PCA9633-compatible: a register address (with the auto-increment bits) and its values.
//
// Texts are ISO 8859-1 bytes, as the programs write them. The controller's character ROM (A00) is ASCII
// from 0x20 to 0x7D but has Japanese characters and a few symbols above, so these bytes are mapped to the
// ROM's own glyph for the same character:
//   0xB0 degree sign -> 0xDF     0xB5 micro sign  -> 0xE4     0xB7 middle dot   -> 0xA5
//   0xE4 a diaeresis -> 0xE1     0xF6 o diaeresis -> 0xEF     0xFC u diaeresis  -> 0xF5
//   0xF1 n tilde     -> 0xEE     0xDF sharp s     -> 0xE2 (the ROM's beta, the glyph it has for it)
// Every other byte is written as it is (0x5C and 0x7E show as the ROM's yen sign and arrow).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "i2c_bus.h"
#include "sim/lcd_model.h"

namespace board::kernel {

// Control bytes of the character controller.
inline constexpr std::uint8_t LCD_ONE_COMMAND = 0x80;  // Co=1, RS=0: one command, then another control byte
inline constexpr std::uint8_t LCD_COMMANDS = 0x00;     // Co=0, RS=0: commands to the end of the transfer
inline constexpr std::uint8_t LCD_CHARACTERS = 0x40;   // Co=0, RS=1: characters to the end of the transfer

// Commands of the character controller.
inline constexpr std::uint8_t LCD_CLEAR = 0x01;
inline constexpr std::uint8_t LCD_HOME = 0x02;
inline constexpr std::uint8_t LCD_ENTRY_MODE = 0x04;       // | 0x02 advance, | 0x01 shift the display
inline constexpr std::uint8_t LCD_DISPLAY_CONTROL = 0x08;  // | 0x04 display on, 0x02 cursor, 0x01 blink
inline constexpr std::uint8_t LCD_FUNCTION_SET = 0x20;     // | 0x10 8-bit, 0x08 two lines, 0x04 5x10 dots
inline constexpr std::uint8_t LCD_SET_ADDRESS = 0x80;      // | the character memory address (row 1 at 0x40)

// Registers of the backlight controller.
inline constexpr std::uint8_t BACKLIGHT_MODE1 = 0x00;
inline constexpr std::uint8_t BACKLIGHT_MODE2 = 0x01;
inline constexpr std::uint8_t BACKLIGHT_PWM0 = 0x02;  // blue on the module; PWM1 green, PWM2 red
inline constexpr std::uint8_t BACKLIGHT_LEDOUT = 0x08;
inline constexpr std::uint8_t BACKLIGHT_INCREMENT_BRIGHTNESS = 0xA0;  // auto-increment over PWM0..PWM3 only

// The ROM byte that shows a Latin-1 byte (the table above), and the Latin-1 byte a ROM byte stands for.
std::uint8_t romCharacter(std::uint8_t latin1);
std::uint8_t latin1Character(std::uint8_t rom);

// The character controller. It keeps a copy of what the controller's memory holds, so a write sends only
// the span of characters that differ, and a cursor move costs nothing until something is written there.
// Each operation returns 0, or the errno value of the transfer that failed (after which the copy is
// unknown and the next operation starts with the power-up sequence again).
class CharacterLcd {
 public:
  CharacterLcd(I2cBus& bus, int address) : bus_(bus), address_(address) {}

  // The power-up sequence: two lines, display on without cursor, cleared, writing left to right.
  int initialize();
  int clear();
  int setCursor(int row, int column);
  int write(std::string_view latin1);
  int setAutoscroll(bool on);

  // What the controller holds, as far as this driver knows (ROM bytes).
  const sim::LcdModel& shown() const { return shown_; }

 private:
  int send(const std::vector<std::uint8_t>& bytes);
  int ensureInitialized();

  I2cBus& bus_;
  int address_;
  bool initialized_ = false;
  sim::LcdModel shown_;
  bool addressKnown_ = false;  // the controller's address counter is at shown_'s cursor
  bool autoscroll_ = false;
};

// The backlight controller. A colour that is already shown is not sent again.
class RgbBacklight {
 public:
  RgbBacklight(I2cBus& bus, int address) : bus_(bus), address_(address) {}

  // Wakes the controller, puts its three outputs under their brightness registers and lights them white.
  int initialize();
  int setColor(std::uint8_t red, std::uint8_t green, std::uint8_t blue);

 private:
  int send(const std::vector<std::uint8_t>& bytes);

  I2cBus& bus_;
  int address_;
  bool initialized_ = false;
  bool colorKnown_ = false;
  std::uint8_t red_ = 0;
  std::uint8_t green_ = 0;
  std::uint8_t blue_ = 0;
};

}  // namespace board::kernel
