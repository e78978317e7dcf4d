// devcloud against nginx answering a static 201 over TLS, the same libcurl client for both, one kept
// connection per client thread, in one run of alternating rounds:
//   submissions/s on one connection             devcloud / nginx              target >= 0.8
//   submissions/s on 16 connections             16 connections / 1 connection target >= 6 (devcloud)
//   p99 and p99.9 latency on one connection     devcloud / nginx              target <= 2
//   client ms / devcloud ms (its own log)       on one connection             target <= 2
//   new connections per 100 requests                                          target <= 1
//
//   devcloud_bench [--requests N] [--rounds R] [--connections C]     defaults 3000, 3, 16
//   (a lone number is taken as --requests, as before)
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

using bench::Board;
using bench::HttpsClient;

// What the rounds of one kind measured, summed over the rounds.
struct Tally {
  long requests = 0;
  // Added once per round, not per connection, so rate() is the throughput of all connections
  // together.
  double seconds = 0;  // wall time of the measured requests
  long newConnections = 0;
  double clientSeconds = 0;  // every request of connection 0, warm-up included (for the log comparison)
  long clientRequests = 0;
  std::vector<double> millis;  // latency of every measured request
  // measure() subtracts the server's CPU reading at the start and adds the one at the end, so the
  // value means something only between calls.
  double serverCpu = 0;        // CPU seconds the server used meanwhile (devcloud only)
  double rate() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
};

constexpr int kWarmUp = 20;  // requests per connection before the clock starts: the handshake and first pages

// Each connection sends its requests as fast as the answers come; they start together.
void measure(const std::string& host, const std::string& caFile, const std::string& accountId,
             const std::vector<Board>& boards, std::vector<long long>& clocks, long requests, Tally& tally,
             pid_t server = -1) {
  const std::size_t connections = boards.size();
  // Each thread writes just its own slot of these vectors, and they are read after the joins, so
  // they need no lock.
  std::vector<std::vector<double>> millis(connections);
  std::vector<long> made(connections, 0);
  std::vector<double> clientSeconds(connections, 0);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t ready = 0;
  bool go = false;
  std::atomic<long> failures{0};
  std::chrono::steady_clock::time_point begin;
  std::vector<std::thread> threads;
  for (std::size_t index = 0; index < connections; ++index) {
    // index is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before this function returns.
    threads.emplace_back([&, index] {
      HttpsClient client("https://" + host, caFile);
      const Board& board = boards[index];
      auto submit = [&] {
        // Each request moves its slot on by one millisecond, so a board does not send the same
        // time twice, in later rounds either. The slot follows the position in the list given, so
        // the single board and the first of the many share slot 0, but never at once.
        const long long on = clocks[index]++;
        HttpsClient::Answer answer = client.send("POST", board.submitPath, board.deviceToken,
                                                 bench::submissionBody(accountId, board, on, std::to_string(20 + on % 10)));
        // Warm-up requests count as failures too.
        if (answer.status != 201) ++failures;
        clientSeconds[index] += answer.seconds;
        return answer;
      };
      for (int warm = 0; warm < kWarmUp; ++warm) submit();
      {
        // The starting line: every thread reports its finished warm-up and waits for go. The main
        // thread waits on the same condition, so notify_all is needed; notify_one could wake
        // another worker instead.
        std::unique_lock<std::mutex> lock(mutex);
        ++ready;
        changed.notify_all();
        changed.wait(lock, [&] { return go; });
      }
      // Room for all samples at once keeps the vector from growing in the middle of the requests.
      millis[index].reserve(static_cast<std::size_t>(requests));
      for (long request = 0; request < requests; ++request) {
        HttpsClient::Answer answer = submit();
        millis[index].push_back(answer.seconds * 1000);
        made[index] += answer.newConnections;
      }
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return ready == connections; });
    // The mutex is still held here, so no worker can leave its wait before the clock and the
    // server's CPU time have been read.
    begin = std::chrono::steady_clock::now();
    // With 4.0 CPU seconds now and 6.5 after the joins, the tally gains 2.5. The default of -1
    // skips this, as for nginx.
    if (server > 0) tally.serverCpu -= bench::processUse(server).cpuSeconds;
    go = true;
    changed.notify_all();
  }
  for (std::thread& thread : threads) thread.join();
  if (server > 0) tally.serverCpu += bench::processUse(server).cpuSeconds;
  // Runs until the slowest connection has finished, so the rate includes the time others spent
  // idle at the end.
  tally.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // A single failure ends the benchmark, since a refused submission may be answered faster or
  // slower than a real one and would distort the figures.
  if (failures > 0) bench::fail(std::to_string(failures.load()) + " submissions were not answered 201 by " + host);
  for (std::size_t index = 0; index < connections; ++index) {
    tally.requests += static_cast<long>(millis[index].size());
    tally.newConnections += made[index];
    tally.millis.insert(tally.millis.end(), millis[index].begin(), millis[index].end());
  }
  // Connection 0's time includes its warm-up, so the count adds kWarmUp as well; otherwise the
  // mean would come out too high.
  tally.clientSeconds += clientSeconds[0];
  tally.clientRequests += requests + kWarmUp;
}

// The logged times (milliseconds) of the requests whose log line holds the text.
std::vector<double> loggedMillis(const std::string& log, const std::string& text) {
  std::vector<double> millis;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(text) == std::string::npos) continue;
    // The time is taken from the last word of the line: one ending in "201 1.25" gives 1.25. Lines
    // without a blank are left out.
    const std::size_t space = line.rfind(' ');
    if (space != std::string::npos) millis.push_back(std::atof(line.c_str() + space + 1));
  }
  return millis;
}

// A zero denominator gives 0, so a figure that could not be measured prints as 0 rather than as
// infinity.
double ratio(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace

int main(int argc, char** argv) {
  long requests = 3000;
  int rounds = 3;
  std::size_t connections = 16;
  for (int index = 1; index < argc; ++index) {
    const bool hasValue = index + 1 < argc;
    if (std::strcmp(argv[index], "--requests") == 0 && hasValue) {
      requests = std::atol(argv[++index]);
    } else if (std::strcmp(argv[index], "--rounds") == 0 && hasValue) {
      rounds = std::atoi(argv[++index]);
    } else if (std::strcmp(argv[index], "--connections") == 0 && hasValue) {
      connections = static_cast<std::size_t>(std::atol(argv[++index]));
    } else if (argc == 2 && std::atol(argv[index]) > 0) {
      requests = std::atol(argv[index]);
    } else {
      std::fprintf(stderr, "usage: devcloud_bench [--requests N] [--rounds R] [--connections C]\n");
      return 2;
    }
  }
  if (requests < 100 || rounds < 1 || connections < 2) bench::fail("at least 100 requests, 1 round, 2 connections");
  bench::raiseFileLimit();
  curl_global_init(CURL_GLOBAL_DEFAULT);

  bench::ScratchDirectory directory;
  bench::DevcloudServer devcloud(directory.path());
  // Board 0 is the one connection's; the others are the many connections'.
  const std::vector<Board> boards = bench::enrollBoards(devcloud, connections + 1);
  const std::vector<Board> single(boards.begin(), boards.begin() + 1);
  const std::vector<Board> many(boards.begin() + 1, boards.end());
  bench::Nginx nginx(directory.path(), devcloud.certificate(), devcloud.key());
  const std::string caFile = devcloud.caFile();
  const std::string accountId = devcloud.accountId();
  std::vector<long long> clocks(boards.size(), bench::nowMillis());

  Tally nginxOne, devcloudOne, nginxMany, devcloudMany;
  const long manyRequests = std::max<long>(requests / static_cast<long>(connections) * 4, 100);
  for (int round = 0; round < rounds; ++round) {
    measure(nginx.host(), caFile, accountId, single, clocks, requests, nginxOne);
    measure(devcloud.host(), caFile, accountId, single, clocks, requests, devcloudOne, devcloud.process().pid());
    measure(nginx.host(), caFile, accountId, many, clocks, manyRequests, nginxMany);
    measure(devcloud.host(), caFile, accountId, many, clocks, manyRequests, devcloudMany, devcloud.process().pid());
  }
  devcloud.process().stop();
  std::vector<double> logged = loggedMillis(devcloud.process().output(), "POST " + single[0].submitPath + " 201 ");
  double loggedTotal = 0;
  for (double millis : logged) loggedTotal += millis;
  const double clientMillis = devcloudOne.clientSeconds * 1000 / static_cast<double>(devcloudOne.clientRequests);
  const double devcloudMillis = logged.empty() ? 0 : loggedTotal / static_cast<double>(logged.size());
  double manyTotal = 0;
  std::size_t manyCount = 0;
  for (const Board& board : many) {
    for (double millis : loggedMillis(devcloud.process().output(), "POST " + board.submitPath + " 201 ")) {
      manyTotal += millis;
      ++manyCount;
    }
  }

  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) < 1) load[0] = -1;
  std::printf("cores seen: %u (load average %.1f); %d rounds of %ld requests on 1 connection, %ld on each of %zu\n",
              std::thread::hardware_concurrency(), load[0], rounds, requests, manyRequests, connections);
  std::printf("%-30s %12s %12s %10s\n", "", "nginx", "devcloud", "ratio");
  std::printf("%-30s %12.0f %12.0f %9.2fx  (target >= 0.8)\n", "submissions/s, 1 connection", nginxOne.rate(),
              devcloudOne.rate(), ratio(devcloudOne.rate(), nginxOne.rate()));
  char many_label[64];
  std::snprintf(many_label, sizeof many_label, "submissions/s, %zu connections", connections);
  std::printf("%-30s %12.0f %12.0f %9.2fx\n", many_label, nginxMany.rate(), devcloudMany.rate(),
              ratio(devcloudMany.rate(), nginxMany.rate()));
  std::printf("%-30s %11.2fx %11.2fx %10s  (target >= 6 for devcloud)\n", "many / 1 connection",
              ratio(nginxMany.rate(), nginxOne.rate()), ratio(devcloudMany.rate(), devcloudOne.rate()), "");
  for (const auto& [label, fraction] : {std::pair{"p50 ms, 1 connection", 0.5}, std::pair{"p99 ms, 1 connection", 0.99},
                                        std::pair{"p99.9 ms, 1 connection", 0.999}}) {
    const double ours = bench::percentile(devcloudOne.millis, fraction);
    const double theirs = bench::percentile(nginxOne.millis, fraction);
    std::printf("%-30s %12.3f %12.3f %9.2fx%s\n", label, theirs, ours, ratio(ours, theirs),
                fraction > 0.5 ? "  (target <= 2)" : "");
  }
  for (const auto& [label, tally] : {std::pair{"devcloud CPU ms/submission, 1", &devcloudOne},
                                     std::pair{"devcloud CPU ms/submission, many", &devcloudMany}}) {
    std::printf("%-30s %12s %12.3f %10s  (%.1f cores busy)\n", label, "",
                tally->serverCpu * 1000 / static_cast<double>(tally->requests), "", tally->serverCpu / tally->seconds);
  }
  std::printf("%-30s %12s %12.3f\n", "client ms, 1 connection", "", clientMillis);
  std::printf("%-30s %12s %12.3f %9.2fx  (client / devcloud, target <= 2)\n", "devcloud's own log ms", "",
              devcloudMillis, ratio(clientMillis, devcloudMillis));
  // Where a slow answer lost its time: inside devcloud's own work, or on the way to and from it.
  char tail[64];
  std::snprintf(tail, sizeof tail, "%.3f/%.3f", bench::percentile(logged, 0.99), bench::percentile(logged, 0.999));
  std::printf("%-30s %12s %12s\n", "own log p99/p99.9 ms", "", tail);
  std::printf("%-30s %12s %12.3f\n", "devcloud's own log ms, many", "",
              manyCount > 0 ? manyTotal / static_cast<double>(manyCount) : 0);
  std::printf("%-30s %12.2f %12.2f %10s  (target <= 1)\n", "new connections / 100",
              100.0 * static_cast<double>(nginxOne.newConnections + nginxMany.newConnections) /
                  static_cast<double>(nginxOne.requests + nginxMany.requests),
              100.0 * static_cast<double>(devcloudOne.newConnections + devcloudMany.newConnections) /
                  static_cast<double>(devcloudOne.requests + devcloudMany.requests),
              "");
  curl_global_cleanup();
  return 0;
}
