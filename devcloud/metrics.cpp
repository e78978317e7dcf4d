/*
 * Keeps one process-wide set of counts and histograms and renders it as Prometheus text. The
 * request map and both histograms change under one mutex, while the submission and point totals
 * are atomics outside it. Rendering copies the guarded figures under that mutex and formats the
 * copies after releasing it, so recording threads wait only for the copy. The totals are read
 * after that copy and may already include later events.
 */
#include "metrics.h"

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "metrics_text.h"

namespace devcloud::metrics {
namespace {

using telora_metrics::Histogram;
using telora_metrics::Labels;

// Answers from a tenth of a millisecond (a submission on a quiet machine) to several seconds.
const std::vector<double> DURATION_BOUNDS = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                             0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5};
// Doubling steps: a group of 5 writes lies between the bounds 4 and 8, and one of 300 lies past
// the last bound.
const std::vector<double> GROUP_BOUNDS = {1, 2, 4, 8, 16, 32, 64, 128, 256};

struct Figures {
  std::mutex mutex;
  // Routes are the route table's names and statuses HTTP's: both bounded sets.
  std::map<std::pair<std::string, int>, unsigned long long> requests;
  Histogram durations{DURATION_BOUNDS};
  Histogram groups{GROUP_BOUNDS};
  std::atomic<unsigned long long> submissions{0};
  std::atomic<unsigned long long> points{0};
};

Figures& figures() {
  static Figures* kept = new Figures;  // never destroyed: threads may still count while the process ends
  return *kept;
}

// A file that cannot be examined counts as 0 bytes, so an absent log adds nothing to the sum.
double fileSize(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<double>(info.st_size) : 0;
}

}  // namespace

void requestAnswered(std::string_view route, int status, double seconds) {
  Figures& all = figures();
  const std::lock_guard<std::mutex> lock(all.mutex);
  // The first answer for a pair creates its entry at zero, so a pair never answered has no line in
  // the output.
  ++all.requests[{std::string(route), status}];
  all.durations.observe(seconds);
}

void submissionStored(std::size_t newPoints) {
  // The two adds are independent and order nothing else: a reader may see a submission before its
  // points.
  figures().submissions.fetch_add(1, std::memory_order_relaxed);
  figures().points.fetch_add(newPoints, std::memory_order_relaxed);
}

void groupCommitted(std::size_t writes) {
  Figures& all = figures();
  const std::lock_guard<std::mutex> lock(all.mutex);
  all.groups.observe(static_cast<double>(writes));
}

std::string text(const std::string& databasePath, std::size_t openConnections) {
  Figures& all = figures();
  telora_metrics::MetricsText out;
  std::vector<std::pair<Labels, double>> requests;
  // Declared outside the locked block so that the copies outlive the lock.
  Histogram durations{DURATION_BOUNDS};
  Histogram groups{GROUP_BOUNDS};
  {
    const std::lock_guard<std::mutex> lock(all.mutex);
    for (const auto& [key, count] : all.requests) {
      requests.push_back({{{"route", key.first}, {"status", std::to_string(key.second)}}, static_cast<double>(count)});
    }
    durations = all.durations;
    groups = all.groups;
  }
  out.counters("devcloud_http_requests_total", "Requests answered, by route and status.", requests);
  out.histogram("devcloud_http_request_duration_seconds", "Time from a request's head to its answer.", durations);
  out.counter("devcloud_submissions_stored_total", "Data submissions stored.",
              static_cast<double>(all.submissions.load(std::memory_order_relaxed)));
  out.counter("devcloud_points_stored_total", "Measurements stored; a point sent again is not stored again.",
              static_cast<double>(all.points.load(std::memory_order_relaxed)));
  out.gauge("devcloud_open_connections", "Client connections open now.", static_cast<double>(openConnections));
  out.histogram("devcloud_store_commit_group_writes", "Writes committed together in one transaction.", groups);
  // SQLite holds recent commits in the "-wal" file until a checkpoint, so the main file alone
  // could understate the size.
  out.gauge("devcloud_database_size_bytes", "Size of the database and its write-ahead log.",
            fileSize(databasePath) + fileSize(databasePath + "-wal"));
  return out.text();
}

}  // namespace devcloud::metrics
