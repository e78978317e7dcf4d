// heatpanel: the stand-alone temperature display. It reads no arguments; its board comes from the settings
// file $HEATPANEL_SETTINGS names (a "board" object), and on the simulated board its files and readings are
// set through the environment (see docs/hardware.md and the README).
#include "board/config.h"
#include "panel.h"

int main() {
  const std::optional<board::BoardConfig> config = heatpanel::loadBoardSettings();
  if (!config) {
    return heatpanel::EXIT_BAD_SETTINGS;
  }
  const auto board = board::makeBoard(*config);
  return heatpanel::run(*board, heatpanel::optionsFromEnvironment());
}
