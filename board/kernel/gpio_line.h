// One GPIO line held through the kernel's GPIO character device (/dev/gpiochipN, line requests of the
// second version of its interface), as an output or an input, with the line's active level applied by the
// kernel.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "board/config.h"

namespace board::kernel {

class GpioLine {
 public:
  // Requests the line for this program (consumer `consumer`); null after `error` got one line naming the
  // chip and line and the system's reason (busy lines name who holds them). An output starts inactive.
  static std::unique_ptr<GpioLine> request(const GpioLineSettings& settings, bool output, const std::string& consumer,
                                           std::string& error);
  ~GpioLine();
  GpioLine(const GpioLine&) = delete;
  GpioLine& operator=(const GpioLine&) = delete;

  // Drives an output active (true) or inactive; 0 or the errno value.
  int set(bool active);
  // An input's level, active or not; nothing when the read fails (`error` then holds the errno value).
  std::optional<bool> get(int& error);

  // The line as messages name it: "line 4 of /dev/gpiochip0 (pinctrl-bcm2711)".
  const std::string& name() const { return name_; }

 private:
  GpioLine(int descriptor, std::string name) : descriptor_(descriptor), name_(std::move(name)) {}

  int descriptor_;
  std::string name_;
};

}  // namespace board::kernel
