// The connection layer under devcloud's HTTP server: httplib parses and routes each request, while this
// layer owns the TLS connections, their deadlines and keep-alive, and the threads that serve them.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>

namespace devcloud {

// How long each step of a connection may take, and how many connections and requests it keeps.
struct ConnectionLimits {
  std::chrono::milliseconds handshake{5000};  // the TLS handshake
  std::chrono::milliseconds head{5000};       // from the first byte of a request to the end of its head
  std::chrono::milliseconds body{30000};      // the body, once the head has arrived
  std::chrono::milliseconds answer{30000};    // writing one answer
  std::chrono::milliseconds idle{60000};      // waiting for the next request
  std::size_t requestsPerConnection = 100000;
  // Past this many open connections, a new one closes the connection that has been idle longest (fewer
  // when the process may not open that many files).
  std::size_t connections = 10000;
  // Threads serving connections that have bytes to read or an answer to write; past this many, ready
  // connections wait for a thread.
  std::size_t threads = 256;
};

// One open connection of the server.
struct Connection;

// An HTTPS server: httplib::Server with TLS connections of this layer. A connection waiting for its next
// request (or for the next bytes of its handshake) holds no thread: one poller thread watches all of them
// and hands a connection with bytes to read to a pool of threads, which serves every request that is there.
// The pool grows while all its threads are busy, so a slow client holds one thread, never the others'; it
// is cut at the deadline of the step it is in.
class TlsHttpServer : public httplib::Server {
 public:
  // Loads the certificate chain and key; throws std::runtime_error when TLS cannot start with them.
  TlsHttpServer(const std::string& certificateFile, const std::string& keyFile,
                const ConnectionLimits& limits = ConnectionLimits());
  ~TlsHttpServer() override;
  TlsHttpServer(const TlsHttpServer&) = delete;
  TlsHttpServer& operator=(const TlsHttpServer&) = delete;

  // After binding: lets the kernel queue this many connections not yet accepted. httplib's own queue of 5
  // drops the connection attempts of a burst, which then wait a second or more for their retry.
  void widenBacklog(int backlog);

  // Sets httplib's request logger; answers this layer makes itself are logged through it too.
  void setLogger(httplib::Logger logger);

  // Calls for the request being served on this thread, from httplib's handlers and logger.
  // The head has been read: the body deadline starts.
  static void headRead();
  // The connection closes once this answer is out (the rest of a bad head must not become a request).
  static void closeAfterAnswer();
  // True when the request's head passed the size limit (httplib then refuses it as a bad request).
  static bool headTooLarge();
  // The first bytes of the request's head as they arrived, for logging a request whose line did not parse.
  static std::string headStart();
  // The answer written so far leaves now: the logger calls this first, so the client has its answer while
  // the line is written.
  static void sendAnswer();

  // The task queue of a listening server: the threads and the list of open connections.
  class Connections;

 private:
  friend class Connections;

  bool process_and_close_socket(socket_t sock) override;
  // Serves a connection whose socket is ready: handshake, the requests that have arrived, then back to
  // the poller or closed.
  void serve(const std::shared_ptr<Connection>& connection);
  // A head past the size limit, cut before httplib could answer it: this layer answers and logs it.
  void answerOversizedHead(httplib::Stream& stream);

  SSL_CTX* context_ = nullptr;
  ConnectionLimits limits_;
  httplib::Logger logger_;
  Connections* connections_ = nullptr;  // the task queue of the running listen, owned by httplib
};

}  // namespace devcloud
