/*
 * Plays the two I2C devices of a display module, a character LCD controller and a backlight
 * controller, and works out what a viewer would see. Each write is routed by address, decoded into
 * changes of the text memory or the registers, and followed by a snapshot of the screen if it
 * changed. Misuse of the protocol is collected as fault texts instead of failing the transfer, so
 * a test should look at the faults as well as the result. One mutex covers all state, and the
 * helpers that decode and record expect it to be held.
 */
#include "lcd_module_model.h"

#include <cerrno>
#include <cstdio>

namespace emulated {
namespace {

// Pads to two digits, so 5 becomes 0x05; the buffer has room for five digits.
std::string hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", value);
  return text;
}

// A clear or a return home keeps the controller busy this long.
constexpr auto CLEAR_BUSY = std::chrono::microseconds(1520);

}  // namespace

int LcdModuleModel::write(int address, const std::uint8_t* bytes, std::size_t count) {
  std::function<void()> hook;
  bool cleared = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (address == lcdAddress_ && lcdPresent_) {
      // The extra one is the address byte, so a transfer of two bytes counts as three on the bus.
      // An address nobody answers counts nothing.
      busBytes_ += 1 + count;
      ++transfers_;
      const auto before = busyUntil_;
      lcdTransfer(bytes, count);
      // Only a clear or a return home moves busyUntil_, so a changed value shows that one of them
      // ran in this transfer.
      cleared = busyUntil_ != before;
    } else if (address == backlightAddress_ && backlightPresent_) {
      busBytes_ += 1 + count;
      ++transfers_;
      backlightTransfer(bytes, count);
    } else {
      return ENXIO;
    }
    // The snapshot is taken once the whole transfer is applied, so states passed through within
    // one transfer do not appear in the history.
    record();
    hook = onClear_;
  }
  // Called after the mutex is released, so the hook may use the model.
  if (cleared && hook) hook();
  return 0;
}

int LcdModuleModel::read(int address) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // A present device gives EIO and a fault, while an absent one gives ENXIO, as if nothing
  // answered at the address.
  if ((address == lcdAddress_ && lcdPresent_) || (address == backlightAddress_ && backlightPresent_)) {
    faults_.push_back("a read from " + hex(static_cast<unsigned>(address)));
    return EIO;
  }
  return ENXIO;
}

void LcdModuleModel::lcdTransfer(const std::uint8_t* bytes, std::size_t count) {
  if (count == 0) {
    faults_.push_back("an empty transfer to the LCD controller");
    return;
  }
  std::size_t at = 0;
  while (at < count) {
    // With bit 0x80 set, one byte follows and then another control byte; without it, the rest of
    // the transfer is data. Bit 0x40 chooses characters over commands. So 80 C0 40 41 is command
    // 0xC0 followed by the character 0x41.
    const std::uint8_t control = bytes[at++];
    // Stray bits are reported, but the byte is still decoded by its two upper bits.
    if ((control & 0x3F) != 0) {
      faults_.push_back("control byte " + hex(control) + " has bits besides Co and RS");
    }
    const bool more = (control & 0x80) != 0;
    const bool characters = (control & 0x40) != 0;
    if (more) {
      if (at == count) {
        faults_.push_back("control byte " + hex(control) + " ends the transfer");
        return;
      }
      characters ? character(bytes[at]) : command(bytes[at]);
      ++at;
      continue;
    }
    while (at < count) {
      characters ? character(bytes[at]) : command(bytes[at]);
      ++at;
    }
  }
}

void LcdModuleModel::character(std::uint8_t byte) {
  // A byte sent too early is dropped, so a program that does not wait after a clear loses text and
  // leaves a fault.
  if (std::chrono::steady_clock::now() < busyUntil_) {
    faults_.push_back("character " + hex(byte) + " while the controller was busy (ignored)");
    return;
  }
  if (!characterMemory_) return;  // a glyph's row: not shown by this model
  if (!increment_) {
    faults_.push_back("a character written in the decrementing entry mode, which this model does not show");
  }
  const char text = static_cast<char>(byte);
  memory_.write(std::string_view(&text, 1));
}

// The highest set bit decides the command and the lower bits are its arguments, so the tests must
// run from 0x80 downwards. For example, 0x0C stops at 0x08, and its 0x04 bit turns the display on.
void LcdModuleModel::command(std::uint8_t byte) {
  const auto now = std::chrono::steady_clock::now();
  if (now < busyUntil_) {
    faults_.push_back("command " + hex(byte) + " while the controller was busy (ignored)");
    return;
  }
  if (byte & 0x80) {
    const unsigned address = byte & 0x7F;
    const bool first = address <= 0x27;
    const bool second = address >= 0x40 && address <= 0x67;
    if (!first && !(second && twoLines_)) {
      faults_.push_back("address " + hex(address) + " is outside the character memory");
      return;
    }
    // The second row starts at address 0x40, so command 0xC5 carries address 0x45 and puts the
    // cursor on row 1, column 5.
    memory_.setCursor(first ? 0 : 1, static_cast<int>(first ? address : address - 0x40));
    characterMemory_ = true;
  } else if (byte & 0x40) {
    // Characters that follow go to glyph memory and are not shown until an address command or a
    // clear switches back.
    characterMemory_ = false;
  } else if (byte & 0x20) {
    twoLines_ = (byte & 0x08) != 0;
  } else if (byte & 0x10) {
    faults_.push_back("a cursor or display shift, which this model does not show");
  } else if (byte & 0x08) {
    displayOn_ = (byte & 0x04) != 0;
  } else if (byte & 0x04) {
    increment_ = (byte & 0x02) != 0;
    memory_.setAutoscroll((byte & 0x01) != 0);
  } else if (byte & 0x02) {
    memory_.setCursor(0, 0);
    busyUntil_ = now + CLEAR_BUSY;
  } else if (byte == 0x01) {
    memory_.clear();
    increment_ = true;
    characterMemory_ = true;
    busyUntil_ = now + CLEAR_BUSY;
  } else {
    faults_.push_back("command 0x00, which no controller knows");
  }
}

void LcdModuleModel::backlightTransfer(const std::uint8_t* bytes, std::size_t count) {
  if (count == 0) {
    faults_.push_back("an empty transfer to the backlight controller");
    return;
  }
  const std::uint8_t control = bytes[0];
  unsigned reg = control & 0x1F;
  // This check and the wrapping below keep reg within 0x00 to 0x0C, the range used to index
  // registers_.
  if (reg > 0x0C) {
    faults_.push_back("backlight register " + hex(reg) + " does not exist");
    return;
  }
  const unsigned increment = control >> 5;  // AI2 AI1 AI0
  for (std::size_t at = 1; at < count; ++at) {
    registers_[reg] = bytes[at];
    // Without the auto-increment bit, every byte of the transfer lands in the same register and
    // the last one stays.
    if ((increment & 0x4) == 0) continue;
    // The two lower bits choose the range that wraps: all registers, 0x02 to 0x05, 0x06 to 0x07,
    // or 0x02 to 0x07. Control byte 0xA2 starts at 0x02 in the second mode, so five values go to
    // registers 2, 3, 4, 5 and 2 again. A start outside the range is written once before reg jumps
    // to its beginning.
    switch (increment & 0x3) {
      case 0:
        reg = reg == 0x0C ? 0x00 : reg + 1;
        break;
      case 1:
        reg = reg >= 0x05 || reg < 0x02 ? 0x02 : reg + 1;
        break;
      case 2:
        reg = reg >= 0x07 || reg < 0x06 ? 0x06 : reg + 1;
        break;
      default:
        reg = reg >= 0x07 || reg < 0x02 ? 0x02 : reg + 1;
        break;
    }
  }
}

// Needs the mutex held. A display that is off, or a second row in one-line mode, shows as 16
// spaces while the text memory keeps its content.
ModuleScreen LcdModuleModel::screenLocked() const {
  ModuleScreen shown;
  shown.top = displayOn_ ? memory_.visibleRow(0) : std::string(16, ' ');
  shown.bottom = displayOn_ && twoLines_ ? memory_.visibleRow(1) : std::string(16, ' ');
  const bool asleep = (registers_[0] & 0x10) != 0;
  // Each output by its LEDOUT field: off, fully on, its brightness, or its brightness and the group's.
  const auto output = [&](int channel) {
    if (asleep) return 0;
    // Register 8 holds two bits per channel, so 0xAA gives each of the channels mode 2, its own
    // brightness.
    switch ((registers_[8] >> (2 * channel)) & 0x3) {
      case 0:
        return 0;
      case 1:
        return 255;
      case 2:
        return static_cast<int>(registers_[2 + channel]);
      default:
        // Integer division rounds down: brightness 128 with group value 128 gives 16384 / 255 =
        // 64.
        return registers_[2 + channel] * registers_[6] / 255;
    }
  };
  shown.color = {output(2), output(1), output(0)};  // PWM2 red, PWM1 green, PWM0 blue
  return shown;
}

// Adds a screen only when it differs from the last one, so writes without a visible effect leave
// no entry.
void LcdModuleModel::record() {
  const ModuleScreen now = screenLocked();
  if (screens_.empty() || !(screens_.back() == now)) screens_.push_back(now);
}

ModuleScreen LcdModuleModel::screen() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return screenLocked();
}

std::vector<ModuleScreen> LcdModuleModel::screens() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return screens_;
}

int LcdModuleModel::cursorRow() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return memory_.cursorRow();
}

int LcdModuleModel::cursorColumn() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return memory_.cursorColumn();
}

bool LcdModuleModel::autoscroll() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return memory_.autoscroll();
}

std::vector<std::string> LcdModuleModel::faults() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return faults_;
}

std::size_t LcdModuleModel::busBytes() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return busBytes_;
}

std::size_t LcdModuleModel::transfers() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return transfers_;
}

// Starts a new measurement of bus traffic; screens and faults are kept.
void LcdModuleModel::resetCounts() {
  const std::lock_guard<std::mutex> lock(mutex_);
  busBytes_ = 0;
  transfers_ = 0;
}

// A device that is absent answers with ENXIO but keeps its state, so it returns as it was.
void LcdModuleModel::setPresent(bool lcd, bool backlight) {
  const std::lock_guard<std::mutex> lock(mutex_);
  lcdPresent_ = lcd;
  backlightPresent_ = backlight;
}

// The hook runs on the thread that calls write, and after a return home as well as a clear. An
// empty function removes it.
void LcdModuleModel::onClear(std::function<void()> hook) {
  const std::lock_guard<std::mutex> lock(mutex_);
  onClear_ = std::move(hook);
}

}  // namespace emulated
