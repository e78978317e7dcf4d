// heatpanel: the stand-alone temperature display. It needs no arguments (--help and --version answer without
// opening any device or file); its board comes from the settings file $HEATPANEL_SETTINGS names (a "board"
// object), and on the simulated board its files and readings are set through the environment (see
// docs/hardware.md and docs/simulated-board.md).
#include <cstdio>
#include <cstring>
#include <optional>

#include "board/config.h"
#include "panel.h"

namespace {

// An argument it does not know.
constexpr int EXIT_USAGE = 1;

const char* const kUsage =
    "usage: heatpanel [--help | --version]\n"
    "Shows the board's current, lowest and highest temperature on its LCD until it is stopped.\n"
    "  HEATPANEL_SETTINGS     its settings file, which chooses the board\n"
    "  TELORA_BOARD           the backend when no settings name one: linux, simulated, mraa where built\n"
    "  HEATPANEL_READINGS     end with status 0 after this many readings\n"
    "  HEATPANEL_INTERVAL_MS  the pause after each reading (default 1000)\n"
    "  TELORA_BOARD_STATE, TELORA_BOARD_CONTROL  the simulated board's files\n"
    "See heatpanel(1).\n";

// --help and --version; nothing when the program is to run.
std::optional<int> answerArguments(int argc, char** argv) {
  if (argc <= 1) {
    return std::nullopt;
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("heatpanel %s\n", TELORA_PROJECT_VERSION);
    return 0;
  }
  std::fprintf(stderr, "heatpanel: unknown argument: %s\n%s", argv[1], kUsage);
  return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto answered = answerArguments(argc, argv)) {
    return *answered;
  }
  const std::optional<board::BoardConfig> config = heatpanel::loadBoardSettings();
  if (!config) {
    return heatpanel::EXIT_BAD_SETTINGS;
  }
  const auto board = board::makeBoard(*config);
  return heatpanel::run(*board, heatpanel::optionsFromEnvironment());
}
