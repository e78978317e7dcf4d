#include "clock_keeper.h"

#include <algorithm>
#include <string_view>

#include "log.h"

namespace skyrelay {

namespace {

// The clock's lines in the gateway's log.
void clockInfo(std::string_view line) { log::info(line); }
void clockWarning(std::string_view line) { log::warning(line); }

}  // namespace

ClockKeeper::ClockKeeper(const std::string& directory, bool waitForSync, Pace pace)
    : path_(directory + CLOCK_FILE_NAME),
      pace_(pace),
      clock_(std::max(readNewestTime(path_), buildTimeMs()), waitForSync, clockInfo, clockWarning) {}

void ClockKeeper::saveEvery10Minutes() {
  const auto now = std::chrono::steady_clock::now();
  if (now - lastSave_ < pace_.scaled(std::chrono::minutes(10)) || !anythingToSave()) {
    return;
  }
  writeNewestTime(path_, clock_.newestMs());
  lastSave_ = now;
}

void ClockKeeper::saveAtEnd() {
  if (anythingToSave()) {
    writeNewestTime(path_, clock_.newestMs());
  }
}

// A time no later than the build says nothing the next run does not know.
bool ClockKeeper::anythingToSave() const { return clock_.newestMs() > buildTimeMs(); }

}  // namespace skyrelay
