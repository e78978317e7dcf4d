// The HTTPS front: routing, bearer-token checks, error answers and the request log.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api.h"
#include "certs.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace devcloud {

class TlsHttpServer;
class DirectExchange;
struct ConnectionLimits;

// Split, decoded path of a request target (each segment percent-decoded on its own, so "%2F" stays inside
// its segment); nullopt when a percent escape is malformed or a decoded segment is not valid UTF-8.
std::optional<std::vector<std::string>> splitTarget(const std::string& target);

// Finds the route for a method and decoded path segments; fills params. Literal segments win over
// placeholders. Sets methodMismatch when the path exists only for other methods.
const Route* findRoute(const std::string& method, const std::vector<std::string>& segments,
                       std::map<std::string, std::string>& params, bool& methodMismatch);

// The HTTPS server bound to 127.0.0.1.
class Server {
 public:
  // Builds the TLS server from the certificate files; throws std::runtime_error when TLS cannot start.
  Server(Store& store, const Settings& settings, const CertificateFiles& certificates,
         const ConnectionLimits& limits);
  ~Server();
  // Binds to the port (0: a free one) and returns the bound port; throws when binding fails.
  int bind(int port);
  // Serves until stop(); returns false when serving failed.
  bool serve();
  // Makes serve() return, or return at once when it has not begun yet; safe from another thread.
  void stop();
  // Connections open now; safe from any thread.
  std::size_t openConnections() const;

 private:
  // A request whose body is still coming: false (with the refusal filled in) when its route takes a token
  // and the request has no valid one, so the body is never read.
  bool checkHead(const httplib::Request& head, httplib::Response& refusal);
  // Answers a request of the service's routes without httplib; false for any other path.
  bool serveDirectly(DirectExchange& exchange);
  void handle(const std::string& method, const std::string& target, const std::string& authorization,
              const std::string& peer, const std::string& body, int& status, std::string& answer);

  Store& store_;
  const Settings& settings_;
  std::unique_ptr<TlsHttpServer> server_;
};

}  // namespace devcloud
