// The metrics file, written once a pass when the settings name one: what was counted, with the queue, the
// clock and the broker link as they stand.
#pragma once

#include <cstdint>
#include <memory>

#include "backlog.h"
#include "clock.h"
#include "gateway_metrics.h"
#include "mqtt_link.h"
#include "settings.h"

namespace skyrelay {

class MetricsFile {
 public:
  // `backlog` is null without the queue; `broker` is whichever link a reload has put in place.
  MetricsFile(GatewayMetrics& metrics, const Settings& settings, Backlog* backlog, const TrustedClock& clock,
              const std::unique_ptr<MqttLink>& broker)
      : metrics_(metrics), settings_(settings), backlog_(backlog), clock_(clock), broker_(broker) {}

  // The figures at the pass's look at the wall clock (`wall_ms`), with the counts of its deliveries.
  void write(const Backlog::Counts& counts, std::int64_t wall_ms);

 private:
  GatewayMetrics& metrics_;
  const Settings& settings_;
  Backlog* backlog_;
  const TrustedClock& clock_;
  const std::unique_ptr<MqttLink>& broker_;
};

}  // namespace skyrelay
