/*
 * Judges whether the wall clock may stamp readings, and keeps the newest stamped time in a small
 * JSON file. A look from lookAtTheClock goes into TrustedClock::take, which asks whyWrong; while
 * that gives a reason, readings wait in held_, and the first look without one stamps and empties
 * them. Accepted times raise newest_ms_, which is the lower bound for later looks. readNewestTime
 * and writeNewestTime carry that bound from one run to the next. Nothing here locks, so calls on
 * one TrustedClock must not overlap.
 */
#include "clock.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/timex.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <utility>

#include "json_holder.h"

#ifndef SKYRELAY_BUILD_EPOCH
// In seconds since 1970. Left at 0, the build check accepts every time from 1970 on, and only the
// newest stored time and the kernel's word remain as tests.
#define SKYRELAY_BUILD_EPOCH 0
#endif

namespace skyrelay {
namespace {

using telora::detail::JsonPtr;

// Readings held while the clock is wrong, at most: more than a day at one a second.
constexpr std::size_t HELD_LIMIT = 100000;

// A file that cannot be opened gives an empty string; its callers then parse to a null root and
// fall back on their defaults.
std::string wholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The kernel's word, as timedatectl reads it: a maximum error below its ceiling of 16 s means a time
// service keeps the clock (the unsynchronized flag alone may be set only to keep the kernel off the RTC).
bool kernelSaysSynchronized() {
  // With modes zeroed, adjtimex only reads the kernel's state and needs no privilege. maxerror is
  // in microseconds.
  timex state{};
  return ::adjtimex(&state) >= 0 && state.maxerror < 16000000;
}

// Units are cut, not rounded, and change at two of the next one, so no text says "1 minutes": 119
// s stays "119 s", 120 s gives "2 minutes", 7200 s gives "2 hours".
std::string duration(std::chrono::steady_clock::duration length) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(length).count();
  if (seconds < 120) {
    return std::to_string(seconds) + " s";
  }
  if (seconds < 7200) {
    return std::to_string(seconds / 60) + " minutes";
  }
  return std::to_string(seconds / 3600) + " hours";
}

}  // namespace

ClockReading lookAtTheClock(bool askTheKernel) {
  ClockReading reading;
  // Both clocks are read back to back because take subtracts monotonic lengths from the wall time;
  // a gap between the two reads would end up in the stamps.
  reading.monotonic = std::chrono::steady_clock::now();
  reading.wall_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  reading.synchronized = askTheKernel && kernelSaysSynchronized();
  // The environment does not change while the program runs: asked once.
  static const char* const testClock = std::getenv("SKYRELAY_CLOCK_FILE");
  if (testClock != nullptr && *testClock != '\0') {
    const std::string text = wholeFile(testClock);
    const JsonPtr root(cJSON_ParseWithLength(text.data(), text.size()));
    const cJSON* shift = cJSON_GetObjectItemCaseSensitive(root.get(), "shift_s");
    const cJSON* synchronized = cJSON_GetObjectItemCaseSensitive(root.get(), "synchronized");
    // Only the wall time shifts, -3600 taking 3600000 ms off; the monotonic time stays real, and
    // with it the length of a hold.
    if (cJSON_IsNumber(shift) && std::isfinite(shift->valuedouble)) {
      reading.wall_ms += static_cast<std::int64_t>(shift->valuedouble * 1000);
    }
    // Replaces the kernel's verdict: only an explicit false means unsynchronized, while a missing
    // member or an unreadable file counts as synchronized.
    reading.synchronized = !cJSON_IsBool(synchronized) || cJSON_IsTrue(synchronized);
  }
  return reading;
}

// The cast comes before the multiplication so that the product is computed in 64 bits.
std::int64_t buildTimeMs() { return static_cast<std::int64_t>(SKYRELAY_BUILD_EPOCH) * 1000; }

std::string utcText(std::int64_t time_ms) {
  const std::time_t seconds = static_cast<std::time_t>(time_ms / 1000);
  std::tm parts{};
  char text[40] = "?";
  if (::gmtime_r(&seconds, &parts) != nullptr) {
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  }
  return text;
}

TrustedClock::TrustedClock(std::int64_t newest_ms, bool waitForSync, LineWriter info, LineWriter warning)
    : newest_ms_(newest_ms), waitForSync_(waitForSync), info_(std::move(info)), warning_(std::move(warning)) {}

// Both bounds are strict, so a time equal to the newest one passes. With the build at 1000, the
// newest at 700 and the wall at 500, the build is named, as the later bound.
std::optional<std::string> TrustedClock::whyWrong(const ClockReading& now) const {
  // Said of the later of the two bounds, the one that tells most.
  if (now.wall_ms < newest_ms_ && newest_ms_ >= buildTimeMs()) {
    return "the clock reads " + utcText(now.wall_ms) + ", earlier than the newest reading already stored (" +
           utcText(newest_ms_) + ")";
  }
  if (now.wall_ms < buildTimeMs()) {
    return "the clock reads " + utcText(now.wall_ms) + ", earlier than this program's build (" +
           utcText(buildTimeMs()) + ")";
  }
  if (waitForSync_ && !now.synchronized) {
    return std::string("the kernel does not report the clock synchronized");
  }
  return std::nullopt;
}

std::vector<StampedReading> TrustedClock::take(std::string component, std::string value, const ClockReading& now) {
  std::vector<StampedReading> ready;
  if (const std::optional<std::string> why = whyWrong(now)) {
    // Only the first wrong look of a spell warns and sets the start; later ones keep it, so the
    // duration covers the whole spell.
    if (!wrongSince_) {
      warning_(*why + ": readings are held and stamped once it is right");
      wrongSince_ = now.monotonic;
    }
    if (held_.size() >= HELD_LIMIT) {
      if (held_.size() == HELD_LIMIT) {
        warning_("the clock has been wrong for " + duration(now.monotonic - *wrongSince_) + ": " +
                 std::to_string(HELD_LIMIT) + " readings held; from now on the oldest is dropped for each new one");
      }
      held_.erase(held_.begin());
    }
    // Only the monotonic time is kept, since the wall time of this look is the one in doubt.
    held_.push_back({std::move(component), std::move(value), now.monotonic});
    return ready;
  }
  if (wrongSince_) {
    // Logged before held_ is cleared and wrongSince_ reset, because the line needs both.
    info_("the clock is right again (" + utcText(now.wall_ms) + ") after " + duration(now.monotonic - *wrongSince_) +
          ": " + std::to_string(held_.size()) + (held_.size() == 1 ? " reading" : " readings") +
          " held are stamped with the time since each was taken");
    wrongSince_.reset();
  }
  ready.reserve(held_.size() + 1);
  for (Held& reading : held_) {
    // A reading taken at monotonic 100 s and released at 160 s is stamped 60000 ms before the
    // present wall time.
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now.monotonic - reading.taken).count();
    ready.push_back({std::move(reading.component), std::move(reading.value), now.wall_ms - since});
  }
  held_.clear();
  ready.push_back({std::move(component), std::move(value), now.wall_ms});
  for (const StampedReading& reading : ready) {
    // A held reading's stamp can lie before the bound; taking the maximum keeps the bound from
    // moving back.
    newest_ms_ = std::max(newest_ms_, reading.time_ms);
  }
  return ready;
}

// Zero, negative and non-numeric values all give 0, which leaves the build time as ClockKeeper's
// starting bound.
std::int64_t readNewestTime(const std::string& path) {
  const std::string text = wholeFile(path);
  const JsonPtr root(cJSON_ParseWithLength(text.data(), text.size()));
  const cJSON* newest = cJSON_GetObjectItemCaseSensitive(root.get(), "newest_ms");
  return cJSON_IsNumber(newest) && std::isfinite(newest->valuedouble) && newest->valuedouble > 0
             ? static_cast<std::int64_t>(newest->valuedouble)
             : 0;
}

bool writeNewestTime(const std::string& path, std::int64_t newest_ms) {
  const std::string temporary = path + ".tmp";
  // The temporary file lies beside the target, as rename replaces atomically only within one file
  // system. O_TRUNC clears what an interrupted run left there.
  const int file = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (file < 0) {
    return false;
  }
  const std::string text = "{\"newest_ms\": " + std::to_string(newest_ms) + "}\n";
  // A short write counts as failure. The data is synced before the rename, so after a power cut
  // the name cannot point at contents that never reached the disk.
  const bool written =
      ::write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(file) == 0;
  const bool closed = ::close(file) == 0;
  // On failure the previous file stays as it was and only the temporary one is removed.
  if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename itself on the disk: the directory synced.
  const std::string::size_type slash = path.rfind('/');
  // The slash is kept so that a file in the root gives "/" and not an empty name.
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int folder = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return true;
}

}  // namespace skyrelay
