// A fleet against one devcloud: every simulated board keeps one TLS connection of its own and sends one
// reading a second with its own device token, the boards' seconds spread evenly. After a warm-up (the
// handshakes), for the measured seconds it reports:
//   every reading answered 201, and every answered reading stored once (rows counted in devcloud's database)
//   p50 / p99 / p99.9 latency                       target p99 <= 25 ms
//   new connections per 100 requests               target <= 1
//   devcloud's CPU (share of one core) and memory (resident, peak)
// Given several fleet sizes it runs them in turn on one devcloud and says the largest whose p99 stays
// within 25 ms.
//
//   fleet_bench [--boards N[,N...]] [--seconds S] [--warm-up S]      defaults 1000, 60, 5
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using bench::Board;

constexpr double kTargetP99Millis = 25;
constexpr std::size_t kBoardStack = 256 * 1024;

long long monotonicNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void sleepUntil(long long nanos) {
  timespec when{static_cast<time_t>(nanos / 1000000000LL), static_cast<long>(nanos % 1000000000LL)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
  }
}

// What one board saw.
struct BoardTally {
  std::vector<double> millis;  // measured readings only
  long answered = 0;           // every reading answered 201, warm-up included
  long refused = 0;            // every reading answered otherwise, or not at all
  long measured = 0;
  long newConnections = 0;  // during the measured seconds
};

struct Run {
  const Board* board;
  std::string host;
  std::string caFile;
  std::string accountId;
  long long start;        // monotonic ns of the board's first reading
  long long measureFrom;  // monotonic ns
  long long measureTo;
  long long epochBase;  // the first reading's time, ms since the epoch
  BoardTally tally;
};

void* runBoard(void* argument) {
  Run& run = *static_cast<Run*>(argument);
  bench::HttpsClient client("https://" + run.host, run.caFile);
  for (long long second = 0;; ++second) {
    const long long due = run.start + second * 1000000000LL;
    if (due >= run.measureTo) break;
    sleepUntil(due);
    const long long on = run.epochBase + second * 1000;
    bench::HttpsClient::Answer answer =
        client.send("POST", run.board->submitPath, run.board->deviceToken,
                    bench::submissionBody(run.accountId, *run.board, on, std::to_string(18 + second % 8)));
    (answer.status == 201 ? run.tally.answered : run.tally.refused) += 1;
    if (due >= run.measureFrom) {
      ++run.tally.measured;
      run.tally.millis.push_back(answer.seconds * 1000);
      run.tally.newConnections += answer.newConnections;
    }
  }
  return nullptr;
}

long long storedReadings(const std::string& database) {
  sqlite3* db = nullptr;
  long long count = -1;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM measurements", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return count;
}

// Microseconds the machine's tasks have waited for the disk (some of them) and for a core, since boot;
// -1 where the kernel does not tell. Other work on the machine shows here.
long long pressureTotal(const char* resource) {
  std::FILE* file = std::fopen((std::string("/proc/pressure/") + resource).c_str(), "r");
  if (!file) return -1;
  char line[256];
  long long total = -1;
  if (std::fgets(line, sizeof line, file)) {
    const char* at = std::strstr(line, "total=");
    if (at) total = std::atoll(at + 6);
  }
  std::fclose(file);
  return total;
}

double cpuSecondsOfThisProcess() {
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  return static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
         static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
}

// One fleet of the first `count` boards; true when its p99 stayed within the target.
bool runFleet(bench::DevcloudServer& devcloud, const std::vector<Board>& boards, std::size_t count, int seconds,
              int warmUp) {
  const long long storedBefore = storedReadings(devcloud.database());
  const long long begin = monotonicNanos() + 200000000LL;  // time for the threads to start
  const long long measureFrom = begin + static_cast<long long>(warmUp) * 1000000000LL;
  const long long measureTo = measureFrom + static_cast<long long>(seconds) * 1000000000LL;
  const long long epochBase = bench::nowMillis() + 1000;
  std::vector<Run> runs(count);
  for (std::size_t index = 0; index < count; ++index) {
    // The boards' readings spread evenly over each second.
    const long long phase = static_cast<long long>(index) * 1000000000LL / static_cast<long long>(count);
    runs[index] = Run{&boards[index], devcloud.host(), devcloud.caFile(), devcloud.accountId(),
                      begin + phase, measureFrom, measureTo, epochBase + phase / 1000000, {}};
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kBoardStack);
  std::vector<pthread_t> threads(count);
  for (std::size_t index = 0; index < count; ++index) {
    if (pthread_create(&threads[index], &attributes, runBoard, &runs[index]) != 0) {
      bench::fail("cannot start board thread " + std::to_string(index));
    }
  }
  pthread_attr_destroy(&attributes);
  sleepUntil(measureFrom);
  const bench::ProcessUse atStart = bench::processUse(devcloud.process().pid());
  const double ownAtStart = cpuSecondsOfThisProcess();
  const long long ioAtStart = pressureTotal("io");
  const long long cpuAtStart = pressureTotal("cpu");
  sleepUntil(measureTo);
  const long long ioAtEnd = pressureTotal("io");
  const long long cpuAtEnd = pressureTotal("cpu");
  const bench::ProcessUse atEnd = bench::processUse(devcloud.process().pid());
  const double ownAtEnd = cpuSecondsOfThisProcess();
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  if (::kill(devcloud.process().pid(), 0) != 0) {
    const std::string output = devcloud.process().output();
    bench::fail("devcloud ended during the run; its last words: " + output.substr(output.size() - std::min<std::size_t>(output.size(), 2000)));
  }

  std::vector<double> millis;
  long answered = 0, refused = 0, measured = 0, newConnections = 0;
  for (const Run& run : runs) {
    millis.insert(millis.end(), run.tally.millis.begin(), run.tally.millis.end());
    answered += run.tally.answered;
    refused += run.tally.refused;
    measured += run.tally.measured;
    newConnections += run.tally.newConnections;
  }
  const long long stored = storedReadings(devcloud.database()) - storedBefore;
  const double p50 = bench::percentile(millis, 0.5);
  const double p99 = bench::percentile(millis, 0.99);
  const double p999 = bench::percentile(millis, 0.999);
  std::printf("%zu boards, %d s measured after %d s of warm-up:\n", count, seconds, warmUp);
  std::printf("  readings answered 201 %ld, not %ld; stored %lld (%s)\n", answered, refused, stored,
              refused == 0 && stored == answered ? "every reading answered and stored once" : "MISMATCH");
  std::printf("  measured %ld readings (%.0f/s): p50 %.2f ms, p99 %.2f ms (target <= %.0f), p99.9 %.2f ms\n", measured,
              static_cast<double>(measured) / seconds, p50, p99, kTargetP99Millis, p999);
  std::printf("  new connections per 100 requests: %.2f (target <= 1)\n",
              measured > 0 ? 100.0 * static_cast<double>(newConnections) / static_cast<double>(measured) : 0);
  std::printf("  devcloud: CPU %.1f%% of one core, resident %ld KiB, peak %ld KiB; load generator CPU %.1f%%\n",
              100 * (atEnd.cpuSeconds - atStart.cpuSeconds) / seconds, atEnd.residentKiB, atEnd.peakKiB,
              100 * (ownAtEnd - ownAtStart) / seconds);
  if (ioAtStart >= 0 && cpuAtStart >= 0) {
    std::printf("  the machine meanwhile: some task waiting for the disk %.0f%% and for a core %.0f%% of the time\n",
                static_cast<double>(ioAtEnd - ioAtStart) / 1e4 / seconds,
                static_cast<double>(cpuAtEnd - cpuAtStart) / 1e4 / seconds);
  }
  std::fflush(stdout);
  return refused == 0 && stored == answered && p99 <= kTargetP99Millis;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes = {1000};
  int seconds = 60;
  int warmUp = 5;
  for (int index = 1; index + 1 < argc; index += 2) {
    if (std::strcmp(argv[index], "--boards") == 0) {
      sizes.clear();
      std::istringstream list(argv[index + 1]);
      for (std::string size; std::getline(list, size, ',');) sizes.push_back(std::strtoul(size.c_str(), nullptr, 10));
    } else if (std::strcmp(argv[index], "--seconds") == 0) {
      seconds = std::atoi(argv[index + 1]);
    } else if (std::strcmp(argv[index], "--warm-up") == 0) {
      warmUp = std::atoi(argv[index + 1]);
    }
  }
  if (sizes.empty() || std::count(sizes.begin(), sizes.end(), 0u) > 0 || seconds < 1 || warmUp < 1) {
    std::fprintf(stderr, "usage: fleet_bench [--boards N[,N...]] [--seconds S] [--warm-up S]\n");
    return 2;
  }
  bench::raiseFileLimit();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  bench::ScratchDirectory directory;
  bench::DevcloudServer devcloud(directory.path());
  const std::size_t most = *std::max_element(sizes.begin(), sizes.end());
  std::printf("cores seen: %u; enrolling %zu boards\n", std::thread::hardware_concurrency(), most);
  std::fflush(stdout);
  const std::vector<Board> boards = bench::enrollBoards(devcloud, most);
  std::size_t held = 0;
  bool allHeld = true;
  for (std::size_t size : sizes) {
    const bool within = runFleet(devcloud, boards, size, seconds, warmUp);
    if (within && allHeld) held = std::max(held, size);
    allHeld = allHeld && within;
  }
  if (sizes.size() > 1) {
    std::printf("one devcloud holds %zu boards with p99 within %.0f ms (of the sizes tried)\n", held, kTargetP99Millis);
  }
  devcloud.process().stop();
  curl_global_cleanup();
  return 0;
}
