// The mraa backend: the board's devices through the hardware I/O library and the sensor and display
// drivers, built only where both are installed.
#pragma once

#include <memory>

#include "board/board.h"

namespace board {

// A board on those libraries; their drivers raise an error when a device cannot be reached.
std::unique_ptr<Board> makeMraaBoard();

}  // namespace board
