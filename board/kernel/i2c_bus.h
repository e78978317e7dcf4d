// An I2C bus as the display's drivers use it: whole write transfers to a 7-bit address. The kernel's
// /dev/i2c-N is the bus on a board; tests put a device model behind the same interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace board::kernel {

class I2cBus {
 public:
  virtual ~I2cBus() = default;
  // Writes the bytes to the device at `address` in one transfer (start, address, bytes, stop); 0 when the
  // device took every byte, else the errno value (ENXIO or EREMOTEIO: nothing acknowledged).
  virtual int write(int address, const std::uint8_t* bytes, std::size_t count) = 0;
  // The bus as messages name it: "/dev/i2c-1".
  virtual const std::string& name() const = 0;
};

// Opens /dev/i2c-N; null after `error` got one line naming the node and the system's reason.
std::unique_ptr<I2cBus> openI2cBus(int bus, std::string& error);

// The line for a device failure: names what failed and the system's reason, and for a refused permission
// what gives it.
std::string deviceFailure(const std::string& what, int error, const char* group);

}  // namespace board::kernel
