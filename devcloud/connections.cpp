#include "connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

namespace devcloud {
namespace {

using Clock = std::chrono::steady_clock;

// A head larger than this is refused: httplib keeps the whole head in memory, and limits only single lines.
constexpr std::size_t kMaxHead = 64 * 1024;
// How much of a head is kept for the log.
constexpr std::size_t kHeadCapture = 256;
constexpr std::size_t kReadChunk = 16 * 1024;
// An answer is written in one piece when it fits, so it leaves as one TLS record.
constexpr std::size_t kWriteChunk = 16 * 1024;
// After a refused head, the rest the client sent is read away for this long before closing, so the close
// does not reset the connection before the client has read the answer.
constexpr auto kLinger = std::chrono::milliseconds(1000);
// How long a thread that has answered waits for the same connection's next request before it hands the
// connection to the poller.
constexpr auto kKeepServing = std::chrono::milliseconds(2);

// Waits until the socket has one of the events or the deadline passes. A hang-up or an error counts as
// ready: the next read or write reports it.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>((left + 999) / 1000, INT_MAX)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

void addressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int result = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                          : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (result != 0) return;
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

// One TLS connection as httplib's stream. Reads are buffered and held to the deadline of the current step;
// writes are gathered and go out at flush(), so an answer's head and body leave together.
class TlsStream final : public httplib::Stream {
 public:
  TlsStream(int fd, SSL* ssl, const ConnectionLimits& limits) : fd_(fd), ssl_(ssl), limits_(limits) {}

  // One step of the handshake, as far as the bytes that have arrived take it: 1 when it is done, 0 when it
  // waits for the socket (POLLIN or POLLOUT in `events`), -1 when it failed.
  int handshakeStep(short& events) {
    ERR_clear_error();
    const int result = SSL_accept(ssl_);
    if (result == 1) return 1;
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ) events = POLLIN;
    if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? 0 : -1;
  }

  // True when bytes of a next request are here already, decrypted or waiting in the TLS layer.
  bool inputWaiting() const { return position_ < input_.size() || SSL_has_pending(ssl_) == 1; }

  // A new request: the head deadline starts now.
  void beginRequest() {
    readDeadline_ = Clock::now() + limits_.head;
    inHead_ = true;
    headBytes_ = 0;
    head_.clear();
    answering_ = false;
  }

  void headRead() {
    inHead_ = false;
    readDeadline_ = Clock::now() + limits_.body;
  }

  bool flush() {
    std::size_t done = 0;
    while (done < output_.size() && !failed_) {
      ERR_clear_error();
      const int put = SSL_write(ssl_, output_.data() + done,
                                static_cast<int>(std::min<std::size_t>(output_.size() - done, INT_MAX)));
      if (put > 0) {
        done += static_cast<std::size_t>(put);
      } else if (!waitAfter(SSL_get_error(ssl_, put), writeDeadline_)) {
        failed_ = true;
      }
    }
    output_.clear();
    return !failed_;
  }

  void closeAfterAnswer() { closing_ = true; }
  bool closing() const { return closing_; }
  bool headOverflowed() const { return headOverflow_; }
  bool answered() const { return answering_; }
  const std::string& headStart() const { return head_; }

  // Sends close_notify when that needs no waiting, then, after a refused head, reads away what the client
  // still sends for a moment: closing with unread input would reset the connection under the answer.
  void finish(bool linger) {
    ERR_clear_error();
    if (!failed_) SSL_shutdown(ssl_);
    if (!linger) return;
    ::shutdown(fd_, SHUT_WR);
    const auto deadline = Clock::now() + kLinger;
    char sink[4096];
    std::size_t drained = 0;
    while (drained < kMaxHead * 4 && waitFor(fd_, POLLIN, deadline)) {
      const ssize_t got = ::recv(fd_, sink, sizeof sink, 0);
      if (got <= 0) break;
      drained += static_cast<std::size_t>(got);
    }
  }

  bool is_readable() const override {
    return position_ < input_.size() || SSL_has_pending(ssl_) == 1 || waitFor(fd_, POLLIN, readDeadline_);
  }

  // Writes only gather; the waiting happens in flush().
  bool is_writable() const override { return !failed_; }

  ssize_t read(char* ptr, size_t size) override {
    if (position_ == input_.size()) {
      const int filled = fill();
      if (filled <= 0) return filled;
    }
    std::size_t count = std::min(size, input_.size() - position_);
    if (inHead_) {
      if (headBytes_ + count > kMaxHead) {
        headOverflow_ = true;
        return -1;
      }
      headBytes_ += count;
      // httplib reads a head one byte at a time: the capture costs a comparison once it is full.
      if (head_.size() < kHeadCapture) {
        head_.append(input_.data() + position_, std::min(count, kHeadCapture - head_.size()));
      }
    }
    if (count == 1) {
      *ptr = input_[position_++];
      return 1;
    }
    std::memcpy(ptr, input_.data() + position_, count);
    position_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (failed_) return -1;
    if (!answering_) {
      answering_ = true;
      writeDeadline_ = Clock::now() + limits_.answer;
    }
    output_.append(ptr, size);
    if (output_.size() >= kWriteChunk && !flush()) return -1;
    return static_cast<ssize_t>(size);
  }

  // httplib asks for both addresses at every request; they do not change while the connection lasts.
  void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOnce(true, remote_, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { addressOnce(false, local_, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  struct Address {
    bool known = false;
    std::string ip;
    int port = 0;
  };

  void addressOnce(bool peer, Address& address, std::string& ip, int& port) const {
    if (!address.known) {
      addressOf(fd_, peer, address.ip, address.port);
      address.known = true;
    }
    ip = address.ip;
    port = address.port;
  }

  // Waits for what OpenSSL asks for; false when it is not a wait or the deadline passes.
  bool waitAfter(int error, Clock::time_point deadline) const {
    if (error == SSL_ERROR_WANT_READ) return waitFor(fd_, POLLIN, deadline);
    if (error == SSL_ERROR_WANT_WRITE) return waitFor(fd_, POLLOUT, deadline);
    return false;
  }

  // Reads the next decrypted bytes: 1 when some arrived, 0 at the end of the stream, -1 on failure.
  int fill() {
    if (!flush()) return -1;
    // Decrypted into the thread's buffer and kept only as long as it is: a thousand connections waiting
    // between requests keep no buffers of their own size.
    thread_local char chunk[kReadChunk];
    input_.clear();
    position_ = 0;
    for (;;) {
      ERR_clear_error();
      const int got = SSL_read(ssl_, chunk, static_cast<int>(sizeof chunk));
      if (got > 0) {
        input_.assign(chunk, static_cast<std::size_t>(got));
        return 1;
      }
      const int error = SSL_get_error(ssl_, got);
      if (waitAfter(error, readDeadline_)) continue;
      input_.clear();
      if (error == SSL_ERROR_ZERO_RETURN) return 0;
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) failed_ = true;
      return -1;
    }
  }

  const int fd_;
  SSL* const ssl_;
  const ConnectionLimits& limits_;
  std::string input_;
  std::size_t position_ = 0;
  std::string output_;
  std::string head_;
  std::size_t headBytes_ = 0;
  Clock::time_point readDeadline_ = Clock::now();
  Clock::time_point writeDeadline_ = Clock::now();
  bool inHead_ = false;
  bool headOverflow_ = false;
  bool answering_ = false;
  bool closing_ = false;
  bool failed_ = false;
  mutable Address remote_;
  mutable Address local_;
};

}  // namespace

// One open connection: its socket, its TLS session and stream, and the stage it is in. A connection waiting
// for its next request holds no thread; it waits in the poller.
struct Connection {
  enum class Stage { Handshake, Waiting, Reading, Busy };

  Connection(std::uint64_t number, int socket, SSL* session, const ConnectionLimits& limits)
      : id(number), fd(socket), ssl(session), stream(socket, session, limits) {}
  ~Connection() {
    SSL_free(ssl);
    ::close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::uint64_t id;
  const int fd;
  SSL* const ssl;
  TlsStream stream;
  // Guarded by the list's mutex.
  Stage stage = Stage::Handshake;
  bool parked = false;      // in the poller, waiting for bytes
  bool registered = false;  // known to the poller
  Clock::time_point since = Clock::now();
  Clock::time_point deadline = Clock::now();  // a parked connection still waiting then is closed
  // Only the thread serving the connection touches these.
  Clock::time_point handshakeDeadline = Clock::now();
  bool secured = false;
  std::size_t served = 0;
};

using ConnectionPointer = std::shared_ptr<Connection>;

// The task queue of a listening server: a pool of threads that serve connections with bytes to read, a
// poller thread that watches the connections waiting between requests (and closes those past their
// deadline), and the list of open connections, so that a new connection past the limit can close the one
// idle longest and a stop can end the waiting ones at once.
class TlsHttpServer::Connections final : public httplib::TaskQueue {
 public:
  Connections(TlsHttpServer& server, const ConnectionLimits& limits) : server_(server), limits_(limits) {
    poller_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (poller_ < 0 || wake_ < 0) throw std::runtime_error("cannot watch connections: " + std::string(strerror(errno)));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeId;
    ::epoll_ctl(poller_, EPOLL_CTL_ADD, wake_, &event);
    pollerThread_ = std::thread([this] { poll(); });
  }

  ~Connections() override {
    shutdown();
    server_.connections_ = nullptr;
    ::close(wake_);
    ::close(poller_);
  }

  // Runs the task on a thread of the pool; a new thread starts when every thread is busy, up to the limit.
  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mutex_);
    push(std::move(fn));
  }

  // Ends every connection that waits for its client; those answering end after their answer.
  void shutdown() override {
    std::vector<ConnectionPointer> closing;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      for (auto entry = open_.begin(); entry != open_.end();) {
        Connection& connection = *entry->second;
        if (connection.parked) {
          closing.push_back(std::move(entry->second));
          entry = open_.erase(entry);
          continue;
        }
        if (connection.stage != Connection::Stage::Busy) ::shutdown(connection.fd, SHUT_RDWR);
        ++entry;
      }
      workAvailable_.notify_all();
    }
    for (const ConnectionPointer& connection : closing) sayGoodbye(*connection);
    closing.clear();
    const std::uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {
      // The poller looks at the stop at its next round anyway.
    }
    if (pollerThread_.joinable()) pollerThread_.join();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
  }

  // A new connection; null when the server is stopping. Past the limit, the one idle longest is closed.
  ConnectionPointer open(int fd, SSL* ssl) {
    ConnectionPointer evicted;
    ConnectionPointer connection;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return nullptr;
      if (open_.size() >= limits_.connections) evicted = takeLongestIdle();
      connection = std::make_shared<Connection>(nextId_++, fd, ssl, limits_);
      open_.emplace(connection->id, connection);
    }
    if (evicted) sayGoodbye(*evicted);
    return connection;
  }

  // Moves a connection to a stage; false when the server is stopping, so a connection does not go on.
  bool set(Connection& connection, Connection::Stage stage) {
    std::lock_guard<std::mutex> lock(mutex_);
    connection.stage = stage;
    connection.since = Clock::now();
    return !stopping_;
  }

  // Hands the connection to the poller until its socket has the events or the deadline passes; the
  // connection is served again on the pool then. False when it cannot wait (stopping, or the poller refused
  // it): the caller closes it.
  bool park(const ConnectionPointer& connection, short events, Clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    connection->stage = connection->secured ? Connection::Stage::Waiting : Connection::Stage::Handshake;
    connection->since = Clock::now();
    connection->deadline = deadline;
    epoll_event event{};
    event.events = (events == POLLOUT ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT | EPOLLRDHUP;
    event.data.u64 = connection->id;
    if (::epoll_ctl(poller_, connection->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, connection->fd, &event) != 0) {
      return false;
    }
    connection->registered = true;
    connection->parked = true;
    return true;
  }

  // Takes the connection off the list before it is closed, so no shutdown() can reach a number the system
  // has given again.
  void close(const Connection& connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(connection.id);
  }

  bool stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }

  // Sends close_notify to a connection that waits for its client, when that needs no waiting.
  static void sayGoodbye(Connection& connection) {
    if (!connection.secured) return;
    ERR_clear_error();
    SSL_shutdown(connection.ssl);
  }

 private:
  static constexpr std::uint64_t kWakeId = 0;
  static constexpr int kEventsPerRound = 256;
  // How often the poller looks for connections past their deadline.
  static constexpr auto kSweepEvery = std::chrono::milliseconds(200);

  void push(std::function<void()> task) {
    tasks_.push_back(std::move(task));
    if (tasks_.size() > idle_ && workers_.size() < limits_.threads) {
      workers_.emplace_back([this] { work(); });
    } else {
      workAvailable_.notify_one();
    }
  }

  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      workAvailable_.wait(lock, [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (tasks_.empty()) return;  // stopping, and nothing left to finish
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what the task held goes before the lock is taken again
      lock.lock();
    }
  }

  // Removes and returns the connection that has waited longest for its next request, if any does.
  ConnectionPointer takeLongestIdle() {
    auto oldest = open_.end();
    for (auto entry = open_.begin(); entry != open_.end(); ++entry) {
      const Connection& connection = *entry->second;
      if (connection.parked && connection.stage == Connection::Stage::Waiting &&
          (oldest == open_.end() || connection.since < oldest->second->since)) {
        oldest = entry;
      }
    }
    if (oldest == open_.end()) return nullptr;
    ConnectionPointer connection = std::move(oldest->second);
    open_.erase(oldest);
    return connection;
  }

  void poll();

  TlsHttpServer& server_;
  const ConnectionLimits limits_;
  std::mutex mutex_;
  std::condition_variable workAvailable_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  std::unordered_map<std::uint64_t, ConnectionPointer> open_;
  std::uint64_t nextId_ = 1;
  bool stopping_ = false;
  int poller_ = -1;
  int wake_ = -1;
  std::thread pollerThread_;
};

namespace {

// The connection this thread serves, which httplib's handlers reach through TlsHttpServer's static calls.
struct Serving {
  Connection* connection = nullptr;
  TlsHttpServer::Connections* connections = nullptr;
};
thread_local Serving serving;

}  // namespace

void TlsHttpServer::Connections::poll() {
  epoll_event events[kEventsPerRound];
  auto nextSweep = Clock::now() + kSweepEvery;
  for (;;) {
    const int ready = ::epoll_wait(poller_, events, kEventsPerRound, static_cast<int>(kSweepEvery.count()));
    std::vector<ConnectionPointer> expired;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      for (int index = 0; index < ready; ++index) {
        const std::uint64_t id = events[index].data.u64;  // copied: the event record is packed
        const auto entry = open_.find(id);
        if (entry == open_.end() || !entry->second->parked) continue;
        entry->second->parked = false;
        push([this, connection = entry->second] { server_.serve(connection); });
      }
      const auto now = Clock::now();
      if (now >= nextSweep) {
        nextSweep = now + kSweepEvery;
        for (auto entry = open_.begin(); entry != open_.end();) {
          if (entry->second->parked && entry->second->deadline <= now) {
            expired.push_back(std::move(entry->second));
            entry = open_.erase(entry);
          } else {
            ++entry;
          }
        }
      }
    }
    for (const ConnectionPointer& connection : expired) sayGoodbye(*connection);
  }
}

TlsHttpServer::TlsHttpServer(const std::string& certificateFile, const std::string& keyFile,
                             const ConnectionLimits& limits)
    : limits_(limits) {
  context_ = SSL_CTX_new(TLS_server_method());
  if (!context_) throw std::runtime_error("TLS cannot start: out of memory");
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  SSL_CTX_set_options(context_, SSL_OP_NO_RENEGOTIATION);
  // A connection waiting between requests gives its record buffers back: a fleet keeps thousands open.
  SSL_CTX_set_mode(context_,
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // A request's record comes in one read, not a read of its header and another of the rest; what is read
  // ahead of a record waits in OpenSSL, which is why "bytes waiting" asks it (SSL_has_pending) too.
  SSL_CTX_set_read_ahead(context_, 1);
  if (SSL_CTX_use_certificate_chain_file(context_, certificateFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context_) != 1) {
    SSL_CTX_free(context_);
    throw std::runtime_error("TLS cannot start with the server certificate " + certificateFile);
  }
  // Every open connection is a file: let the process open as many as the system allows it, and keep the
  // number of connections below that, with room for the database, certificates and logs.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    if (files.rlim_cur < files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &files);
      ::getrlimit(RLIMIT_NOFILE, &files);
    }
    constexpr rlim_t kSpareFiles = 64;
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur > kSpareFiles * 2) {
      limits_.connections = std::min<std::size_t>(limits_.connections, files.rlim_cur - kSpareFiles);
    }
  }
  // What httplib announces in its Keep-Alive header.
  set_keep_alive_max_count(limits_.requestsPerConnection);
  set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.idle).count());
  new_task_queue = [this] {
    connections_ = new Connections(*this, limits_);
    return connections_;
  };
}

TlsHttpServer::~TlsHttpServer() { SSL_CTX_free(context_); }

void TlsHttpServer::widenBacklog(int backlog) {
  const socket_t sock = svr_sock_;
  if (sock != INVALID_SOCKET) ::listen(sock, backlog);
}

void TlsHttpServer::setLogger(httplib::Logger logger) {
  logger_ = logger;
  set_logger(std::move(logger));
}

void TlsHttpServer::headRead() {
  if (!serving.connection) return;
  serving.connection->stream.headRead();
  serving.connections->set(*serving.connection, Connection::Stage::Busy);
}

void TlsHttpServer::closeAfterAnswer() {
  if (serving.connection) serving.connection->stream.closeAfterAnswer();
}

bool TlsHttpServer::headTooLarge() { return serving.connection && serving.connection->stream.headOverflowed(); }

std::string TlsHttpServer::headStart() {
  return serving.connection ? serving.connection->stream.headStart() : std::string();
}

void TlsHttpServer::sendAnswer() {
  if (serving.connection) serving.connection->stream.flush();
}

// A new connection: it joins the list and its handshake begins on this thread of the pool.
bool TlsHttpServer::process_and_close_socket(socket_t sock) {
  const int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
  SSL* ssl = SSL_new(context_);
  if (!ssl || SSL_set_fd(ssl, sock) != 1) {
    SSL_free(ssl);
    ::close(sock);
    return false;
  }
  ConnectionPointer connection = connections_->open(sock, ssl);
  if (!connection) {
    SSL_free(ssl);
    ::close(sock);
    return false;
  }
  connection->handshakeDeadline = Clock::now() + limits_.handshake;
  serve(connection);
  return true;
}

// Takes the connection as far as the bytes that have arrived allow: the handshake, then every request
// that is here; then it waits in the poller again, or ends.
void TlsHttpServer::serve(const ConnectionPointer& connection) {
  Connections& connections = *connections_;
  TlsStream& stream = connection->stream;
  serving = {connection.get(), &connections};
  bool keep = true;
  bool linger = false;
  if (!connection->secured) {
    short events = POLLIN;
    const int step = stream.handshakeStep(events);
    if (step > 0) connection->secured = true;
    // The first request most likely follows in a moment: the poller hands it over once it is here, unless
    // it came with the end of the handshake and waits in OpenSSL already. Once parked, the connection is the
    // poller's: this thread no longer touches it.
    if (step < 0) {
      keep = false;
    } else if (step == 0 || !stream.inputWaiting()) {
      const auto deadline = step == 0 ? connection->handshakeDeadline : Clock::now() + limits_.idle;
      keep = connections.park(connection, step == 0 ? events : POLLIN, deadline);
      if (keep) {
        serving = Serving();
        return;
      }
    }
  }
  if (keep) {
    for (;;) {
      if (!connections.set(*connection, Connection::Stage::Reading)) {
        keep = false;
        break;
      }
      stream.beginRequest();
      const bool last = ++connection->served == limits_.requestsPerConnection || connections.stopping();
      bool closed = false;
      const bool ok = process_request(stream, last, closed, [connection](httplib::Request& request) {
        request.ssl = connection->ssl;
      });
      if (stream.headOverflowed() && !stream.answered()) answerOversizedHead(stream);
      const bool sent = stream.flush();
      if (!ok || !sent || closed || last || stream.closing() || stream.headOverflowed()) {
        linger = stream.closing() || stream.headOverflowed();
        keep = false;
        break;
      }
      // A busy client's next request comes within a moment: waiting for it here for a little while spares
      // the hand-over through the poller (two thread wake-ups) for every request.
      if (stream.inputWaiting() || waitFor(connection->fd, POLLIN, Clock::now() + kKeepServing)) continue;
      keep = connections.park(connection, POLLIN, Clock::now() + limits_.idle);
      break;
    }
  }
  if (!keep) {
    if (connection->secured) stream.finish(linger);
    connections.close(*connection);
  }
  serving = Serving();
}

void TlsHttpServer::answerOversizedHead(httplib::Stream& stream) {
  const std::string body = "{\"code\":431,\"message\":\"The request head is too large\"}";
  const std::string answer =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  stream.write(answer.data(), answer.size());
  if (!logger_) return;
  httplib::Request request;
  httplib::Response response;
  response.status = 431;
  logger_(request, response);
}

}  // namespace devcloud
