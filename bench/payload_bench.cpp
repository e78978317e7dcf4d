// What a large MQTT message costs the gateway in memory: skyrelay on the simulated board receives one
// message of SIZE MiB on its LED topic and prints it, and so does a plain libmosquitto client beside it that
// only writes the payload to /dev/null. Reports, for each process, how much its peak resident memory grew
// with the message, per MiB of payload, and the gateway's growth against the plain client's: what the
// gateway adds to what the MQTT library itself holds.
//
//   payload_bench [--size MiB]        default 64
#include <fcntl.h>
#include <mosquitto.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "devcloud_harness.h"
#include "gateway_harness.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using gateway_test::Broker;
using gateway_test::Program;

constexpr char USER[] = "relay";
constexpr char PASSWORD[] = "bench password";

// The peak resident memory of a process, in KiB.
long peakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::atol(line.c_str() + 6);
    }
  }
  return -1;
}

// The plain client: subscribes to LUCE, writes each payload to /dev/null and says its size on standard
// output ("ready" once subscribed).
int plainClient(int port) {
  mosquitto_lib_init();
  mosquitto* client = mosquitto_new(nullptr, true, nullptr);
  mosquitto_username_pw_set(client, USER, PASSWORD);
  mosquitto_subscribe_callback_set(client, [](mosquitto*, void*, int, int, const int*) {
    std::printf("ready\n");
    std::fflush(stdout);
  });
  mosquitto_message_callback_set(client, [](mosquitto*, void*, const mosquitto_message* message) {
    static const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const ssize_t written = ::write(sink, message->payload, static_cast<std::size_t>(message->payloadlen));
    std::printf("got %zd\n", written);
    std::fflush(stdout);
  });
  if (mosquitto_connect(client, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
    return 1;
  }
  mosquitto_subscribe(client, nullptr, "LUCE", 1);
  mosquitto_loop_forever(client, -1, 1);
  return 0;
}

// The plain client as a child process of this program, its standard output read here.
class PlainClient {
 public:
  PlainClient(const char* self, int port) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      std::exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string program = self;
    std::string mode = "--plain-client";
    std::string portText = std::to_string(port);
    char* arguments[] = {program.data(), mode.data(), portText.data(), nullptr};
    if (posix_spawn(&pid_, self, &actions, nullptr, arguments, environ) != 0) {
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    output_ = ::fdopen(out[0], "r");
  }
  ~PlainClient() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::fclose(output_);
  }
  PlainClient(const PlainClient&) = delete;
  PlainClient& operator=(const PlainClient&) = delete;
  // The next line it says, without the line break.
  std::string line() {
    char buffer[128] = {};
    if (std::fgets(buffer, sizeof buffer, output_) == nullptr) {
      return "";
    }
    std::string text = buffer;
    if (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    return text;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::FILE* output_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--plain-client") == 0) {
    return plainClient(std::atoi(argv[2]));
  }
  long sizeMiB = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size") == 0) {
      sizeMiB = std::atol(argv[i + 1]);
    }
  }
  if (sizeMiB < 1 || sizeMiB > 255) {
    std::fprintf(stderr, "usage: payload_bench [--size MiB]   (1 to 255)\n");
    return 2;
  }

  devcloud_test::TemporaryDirectory directory;
  Broker broker(directory.path(), USER, PASSWORD);
  gateway_test::writeFile(directory.path() + "/skyrelay.json",
                          std::string(R"({"mqtt_user": ")") + USER + R"(", "mqtt_password": ")" + PASSWORD +
                              R"(", "cloud_user": "a@b.test", "cloud_password": "p", "mqtt_port": )" +
                              std::to_string(broker.port()) + "}");
  // No cloud: the gateway tries it for minutes, its broker link up and printing all the while.
  Program gateway(SKYRELAY_PROGRAM, directory.path(),
                  {{"SKYRELAY_SETTINGS", directory.path() + "/skyrelay.json"},
                   {"TELORA_BOARD_STATE", directory.path() + "/board-state.json"},
                   {"TELORA_BOARD_CONTROL", directory.path() + "/board-control.json"}});
  PlainClient plain(argv[0], broker.port());
  if (plain.line() != "ready" ||
      !gateway_test::waitUntil(
          [&] { return gateway_test::publish(broker, "LUCE", "ping") && gateway.output().find("ping \n") != std::string::npos; },
          20s)) {
    std::fprintf(stderr, "the gateway or the plain client did not take a message: %s\n", gateway.errors().c_str());
    return 1;
  }

  const long gatewayBefore = peakKiB(gateway.pid());
  const long plainBefore = peakKiB(plain.pid());
  const std::size_t size = static_cast<std::size_t>(sizeMiB) << 20;
  if (!gateway_test::publish(broker, "LUCE", std::string(size, 'a'))) {
    std::fprintf(stderr, "the broker did not take the message\n");
    return 1;
  }
  // Past its "got 4" for each ping.
  std::string got = plain.line();
  while (got == "got 4") {
    got = plain.line();
  }
  if (!gateway_test::waitUntil([&] { return gateway.output().size() >= size; }, 120s) ||
      got != "got " + std::to_string(size)) {
    std::fprintf(stderr, "the message did not arrive whole (plain client: %s)\n", got.c_str());
    return 1;
  }
  std::this_thread::sleep_for(200ms);  // the gateway's line is out; its copy is released by now
  const double gatewayGrowth = static_cast<double>(peakKiB(gateway.pid()) - gatewayBefore) / 1024;
  const double plainGrowth = static_cast<double>(peakKiB(plain.pid()) - plainBefore) / 1024;
  gateway.stop();

  std::printf("payload %ld MiB\n", sizeMiB);
  std::printf("%-8s peak memory grew %8.1f MiB  (%.2f per MiB of payload)\n", "plain", plainGrowth,
              plainGrowth / static_cast<double>(sizeMiB));
  std::printf("%-8s peak memory grew %8.1f MiB  (%.2f per MiB of payload)\n", "skyrelay", gatewayGrowth,
              gatewayGrowth / static_cast<double>(sizeMiB));
  std::printf("skyrelay / plain: %.2f\n", gatewayGrowth / plainGrowth);
  return 0;
}
