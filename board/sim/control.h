// What the control file of the simulated board asks for: the temperature and button readings, devices that
// fail to open, and the platform type. The file is JSON; docs/simulated-board.md lists its members.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace board::sim {

// How an opening device fails.
enum class OpenFailure {
  Throw,    // the driver's constructor raises an error
  Missing,  // the driver yields no object
};

// The parsed control file. A scripted list gives one value per reading and holds its last value once the
// readings run past its end; an empty optional means "not set".
struct Control {
  std::vector<int> temperatures;                      // fixed value (one entry) or script; empty: the default wave
  std::vector<bool> buttonPresses;                    // fixed state (one entry) or script; empty: released
  std::optional<int> platformType;                    // empty: the simulator's own type
  std::map<std::string, OpenFailure> failingDevices;  // device name -> how it fails to open
  bool gpioDirectionFails = false;                    // the GPIO pin refuses to become an output
};

// The result of reading a control file: the control, or a message saying what is wrong with it.
struct ControlParse {
  std::optional<Control> control;
  std::string error;
};

// Parses the text of a control file; device names are the ones of DEVICE_NAMES.
ControlParse parseControl(std::string_view text);

// The device names a control file may make fail: "button", "led", "temperature", "lcd", "gpio".
extern const std::vector<std::string> DEVICE_NAMES;

// The entry of a script for reading number `reading` (counted from 0), holding the last one past its end.
template <typename T>
std::optional<T> scriptedValue(const std::vector<T>& script, long long reading) {
  if (script.empty()) {
    return std::nullopt;
  }
  const auto last = static_cast<long long>(script.size()) - 1;
  return script[static_cast<std::size_t>(reading < last ? reading : last)];
}

}  // namespace board::sim
