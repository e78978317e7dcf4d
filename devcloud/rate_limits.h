// Bounds on the work that callers without a token can make devcloud do: each password tried costs a slow
// hash, each reset request a mail.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace devcloud {

using LimitClock = std::chrono::steady_clock;

// Failed attempts by key (a user, a peer address), with a back-off: past the failures allowed free, each
// failure doubles the wait before the next attempt, from `first` up to `longest`; a success clears the key,
// and a key without failures for a minute longer than the longest wait starts afresh. Once a key has failed,
// at most `atOnce` of its attempts are under way together, so a crowd arriving as a wait ends cannot all be
// tried at once; before that, at most `mostAtOnce` (0: any number), so a crowd's first wave is bounded too.
class Backoff {
 public:
  Backoff(int freeFailures, std::chrono::milliseconds first, std::chrono::milliseconds longest, int atOnce,
          int mostAtOnce = 0);
  // Starts an attempt and returns 0, or returns the milliseconds to wait before the next one.
  long long begin(const std::string& key, LimitClock::time_point now = LimitClock::now());
  // Ends an attempt that begin() let start.
  void end(const std::string& key, bool succeeded, LimitClock::time_point now = LimitClock::now());
  // Ends an attempt that begin() let start but that was not tried after all.
  void abandon(const std::string& key);

 private:
  struct Entry {
    int failures = 0;
    int underWay = 0;
    LimitClock::time_point until;  // no attempt before this
    LimitClock::time_point last;   // of the last failure
  };
  void forgetQuietKeys(LimitClock::time_point now);

  const int freeFailures_;
  const std::chrono::milliseconds first_;
  const std::chrono::milliseconds longest_;
  const int atOnce_;
  const int mostAtOnce_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// At most `count` events per key in any window of `span` (a key's window starts at its first event).
class RateLimit {
 public:
  RateLimit(int count, std::chrono::seconds span);
  // Counts an event and returns 0, or returns the seconds until the key may have one again.
  long long take(const std::string& key, LimitClock::time_point now = LimitClock::now());
  // What take() would return, without counting anything.
  long long wait(const std::string& key, LimitClock::time_point now = LimitClock::now());
  // Uncounts an event that take() counted but that did not happen after all.
  void giveBack(const std::string& key);

 private:
  struct Window {
    LimitClock::time_point start;
    int count = 0;
  };
  // The key's window as it stands now (under the lock); 0 or the seconds until it has room again.
  Window& windowOf(const std::string& key, LimitClock::time_point now);
  long long waitIn(const Window& window, LimitClock::time_point now) const;

  const int count_;
  const std::chrono::seconds span_;
  std::mutex mutex_;
  std::unordered_map<std::string, Window> windows_;
};

}  // namespace devcloud
