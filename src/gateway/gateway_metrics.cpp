/*
 * Counts cloud requests and readings, and turns them with the caller's snapshot into Prometheus
 * text that replaces a file. The library's observer hook brings each request's result to
 * request(); text() joins those totals with the Now it is given, and writeTo() puts the result on
 * disk. The mutex covers the histogram and the three request outcomes. The other counts and
 * failing_ are used without it, so the calls that touch them must come from one thread.
 */
#include "gateway_metrics.h"

#include <vector>

#include "log.h"
#include "rest.h"

namespace skyrelay {
namespace {

// From a few milliseconds on loopback to the library's two minutes' deadline.
const std::vector<double> REQUEST_BOUNDS = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};

void observed(const telora::RequestRecord& record, void* context) {
  static_cast<GatewayMetrics*>(context)->request(record.code, std::chrono::duration<double>(record.elapsed).count());
}

}  // namespace

GatewayMetrics::GatewayMetrics() : durations_(REQUEST_BOUNDS) {}

void GatewayMetrics::request(long code, double seconds) {
  // One lock covers the duration and the outcome, so text() never finds a request in the histogram
  // that the outcome totals lack.
  const std::lock_guard<std::mutex> lock(mutex_);
  durations_.observe(seconds);
  // Code 0 had no answer; 204 adds to answered_, while 304 and 503 both add to refused_.
  if (code == 0) {
    ++unanswered_;
  } else if (code >= 200 && code < 300) {
    ++answered_;
  } else {
    ++refused_;
  }
}

std::string GatewayMetrics::text(const Now& now) {
  telora_metrics::MetricsText out;
  out.counter("skyrelay_readings_taken_total", "Readings the sensor gave.", static_cast<double>(taken_));
  out.counter("skyrelay_readings_accepted_total", "Readings the cloud accepted.", static_cast<double>(now.accepted));
  out.counter("skyrelay_readings_queued_total", "Readings not accepted within their pass, kept to be sent later.",
              static_cast<double>(queued_));
  out.counter("skyrelay_readings_dropped_total", "Readings dropped, oldest first, past the queue's limit.",
              static_cast<double>(now.dropped));
  out.gauge("skyrelay_queue_readings", "Readings waiting in the queue for the cloud.",
            static_cast<double>(now.waiting));
  // Milliseconds become seconds: a look at 90500 with the oldest reading at 60000 gives 30.5.
  out.gauge("skyrelay_queue_oldest_age_seconds", "Age of the oldest reading waiting in the queue; 0 when none waits.",
            now.oldestWaiting_ms ? static_cast<double>(now.wall_ms - *now.oldestWaiting_ms) / 1000 : 0);
  {
    // Held just for the figures request() changes, so a request ending on another thread is not
    // kept waiting by the rest of the text.
    const std::lock_guard<std::mutex> lock(mutex_);
    out.histogram("skyrelay_cloud_request_duration_seconds", "Time a request to the cloud took.", durations_);
    out.counters("skyrelay_cloud_requests_total",
                 "Requests to the cloud by outcome: answered with success, answered otherwise, or no answer.",
                 {{{{"outcome", "success"}}, static_cast<double>(answered_)},
                  {{{"outcome", "refused"}}, static_cast<double>(refused_)},
                  {{{"outcome", "no_answer"}}, static_cast<double>(unanswered_)}});
  }
  out.gauge("skyrelay_broker_connected", "1 while the link to the MQTT broker is up.", now.brokerConnected ? 1 : 0);
  out.gauge("skyrelay_last_accepted_reading_timestamp_seconds",
            "When the newest reading the cloud accepted was taken, in seconds since 1970; 0 before the first.",
            now.newestAccepted_ms ? static_cast<double>(*now.newestAccepted_ms) / 1000 : 0);
  out.gauge("skyrelay_clock_wrong", "1 while the wall clock is plainly wrong and readings are held.",
            now.clockWrong ? 1 : 0);
  out.gauge("skyrelay_clock_held_readings", "Readings held until the clock is right.", static_cast<double>(now.held));
  return out.text();
}

void GatewayMetrics::writeTo(const std::string& path, const Now& now) {
  if (path.empty()) {
    return;
  }
  const std::string problem = telora_metrics::replaceFile(path, text(now));
  // Just a change of state is logged: of two failed passes and a good one, the first warns, the
  // second is silent and the third says the file is written again.
  if (!problem.empty() && !failing_) {
    log::warning("cannot write the metrics file " + path + ": " + problem + "; trying again at every pass");
  } else if (problem.empty() && failing_) {
    log::info("the metrics file " + path + " is written again");
  }
  failing_ = !problem.empty();
}

// The observer gets the address of `metrics` and uses it at each request, so the object must
// outlive them.
void observeRequests(GatewayMetrics& metrics) { telora::setRequestObserver(observed, &metrics); }

}  // namespace skyrelay
