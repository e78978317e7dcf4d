// The wall clock as the gateway trusts it. A board without a battery-backed clock boots with the time of its
// last save, or of 1970, until the network clock steps it: a reading is never stamped with a clock that is
// plainly wrong (earlier than the newest time already stored or sent, kept across restarts, or than the
// program's build), and with "synchronized" not before the kernel says the clock is synchronized. Such
// readings are held with their monotonic time and stamped once the clock is right: the wall time then,
// less the time since each was taken.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skyrelay {

// One look at the clocks.
struct ClockReading {
  std::int64_t wall_ms = 0;                         // the wall clock, milliseconds since 1970
  std::chrono::steady_clock::time_point monotonic;  // the clock that never steps
  bool synchronized = false;                        // the kernel says the wall clock is synchronized
};

// The system's clocks: the wall clock, the monotonic clock and, when `askTheKernel`, adjtimex's verdict
// (otherwise `synchronized` is false). For tests, $SKYRELAY_CLOCK_FILE names a file read at every look that
// shifts the wall clock and says whether it is synchronized: {"shift_s": -3600, "synchronized": false}
// (both optional: no shift, synchronized).
ClockReading lookAtTheClock(bool askTheKernel);

// The time this program was built, milliseconds since 1970: no reading can have been taken before it.
std::int64_t buildTimeMs();

// A reading on its way to the queue, with its time.
struct StampedReading {
  std::string component;
  std::string value;
  std::int64_t time_ms = 0;
};

class TrustedClock {
 public:
  using LineWriter = std::function<void(std::string_view)>;

  // `newest_ms`: the newest time already stored or sent; `waitForSync`: also wait for the kernel's word.
  // `info` and `warning` write the log's lines about the clock.
  TrustedClock(std::int64_t newest_ms, bool waitForSync, LineWriter info, LineWriter warning);

  // A reading taken at `now`. What may go into the queue now, oldest first: the readings held while the
  // clock was wrong, stamped, then this one; empty while the clock is wrong (this one is then held).
  std::vector<StampedReading> take(std::string component, std::string value, const ClockReading& now);

  // From now on (a reload), whether to wait for the kernel's word.
  void waitForSync(bool wait) { waitForSync_ = wait; }
  bool waitsForSync() const { return waitForSync_; }

  bool wrong() const { return wrongSince_.has_value(); }
  std::size_t held() const { return held_.size(); }
  // The newest time stamped so far, or the one it started from.
  std::int64_t newestMs() const { return newest_ms_; }

 private:
  struct Held {
    std::string component;
    std::string value;
    std::chrono::steady_clock::time_point taken;
  };
  std::optional<std::string> whyWrong(const ClockReading& now) const;

  std::int64_t newest_ms_;
  bool waitForSync_;
  LineWriter info_;
  LineWriter warning_;
  std::vector<Held> held_;
  std::optional<std::chrono::steady_clock::time_point> wrongSince_;
};

// The newest time kept in the file at path ("newest_ms"), or 0 when there is none or it cannot be read.
std::int64_t readNewestTime(const std::string& path);
// Replaces the file atomically (mode 0600); false when that failed.
bool writeNewestTime(const std::string& path, std::int64_t newest_ms);

inline constexpr char CLOCK_FILE_NAME[] = "skyrelay-clock.json";

// A time as the log writes it: "2027-01-04 02:38:12 UTC".
std::string utcText(std::int64_t time_ms);

}  // namespace skyrelay
