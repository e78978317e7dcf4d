// How long the gateway runs and how long it waits, from the environment: SKYRELAY_PASSES and
// SKYRELAY_WAIT_SCALE shorten runs for tests and benchmarks.
#pragma once

#include <chrono>
#include <optional>

namespace skyrelay {

// The defaults are the program's own pace.
struct Pace {
  std::optional<long> passes;  // end the main loop after this many passes
  double waitScale = 1.0;      // every wait is divided by this

  // The duration divided by waitScale.
  std::chrono::steady_clock::duration scaled(std::chrono::duration<double> duration) const {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration / waitScale);
  }
};

// The pace the environment asks for; an unusable value is reported on standard error and the default kept.
Pace paceFromEnvironment();

}  // namespace skyrelay
