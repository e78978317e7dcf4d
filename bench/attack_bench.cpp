// devcloud under attacks on its connections, each by 1,000 connections from loopback (a body held, a
// chunked body that never comes, pipelined answers never read, a head sent a byte a second, half
// handshakes, silent connects), with a good client measured in the same run before, during and after:
//   p99 on its kept connection under attack / beside it      target <= 2
//   (beside it: the requests just before the attack and just after it, taken together, so that a change
//   of the machine's load during the run weighs on both sides alike; 3,000 requests each)
//   p99 of fresh connections under attack                    target < 100 ms
//   devcloud's resident memory after the attack / before     target <= 1.10
// and the threads devcloud runs under attack, what each attacking connection costs it in memory (resident
// under attack less before, by the connections open), and the machine's load average then.
//
//   attack_bench [--connections N] [--devcloud PROGRAM] [--settle S] [--only NAME]
//   (defaults 1000, this build's devcloud, 12 s, every attack; --only takes the start of an attack's name)
//   (--devcloud runs another build, an older one say, through the same table)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "attacks.h"
#include "bench_support.h"

namespace {

constexpr double kKeptRatio = 2;
constexpr double kFreshMillis = 100;
constexpr double kMemoryRatio = 1.10;
constexpr int kKept = 3000;
constexpr int kFresh = 50;
// The attack is measured once this much of it is in place, or every connection has been tried: a server
// whose threads the first attackers hold keeps the rest waiting, which is the attack working.
constexpr auto kRampUp = std::chrono::seconds(10);

struct Devcloud {
  std::unique_ptr<bench::ServerProcess> process;
  int port = 0;
  std::string caFile;
  std::string token;
};

Devcloud startDevcloud(const std::string& program, const std::string& directory) {
  const char* const email = "attack-bench@example.org";
  const char* const password = "attack-bench-Pass1";
  const std::string data = directory + "/data";
  bench::runOnce({program, "--data", data, "--add-user", email}, std::string(password) + "\n");
  Devcloud devcloud;
  devcloud.process = std::make_unique<bench::ServerProcess>(
      std::vector<std::string>{program, "--port", "0", "--data", data, "--config", directory + "/config.json"},
      "listening on ");
  const std::string log = devcloud.process->output();
  devcloud.port = std::atoi(log.c_str() + log.find("listening on 127.0.0.1:") + 23);
  devcloud.caFile = data + "/ca.pem";
  bench::HttpsClient client("https://127.0.0.1:" + std::to_string(devcloud.port), devcloud.caFile);
  bench::Json answer = client.expect(200, "POST", "/v1/api/auth/token", "",
                                     std::string("{\"username\":\"") + email + "\",\"password\":\"" + password + "\"}");
  devcloud.token = bench::member(answer.get(), "token");
  return devcloud;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t connections = 1000;
  std::string program = DEVCLOUD_BINARY;
  int settle = 12;
  std::string only;  // one attack, by the start of its name
  for (int index = 1; index + 1 < argc; index += 2) {
    if (std::strcmp(argv[index], "--connections") == 0) connections = std::strtoul(argv[index + 1], nullptr, 10);
    if (std::strcmp(argv[index], "--devcloud") == 0) program = argv[index + 1];
    if (std::strcmp(argv[index], "--settle") == 0) settle = std::atoi(argv[index + 1]);
    if (std::strcmp(argv[index], "--only") == 0) only = argv[index + 1];
  }
  attacks::raiseFileLimit();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  bench::ScratchDirectory directory;
  Devcloud devcloud = startDevcloud(program, directory.path());
  const pid_t pid = devcloud.process->pid();
  attacks::GoodClient good("https://127.0.0.1:" + std::to_string(devcloud.port) + "/v1/api/auth/tokenInfo",
                           devcloud.caFile, devcloud.token, 200, 5);
  good.measure(50, 5);  // warm-up: the kept connection, the caches
  std::printf("devcloud %s, %zu connections per attack, a good client's %d requests on its kept connection\n"
              "before, during and after each attack (the baseline: before and after together) and %d on fresh\n"
              "ones before and during it; memory %d s after it\n\n",
              program.c_str(), connections, kKept, kFresh, settle);
  std::printf("%-26s %9s %9s %7s %9s %9s %6s %9s %9s %6s %7s %9s %5s\n", "attack", "kept p99", "attacked", "ratio",
              "fresh p99", "attacked", "failed", "RSS KiB", "after", "ratio", "threads", "KiB/conn", "load");
  bool met = true;
  for (attacks::Kind kind : attacks::kinds()) {
    if (std::string(attacks::nameOf(kind)).rfind(only, 0) != 0) continue;
    attacks::Service before = good.measure(kKept, kFresh);
    const long residentBefore = attacks::residentKiB(pid);
    attacks::Service during;
    long threads = 0;
    long residentDuring = 0;
    std::size_t open = 0;
    {
      attacks::Attack attack(kind, devcloud.port, connections);
      open = attack.waitUntilOpen(kRampUp);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      during = good.measure(kKept, kFresh, std::chrono::seconds(20));
      threads = attacks::threadsOf(pid);
      residentDuring = attacks::residentKiB(pid);
    }
    const auto ended = std::chrono::steady_clock::now();
    const double load = attacks::loadAverage();
    // The kept connection again once the attackers are gone: with the requests before, its baseline. Not
    // at once: devcloud's threads give their heaps back a second after the spell, and a baseline taken
    // then would be slower and flatter the ratio.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const attacks::Service afterwards = good.measure(kKept, 0);
    before.kept.insert(before.kept.end(), afterwards.kept.begin(), afterwards.kept.end());
    std::this_thread::sleep_until(ended + std::chrono::seconds(settle));
    const long residentAfter = attacks::residentKiB(pid);
    const double keptBefore = attacks::percentile(before.kept, 0.99);
    const double keptDuring = attacks::percentile(during.kept, 0.99);
    const double freshBefore = attacks::percentile(before.fresh, 0.99);
    const double freshDuring = attacks::percentile(during.fresh, 0.99);
    const double keptRatio = keptBefore > 0 ? keptDuring / keptBefore : 0;
    const double memoryRatio = residentBefore > 0 ? static_cast<double>(residentAfter) / residentBefore : 0;
    const double perConnection =
        open > 0 ? static_cast<double>(residentDuring - residentBefore) / static_cast<double>(open) : 0;
    std::printf("%-26s %7.2fms %7.2fms %6.2fx %7.2fms %7.2fms %6ld %9ld %9ld %5.2fx %7ld %9.1f %5.1f%s\n",
                attacks::nameOf(kind), keptBefore, keptDuring, keptRatio, freshBefore, freshDuring,
                during.failures + afterwards.failures, residentBefore, residentAfter, memoryRatio, threads,
                perConnection, load,
                open < connections ? "  (not all attackers got in)" : "");
    std::fflush(stdout);
    met = met && during.failures == 0 && afterwards.failures == 0 && keptRatio <= kKeptRatio &&
          freshDuring < kFreshMillis && memoryRatio <= kMemoryRatio;
  }
  std::printf("\ntargets: kept p99 ratio <= %.0fx, fresh p99 < %.0f ms, memory after <= %.2fx, nothing failed: %s\n",
              kKeptRatio, kFreshMillis, kMemoryRatio, met ? "met" : "NOT met");
  devcloud.process->stop();
  curl_global_cleanup();
  return 0;
}
