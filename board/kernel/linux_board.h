// The linux backend: the board's devices through the kernel's own interfaces, with no hardware library:
// the LED and the button on GPIO lines (/dev/gpiochipN), the RGB LCD module on /dev/i2c-N, the temperature
// from IIO in sysfs. It opens the devices its configuration names; the pin numbers the programs pass are
// those of the other backends and are not used here.
#pragma once

#include <memory>

#include "board/board.h"
#include "board/config.h"
#include "kernel/i2c_bus.h"

namespace board::kernel {

// The platform type this backend answers: the first of the supported ones, as the simulator does.
inline constexpr int LINUX_PLATFORM_TYPE = 0;

// A board on these devices; the caller owns it.
std::unique_ptr<Board> makeLinuxBoard(const BoardConfig& config);

// The LCD module's display on a bus, both controllers started; null after `error` got the line naming the
// controller that does not answer.
std::unique_ptr<Display> makeLinuxDisplay(std::unique_ptr<I2cBus> bus, const LcdSettings& settings, std::string& error);

}  // namespace board::kernel
