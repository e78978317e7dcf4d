// The connection layer under devcloud's HTTP server: httplib parses and routes each request, while this
// layer owns the TLS connections (tls_stream.h), the poller and its threads (poller.h), and hands httplib
// only requests that have arrived whole.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "poller.h"
#include "tls_stream.h"

namespace devcloud {

// How long each step of a connection may take, the sizes of a request, and how many connections,
// threads and requests the server keeps.
struct ConnectionLimits {
  StreamLimits steps;
  PollerLimits pool;
  std::size_t requestsPerConnection = 100000;
};

// The request a connection is serving, as httplib's handlers and logger reach it: through the request
// they are given, never through the thread they run on.
class ServedRequest {
 public:
  // The served request behind an httplib request of this server; null for any other request.
  static ServedRequest* of(const httplib::Request& request);
  // The connection closes once this answer is out (the rest of a bad head must not become a request).
  virtual void closeAfterAnswer() = 0;
  // The first bytes of the request as they arrived, for logging a request whose line did not parse.
  virtual std::string headStart() const = 0;
  // What is written of the answer so far leaves now, as far as the peer takes it: the logger calls this
  // first, so the client has its answer while the line is written.
  virtual void sendAnswer() = 0;

 protected:
  ~ServedRequest() = default;
};

// A complete request that the application answers itself, without httplib: what httplib would have made of
// it (method, target, header fields, body) is read from the bytes as they arrived, and the answer is written
// in the layout httplib gives its own, so a client cannot tell the two apart.
class DirectExchange {
 public:
  std::string_view method() const { return method_; }
  std::string_view target() const { return target_; }
  // The body as httplib hands it to a handler: none for a GET.
  std::string_view body() const { return body_; }
  // The value of the first header field of that name (in any case), "" when there is none.
  std::string_view header(std::string_view name) const;
  // The address the request came from.
  const std::string& peer() const;
  // The connection closes once the answer is out, after the rest the client sends has been read away.
  void closeAfterAnswer() { refused_ = true; }
  // Writes the answer (a JSON body, or none) and sends it as far as the peer takes it; called once.
  void answer(int status, std::string_view json, bool asksForBearer);

 private:
  friend class TlsHttpServer;
  DirectExchange(Connection& connection, std::string_view head, std::string_view body, const std::string& keepAlive,
                 bool last);

  Connection& connection_;
  const std::string_view head_;
  std::string_view method_;
  std::string_view target_;
  std::string_view body_;
  const std::string& keepAlive_;
  const bool last_;
  bool closes_ = false;
  bool refused_ = false;
};

// An HTTPS server: httplib::Server over connections of this layer. No thread waits for a peer: heads and
// bodies are read as their bytes arrive, by whichever pool thread the poller hands the connection to, and
// only a complete request goes to httplib; an answer the peer does not take waits in the poller.
class TlsHttpServer : public httplib::Server {
 public:
  // Checks the head of a request whose body has not all arrived: true lets the body be read; false
  // refuses the request with the answer filled in (status, body, headers), and the connection closes.
  using HeadCheck = std::function<bool(const httplib::Request& head, httplib::Response& refusal)>;
  // Answers a complete request without httplib; false (before answering) leaves it to httplib. Only a
  // request whose reading by httplib is plain is offered: HTTP/1.1, a body by its length or none, nothing
  // that httplib would decode, compress, range or take apart.
  using DirectHandler = std::function<bool(DirectExchange& exchange)>;

  // Loads the certificate chain and key; throws std::runtime_error when TLS cannot start with them.
  TlsHttpServer(const std::string& certificateFile, const std::string& keyFile,
                const ConnectionLimits& limits = ConnectionLimits());
  ~TlsHttpServer() override;
  TlsHttpServer(const TlsHttpServer&) = delete;
  TlsHttpServer& operator=(const TlsHttpServer&) = delete;

  // Serves on the bound port until stopListening(); returns at once when the stop came first.
  bool listenUntilStopped();
  // Closes the listening socket, so that listenUntilStopped() returns, or returns at once when it has not
  // begun yet (httplib's own stop() does nothing in that moment, and a stop signal would be lost). Safe from
  // any thread, and more than once.
  void stopListening();
  // After binding: lets the kernel queue this many connections not yet accepted. httplib's own queue of 5
  // drops the connection attempts of a burst, which then wait a second or more for their retry.
  void widenBacklog(int backlog);
  // Sets httplib's request logger; answers this layer makes itself are logged through it too.
  void setLogger(httplib::Logger logger);
  void setHeadCheck(HeadCheck check);
  void setDirectHandler(DirectHandler handler);
  // Connections open now (0 while not listening); safe from any thread.
  std::size_t openConnections() const;

  // httplib's task queue of a listening server: the poller.
  class Queue;

 private:
  friend class Queue;

  bool process_and_close_socket(socket_t sock) override;
  // Takes a ready connection as far as its bytes allow: the handshake, the requests that are here and
  // their answers; then back to the poller, or closed.
  void serve(const ConnectionPointer& connection);
  // Hands a complete request to httplib; its answer waits in the stream's output.
  void answer(Connection& connection);
  // Offers a complete request to the direct handler; true when it answered.
  bool answerDirectly(Connection& connection, bool last);
  // The head of a request whose body is still coming: refused now, or let on (with a "100 Continue"
  // when the client waits for one).
  void checkHead(Connection& connection);
  // An answer this layer makes itself; the connection closes after it.
  void refuse(Connection& connection, const httplib::Request& request, httplib::Response& response);
  // Closes the connection; after a refusal it first reads away what the peer still sends, for a moment.
  void end(const ConnectionPointer& connection);
  void linger(const ConnectionPointer& connection);
  void park(const ConnectionPointer& connection, bool forWriting, Standing standing);

  SSL_CTX* context_ = nullptr;
  ConnectionLimits limits_;
  httplib::Logger logger_;
  HeadCheck headCheck_;
  DirectHandler directHandler_;
  std::string keepAlive_;               // the keep-alive terms httplib announces, as a header line
  std::atomic<Queue*> queue_{nullptr};  // of the running listen, owned by httplib
};

}  // namespace devcloud
