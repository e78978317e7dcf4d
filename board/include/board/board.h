// The board's devices as the programs see them. Three backends implement these interfaces: "linux" over the
// kernel's GPIO, I2C and IIO interfaces, "simulated" for machines without the board, and "mraa" over the
// hardware I/O and sensor driver libraries where those are installed. Program logic is written once against
// these classes, so it can also be driven by test fakes.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace board {

// Where the programs' devices sit on the board: the LCD on I2C, the gateway's LED on a GPIO pin, the sensor
// on an analog input, and the display program's button and LED on digital pins.
inline constexpr int LCD_I2C_BUS = 0;
inline constexpr int LCD_ADDRESS = 0x3E;
inline constexpr int LCD_RGB_ADDRESS = 0x62;
inline constexpr int GATEWAY_LED_GPIO_PIN = 4;
inline constexpr int TEMPERATURE_ANALOG_PIN = 0;
inline constexpr float TEMPERATURE_SCALE = 1.0f;
inline constexpr int BUTTON_DIGITAL_PIN = 4;
inline constexpr int LED_DIGITAL_PIN = 3;

// A 16x2 character LCD with an RGB backlight; texts are bytes in the display's character set.
class Display {
 public:
  virtual ~Display() = default;
  // Blanks both rows and puts the cursor home (row 0, column 0).
  virtual void clear() = 0;
  // Moves the cursor to a row (0 or 1) and column.
  virtual void setCursor(int row, int column) = 0;
  // Writes the bytes at the cursor, which advances by one per byte.
  virtual void write(std::string_view text) = 0;
  // Sets the backlight colour.
  virtual void setColor(std::uint8_t red, std::uint8_t green, std::uint8_t blue) = 0;
  // Makes every following write shift the display left instead of moving the cursor across it.
  virtual void autoscrollOn() = 0;
  // Ends the shifting that autoscrollOn started.
  virtual void autoscrollOff() = 0;
};

// One GPIO pin owned by the program (not raw), used as a digital output.
class DigitalOutput {
 public:
  virtual ~DigitalOutput() = default;
  // Makes the pin an output; false when the board refuses.
  virtual bool setDirectionOut() = 0;
  // Drives the pin high (true) or low (false).
  virtual void write(bool high) = 0;
};

// An LED on a digital pin.
class Led {
 public:
  virtual ~Led() = default;
  // Switches the LED on.
  virtual void on() = 0;
  // Switches the LED off.
  virtual void off() = 0;
};

// A push button on a digital pin.
class Button {
 public:
  virtual ~Button() = default;
  // True while the button is held down (the driver reads 1).
  virtual bool pressed() = 0;
};

// An analog temperature sensor.
class TemperatureSensor {
 public:
  virtual ~TemperatureSensor() = default;
  // The temperature now, in whole degrees Celsius.
  virtual int value() = 0;
  // The same, or nothing when the sensor gave no temperature (a thermistor read at a rail: disconnected or
  // shorted), with `why` saying so. Sensors that always give a number give value().
  virtual std::optional<int> reading(std::string& why) {
    static_cast<void>(why);
    return value();
  }
};

struct BoardConfig;

// Creates the devices of one backend and answers the platform query. Each open function returns a device
// the caller owns; a device that cannot be created comes back as null or as a thrown std::exception, as the
// underlying driver does it (openOrNull folds both into null).
class Board {
 public:
  virtual ~Board() = default;
  // The hardware I/O library's platform type, as its number.
  virtual int platformType() = 0;
  // Opens the LCD at its I2C bus and its two controller addresses.
  virtual std::unique_ptr<Display> openDisplay(int bus, int lcdAddress, int rgbAddress) = 0;
  // Opens a GPIO pin for output (owned, not raw).
  virtual std::unique_ptr<DigitalOutput> openDigitalOutput(int pin) = 0;
  // Opens an LED on a digital pin.
  virtual std::unique_ptr<Led> openLed(int pin) = 0;
  // Opens a push button on a digital pin.
  virtual std::unique_ptr<Button> openButton(int pin) = 0;
  // Opens a temperature sensor on an analog input with a scale factor.
  virtual std::unique_ptr<TemperatureSensor> openTemperatureSensor(int analogPin, float scale) = 0;
  // The backend's name and the devices opened so far, for the program's start line.
  virtual std::string description() = 0;
};

// The backend the configuration names, configured by it; the caller owns the result.
std::unique_ptr<Board> makeBoard(const BoardConfig& config);

// Where the backends say what went wrong with a device (one line, no line break); any thread may call it.
using ProblemReporter = void (*)(std::string_view line);
// Sends the backends' lines to `reporter`; null restores the default, printErrorLine with the program's
// name in front.
void setProblemReporter(ProblemReporter reporter);
// Says one device problem through the reporter.
void reportProblem(std::string_view line);

// Writes one line of the program's own output on standard output, adds the line break and flushes; it may
// be called from any thread. Where the backend draws on the same terminal (the simulated LCD), the line is
// written above the drawing and the drawing redrawn below it, so the two never cut into each other.
void printLine(std::string_view line);
// The same on standard error, for the program's log lines.
void printErrorLine(std::string_view line);

// True for the platform types the programs run on: the first three of the I/O library's list (0, 1, 2).
inline bool isSupportedPlatform(int platformType) { return platformType >= 0 && platformType <= 2; }

// Runs one open function and returns its device, or null when the driver threw instead of returning one:
// the programs treat a driver that fails by raising an error like one that yields no object.
template <typename Open>
auto openOrNull(Open&& open) noexcept -> decltype(open()) {
  try {
    return open();
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace board
