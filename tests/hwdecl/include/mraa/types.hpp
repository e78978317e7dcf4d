// Our declaration of the result and direction values the real board backend uses. Declarations only.
#pragma once

namespace mraa {

// Result of an I/O call; zero means success.
enum Result { SUCCESS = 0 };

// Direction of a GPIO pin.
enum Dir { DIR_OUT = 0, DIR_IN = 1 };

}  // namespace mraa
