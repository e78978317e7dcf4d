#include "connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sched.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace devcloud {
namespace {

// How much of a request is kept for the log of one whose line did not parse.
constexpr std::size_t kHeadCapture = 256;
// After a refusal, the rest the client sent is read away for this long before closing, so the close does
// not reset the connection before the client has read the answer.
constexpr auto kLinger = std::chrono::milliseconds(1000);
constexpr std::size_t kMaxLingerBytes = 256 * 1024;
// How long a thread that has answered waits for the same connection's next request before it hands the
// connection to the poller: a busy client's next request comes within a moment, and waiting for it here
// spares the hand-over (two thread wake-ups) for every request.
constexpr auto kKeepServing = std::chrono::milliseconds(2);

// The index under which a TLS session points to the request its connection serves.
int servedIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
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

// A JSON text needs no escaping for the fixed reasons this layer gives.
std::string refusalBody(int status, const char* reason) {
  return "{\"code\":" + std::to_string(status) + ",\"message\":\"" + reason + "\"}";
}

// The head's lines as an httplib request: method, target, path and header fields.
httplib::Request headOf(const Framing& framing, std::string_view head) {
  httplib::Request request;
  request.method = framing.method;
  request.target = framing.target;
  request.path = framing.target.substr(0, framing.target.find('?'));
  std::size_t position = head.find("\r\n");
  while (position != std::string_view::npos && position + 4 <= head.size()) {
    position += 2;
    const std::size_t end = head.find("\r\n", position);
    const std::string_view line = head.substr(position, end - position);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      request.headers.emplace(std::string(line.substr(0, colon)), std::string(value));
    }
    position = end;
  }
  return request;
}

// A complete request as httplib's stream: read from the bytes that arrived, written into the
// connection's output, which leaves when the request has been answered (or at sendAnswer()).
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(std::string_view request, std::string& output, const Connection& connection)
      : request_(request), output_(output), connection_(connection) {}

  bool is_readable() const override { return position_ < request_.size(); }
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, size_t size) override {
    const std::size_t count = std::min(size, request_.size() - position_);
    // httplib reads a head one byte at a time.
    if (count == 1) {
      *ptr = request_[position_++];
      return 1;
    }
    std::memcpy(ptr, request_.data() + position_, count);
    position_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    output_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = connection_.address;
    port = connection_.port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = connection_.localAddress;
    port = connection_.localPort;
  }
  socket_t socket() const override { return connection_.fd; }

 private:
  const std::string_view request_;
  std::size_t position_ = 0;
  std::string& output_;
  const Connection& connection_;
};

// The request a connection serves, while httplib has it; reached from the request through its session.
class Served final : public ServedRequest {
 public:
  Served(Connection& connection, std::string_view request) : connection_(connection), request_(request) {
    SSL_set_ex_data(connection_.ssl, servedIndex(), static_cast<ServedRequest*>(this));
  }
  ~Served() { SSL_set_ex_data(connection_.ssl, servedIndex(), nullptr); }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  void closeAfterAnswer() override { closing_ = true; }
  std::string headStart() const override { return std::string(request_.substr(0, kHeadCapture)); }
  void sendAnswer() override { connection_.stream.send(); }
  bool closing() const { return closing_; }

 private:
  Connection& connection_;
  const std::string_view request_;
  bool closing_ = false;
};

// The reason phrases httplib gives its status lines.
const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 507:
      return "Insufficient Storage";
    default:
      return "Internal Server Error";
  }
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Calls each(name, value) for the head's header lines, the value without the spaces around it, until it
// returns false.
template <class Each>
void forEachField(std::string_view head, const Each& each) {
  std::size_t position = head.find("\r\n");
  while (position != std::string_view::npos && position + 4 <= head.size()) {
    position += 2;
    const std::size_t end = head.find("\r\n", position);
    const std::string_view line = head.substr(position, end - position);
    position = end;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (!each(line.substr(0, colon), value)) return;
  }
}

// Whether httplib would read the request plainly, as the direct handler does: HTTP/1.1, one of the methods
// with handlers, a path it decodes to the same text (its patterns match no line break; more than one query
// is a bad request to it), a body by its length or none, and no field it acts on beyond the two the handler
// reads (it decodes percent escapes in field values, decompresses, compresses answers, answers ranges,
// takes forms apart and holds a form's body to a limit of its own).
bool readPlainly(const Framing& framing, std::string_view head) {
  if (!framing.edits.empty()) return false;
  const std::string_view& method = framing.method;
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE" && method != "PATCH") return false;
  const std::string_view line = head.substr(0, head.find("\r\n"));
  if (line.size() < 9 || line.substr(line.size() - 9) != " HTTP/1.1") return false;
  const std::string& target = framing.target;
  // httplib drops a fragment from the target (a client should send none) before it routes the request.
  if (target.find('#') != std::string::npos) return false;
  const std::size_t query = target.find('?');
  if (query != std::string::npos && target.find('?', query + 1) != std::string::npos) return false;
  for (std::size_t at = target.find('%'); at != std::string::npos; at = target.find('%', at + 1)) {
    if (at + 1 < target.size() && (target[at + 1] == '0' || target[at + 1] == 'u' || target[at + 1] == 'U')) {
      return false;
    }
  }
  bool plain = true;
  forEachField(head, [&plain](std::string_view name, std::string_view value) {
    if (sameName(name, "Transfer-Encoding") || sameName(name, "Content-Encoding") ||
        sameName(name, "Accept-Encoding") || sameName(name, "Range") ||
        (sameName(name, "Content-Type") &&
         (value.rfind("multipart/form-data", 0) == 0 || value.rfind("application/x-www-form-urlencoded", 0) == 0)) ||
        ((sameName(name, "Authorization") || sameName(name, "Connection")) &&
         value.find('%') != std::string_view::npos)) {
      plain = false;
    }
    return plain;
  });
  return plain;
}

bool readableWithin(int fd, std::chrono::milliseconds wait) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(wait.count())) > 0;
}

// A busy client's next request is spun for this long before the thread sleeps on it: on a virtual machine
// a thread put to sleep and woken takes longer to run again (30 us and more) than such a client takes to
// send it, and that wait is most of the time between its answers.
constexpr auto kSpinForNext = std::chrono::microseconds(200);
// Threads spinning for a next request now, and how many may: a few, so that a crowd of busy clients leaves
// the processors to the work itself; none where the process may run on only one or two processors.
std::atomic<unsigned> spinningForNext{0};
unsigned spinnersForNextAllowed() {
  static const unsigned allowed = [] {
    cpu_set_t usable;
    const unsigned processors = sched_getaffinity(0, sizeof usable, &usable) == 0
                                    ? static_cast<unsigned>(CPU_COUNT(&usable))
                                    : std::thread::hardware_concurrency();
    return processors > 2 ? std::max(1u, processors / 8) : 0u;
  }();
  return allowed;
}

// Whether the connection's next request arrives within the wait. A connection whose last request came
// within the spin is spun for first, when a spinner's place is free.
bool nextRequestWithin(Connection& connection, std::chrono::milliseconds wait) {
  const auto start = Clock::now();
  bool ready = false;
  if (connection.busyPeer && spinningForNext.fetch_add(1, std::memory_order_relaxed) < spinnersForNextAllowed()) {
    const auto until = start + kSpinForNext;
    do {
      pollfd entry{connection.fd, POLLIN, 0};
      ready = ::poll(&entry, 1, 0) > 0;
    } while (!ready && Clock::now() < until);
    spinningForNext.fetch_sub(1, std::memory_order_relaxed);
  } else if (connection.busyPeer) {
    spinningForNext.fetch_sub(1, std::memory_order_relaxed);
  }
  if (!ready) ready = readableWithin(connection.fd, wait);
  connection.busyPeer = ready && Clock::now() - start < kSpinForNext;
  return ready;
}

}  // namespace

DirectExchange::DirectExchange(Connection& connection, std::string_view head, std::string_view body,
                               const std::string& keepAlive, bool last)
    : connection_(connection), head_(head), keepAlive_(keepAlive), last_(last) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const std::size_t first = line.find(' ');
  const std::size_t second = line.find(' ', first + 1);
  method_ = line.substr(0, first);
  target_ = line.substr(first + 1, second - first - 1);
  if (method_ != "GET") body_ = body;
  closes_ = header("Connection") == "close";
}

const std::string& DirectExchange::peer() const { return connection_.address; }

std::string_view DirectExchange::header(std::string_view name) const {
  std::string_view found;
  forEachField(head_, [&](std::string_view field, std::string_view value) {
    // httplib keeps no field whose value is empty.
    if (value.empty() || !sameName(field, name)) return true;
    found = value;
    return false;
  });
  return found;
}

void DirectExchange::answer(int status, std::string_view json, bool asksForBearer) {
  std::string& output = connection_.stream.output();
  const bool closing = closes_ || last_;
  char number[16];
  output += "HTTP/1.1 ";
  output.append(number, static_cast<std::size_t>(std::snprintf(number, sizeof number, "%d", status)));
  output += ' ';
  output += reasonPhrase(status);
  output += "\r\n";
  // httplib writes its fields in the order of their names, whatever their case.
  if (closing) output += "Connection: close\r\n";
  output += "Content-Length: ";
  output.append(number, static_cast<std::size_t>(std::snprintf(number, sizeof number, "%zu", json.size())));
  output += "\r\n";
  if (!json.empty()) output += "Content-Type: application/json\r\n";
  if (!closing) output += keepAlive_;
  if (asksForBearer) output += "WWW-Authenticate: Bearer\r\n";
  output += "\r\n";
  output += json;
  if (closing || refused_) {
    connection_.closeAfterAnswer = true;
    connection_.linger = refused_;
  }
  connection_.stream.send();
}

ServedRequest* ServedRequest::of(const httplib::Request& request) {
  return request.ssl ? static_cast<ServedRequest*>(SSL_get_ex_data(request.ssl, servedIndex())) : nullptr;
}

// httplib's task queue of a listening server: the poller, which serves the connections on its threads.
class TlsHttpServer::Queue final : public httplib::TaskQueue {
 public:
  Queue(TlsHttpServer& server, const PollerLimits& limits)
      : server_(server), poller_(limits, [this](const ConnectionPointer& connection) { server_.serve(connection); }) {}
  ~Queue() override {
    poller_.stop();
    server_.queue_ = nullptr;
  }
  void enqueue(std::function<void()> fn) override { poller_.run(std::move(fn)); }
  void shutdown() override { poller_.stop(); }
  Poller& poller() { return poller_; }

 private:
  TlsHttpServer& server_;
  Poller poller_;
};

TlsHttpServer::TlsHttpServer(const std::string& certificateFile, const std::string& keyFile,
                             const ConnectionLimits& limits)
    : limits_(limits) {
  context_ = SSL_CTX_new(TLS_server_method());
  if (!context_) throw std::runtime_error("TLS cannot start: out of memory");
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  // A peer that closes without close_notify has simply ended; what it sent before still counts.
  SSL_CTX_set_options(context_, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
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
      limits_.pool.connections = std::min<std::size_t>(limits_.pool.connections, files.rlim_cur - kSpareFiles);
    }
  }
  // What httplib announces in its Keep-Alive header.
  set_keep_alive_max_count(limits_.requestsPerConnection);
  set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.steps.idle).count());
  keepAlive_ = "Keep-Alive: timeout=" + std::to_string(keep_alive_timeout_sec_) +
               ", max=" + std::to_string(keep_alive_max_count_) + "\r\n";
  new_task_queue = [this] {
    Queue* queue = new Queue(*this, limits_.pool);
    queue_ = queue;
    return queue;
  };
}

TlsHttpServer::~TlsHttpServer() { SSL_CTX_free(context_); }

bool TlsHttpServer::listenUntilStopped() {
  const bool served = listen_after_bind();
  // When accepting failed, httplib closed the socket itself: no later stop may close that number again.
  svr_sock_ = INVALID_SOCKET;
  return served;
}

void TlsHttpServer::stopListening() {
  // httplib's loop runs while the socket is valid: taken before the loop begins, the loop never runs.
  const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock == INVALID_SOCKET) return;
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

void TlsHttpServer::widenBacklog(int backlog) {
  const socket_t sock = svr_sock_;
  if (sock != INVALID_SOCKET) ::listen(sock, backlog);
}

void TlsHttpServer::setLogger(httplib::Logger logger) {
  logger_ = logger;
  set_logger(std::move(logger));
}

void TlsHttpServer::setHeadCheck(HeadCheck check) { headCheck_ = std::move(check); }

void TlsHttpServer::setDirectHandler(DirectHandler handler) { directHandler_ = std::move(handler); }

std::size_t TlsHttpServer::openConnections() const {
  Queue* queue = queue_;
  return queue ? queue->poller().openConnections() : 0;
}

// A new connection: it joins the list and its handshake begins on this thread of the pool.
bool TlsHttpServer::process_and_close_socket(socket_t sock) {
  const int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
  Queue* queue = queue_;
  SSL* ssl = queue ? SSL_new(context_) : nullptr;
  if (!ssl || SSL_set_fd(ssl, sock) != 1) {
    SSL_free(ssl);
    ::close(sock);
    return false;
  }
  std::string peer;
  int port = 0;
  addressOf(sock, true, peer, port);
  ConnectionPointer connection = queue->poller().open(sock, ssl, peer, limits_.steps);
  if (!connection) {
    SSL_free(ssl);
    ::close(sock);
    return false;
  }
  connection->port = port;
  addressOf(sock, false, connection->localAddress, connection->localPort);
  serve(connection);
  return true;
}

void TlsHttpServer::park(const ConnectionPointer& connection, bool forWriting, Standing standing) {
  Poller& poller = queue_.load()->poller();
  const Clock::time_point deadline = connection->lingering ? connection->lingerUntil : connection->stream.deadline();
  if (!poller.park(connection, forWriting, standing, deadline)) {
    connection->stream.sayGoodbye();
    poller.close(*connection);
  }
}

void TlsHttpServer::serve(const ConnectionPointer& pointer) {
  Connection& connection = *pointer;
  TlsStream& stream = connection.stream;
  if (connection.lingering) return linger(pointer);
  if (!stream.secured()) {
    const TlsStream::Progress progress = stream.handshake();
    if (progress == TlsStream::Progress::WantRead || progress == TlsStream::Progress::WantWrite) {
      return park(pointer, progress == TlsStream::Progress::WantWrite, Standing::Handshake);
    }
    if (progress != TlsStream::Progress::Done) return end(pointer);
    queue_.load()->poller().secured(connection);
  }
  bool answered = false;
  for (;;) {
    if (stream.outputPending()) {
      const TlsStream::Progress progress = stream.send();
      if (progress == TlsStream::Progress::WantRead || progress == TlsStream::Progress::WantWrite) {
        return park(pointer, progress == TlsStream::Progress::WantWrite, Standing::Unfinished);
      }
      if (progress != TlsStream::Progress::Done) return end(pointer);
    }
    if (connection.closeAfterAnswer) return end(pointer);
    const TlsStream::Progress progress = stream.receive();
    if (progress == TlsStream::Progress::Failed) return end(pointer);
    const Framing& request = stream.request();
    if (request.state == Framing::State::Refused) {
      httplib::Request head;
      head.method = request.method;
      head.target = request.target;
      httplib::Response response;
      response.status = request.status;
      response.set_content(refusalBody(request.status, request.reason), "application/json");
      refuse(connection, head, response);
      continue;
    }
    if (request.state == Framing::State::Complete) {
      answer(connection);
      answered = true;
      continue;
    }
    if (request.headEnd > 0 && !connection.headChecked) {
      checkHead(connection);
      continue;
    }
    if (progress == TlsStream::Progress::Ended) return end(pointer);
    if (progress == TlsStream::Progress::Done || stream.inputPending()) continue;
    if (progress == TlsStream::Progress::WantWrite) return park(pointer, true, Standing::Unfinished);
    Poller& poller = queue_.load()->poller();
    if (answered && stream.inputEmpty() && !poller.workWaiting() && nextRequestWithin(connection, kKeepServing)) {
      answered = false;
      continue;
    }
    if (stream.inputEmpty()) stream.releaseBuffers();
    return park(pointer, false,
                !stream.inputEmpty()   ? Standing::Unfinished
                : connection.served > 0 ? Standing::Kept
                                        : Standing::Fresh);
  }
}

void TlsHttpServer::answer(Connection& connection) {
  TlsStream& stream = connection.stream;
  const Framing& framing = stream.request();
  // An interim "100 Continue" was this layer's to send (or needless, the body being here): httplib, which
  // would send one now, does not see the expectation; nor a coding in capitals, which it would not know.
  std::string edited;
  std::string_view bytes = stream.requestBytes();
  if (!framing.edits.empty()) {
    std::size_t from = 0;
    for (const Framing::Edit& edit : framing.edits) {
      edited.append(bytes.substr(from, edit.offset - from));
      edited.append(edit.replacement);
      from = edit.offset + edit.length;
    }
    edited.append(bytes.substr(from));
    bytes = edited;
  }
  const bool last = ++connection.served == limits_.requestsPerConnection || queue_.load()->poller().stopping();
  const Poller::Answering answering(queue_.load()->poller());
  if (framing.edits.empty() && answerDirectly(connection, last)) {
    stream.finishRequest();
    connection.headChecked = false;
    return;
  }
  bool closed = false;
  bool ok = false;
  bool closing = false;
  bool parsed = false;
  {
    Served served(connection, bytes);
    RequestStream input(bytes, stream.output(), connection);
    ok = process_request(input, last, closed, [&connection, &parsed](httplib::Request& request) {
      request.ssl = connection.ssl;
      parsed = true;
    });
    // A request httplib refused before it was set up (its framing here let it through) ends the
    // connection like every refused head.
    closing = served.closing() || !parsed;
  }
  stream.finishRequest();
  connection.headChecked = false;
  if (!ok || closed || last || closing) {
    connection.closeAfterAnswer = true;
    connection.linger = closing;
  }
}

bool TlsHttpServer::answerDirectly(Connection& connection, bool last) {
  TlsStream& stream = connection.stream;
  const Framing& framing = stream.request();
  if (!directHandler_) return false;
  const std::string_view bytes = stream.requestBytes();
  const std::string_view head = bytes.substr(0, framing.headEnd);
  if (!readPlainly(framing, head)) return false;
  DirectExchange exchange(connection, head, bytes.substr(framing.headEnd), keepAlive_, last);
  return directHandler_(exchange);
}

void TlsHttpServer::checkHead(Connection& connection) {
  connection.headChecked = true;
  TlsStream& stream = connection.stream;
  const Framing& framing = stream.request();
  if (headCheck_) {
    httplib::Request head = headOf(framing, stream.received().substr(0, framing.headEnd));
    httplib::Response response;
    if (!headCheck_(head, response)) return refuse(connection, head, response);
  }
  if (framing.expectsContinue) {
    stream.output() += "HTTP/1.1 100 Continue\r\n\r\n";
  }
}

void TlsHttpServer::refuse(Connection& connection, const httplib::Request& request, httplib::Response& response) {
  TlsStream& stream = connection.stream;
  std::string answer =
      "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) answer += name + ": " + value + "\r\n";
  answer += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
  answer += response.body;
  stream.output() += answer;
  connection.closeAfterAnswer = true;
  connection.linger = true;
  if (!logger_) return;
  Served served(connection, stream.received());
  httplib::Request logged = request;
  logged.ssl = connection.ssl;
  logger_(logged, response);
}

void TlsHttpServer::end(const ConnectionPointer& connection) {
  TlsStream& stream = connection->stream;
  stream.sayGoodbye();
  if (connection->linger && stream.secured() && !connection->lingering) {
    // Closing with unread input would reset the connection under the answer.
    ::shutdown(connection->fd, SHUT_WR);
    connection->lingering = true;
    connection->lingerUntil = Clock::now() + kLinger;
    return park(connection, false, Standing::Closing);
  }
  queue_.load()->poller().close(*connection);
}

void TlsHttpServer::linger(const ConnectionPointer& connection) {
  char sink[4096];
  for (;;) {
    const ssize_t got = ::recv(connection->fd, sink, sizeof sink, 0);
    if (got > 0) {
      connection->drained += static_cast<std::size_t>(got);
      if (connection->drained < kMaxLingerBytes) continue;
    } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Clock::now() < connection->lingerUntil) {
      return park(connection, false, Standing::Closing);
    } else if (got < 0 && errno == EINTR) {
      continue;
    }
    queue_.load()->poller().close(*connection);
    return;
  }
}

}  // namespace devcloud
