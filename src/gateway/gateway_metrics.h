// The gateway's figures for Prometheus, in the file node_exporter's textfile collector reads
// ("metrics_file"): readings taken, accepted, queued and dropped, the queue's depth and the age of its
// oldest reading, the cloud requests' durations and outcomes, the broker link, the last accepted reading's
// time and the clock. Counters count from the start of the process; a reload keeps them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "metrics_text.h"

namespace skyrelay {

class GatewayMetrics {
 public:
  GatewayMetrics();

  // A cloud request ended: its status (0 without an answer) and how long it took. Any thread.
  void request(long code, double seconds);
  // The pass took a reading; it was not accepted in its pass and waits in the queue (or, without one, is lost).
  void taken() { ++taken_; }
  void queued() { ++queued_; }

  // What the gateway knows now, besides what was counted.
  struct Now {
    std::int64_t wall_ms = 0;
    std::size_t accepted = 0;  // readings delivered since the start
    std::size_t dropped = 0;   // readings dropped past the queue's limit since the start
    std::size_t waiting = 0;   // readings in the queue
    std::optional<std::int64_t> oldestWaiting_ms;
    std::optional<std::int64_t> newestAccepted_ms;
    std::size_t held = 0;  // readings held while the clock is wrong
    bool brokerConnected = false;
    bool clockWrong = false;
  };
  std::string text(const Now& now);

  // Writes the figures to the file when its path is not empty; a failure is said once, and its end too.
  void writeTo(const std::string& path, const Now& now);

 private:
  std::mutex mutex_;  // for what the sender thread counts
  telora_metrics::Histogram durations_;
  unsigned long long answered_ = 0;
  unsigned long long refused_ = 0;
  unsigned long long unanswered_ = 0;
  unsigned long long taken_ = 0;
  unsigned long long queued_ = 0;
  bool failing_ = false;
};

// Counts every request the library makes into the metrics (the library's request observer).
void observeRequests(GatewayMetrics& metrics);

}  // namespace skyrelay
