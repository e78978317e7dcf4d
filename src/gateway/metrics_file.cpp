/*
 * Collects the pass's counts and the present state of queue, clock and broker link into one
 * snapshot, which GatewayMetrics formats and writes.
 */
#include "metrics_file.h"

namespace skyrelay {

void MetricsFile::write(const Backlog::Counts& counts, std::int64_t wall_ms) {
  if (settings_.metricsFile.empty()) {
    return;
  }
  GatewayMetrics::Now now;
  now.wall_ms = wall_ms;
  now.accepted = counts.accepted;
  now.dropped = counts.dropped;
  now.waiting = counts.waiting;
  // Without the queue no reading waits, so the age comes out as 0.
  now.oldestWaiting_ms = backlog_ ? backlog_->oldestWaitingMs() : std::nullopt;
  now.newestAccepted_ms = counts.newest_accepted_ms;
  now.held = clock_.held();
  now.brokerConnected = broker_->connected();
  now.clockWrong = clock_.wrong();
  metrics_.writeTo(settings_.metricsFile, now);
}

}  // namespace skyrelay
