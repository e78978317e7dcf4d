/*
 * Opens an I2C bus node and sends whole writes through it. openI2cBus checks what the adapter can
 * do before it hands the descriptor to a DeviceI2cBus, which owns it from then on and closes it
 * when destroyed. Until that hand-over each failing path closes an open descriptor itself and
 * leaves its reason in `error`, worded by deviceFailure where an errno value explains it.
 */
#include "i2c_bus.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace board::kernel {
namespace {

class DeviceI2cBus : public I2cBus {
 public:
  DeviceI2cBus(int descriptor, std::string path) : descriptor_(descriptor), path_(std::move(path)) {}
  ~DeviceI2cBus() override { ::close(descriptor_); }
  // A copy would close the same descriptor a second time.
  DeviceI2cBus(const DeviceI2cBus&) = delete;
  DeviceI2cBus& operator=(const DeviceI2cBus&) = delete;

  // One combined transfer through I2C_RDWR names the address in the message itself, so the two
  // controllers of the display share the descriptor without switching it between them.
  int write(int address, const std::uint8_t* bytes, std::size_t count) override {
    i2c_msg message{};
    message.addr = static_cast<__u16>(address);
    message.flags = 0;
    message.len = static_cast<__u16>(count);
    message.buf = const_cast<__u8*>(bytes);  // the kernel only reads a write message's buffer
    i2c_rdwr_ioctl_data transfer{};
    transfer.msgs = &message;
    transfer.nmsgs = 1;
    int result = 0;
    do {
      result = ::ioctl(descriptor_, I2C_RDWR, &transfer);
    } while (result < 0 && errno == EINTR);
    // On success the ioctl returns the number of messages it transferred, 1 here, which callers
    // see as 0.
    return result < 0 ? errno : 0;
  }

  const std::string& name() const override { return path_; }

 private:
  int descriptor_;
  std::string path_;
};

}  // namespace

std::string deviceFailure(const std::string& what, int error, const char* group) {
  std::string line = what + ": " + std::strerror(error);
  if (error == EACCES || error == EPERM) {
    line += std::string(" (no permission: the user needs the \"") + group +
            "\" group, or the udev rule in /usr/share/doc/telora/examples)";
  }
  return line;
}

std::unique_ptr<I2cBus> openI2cBus(int bus, std::string& error) {
  const std::string path = "/dev/i2c-" + std::to_string(bus);
  const int descriptor = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (descriptor < 0) {
    // Saved first, since building the message may change errno and the ENOENT test below needs the
    // value from open.
    const int cause = errno;
    error = deviceFailure("cannot open the I2C bus " + path, cause, "i2c");
    if (cause == ENOENT) {
      error +=
          " (is I2C switched on? on a Raspberry Pi: dtparam=i2c_arm=on in config.txt, and the i2c-dev module "
          "loaded)";
    }
    return nullptr;
  }
  unsigned long functions = 0;
  if (::ioctl(descriptor, I2C_FUNCS, &functions) < 0) {
    error = deviceFailure("cannot ask " + path + " what it can do", errno, "i2c");
    ::close(descriptor);
    return nullptr;
  }
  // write() depends on I2C_RDWR, which an SMBus-only adapter refuses, so such a bus is turned down
  // here instead of at the first write.
  if ((functions & I2C_FUNC_I2C) == 0) {
    error = path + " cannot make plain I2C transfers (its adapter knows SMBus only)";
    ::close(descriptor);
    return nullptr;
  }
  return std::make_unique<DeviceI2cBus>(descriptor, path);
}

}  // namespace board::kernel
