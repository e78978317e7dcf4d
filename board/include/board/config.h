// Which backend a program runs on and where that backend finds the board's devices: the "board" object of a
// program's settings file, parsed once here so that every program reads it the same way.
//
//   "board": {
//     "backend": "linux",                                   // "simulated", "linux", or "mraa" where built
//     "led":    {"chip": "gpiochip0", "line": 4, "active_low": false},
//     "button": {"chip": "gpiochip0", "line": 17, "active_low": false, "bias": "pull-down"},
//     "lcd":    {"bus": 1, "address": "0x3e", "backlight_address": "0x62"},
//     "temperature": {"iio_device": "ads1015", "channel": "in_voltage0", "supply_volts": 3.3}
//   }
#pragma once

#include <optional>
#include <string>
#include <vector>

struct cJSON;

namespace board {

inline constexpr char BACKEND_SIMULATED[] = "simulated";
inline constexpr char BACKEND_LINUX[] = "linux";
inline constexpr char BACKEND_MRAA[] = "mraa";

// One GPIO line: the chip by name ("gpiochip0"), path ("/dev/gpiochip0") or label ("pinctrl-bcm2711"),
// tried in order until one exists, and the line's offset on it.
struct GpioLineSettings {
  std::vector<std::string> chips;
  unsigned line = 0;
  bool activeLow = false;
  // The line's bias: "pull-up", "pull-down" or "disabled"; empty leaves it as the chip has it.
  std::string bias;
};

// The RGB LCD module: the I2C bus number (/dev/i2c-N) and its two controllers' 7-bit addresses.
struct LcdSettings {
  int bus = 1;
  int address = 0x3E;
  int backlightAddress = 0x62;
};

// The temperature: an IIO device by its name or its bus address ("1-0048") and a channel. A channel named
// in_voltage... is the thermistor module's divider read by an ADC; in_temp... is a temperature in
// millidegrees Celsius.
struct TemperatureSettings {
  std::string iioDevice = "ads1015";
  std::string channel = "in_voltage0";
  double supplyVolts = 3.3;  // what the thermistor module is powered from
  // Millivolts per count, for ADCs whose driver gives no _scale file (a BeagleBone's gives none).
  std::optional<double> millivoltsPerCount;
};

// Everything the "board" object can say. Members it leaves out keep the defaults above: the Raspberry Pi
// wiring of docs/hardware.md for the linux backend.
struct BoardConfig {
  std::string backend;  // one of the BACKEND_ names, always set after parsing
  bool given = false;   // the settings had a "board" object
  GpioLineSettings led{{"pinctrl-rp1", "pinctrl-bcm2711", "pinctrl-bcm2835", "gpiochip0"}, 4, false, ""};
  GpioLineSettings button{{"pinctrl-rp1", "pinctrl-bcm2711", "pinctrl-bcm2835", "gpiochip0"}, 17, false, ""};
  LcdSettings lcd;
  TemperatureSettings temperature;
};

// The outcome of parsing: a configuration, or one line saying which member is wrong and why.
struct BoardSettingsParse {
  std::optional<BoardConfig> config;
  std::string error;
};

// Parses a "board" object; null (no such member) gives the defaults. Without a "backend" member the backend
// is $TELORA_BOARD when that is set, else the build's default (defaultBackend()). A backend this build
// lacks, a member of the wrong type or an unknown member is an error.
BoardSettingsParse parseBoardSettings(const cJSON* board);

// The backend a program runs on when nothing names one: the build's choice.
const char* defaultBackend();

// True when this build includes the backend.
bool backendBuilt(const std::string& name);

// The names of the backends this build includes, for messages: "simulated, linux".
std::string builtBackends();

}  // namespace board
