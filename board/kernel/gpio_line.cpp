#include "gpio_line.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "i2c_bus.h"

namespace board::kernel {
namespace {

// An open chip, and what the messages call it.
struct Chip {
  int descriptor = -1;
  std::string path;
  std::string label;
  unsigned lines = 0;
};

int ioctlRetrying(int descriptor, unsigned long request, void* argument) {
  int result = 0;
  do {
    result = ::ioctl(descriptor, request, argument);
  } while (result < 0 && errno == EINTR);
  return result;
}

// Opens a chip node and asks for its label and size; -1 in `chip.descriptor` and the errno value returned
// when that fails.
int openChip(const std::string& path, Chip& chip) {
  const int descriptor = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (descriptor < 0) return errno;
  gpiochip_info info{};
  if (ioctlRetrying(descriptor, GPIO_GET_CHIPINFO_IOCTL, &info) < 0) {
    const int cause = errno;
    ::close(descriptor);
    return cause;
  }
  chip.descriptor = descriptor;
  chip.path = path;
  chip.label.assign(info.label, strnlen(info.label, sizeof info.label));
  chip.lines = info.lines;
  return 0;
}

bool isChipName(const std::string& name) {
  constexpr std::string_view prefix = "gpiochip";
  return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

// The chips the kernel lists on its GPIO bus, by name ("gpiochip0"). The device directory is not listed:
// the list comes from sysfs, where every chip appears whatever its node's name.
std::vector<std::string> listedChips() {
  std::vector<std::string> names;
  DIR* directory = ::opendir("/sys/bus/gpio/devices");
  if (directory == nullptr) return names;
  while (const dirent* entry = ::readdir(directory)) {
    if (isChipName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(directory);
  return names;
}

// Finds the chip one setting names: a path, a chip's name, or a label. 0 with the chip open, ENOENT when
// nothing of that name exists, or the errno value of an existing chip that cannot be opened (with its
// path in `chip.path`).
int findChip(const std::string& wanted, Chip& chip) {
  if (wanted.front() == '/' || isChipName(wanted)) {
    const std::string path = wanted.front() == '/' ? wanted : "/dev/" + wanted;
    chip.path = path;
    return openChip(path, chip);
  }
  for (const std::string& name : listedChips()) {
    Chip candidate;
    if (openChip("/dev/" + name, candidate) != 0) continue;
    if (candidate.label == wanted) {
      chip = candidate;
      return 0;
    }
    ::close(candidate.descriptor);
  }
  return ENOENT;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += (text.empty() ? "" : ", ") + name;
  }
  return text;
}

// Who holds a line the kernel refused as busy, when the chip says.
std::string holder(const Chip& chip, unsigned line) {
  gpio_v2_line_info info{};
  info.offset = line;
  if (ioctlRetrying(chip.descriptor, GPIO_V2_GET_LINEINFO_IOCTL, &info) < 0 || info.consumer[0] == '\0') {
    return {};
  }
  return std::string(info.consumer, strnlen(info.consumer, sizeof info.consumer));
}

}  // namespace

std::unique_ptr<GpioLine> GpioLine::request(const GpioLineSettings& settings, bool output, const std::string& consumer,
                                            std::string& error) {
  Chip chip;
  int cause = ENOENT;
  for (const std::string& wanted : settings.chips) {
    cause = findChip(wanted, chip);
    if (cause != ENOENT) break;
  }
  if (cause != 0) {
    if (cause == ENOENT) {
      error = "no GPIO chip " + joined(settings.chips) + " for line " + std::to_string(settings.line) +
              ": No such file or directory (gpioinfo lists the chips and their labels)";
    } else {
      error = deviceFailure("cannot open the GPIO chip " + chip.path + " for line " + std::to_string(settings.line),
                            cause, "gpio");
    }
    return nullptr;
  }
  const std::string name = "line " + std::to_string(settings.line) + " of " + chip.path +
                           (chip.label.empty() ? "" : " (" + chip.label + ")");
  if (settings.line >= chip.lines) {
    error = "no GPIO " + name + ": the chip has " + std::to_string(chip.lines) + " lines";
    ::close(chip.descriptor);
    return nullptr;
  }
  gpio_v2_line_request request{};
  request.offsets[0] = settings.line;
  request.num_lines = 1;
  std::strncpy(request.consumer, consumer.c_str(), sizeof request.consumer - 1);
  request.config.flags = (output ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT) |
                         (settings.activeLow ? GPIO_V2_LINE_FLAG_ACTIVE_LOW : 0);
  if (settings.bias == "pull-up") {
    request.config.flags |= GPIO_V2_LINE_FLAG_BIAS_PULL_UP;
  } else if (settings.bias == "pull-down") {
    request.config.flags |= GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;
  } else if (settings.bias == "disabled") {
    request.config.flags |= GPIO_V2_LINE_FLAG_BIAS_DISABLED;
  }
  if (output) {
    // The output starts inactive rather than at whatever level the line had.
    request.config.num_attrs = 1;
    request.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    request.config.attrs[0].attr.values = 0;
    request.config.attrs[0].mask = 1;
  }
  if (ioctlRetrying(chip.descriptor, GPIO_V2_GET_LINE_IOCTL, &request) < 0) {
    cause = errno;
    std::string what = "cannot request GPIO " + name + " as " + (output ? "an output" : "an input");
    if (cause == EBUSY) {
      const std::string user = holder(chip, settings.line);
      error = what + ": " + std::strerror(cause) + (user.empty() ? "" : " (held by \"" + user + "\")");
    } else {
      error = deviceFailure(what, cause, "gpio");
    }
    ::close(chip.descriptor);
    return nullptr;
  }
  // The request's descriptor holds the line; the chip's is no longer needed.
  ::close(chip.descriptor);
  return std::unique_ptr<GpioLine>(new GpioLine(request.fd, name));
}

GpioLine::~GpioLine() { ::close(descriptor_); }

int GpioLine::set(bool active) {
  gpio_v2_line_values values{};
  values.mask = 1;
  values.bits = active ? 1 : 0;
  return ioctlRetrying(descriptor_, GPIO_V2_LINE_SET_VALUES_IOCTL, &values) < 0 ? errno : 0;
}

std::optional<bool> GpioLine::get(int& error) {
  gpio_v2_line_values values{};
  values.mask = 1;
  if (ioctlRetrying(descriptor_, GPIO_V2_LINE_GET_VALUES_IOCTL, &values) < 0) {
    error = errno;
    return std::nullopt;
  }
  error = 0;
  return (values.bits & 1) != 0;
}

}  // namespace board::kernel
