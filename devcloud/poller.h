// The open connections of devcloud's server and the threads that serve them. A connection waiting for its
// peer (bytes of a handshake or a request, room for an answer) holds no thread: it is parked in the poller,
// which hands it to a pool thread once its socket is ready. The pool's threads never wait for a peer, so a
// slow or silent one costs a descriptor and its buffers, never a thread.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tls_stream.h"

namespace devcloud {

// How much free memory at the top of a heap the process keeps rather than hands back to the system (set at
// start): each request allocates and frees a few pages' worth, which would otherwise go back and be faulted
// in again at every request.
constexpr std::size_t kHeapKept = 64 * 1024 * 1024;

// How many connections and threads the poller keeps.
struct PollerLimits {
  // Past this many open connections a new one takes the place of a parked one (fewer when the process may
  // not open that many files).
  std::size_t connections = 20000;
  // Open connections and handshakes in progress one peer address may have; 0 is no limit of its own.
  std::size_t connectionsPerAddress = 0;
  std::size_t handshakesPerAddress = 0;
  // Threads serving connections that are ready; past this many, ready connections wait for a thread.
  // Up to twice the processors a thread starts whenever work waits. Beyond that the pool is bound by what
  // its threads serve, not by the connections: handshakes and the bytes of requests only take processors,
  // which more threads would not add, so a thread more starts (one a moment, while work waits) only for
  // each thread answering a request, which may wait for the database.
  std::size_t threads = 256;
  // A thread idle this long ends, down to the few that stay (a thread idle a second after work has given
  // its heap's free memory back already).
  std::chrono::milliseconds threadIdle{10000};
  std::size_t threadsKept = 4;
};

// How a parked connection stands when a new one needs its place: the first standing gives way first, a
// kept connection between requests last.
enum class Standing { Closing, Handshake, Unfinished, Fresh, Kept };

// One open connection: its socket, TLS session and stream.
struct Connection {
  Connection(std::uint64_t number, int socket, SSL* session, std::string peer, const StreamLimits& limits)
      : id(number), fd(socket), ssl(session), address(std::move(peer)), stream(session, limits) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::uint64_t id;
  const int fd;
  SSL* const ssl;
  const std::string address;  // the peer's
  TlsStream stream;
  // Set before the connection is first served.
  int port = 0;  // the peer's
  std::string localAddress;
  int localPort = 0;
  // Only the thread serving the connection touches these.
  std::size_t served = 0;         // requests answered
  bool closeAfterAnswer = false;  // ends once the answers are out
  bool linger = false;            // ... reading away what the peer still sends, for a moment
  bool lingering = false;         // reading away now
  bool headChecked = false;       // the front request's head was checked before its body
  bool busyPeer = false;          // its last request came right after the answer before it
  Clock::time_point lingerUntil{};
  std::size_t drained = 0;
  // The poller's, under its lock.
  bool parked = false;
  bool registered = false;
  bool handshaking = true;
  Standing standing = Standing::Handshake;
  Clock::time_point deadline{};
  std::list<Connection*>::iterator place;
};

using ConnectionPointer = std::shared_ptr<Connection>;

class Poller {
 public:
  using Serve = std::function<void(const ConnectionPointer&)>;

  // Starts the poller's thread; `serve` runs on a pool thread for each connection that is ready.
  Poller(const PollerLimits& limits, Serve serve);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Runs the task on a thread of the pool; a thread starts when every one is busy, up to the limit.
  void run(std::function<void()> task);
  // Ends every parked connection and the threads once their work is done; a connection being served ends
  // when it would park next.
  void stop();

  // A new connection from the peer address; null when it is refused (stopping, or the address is past its
  // limits). At the connection limit a parked connection gives way, by its standing; a kept one only when
  // every open connection is kept (while others are being served, the new one is refused instead: they
  // park soon and give way to the next).
  ConnectionPointer open(int fd, SSL* ssl, std::string address, const StreamLimits& limits);
  // The connection's handshake is over: it no longer counts among its address's handshakes.
  void secured(Connection& connection);
  // Hands the connection to the poller until its socket can be read (or written) or the deadline passes;
  // it is served again on the pool then, or closed at the deadline. False when it cannot wait (stopping):
  // the caller ends it.
  bool park(const ConnectionPointer& connection, bool forWriting, Standing standing, Clock::time_point deadline);
  // Takes an ending connection off the list, before its descriptor is closed.
  void close(const Connection& connection);
  bool stopping();
  // Connections open now.
  std::size_t openConnections();
  // Threads in the pool now.
  std::size_t threads();
  // True when ready connections wait for a thread: a thread then does not wait for anything else.
  bool workWaiting();
  // Held by a thread while it answers a request, which may wait (for the database): the pool may then
  // grow by one thread beyond those that only take processors.
  class Answering {
   public:
    explicit Answering(Poller& poller) : poller_(poller) { ++poller_.answering_; }
    ~Answering() { --poller_.answering_; }
    Answering(const Answering&) = delete;
    Answering& operator=(const Answering&) = delete;

   private:
    Poller& poller_;
  };

 private:
  void work();
  void poll();
  // Queues a task; an urgent one goes before the others.
  void push(std::function<void()> task, bool urgent = false);
  std::size_t waiting() const { return urgent_.size() + tasks_.size(); }
  std::function<void()> next();
  void unpark(Connection& connection);
  // Takes the connection off every list; the caller keeps the last reference.
  ConnectionPointer forget(std::uint64_t id);
  ConnectionPointer takeOneThatGivesWay();
  void sweep(std::vector<ConnectionPointer>& expired);

  struct AddressCount {
    std::size_t open = 0;
    std::size_t handshaking = 0;
  };

  const PollerLimits limits_;
  const Serve serve_;
  const std::size_t eagerThreads_;
  std::mutex mutex_;
  std::condition_variable workAvailable_;
  // Tasks waiting for a thread, each queue first come first served: the urgent ones (kept connections'
  // next requests) are taken first, but after a run of them one of the others, so none waits for ever.
  std::deque<std::function<void()>> urgent_;
  std::deque<std::function<void()>> tasks_;
  std::size_t urgentRun_ = 0;
  std::vector<std::thread> workers_;
  std::vector<std::thread> retired_;  // ended for idleness, joined by the poller
  std::size_t idle_ = 0;
  std::atomic<std::size_t> answering_{0};  // threads answering a request now
  Clock::time_point lastStart_{};  // of a thread beyond the first few
  std::unordered_map<std::uint64_t, ConnectionPointer> open_;
  std::unordered_map<std::string, AddressCount> addresses_;
  std::list<Connection*> parked_[5];  // by standing, each oldest first
  std::size_t openKept_ = 0;          // open connections whose standing is Kept, parked or not
  std::uint64_t nextId_ = 1;
  bool stopping_ = false;
  int epoll_ = -1;
  int wake_ = -1;
  std::thread pollerThread_;
};

}  // namespace devcloud
