#include "connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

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

  bool handshake() {
    const auto deadline = Clock::now() + limits_.handshake;
    for (;;) {
      ERR_clear_error();
      const int result = SSL_accept(ssl_);
      if (result == 1) return true;
      if (!waitAfter(SSL_get_error(ssl_, result), deadline)) return false;
    }
  }

  // True when the next request has begun to arrive before the deadline.
  bool awaitRequest(Clock::time_point deadline) {
    if (position_ < input_.size() || SSL_pending(ssl_) > 0) return true;
    return waitFor(fd_, POLLIN, deadline);
  }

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
    return position_ < input_.size() || SSL_pending(ssl_) > 0 || waitFor(fd_, POLLIN, readDeadline_);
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
      head_.append(input_, position_, std::min(count, kHeadCapture - std::min(head_.size(), kHeadCapture)));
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

  void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  // Waits for what OpenSSL asks for; false when it is not a wait or the deadline passes.
  bool waitAfter(int error, Clock::time_point deadline) const {
    if (error == SSL_ERROR_WANT_READ) return waitFor(fd_, POLLIN, deadline);
    if (error == SSL_ERROR_WANT_WRITE) return waitFor(fd_, POLLOUT, deadline);
    return false;
  }

  // Reads the next decrypted bytes: 1 when some arrived, 0 at the end of the stream, -1 on failure.
  int fill() {
    if (!flush()) return -1;
    input_.resize(kReadChunk);
    position_ = 0;
    for (;;) {
      ERR_clear_error();
      const int got = SSL_read(ssl_, input_.data(), static_cast<int>(input_.size()));
      if (got > 0) {
        input_.resize(static_cast<std::size_t>(got));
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
};

}  // namespace

// The task queue of a listening server: one thread per connection, and the list of open connections, so
// that a new connection can close the one idle longest and a stop can end the waiting ones at once.
class TlsHttpServer::Connections final : public httplib::TaskQueue {
 public:
  enum class State { Reading, Waiting, Busy };

  struct Entry {
    int fd;
    State state;
    Clock::time_point since;
    bool evicted;
  };

  Connections(TlsHttpServer& server, const ConnectionLimits& limits) : server_(server), limits_(limits) {}

  ~Connections() override {
    shutdown();
    server_.connections_ = nullptr;
  }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lock(mutex_);
    reap();
    if (open_.size() >= limits_.connections) evictLongestIdle();
    changed_.wait(lock, [&] { return running_ < limits_.threads; });
    ++running_;
    threads_.emplace_back();
    auto self = std::prev(threads_.end());
    self->thread = std::thread([this, fn = std::move(fn), self] {
      fn();
      std::lock_guard<std::mutex> done(mutex_);
      self->done = true;
      --running_;
      changed_.notify_all();
    });
  }

  // Ends every connection that waits for its client; those answering end after their answer.
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      for (Entry& entry : open_) {
        if (entry.state != State::Busy) ::shutdown(entry.fd, SHUT_RDWR);
      }
    }
    for (Worker& worker : threads_) {
      if (worker.thread.joinable()) worker.thread.join();
    }
    threads_.clear();
  }

  std::list<Entry>::iterator open(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.push_back({fd, State::Reading, Clock::now(), false});
    return std::prev(open_.end());
  }

  // False when the server is stopping, so a connection does not start to wait.
  bool set(std::list<Entry>::iterator entry, State state) {
    std::lock_guard<std::mutex> lock(mutex_);
    entry->state = state;
    entry->since = Clock::now();
    return !stopping_ && !entry->evicted;
  }

  // Called before the socket is closed, so no shutdown() can reach a number the system has given again.
  void close(std::list<Entry>::iterator entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(entry);
  }

  bool stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };

  void reap() {
    for (auto worker = threads_.begin(); worker != threads_.end();) {
      if (!worker->done) {
        ++worker;
        continue;
      }
      worker->thread.join();
      worker = threads_.erase(worker);
    }
  }

  void evictLongestIdle() {
    Entry* oldest = nullptr;
    for (Entry& entry : open_) {
      if (entry.state == State::Waiting && !entry.evicted && (!oldest || entry.since < oldest->since)) oldest = &entry;
    }
    if (!oldest) return;
    oldest->evicted = true;
    ::shutdown(oldest->fd, SHUT_RDWR);
  }

  TlsHttpServer& server_;
  const ConnectionLimits limits_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Worker> threads_;
  std::list<Entry> open_;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

namespace {

// The connection this thread serves, which httplib's handlers reach through TlsHttpServer's static calls.
struct Serving {
  TlsStream* stream = nullptr;
  TlsHttpServer::Connections* connections = nullptr;
  std::list<TlsHttpServer::Connections::Entry>::iterator entry;
};
thread_local Serving serving;

}  // namespace

TlsHttpServer::TlsHttpServer(const std::string& certificateFile, const std::string& keyFile,
                             const ConnectionLimits& limits)
    : limits_(limits) {
  context_ = SSL_CTX_new(TLS_server_method());
  if (!context_) throw std::runtime_error("TLS cannot start: out of memory");
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  SSL_CTX_set_options(context_, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(context_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(context_, certificateFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context_) != 1) {
    SSL_CTX_free(context_);
    throw std::runtime_error("TLS cannot start with the server certificate " + certificateFile);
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
  if (!serving.stream) return;
  serving.stream->headRead();
  serving.connections->set(serving.entry, Connections::State::Busy);
}

void TlsHttpServer::closeAfterAnswer() {
  if (serving.stream) serving.stream->closeAfterAnswer();
}

bool TlsHttpServer::headTooLarge() { return serving.stream && serving.stream->headOverflowed(); }

std::string TlsHttpServer::headStart() { return serving.stream ? serving.stream->headStart() : std::string(); }

bool TlsHttpServer::process_and_close_socket(socket_t sock) {
  Connections& connections = *connections_;
  const auto entry = connections.open(sock);
  const int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);

  SSL* ssl = SSL_new(context_);
  bool ok = ssl && SSL_set_fd(ssl, sock) == 1;
  if (ok) {
    TlsStream stream(sock, ssl, limits_);
    serving = {&stream, &connections, entry};
    const bool secured = stream.handshake();
    ok = secured;
    for (std::size_t served = 0; ok && served < limits_.requestsPerConnection; ++served) {
      if (!connections.set(entry, Connections::State::Waiting) || !stream.awaitRequest(Clock::now() + limits_.idle) ||
          !connections.set(entry, Connections::State::Reading)) {
        break;
      }
      stream.beginRequest();
      const bool last = served + 1 == limits_.requestsPerConnection || connections.stopping();
      bool closed = false;
      ok = process_request(stream, last, closed, [ssl](httplib::Request& request) { request.ssl = ssl; });
      if (stream.headOverflowed() && !stream.answered()) answerOversizedHead(stream);
      ok = stream.flush() && ok;
      if (closed || last || stream.closing() || stream.headOverflowed()) break;
    }
    if (secured) stream.finish(stream.closing() || stream.headOverflowed());
    serving = Serving();
  }
  connections.close(entry);
  SSL_free(ssl);
  ::close(sock);
  return ok;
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
