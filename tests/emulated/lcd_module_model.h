// A model of the RGB LCD module as its two controllers take bytes from the I2C bus: the character controller
// decodes control bytes, commands and characters into its line memory, and the backlight controller keeps
// its registers; from them the model derives what the module shows (two 16-character rows, the colour).
// What a real controller would not take is refused (a NAK for another address or a read) or noted as a
// fault (a byte sent while it is still busy clearing, an address outside its memory, ...), so the tests can
// require that there was none.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sim/lcd_model.h"

namespace emulated {

// What the module shows: the rows as ROM bytes, the backlight's colour.
struct ModuleScreen {
  std::string top;
  std::string bottom;
  std::array<int, 3> color{};
  bool operator==(const ModuleScreen& other) const {
    return top == other.top && bottom == other.bottom && color == other.color;
  }
};

class LcdModuleModel {
 public:
  LcdModuleModel(int lcdAddress = 0x3E, int backlightAddress = 0x62)
      : lcdAddress_(lcdAddress), backlightAddress_(backlightAddress) {}

  // One write transfer; 0 when the addressed device acknowledged it, else the errno value the kernel gives
  // (ENXIO: no device answered the address).
  int write(int address, const std::uint8_t* bytes, std::size_t count);
  // A read transfer: neither controller has anything to read.
  int read(int address);

  // What the module shows now, and every change of it since the start (consecutive repeats dropped).
  ModuleScreen screen() const;
  std::vector<ModuleScreen> screens() const;
  // The character controller's address counter, as a row and a column.
  int cursorRow() const;
  int cursorColumn() const;
  bool autoscroll() const;
  // Faults noted so far, one line each.
  std::vector<std::string> faults() const;
  // Bytes the bus carried to the module, address bytes included, and the transfers.
  std::size_t busBytes() const;
  std::size_t transfers() const;
  void resetCounts();

  // Makes one controller stop answering (a loose cable) or answer again.
  void setPresent(bool lcd, bool backlight);
  // Called, on the bus's thread, after every clear command the controller took.
  void onClear(std::function<void()> hook);

 private:
  void character(std::uint8_t byte);
  void command(std::uint8_t byte);
  void lcdTransfer(const std::uint8_t* bytes, std::size_t count);
  void backlightTransfer(const std::uint8_t* bytes, std::size_t count);
  ModuleScreen screenLocked() const;
  void record();

  mutable std::mutex mutex_;
  int lcdAddress_;
  int backlightAddress_;
  bool lcdPresent_ = true;
  bool backlightPresent_ = true;
  // The character controller, as it powers up: one line, display off.
  board::sim::LcdModel memory_;
  bool twoLines_ = false;
  bool displayOn_ = false;
  bool increment_ = true;
  bool characterMemory_ = true;  // false after a CGRAM address: characters go to the glyph memory
  std::chrono::steady_clock::time_point busyUntil_{};
  // The backlight controller's registers, as it powers up: asleep, outputs off.
  std::array<std::uint8_t, 13> registers_{0x11, 0x05, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0};
  std::vector<ModuleScreen> screens_;
  std::vector<std::string> faults_;
  std::size_t busBytes_ = 0;
  std::size_t transfers_ = 0;
  std::function<void()> onClear_;
};

}  // namespace emulated
