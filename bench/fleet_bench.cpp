// A fleet against one devcloud: every simulated board keeps one TLS connection of its own and sends one
// reading a second with its own device token, the boards' seconds spread evenly. After a warm-up (the
// boards come up over its first seconds, a share a second, each with its handshake), for the measured
// seconds it reports:
//   every reading answered 201, and every answered reading stored once (rows counted in devcloud's database)
//   p50 / p99 / p99.9 latency                       target p99 <= 25 ms
//   new connections per 100 requests               target <= 1
//   devcloud's CPU (share of one core) and memory (resident, peak)
//   devcloud's memory per open connection beyond what it held before the first fleet  target <= 16 KiB
//   devcloud's CPU per submission, and its ratio to the first fleet's     target <= 1.5x at 10,000 against 1
// Given several fleet sizes it runs them in turn on one devcloud and says the largest whose p99 stays
// within 25 ms. A process may open only so many files, so the boards run in several load processes
// (forked, at most --per-process boards each), their tallies gathered here.
// A fleet of one board sends 100 readings a second, so that its CPU per submission is measured over enough
// of them. With --idle every board sends one reading and then keeps its connection silent for the measured
// seconds: what an idle kept connection costs devcloud.
//
//   fleet_bench [--boards N[,N...]] [--seconds S] [--warm-up S] [--per-process N] [--idle]
//                                                   defaults 1000, 60, 5, 5000
#include <fcntl.h>
#include <malloc.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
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
constexpr double kTargetKiBPerConnection = 16;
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
  long unanswered = 0;         // of those, not answered at all (the transfer failed)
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
  long long interval;   // ns between the board's readings
  bool idle;            // one reading, then the connection kept silent
  BoardTally tally;
};

void* runBoard(void* argument) {
  Run& run = *static_cast<Run*>(argument);
  bench::HttpsClient client("https://" + run.host, run.caFile);
  for (long long second = 0;; ++second) {
    const long long due = run.start + second * run.interval;
    if (due >= run.measureTo) break;
    sleepUntil(due);
    const long long on = run.epochBase + second * run.interval / 1000000;
    bench::HttpsClient::Answer answer =
        client.send("POST", run.board->submitPath, run.board->deviceToken,
                    bench::submissionBody(run.accountId, *run.board, on, std::to_string(18 + second % 8)));
    (answer.status == 201 ? run.tally.answered : run.tally.refused) += 1;
    if (answer.status == 0) ++run.tally.unanswered;
    if (run.idle) {
      sleepUntil(run.measureTo);
      break;
    }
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

// What one load process (or all of them) saw.
struct LoadTally {
  long answered = 0;
  long refused = 0;
  long unanswered = 0;
  long measured = 0;
  long newConnections = 0;
  double cpuSeconds = 0;  // the load processes' own, during the measured seconds
  std::vector<double> millis;
};

void writeAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = ::write(fd, bytes, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    bytes += put;
    size -= static_cast<std::size_t>(put);
  }
}

bool readAll(int fd, void* data, std::size_t size) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::read(fd, bytes, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// Runs the boards [from, to) of the fleet, each on a thread of its own, and tallies them.
LoadTally runBoards(std::vector<Run>& runs, std::size_t from, std::size_t to) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kBoardStack);
  std::vector<pthread_t> threads(to - from);
  for (std::size_t index = from; index < to; ++index) {
    if (pthread_create(&threads[index - from], &attributes, runBoard, &runs[index]) != 0) {
      bench::fail("cannot start board thread " + std::to_string(index));
    }
  }
  pthread_attr_destroy(&attributes);
  sleepUntil(runs[from].measureFrom);
  const double ownAtStart = cpuSecondsOfThisProcess();
  sleepUntil(runs[from].measureTo);
  const double ownAtEnd = cpuSecondsOfThisProcess();
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  LoadTally tally;
  tally.cpuSeconds = ownAtEnd - ownAtStart;
  for (std::size_t index = from; index < to; ++index) {
    const BoardTally& board = runs[index].tally;
    tally.millis.insert(tally.millis.end(), board.millis.begin(), board.millis.end());
    tally.answered += board.answered;
    tally.refused += board.refused;
    tally.unanswered += board.unanswered;
    tally.measured += board.measured;
    tally.newConnections += board.newConnections;
  }
  return tally;
}

// A load process: runs its share of the boards and hands its tally back through the pipe.
struct LoadProcess {
  pid_t pid = -1;
  int fd = -1;
};

LoadProcess startLoadProcess(std::vector<Run>& runs, std::size_t from, std::size_t to) {
  int channel[2];
  if (::pipe(channel) != 0) bench::fail("pipe failed");
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) bench::fail("cannot start a load process");
  if (pid == 0) {
    ::close(channel[0]);
    const LoadTally tally = runBoards(runs, from, to);
    const long counts[5] = {tally.answered, tally.refused, tally.unanswered, tally.measured, tally.newConnections};
    const std::size_t samples = tally.millis.size();
    writeAll(channel[1], counts, sizeof counts);
    writeAll(channel[1], &tally.cpuSeconds, sizeof tally.cpuSeconds);
    writeAll(channel[1], &samples, sizeof samples);
    writeAll(channel[1], tally.millis.data(), samples * sizeof(double));
    ::close(channel[1]);
    // Nothing of the parent's (devcloud, the scratch directory) is this process's to end.
    ::_exit(0);
  }
  ::close(channel[1]);
  return LoadProcess{pid, channel[0]};
}

void gather(LoadProcess& process, LoadTally& into) {
  long counts[5] = {};
  double cpuSeconds = 0;
  std::size_t samples = 0;
  const bool whole = readAll(process.fd, counts, sizeof counts) && readAll(process.fd, &cpuSeconds, sizeof cpuSeconds) &&
                     readAll(process.fd, &samples, sizeof samples);
  std::vector<double> millis(whole ? samples : 0);
  const bool complete = whole && readAll(process.fd, millis.data(), millis.size() * sizeof(double));
  ::close(process.fd);
  int status = 0;
  ::waitpid(process.pid, &status, 0);
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) bench::fail("a load process failed");
  into.answered += counts[0];
  into.refused += counts[1];
  into.unanswered += counts[2];
  into.measured += counts[3];
  into.newConnections += counts[4];
  into.cpuSeconds += cpuSeconds;
  into.millis.insert(into.millis.end(), millis.begin(), millis.end());
}

struct Options {
  int seconds = 60;
  int warmUp = 5;
  std::size_t perProcess = 5000;
  bool idle = false;
  long long oneRate = 100;  // readings a second of a fleet of one board
};

// What a fleet's figures are compared with: devcloud before the first fleet, and the first fleet's CPU.
struct Baseline {
  long residentKiB = 0;
  double cpuPerSubmission = 0;  // ms, of the first fleet
  std::size_t firstCount = 0;
};

// One fleet of the first `count` boards; true when its p99 stayed within the target.
bool runFleet(bench::DevcloudServer& devcloud, const std::vector<Board>& boards, std::size_t count,
              const Options& options, Baseline& baseline) {
  const int seconds = options.seconds;
  const int warmUp = options.warmUp;
  const long long storedBefore = storedReadings(devcloud.database());
  const std::size_t processes = (count + options.perProcess - 1) / options.perProcess;
  // Time for the load processes and their threads to start.
  const long long begin = monotonicNanos() + 200000000LL + static_cast<long long>(count) * 50000LL;
  const long long measureFrom = begin + static_cast<long long>(warmUp) * 1000000000LL;
  const long long measureTo = measureFrom + static_cast<long long>(seconds) * 1000000000LL;
  const long long epochBase = bench::nowMillis() + (begin - monotonicNanos()) / 1000000 + 1000;
  // One board alone sends faster, so that devcloud's CPU per submission on one connection is measured
  // over enough readings; each of them still comes to a connection that has gone back to the poller.
  const long long interval = count == 1 ? 1000000000LL / options.oneRate : 1000000000LL;
  // The boards come up over the warm-up's first seconds, not all in one (a fleet's boards do not start in
  // the same second): each second of the ramp a share of them makes its connection and first reading.
  const long long rampSeconds = std::max(1, warmUp - 1);
  std::vector<Run> runs(count);
  for (std::size_t index = 0; index < count; ++index) {
    // The boards' readings spread evenly over each second.
    const long long phase = static_cast<long long>(index) * 1000000000LL / static_cast<long long>(count);
    const long long late = static_cast<long long>(index) % rampSeconds * 1000000000LL;
    runs[index] = Run{&boards[index], devcloud.host(), devcloud.caFile(), devcloud.accountId(),
                      begin + late + phase, measureFrom, measureTo, epochBase + (late + phase) / 1000000,
                      interval, options.idle, {}};
  }
  // Load process p runs the boards p, p + processes, ...: each process's readings spread over all of a
  // second too.
  std::vector<Run> byProcess;
  byProcess.reserve(count);
  std::vector<std::size_t> ranges{0};
  for (std::size_t process = 0; process < processes; ++process) {
    for (std::size_t index = process; index < count; index += processes) byProcess.push_back(runs[index]);
    ranges.push_back(byProcess.size());
  }
  std::vector<LoadProcess> load;
  for (std::size_t process = 0; process < processes; ++process) {
    load.push_back(startLoadProcess(byProcess, ranges[process], ranges[process + 1]));
  }
  sleepUntil(measureFrom);
  const bench::ProcessUse atStart = bench::processUse(devcloud.process().pid());
  const long long ioAtStart = pressureTotal("io");
  const long long cpuAtStart = pressureTotal("cpu");
  sleepUntil(measureTo);
  const long long ioAtEnd = pressureTotal("io");
  const long long cpuAtEnd = pressureTotal("cpu");
  const bench::ProcessUse atEnd = bench::processUse(devcloud.process().pid());
  LoadTally tally;
  for (LoadProcess& process : load) gather(process, tally);
  if (::kill(devcloud.process().pid(), 0) != 0) {
    const std::string output = devcloud.process().output();
    bench::fail("devcloud ended during the run; its last words: " + output.substr(output.size() - std::min<std::size_t>(output.size(), 2000)));
  }

  const long long stored = storedReadings(devcloud.database()) - storedBefore;
  const double devcloudCpu = atEnd.cpuSeconds - atStart.cpuSeconds;
  const double perConnection =
      static_cast<double>(atEnd.residentKiB - baseline.residentKiB) / static_cast<double>(count);
  std::printf("%zu boards%s in %zu load process%s, %d s measured after %d s of warm-up:\n", count,
              options.idle ? " (idle after one reading)" : "", processes, processes == 1 ? "" : "es", seconds, warmUp);
  std::printf("  readings answered 201 %ld, not %ld (%ld of them not answered at all); stored %lld (%s)\n",
              tally.answered, tally.refused, tally.unanswered, stored,
              tally.refused == 0 && stored == tally.answered ? "every reading answered and stored once" : "MISMATCH");
  bool within = tally.refused == 0 && stored == tally.answered;
  if (!options.idle) {
    const double p50 = bench::percentile(tally.millis, 0.5);
    const double p99 = bench::percentile(tally.millis, 0.99);
    const double p999 = bench::percentile(tally.millis, 0.999);
    if (count == 1) std::printf("  (a fleet of one board sends %lld readings a second)\n", options.oneRate);
    std::printf("  measured %ld readings (%.0f/s): p50 %.2f ms, p99 %.2f ms (target <= %.0f), p99.9 %.2f ms\n",
                tally.measured, static_cast<double>(tally.measured) / seconds, p50, p99, kTargetP99Millis, p999);
    std::printf("  new connections per 100 requests: %.2f (target <= 1)\n",
                tally.measured > 0 ? 100.0 * static_cast<double>(tally.newConnections) / static_cast<double>(tally.measured)
                                   : 0);
    within = within && p99 <= kTargetP99Millis;
  }
  std::printf("  devcloud: CPU %.1f%% of one core, resident %ld KiB, peak %ld KiB; load processes' CPU %.1f%%\n",
              100 * devcloudCpu / seconds, atEnd.residentKiB, atEnd.peakKiB, 100 * tally.cpuSeconds / seconds);
  std::printf("  devcloud's memory per open connection: %.1f KiB beyond its %ld KiB before the first fleet (target <= %.0f)\n",
              perConnection, baseline.residentKiB, kTargetKiBPerConnection);
  if (!options.idle && tally.measured > 0) {
    const double perSubmission = 1000 * devcloudCpu / static_cast<double>(tally.measured);
    if (baseline.firstCount == 0) {
      baseline.firstCount = count;
      baseline.cpuPerSubmission = perSubmission;
    }
    std::printf("  devcloud's CPU per submission: %.3f ms, %.2fx that of %zu board%s (target <= 1.5x at 10,000 against 1)\n",
                perSubmission, baseline.cpuPerSubmission > 0 ? perSubmission / baseline.cpuPerSubmission : 0,
                baseline.firstCount, baseline.firstCount == 1 ? "" : "s");
  }
  if (ioAtStart >= 0 && cpuAtStart >= 0) {
    std::printf("  the machine meanwhile: some task waiting for the disk %.0f%% and for a core %.0f%% of the time\n",
                static_cast<double>(ioAtEnd - ioAtStart) / 1e4 / seconds,
                static_cast<double>(cpuAtEnd - cpuAtStart) / 1e4 / seconds);
  }
  std::fflush(stdout);
  return within;
}

// What OpenSSL itself keeps for each idle TLS connection of a server set up as devcloud's is (its
// certificate and key, its modes), once the handshake and one request and answer are over: the floor under
// devcloud's memory per open connection. Measured in this process over socket pairs, the client's side
// freed; 0 when it cannot be measured.
double opensslKiBPerConnection(const std::string& certificate, const std::string& key) {
  constexpr int kConnections = 1000;
  SSL_CTX* server = SSL_CTX_new(TLS_server_method());
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  bool usable = server && client && SSL_CTX_use_certificate_chain_file(server, certificate.c_str()) == 1 &&
                SSL_CTX_use_PrivateKey_file(server, key.c_str(), SSL_FILETYPE_PEM) == 1;
  if (usable) {
    SSL_CTX_set_min_proto_version(server, TLS1_2_VERSION);
    SSL_CTX_set_options(server, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(server,
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_read_ahead(server, 1);
  }
  const auto inUse = [] {
    const struct mallinfo2 heap = ::mallinfo2();
    return static_cast<double>(heap.uordblks + heap.hblkhd);
  };
  std::vector<std::pair<SSL*, int>> kept;
  double before = 0;
  // The first connection sets up what OpenSSL keeps once for all of them; it is not counted.
  for (int index = 0; usable && index <= kConnections; ++index) {
    if (index == 1) before = inUse();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
      usable = false;
      break;
    }
    for (int end : pair) ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
    SSL* accepted = SSL_new(server);
    SSL* connecting = SSL_new(client);
    SSL_set_fd(accepted, pair[0]);
    SSL_set_fd(connecting, pair[1]);
    SSL_set_accept_state(accepted);
    SSL_set_connect_state(connecting);
    bool serverDone = false;
    bool clientDone = false;
    for (int round = 0; round < 100 && !(serverDone && clientDone); ++round) {
      clientDone = clientDone || SSL_do_handshake(connecting) == 1;
      serverDone = serverDone || SSL_do_handshake(accepted) == 1;
    }
    char buffer[4096];
    const std::string request = "POST /v1/api/data/board HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
    const std::string answer = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
    usable = serverDone && clientDone &&
             SSL_write(connecting, request.data(), static_cast<int>(request.size())) > 0 &&
             SSL_read(accepted, buffer, sizeof buffer) > 0 &&
             SSL_write(accepted, answer.data(), static_cast<int>(answer.size())) > 0 &&
             SSL_read(connecting, buffer, sizeof buffer) > 0;
    SSL_read(accepted, buffer, sizeof buffer);  // nothing more has come: the server's side waits, idle
    SSL_free(connecting);
    ::close(pair[1]);
    kept.emplace_back(accepted, pair[0]);
  }
  const double perConnection = usable ? (inUse() - before) / kConnections / 1024 : 0;
  for (const auto& [ssl, fd] : kept) {
    SSL_free(ssl);
    ::close(fd);
  }
  SSL_CTX_free(client);
  SSL_CTX_free(server);
  return perConnection;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes = {1000};
  Options options;
  bool usable = true;
  for (int index = 1; index < argc; ++index) {
    const bool valued = index + 1 < argc;
    if (std::strcmp(argv[index], "--idle") == 0) {
      options.idle = true;
    } else if (valued && std::strcmp(argv[index], "--boards") == 0) {
      sizes.clear();
      std::istringstream list(argv[++index]);
      for (std::string size; std::getline(list, size, ',');) sizes.push_back(std::strtoul(size.c_str(), nullptr, 10));
    } else if (valued && std::strcmp(argv[index], "--seconds") == 0) {
      options.seconds = std::atoi(argv[++index]);
    } else if (valued && std::strcmp(argv[index], "--warm-up") == 0) {
      options.warmUp = std::atoi(argv[++index]);
    } else if (valued && std::strcmp(argv[index], "--per-process") == 0) {
      options.perProcess = std::strtoul(argv[++index], nullptr, 10);
    } else {
      usable = false;
    }
  }
  if (!usable || sizes.empty() || std::count(sizes.begin(), sizes.end(), 0u) > 0 || options.seconds < 1 ||
      options.warmUp < 1 || options.perProcess < 1) {
    std::fprintf(stderr,
                 "usage: fleet_bench [--boards N[,N...]] [--seconds S] [--warm-up S] [--per-process N] [--idle]\n");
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
  std::printf("OpenSSL alone keeps %.1f KiB per idle TLS connection of a server set up as devcloud's (%s), "
              "measured here: the floor under its memory per open connection\n",
              opensslKiBPerConnection(devcloud.certificate(), devcloud.key()), OpenSSL_version(OPENSSL_VERSION));
  Baseline baseline;
  baseline.residentKiB = bench::processUse(devcloud.process().pid()).residentKiB;
  std::size_t held = 0;
  bool allHeld = true;
  for (std::size_t size : sizes) {
    const bool within = runFleet(devcloud, boards, size, options, baseline);
    if (within && allHeld) held = std::max(held, size);
    allHeld = allHeld && within;
  }
  if (sizes.size() > 1 && !options.idle) {
    std::printf("one devcloud holds %zu boards with p99 within %.0f ms (of the sizes tried)\n", held, kTargetP99Millis);
  }
  devcloud.process().stop();
  curl_global_cleanup();
  return 0;
}
