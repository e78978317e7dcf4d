/*
 * Adapts the kernel drivers to the Board interface the programs use. Opening a device asks the
 * driver for what the configuration names. On failure it reports one line and returns null; on
 * success it adds the device to the board's description and hands the caller an object that owns
 * the driver's handle. Later operations do not return driver errors: each wrapper passes the errno
 * value to a Trouble, which reports only the changes between working and failing.
 */
#include "linux_board.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "gpio_line.h"
#include "i2c_bus.h"
#include "iio_temperature.h"
#include "lcd_driver.h"

namespace board::kernel {
namespace {

// At least two digits, so 0x3e stays "0x3e" and 3 becomes "0x03"; snprintf cuts off whatever does
// not fit the eight bytes.
std::string hex(int address) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", static_cast<unsigned>(address));
  return text;
}

// Says a device's trouble once, when it starts, and once more when it is over.
class Trouble {
 public:
  // Only the change of state is reported: the outcomes 5, 5, 0, 0 give one line at the first 5 and
  // "works again" at the first 0. A different errno during the same failure adds no line.
  void failed(const std::string& what, int error) {
    if (!failing_) reportProblem(what + ": " + std::strerror(error));
    failing_ = true;
  }
  void recovered(const std::string& what) {
    if (failing_) reportProblem(what + " works again");
    failing_ = false;
  }
  void outcome(const std::string& what, int error) {
    if (error != 0) {
      failed(what, error);
    } else {
      recovered(what);
    }
  }

 private:
  bool failing_ = false;
};

class LinuxDisplay : public Display {
 public:
  // The bus must not be null: the initializers dereference it for both controllers and for the
  // names in messages.
  LinuxDisplay(std::unique_ptr<I2cBus> bus, const LcdSettings& settings)
      : bus_(std::move(bus)),
        lcd_(*bus_, settings.address),
        backlight_(*bus_, settings.backlightAddress),
        lcdName_("the LCD controller at " + hex(settings.address) + " on " + bus_->name()),
        backlightName_("the LCD backlight controller at " + hex(settings.backlightAddress) + " on " + bus_->name()) {}

  // The power-up sequence of both controllers; a line naming the one that does not answer on failure.
  bool start(std::string& error) {
    // The backlight is not tried when the character controller fails, so `error` names one
    // controller only.
    if (const int cause = lcd_.initialize()) {
      error = deviceFailure(lcdName_ + " does not answer", cause, "i2c");
      return false;
    }
    if (const int cause = backlight_.initialize()) {
      error = deviceFailure(backlightName_ + " does not answer", cause, "i2c");
      return false;
    }
    return true;
  }

  // After a failed transfer the driver repeats its power-up sequence at the next clear, write or
  // autoscroll call, so a display that comes back is reported as working by an ordinary call.
  void clear() override { lcdTrouble_.outcome(lcdName_, lcd_.clear()); }
  // Only remembered: it reaches the controller with the next characters.
  void setCursor(int row, int column) override { lcd_.setCursor(row, column); }
  void write(std::string_view text) override { lcdTrouble_.outcome(lcdName_, lcd_.write(text)); }
  void setColor(std::uint8_t red, std::uint8_t green, std::uint8_t blue) override {
    backlightTrouble_.outcome(backlightName_, backlight_.setColor(red, green, blue));
  }
  void autoscrollOn() override { lcdTrouble_.outcome(lcdName_, lcd_.setAutoscroll(true)); }
  void autoscrollOff() override { lcdTrouble_.outcome(lcdName_, lcd_.setAutoscroll(false)); }

 private:
  // Must stay the first member: lcd_ and backlight_ keep references to this bus, and members are
  // built in this order and destroyed in reverse.
  std::unique_ptr<I2cBus> bus_;
  CharacterLcd lcd_;
  RgbBacklight backlight_;
  std::string lcdName_;
  std::string backlightName_;
  // One per controller, so a failing backlight does not hide a failure of the characters, or the
  // other way round.
  Trouble lcdTrouble_;
  Trouble backlightTrouble_;
};

// One class serves both interfaces, since an LED here is just an output line; on() and off() go
// through write() and share its error reporting.
class LinuxOutput : public DigitalOutput, public Led {
 public:
  explicit LinuxOutput(std::unique_ptr<GpioLine> line) : line_(std::move(line)) {}

  // The line was requested as an output.
  bool setDirectionOut() override { return true; }
  void write(bool high) override { trouble_.outcome("driving GPIO " + line_->name(), line_->set(high)); }
  void on() override { write(true); }
  void off() override { write(false); }

 private:
  std::unique_ptr<GpioLine> line_;
  Trouble trouble_;
};

class LinuxButton : public Button {
 public:
  explicit LinuxButton(std::unique_ptr<GpioLine> line) : line_(std::move(line)) {}

  // A line that cannot be read is not a press.
  bool pressed() override {
    // Starts at 0 because outcome() takes 0 for success, and a successful call ends an earlier
    // failure.
    int error = 0;
    const std::optional<bool> level = line_->get(error);
    trouble_.outcome("reading GPIO " + line_->name(), error);
    return level.value_or(false);
  }

 private:
  std::unique_ptr<GpioLine> line_;
  Trouble trouble_;
};

class LinuxTemperature : public TemperatureSensor {
 public:
  explicit LinuxTemperature(std::unique_ptr<IioTemperature> channel) : channel_(std::move(channel)) {}

  // Whole degrees, the fraction dropped, as the programs show them.
  std::optional<int> reading(std::string& why) override {
    const TemperatureReading now = channel_->read();
    if (!now.celsius) {
      why = now.problem;
      return std::nullopt;
    }
    // Truncation is towards zero: 21.9 gives 21 and -0.5 gives 0.
    return static_cast<int>(std::trunc(*now.celsius));
  }

  int value() override {
    std::string why;
    // This interface has no room for an error, so a failed reading gives 0, just like a real 0
    // degrees; the reason is dropped here and is available only through reading().
    return reading(why).value_or(0);
  }

 private:
  std::unique_ptr<IioTemperature> channel_;
};

class LinuxBoard : public Board {
 public:
  explicit LinuxBoard(BoardConfig config) : config_(std::move(config)) {}

  int platformType() override { return LINUX_PLATFORM_TYPE; }

  std::unique_ptr<Display> openDisplay(int, int, int) override {
    std::string error;
    auto bus = openI2cBus(config_.lcd.bus, error);
    if (!bus) return failed(error);
    // Built before the bus is moved into the display, since `bus` is null afterwards.
    const std::string where =
        bus->name() + " at " + hex(config_.lcd.address) + ", backlight " + hex(config_.lcd.backlightAddress);
    auto display = makeLinuxDisplay(std::move(bus), config_.lcd, error);
    if (!display) return failed(error);
    opened("LCD " + where);
    return display;
  }

  // Both calls lead to the configured LED line, whatever pin is passed.
  std::unique_ptr<DigitalOutput> openDigitalOutput(int) override { return output(); }
  std::unique_ptr<Led> openLed(int) override { return output(); }

  std::unique_ptr<Button> openButton(int) override {
    std::string error;
    auto line = GpioLine::request(config_.button, false, consumer(), error);
    if (!line) return failed(error);
    opened("button " + line->name() + (config_.button.activeLow ? ", active low" : ""));
    return std::make_unique<LinuxButton>(std::move(line));
  }

  std::unique_ptr<TemperatureSensor> openTemperatureSensor(int, float) override {
    std::string error;
    auto channel = IioTemperature::open(config_.temperature, error);
    if (!channel) return failed(error);
    char supply[32];
    // %g drops trailing zeros: 3.3 prints as "3.3" and 5.0 as "5".
    std::snprintf(supply, sizeof supply, "%g", config_.temperature.supplyVolts);
    // The supply voltage is named only for channels whose first ten characters are "in_voltage",
    // such as in_voltage0, where it enters the thermistor formula.
    opened("temperature " + channel->name() +
           (config_.temperature.channel.compare(0, 10, "in_voltage") == 0
                ? std::string(", thermistor on ") + supply + " V"
                : std::string()));
    return std::make_unique<LinuxTemperature>(std::move(channel));
  }

  // Lists what has been opened so far, in order. Entries are never removed, so a device opened
  // twice appears twice and one already closed stays listed.
  std::string description() override {
    return std::string(BACKEND_LINUX) + (devices_.empty() ? "" : " (" + devices_ + ")");
  }

 private:
  std::unique_ptr<LinuxOutput> output() {
    std::string error;
    auto line = GpioLine::request(config_.led, true, consumer(), error);
    if (!line) return failed(error);
    opened("LED " + line->name() + (config_.led.activeLow ? ", active low" : ""));
    return std::make_unique<LinuxOutput>(std::move(line));
  }

  // The C library's global with the program's name without its directory: /usr/bin/app gives
  // "app".
  static std::string consumer() { return program_invocation_short_name; }

  // A device that could not be opened: its line, and no object, as the programs expect of a driver.
  static std::nullptr_t failed(const std::string& error) {
    // The nullptr_t result converts to whichever unique_ptr the calling method returns, so one
    // helper serves them all.
    reportProblem(error);
    return nullptr;
  }

  void opened(const std::string& device) { devices_ += (devices_.empty() ? "" : "; ") + device; }

  BoardConfig config_;
  std::string devices_;
};

}  // namespace

// The board keeps its own copy of the configuration, so the caller's may go away.
std::unique_ptr<Board> makeLinuxBoard(const BoardConfig& config) { return std::make_unique<LinuxBoard>(config); }

std::unique_ptr<Display> makeLinuxDisplay(std::unique_ptr<I2cBus> bus, const LcdSettings& settings,
                                          std::string& error) {
  auto display = std::make_unique<LinuxDisplay>(std::move(bus), settings);
  // On failure the display is destroyed here together with the bus it took over, so the caller has
  // to open a new bus to try again.
  if (!display->start(error)) return nullptr;
  return display;
}

}  // namespace board::kernel
