#include "sender.h"

#include <utility>

namespace skyrelay {

Sender::Sender(Backlog& backlog, CloudCalls cloud)
    : backlog_(backlog), cloud_(std::move(cloud)), ended_future_(ended_.get_future()), thread_([this] { run(); }) {}

Sender::~Sender() { stop(std::chrono::hours(24)); }

bool Sender::stop(std::chrono::steady_clock::duration patience) {
  if (!thread_.joinable()) {
    return true;
  }
  backlog_.stop();
  if (ended_future_.wait_for(patience) != std::future_status::ready) {
    thread_.detach();
    return false;
  }
  thread_.join();
  return true;
}

void Sender::run() {
  for (;;) {
    const Backlog::Batch batch = backlog_.next(DRAIN_BATCH_SIZE);
    if (batch.readings.empty()) {
      break;
    }
    // The device's credentials are checked before every request, as the pass did: without them the
    // device is activated again first, and nothing is sent when that fails.
    if (!cloud_.activated()) {
      backlog_.refused(Delivery::NotActivated);
      continue;
    }
    const bool sent =
        batch.readings.size() == 1 ? cloud_.sendOne(batch.readings.front()) : cloud_.sendBatch(batch.readings);
    if (sent) {
      backlog_.accepted(batch);
    } else {
      backlog_.refused(Delivery::Refused);
    }
  }
  ended_.set_value();
}

}  // namespace skyrelay
