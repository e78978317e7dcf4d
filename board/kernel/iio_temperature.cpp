/*
 * Turns the text files of an IIO device in sysfs into a temperature in degrees Celsius.
 * IioTemperature::open finds the device's directory and tries the channel once, so that a wrong
 * setting shows at the start; read then opens the files afresh for each reading. Temperature
 * channels are only rescaled from millidegrees, while voltage channels go through
 * thermistorCelsius. A reading that fails carries its reason in `problem` instead of a value.
 */
#include "iio_temperature.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "i2c_bus.h"

namespace board::kernel {
namespace {

constexpr double KELVIN_AT_ZERO_CELSIUS = 273.15;
constexpr double R0_CELSIUS = 25.0;

// An unset or empty variable means the real /sys; another value moves the whole device search
// under that directory.
std::string sysfsRoot() {
  const char* root = std::getenv("TELORA_BOARD_SYSFS");
  return root != nullptr && *root != '\0' ? root : "/sys";
}

// A sysfs attribute's text without its line break; the errno value when it cannot be read.
int readAttribute(const std::string& path, std::string& text) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return errno;
  char buffer[128];
  ssize_t count = 0;
  do {
    count = ::read(descriptor, buffer, sizeof buffer - 1);
  } while (count < 0 && errno == EINTR);
  // close may overwrite errno, so the read's value is taken first; it counts only when `count` is
  // negative.
  const int cause = errno;
  ::close(descriptor);
  if (count < 0) return cause;
  text.assign(buffer, static_cast<std::size_t>(count));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return 0;
}

// Accepts only text that strtod consumes to its end as a finite number: "12abc" fails on the end
// pointer, "inf" and "nan" on isfinite. errno is cleared first because strtod sets it on a range
// error but does not reset it.
bool number(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  return errno == 0 && *end == '\0' && std::isfinite(value);
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The channel's type without its index: "in_voltage0" gives "in_voltage", whose _scale some drivers share
// between their channels.
std::string sharedPrefix(const std::string& channel) {
  std::size_t end = channel.size();
  while (end > 0 && channel[end - 1] >= '0' && channel[end - 1] <= '9') --end;
  return channel.substr(0, end);
}

bool isVoltage(const std::string& channel) { return channel.compare(0, 10, "in_voltage") == 0; }

// The directory of the device a setting names: by its "name" attribute or by the bus address its sysfs
// link passes through ("1-0048" in ../../devices/.../i2c-1/1-0048/iio:device0).
std::string findDevice(const std::string& devices, const std::string& wanted, std::vector<std::string>& seen) {
  DIR* directory = ::opendir(devices.c_str());
  if (directory == nullptr) return {};
  std::vector<std::string> entries;
  while (const dirent* entry = ::readdir(directory)) {
    if (std::strncmp(entry->d_name, "iio:device", 10) == 0) entries.emplace_back(entry->d_name);
  }
  ::closedir(directory);
  for (const std::string& entry : entries) {
    const std::string path = devices + "/" + entry;
    std::string name;
    // A device whose name cannot be read can still match by its bus address below.
    if (readAttribute(path + "/name", name) == 0) {
      seen.push_back(name);
      if (name == wanted) return path;
    }
    char target[4096];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    if (length > 0) {
      const std::string link(target, static_cast<std::size_t>(length));
      const std::size_t last = link.rfind('/');
      // In "../i2c-1/1-0048/iio:device0" `last` is the slash after 1-0048 and `before` the one in
      // front of it, so the part between them is compared. With `last` at 0, last - 1 would wrap
      // round and search the whole link.
      const std::size_t before = last == std::string::npos || last == 0 ? std::string::npos : link.rfind('/', last - 1);
      if (last != std::string::npos && before != std::string::npos &&
          link.compare(before + 1, last - before - 1, wanted) == 0) {
        return path;
      }
    }
  }
  return {};
}

}  // namespace

// Takes the thermistor as the supply side of a divider whose other resistor equals
// THERMISTOR_R0_OHMS, then applies the B-parameter equation. At 1.65 V of 3.3 V the resistance is
// R0 * (2 - 1) = R0, its logarithm is 0, and the result is 298.15 K, or 25 degrees.
std::optional<double> thermistorCelsius(double volts, double supplyVolts) {
  // At 0 V the division below has no usable result, and at the supply voltage the logarithm has
  // none; written as negations, the tests also turn away NaN.
  if (!(volts > 0.0) || !(volts < supplyVolts)) {
    return std::nullopt;
  }
  const double resistance = THERMISTOR_R0_OHMS * (supplyVolts / volts - 1.0);
  const double kelvin =
      1.0 / (std::log(resistance / THERMISTOR_R0_OHMS) / THERMISTOR_B + 1.0 / (R0_CELSIUS + KELVIN_AT_ZERO_CELSIUS));
  const double celsius = kelvin - KELVIN_AT_ZERO_CELSIUS;
  // Voltages close to a rail can still give a number, but one outside the accepted range.
  if (!std::isfinite(celsius) || celsius < THERMISTOR_LOWEST_CELSIUS || celsius > THERMISTOR_HIGHEST_CELSIUS) {
    return std::nullopt;
  }
  return celsius;
}

std::unique_ptr<IioTemperature> IioTemperature::open(const TemperatureSettings& settings, std::string& error) {
  const std::string devices = sysfsRoot() + "/bus/iio/devices";
  std::vector<std::string> seen;
  const std::string directory = findDevice(devices, settings.iioDevice, seen);
  if (directory.empty()) {
    std::string found;
    for (const std::string& name : seen) found += (found.empty() ? "" : ", ") + name;
    error = "no IIO device named or at " + settings.iioDevice + " in " + devices +
            (found.empty() ? " (there is none: is the ADC's overlay or driver loaded?)" : " (found: " + found + ")");
    return nullptr;
  }
  const std::string name = settings.channel + " of " + settings.iioDevice + " (" + directory + ")";
  // A temperature channel may give degrees directly (_input) or as a raw value; a voltage channel is raw.
  const std::string raw = directory + "/" + settings.channel + "_raw";
  const std::string input = directory + "/" + settings.channel + "_input";
  // A temperature channel's _input file is preferred when it exists, the same choice read() makes.
  // The text read from it is dropped, since this only proves that the file can be read.
  const std::string& first = !isVoltage(settings.channel) && exists(input) ? input : raw;
  std::string text;
  if (const int cause = readAttribute(first, text)) {
    error = cause == ENOENT ? "no IIO channel " + name + ": " + first + ": " + std::strerror(cause)
                            : deviceFailure("cannot read the IIO channel " + first, cause, "iio");
    return nullptr;
  }
  // Only a voltage channel must have a scale; for a temperature channel without one, read() uses
  // 1.
  if (isVoltage(settings.channel) && !settings.millivoltsPerCount &&
      !exists(directory + "/" + settings.channel + "_scale") &&
      !exists(directory + "/" + sharedPrefix(settings.channel) + "_scale")) {
    error = "the IIO channel " + name +
            " has no _scale file: give \"millivolts_per_count\" in the board's temperature settings";
    return nullptr;
  }
  return std::unique_ptr<IioTemperature>(new IioTemperature(settings, directory, name));
}

TemperatureReading IioTemperature::read() const {
  const std::string base = directory_ + "/" + settings_.channel;
  const std::string shared = directory_ + "/" + sharedPrefix(settings_.channel);
  std::string text;
  // Reads one attribute into `value`, trying the channel's own file and then, except for _raw and
  // _input, the one shared by its type. The fallback applies only to an optional file that is
  // missing; another error, or text that is no number, still fails.
  const auto attribute = [&](const std::string& suffix, bool required, double fallback, double& value,
                             std::string& problem) {
    std::string path = base + suffix;
    int cause = readAttribute(path, text);
    if (cause == ENOENT && suffix != "_raw" && suffix != "_input") {
      path = shared + suffix;
      cause = readAttribute(path, text);
    }
    if (cause == ENOENT && !required) {
      value = fallback;
      return true;
    }
    if (cause != 0) {
      problem = "cannot read " + path + ": " + std::strerror(cause);
      return false;
    }
    if (!number(text, value)) {
      problem = path + " holds \"" + text + "\", not a number";
      return false;
    }
    return true;
  };
  TemperatureReading reading;
  double raw = 0;
  double offset = 0;
  double scale = 1;
  if (!isVoltage(settings_.channel)) {
    double millidegrees = 0;
    if (exists(base + "_input")) {
      if (!attribute("_input", true, 0, millidegrees, reading.problem)) return reading;
    } else if (!attribute("_raw", true, 0, raw, reading.problem) ||
               !attribute("_offset", false, 0, offset, reading.problem) ||
               !attribute("_scale", false, 1, scale, reading.problem)) {
      return reading;
    } else {
      millidegrees = (raw + offset) * scale;
    }
    reading.celsius = millidegrees / 1000.0;
    return reading;
  }
  if (!attribute("_raw", true, 0, raw, reading.problem)) return reading;
  // Copied because the next attribute calls may overwrite `text`, and the message below quotes the
  // raw count.
  const std::string rawText = text;
  if (!attribute("_offset", false, 0, offset, reading.problem)) return reading;
  if (settings_.millivoltsPerCount) {
    scale = *settings_.millivoltsPerCount;
  } else if (!attribute("_scale", true, 1, scale, reading.problem)) {
    return reading;
  }
  // The scale is in millivolts per count: raw 825 at 2 with no offset gives 1650 mV, or 1.65 V.
  const double volts = (raw + offset) * scale / 1000.0;
  reading.celsius = thermistorCelsius(volts, settings_.supplyVolts);
  if (!reading.celsius) {
    char described[96];
    std::snprintf(described, sizeof described, "%.4f V of %.4g V", volts, settings_.supplyVolts);
    // Tells the rails apart again, as thermistorCelsius returns nothing for both; a voltage
    // between them was refused for its temperature.
    reading.problem = "the thermistor reads " + std::string(described) + " (raw " + rawText + " at " + name_ + "): " +
                      (volts <= 0                       ? "at the ground rail, the thermistor is disconnected"
                       : volts >= settings_.supplyVolts ? "at the supply rail, the thermistor or its input is shorted"
                                                        : "beyond any temperature it can measure");
  }
  return reading;
}

}  // namespace board::kernel
