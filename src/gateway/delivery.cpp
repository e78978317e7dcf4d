#include "delivery.h"

#include <algorithm>
#include <utility>

#include "stop_signals.h"

namespace skyrelay {
namespace {

// How long a pass waits for its reading's outcome before it shows "Cloud Error" (scaled like every wait).
constexpr std::chrono::duration<double> OUTCOME_GRACE = std::chrono::milliseconds(250);

std::vector<QueuedReading> queued(const std::vector<StampedReading>& readings) {
  std::vector<QueuedReading> out;
  out.reserve(readings.size());
  for (const StampedReading& reading : readings) {
    out.push_back({0, reading.component, reading.value, reading.time_ms});
  }
  return out;
}

}  // namespace

Deliveries::Deliveries(Backlog* backlog, Cloud& cloud, GatewayMetrics& metrics, Pace pace, Show show)
    : backlog_(backlog), cloud_(cloud), metrics_(metrics), pace_(pace), show_(std::move(show)) {}

bool Deliveries::Outcome::toShow() const {
  const auto cloudError = [](Delivery shows) { return shows == Delivery::Pending || shows == Delivery::Refused; };
  return !shown || !(cloudError(*shown) && cloudError(delivery));
}

std::int64_t Deliveries::keep(const std::vector<StampedReading>& ready) {
  if (!backlog_ || ready.empty()) {
    return 0;
  }
  toKeep_.resize(ready.size());
  for (std::size_t index = 0; index < ready.size(); ++index) {
    toKeep_[index].component = ready[index].component;
    toKeep_[index].value = ready[index].value;
    toKeep_[index].time_ms = ready[index].time_ms;
  }
  return backlog_->pushAll(toKeep_);
}

Deliveries::Outcome Deliveries::deliver(const std::vector<StampedReading>& ready, std::int64_t ticket,
                                        std::chrono::steady_clock::time_point end_of_wait, std::int64_t wall_ms) {
  if (ready.empty()) {
    // Not sent yet: row 1 says so as for any reading the cloud has not accepted.
    return Outcome{};
  }
  if (backlog_) {
    Outcome outcome = throughTheQueue(ticket, end_of_wait);
    if (outcome.delivery != Delivery::Accepted) {
      metrics_.queued();
    }
    return outcome;
  }
  return byThePass(ready, wall_ms);
}

// The pass waits for its reading's outcome no longer than its own wait, so a slow or hung cloud never holds
// up the sensor, the screen or the LED. An outcome that has not come soon shows as "Cloud Error", with the
// LED set, and the row changes if the outcome still comes before the wait ends.
Deliveries::Outcome Deliveries::throughTheQueue(std::int64_t ticket,
                                                std::chrono::steady_clock::time_point end_of_wait) {
  Outcome outcome;
  outcome.delivery = backlog_->waitFor(
      ticket, std::min(end_of_wait, std::chrono::steady_clock::now() + pace_.scaled(OUTCOME_GRACE)), stopping);
  if (outcome.delivery == Delivery::Pending) {
    show_(outcome.delivery);
    outcome.shown = outcome.delivery;
    outcome.delivery = backlog_->waitFor(ticket, end_of_wait, stopping);
  }
  if (outcome.delivery != Delivery::Accepted) {
    backlog_->notAccepted(ticket);
  }
  outcome.reasons =
      outcome.delivery == Delivery::Pending ? "no answer yet, the reading goes later" : cloud_.lastFailure();
  return outcome;
}

// Without the queue the pass sends its reading itself, stamped with the second it is sent; readings held
// while the clock was wrong go before it with their own times, once.
Deliveries::Outcome Deliveries::byThePass(const std::vector<StampedReading>& ready, std::int64_t wall_ms) {
  std::vector<QueuedReading> earlier = queued(ready);
  earlier.pop_back();
  for (std::size_t first = 0; first < earlier.size(); first += DRAIN_BATCH_SIZE) {
    const auto end = earlier.begin() + static_cast<std::ptrdiff_t>(std::min(earlier.size(), first + DRAIN_BATCH_SIZE));
    submitReadings({earlier.begin() + static_cast<std::ptrdiff_t>(first), end});
  }
  Outcome outcome;
  outcome.delivery = cloud_.sendNow(ready.back().component, ready.back().value, outcome.reasons);
  if (outcome.delivery == Delivery::Accepted) {
    newestAcceptedWithoutQueue_ms_ = wall_ms;
  }
  return outcome;
}

Backlog::Counts Deliveries::counts(std::size_t acceptedInAll) {
  if (backlog_) {
    return backlog_->counts();
  }
  return Backlog::Counts{0, acceptedInAll, 0, newestAcceptedWithoutQueue_ms_};
}

}  // namespace skyrelay
