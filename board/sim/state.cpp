#include "state.h"

#include <charconv>
#include <cmath>

namespace board::sim {
namespace {

// The state file has one fixed shape, so it is written directly: two spaces per level, one space after a
// member's colon, arrays on one line. The board rewrites it at every change of a device, several times a
// pass, so this stays a handful of appends into one buffer.
class StateWriter {
 public:
  explicit StateWriter(std::string& text) : text_(text) {}

  // Starts a member of the top-level object.
  void member(const char* name) {
    text_ += first_ ? "{\n  \"" : ",\n  \"";
    first_ = false;
    text_ += name;
    text_ += "\": ";
  }

  void finish() { text_ += first_ ? "{\n}\n" : "\n}\n"; }

  // A JSON string: quote, backslash and control bytes escaped, every other byte as it is.
  void string(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    text_ += '"';
    for (const char c : value) {
      const auto code = static_cast<unsigned char>(c);
      switch (c) {
        case '"':
          text_ += "\\\"";
          break;
        case '\\':
          text_ += "\\\\";
          break;
        case '\b':
          text_ += "\\b";
          break;
        case '\f':
          text_ += "\\f";
          break;
        case '\n':
          text_ += "\\n";
          break;
        case '\r':
          text_ += "\\r";
          break;
        case '\t':
          text_ += "\\t";
          break;
        default:
          if (code < 0x20) {
            text_ += "\\u00";
            text_ += kHex[code >> 4];
            text_ += kHex[code & 0xF];
          } else {
            text_ += c;
          }
      }
    }
    text_ += '"';
  }

  void integer(long long value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text_.append(digits, end);
  }

  // Whole numbers as integers, others in the shortest form that reads back the same.
  void number(double value) {
    if (!std::isfinite(value)) {
      text_ += "null";
      return;
    }
    if (value == std::trunc(value) && std::fabs(value) < 1e15) {
      integer(static_cast<long long>(value));
      return;
    }
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text_.append(digits, end);
  }

  void boolean(bool value) { text_ += value ? "true" : "false"; }
  void null() { text_ += "null"; }
  void raw(const char* fragment) { text_ += fragment; }

 private:
  std::string& text_;
  bool first_ = true;
};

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
    out.raw(firstDevice ? "\n    " : ",\n    ");
    firstDevice = false;
    out.string(device.name);
    out.raw(": {");
    for (std::size_t setting = 0; setting < device.settings.size(); ++setting) {
      out.raw(setting == 0 ? "\n      " : ",\n      ");
      out.string(device.settings[setting].first);
      out.raw(": ");
      out.number(device.settings[setting].second);
    }
    out.raw("\n    }");
  }
  out.raw("\n  }");
}

void writeLcd(StateWriter& out, const SimulatedState& state) {
  if (!state.lcd) {
    for (const char* name : {"rows", "cursor", "color", "autoscroll"}) {
      out.member(name);
      out.null();
    }
    return;
  }
  out.member("rows");
  out.raw("[");
  for (int row = 0; row < LcdModel::ROWS; ++row) {
    if (row > 0) out.raw(", ");
    out.string(latin1ToUtf8(state.lcd->visibleRow(row)));
  }
  out.raw("]");
  out.member("cursor");
  out.raw("[");
  out.integer(state.lcd->cursorRow());
  out.raw(", ");
  out.integer(state.lcd->cursorColumn());
  out.raw("]");
  out.member("color");
  out.raw("[");
  out.integer(state.color.red);
  out.raw(", ");
  out.integer(state.color.green);
  out.raw(", ");
  out.integer(state.color.blue);
  out.raw("]");
  out.member("autoscroll");
  out.boolean(state.lcd->autoscroll());
}

void writeGpio(StateWriter& out, const SimulatedState& state) {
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

std::string stateJson(const SimulatedState& state) {
  std::string text;
  text.reserve(512);
  StateWriter out(text);
  writeOpened(out, state);
  writeLcd(out, state);
  out.member("led");
  if (state.led) {
    out.boolean(*state.led);
  } else {
    out.null();
  }
  out.member("led_switched_on");
  out.integer(state.ledSwitchedOn);
  writeGpio(out, state);
  out.member("readings");
  out.integer(state.readings);
  out.finish();
  return text;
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
