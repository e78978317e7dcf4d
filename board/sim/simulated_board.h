// The simulated backend: devices that keep their state in memory, write it to a state file after every
// change, draw the LCD when standard error is a terminal, and take their readings from a control file.
#pragma once

#include <memory>
#include <string>

#include "board/board.h"

namespace board::sim {

// Where the simulated board keeps its files.
struct SimulatedPaths {
  std::string state;    // rewritten whole (temporary file, then rename) after every change
  std::string control;  // re-read at every reading; absent means the default readings
};

// The paths from TELORA_BOARD_STATE and TELORA_BOARD_CONTROL, else "board-state.json" and
// "board-control.json" in the working directory.
SimulatedPaths pathsFromEnvironment();

// A simulated board using these files; the caller owns it, and its devices share its state.
std::unique_ptr<Board> makeSimulatedBoard(const SimulatedPaths& paths);

// The temperature of the default slow wave at reading number `reading`: around 22 degrees, one period per
// minute of one-second readings.
int waveTemperature(long long reading);

}  // namespace board::sim
