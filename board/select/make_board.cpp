// The backend chosen at run time. Every build has the simulated and the linux backends; the mraa one only
// where its libraries were found (TELORA_BOARD_HAS_MRAA).
#include "board/board.h"
#include "board/config.h"
#include "kernel/linux_board.h"
#include "sim/simulated_board.h"
#ifdef TELORA_BOARD_HAS_MRAA
#include "real/real_board.h"
#endif

namespace board {

const char* defaultBackend() { return TELORA_BOARD_DEFAULT; }

bool backendBuilt(const std::string& name) {
#ifdef TELORA_BOARD_HAS_MRAA
  if (name == BACKEND_MRAA) return true;
#endif
  return name == BACKEND_SIMULATED || name == BACKEND_LINUX;
}

std::string builtBackends() {
  std::string names = std::string(BACKEND_SIMULATED) + ", " + BACKEND_LINUX;
#ifdef TELORA_BOARD_HAS_MRAA
  names += std::string(", ") + BACKEND_MRAA;
#endif
  return names;
}

std::unique_ptr<Board> makeBoard(const BoardConfig& config) {
#ifdef TELORA_BOARD_HAS_MRAA
  if (config.backend == BACKEND_MRAA) return makeMraaBoard();
#endif
  if (config.backend == BACKEND_LINUX) return kernel::makeLinuxBoard(config);
  return sim::makeSimulatedBoard(sim::pathsFromEnvironment());
}

}  // namespace board
