// Our declaration of the GPIO calls the real board backend makes. Declarations only; never linked.
#pragma once

#include "types.hpp"

namespace mraa {

// One GPIO pin; the constructor raises an error when the pin cannot be opened.
class Gpio {
 public:
  // Opens the pin, optionally owning it and using raw numbering.
  Gpio(int pin, bool owner = true, bool raw = false);
  // Releases the pin.
  ~Gpio();
  // Sets the pin's direction.
  Result dir(Dir direction);
  // Drives an output pin to 0 or 1.
  Result write(int value);
};

}  // namespace mraa
