// What the gateway's process tests run it with: a real MQTT broker of their own, clients of it, the program
// as a child process on the simulated board (its screens read from the terminal it draws on), and a
// devcloud with a user and an account.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace gateway_test {

// A whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
// Writes a whole file with the given mode.
void writeFile(const std::string& path, const std::string& text, int mode = 0600);
// Runs a program (looked up on the PATH and in the system's program directories) to its end; its exit status.
int runProgram(std::vector<std::string> arguments);
// A loopback TCP port nothing listens on at the moment.
int freePort();
// A loopback port that nobody serves while this lives: a socket bound to it and not listening, so that a
// connection to it is refused and no other process of a parallel run can take the port meanwhile.
class UnservedPort {
 public:
  // Holds the port, which a stopped server has just let go.
  explicit UnservedPort(int port);
  ~UnservedPort();
  UnservedPort(const UnservedPort&) = delete;
  UnservedPort& operator=(const UnservedPort&) = delete;

 private:
  int fd_ = -1;
};
// Waits until `done` holds, checking every 20 ms; false on timeout.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// A second listener of the broker, over TLS with the broker's certificate and key; a client certificate
// signed by the CA file is required when `requireCertificate` is set.
struct BrokerTls {
  std::string cafile;
  std::string certfile;
  std::string keyfile;
  bool requireCertificate = false;
};

// A mosquitto broker on 127.0.0.1 and a free port: its own configuration, a password file with one user
// made by mosquitto_passwd, anonymous access off; with `tls`, a TLS listener on a second port besides.
// Stopped on destruction.
class Broker {
 public:
  Broker(const std::string& directory, std::string user, std::string password, const BrokerTls* tls = nullptr);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Starts the broker (again, on the same port) and waits until it accepts connections.
  void start();
  // Stops it and waits for it to end.
  void stop();
  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

 private:
  std::string directory_;
  std::string user_;
  std::string password_;
  int port_;
  int tlsPort_ = -1;
  pid_t pid_ = -1;
};

// One message as a client received it.
struct Message {
  std::string topic;
  std::string payload;
};

// A client of the broker subscribed to one topic, collecting what arrives on its own network thread.
class Subscriber {
 public:
  Subscriber(const Broker& broker, const std::string& topic);
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;
  std::vector<Message> messages();

 private:
  static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
  static void onSubscribe(mosquitto*, void* self, int, int, const int*);
  mosquitto* client_;
  std::mutex mutex_;
  std::vector<Message> messages_;
  bool subscribed_ = false;
};

// Publishes one message with QoS 1 through a client of its own and waits until the broker has it.
bool publish(const Broker& broker, const std::string& topic, const std::string& payload);

// A screen of the simulated LCD: its two visible rows and the backlight.
struct Screen {
  std::string top;
  std::string bottom;
  std::vector<int> color;
  bool operator==(const Screen& other) const {
    return top == other.top && bottom == other.bottom && color == other.color;
  }
};
// Every screen drawn in a terminal capture, in order, consecutive repeats dropped.
std::vector<Screen> screensOf(const std::string& terminal);
// True if `wanted` appear in `screens` in this order (others may come between).
bool inOrder(const std::vector<Screen>& screens, const std::vector<Screen>& wanted);
std::string describe(const std::vector<Screen>& screens);

// The simulated board's state file, as the test reads it.
struct BoardState {
  std::vector<std::string> opened;
  std::map<std::string, std::map<std::string, double>> settings;  // device -> what it was opened with
  std::vector<std::string> rows;
  std::vector<int> color;
  int gpioLevel = -1;  // -1 while the pin was never opened
  long readings = -1;
  bool autoscroll = false;
};
BoardState readState(const std::string& path);

// The program as a child process in a directory. Standard output goes to a pipe; standard error to a pipe,
// or to a terminal (a pseudo-terminal) so that the simulated board draws every screen there; or both go
// to that one terminal, as when a user runs the program (all is then in errors()); or to the file
// ERRORS_FILE in the directory, appended to (a test may make it first, to know its device and inode).
class Program {
 public:
  enum class Errors { Pipe, Terminal, SharedTerminal, File };
  static constexpr const char* ERRORS_FILE = "skyrelay-errors.log";
  // `arguments` follow the executable's name (a wrapper such as setpriv takes the program among them).
  Program(const std::string& executable, const std::string& directory,
          const std::map<std::string, std::string>& environment, Errors errors = Errors::Pipe,
          const std::vector<std::string>& arguments = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Waits for the program to end: its exit status, or -1 after the timeout (it is then killed).
  int wait(std::chrono::milliseconds timeout);
  // Ends a program that runs for ever, and waits for it.
  void stop();
  // Kills it as a power cut would, with no chance to finish what it was doing, and waits for it.
  void kill();
  // Stops it where it is (SIGSTOP) and waits until it is stopped, so that its files can be looked at
  // while nothing changes them; false if it could not be stopped. resume() lets it go on.
  bool pause();
  void resume();
  std::string output();
  std::string errors();
  // The running program's process id; -1 once it has ended.
  pid_t pid() const { return pid_; }

 private:
  void drain(int descriptor, std::string& into);
  pid_t pid_ = -1;
  int status_ = -1;
  std::mutex mutex_;
  std::string output_;
  std::string errors_;
  std::string errorsFile_;  // with Errors::File
  std::vector<std::thread> readers_;
};

// A TCP relay on loopback between the gateway and devcloud that the test steers. TLS passes through it
// untouched; what it controls is when bytes move: it forwards them, holds what clients send (a request on
// its way) or what the server answers (an answer on its way), delays answers, or refuses connections.
class Relay {
 public:
  enum class Mode { Forward, HoldRequests, HoldAnswers, Refuse };
  explicit Relay(int targetPort);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  int port() const { return port_; }
  // From now on; bytes held go on once the mode lets them. Refuse also cuts the open connections.
  void mode(Mode mode);
  // Every answer byte goes on this long after it came from the server.
  void answerDelay(std::chrono::milliseconds delay);
  // Bytes held back right now: requests not passed to the server, answers not passed to the client.
  std::size_t heldRequests() const { return heldRequests_; }
  std::size_t heldAnswers() const { return heldAnswers_; }

 private:
  void acceptConnections();
  void relay(int client);
  int listener_ = -1;
  int port_ = 0;
  int targetPort_;
  std::atomic<Mode> mode_{Mode::Forward};
  std::atomic<long long> answerDelayMs_{0};
  std::atomic<std::size_t> heldRequests_{0};
  std::atomic<std::size_t> heldAnswers_{0};
  std::atomic<bool> stopping_{false};
  std::mutex threadsMutex_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Points the library's config.json in the directory at another port of 127.0.0.1 (a relay's, say).
void pointConfigAt(const std::string& directory, int port);

// A devcloud data directory with one user and one account; `start` runs devcloud on it.
struct Cloud {
  static constexpr const char* USER = "board@telora.test";
  static constexpr const char* PASSWORD = "a long test password";
  // Provisions the user and the account in `directory`/data.
  explicit Cloud(const std::string& directory);
  std::string directory;
  std::string accountId;
};

}  // namespace gateway_test
