// The clock behind every timestamp of the library. Not part of the public API.
#pragma once

#include <cstdint>

namespace telora::detail {

// Microseconds since 1970-01-01 UTC.
using MicrosecondClock = std::int64_t (*)();
std::int64_t systemMicroseconds();
// Tests replace the clock here; nullptr restores the system clock.
void setMicrosecondClock(MicrosecondClock clock);
std::int64_t nowMicroseconds();

}  // namespace telora::detail
