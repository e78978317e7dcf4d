#include "pass_log.h"

#include "cloud.h"
#include "log.h"

namespace skyrelay {
namespace {

// How often the log sums up the passes (divided, like every wait, by SKYRELAY_WAIT_SCALE).
constexpr std::chrono::duration<double> SUMMARY_EVERY = std::chrono::minutes(10);

}  // namespace

void PassLog::taken() {
  ++tally_.taken;
  if (withoutTemperatureInARow_ > 0) {
    log::info("the sensor gives temperatures again, after " + std::to_string(withoutTemperatureInARow_) +
              (withoutTemperatureInARow_ == 1 ? " pass" : " passes") + " without");
  }
  withoutTemperatureInARow_ = 0;
}

std::string PassLog::withoutTemperature(const std::string& why) {
  if (withoutTemperatureInARow_++ == 0) {
    log::warning("no temperature from the sensor: " + why + "; nothing is published or sent until it gives one");
  }
  return "no temperature";
}

const char* PassLog::accepted(const std::string& text) {
  ++tally_.accepted;
  ++acceptedInAll_;
  if (!anyAccepted_) {
    log::info("first reading accepted by the cloud: " + text);
  } else if (refusedInARow_ > 0) {
    log::info("the cloud accepts readings again, after " + std::to_string(refusedInARow_) + " refused");
  }
  anyAccepted_ = true;
  refusedInARow_ = 0;
  return " accepted";
}

// The reading the cloud did not take: queued when there is a queue. The first of a row is logged with the
// reason; the rest show in the summary, not once a second.
const char* PassLog::refused(const std::string& text, const std::string& reasons) {
  if (refusedInARow_++ == 0) {
    log::warning("reading " + text + " not accepted by " + Cloud::host() + ": " + reasons);
  }
  if (backlog_ != nullptr) {
    ++tally_.kept;
    return " kept";
  }
  return " not accepted";
}

const char* PassLog::delivered(const std::string& text, bool held, Delivery delivery, const std::string& reasons) {
  if (held) {
    return " held until the clock is right";
  }
  if (delivery == Delivery::Accepted) {
    return accepted(text);
  }
  return refused(text, delivery == Delivery::NotActivated ? "the device is not activated" : reasons);
}

void PassLog::summarizeEvery10Minutes() {
  const auto now = std::chrono::steady_clock::now();
  if (now - lastSummary_ < pace_.scaled(SUMMARY_EVERY)) {
    return;
  }
  const std::size_t dropped = backlog_ != nullptr ? backlog_->counts().dropped : 0;
  log::info("in the last 10 minutes: " + std::to_string(tally_.taken) + " readings taken, " +
            std::to_string(tally_.accepted) + " accepted, " + std::to_string(tally_.kept) + " queued, " +
            std::to_string(dropped - droppedBefore_) + " dropped");
  droppedBefore_ = dropped;
  tally_ = Tally{};
  lastSummary_ = now;
}

}  // namespace skyrelay
