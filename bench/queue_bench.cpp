// Draining the gateway's reading queue: N readings queued on disk, sent to a local devcloud over loopback
// in batches of 100 (what the gateway does) and, for comparison, one request per reading. Reports the
// requests made, the wall time and readings per second of each, and the ratio, from one run.
//
//   queue_bench [N]        default 10000
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "backlog.h"
#include "devcloud_harness.h"
#include "gateway_harness.h"
#include "manage_dash_iot.h"
#include "reading_queue.h"
#include "telora.h"

namespace {

struct Drained {
  skyrelay::DrainOutcome outcome;
  double seconds = 0;
};

// Fills a fresh queue with `count` readings, one a second from `first_ms`, and drains it.
Drained fillAndDrain(const std::string& path, long count, std::int64_t first_ms, std::size_t batch_size) {
  std::filesystem::remove(path);
  auto queue = skyrelay::ReadingQueue::open(path, static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) {
    queue->push("temperatura", std::to_string(20 + i % 10), first_ms + i * 1000);
  }
  const auto started = std::chrono::steady_clock::now();
  Drained drained;
  drained.outcome = skyrelay::drain(*queue, skyrelay::sendBatch, batch_size);
  drained.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return drained;
}

void print(const char* mode, long count, const Drained& drained) {
  std::printf("%-20s %6ld readings  %6zu requests  %8.3f s  %9.0f readings/s%s\n", mode, count,
              drained.outcome.requests, drained.seconds, static_cast<double>(count) / drained.seconds,
              drained.outcome.emptied ? "" : "  (NOT EMPTIED)");
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 10000;
  if (count < 1) {
    std::fprintf(stderr, "usage: queue_bench [N]\n");
    return 2;
  }
  devcloud_test::TemporaryDirectory directory;
  gateway_test::Cloud cloud(directory.path());
  devcloud_test::DevcloudProcess devcloud(directory.path());
  if (::chdir(directory.path().c_str()) != 0) {
    return 1;
  }
  telora::telora_init();
  int error = 0;
  if (!skyrelay::ConnectionCloud(gateway_test::Cloud::USER, gateway_test::Cloud::PASSWORD, "bench-board", "bench",
                                 "bench board") ||
      !skyrelay::AddSensorComponent("temperatura", "1.0", "temperatura.v1.0", "sensor", "Number", "float",
                                    "Degrees Celsius", "timeSeries", error)) {
    std::fprintf(stderr, "queue_bench: the board could not be set up in devcloud\n");
    return 1;
  }
  // Different times for the two modes, so that both store new points rather than replace stored ones.
  const std::int64_t base = (static_cast<std::int64_t>(std::time(nullptr)) - 3 * 86400) * 1000;
  const Drained batched = fillAndDrain(directory.path() + "/batched.db", count, base, skyrelay::DRAIN_BATCH_SIZE);
  const Drained single = fillAndDrain(directory.path() + "/single.db", count, base + count * 1000, 1);
  print("batches of 100", count, batched);
  print("one per request", count, single);
  std::printf("batched drain is %.1fx faster, with %.0fx fewer requests\n", single.seconds / batched.seconds,
              static_cast<double>(single.outcome.requests) / static_cast<double>(batched.outcome.requests));
  telora::telora_cleanup();
  return batched.outcome.emptied && single.outcome.emptied ? 0 : 1;
}
