// Connections that attack a server on 127.0.0.1 the ways a slow or hostile peer can, and a good client
// that measures what service is left meanwhile: shared by the connection tests and the attack benchmark.
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace attacks {

enum class Kind {
  HeldBody,         // a head announcing a body of 1,000 bytes, and no body
  ChunkedNoBody,    // a head announcing a chunked body, and no chunk
  UnreadAnswers,    // 50 pipelined requests whose answers are never read
  SlowHead,         // a request head sent one byte a second
  HalfHandshake,    // a TLS ClientHello, and nothing after it
  SilentConnect,    // a TCP connection that never sends a byte
};

// Every kind, in the order the tables show them.
const std::vector<Kind>& kinds();
const char* nameOf(Kind kind);

// `count` connections to the port that attack it one way, each opened again when the server closes it
// (unless `reopen` is false), until the attack is destroyed. The connections are opened by a few threads.
class Attack {
 public:
  Attack(Kind kind, int port, std::size_t count, bool reopen = true);
  ~Attack();
  Attack(const Attack&) = delete;
  Attack& operator=(const Attack&) = delete;
  // Waits until every connection has been tried once (or the time is up); how many are open.
  std::size_t waitUntilOpen(std::chrono::milliseconds limit);
  // Connections the server has closed so far.
  std::size_t closedByServer() const { return closed_; }

 private:
  struct Peer {
    int fd = -1;
    SSL* ssl = nullptr;
    std::size_t sent = 0;  // bytes of a slow head sent so far
  };
  void run(std::size_t first, std::size_t last);
  bool open(Peer& peer);
  void shut(Peer& peer);

  const Kind kind_;
  const int port_;
  const bool reopen_;
  SSL_CTX* context_ = nullptr;
  std::vector<Peer> peers_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> tried_{0};
  std::atomic<std::size_t> opened_{0};
  std::atomic<std::size_t> closed_{0};
  std::vector<std::thread> threads_;
};

// What a good client saw: milliseconds of each request on its kept connection and on fresh ones.
struct Service {
  std::vector<double> kept;
  std::vector<double> fresh;
  long failures = 0;    // requests not answered with the expected status
  long reconnects = 0;  // times the kept connection had to be made again
};

// A client with one kept connection, asking one GET with a bearer token that is answered `status`.
class GoodClient {
 public:
  GoodClient(std::string url, std::string caFile, std::string token, long status, long timeoutSeconds = 20);
  ~GoodClient();
  GoodClient(const GoodClient&) = delete;
  GoodClient& operator=(const GoodClient&) = delete;
  // `kept` requests on the kept connection, then `fresh` requests each on a new connection; requests not
  // begun within the budget count as failures.
  Service measure(int kept, int fresh, std::chrono::milliseconds budget = std::chrono::minutes(10));

 private:
  double once(CURL* curl, bool& ok, long& connects);
  CURL* kept_ = nullptr;
  bool first_ = true;  // the kept connection is yet to be made
  curl_slist* headers_ = nullptr;
  const std::string url_;
  const std::string caFile_;
  const std::string token_;
  const long status_;
  const long timeoutSeconds_;
};

// The value below which the fraction of the samples lies; 0 for none.
double percentile(std::vector<double> samples, double fraction);
// Resident memory of a process in KiB (0 when unknown).
long residentKiB(int pid);
// Threads of a process (0 when unknown).
long threadsOf(int pid);
// The machine's load average over the last minute (0 when unknown).
double loadAverage();
// Lets this process open as many files as the system allows it.
void raiseFileLimit();

}  // namespace attacks
