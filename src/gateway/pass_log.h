// What the passes tell the log: the first reading the cloud accepted, the first of a row it did not and its
// taking readings again, and every 10 minutes the sum of the passes since the last.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "backlog.h"
#include "pace.h"

namespace skyrelay {

class PassLog {
 public:
  // `backlog` is null when readings are not kept; the summaries come every 10 minutes of the pace.
  PassLog(Pace pace, Backlog* backlog) : pace_(pace), backlog_(backlog) {}

  // The passes begin: the first summary is 10 minutes from now.
  void begin() { lastSummary_ = std::chrono::steady_clock::now(); }

  // A temperature was read: after passes without one, the log says the sensor reads again.
  void taken();
  // The sensor gave no temperature (`why`): the first pass of a spell says so with the reason, and nothing
  // is published or sent; what the service manager's status says of the pass.
  std::string withoutTemperature(const std::string& why);
  // The reading was accepted, or not for the reasons given: what the service manager's status says of it
  // after "reading " and its text (made into a line only when someone listens).
  const char* accepted(const std::string& text);
  const char* refused(const std::string& text, const std::string& reasons);
  // What the status says, after "reading " and the text, of a reading held while the clock is wrong
  // (`held`), or else of its delivery.
  const char* delivered(const std::string& text, bool held, Delivery delivery, const std::string& reasons);

  // The sum of the passes, when 10 minutes have gone by since the last.
  void summarizeEvery10Minutes();

  // Readings accepted since the start.
  std::size_t acceptedInAll() const { return acceptedInAll_; }

 private:
  struct Tally {
    long taken = 0;
    long accepted = 0;
    long kept = 0;
  };

  Pace pace_;
  Backlog* backlog_;
  std::size_t acceptedInAll_ = 0;
  bool anyAccepted_ = false;
  long refusedInARow_ = 0;
  long withoutTemperatureInARow_ = 0;
  Tally tally_;  // since the last summary
  std::size_t droppedBefore_ = 0;
  std::chrono::steady_clock::time_point lastSummary_;
};

}  // namespace skyrelay
