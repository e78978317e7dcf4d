/*
 * Turns the "board" object of a cJSON tree into a BoardConfig, or into one message naming the
 * first member that cannot be used. parseBoardSettings walks the members and hands each nested
 * object to its own reader, which overwrites only the settings that are present. Small checkers at
 * the bottom test type and range before any value is converted. Any of them stops the parse by
 * throwing BoardSettingsError, which is caught at the top and never leaves the parser. The backend
 * is settled last, from the file, then the environment, then the build's default.
 */
#include <cjson/cJSON.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "board/config.h"

namespace board {
namespace {

// A member that cannot be used; the message names it the way the settings file spells it.
struct BoardSettingsError {
  std::string message;
};

// Every check ends here. As it never returns, callers read the value right after their test
// without an else branch; it must go on throwing for that to hold.
[[noreturn]] void refuse(const std::string& path, const std::string& what) {
  throw BoardSettingsError{"\"" + path + "\" " + what};
}

// An empty text is refused like a wrong type, so callers can take an empty string to mean "not
// given".
std::string text(const cJSON* item, const std::string& path) {
  if (!cJSON_IsString(item) || item->valuestring == nullptr || *item->valuestring == '\0') {
    refuse(path, "must be a non-empty text");
  }
  return item->valuestring;
}

bool flag(const cJSON* item, const std::string& path) {
  if (!cJSON_IsBool(item)) {
    refuse(path, "must be true or false");
  }
  return cJSON_IsTrue(item) != 0;
}

// Both bounds are allowed. 3.0 passes and 3.5 does not, since truncating it changes it; the range
// test comes before the cast, so a huge number such as 1e300 is refused rather than converted.
long wholeNumber(const cJSON* item, const std::string& path, long lowest, long highest) {
  const std::string range = "must be a whole number from " + std::to_string(lowest) + " to " + std::to_string(highest);
  if (!cJSON_IsNumber(item) || item->valuedouble != std::trunc(item->valuedouble) || item->valuedouble < lowest ||
      item->valuedouble > highest) {
    refuse(path, range);
  }
  return static_cast<long>(item->valuedouble);
}

// A 7-bit I2C address, as a number or as the "0x3e" text that data sheets and i2cdetect print.
int address(const cJSON* item, const std::string& path) {
  constexpr const char* range = "must be an I2C address from 0x03 to 0x77, a number or a text such as \"0x3e\"";
  if (cJSON_IsString(item) && item->valuestring != nullptr) {
    const std::string_view given = item->valuestring;
    // Hex digits only after the "0x": strtol alone would also take " 5" and "+5".
    const auto hexDigit = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    // The length is tested first because the indexing after it needs at least two characters. It
    // also caps the text at two hex digits, so the conversion cannot overflow.
    if (given.size() < 3 || given.size() > 4 || given[0] != '0' || (given[1] != 'x' && given[1] != 'X') ||
        !std::all_of(given.begin() + 2, given.end(), hexDigit)) {
      refuse(path, range);
    }
    // Skips the "0x": "0x3e" is read as "3e" and gives 62, while "0x7f" gives 127 and is refused
    // by the range test.
    const long value = std::strtol(item->valuestring + 2, nullptr, 16);
    if (value < 0x03 || value > 0x77) {
      refuse(path, range);
    }
    return static_cast<int>(value);
  }
  if (!cJSON_IsNumber(item) || item->valuedouble != std::trunc(item->valuedouble) || item->valuedouble < 0x03 ||
      item->valuedouble > 0x77) {
    refuse(path, range);
  }
  return static_cast<int>(item->valuedouble);
}

// The limit is cut to a whole number in the message, so pass a whole one or the text will not
// match the test.
double positive(const cJSON* item, const std::string& path, double highest) {
  if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble) || item->valuedouble <= 0 ||
      item->valuedouble > highest) {
    refuse(path, "must be a number above 0 and at most " + std::to_string(static_cast<long>(highest)));
  }
  return item->valuedouble;
}

// Returns the item itself so that a loop can check it and take its first child in one expression.
// An empty object has no child and leaves the settings as they were.
const cJSON* object(const cJSON* item, const std::string& path) {
  if (!cJSON_IsObject(item)) {
    refuse(path, "must be an object");
  }
  return item;
}

// The path is that of the enclosing object, with the stray member named after it: "board.led" has
// an unknown member "colour".
[[noreturn]] void unknown(const std::string& path, const cJSON* member) {
  refuse(path, std::string("has an unknown member \"") + member->string + "\"");
}

// The chip: one text, or a list of texts tried in order (a label first, a path as the fallback).
std::vector<std::string> chips(const cJSON* item, const std::string& path) {
  if (cJSON_IsArray(item)) {
    std::vector<std::string> names;
    for (const cJSON* entry = item->child; entry != nullptr; entry = entry->next) {
      names.push_back(text(entry, path));
    }
    if (names.empty()) {
      refuse(path, "must name at least one chip");
    }
    return names;
  }
  return {text(item, path)};
}

// Members may come in any order. A repeated one replaces the earlier value, the chip list
// included, because it is assigned and not appended to.
void line(const cJSON* item, const std::string& path, GpioLineSettings& settings) {
  for (const cJSON* member = object(item, path)->child; member != nullptr; member = member->next) {
    const std::string_view name = member->string;
    const std::string where = path + "." + member->string;
    if (name == "chip") {
      settings.chips = chips(member, where);
    } else if (name == "line") {
      settings.line = static_cast<unsigned>(wholeNumber(member, where, 0, 65535));
    } else if (name == "active_low") {
      settings.activeLow = flag(member, where);
    } else if (name == "bias") {
      settings.bias = text(member, where);
      if (settings.bias != "pull-up" && settings.bias != "pull-down" && settings.bias != "disabled") {
        refuse(where, "must be \"pull-up\", \"pull-down\" or \"disabled\"");
      }
    } else {
      unknown(path, member);
    }
  }
}

void lcd(const cJSON* item, const std::string& path, LcdSettings& settings) {
  for (const cJSON* member = object(item, path)->child; member != nullptr; member = member->next) {
    const std::string_view name = member->string;
    const std::string where = path + "." + member->string;
    if (name == "bus") {
      settings.bus = static_cast<int>(wholeNumber(member, where, 0, 1023));
    } else if (name == "address") {
      settings.address = address(member, where);
    } else if (name == "backlight_address") {
      settings.backlightAddress = address(member, where);
    } else {
      unknown(path, member);
    }
  }
  // Compared only after the loop, as the two may come in either order. A single given address is
  // also refused if it equals the value the other setting already held.
  if (settings.address == settings.backlightAddress) {
    refuse(path, "gives the display and its backlight the same address");
  }
}

void temperature(const cJSON* item, const std::string& path, TemperatureSettings& settings) {
  for (const cJSON* member = object(item, path)->child; member != nullptr; member = member->next) {
    const std::string_view name = member->string;
    const std::string where = path + "." + member->string;
    if (name == "iio_device") {
      settings.iioDevice = text(member, where);
      // Keeps the name to a single path component.
      if (settings.iioDevice.find('/') != std::string::npos || settings.iioDevice == "." ||
          settings.iioDevice == "..") {
        refuse(where, "must be an IIO device's name or bus address, not a path");
      }
    } else if (name == "channel") {
      settings.channel = text(member, where);
      const std::string_view channel = settings.channel;
      // substr stops at the end of a shorter text, so "in" is simply unknown. For "in_voltage0"
      // the first ten characters match, and the character test below then keeps out slashes, dots
      // and capitals.
      const bool known = channel.substr(0, 10) == "in_voltage" || channel.substr(0, 7) == "in_temp";
      if (!known || channel.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-") != std::string_view::npos) {
        refuse(where, "must be an IIO channel beginning \"in_voltage\" or \"in_temp\" (\"in_voltage0\", say)");
      }
    } else if (name == "supply_volts") {
      settings.supplyVolts = positive(member, where, 50);
    } else if (name == "millivolts_per_count") {
      settings.millivoltsPerCount = positive(member, where, 1000000);
    } else {
      unknown(path, member);
    }
  }
}

// A variable that is set but empty counts as not set.
std::string backendFromEnvironment() {
  const char* chosen = std::getenv("TELORA_BOARD");
  return chosen != nullptr && *chosen != '\0' ? chosen : defaultBackend();
}

// Tells a misspelt name from a real backend left out of this build, so the user knows whether to
// correct the setting or the build.
void checkBackend(const std::string& backend, const std::string& where) {
  if (backend != BACKEND_SIMULATED && backend != BACKEND_LINUX && backend != BACKEND_MRAA) {
    throw BoardSettingsError{where + " names an unknown backend \"" + backend + "\" (this build has " +
                             builtBackends() + ")"};
  }
  if (!backendBuilt(backend)) {
    throw BoardSettingsError{where + " names the backend \"" + backend + "\", which this build lacks (it has " +
                             builtBackends() + ")"};
  }
}

}  // namespace

// A null pointer means no board settings, and the defaults stay; a JSON null is an item and is
// refused as not an object. On failure the partly filled config is dropped, so the caller gets
// either a whole config or a message.
BoardSettingsParse parseBoardSettings(const cJSON* board) {
  BoardConfig config;
  try {
    std::string backend;
    if (board != nullptr) {
      config.given = true;
      for (const cJSON* member = object(board, "board")->child; member != nullptr; member = member->next) {
        const std::string_view name = member->string;
        const std::string where = std::string("board.") + member->string;
        if (name == "backend") {
          backend = text(member, where);
          checkBackend(backend, "\"board.backend\"");
        } else if (name == "led") {
          line(member, where, config.led);
        } else if (name == "button") {
          line(member, where, config.button);
        } else if (name == "lcd") {
          lcd(member, where, config.lcd);
        } else if (name == "temperature") {
          temperature(member, where, config.temperature);
        } else {
          unknown("board", member);
        }
      }
    }
    // Empty only when the file named no backend. TELORA_BOARD is therefore not even checked when
    // the file names one.
    if (backend.empty()) {
      backend = backendFromEnvironment();
      // Repeats the test of backendFromEnvironment so that the message blames the source the name
      // really came from.
      checkBackend(backend, std::getenv("TELORA_BOARD") != nullptr && *std::getenv("TELORA_BOARD") != '\0'
                                ? std::string("TELORA_BOARD")
                                : std::string("the build's default"));
    }
    config.backend = backend;
    return {config, {}};
  } catch (const BoardSettingsError& error) {
    return {std::nullopt, error.message};
  }
}

}  // namespace board
