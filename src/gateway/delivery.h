// How a pass's readings reach the cloud, one of three ways. With the queue they are on the disk before
// anything else happens to them and the sender carries them, the pass waiting a little for its own reading's
// outcome; without it the pass sends them itself; while the clock is plainly wrong they are held (see
// TrustedClock) and go with a later pass.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backlog.h"
#include "clock.h"
#include "cloud.h"
#include "gateway_metrics.h"
#include "pace.h"

namespace skyrelay {

class Deliveries {
 public:
  // Puts an outcome on row 1 and sets the LED as MQTT asks.
  using Show = std::function<void(Delivery)>;

  // `backlog` is null without the queue; the waits are the pace's.
  Deliveries(Backlog* backlog, Cloud& cloud, GatewayMetrics& metrics, Pace pace, Show show);

  // What became of the pass's own reading.
  struct Outcome {
    Delivery delivery = Delivery::Pending;
    std::string reasons;            // why it was not accepted
    std::optional<Delivery> shown;  // what row 1 showed while the pass waited for it
    // Whether row 1 must still show `delivery`: "Cloud Error" stays as it is, whether the answer is still to
    // come or was a refusal.
    bool toShow() const;
  };

  // The readings the clock lets go, oldest first, the pass's own last (`ready`, empty while the clock holds
  // them): with the queue, on the disk now, before they are published or shown, so whatever happens next
  // they are not lost and the sender may send them. The ticket of the pass's own, 0 for none.
  std::int64_t keep(const std::vector<StampedReading>& ready);

  // Delivers them, waiting no longer than the pass's own wait (`end_of_wait`); `wall_ms` is the pass's look
  // at the wall clock.
  Outcome deliver(const std::vector<StampedReading>& ready, std::int64_t ticket,
                  std::chrono::steady_clock::time_point end_of_wait, std::int64_t wall_ms);

  // The queue's counts; without the queue, the readings accepted in all (`acceptedInAll`) and the time of
  // the newest.
  Backlog::Counts counts(std::size_t acceptedInAll);

 private:
  Outcome throughTheQueue(std::int64_t ticket, std::chrono::steady_clock::time_point end_of_wait);
  Outcome byThePass(const std::vector<StampedReading>& ready, std::int64_t wall_ms);

  Backlog* backlog_;
  Cloud& cloud_;
  GatewayMetrics& metrics_;
  Pace pace_;
  Show show_;
  std::optional<std::int64_t> newestAcceptedWithoutQueue_ms_;
  std::vector<QueuedReading> toKeep_;  // what keep hands the queue, its room kept from one pass to the next
};

}  // namespace skyrelay
