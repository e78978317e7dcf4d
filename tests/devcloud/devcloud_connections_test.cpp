// devcloud's connections under peers that frame requests badly, send too much, or hold connections open
// without finishing anything: every one is answered or cut without holding a thread, and a good client is
// served all along.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "attacks.h"
#include "devcloud_fixture.h"

namespace devcloud_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A TLS connection from a chosen loopback address that sends raw bytes; the server is not verified (these
// tests are about what it does with the bytes).
class RawTls {
 public:
  explicit RawTls(int port, const char* from = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval timeout{0, 200000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    context_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    const auto deadline = std::chrono::steady_clock::now() + seconds(5);
    for (;;) {
      ERR_clear_error();
      const int result = SSL_connect(ssl_);
      if (result == 1) {
        secured_ = true;
        break;
      }
      const int error = SSL_get_error(ssl_, result);
      const bool timedOut = error == SSL_ERROR_WANT_READ || (error == SSL_ERROR_SYSCALL && errno == EAGAIN);
      if (!timedOut || std::chrono::steady_clock::now() > deadline) break;
    }
  }
  ~RawTls() {
    if (ssl_) SSL_free(ssl_);
    if (context_) SSL_CTX_free(context_);
    if (fd_ >= 0) close(fd_);
  }
  RawTls(const RawTls&) = delete;
  RawTls& operator=(const RawTls&) = delete;

  bool secured() const { return secured_; }
  bool send(const std::string& bytes) {
    ERR_clear_error();
    return secured_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  // Reads until the text holds the marker (or, with none, until the peer closes) or the time is up.
  std::string receive(std::chrono::milliseconds limit, const std::string& marker = "") {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (secured_ && !closed_ && std::chrono::steady_clock::now() < deadline &&
           (marker.empty() || received.find(marker) == std::string::npos)) {
      ERR_clear_error();
      const int got = SSL_read(ssl_, buffer, sizeof buffer);
      if (got > 0) {
        received.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      const int error = SSL_get_error(ssl_, got);
      if (!(error == SSL_ERROR_WANT_READ || (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)))) {
        closed_ = true;
      }
    }
    return received;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool secured_ = false;
  bool closed_ = false;
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t found = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
  return found;
}

const std::string kLogin = "POST /v1/api/auth/token HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n";

std::string loginBody() { return "{\"username\":\"" + kEmail + "\",\"password\":\"" + kPassword + "\"}"; }

std::string hex(std::size_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", value);
  return text;
}

class ConnectionsTest : public DevcloudTest {
 protected:
  void SetUp() override {
    attacks::raiseFileLimit();
    // A write to a connection the server has closed must fail, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
  }
};

// Requests whose framing is in doubt are refused and end their connection, so nothing after them is read
// as a request; sound framings of every kind are served.
TEST_F(ConnectionsTest, FramingIsReadAsTheStandardAsksAndDoubtEndsTheConnection) {
  start();
  Board board;
  ASSERT_NO_FATAL_FAILURE(signUp(board, kEmail));
  const std::string body = loginBody();
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::string chunked = hex(10) + ";note=first\r\n" + body.substr(0, 10) + "\r\n" + hex(body.size() - 10) +
                              "\r\n" + body.substr(10) + "\r\n0\r\nX-Trailer: yes\r\n\r\n";
  const std::string next = "GET /v1/api/nothing HTTP/1.1\r\nHost: h\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
    const char* status;
    bool closes;
  } cases[] = {
      {"a length", kLogin + length + "\r\n" + body, "HTTP/1.1 200", false},
      {"the same length twice", kLogin + length + length + "\r\n" + body, "HTTP/1.1 200", false},
      {"chunks with an extension and a trailer", kLogin + "Transfer-Encoding: chunked\r\n\r\n" + chunked,
       "HTTP/1.1 200", false},
      {"chunked named in capitals", kLogin + "Transfer-Encoding: Chunked\r\n\r\n" + chunked, "HTTP/1.1 200", false},
      {"a 100-continue already answered by the body", kLogin + length + "Expect: 100-continue\r\n\r\n" + body,
       "HTTP/1.1 200", false},
      {"a length and chunks", kLogin + length + "Transfer-Encoding: chunked\r\n\r\n" + chunked, "HTTP/1.1 400", true},
      {"two different lengths", kLogin + length + "Content-Length: 3\r\n\r\n" + body, "HTTP/1.1 400", true},
      {"a length of -1", kLogin + "Content-Length: -1\r\n\r\n", "HTTP/1.1 400", true},
      {"a length list", kLogin + "Content-Length: 5, 5\r\n\r\n", "HTTP/1.1 400", true},
      {"a length that is no number", kLogin + "Content-Length: ten\r\n\r\n", "HTTP/1.1 400", true},
      {"a length past the limit", kLogin + "Content-Length: 99999999999999999999999\r\n\r\n", "HTTP/1.1 413", true},
      {"a coding after chunked", kLogin + "Transfer-Encoding: chunked, gzip\r\n\r\n", "HTTP/1.1 400", true},
      {"an unknown coding before chunked", kLogin + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked,
       "HTTP/1.1 501", true},
      {"chunked twice", kLogin + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
       "HTTP/1.1 400", true},
      {"chunks in HTTP/1.0", "POST /v1/api/auth/token HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
       "HTTP/1.1 400", true},
      {"a chunk size that is no number", kLogin + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400", true},
      {"a chunk without its line break", kLogin + "Transfer-Encoding: chunked\r\n\r\n2\r\nabcd", "HTTP/1.1 400", true},
      {"a line ending in a lone LF", "GET /v1/api/nothing HTTP/1.1\nHost: h\r\n\r\n", "HTTP/1.1 400", true},
      {"a folded header line", "GET /v1/api/nothing HTTP/1.1\r\nHost: h\r\n  folded\r\n\r\n", "HTTP/1.1 400", true},
      {"a space before the colon", "GET /v1/api/nothing HTTP/1.1\r\nHost : h\r\n\r\n", "HTTP/1.1 400", true},
      {"a NUL in the head", std::string("GET /v1/api/nothing HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 42), "HTTP/1.1 400", true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    RawTls client(process_->port());
    ASSERT_TRUE(client.secured());
    ASSERT_TRUE(client.send(row.request + next));
    const std::string answer = client.receive(seconds(5), row.closes ? "" : "No such route");
    EXPECT_EQ(answer.rfind(row.status, 0), 0u) << answer.substr(0, 300);
    EXPECT_NE(answer.find("\"code\""), std::string::npos) << answer.substr(0, 300);
    EXPECT_EQ(count(answer, "HTTP/1.1 "), row.closes ? 1u : 2u)
        << "a refused request ends its connection; a served one lets the next follow";
    EXPECT_EQ(client.closed(), row.closes) << answer.substr(0, 300);
  }
}

// A chunked body is held to the body limit as its chunk sizes arrive, before their bytes do.
TEST_F(ConnectionsTest, ChunkedBodyPastTheLimitIsRefusedAsItArrives) {
  start();
  RawTls client(process_->port());
  ASSERT_TRUE(client.secured());
  const std::size_t half = 512 * 1024;
  ASSERT_TRUE(client.send(kLogin + "Transfer-Encoding: chunked\r\n\r\n" + hex(half) + "\r\n" + std::string(half, ' ') +
                          "\r\n" + hex(half + 1) + "\r\n"));
  const std::string answer = client.receive(seconds(5), "}");
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 300);
  EXPECT_NE(answer.find("The body is too large"), std::string::npos) << answer.substr(0, 300);
  client.receive(seconds(5));
  EXPECT_TRUE(client.closed());
}

// A route that takes a token answers a request without a valid one before its body is read; with a valid
// one, a client that waits for "100 Continue" gets it and then its answer.
TEST_F(ConnectionsTest, TokenIsCheckedBeforeTheBodyIsRead) {
  start();
  Board board;
  ASSERT_NO_FATAL_FAILURE(signUp(board, kEmail));
  const std::string head = "POST /v1/api/accounts HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n";
  for (const char* token : {"", "Authorization: Bearer not-a-token\r\n"}) {
    SCOPED_TRACE(token);
    RawTls client(process_->port());
    ASSERT_TRUE(client.secured());
    ASSERT_TRUE(client.send(head + token + "Content-Length: 500000\r\n\r\n{\"name\":"));
    const std::string answer = client.receive(seconds(5), "}");
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer.substr(0, 300);
    EXPECT_NE(answer.find("WWW-Authenticate: Bearer"), std::string::npos) << answer.substr(0, 300);
    client.receive(seconds(5));
    EXPECT_TRUE(client.closed());
  }
  RawTls client(process_->port());
  ASSERT_TRUE(client.secured());
  const std::string body = "{\"name\":\"waited\"}";
  ASSERT_TRUE(client.send(head + "Authorization: Bearer " + board.userToken + "\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(client.receive(seconds(5), "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.send(body));
  const std::string answer = client.receive(seconds(5), "waited");
  EXPECT_EQ(answer.rfind("HTTP/1.1 201", 0), 0u) << answer.substr(0, 300);
  EXPECT_EQ(count(answer, "HTTP/1.1 "), 1u) << "one interim answer, one final one";
}

// Every answer has the head it always had, whichever way it is made: the status line, then the header
// fields in the order of their names, the keep-alive terms or the close; a request that ends its connection
// ends it. Each row is sent on a connection of its own, then a second request behind it when it keeps the
// connection.
TEST_F(ConnectionsTest, AnswersKeepTheirHeadsAndTheirConnections) {
  start();
  Board board;
  ASSERT_NO_FATAL_FAILURE(enroll(board));
  const std::string body = loginBody();
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::string submitPath = "/v1/api/accounts/" + board.accountId + "/devices/" + board.deviceId + "/data";
  const std::string reading = "{\"on\":" + std::to_string(base_) + ",\"accountId\":\"" + board.accountId +
                              "\",\"data\":[{\"componentId\":\"" + board.cid + "\",\"on\":" + std::to_string(base_) +
                              ",\"value\":\"21.5\"}]}";
  const std::string submission =
      "POST " + submitPath + " HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " + board.deviceToken +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reading.size()) + "\r\n\r\n" + reading;
  const std::string keepAlive = "Keep-Alive: timeout=60, max=100000\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string noRoute = "Content-Length: 38\r\n" + json;
  const struct {
    const char* name;
    std::string request;
    std::string head;
    bool closes;
  } cases[] = {
      {"a log-in", kLogin + length + "\r\n" + body, "HTTP/1.1 200 OK\r\nContent-Length: 76\r\n" + json + keepAlive,
       false},
      {"a submission", submission, "HTTP/1.1 201 Created\r\nContent-Length: 14\r\n" + json + keepAlive, false},
      {"no such route", "GET /v1/api/nothing HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n" + noRoute + keepAlive, false},
      {"no token", "GET /v1/api/auth/tokenInfo HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 51\r\n" + json + keepAlive + "WWW-Authenticate: Bearer\r\n",
       false},
      {"a method the path does not take", "PATCH /v1/api/auth/token HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 57\r\n" + json + keepAlive, false},
      {"a body with a GET", "GET /v1/api/nothing HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody",
       "HTTP/1.1 404 Not Found\r\n" + noRoute + keepAlive, false},
      {"the client closes", "GET /v1/api/nothing HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\n" + noRoute, true},
      {"a line break in the path", "GET /v1/api/no%0Athing HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n" + noRoute + keepAlive, true},
      {"a fragment after the path", "GET /v1/api/auth/tokenInfo#part HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 51\r\n" + json + keepAlive + "WWW-Authenticate: Bearer\r\n",
       false},
      {"a form's body past httplib's limit for forms",
       "DELETE /v1/api/nothing HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 9000\r\n\r\n" +
           std::string(9000, 'a'),
       "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 46\r\n" + json + keepAlive, true},
      {"two queries", "GET /v1/api/nothing?a=1?b=2 HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 36\r\n" + json + keepAlive, true},
      {"HTTP/1.0", "GET /v1/api/nothing HTTP/1.0\r\nHost: h\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n" + noRoute + keepAlive, true},
      {"HEAD", "HEAD /v1/api/nothing HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nAccept-Ranges: bytes\r\n" + noRoute + keepAlive, false},
  };
  // Behind each request a second one, answered only on a connection that is kept.
  const std::string next = "DELETE /v1/api/auth/token HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string nextAnswer = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 58\r\n" + json + keepAlive +
                                 "\r\n{\"code\":405,\"message\":\"Method DELETE is not allowed here\"}";
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    RawTls client(process_->port());
    ASSERT_TRUE(client.secured());
    ASSERT_TRUE(client.send(row.request + next));
    const std::string answer = client.receive(seconds(5), row.closes ? "" : "DELETE is not allowed here\"}");
    const std::size_t headEnd = answer.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << answer;
    EXPECT_EQ(answer.substr(0, headEnd + 2), row.head);
    EXPECT_EQ(client.closed(), row.closes) << answer;
    const std::size_t second = answer.find("HTTP/1.1 ", headEnd);
    if (row.closes) {
      EXPECT_EQ(second, std::string::npos) << answer;
    } else {
      ASSERT_NE(second, std::string::npos) << answer;
      EXPECT_EQ(answer.substr(second), nextAnswer);
    }
  }
}

// Each way of holding connections without finishing anything, 300 connections at a time (more than the
// pool has threads, so a thread held by each attacker leaves none for the good client): a good client
// keeps being served on its kept connection and on new ones.
TEST_F(ConnectionsTest, AttacksOnTheConnectionsLeaveAGoodClientServed) {
  start();
  Board board;
  ASSERT_NO_FATAL_FAILURE(signUp(board, kEmail));
  attacks::GoodClient good(client_->url("auth_token_info", {}), text(client_->configuration(), "ca_file"),
                           board.userToken, 200);
  ASSERT_EQ(good.measure(5, 1).failures, 0);
  constexpr std::size_t kAttackers = 300;
  for (attacks::Kind kind : attacks::kinds()) {
    SCOPED_TRACE(attacks::nameOf(kind));
    attacks::Attack attack(kind, process_->port(), kAttackers);
    ASSERT_EQ(attack.waitUntilOpen(seconds(30)), kAttackers);
    std::this_thread::sleep_for(milliseconds(200));
    const attacks::Service service = good.measure(20, 5);
    EXPECT_EQ(service.failures, 0);
    EXPECT_EQ(service.reconnects, 0);
    // Generous bounds: a thread held by each attacker kept clients waiting for seconds, or for ever.
    EXPECT_LT(attacks::percentile(service.kept, 1.0), 2000) << "the slowest answer on the kept connection";
    EXPECT_LT(attacks::percentile(service.fresh, 1.0), 2000) << "the slowest answer on a new connection";
  }
  EXPECT_EQ(process_->stop(), 0);
}

// Past the connection limit, connections that have not finished a request give way, not kept ones.
TEST_F(ConnectionsTest, AtTheConnectionLimitNewAndUnfinishedConnectionsGiveWayFirst) {
  start({"--connections", "40"});
  Board board;
  ASSERT_NO_FATAL_FAILURE(signUp(board, kEmail));
  attacks::GoodClient good(client_->url("auth_token_info", {}), text(client_->configuration(), "ca_file"),
                           board.userToken, 200);
  ASSERT_EQ(good.measure(3, 0).failures, 0);
  for (attacks::Kind kind : {attacks::Kind::SilentConnect, attacks::Kind::SlowHead, attacks::Kind::HeldBody}) {
    SCOPED_TRACE(attacks::nameOf(kind));
    attacks::Attack attack(kind, process_->port(), 100, false);
    attack.waitUntilOpen(seconds(30));
    std::this_thread::sleep_for(milliseconds(300));
    const attacks::Service service = good.measure(10, 3);
    EXPECT_EQ(service.failures, 0);
    EXPECT_EQ(service.reconnects, 0) << "the kept connection is never closed to make room";
    EXPECT_GT(attack.closedByServer(), 0u) << "attackers past the limit are closed";
  }
}

// An address past its limit of open connections or of handshakes in progress is refused; another
// address is served meanwhile.
TEST_F(ConnectionsTest, PerAddressLimitsRefuseOnlyThatAddress) {
  start({"--connections-per-address", "3", "--handshakes-per-address", "2"});
  std::vector<std::unique_ptr<RawTls>> held;
  for (int index = 0; index < 3; ++index) {
    held.push_back(std::make_unique<RawTls>(process_->port(), "127.0.0.2"));
    EXPECT_TRUE(held.back()->secured()) << index;
  }
  RawTls beyond(process_->port(), "127.0.0.2");
  EXPECT_FALSE(beyond.secured()) << "a fourth connection from one address";
  attacks::Attack silent(attacks::Kind::SilentConnect, process_->port(), 2);
  ASSERT_EQ(silent.waitUntilOpen(seconds(5)), 2u);
  std::this_thread::sleep_for(milliseconds(200));
  RawTls third(process_->port(), "127.0.0.1");
  EXPECT_FALSE(third.secured()) << "a third handshake in progress from one address";
  RawTls other(process_->port(), "127.0.0.3");
  ASSERT_TRUE(other.secured()) << "another address";
  ASSERT_TRUE(other.send("GET /v1/api/nothing HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_NE(other.receive(seconds(5), "No such route").find("404"), std::string::npos);
}

}  // namespace
}  // namespace devcloud_test
