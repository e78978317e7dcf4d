/*
 * Runs the processes a gateway test needs on loopback and turns what they print into values a test
 * can compare. A Broker writes its configuration and forks mosquitto, a Relay forwards bytes to a
 * target port under a mode the test can switch while connections are open, and a Program runs an
 * executable with its output captured by reader threads. Each object ends its own process or
 * threads in its destructor. Since the test process has threads, strings and argument arrays are
 * built before a fork. Readiness is found by polling through waitUntil, while screensOf and
 * readState parse terminal text and the board's JSON state.
 */
#include "gateway_harness.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace gateway_test {
namespace {

// libmosquitto wants one start per process before any client.
void startMosquittoLibrary() {
  // The initializer of a static local runs once even if several threads arrive together, so each
  // client function can call this without coordination.
  static const bool started = [] {
    mosquitto_lib_init();
    return true;
  }();
  (void)started;
}

// Makes one loopback connection and drops it at once, so a server that is up sees a client that
// sends nothing.
bool accepts(int port) {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return connected;
}

// The path of a program on the PATH or in the system's program directories (the broker lives in sbin),
// found before forking: the child then only has to exec it.
std::string findProgram(const std::string& name) {
  // The PATH entries are searched before the fixed directories. With no PATH the list starts with
  // a colon, which gives an empty first entry.
  const char* path = std::getenv("PATH");
  std::stringstream directories(std::string(path != nullptr ? path : "") + ":/usr/sbin:/usr/bin:/sbin:/bin");
  for (std::string directory; std::getline(directories, directory, ':');) {
    const std::string candidate = directory + "/" + name;
    // An empty entry would turn into a lookup in the root directory, so it is skipped.
    if (!directory.empty() && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  throw std::runtime_error(name + " is not installed (scripts/install-deps.sh installs it)");
}

}  // namespace

// Waits for the program and returns its exit status, 127 if the exec failed, or -1 if a signal
// ended it. The list must hold at least the program's name, which is replaced by its full path
// because execv does not search the PATH.
int runProgram(std::vector<std::string> arguments) {
  arguments[0] = findProgram(arguments[0]);
  // Everything the child needs is made before the fork: the test process has threads.
  std::vector<char*> argv;
  // These pointers refer to the strings inside arguments, so that vector must stay unchanged until
  // the child has called exec.
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

std::string currentUser() {
  // A user id without a passwd entry yields no name, hence the fallback.
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr ? entry->pw_name : "root";
}

}  // namespace

// A file that cannot be opened reads as an empty string. readState and Program::pause depend on
// this: the first then returns a default state, the second keeps polling.
std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& text, int mode) {
  // The temporary stream is closed at the end of this statement, so the text is written before the
  // mode changes. Setting the mode with chmod makes it exact, whatever the umask is.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. The number
// is not reserved after the return; UnservedPort is the one that keeps a port occupied.
int freePort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(probe);
    throw std::runtime_error("no free port");
  }
  ::close(probe);
  return ntohs(address.sin_port);
}

// Binds the port but never listens on it, so connections to it are refused for as long as the
// object lives.
UnservedPort::UnservedPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // No SO_REUSEADDR: no other socket may bind beside this one.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot hold port " + std::to_string(port) + ": " + std::strerror(errno));
  }
}

UnservedPort::~UnservedPort() { ::close(fd_); }

// The condition is tested before the clock, so it runs at least once even with a zero timeout. It
// runs on the calling thread, which therefore must not hold a lock that the condition takes.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// ---- relay -----------------------------------------------------------------------------------------

namespace {

// Returns a connected descriptor that the caller has to close, or -1 with nothing left open.
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Bytes read on one side and not yet written to the other, each chunk with the time it came.
struct Pending {
  // Kept in order of arrival, so the front chunk is the oldest and the first to become due.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> chunks;
  // The summed size of the chunks, kept so that a closing connection can take its share out of the
  // relay's totals.
  std::size_t bytes = 0;
};

bool writeAll(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    // send may take only part of the data: of 100 bytes it may accept 60, and the next round then
    // sends 40 from offset 60. MSG_NOSIGNAL turns a closed peer into an error return instead of a
    // SIGPIPE that would end the test process.
    const ssize_t written = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (written <= 0) {
      return false;
    }
    at += static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

// The target is not contacted here but once for each accepted client, so it may start later than
// the relay.
Relay::Relay(int targetPort) : targetPort_(targetPort) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the relay cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because the thread uses listener_ at once.
  acceptor_ = std::thread([this] { acceptConnections(); });
}

Relay::~Relay() {
  // The flag ends the accept loop and the relay loops at their next pass. The acceptor is joined
  // first, so no thread is added to threads_ while the list is being joined. Holding the mutex
  // during the joins cannot block them, as relay() does not take it.
  stopping_ = true;
  acceptor_.join();
  ::close(listener_);
  const std::lock_guard<std::mutex> lock(threadsMutex_);
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

// Acts on open connections too, since their loops read the mode on each pass; switching to Refuse
// closes them.
void Relay::mode(Mode mode) { mode_ = mode; }

// The delay is added to a chunk's arrival time when it is about to be sent, so a new value also
// applies to answers already waiting.
void Relay::answerDelay(std::chrono::milliseconds delay) { answerDelayMs_ = delay.count(); }

void Relay::acceptConnections() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    // The 20 ms limit lets the loop notice stopping_ when no client comes.
    if (::poll(&waiting, 1, 20) != 1) {
      continue;
    }
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    // The client's connect has already succeeded by now, so it sees a connection that closes at
    // once rather than a failed connect.
    if (mode_ == Mode::Refuse) {
      ::close(client);
      continue;
    }
    const std::lock_guard<std::mutex> lock(threadsMutex_);
    // The thread object stays in the list until the destructor joins it, even if its connection
    // ended long before.
    threads_.emplace_back([this, client] { relay(client); });
  }
}

// Serves one client with its own connection to the target. Each pass reads what has come, queues
// it with its time, then sends what the mode and delay allow. Reading goes on while a direction is
// held, so the sender notices nothing and the held counters show how much is waiting.
void Relay::relay(int client) {
  const int server = connectTo(targetPort_);
  Pending toServer;
  Pending toClient;
  // Moves what may go now from one side's pending bytes to the other side.
  const auto flush = [&](Pending& pending, int fd, bool held, std::chrono::milliseconds delay,
                         std::atomic<std::size_t>& heldCount) {
    const auto now = std::chrono::steady_clock::now();
    bool ok = true;
    // Looking only at the front keeps the bytes in order. With a delay of 200 ms, a chunk that
    // came at 1000 ms goes out at 1200 and one from 1050 at 1250.
    while (ok && !held && !pending.chunks.empty() && pending.chunks.front().first + delay <= now) {
      ok = writeAll(fd, pending.chunks.front().second);
      pending.bytes -= pending.chunks.front().second.size();
      // This counter is shared by the relay's connections. It drops in step with pending.bytes
      // even when the write failed, so the cleanup at the end does not subtract the same chunk
      // twice.
      heldCount -= pending.chunks.front().second.size();
      pending.chunks.pop_front();
    }
    return ok;
  };
  // If the target cannot be reached the loop is skipped, and the client is simply closed.
  bool open = server >= 0;
  while (open && !stopping_ && mode_ != Mode::Refuse) {
    // The short poll also wakes the loop without traffic, so chunks that have become due and mode
    // changes are handled on time.
    pollfd sides[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    ::poll(sides, 2, 10);
    char buffer[16384];
    for (int side = 0; side < 2 && open; ++side) {
      // Hang-ups and errors are passed on to recv as well, since its result is what ends the
      // connection.
      if ((sides[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      const ssize_t count = ::recv(sides[side].fd, buffer, sizeof buffer, 0);
      if (count <= 0) {
        open = false;  // either end gone: the other one goes too, with whatever was held
        break;
      }
      Pending& pending = side == 0 ? toServer : toClient;
      pending.chunks.emplace_back(std::chrono::steady_clock::now(), std::string(buffer, static_cast<std::size_t>(count)));
      pending.bytes += static_cast<std::size_t>(count);
      (side == 0 ? heldRequests_ : heldAnswers_) += static_cast<std::size_t>(count);
    }
    // Read once, so both directions follow the same mode within a pass.
    const Mode mode = mode_;
    // Requests are never delayed, only held; answerDelay concerns the direction to the client.
    open = open && flush(toServer, server, mode == Mode::HoldRequests, std::chrono::milliseconds(0), heldRequests_) &&
           flush(toClient, client, mode == Mode::HoldAnswers, std::chrono::milliseconds(answerDelayMs_.load()),
                 heldAnswers_);
  }
  // Bytes that were never passed on leave the shared totals here, so a closed connection does not
  // go on counting as held.
  heldRequests_ -= toServer.bytes;
  heldAnswers_ -= toClient.bytes;
  if (server >= 0) {
    ::close(server);
  }
  ::close(client);
}

void pointConfigAt(const std::string& directory, int port) {
  const std::string path = directory + "/config.json";
  const std::string config = readFile(path);
  writeFile(path, std::regex_replace(config, std::regex(R"("host":\s*"127\.0\.0\.1:[0-9]+")"),
                                     "\"host\": \"127.0.0.1:" + std::to_string(port) + "\""));
}

// ---- broker ----------------------------------------------------------------------------------------

Broker::Broker(const std::string& directory, std::string user, std::string password, const BrokerTls* tls)
    : directory_(directory), user_(std::move(user)), password_(std::move(password)), port_(freePort()) {
  // The password file is written in the clear and hashed in place, so the password is never an argument.
  const std::string passwords = directory_ + "/mosquitto.passwd";
  writeFile(passwords, user_ + ":" + password_ + "\n");
  if (runProgram({"mosquitto_passwd", "-U", passwords}) != 0) {
    throw std::runtime_error("mosquitto_passwd failed");
  }
  // Written once, in the constructor. A later start() uses the same file, so the broker comes back
  // on the same port with the same login.
  writeFile(directory_ + "/mosquitto.conf", "listener " + std::to_string(port_) +
                                                " 127.0.0.1\n"
                                                "allow_anonymous false\n"
                                                "password_file " +
                                                passwords +
                                                "\n"
                                                "persistence false\n"
                                                // Started as root it would change to its own user, who
                                                // cannot read this directory; otherwise this is a no-op.
                                                "user " +
                                                currentUser() + "\n");
  if (tls != nullptr) {
    tlsPort_ = freePort();
    // Appended after the first listener, because mosquitto applies the certificate options to the
    // listener line above them. The plain listener therefore stays without TLS.
    std::ofstream(directory_ + "/mosquitto.conf", std::ios::app)
        << "listener " << tlsPort_ << " 127.0.0.1\ncafile " << tls->cafile << "\ncertfile " << tls->certfile
        << "\nkeyfile " << tls->keyfile << "\nrequire_certificate " << (tls->requireCertificate ? "true" : "false")
        << "\n";
  }
  start();
}

Broker::~Broker() { stop(); }

// Also serves as a restart: a running broker is stopped first, which frees the ports its successor
// binds.
void Broker::start() {
  stop();
  const std::string log = directory_ + "/mosquitto.log";
  const std::string program = findProgram("mosquitto");
  const std::string config = directory_ + "/mosquitto.conf";
  pid_ = ::fork();
  if (pid_ == 0) {
    // Opened for appending, so the log keeps the output of earlier starts. The copies made by dup2
    // survive the exec, while this descriptor closes with it.
    const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(output, STDOUT_FILENO);
    ::dup2(output, STDERR_FILENO);
    ::execl(program.c_str(), "mosquitto", "-c", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The broker counts as ready when its port accepts connections, and the TLS port too if there is
  // one; a negative tlsPort_ means there is none.
  if (!waitUntil([this] { return accepts(port_) && (tlsPort_ < 0 || accepts(tlsPort_)); }, std::chrono::seconds(10))) {
    throw std::runtime_error("mosquitto did not start: " + readFile(log));
  }
}

void Broker::stop() {
  // Makes a second stop harmless. It also keeps kill from being called with -1 or 0, which would
  // signal many processes instead of one.
  if (pid_ <= 0) {
    return;
  }
  ::kill(pid_, SIGTERM);
  // Waiting for the exit means the ports are released and no zombie is left when stop() returns.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// ---- clients -----------------------------------------------------------------------------------------

Subscriber::Subscriber(const Broker& broker, const std::string& topic) {
  startMosquittoLibrary();
  // Passing this makes the object arrive as self in the static callbacks. A null id lets the
  // library generate one, so several clients can be connected together.
  client_ = mosquitto_new(nullptr, true, this);
  mosquitto_message_callback_set(client_, onMessage);
  mosquitto_subscribe_callback_set(client_, onSubscribe);
  mosquitto_username_pw_set(client_, broker.user().c_str(), broker.password().c_str());
  if (mosquitto_connect(client_, "127.0.0.1", broker.port(), 30) != MOSQ_ERR_SUCCESS) {
    throw std::runtime_error("the subscriber cannot reach the broker");
  }
  mosquitto_subscribe(client_, nullptr, topic.c_str(), 0);
  mosquitto_loop_start(client_);
  // Callbacks run on the thread that mosquitto_loop_start created, hence the lock. Waiting for the
  // confirmation ensures that a message published after the constructor returns is not missed.
  if (!waitUntil(
          [this] {
            const std::lock_guard<std::mutex> lock(mutex_);
            return subscribed_;
          },
          std::chrono::seconds(10))) {
    throw std::runtime_error("the broker did not confirm the subscription");
  }
}

Subscriber::~Subscriber() {
  // The order matters: without force, loop_stop waits for the network thread to end, which the
  // disconnect brings about. Only then may the client be destroyed.
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, false);
  mosquitto_destroy(client_);
}

std::vector<Message> Subscriber::messages() {
  // A copy is returned, so the caller can go through it while further messages arrive.
  const std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

void Subscriber::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* subscriber = static_cast<Subscriber*>(self);
  const std::lock_guard<std::mutex> lock(subscriber->mutex_);
  // The payload is copied by its length, since it may contain zero bytes and the library frees the
  // message after the callback.
  subscriber->messages_.push_back({message->topic, std::string(static_cast<const char*>(message->payload),
                                                               static_cast<std::size_t>(message->payloadlen))});
}

void Subscriber::onSubscribe(mosquitto*, void* self, int, int, const int*) {
  auto* subscriber = static_cast<Subscriber*>(self);
  const std::lock_guard<std::mutex> lock(subscriber->mutex_);
  subscriber->subscribed_ = true;
}

// Sends with QoS 1 and returns true only if the broker acknowledged the message within ten
// seconds. The network loop runs on this thread, so the callback can set the flag without a lock.
bool publish(const Broker& broker, const std::string& topic, const std::string& payload) {
  startMosquittoLibrary();
  bool delivered = false;
  mosquitto* client = mosquitto_new(nullptr, true, &delivered);
  mosquitto_publish_callback_set(client, [](mosquitto*, void* flag, int) { *static_cast<bool*>(flag) = true; });
  mosquitto_username_pw_set(client, broker.user().c_str(), broker.password().c_str());
  bool sent = mosquitto_connect(client, "127.0.0.1", broker.port(), 30) == MOSQ_ERR_SUCCESS &&
              mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                                false) == MOSQ_ERR_SUCCESS;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A failed connect, publish or loop call clears sent and ends the wait early.
  while (sent && !delivered && std::chrono::steady_clock::now() < deadline) {
    sent = mosquitto_loop(client, 100, 1) == MOSQ_ERR_SUCCESS;
  }
  mosquitto_disconnect(client);
  mosquitto_destroy(client);
  return delivered;
}

// ---- screens and state -------------------------------------------------------------------------------

std::vector<Screen> screensOf(const std::string& terminal) {
  // Each row of a frame is drawn on its backlight colour: "ESC[<fg>;48;2;R;G;Bm", the 16 characters, "ESC[0m".
  static const std::regex row("\x1b\\[(?:30|97);48;2;(\\d+);(\\d+);(\\d+)m([^\x1b]*)\x1b\\[0m");
  // Two matching rows in succession form one screen, top row first. Text between the rows is
  // ignored, and a last row without a partner is dropped.
  std::vector<Screen> screens;
  std::vector<std::smatch> rows;
  for (auto match = std::sregex_iterator(terminal.begin(), terminal.end(), row); match != std::sregex_iterator();
       ++match) {
    rows.push_back(*match);
    if (rows.size() < 2) {
      continue;
    }
    // The colour is taken from the top row alone.
    Screen screen{rows[0][4].str(),
                  rows[1][4].str(),
                  {std::stoi(rows[0][1].str()), std::stoi(rows[0][2].str()), std::stoi(rows[0][3].str())}};
    // Redrawing an unchanged screen adds nothing, but a return to an earlier one does: A A B A
    // gives A B A.
    if (screens.empty() || !(screens.back() == screen)) {
      screens.push_back(screen);
    }
    rows.clear();
  }
  return screens;
}

// True if the wanted screens occur in this order, with others allowed between them. Screens A B C
// contain A C but not C A; an empty wanted list is always found.
bool inOrder(const std::vector<Screen>& screens, const std::vector<Screen>& wanted) {
  std::size_t next = 0;
  for (const Screen& screen : screens) {
    if (next < wanted.size() && screen == wanted[next]) {
      ++next;
    }
  }
  return next == wanted.size();
}

// Gives one line per screen for failure messages, such as [Hello|World] 0,128,255.
std::string describe(const std::vector<Screen>& screens) {
  std::string text;
  for (const Screen& screen : screens) {
    text += "[" + screen.top + "|" + screen.bottom + "] " + std::to_string(screen.color.at(0)) + "," +
            std::to_string(screen.color.at(1)) + "," + std::to_string(screen.color.at(2)) + "\n";
  }
  return text;
}

BoardState readState(const std::string& path) {
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_Parse(readFile(path).c_str()), cJSON_Delete);
  BoardState state;
  // A file that is absent or not yet complete JSON gives the default state, so a test can poll
  // this function while the file is being written.
  if (!json) {
    return state;
  }
  // A missing list gives an empty vector, because the cJSON loop does nothing on null.
  const auto texts = [&](const char* name) {
    std::vector<std::string> values;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(json.get(), name)) {
      // A placeholder keeps later entries at their positions when one is not a string.
      values.emplace_back(cJSON_IsString(item) ? item->valuestring : "?");
    }
    return values;
  };
  state.opened = texts("opened");
  state.rows = texts("rows");
  const cJSON* device = nullptr;
  // Settings are nested by device and then by setting name, and both names are the member keys of
  // the JSON objects.
  cJSON_ArrayForEach(device, cJSON_GetObjectItemCaseSensitive(json.get(), "settings")) {
    const cJSON* setting = nullptr;
    cJSON_ArrayForEach(setting, device) { state.settings[device->string][setting->string] = setting->valuedouble; }
  }
  const cJSON* component = nullptr;
  cJSON_ArrayForEach(component, cJSON_GetObjectItemCaseSensitive(json.get(), "color")) {
    state.color.push_back(component->valueint);
  }
  const cJSON* gpio = cJSON_GetObjectItemCaseSensitive(json.get(), "gpio");
  if (cJSON_IsObject(gpio)) {
    state.gpioLevel = cJSON_GetObjectItemCaseSensitive(gpio, "level")->valueint;
  }
  state.readings = static_cast<long>(cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(json.get(), "readings")));
  state.autoscroll = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(json.get(), "autoscroll"));
  return state;
}

// ---- the program -------------------------------------------------------------------------------------

Program::Program(const std::string& executable, const std::string& directory,
                 const std::map<std::string, std::string>& environment, Errors errors,
                 const std::vector<std::string>& arguments) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // The service manager's variables too: a test runner started by one must not pass them on.
    if (text.rfind("TELORA_BOARD", 0) != 0 && text.rfind("SKYRELAY_", 0) != 0 &&
        text.rfind("JOURNAL_STREAM=", 0) != 0 && text.rfind("NOTIFY_SOCKET=", 0) != 0) {
      entries.push_back(text);
    }
  }
  // The programs run on the simulated board unless the test names another backend.
  if (environment.count("TELORA_BOARD") == 0) {
    entries.push_back("TELORA_BOARD=simulated");
  }
  for (const auto& [name, value] : environment) {
    entries.push_back(name + "=" + value);
  }
  // Taken only after the last entry is added, since a growing vector moves its strings and would
  // leave these pointers dangling.
  std::vector<char*> pointers;
  for (std::string& entry : entries) {
    pointers.push_back(entry.data());
  }
  pointers.push_back(nullptr);
  // Copied because execve takes pointers to non-const characters, while the parameters are const.
  std::string program = executable;
  std::vector<std::string> words = arguments;
  std::vector<char*> argv = {program.data()};
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  int output[2];
  int error[2];
  if (::pipe2(output, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // The program writes straight to the file here. The reader gets /dev/null, which ends at once,
  // so errors_ stays empty and errors() reads the file instead.
  if (errors == Errors::File) {
    errorsFile_ = directory + "/" + ERRORS_FILE;
    error[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    error[1] = ::open(errorsFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (error[0] < 0 || error[1] < 0) {
      throw std::runtime_error("cannot open " + errorsFile_);
    }
  } else if (errors != Errors::Pipe) {
    // The program sees a terminal on its error stream. openpty has no close-on-exec option, so the
    // flag is set separately on both ends.
    if (::openpty(&error[0], &error[1], nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    ::fcntl(error[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(error[1], F_SETFD, FD_CLOEXEC);
  } else if (::pipe2(error, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = ::fork();
  // With SharedTerminal both streams go to the terminal, so their text arrives in errors() and
  // output() stays empty.
  if (pid_ == 0) {
    ::dup2(errors == Errors::SharedTerminal ? error[1] : output[1], STDOUT_FILENO);
    ::dup2(error[1], STDERR_FILENO);
    // Only the child changes directory. A relative executable path is therefore looked up from the
    // new directory, not from the test's own.
    if (::chdir(directory.c_str()) == 0) {
      ::execve(program.c_str(), argv.data(), pointers.data());
    }
    ::_exit(127);
  }
  ::close(output[1]);
  ::close(error[1]);
  // The parent's write ends are closed by now, without which the readers would never see the end.
  // Each reader owns its descriptor, and drain() closes it.
  readers_.emplace_back([this, fd = output[0]] { drain(fd, output_); });
  readers_.emplace_back([this, fd = error[0]] { drain(fd, errors_); });
}

Program::~Program() { stop(); }

void Program::drain(int descriptor, std::string& into) {
  char buffer[4096];
  // A terminal reports EIO once the program's side is closed; a pipe reports its end.
  for (ssize_t count; (count = ::read(descriptor, buffer, sizeof buffer)) > 0;) {
    // The lock covers the append but not the blocking read, so output() and errors() can be called
    // while the program is silent.
    const std::lock_guard<std::mutex> lock(mutex_);
    into.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(descriptor);
}

// Returns the exit status, or -1 if a signal ended the program or it had to be killed at the
// timeout. The result is stored, so later calls return it again without waiting.
int Program::wait(std::chrono::milliseconds timeout) {
  if (pid_ > 0) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the program runs and its pid once it has ended and
    // been reaped.
    const bool ended = waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    status_ = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
  }
  // Joined even when the process was reaped by an earlier call. After this the captured text is
  // complete, as the readers have reached the end of both streams.
  for (std::thread& reader : readers_) {
    if (reader.joinable()) {
      reader.join();
    }
  }
  return status_;
}

// Gives the program ten seconds to finish after SIGTERM; wait() then kills it.
void Program::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
  }
  wait(std::chrono::seconds(10));
}

// Gives the program no chance to clean up, which is how a test can imitate a crash.
void Program::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
  }
  wait(std::chrono::seconds(10));
}

bool Program::pause() {
  if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) {
    return false;
  }
  // The signal is delivered asynchronously: the process is stopped once the kernel says so.
  const std::string stat = "/proc/" + std::to_string(pid_) + "/stat";
  return waitUntil(
      [&] {
        const std::string text = readFile(stat);
        // The state letter follows the command name in parentheses. The name may itself contain a
        // closing parenthesis, so the last one counts: in "1234 (a) b) T 1" it leads to T.
        const std::size_t end = text.rfind(')');
        return end != std::string::npos && end + 2 < text.size() && (text[end + 2] == 'T' || text[end + 2] == 't');
      },
      std::chrono::seconds(5));
}

void Program::resume() {
  // A paused program does not act on SIGTERM until it is continued, so stopping it without this
  // runs into the timeout in stop().
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
  }
}

std::string Program::output() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

std::string Program::errors() {
  // In file mode the text is read from disk on each call, so it includes what was in the file
  // before this program started appending.
  if (!errorsFile_.empty()) {
    return readFile(errorsFile_);
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

// ---- devcloud ----------------------------------------------------------------------------------------

namespace {

// Runs devcloud once on the data directory with provisioning options, feeding `input`; its output.
std::string provision(const std::string& directory, const std::vector<std::string>& options, const std::string& input) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> arguments = {DEVCLOUD_BINARY, "--data", directory + "/data"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The newline is sent even for empty input, and closing the pipe afterwards gives devcloud an
  // end of input.
  const std::string line = input + "\n";
  if (::write(in[1], line.data(), line.size()) < 0) {
    // devcloud reads nothing for the options that need no input
  }
  ::close(in[1]);
  // Read to the end before waiting for the exit; otherwise a child blocked on a full pipe would
  // never finish.
  std::string output;
  char buffer[512];
  for (ssize_t count; (count = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(out[0]);
  int status = 0;
  // Any status other than 0 stops the test setup here, with the collected output as the
  // explanation.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("devcloud provisioning failed: " + output);
  }
  return output;
}

}  // namespace

Cloud::Cloud(const std::string& dir) : directory(dir) {
  // The user has to exist before an account is added for it. The password goes through standard
  // input, which keeps it out of the process list.
  provision(directory, {"--add-user", USER}, PASSWORD);
  const std::string account = provision(directory, {"--add-account", USER, "--account-name", "Lab"}, "");
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_Parse(account.c_str()), cJSON_Delete);
  const cJSON* id = cJSON_GetObjectItemCaseSensitive(json.get(), "id");
  // The id is taken from the JSON that the second call printed; without a string id, accountId is
  // left empty.
  accountId = cJSON_IsString(id) ? id->valuestring : "";
}

}  // namespace gateway_test
