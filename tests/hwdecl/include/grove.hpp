// Our declaration of the button, LED and temperature sensor driver calls the real board backend makes.
// Declarations only; never linked.
#pragma once

#include <mraa/types.hpp>

namespace upm {

// A push button on a digital pin.
class GroveButton {
 public:
  // Opens the button's pin.
  explicit GroveButton(unsigned int pin);
  // Releases the pin.
  ~GroveButton();
  // 1 while pressed, 0 when released.
  int value();
};

// An LED on a digital pin.
class GroveLed {
 public:
  // Opens the LED's pin.
  explicit GroveLed(int pin);
  // Releases the pin.
  ~GroveLed();
  // Switches the LED on.
  mraa::Result on();
  // Switches the LED off.
  mraa::Result off();
};

// An analog temperature sensor.
class GroveTemp {
 public:
  // Opens the sensor on an analog input with a scale factor.
  explicit GroveTemp(unsigned int pin, float scale = 1.0);
  // Releases the input.
  ~GroveTemp();
  // The temperature in whole degrees Celsius.
  int value();
};

}  // namespace upm
