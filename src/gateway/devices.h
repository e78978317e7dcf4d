// The board's devices the gateway drives: the LCD, the LED that MQTT messages switch, and the temperature
// sensor, opened once at start.
#pragma once

#include <memory>

#include "board/board.h"

namespace skyrelay {

struct Devices {
  std::unique_ptr<board::Display> display;
  std::unique_ptr<board::DigitalOutput> led;
  std::unique_ptr<board::TemperatureSensor> sensor;
};

// Opens the LCD, then the LED (set as an output, and off), then the sensor, at the board's fixed places; at
// the first that fails, what to tell the operator, or null when all three are open.
const char* openDevices(board::Board& board, Devices& devices);

}  // namespace skyrelay
