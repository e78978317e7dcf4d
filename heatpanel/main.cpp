// heatpanel: the stand-alone temperature display. It reads no arguments; on the simulated board its files
// and readings are set through the environment (see the README).
#include "panel.h"

int main() {
  const auto board = board::makeBoard();
  return heatpanel::run(*board, heatpanel::optionsFromEnvironment());
}
