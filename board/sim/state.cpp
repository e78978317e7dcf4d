#include "state.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace board::sim {
namespace {

// Which bytes a JSON string holds as they are: [0] every byte but quote, backslash and control bytes; [1] of
// those only ASCII, for texts whose upper half is Latin-1 written as UTF-8.
using PlainBytes = std::array<std::array<bool, 256>, 2>;
constexpr PlainBytes plainBytes() {
  PlainBytes table{};
  for (int code = 0; code < 256; ++code) {
    const bool plain = code >= 0x20 && code != '"' && code != '\\';
    table[0][static_cast<std::size_t>(code)] = plain;
    table[1][static_cast<std::size_t>(code)] = plain && code < 0x80;
  }
  return table;
}
constexpr PlainBytes kPlainBytes = plainBytes();

// The state file has one fixed shape, so it is written directly: two spaces per level, one space after a
// member's colon, arrays on one line. The board rewrites it at every change of a device, several times a
// pass, so the text goes into a buffer sized once for the longest text the state can give, by plain copies.
class StateWriter {
 public:
  explicit StateWriter(char* buffer) : start_(buffer), out_(buffer) {}

  std::size_t length() const { return static_cast<std::size_t>(out_ - start_); }

  // Starts a member of the top-level object.
  template <std::size_t N>
  void member(const char (&name)[N]) {
    if (first_) {
      raw("{\n  \"");
    } else {
      raw(",\n  \"");
    }
    first_ = false;
    copy(name, N - 1);
    raw("\": ");
  }

  // Continues after `count` bytes another writer left at the buffer's start, members included: the text
  // is then the whole, those bytes too.
  void after(std::size_t count) {
    out_ += count;
    first_ = first_ && count == 0;
  }

  void finish() {
    if (first_) {
      raw("{\n}\n");
    } else {
      raw("\n}\n");
    }
  }

  // A JSON string: quote, backslash and control bytes escaped, every other byte as it is; with `latin1`,
  // each byte from 0x80 up is the Latin-1 character it stands for, written as UTF-8.
  void string(std::string_view value, bool latin1 = false) {
    *out_++ = '"';
    std::size_t index = 0;
    while (index < value.size()) {
      // The run of bytes written as they are, copied in one piece.
      std::size_t end = index;
      while (end + 8 <= value.size() && plainWord(value.data() + end, latin1)) end += 8;
      while (end < value.size() && plain(static_cast<unsigned char>(value[end]), latin1)) ++end;
      copy(value.data() + index, end - index);
      if (end == value.size()) break;
      const auto code = static_cast<unsigned char>(value[end]);
      if (code >= 0x80) {
        *out_++ = static_cast<char>(0xC0 | (code >> 6));
        *out_++ = static_cast<char>(0x80 | (code & 0x3F));
      } else {
        escape(code);
      }
      index = end + 1;
    }
    *out_++ = '"';
  }

  void integer(long long value) { out_ = std::to_chars(out_, out_ + kNumberRoom, value).ptr; }

  // Whole numbers as integers, others in the shortest form that reads back the same.
  void number(double value) {
    if (!std::isfinite(value)) {
      raw("null");
    } else if (value == std::trunc(value) && std::fabs(value) < 1e15) {
      integer(static_cast<long long>(value));
    } else {
      out_ = std::to_chars(out_, out_ + kNumberRoom, value).ptr;
    }
  }

  void boolean(bool value) {
    if (value) {
      raw("true");
    } else {
      raw("false");
    }
  }
  void null() { raw("null"); }

  // Text made before by this writer's kind, copied as it is.
  void text(std::string_view made) { copy(made.data(), made.size()); }
  // What was written from `start` (a length before) on.
  std::string_view since(std::size_t start) const { return std::string_view(start_ + start, length() - start); }

  // A fixed fragment, its length known where it is written.
  template <std::size_t N>
  void raw(const char (&fragment)[N]) {
    copy(fragment, N - 1);
  }

  // Room a number takes at most, and a string per byte of its value at most (\u00XX).
  static constexpr std::size_t kNumberRoom = 32;
  static constexpr std::size_t kRoomPerByte = 6;

 private:
  // Looked up, as every byte of the LCD's rows passes here at every change.
  static bool plain(unsigned char code, bool latin1) { return kPlainBytes[latin1 ? 1 : 0][code]; }

  // Whether the eight bytes from `bytes` are all plain, tested at once: none below 0x20, no quote, no
  // backslash, and with `latin1` none from 0x80 up. Each test is exact in telling whether any byte hits.
  static bool plainWord(const char* bytes, bool latin1) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    const auto anyBelow = [](std::uint64_t value, std::uint64_t limit) {
      return ((value - kOnes * limit) & ~value & kHighs) != 0;
    };
    if (latin1 && (word & kHighs) != 0) return false;
    return !anyBelow(word, 0x20) && !anyBelow(word ^ (kOnes * '"'), 1) && !anyBelow(word ^ (kOnes * '\\'), 1);
  }

  void copy(const char* bytes, std::size_t count) {
    std::memcpy(out_, bytes, count);
    out_ += count;
  }

  void escape(unsigned char code) {
    static constexpr char kHex[] = "0123456789abcdef";
    *out_++ = '\\';
    switch (code) {
      case '"':
      case '\\':
        *out_++ = static_cast<char>(code);
        return;
      case '\b':
        *out_++ = 'b';
        return;
      case '\f':
        *out_++ = 'f';
        return;
      case '\n':
        *out_++ = 'n';
        return;
      case '\r':
        *out_++ = 'r';
        return;
      case '\t':
        *out_++ = 't';
        return;
      default:
        copy("u00", 3);
        *out_++ = kHex[code >> 4];
        *out_++ = kHex[code & 0xF];
    }
  }

  char* const start_;
  char* out_;
  bool first_ = true;
};

// The longest text the state can give: the fixed members, and each name, setting and row at its most
// escaped.
std::size_t roomFor(const SimulatedState& state) {
  constexpr std::size_t kFixed = 1024;
  constexpr std::size_t kPerItem = 32;
  std::size_t room = kFixed + 2 * LcdModel::VISIBLE_COLUMNS * StateWriter::kRoomPerByte;
  for (const OpenedDevice& device : state.opened) {
    room += 2 * (device.name.size() * StateWriter::kRoomPerByte + kPerItem);
    for (const auto& setting : device.settings) {
      room += setting.first.size() * StateWriter::kRoomPerByte + kPerItem + StateWriter::kNumberRoom;
    }
  }
  return room;
}

// "opened" lists the names in opening order; "settings" maps each name to what it was opened with, a device
// opened again showing its latest settings, placed where its latest opening puts it.
void writeOpened(StateWriter& out, const SimulatedState& state) {
  out.member("opened");
  out.raw("[");
  for (std::size_t index = 0; index < state.opened.size(); ++index) {
    if (index > 0) out.raw(", ");
    out.string(state.opened[index].name);
  }
  out.raw("]");
  out.member("settings");
  out.raw("{");
  bool firstDevice = true;
  for (std::size_t index = 0; index < state.opened.size(); ++index) {
    const OpenedDevice& device = state.opened[index];
    bool reopened = false;
    for (std::size_t later = index + 1; later < state.opened.size() && !reopened; ++later) {
      reopened = state.opened[later].name == device.name;
    }
    if (reopened) continue;
    if (firstDevice) {
      out.raw("\n    ");
    } else {
      out.raw(",\n    ");
    }
    firstDevice = false;
    out.string(device.name);
    out.raw(": {");
    for (std::size_t setting = 0; setting < device.settings.size(); ++setting) {
      if (setting == 0) {
        out.raw("\n      ");
      } else {
        out.raw(",\n      ");
      }
      out.string(device.settings[setting].first);
      out.raw(": ");
      out.number(device.settings[setting].second);
    }
    out.raw("\n    }");
  }
  out.raw("\n  }");
}

void writeRowsAndCursor(StateWriter& out, const SimulatedState& state, ShownRows& rows) {
  if (!state.lcd) {
    out.member("rows");
    out.null();
    out.member("cursor");
    out.null();
    return;
  }
  out.member("rows");
  out.raw("[");
  for (int row = 0; row < LcdModel::ROWS; ++row) {
    if (row > 0) out.raw(", ");
    const std::array<char, LcdModel::VISIBLE_COLUMNS> shown = state.lcd->visibleCharacters(row);
    // Most changes leave a row as it was: its text is then copied as it was made.
    ShownRow& kept = rows[static_cast<std::size_t>(row)];
    if (kept.known && kept.bytes == shown) {
      out.text(std::string_view(kept.text.data(), kept.length));
      continue;
    }
    const std::size_t start = out.length();
    out.string(std::string_view(shown.data(), shown.size()), true);
    const std::string_view made = out.since(start);
    std::memcpy(kept.text.data(), made.data(), made.size());
    kept.length = made.size();
    kept.bytes = shown;
    kept.known = true;
  }
  out.raw("]");
  out.member("cursor");
  out.raw("[");
  out.integer(state.lcd->cursorRow());
  out.raw(", ");
  out.integer(state.lcd->cursorColumn());
  out.raw("]");
}

// The members from "color" to "gpio".
void writeDevices(StateWriter& out, const SimulatedState& state) {
  out.member("color");
  if (state.lcd) {
    out.raw("[");
    out.integer(state.color.red);
    out.raw(", ");
    out.integer(state.color.green);
    out.raw(", ");
    out.integer(state.color.blue);
    out.raw("]");
  } else {
    out.null();
  }
  out.member("autoscroll");
  if (state.lcd) {
    out.boolean(state.lcd->autoscroll());
  } else {
    out.null();
  }
  out.member("led");
  if (state.led) {
    out.boolean(*state.led);
  } else {
    out.null();
  }
  out.member("led_switched_on");
  out.integer(state.ledSwitchedOn);
  out.member("gpio");
  if (!state.gpio) {
    out.null();
    return;
  }
  out.raw("{\n    \"pin\": ");
  out.integer(state.gpio->pin);
  out.raw(",\n    \"output\": ");
  out.boolean(state.gpio->output);
  out.raw(",\n    \"level\": ");
  out.integer(state.gpio->high ? 1 : 0);
  out.raw("\n  }");
}

std::string backgroundEscape(const Rgb& color) {
  // Dark text on a bright backlight, light text on a dark one, as the real panel reads.
  const int brightness = (299 * color.red + 587 * color.green + 114 * color.blue) / 1000;
  const char* foreground = brightness > 128 ? "30" : "97";
  return "\x1b[" + std::string(foreground) + ";48;2;" + std::to_string(color.red) + ";" + std::to_string(color.green) +
         ";" + std::to_string(color.blue) + "m";
}

// The LCD's character set is ASCII below 0x80 and, for the bytes the programs use above it, Latin-1 (0xB0 is
// the degree sign). Control bytes, C0 and C1 alike, have no glyph there and would drive the terminal, so they
// are drawn as a placeholder.
std::string printableRow(const std::string& bytes) {
  std::string shown;
  for (const char byte : bytes) {
    const auto code = static_cast<unsigned char>(byte);
    const bool control = code < 0x20 || (code >= 0x7F && code < 0xA0);
    shown += control ? std::string("?") : latin1ToUtf8(std::string_view(&byte, 1));
  }
  return shown;
}

std::string besideRow(int row, const SimulatedState& state) {
  if (row == 0 && state.led) {
    return std::string(" LED ") + (*state.led ? "\u25CF on" : "\u25CB off");
  }
  if (row == 1 && state.gpio) {
    return " GPIO " + std::to_string(state.gpio->pin) + (state.gpio->high ? " high" : " low");
  }
  return "";
}

}  // namespace

std::string latin1ToUtf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    const auto code = static_cast<unsigned char>(byte);
    if (code < 0x80) {
      text += byte;
    } else {
      text += static_cast<char>(0xC0 | (code >> 6));
      text += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return text;
}

std::string stateJson(const SimulatedState& state) { return std::string(StateText().write(state)); }

bool ShownDevices::showsAsIn(const SimulatedState& state) const {
  const auto sameGpio = [](const std::optional<GpioPin>& one, const std::optional<GpioPin>& other) {
    return one.has_value() == other.has_value() &&
           (!one || (one->pin == other->pin && one->output == other->output && one->high == other->high));
  };
  return known && lcd == state.lcd.has_value() && (!lcd || autoscroll == state.lcd->autoscroll()) &&
         color.red == state.color.red && color.green == state.color.green && color.blue == state.color.blue &&
         led == state.led && ledSwitchedOn == state.ledSwitchedOn && sameGpio(gpio, state.gpio);
}

void ShownDevices::take(const SimulatedState& state, std::string_view made) {
  known = true;
  lcd = state.lcd.has_value();
  autoscroll = lcd && state.lcd->autoscroll();
  color = state.color;
  led = state.led;
  ledSwitchedOn = state.ledSwitchedOn;
  gpio = state.gpio;
  text.assign(made);
}

std::string_view StateText::write(const SimulatedState& state) {
  madeBefore_ = madeBefore_ || lengths_[static_cast<std::size_t>(current_)] > 0;
  current_ = 1 - current_;
  const auto index = static_cast<std::size_t>(current_);
  std::vector<char>& buffer = buffers_[index];
  // The devices' part stays at the buffer's start; each change writes only what follows it.
  if (openedStale_[index]) {
    const std::size_t room = roomFor(state);
    if (buffer.size() < room) buffer.resize(room);
    StateWriter opened(buffer.data());
    writeOpened(opened, state);
    openedLength_ = opened.length();
    openedStale_[index] = false;
  }
  StateWriter out(buffer.data());
  out.after(openedLength_);
  writeRowsAndCursor(out, state, rows_);
  // Most changes are of the rows, the cursor or the count of readings; what the other devices show is then
  // copied as it was made.
  if (devices_.showsAsIn(state)) {
    out.text(devices_.text);
  } else {
    const std::size_t start = out.length();
    writeDevices(out, state);
    devices_.take(state, out.since(start));
  }
  out.member("readings");
  out.integer(state.readings);
  out.finish();
  lengths_[index] = out.length();
  return std::string_view(buffer.data(), out.length());
}

bool StateText::sameAsBefore() const {
  const auto index = static_cast<std::size_t>(current_);
  const std::size_t other = 1 - index;
  return madeBefore_ && lengths_[index] == lengths_[other] &&
         std::memcmp(buffers_[index].data(), buffers_[other].data(), lengths_[index]) == 0;
}

std::string terminalFrame(const SimulatedState& state) {
  const std::string reset = "\x1b[0m";
  std::string horizontal;
  for (int column = 0; column < LcdModel::VISIBLE_COLUMNS; ++column) {
    horizontal += "\u2500";
  }
  std::string frame = "\u250C" + horizontal + "\u2510\x1b[K\n";
  for (int row = 0; row < LcdModel::ROWS; ++row) {
    const std::string text = state.lcd ? state.lcd->visibleRow(row) : std::string(LcdModel::VISIBLE_COLUMNS, ' ');
    frame += "\u2502" + backgroundEscape(state.color) + printableRow(text) + reset + "\u2502" + besideRow(row, state) +
             "\x1b[K\n";
  }
  frame += "\u2514" + horizontal + "\u2518\x1b[K\n";
  return frame;
}

}  // namespace board::sim
