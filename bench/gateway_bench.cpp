// The gateway's steady state: skyrelay on the simulated board against a local mosquitto and a local
// devcloud over loopback, its waits scaled to nothing, so that every pass (read, publish, submit, show,
// LED) follows the last at once. Runs the program for a low and a high number of passes and reports, for
// the program's process alone:
//   - CPU time per pass: (CPU(high) - CPU(low)) / (high - low), so start-up and connecting cancel out;
//   - peak resident memory after each count (no growth means nothing piles up pass by pass);
//   - instructions per pass, counted by callgrind over two fixed counts the same way (the sender thread's
//     included), against the instructions of submitDataAt alone (the library's part of a pass, against the
//     same devcloud, with the board's stores): target at most 1.2x. These runs keep a twentieth of the
//     waits (a pass of 50 ms), so each pass has its reading's answer within the pass, as in the field: with
//     no waits at all the passes outrun the sender under valgrind, whose threads take turns, and what a run
//     counts would depend on how far behind the sender fell (readings left unsent, or sent in batches).
//
//   gateway_bench [--low N] [--high N] [--instructions-low N] [--instructions-high N] [--profiles DIR]
//                 defaults 1000, 100000, 20 and 520 (--instructions-high 0 skips the callgrind runs);
//                 --profiles keeps callgrind's files there (callgrind_annotate shows where a pass goes)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "data_api.h"
#include "devcloud_harness.h"
#include "gateway_harness.h"
#include "reading_queue.h"
#include "telora.h"

extern char** environ;

namespace {

struct Usage {
  int status = -1;
  double cpuSeconds = 0;  // user + system
  long peakKiB = 0;
  double wallSeconds = 0;
};

// Runs the program to its end in `directory` (under the wrapper's program when there is one: valgrind, say)
// and takes its resource use from the kernel.
// Without waits the passes follow each other at once; the counted runs keep some (see above).
constexpr char kNoWaits[] = "1e12";
constexpr char kFieldPasses[] = "20";

Usage runPasses(const std::string& directory, long passes, std::vector<std::string> wrapper = {},
                const char* waitScale = kNoWaits) {
  // Every run starts with an empty reading queue. Passes that do not wait for their answers leave readings
  // unsent when the run ends; the next run would drain them, and count the drain as its passes' work (more
  // of it in a longer run, so the difference between two runs would not be a pass).
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::remove(directory + "/telora-store/" + skyrelay::QUEUE_FILE_NAME + suffix);
  }
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  entries.push_back("SKYRELAY_SETTINGS=" + directory + "/skyrelay.json");
  entries.push_back("TELORA_BOARD=simulated");
  entries.push_back("SKYRELAY_PASSES=" + std::to_string(passes));
  entries.push_back(std::string("SKYRELAY_WAIT_SCALE=") + waitScale);
  entries.push_back("TELORA_BOARD_STATE=" + directory + "/board-state.json");
  entries.push_back("TELORA_BOARD_CONTROL=" + directory + "/board-control.json");
  std::vector<char*> environment;
  for (std::string& entry : entries) {
    environment.push_back(entry.data());
  }
  environment.push_back(nullptr);
  wrapper.push_back(SKYRELAY_PROGRAM);
  std::vector<char*> arguments;
  for (std::string& argument : wrapper) arguments.push_back(argument.data());
  arguments.push_back(nullptr);

  const auto started = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    // Standard error is no terminal here, so nothing is drawn; library messages would still show.
    if (::chdir(directory.c_str()) == 0) {
      ::execvpe(arguments[0], arguments.data(), environment.data());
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

// The library's part of a pass alone: submitDataAt `count` times from the board's directory, with the
// configuration and stores the gateway left there. Runs in a child of its own (under callgrind).
int submitOnly(const std::string& directory, long count) {
  if (::chdir(directory.c_str()) != 0) return 1;
  telora::telora_init();
  const auto base = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  int status = 0;
  for (long index = 0; index < count; ++index) {
    const auto answer = telora::submitDataAt("temperatura", "22", base + index * 1000);
    if (!answer || answer->find("\"code\":201") == std::string::npos) status = 1;
  }
  telora::telora_cleanup();
  return status;
}

// Where callgrind's files are kept (--profiles); in the run's own directory, removed with it, when empty.
std::string profileDirectory;

// Runs the command to its end under callgrind and gives the instructions it counted (every thread).
long long countInstructions(const std::string& directory, const std::function<int(std::vector<std::string>)>& run,
                            const std::string& name) {
  const std::string out = (profileDirectory.empty() ? directory : profileDirectory) + "/callgrind." + name;
  if (run({"valgrind", "-q", "--tool=callgrind", "--callgrind-out-file=" + out}) != 0) return -1;
  const std::string profile = gateway_test::readFile(out);
  for (const char* key : {"\nsummary: ", "\ntotals: "}) {
    const std::size_t at = profile.find(key);
    if (at != std::string::npos) return std::atoll(profile.c_str() + at + std::strlen(key));
  }
  return -1;
}

// Runs this benchmark's own program with the options, under the wrapper's program, in a child.
int runSelf(std::vector<std::string> wrapper, const std::vector<std::string>& options) {
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return -1;
  wrapper.emplace_back(self, static_cast<std::size_t>(length));
  wrapper.insert(wrapper.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (std::string& argument : wrapper) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  long low = 1000;
  long high = 100000;
  long instructionsLow = 20;
  long instructionsHigh = 520;
  std::string submitDirectory;
  long submitCount = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--low") == 0) {
      low = std::atol(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--high") == 0) {
      high = std::atol(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--instructions-low") == 0) {
      instructionsLow = std::atol(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--instructions-high") == 0) {
      instructionsHigh = std::atol(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--submit-only") == 0) {
      submitCount = std::atol(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--profiles") == 0) {
      profileDirectory = argv[i + 1];
    } else if (std::strcmp(argv[i], "--in") == 0) {
      submitDirectory = argv[i + 1];
    }
  }
  if (submitCount > 0) return submitOnly(submitDirectory, submitCount);
  const bool countingInstructions = instructionsHigh > 0;
  if (low < 1 || high <= low || (countingInstructions && (instructionsLow < 1 || instructionsHigh <= instructionsLow))) {
    std::fprintf(stderr,
                 "usage: gateway_bench [--low N] [--high N] [--instructions-low N] [--instructions-high N] "
                 "(1 <= low < high)\n");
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
  if (!countingInstructions) return 0;

  // Instructions of the pass and of submitDataAt alone, each over two counts so that start-up cancels out.
  std::vector<long long> pass;
  std::vector<long long> submission;
  for (const long count : {instructionsLow, instructionsHigh}) {
    const std::string label = std::to_string(count);
    pass.push_back(countInstructions(
        dir,
        [&](const std::vector<std::string>& wrapper) { return runPasses(dir, count, wrapper, kFieldPasses).status; },
        "passes-" + label));
    submission.push_back(countInstructions(
        dir,
        [&](const std::vector<std::string>& wrapper) {
          return runSelf(wrapper, {"--submit-only", label, "--in", dir});
        },
        "submissions-" + label));
  }
  if (pass[0] < 0 || pass[1] < 0 || submission[0] < 0 || submission[1] < 0) {
    std::fprintf(stderr, "a run under callgrind failed (is valgrind installed?)\n");
    return 1;
  }
  const double span = static_cast<double>(instructionsHigh - instructionsLow);
  const double perPass = static_cast<double>(pass[1] - pass[0]) / span;
  const double perSubmission = static_cast<double>(submission[1] - submission[0]) / span;
  std::printf("instructions per pass (callgrind, %ld and %ld passes): %.0f\n", instructionsLow, instructionsHigh,
              perPass);
  std::printf("instructions per submitDataAt alone (%ld and %ld calls): %.0f\n", instructionsLow, instructionsHigh,
              perSubmission);
  std::printf("pass / submitDataAt: %.3fx (target <= 1.2)\n", perPass / perSubmission);
  return 0;
}
