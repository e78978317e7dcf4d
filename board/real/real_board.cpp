// The real backend: the board's devices through the hardware I/O library (GPIO, platform query) and the
// sensor and display drivers. Built only where both libraries are installed.
#include "real/real_board.h"

#include <mraa/common.h>

#include <grove.hpp>
#include <jhd1313m1.hpp>
#include <mraa/gpio.hpp>
#include <string>

#include "board/board.h"

namespace board {
namespace {

class RealDisplay : public Display {
 public:
  RealDisplay(int bus, int lcdAddress, int rgbAddress) : lcd_(bus, lcdAddress, rgbAddress) {}

  void clear() override { lcd_.clear(); }
  void setCursor(int row, int column) override { lcd_.setCursor(row, column); }
  void write(std::string_view text) override { lcd_.write(std::string(text)); }
  void setColor(std::uint8_t red, std::uint8_t green, std::uint8_t blue) override { lcd_.setColor(red, green, blue); }
  void autoscrollOn() override { lcd_.autoscrollOn(); }
  void autoscrollOff() override { lcd_.autoscrollOff(); }

 private:
  upm::Jhd1313m1 lcd_;
};

class RealDigitalOutput : public DigitalOutput {
 public:
  // The program owns the pin and uses the I/O library's pin numbering (not raw).
  explicit RealDigitalOutput(int pin) : gpio_(pin, true, false) {}

  bool setDirectionOut() override { return gpio_.dir(mraa::DIR_OUT) == mraa::SUCCESS; }
  void write(bool high) override { gpio_.write(high ? 1 : 0); }

 private:
  mraa::Gpio gpio_;
};

class RealLed : public Led {
 public:
  explicit RealLed(int pin) : led_(pin) {}

  void on() override { led_.on(); }
  void off() override { led_.off(); }

 private:
  upm::GroveLed led_;
};

class RealButton : public Button {
 public:
  explicit RealButton(int pin) : button_(pin) {}

  // The driver reads 1 while pressed; anything else (0, or a negative error) is not a press.
  bool pressed() override { return button_.value() == 1; }

 private:
  upm::GroveButton button_;
};

class RealTemperatureSensor : public TemperatureSensor {
 public:
  RealTemperatureSensor(int analogPin, float scale) : sensor_(static_cast<unsigned int>(analogPin), scale) {}

  int value() override { return sensor_.value(); }

 private:
  upm::GroveTemp sensor_;
};

// The drivers raise an error when a device cannot be reached; that passes to the caller unchanged.
class RealBoard : public Board {
 public:
  int platformType() override { return static_cast<int>(mraa_get_platform_type()); }
  std::string description() override { return "mraa"; }

  std::unique_ptr<Display> openDisplay(int bus, int lcdAddress, int rgbAddress) override {
    return std::make_unique<RealDisplay>(bus, lcdAddress, rgbAddress);
  }
  std::unique_ptr<DigitalOutput> openDigitalOutput(int pin) override {
    return std::make_unique<RealDigitalOutput>(pin);
  }
  std::unique_ptr<Led> openLed(int pin) override { return std::make_unique<RealLed>(pin); }
  std::unique_ptr<Button> openButton(int pin) override { return std::make_unique<RealButton>(pin); }
  std::unique_ptr<TemperatureSensor> openTemperatureSensor(int analogPin, float scale) override {
    return std::make_unique<RealTemperatureSensor>(analogPin, scale);
  }
};

}  // namespace

std::unique_ptr<Board> makeMraaBoard() { return std::make_unique<RealBoard>(); }

}  // namespace board
