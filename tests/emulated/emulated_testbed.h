// The emulated board: a umockdev test bed with the device nodes and sysfs entries a board has, each node
// answered by a device model on umockdev's thread. Programs started from the test find them where the
// kernel would put them, as long as they run with umockdev's preload library (and the GPIO shim before it).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "gpio_chip_model.h"
#include "lcd_module_model.h"

namespace emulated {

class Testbed {
 public:
  Testbed();
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  // /dev/i2c-N, its transfers going to the model; `plainI2c` false makes it an SMBus-only adapter.
  void addI2cBus(int bus, LcdModuleModel& model, bool plainI2c = true);
  // /dev/gpiochipN (N from the model's name) with the chip's sysfs entry on the GPIO bus.
  void addGpioChip(GpioChipModel& model);
  // An IIO device on an I2C bus address ("1-0048") with these attributes; its sysfs directory.
  std::string addIioDevice(const std::string& busAddress, int number,
                           const std::map<std::string, std::string>& attributes);
  // Changes one attribute of a device added before.
  void setAttribute(const std::string& directory, const std::string& name, const std::string& value);

 private:
  struct Private;
  std::unique_ptr<Private> private_;
};

// True when this process runs under umockdev's preload library, without which nothing here can be seen.
bool preloaded();

}  // namespace emulated
