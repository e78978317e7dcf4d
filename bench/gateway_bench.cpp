// The gateway's steady state: skyrelay on the simulated board against a local mosquitto and a local
// devcloud over loopback, its waits scaled to nothing, so that every pass (read, publish, submit, show,
// LED) follows the last at once. Runs the program for a low and a high number of passes and reports, for
// the program's process alone:
//   - CPU time per pass: (CPU(high) - CPU(low)) / (high - low), so start-up and connecting cancel out;
//   - peak resident memory after each count (no growth means nothing piles up pass by pass).
//
//   gateway_bench [--low N] [--high N]        defaults 1000 and 100000
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devcloud_harness.h"
#include "gateway_harness.h"

extern char** environ;

namespace {

struct Usage {
  int status = -1;
  double cpuSeconds = 0;  // user + system
  long peakKiB = 0;
  double wallSeconds = 0;
};

// Runs the program to its end in `directory` and takes its resource use from the kernel.
Usage runPasses(const std::string& directory, long passes) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  entries.push_back("SKYRELAY_SETTINGS=" + directory + "/skyrelay.json");
  entries.push_back("SKYRELAY_PASSES=" + std::to_string(passes));
  entries.push_back("SKYRELAY_WAIT_SCALE=1e12");
  entries.push_back("TELORA_BOARD_STATE=" + directory + "/board-state.json");
  entries.push_back("TELORA_BOARD_CONTROL=" + directory + "/board-control.json");
  std::vector<char*> environment;
  for (std::string& entry : entries) {
    environment.push_back(entry.data());
  }
  environment.push_back(nullptr);
  std::string program = SKYRELAY_PROGRAM;
  char* arguments[] = {program.data(), nullptr};

  const auto started = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    // Standard error is no terminal here, so nothing is drawn; library messages would still show.
    if (::chdir(directory.c_str()) == 0) {
      ::execve(program.c_str(), arguments, environment.data());
    }
    ::_exit(127);
  }
  Usage usage;
  int status = 0;
  rusage used{};
  if (::wait4(child, &status, 0, &used) == child && WIFEXITED(status)) {
    usage.status = WEXITSTATUS(status);
  }
  usage.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  usage.cpuSeconds = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                     static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
  usage.peakKiB = used.ru_maxrss;
  return usage;
}

}  // namespace

int main(int argc, char** argv) {
  long low = 1000;
  long high = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--low") == 0) {
      low = std::atol(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--high") == 0) {
      high = std::atol(argv[i + 1]);
    }
  }
  if (low < 1 || high <= low) {
    std::fprintf(stderr, "usage: gateway_bench [--low N] [--high N] (1 <= low < high)\n");
    return 2;
  }

  devcloud_test::TemporaryDirectory directory;
  const std::string dir = directory.path();
  gateway_test::Broker broker(dir, "relay", "bench mqtt password");
  gateway_test::Cloud cloud(dir);
  devcloud_test::DevcloudProcess devcloud(dir);
  gateway_test::writeFile(dir + "/skyrelay.json",
                          std::string(R"({"mqtt_user": "relay", "mqtt_password": "bench mqtt password",)") +
                              R"( "cloud_user": ")" + gateway_test::Cloud::USER + R"(", "cloud_password": ")" +
                              gateway_test::Cloud::PASSWORD + R"(", "mqtt_port": )" + std::to_string(broker.port()) +
                              "}");
  // One run to set the board up (device, activation, sensor), so both measured runs start alike.
  if (runPasses(dir, 1).status != 0) {
    std::fprintf(stderr, "the set-up run failed\n");
    return 1;
  }
  const Usage first = runPasses(dir, low);
  const Usage second = runPasses(dir, high);
  if (first.status != 0 || second.status != 0) {
    std::fprintf(stderr, "skyrelay failed (status %d, %d)\n", first.status, second.status);
    return 1;
  }
  std::printf("passes %8ld: cpu %7.2f s, wall %7.2f s, peak RSS %6ld KiB\n", low, first.cpuSeconds, first.wallSeconds,
              first.peakKiB);
  std::printf("passes %8ld: cpu %7.2f s, wall %7.2f s, peak RSS %6ld KiB\n", high, second.cpuSeconds,
              second.wallSeconds, second.peakKiB);
  std::printf("cpu per pass: %.1f us (wall %.1f us); peak RSS growth: %ld KiB\n",
              (second.cpuSeconds - first.cpuSeconds) / static_cast<double>(high - low) * 1e6,
              (second.wallSeconds - first.wallSeconds) / static_cast<double>(high - low) * 1e6,
              second.peakKiB - first.peakKiB);
  return 0;
}
