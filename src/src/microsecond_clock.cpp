/*
 * Reads the time through one replaceable function pointer, falling back to CLOCK_REALTIME while
 * that is null, so readings can jump when the system time is set.
 */
#include "microsecond_clock.h"

#include <ctime>

namespace telora::detail {
namespace {

MicrosecondClock active_clock = nullptr;

}  // namespace

std::int64_t systemMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void setMicrosecondClock(MicrosecondClock clock) { active_clock = clock; }

std::int64_t nowMicroseconds() { return active_clock != nullptr ? active_clock() : systemMicroseconds(); }

}  // namespace telora::detail
