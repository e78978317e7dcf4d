// Our declaration of the RGB-backlit I2C LCD driver calls the real board backend makes. Declarations only.
#pragma once

#include <cstdint>
#include <mraa/types.hpp>
#include <string>

namespace upm {

// The 16x2 LCD with its RGB backlight controller; the constructor raises an error when the bus fails.
class Jhd1313m1 {
 public:
  // Opens the LCD on an I2C bus at its display and backlight controller addresses.
  Jhd1313m1(int bus, int lcdAddress = 0x3E, int rgbAddress = 0x62);
  // Releases the bus.
  ~Jhd1313m1();
  // Writes a text at the cursor.
  mraa::Result write(std::string text);
  // Moves the cursor.
  mraa::Result setCursor(int row, int column);
  // Blanks the display and homes the cursor.
  mraa::Result clear();
  // Sets the backlight colour.
  mraa::Result setColor(std::uint8_t red, std::uint8_t green, std::uint8_t blue);
  // Makes writes shift the display.
  mraa::Result autoscrollOn();
  // Stops writes from shifting the display.
  mraa::Result autoscrollOff();
};

}  // namespace upm
