/*
 * Turns the ioctls that programs make on mocked I2C and GPIO nodes into calls on the device
 * models, and describes IIO devices that exist only as sysfs entries. Adding a bus or chip
 * describes the device first, then attaches a callback with a record pointing at the model, so a
 * model must live as long as programs can reach its node. The callbacks copy structures from the
 * program, ask the model and complete the client with a result and an errno. A GPIO line request
 * is answered with a number; a bind call then ties another connection to it, which set, get and
 * release look up.
 */
#include "emulated_testbed.h"

#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <umockdev.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "gpio_shim.h"

namespace emulated {
namespace {

// The text is copied into the message before the error is freed, because error->message belongs to
// it. A null error still gives a usable text, such as "adding a device: failed".
[[noreturn]] void failed(const std::string& what, GError* error) {
  const std::string message = what + ": " + (error != nullptr ? error->message : "failed");
  if (error != nullptr) g_error_free(error);
  throw std::runtime_error(message);
}

// Follows the pointer stored at this offset of the data and gives a local copy of the program's
// memory behind it. Changes to the copy travel back when the client is completed. A null result
// means the address could not be read, which the callers report as EFAULT, so the GError's own
// text is dropped.
UMockdevIoctlData* resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t length) {
  GError* error = nullptr;
  UMockdevIoctlData* child = umockdev_ioctl_data_resolve(data, offset, length, &error);
  if (child == nullptr) {
    if (error != nullptr) g_error_free(error);
  }
  return child;
}

// Ends the program's waiting ioctl: success is a result of 0 or more with error 0, failure is -1
// with the errno value. Each path through the callbacks must come here exactly once before it
// returns TRUE, or the program would stay blocked.
void complete(UMockdevIoctlClient* client, long result, int error) {
  umockdev_ioctl_client_complete(client, result, error);
}

struct I2cBusHandler {
  LcdModuleModel* model;
  bool plainI2c;
};

// Answers I2C_FUNCS and I2C_RDWR, and refuses the rest with ENOTTY. A transfer is reached through
// three pointers in turn: the ioctl argument, the msgs array inside it, and each message's buf.
gboolean onI2cIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
  auto* handler = static_cast<I2cBusHandler*>(data);
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* argument = umockdev_ioctl_client_get_arg(client);
  if (request == I2C_FUNCS) {
    UMockdevIoctlData* out = resolve(argument, 0, sizeof(unsigned long));
    if (out == nullptr) return complete(client, -1, EFAULT), TRUE;
    // Without plainI2c the adapter reports byte-data SMBus transfers only, and I2C_RDWR below
    // fails with EOPNOTSUPP to match.
    const unsigned long functions = (handler->plainI2c ? I2C_FUNC_I2C : 0) | I2C_FUNC_SMBUS_BYTE_DATA;
    std::memcpy(out->data, &functions, sizeof functions);
    complete(client, 0, 0);
    return TRUE;
  }
  if (request != I2C_RDWR || !handler->plainI2c) {
    complete(client, -1, request == I2C_RDWR ? EOPNOTSUPP : ENOTTY);
    return TRUE;
  }
  UMockdevIoctlData* transfer = resolve(argument, 0, sizeof(i2c_rdwr_ioctl_data));
  if (transfer == nullptr) return complete(client, -1, EFAULT), TRUE;
  i2c_rdwr_ioctl_data header{};
  std::memcpy(&header, transfer->data, sizeof header);
  // The count comes from the program, so it is bounded before it sizes the message array below.
  if (header.nmsgs == 0 || header.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) return complete(client, -1, EINVAL), TRUE;
  UMockdevIoctlData* messages = resolve(transfer, offsetof(i2c_rdwr_ioctl_data, msgs), sizeof(i2c_msg) * header.nmsgs);
  if (messages == nullptr) return complete(client, -1, EFAULT), TRUE;
  for (unsigned index = 0; index < header.nmsgs; ++index) {
    i2c_msg message{};
    std::memcpy(&message, messages->data + index * sizeof(i2c_msg), sizeof message);
    int error = 0;
    if (message.flags & I2C_M_RD) {
      // No buffer is resolved for a read, since the model has no data to give: its read returns an
      // errno value on every path.
      error = handler->model->read(message.addr);
    } else {
      // The buf pointer is resolved at its place inside the array, so message 1 uses
      // sizeof(i2c_msg) plus the offset of buf. An empty message has no buffer to follow and
      // reaches the model as null with length 0.
      UMockdevIoctlData* buffer =
          message.len == 0 ? nullptr : resolve(messages, index * sizeof(i2c_msg) + offsetof(i2c_msg, buf), message.len);
      if (message.len != 0 && buffer == nullptr) return complete(client, -1, EFAULT), TRUE;
      error = handler->model->write(message.addr, buffer != nullptr ? buffer->data : nullptr, message.len);
    }
    // The first refused message ends the transfer, but messages before it have already changed the
    // model.
    if (error != 0) return complete(client, -1, error), TRUE;
  }
  // I2C_RDWR reports the number of messages done, so a transfer of two returns 2 rather than 0.
  complete(client, static_cast<long>(header.nmsgs), 0);
  return TRUE;
}

// The mutex guards only the map; the model has its own. Where both are needed this one is taken
// first, as in the sweep of closed connections, and the model never takes it.
struct GpioChipHandler {
  GpioChipModel* model;
  std::mutex mutex;
  std::map<UMockdevIoctlClient*, long> bound;  // connections that stand for a line request
};

gboolean onGpioIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
  auto* handler = static_cast<GpioChipHandler*>(data);
  GpioChipModel& chip = *handler->model;
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* argument = umockdev_ioctl_client_get_arg(client);
  // Gives 0 for a connection that is not bound, which cannot be mistaken for a request because the
  // model numbers them from 1. It takes the mutex itself, so it must not be called with the mutex
  // held.
  const auto boundRequest = [&]() -> long {
    const std::lock_guard<std::mutex> lock(handler->mutex);
    const auto found = handler->bound.find(client);
    return found == handler->bound.end() ? 0 : found->second;
  };
  switch (request) {
    case GPIO_GET_CHIPINFO_IOCTL: {
      UMockdevIoctlData* out = resolve(argument, 0, sizeof(gpiochip_info));
      if (out == nullptr) return complete(client, -1, EFAULT), TRUE;
      gpiochip_info info{};
      // Copying at most one byte less than the field leaves the last zero of the cleared structure
      // in place, so a long name is cut but still terminated.
      std::strncpy(info.name, chip.name().c_str(), sizeof info.name - 1);
      std::strncpy(info.label, chip.label().c_str(), sizeof info.label - 1);
      info.lines = chip.lines();
      std::memcpy(out->data, &info, sizeof info);
      complete(client, 0, 0);
      return TRUE;
    }
    case GPIO_V2_GET_LINEINFO_IOCTL: {
      UMockdevIoctlData* out = resolve(argument, 0, sizeof(gpio_v2_line_info));
      if (out == nullptr) return complete(client, -1, EFAULT), TRUE;
      gpio_v2_line_info info{};
      // The structure goes both ways: the program fills in the offset, and the answer is written
      // over the same copy.
      std::memcpy(&info, out->data, sizeof info);
      if (info.offset >= chip.lines()) return complete(client, -1, EINVAL), TRUE;
      const LineState line = chip.line(info.offset);
      std::strncpy(info.consumer, line.consumer.c_str(), sizeof info.consumer - 1);
      // A line nobody has requested yet has no direction and is reported as an input. It counts as
      // used only while its consumer is not empty.
      info.flags = (line.consumer.empty() ? 0 : GPIO_V2_LINE_FLAG_USED) |
                   (line.output.value_or(false) ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT) |
                   (line.activeLow ? GPIO_V2_LINE_FLAG_ACTIVE_LOW : 0);
      std::memcpy(out->data, &info, sizeof info);
      complete(client, 0, 0);
      return TRUE;
    }
    case GPIO_V2_GET_LINE_IOCTL: {
      UMockdevIoctlData* out = resolve(argument, 0, sizeof(gpio_v2_line_request));
      if (out == nullptr) return complete(client, -1, EFAULT), TRUE;
      gpio_v2_line_request line{};
      std::memcpy(&line, out->data, sizeof line);
      // Both counts index fixed arrays inside the structure, so they are checked before the
      // attribute loop and the copy of the offsets rely on them.
      if (line.num_lines == 0 || line.num_lines > GPIO_V2_LINES_MAX ||
          line.config.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX) {
        return complete(client, -1, EINVAL), TRUE;
      }
      std::uint64_t values = 0;
      for (unsigned index = 0; index < line.config.num_attrs; ++index) {
        const auto& attribute = line.config.attrs[index];
        if (attribute.attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES) values = attribute.attr.values & attribute.mask;
      }
      // Requests whose program is gone (umockdev does not say when a connection closes) free their lines.
      {
        const std::lock_guard<std::mutex> lock(handler->mutex);
        // This has to come before chip.request, or lines held by a program that has ended would
        // still be refused with EBUSY. The model's request is released before the map entry that
        // knows its number goes away.
        for (auto entry = handler->bound.begin(); entry != handler->bound.end();) {
          if (!umockdev_ioctl_client_get_connected(entry->first)) {
            chip.release(entry->second);
            g_object_unref(entry->first);
            entry = handler->bound.erase(entry);
          } else {
            ++entry;
          }
        }
      }
      const std::vector<unsigned> offsets(line.offsets, line.offsets + line.num_lines);
      // The consumer field may be filled to its last byte without a terminator, so its length is
      // bounded by the field's size.
      const long number = chip.request(offsets, line.config.flags, values,
                                       std::string(line.consumer, strnlen(line.consumer, sizeof line.consumer)));
      // The model returns errors as negative errno values, while the client takes them positive:
      // -EBUSY becomes EBUSY.
      if (number < 0) return complete(client, -1, static_cast<int>(-number)), TRUE;
      // This is the model's request number, not a descriptor. The preload library reads it, binds
      // a new connection to it and puts that connection's descriptor here before the program sees
      // the structure.
      line.fd = static_cast<__s32>(number);
      std::memcpy(out->data, &line, sizeof line);
      complete(client, 0, 0);
      return TRUE;
    }
    case EMULATED_GPIO_BIND: {
      UMockdevIoctlData* in = resolve(argument, 0, sizeof(int));
      if (in == nullptr) return complete(client, -1, EFAULT), TRUE;
      int number = 0;
      std::memcpy(&number, in->data, sizeof number);
      g_object_ref(client);  // kept until the binding ends, so the pointer stays this connection's
      const std::lock_guard<std::mutex> lock(handler->mutex);
      handler->bound[client] = number;
      complete(client, 0, 0);
      return TRUE;
    }
    case EMULATED_GPIO_RELEASE: {
      // The lookup locks and unlocks the mutex before it is taken again below, as std::mutex
      // cannot be locked twice by one thread. A connection that was never bound is answered with
      // success and changes nothing.
      const long number = boundRequest();
      if (number != 0) {
        chip.release(number);
        const std::lock_guard<std::mutex> lock(handler->mutex);
        handler->bound.erase(client);
        // Gives back the reference taken when the connection was bound.
        g_object_unref(client);
      }
      complete(client, 0, 0);
      return TRUE;
    }
    case GPIO_V2_LINE_SET_VALUES_IOCTL:
    case GPIO_V2_LINE_GET_VALUES_IOCTL: {
      const long number = boundRequest();
      if (number == 0) return complete(client, -1, ENOTTY), TRUE;  // a call for a request on the chip itself
      UMockdevIoctlData* io = resolve(argument, 0, sizeof(gpio_v2_line_values));
      if (io == nullptr) return complete(client, -1, EFAULT), TRUE;
      gpio_v2_line_values values{};
      std::memcpy(&values, io->data, sizeof values);
      std::uint64_t bits = values.bits;
      // Bit n means the n-th line of the request, not offset n of the chip. A set leaves bits as
      // the program sent them, while a get replaces them, so one copy back serves both.
      const int error = request == GPIO_V2_LINE_SET_VALUES_IOCTL ? chip.set(number, values.bits, values.mask)
                                                                 : chip.get(number, bits, values.mask);
      if (error != 0) return complete(client, -1, error), TRUE;
      values.bits = bits;
      std::memcpy(io->data, &values, sizeof values);
      complete(client, 0, 0);
      return TRUE;
    }
    default:
      complete(client, -1, ENOTTY);
      return TRUE;
  }
}

}  // namespace

// Owns the umockdev objects and the records the callbacks receive. The records sit behind
// unique_ptr because umockdev keeps their raw addresses, which must not move when a vector grows.
struct Testbed::Private {
  UMockdevTestbed* bed = nullptr;
  std::vector<UMockdevIoctlBase*> handlers;
  std::vector<std::unique_ptr<I2cBusHandler>> i2c;
  std::vector<std::unique_ptr<GpioChipHandler>> gpio;

  void add(const std::string& description) {
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(bed, description.c_str(), &error)) failed("adding a device", error);
  }

  // Connects the callback before the node is attached, so the first ioctl already finds it. The
  // handler's reference is kept in the list until the destructor drops it.
  void attach(const std::string& node, GCallback callback, gpointer data) {
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", callback, data);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(bed, node.c_str(), handler, &error)) failed("attaching " + node, error);
    handlers.push_back(handler);
  }
};

Testbed::Testbed() : private_(std::make_unique<Private>()) { private_->bed = umockdev_testbed_new(); }

// Connections still bound at the end hold the reference taken by the bind call, so those are
// dropped here too. The records themselves are freed after this body, together with private_.
Testbed::~Testbed() {
  for (UMockdevIoctlBase* handler : private_->handlers) g_object_unref(handler);
  for (auto& chip : private_->gpio) {
    for (auto& [client, number] : chip->bound) g_object_unref(client);
  }
  g_object_unref(private_->bed);
}

void Testbed::addI2cBus(int bus, LcdModuleModel& model, bool plainI2c) {
  const std::string name = "i2c-" + std::to_string(bus);
  // The doubled backslash leaves a backslash and an n in the text, which umockdev turns into the
  // newline that ends the attribute's value. A real newline would end the description's line
  // instead.
  private_->add("P: /devices/platform/emulated-i2c." + std::to_string(bus) + "/" + name + "/i2c-dev/" + name +
                "\nN: " + name + "\nE: DEVNAME=/dev/" + name +
                "\nE: SUBSYSTEM=i2c-dev\nA: dev=89:" + std::to_string(bus) + "\\n\nA: name=emulated I2C bus\n");
  private_->i2c.push_back(std::make_unique<I2cBusHandler>(I2cBusHandler{&model, plainI2c}));
  private_->attach("/dev/" + name, G_CALLBACK(onI2cIoctl), private_->i2c.back().get());
}

void Testbed::addGpioChip(GpioChipModel& model) {
  const std::string& name = model.name();
  // The node is a plain file, not umockdev's default terminal: GPIO libraries check what the node is.
  private_->add("P: /devices/platform/emulated-gpio/" + name + "\nN: " + name + "=00\nE: DEVNAME=/dev/" + name +
                "\nE: SUBSYSTEM=gpio\nA: dev=254:" + name.substr(8) + "\\n\n");
  private_->gpio.push_back(std::make_unique<GpioChipHandler>());
  // The model must be set before attach, since the callback dereferences it without a check.
  private_->gpio.back()->model = &model;
  private_->attach("/dev/" + name, G_CALLBACK(onGpioIoctl), private_->gpio.back().get());
}

// The bus is the part before the dash: "1-0048" gives bus 1 and a path ending in
// i2c-1/1-0048/iio:device0 for number 0. Each attribute becomes one line of the description, so a
// newline inside a value has to be written as a backslash and an n.
std::string Testbed::addIioDevice(const std::string& busAddress, int number,
                                  const std::map<std::string, std::string>& attributes) {
  const std::string bus = busAddress.substr(0, busAddress.find('-'));
  const std::string path = "/devices/platform/emulated-i2c." + bus + "/i2c-" + bus + "/" + busAddress + "/iio:device" +
                           std::to_string(number);
  std::string description = "P: " + path + "\nE: SUBSYSTEM=iio\nE: DEVTYPE=iio_device\n";
  for (const auto& [name, value] : attributes) description += "A: " + name + "=" + value + "\n";
  private_->add(description);
  return "/sys" + path;
}

// Takes the directory as addIioDevice returns it, with the leading /sys.
void Testbed::setAttribute(const std::string& directory, const std::string& name, const std::string& value) {
  umockdev_testbed_set_attribute(private_->bed, directory.c_str(), name.c_str(), value.c_str());
}

// Looks only at what LD_PRELOAD names; an unset variable gives false.
bool preloaded() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "libumockdev-preload.so") != nullptr;
}

}  // namespace emulated
