#include "state.h"

#include <cjson/cJSON.h>

#include <memory>

namespace board::sim {
namespace {

using JsonHolder = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
using TextHolder = std::unique_ptr<char, decltype(&cJSON_free)>;

cJSON* colorJson(const Rgb& color) {
  cJSON* array = cJSON_CreateArray();
  for (const int component : {color.red, color.green, color.blue}) {
    cJSON_AddItemToArray(array, cJSON_CreateNumber(component));
  }
  return array;
}

// "opened" lists the names in opening order; "settings" maps each name to what it was opened with.
void addOpened(cJSON* root, const SimulatedState& state) {
  cJSON* opened = cJSON_AddArrayToObject(root, "opened");
  cJSON* settings = cJSON_AddObjectToObject(root, "settings");
  for (const OpenedDevice& device : state.opened) {
    cJSON_AddItemToArray(opened, cJSON_CreateString(device.name.c_str()));
    cJSON* values = cJSON_CreateObject();
    for (const auto& [name, value] : device.settings) {
      cJSON_AddNumberToObject(values, name.c_str(), value);
    }
    // A device opened again shows its latest settings.
    cJSON_DeleteItemFromObjectCaseSensitive(settings, device.name.c_str());
    cJSON_AddItemToObject(settings, device.name.c_str(), values);
  }
}

void addLcd(cJSON* root, const SimulatedState& state) {
  if (!state.lcd) {
    cJSON_AddNullToObject(root, "rows");
    cJSON_AddNullToObject(root, "cursor");
    cJSON_AddNullToObject(root, "color");
    cJSON_AddNullToObject(root, "autoscroll");
    return;
  }
  cJSON* rows = cJSON_AddArrayToObject(root, "rows");
  for (int row = 0; row < LcdModel::ROWS; ++row) {
    cJSON_AddItemToArray(rows, cJSON_CreateString(latin1ToUtf8(state.lcd->visibleRow(row)).c_str()));
  }
  const int cursor[] = {state.lcd->cursorRow(), state.lcd->cursorColumn()};
  cJSON_AddItemToObject(root, "cursor", cJSON_CreateIntArray(cursor, 2));
  cJSON_AddItemToObject(root, "color", colorJson(state.color));
  cJSON_AddBoolToObject(root, "autoscroll", state.lcd->autoscroll());
}

void addGpio(cJSON* root, const SimulatedState& state) {
  if (!state.gpio) {
    cJSON_AddNullToObject(root, "gpio");
    return;
  }
  cJSON* gpio = cJSON_AddObjectToObject(root, "gpio");
  cJSON_AddNumberToObject(gpio, "pin", state.gpio->pin);
  cJSON_AddBoolToObject(gpio, "output", state.gpio->output);
  cJSON_AddNumberToObject(gpio, "level", state.gpio->high ? 1 : 0);
}

// cJSON's formatted printer indents with tabs and escapes every tab inside strings, so each tab it writes is
// either one level of indent or the separator after a member name; the state file uses two spaces per level
// and one space after the colon, like the project's other JSON files.
std::string withTwoSpaceIndent(const std::string& printed) {
  std::string text;
  for (const char c : printed) {
    if (c != '\t') {
      text += c;
    } else if (!text.empty() && text.back() == ':') {
      text += ' ';
    } else {
      text += "  ";
    }
  }
  return text;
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
  JsonHolder root(cJSON_CreateObject(), cJSON_Delete);
  addOpened(root.get(), state);
  addLcd(root.get(), state);
  if (state.led) {
    cJSON_AddBoolToObject(root.get(), "led", *state.led);
  } else {
    cJSON_AddNullToObject(root.get(), "led");
  }
  cJSON_AddNumberToObject(root.get(), "led_switched_on", static_cast<double>(state.ledSwitchedOn));
  addGpio(root.get(), state);
  cJSON_AddNumberToObject(root.get(), "readings", static_cast<double>(state.readings));
  TextHolder printed(cJSON_Print(root.get()), cJSON_free);
  if (!printed) {
    return {};
  }
  return withTwoSpaceIndent(printed.get()) + "\n";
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
