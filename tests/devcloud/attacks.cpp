#include "attacks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

namespace attacks {
namespace {

constexpr std::size_t kThreads = 4;
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr int kPipelined = 50;

const std::string kProbe = "GET /v1/api/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
// The log-in route takes no token: its body is waited for.
const std::string kHeldBody =
    "POST /v1/api/auth/token HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Content-Length: 1000\r\n\r\n";
const std::string kChunkedNoBody =
    "POST /v1/api/auth/token HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Transfer-Encoding: chunked\r\n\r\n";

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {Kind::HeldBody,  Kind::ChunkedNoBody, Kind::UnreadAnswers,
                                        Kind::SlowHead,  Kind::HalfHandshake, Kind::SilentConnect};
  return all;
}

const char* nameOf(Kind kind) {
  switch (kind) {
    case Kind::HeldBody:
      return "body held";
    case Kind::ChunkedNoBody:
      return "chunked, no body";
    case Kind::UnreadAnswers:
      return "unread pipelined answers";
    case Kind::SlowHead:
      return "one head byte a second";
    case Kind::HalfHandshake:
      return "half handshakes";
    case Kind::SilentConnect:
      return "silent connects";
  }
  return "?";
}

Attack::Attack(Kind kind, int port, std::size_t count, bool reopen)
    : kind_(kind), port_(port), reopen_(reopen), peers_(count) {
  std::signal(SIGPIPE, SIG_IGN);
  context_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
  const std::size_t each = (count + kThreads - 1) / kThreads;
  for (std::size_t first = 0; first < count; first += each) {
    threads_.emplace_back([this, first, last = std::min(count, first + each)] { run(first, last); });
  }
}

Attack::~Attack() {
  stopping_ = true;
  for (std::thread& thread : threads_) thread.join();
  for (Peer& peer : peers_) shut(peer);
  SSL_CTX_free(context_);
}

std::size_t Attack::waitUntilOpen(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (tried_ < peers_.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return opened_;
}

void Attack::shut(Peer& peer) {
  if (peer.ssl) SSL_free(peer.ssl);
  if (peer.fd >= 0) ::close(peer.fd);
  peer = Peer();
}

bool Attack::open(Peer& peer) {
  peer.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval timeout{2, 0};
  ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(peer.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::connect(peer.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    shut(peer);
    return false;
  }
  if (kind_ == Kind::SilentConnect) return true;
  peer.ssl = SSL_new(context_);
  SSL_set_fd(peer.ssl, peer.fd);
  if (kind_ == Kind::HalfHandshake) {
    // The ClientHello leaves; the server's answer is never read.
    ::fcntl(peer.fd, F_SETFL, ::fcntl(peer.fd, F_GETFL) | O_NONBLOCK);
    ERR_clear_error();
    SSL_connect(peer.ssl);
    return true;
  }
  ERR_clear_error();
  if (SSL_connect(peer.ssl) != 1) {
    shut(peer);
    return false;
  }
  std::string first;
  if (kind_ == Kind::HeldBody) first = kHeldBody;
  if (kind_ == Kind::ChunkedNoBody) first = kChunkedNoBody;
  for (int index = 0; kind_ == Kind::UnreadAnswers && index < kPipelined; ++index) first += kProbe;
  if (!first.empty() && SSL_write(peer.ssl, first.data(), static_cast<int>(first.size())) <= 0) {
    shut(peer);
    return false;
  }
  return true;
}

void Attack::run(std::size_t first, std::size_t last) {
  for (std::size_t index = first; index < last && !stopping_; ++index) {
    if (open(peers_[index])) ++opened_;
    ++tried_;
  }
  auto nextByte = std::chrono::steady_clock::now();
  std::vector<pollfd> watched;
  while (!stopping_) {
    std::this_thread::sleep_for(kTick);
    const bool byteDue = kind_ == Kind::SlowHead && std::chrono::steady_clock::now() >= nextByte;
    if (byteDue) nextByte += std::chrono::seconds(1);
    watched.clear();
    for (std::size_t index = first; index < last; ++index) {
      watched.push_back(pollfd{peers_[index].fd, POLLRDHUP, 0});
    }
    ::poll(watched.data(), watched.size(), 0);
    for (std::size_t index = first; index < last && !stopping_; ++index) {
      Peer& peer = peers_[index];
      bool gone = peer.fd < 0 || (watched[index - first].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
      if (!gone && byteDue) {
        const char byte = kProbe[peer.sent % kProbe.size()];
        gone = SSL_write(peer.ssl, &byte, 1) != 1;
        ++peer.sent;
      }
      if (!gone) continue;
      if (peer.fd >= 0) {
        ++closed_;
        --opened_;
      }
      shut(peer);
      if (reopen_ && open(peer)) ++opened_;
    }
  }
}

GoodClient::GoodClient(std::string url, std::string caFile, std::string token, long status, long timeoutSeconds)
    : url_(std::move(url)),
      caFile_(std::move(caFile)),
      token_(std::move(token)),
      status_(status),
      timeoutSeconds_(timeoutSeconds) {
  headers_ = curl_slist_append(nullptr, ("Authorization: Bearer " + token_).c_str());
  kept_ = curl_easy_init();
}

GoodClient::~GoodClient() {
  curl_easy_cleanup(kept_);
  curl_slist_free_all(headers_);
}

double GoodClient::once(CURL* curl, bool& ok, long& connects) {
  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile_.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds_);
  const auto begin = std::chrono::steady_clock::now();
  const CURLcode result = curl_easy_perform(curl);
  const double millis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
  ok = result == CURLE_OK && status == status_;
  return millis;
}

Service GoodClient::measure(int kept, int fresh, std::chrono::milliseconds budget) {
  Service service;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  auto late = [&] { return std::chrono::steady_clock::now() > deadline; };
  for (int index = 0; index < kept; ++index) {
    if (late()) {
      service.failures += kept - index;
      break;
    }
    bool ok = false;
    long connects = 0;
    service.kept.push_back(once(kept_, ok, connects));
    if (!ok) ++service.failures;
    if (index > 0 || !first_) service.reconnects += connects;
  }
  first_ = false;
  for (int index = 0; index < fresh; ++index) {
    if (late()) {
      service.failures += fresh - index;
      break;
    }
    CURL* curl = curl_easy_init();
    bool ok = false;
    long connects = 0;
    service.fresh.push_back(once(curl, ok, connects));
    if (!ok) ++service.failures;
    curl_easy_cleanup(curl);
  }
  return service;
}

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

namespace {

long statusField(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

}  // namespace

long residentKiB(int pid) { return statusField(pid, "VmRSS"); }
long threadsOf(int pid) { return statusField(pid, "Threads"); }

double loadAverage() {
  std::ifstream file("/proc/loadavg");
  double load = 0;
  file >> load;
  return load;
}

void raiseFileLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

}  // namespace attacks
