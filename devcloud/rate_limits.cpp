/*
 * Two keyed throttles whose answers share one convention: 0 lets the caller go ahead, anything
 * else is the time to wait, in milliseconds from Backoff and in seconds from RateLimit. Each
 * attempt that Backoff::begin() admits holds a slot until one end() or abandon() releases it; a
 * refused one holds none. RateLimit keeps a start and a count per key. Public methods take the
 * object's mutex, and the private helpers rely on it being held.
 */
#include "rate_limits.h"

#include <algorithm>

namespace devcloud {
namespace {

// Past this many keys, those no longer held back are forgotten: made-up names cannot fill the memory.
constexpr std::size_t kKeysKept = 10000;

long long millisUntil(LimitClock::time_point then, LimitClock::time_point now) {
  // Rounded up, so a caller that waits as told is not early; 0 would read as admitted.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(then - now).count();
  return std::max<long long>(left, 1);
}

}  // namespace

Backoff::Backoff(int freeFailures, std::chrono::milliseconds first, std::chrono::milliseconds longest, int atOnce,
                 int mostAtOnce)
    : freeFailures_(freeFailures), first_(first), longest_(longest), atOnce_(atOnce), mostAtOnce_(mostAtOnce) {}

long long Backoff::begin(const std::string& key, LimitClock::time_point now) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Before the entry is looked up, as the sweep could erase it and leave the reference dangling.
  if (entries_.size() >= kKeysKept) forgetQuietKeys(now);
  Entry& entry = entries_[key];
  if (entry.failures > 0 && now - entry.last > longest_ + std::chrono::minutes(1)) entry.failures = 0;
  if (now < entry.until) return millisUntil(entry.until, now);
  // After a failure, another attempt of the key under way makes this one wait for its outcome.
  if (entry.failures > 0 && entry.underWay >= atOnce_) return first_.count();
  if (mostAtOnce_ > 0 && entry.underWay >= mostAtOnce_) return first_.count();
  ++entry.underWay;
  return 0;
}

void Backoff::end(const std::string& key, bool succeeded, LimitClock::time_point now) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = entries_[key];
  if (entry.underWay > 0) --entry.underWay;
  if (succeeded) {
    entry.failures = 0;
    entry.until = {};
    return;
  }
  ++entry.failures;
  entry.last = now;
  const int past = entry.failures - freeFailures_;
  if (past <= 0) return;
  // With 3 free failures and a first wait of 1 s, the fourth failure waits 1 s, the fifth 2 s, the
  // sixth 4 s. The shift stops at 20 so that a long run of failures cannot overflow it.
  const auto wait = std::min<std::chrono::milliseconds>(first_ * (1LL << std::min(past - 1, 20)), longest_);
  entry.until = now + wait;
}

void Backoff::abandon(const std::string& key) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = entries_[key];
  if (entry.underWay > 0) --entry.underWay;
}

void Backoff::forgetQuietKeys(LimitClock::time_point now) {
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    // A key with an attempt under way stays, or its slot count would be lost before end().
    const bool quiet = entry->second.underWay == 0 && now >= entry->second.until;
    entry = quiet ? entries_.erase(entry) : std::next(entry);
  }
}

RateLimit::RateLimit(int count, std::chrono::seconds span) : count_(count), span_(span) {}

long long RateLimit::take(const std::string& key, LimitClock::time_point now) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Window& window = windowOf(key, now);
  // A refused event is not counted, so asking again does not lengthen the wait.
  if (const long long left = waitIn(window, now)) return left;
  ++window.count;
  return 0;
}

long long RateLimit::wait(const std::string& key, LimitClock::time_point now) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return waitIn(windowOf(key, now), now);
}

void RateLimit::giveBack(const std::string& key) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto window = windows_.find(key);
  if (window != windows_.end() && window->second.count > 0) --window->second.count;
}

RateLimit::Window& RateLimit::windowOf(const std::string& key, LimitClock::time_point now) {
  if (windows_.size() >= kKeysKept) {
    for (auto window = windows_.begin(); window != windows_.end();) {
      window = now - window->second.start >= span_ ? windows_.erase(window) : std::next(window);
    }
  }
  Window& window = windows_[key];
  // A zero count means a new key or one whose events were all given back: its window starts now.
  if (window.count == 0 || now - window.start >= span_) window = Window{now, 0};
  return window;
}

long long RateLimit::waitIn(const Window& window, LimitClock::time_point now) const {
  if (window.count < count_) return 0;
  // With a span of 60 s, 59.2 s into a full window, the 0.8 s left become 1.
  return std::max<long long>(std::chrono::ceil<std::chrono::seconds>(window.start + span_ - now).count(), 1);
}

}  // namespace devcloud
