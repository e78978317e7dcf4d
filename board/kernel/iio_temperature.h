// The temperature through the kernel's IIO interface in sysfs: a voltage channel of an ADC that reads the
// thermistor module's divider, or a temperature channel of a digital sensor. The files are read again at
// every reading (raw value, scale, offset), since the driver may change the scale between them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "board/config.h"

namespace board::kernel {

// The thermistor module: an NTC thermistor (B = 4275, 100 kOhm at 25 degrees) from the supply to the
// output, over a fixed 100 kOhm resistor to ground.
inline constexpr double THERMISTOR_B = 4275.0;
inline constexpr double THERMISTOR_R0_OHMS = 100000.0;
// Beyond what any such module is rated for; a reading out there is a fault, not a temperature.
inline constexpr double THERMISTOR_LOWEST_CELSIUS = -55.0;
inline constexpr double THERMISTOR_HIGHEST_CELSIUS = 150.0;

// The temperature for the module's output voltage at a supply voltage; nothing at the rails (0 V: the
// thermistor is open or disconnected; the supply: it is shorted) or outside the range above, where the
// formula gives infinities or values no thermistor can give.
std::optional<double> thermistorCelsius(double volts, double supplyVolts);

// A reading, or why there is none.
struct TemperatureReading {
  std::optional<double> celsius;
  std::string problem;
};

class IioTemperature {
 public:
  // Finds the device and the channel's files under /sys (or $TELORA_BOARD_SYSFS when set); null after
  // `error` got one line naming what is missing, where it was looked for and the system's reason.
  static std::unique_ptr<IioTemperature> open(const TemperatureSettings& settings, std::string& error);

  // Reads the channel now.
  TemperatureReading read() const;

  // The channel as messages name it: "in_voltage0 of ads1015 (/sys/bus/iio/devices/iio:device0)".
  const std::string& name() const { return name_; }

 private:
  IioTemperature(TemperatureSettings settings, std::string directory, std::string name)
      : settings_(std::move(settings)), directory_(std::move(directory)), name_(std::move(name)) {}

  TemperatureSettings settings_;
  std::string directory_;  // the device's sysfs directory
  std::string name_;
};

}  // namespace board::kernel
