// The trusted clock across runs: it starts from the newest time kept in the clock file beside the stores
// (never earlier than the build), and that time is saved there every 10 minutes of the pace and at the end,
// so that after a power cut a clock that starts behind it is known to be wrong.
#pragma once

#include <chrono>
#include <string>

#include "clock.h"
#include "pace.h"

namespace skyrelay {

class ClockKeeper {
 public:
  // `directory`: where the library keeps its stores, as its configuration gives it; `waitForSync`: the
  // clock also waits for the kernel's word.
  ClockKeeper(const std::string& directory, bool waitForSync, Pace pace);

  TrustedClock& clock() { return clock_; }

  // The passes begin: the first save is 10 minutes from now.
  void begin() { lastSave_ = std::chrono::steady_clock::now(); }
  // Saves the newest time when 10 minutes have gone by since the last save, so it costs the disk nearly
  // nothing.
  void saveEvery10Minutes();
  // Saves it as the program ends.
  void saveAtEnd();

 private:
  bool anythingToSave() const;

  std::string path_;
  Pace pace_;
  TrustedClock clock_;
  std::chrono::steady_clock::time_point lastSave_;
};

}  // namespace skyrelay
