#include "server.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "connections.h"
#include "crypto.h"
#include "dashboard.h"
#include "metrics.h"

namespace devcloud {
namespace {

// 1 MiB (1048576 bytes); httplib answers a longer body with 413.
constexpr std::size_t kMaxBody = 1 << 20;

thread_local std::chrono::steady_clock::time_point requestStart;
thread_local bool requestTimed = false;
// The route table's name of the request being answered, for the figures; null for none of its routes.
thread_local const char* requestRoute = nullptr;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char* reasonOf(int status) {
  switch (status) {
    case 400:
      return "Bad request";
    case 404:
      return "No such route";
    case 413:
      return "The body is too large";
    case 414:
      return "The path is too long";
    case 431:
      return "The request head is too large";
    default:
      return "The request cannot be served";
  }
}

std::string errorBody(int status, const std::string& message) {
  Json body = newObject();
  putNumber(body.get(), "code", status);
  putString(body.get(), "message", message);
  return printJson(body.get());
}

// The target as it may appear in the log: no query, no control characters.
std::string loggablePath(const std::string& target) {
  std::string path;
  for (char c : target.substr(0, target.find('?'))) {
    // Plain char may be signed: byte 0xC3 would turn negative and be printed as %FF instead of
    // %C3.
    const auto byte = static_cast<unsigned char>(c);
    // A line feed becomes %0A, so a request cannot spread over several log lines. Escaping a
    // second time changes nothing, as the percent sign is left alone.
    if (byte < 0x20 || byte >= 0x7f) {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      path += escaped;
    } else {
      path += c;
    }
  }
  return path;
}

// Method and target of a request whose line httplib did not parse (too long, say), from its first bytes.
std::pair<std::string, std::string> methodAndTarget(const httplib::Request& request) {
  if (!request.method.empty()) return {request.method, request.target};
  const ServedRequest* served = ServedRequest::of(request);
  const std::string head = served ? served->headStart() : std::string();
  const std::string line = head.substr(0, head.find_first_of("\r\n"));
  const std::size_t space = line.find(' ');
  if (space == std::string::npos) return {"-", loggablePath(line.empty() ? "-" : line)};
  std::string target = line.substr(space + 1);
  target = target.substr(0, target.find(' '));
  if (line.size() == head.size()) target += "...";
  return {line.substr(0, space), target};
}

// Counts the answer in the figures, sends it (send()), then writes the request's log line.
template <class Send>
void logAnswer(const char* route, int status, const std::string& method, const std::string& target, const Send& send) {
  static std::mutex logMutex;
  // The figures count the request before its answer leaves, so a client that has its answer finds it
  // counted (its duration is up to the answer being ready).
  const double seconds =
      requestTimed ? std::chrono::duration<double>(std::chrono::steady_clock::now() - requestStart).count() : 0;
  metrics::requestAnswered(route, status, seconds);
  send();
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  char took[32] = "-";
  if (requestTimed) {
    const double millis =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - requestStart).count();
    std::snprintf(took, sizeof took, "%.3fms", millis);
  }
  requestTimed = false;
  const std::string line = std::string(stamp) + " " + loggablePath(method) + " " + loggablePath(target) + " " +
                           std::to_string(status) + " " + took + "\n";
  // One write() of a line no longer than PIPE_BUF reaches a pipe or file whole, beside the other requests'
  // lines: no lock held while the reader is woken. A longer line is written under the lock, so no two
  // long lines interleave.
  std::unique_lock<std::mutex> lock(logMutex, std::defer_lock);
  if (line.size() > PIPE_BUF) lock.lock();
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t put = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;  // nowhere to log to: the request stands
    done += static_cast<std::size_t>(put);
  }
}

void logRequest(const httplib::Request& request, const httplib::Response& response) {
  const char* route = requestRoute != nullptr                 ? requestRoute
                      : request.path == "/metrics"            ? "metrics"
                      : request.path.rfind("/v1/api", 0) == 0 ? "none"
                                                              : "dashboard";
  requestRoute = nullptr;
  const auto [method, target] = methodAndTarget(request);
  logAnswer(route, response.status, method, target, [&request] {
    if (ServedRequest* served = ServedRequest::of(request)) served->sendAnswer();
  });
}

// Reads the caller from the Authorization header and checks it against what the route takes.
Caller authenticate(Store& store, Access access, const std::string& authorization) {
  // An open route gets a blank caller and ignores any token sent, so an expired one does not stop
  // a login.
  if (access == Access::None) return {};
  const std::string prefix = "bearer ";
  if (authorization.size() <= prefix.size() || strncasecmp(authorization.c_str(), prefix.c_str(), prefix.size()) != 0) {
    throw ApiError(401, "A bearer token is required");
  }
  const std::string hash = toHex(sha256(authorization.substr(prefix.size())));
  const std::optional<Row> found = store.token(hash);
  if (!found || !constantTimeEqual(found->text(0), hash)) throw ApiError(401, "The token is not valid");
  const Row& row = *found;
  // A token is refused from its expiry second on: one that expires at 1000 still passes at 999 but
  // not at 1000.
  if (row.integer(5) <= nowSeconds()) throw ApiError(401, "The token has expired");
  Caller caller;
  caller.kind = row.text(1) == "device" ? Caller::Kind::Device : Caller::Kind::User;
  caller.userId = row.text(2);
  caller.accountId = row.text(3);
  caller.deviceId = row.text(4);
  caller.expires = row.integer(5);
  caller.tokenHash = hash;
  if (access == Access::User && caller.kind != Caller::Kind::User) throw ApiError(401, "This route takes a user token");
  if (access == Access::Device && caller.kind != Caller::Kind::Device) {
    throw ApiError(401, "This route takes a device token");
  }
  return caller;
}

// A route's template, split once: its segments, which of them are placeholders, and how many are literal
// (the more, the better a route matches).
struct RoutePattern {
  const Route* route;
  std::vector<std::string> segments;
  std::vector<bool> placeholder;
  int literals = 0;
};

const std::vector<RoutePattern>& routePatterns() {
  static const std::vector<RoutePattern> patterns = [] {
    std::vector<RoutePattern> split;
    for (const Route& route : routes()) {
      // Templates are split by the same function as request paths, so both sides compare segment
      // by segment. A template it rejects would have no segments and match nothing, as even "/"
      // splits into one empty segment.
      RoutePattern pattern{&route, splitTarget(route.path).value_or(std::vector<std::string>()), {}, 0};
      for (const std::string& part : pattern.segments) {
        const bool named = part.size() > 2 && part.front() == '{' && part.back() == '}';
        pattern.placeholder.push_back(named);
        if (!named && !part.empty()) ++pattern.literals;
      }
      split.push_back(std::move(pattern));
    }
    return split;
  }();
  return patterns;
}

// Literals compare byte for byte, and a placeholder takes any text but the empty one:
// /v1/api/users/ ends in an empty segment, so it does not match /v1/api/users/{user_id}.
bool matchPath(const RoutePattern& pattern, const std::vector<std::string>& segments) {
  if (pattern.segments.size() != segments.size()) return false;
  for (std::size_t index = 0; index < segments.size(); ++index) {
    if (pattern.placeholder[index] ? segments[index].empty() : pattern.segments[index] != segments[index]) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Drops the query, splits at the slashes written as such and decodes escapes within each segment,
// so an encoded slash does not split: /a%2Fb/c gives "a/b" and "c". A trailing slash adds an empty
// last segment. Returns nullopt for a path that does not start with "/", a broken escape or
// invalid UTF-8.
std::optional<std::vector<std::string>> splitTarget(const std::string& target) {
  const std::string path = target.substr(0, target.find('?'));
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::vector<std::string> segments;
  std::string current;
  for (std::size_t index = 1; index <= path.size(); ++index) {
    if (index == path.size() || path[index] == '/') {
      segments.push_back(current);
      current.clear();
    } else if (path[index] == '%') {
      // Both digits must lie inside the path: in "/%4" the index is 1, and 1 + 2 reaches the size,
      // 3. "/%41" passes and gives 4 * 16 + 1 = 65, the letter A.
      if (index + 2 >= path.size() || hexValue(path[index + 1]) < 0 || hexValue(path[index + 2]) < 0) {
        return std::nullopt;
      }
      current += static_cast<char>(hexValue(path[index + 1]) * 16 + hexValue(path[index + 2]));
      index += 2;
    } else {
      current += path[index];
    }
  }
  // Checked after decoding, since one character may arrive as several escapes, such as %C3%A9.
  for (const std::string& segment : segments) {
    if (!validUtf8(segment)) return std::nullopt;
  }
  return segments;
}

// Returns the best match for method and path, or nullptr. methodMismatch tells a known path with
// another method (405) from an unknown one (404); it can be true beside a found route, so it
// counts only with nullptr. params is left untouched unless a route is found.
const Route* findRoute(const std::string& method, const std::vector<std::string>& segments,
                       std::map<std::string, std::string>& params, bool& methodMismatch) {
  const RoutePattern* best = nullptr;
  methodMismatch = false;
  for (const RoutePattern& pattern : routePatterns()) {
    if (!matchPath(pattern, segments)) continue;
    if (method != pattern.route->method) {
      methodMismatch = true;
      continue;
    }
    if (!best || pattern.literals > best->literals) best = &pattern;
  }
  if (!best) return nullptr;
  params.clear();
  for (std::size_t index = 0; index < segments.size(); ++index) {
    if (best->placeholder[index]) {
      const std::string& part = best->segments[index];
      params[part.substr(1, part.size() - 2)] = segments[index];
    }
  }
  return best->route;
}

Server::Server(Store& store, const Settings& settings, const CertificateFiles& certificates,
               const ConnectionLimits& limits)
    : store_(store), settings_(settings) {
  ConnectionLimits bounded = limits;
  bounded.steps.maxBody = kMaxBody;
  server_ = std::make_unique<TlsHttpServer>(certificates.serverCertificate, certificates.serverKey, bounded);
  // Port reuse would let a second devcloud bind beside a running one and take half of its connections;
  // plain address reuse only allows a restart while old connections of a stopped one linger.
  server_->set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_->set_payload_max_length(kMaxBody);
  server_->set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    requestStart = std::chrono::steady_clock::now();
    requestTimed = true;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_->setLogger(logRequest);
  server_->setHeadCheck([this](const httplib::Request& head, httplib::Response& refusal) {
    return checkHead(head, refusal);
  });
  // Answers that the HTTP layer makes by itself (oversized body, bad request line) get a JSON message too,
  // and end the connection: what follows a bad head cannot be trusted to start a request.
  server_->set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& request, httplib::Response& response) {
        if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        if (ServedRequest* served = ServedRequest::of(request)) served->closeAfterAnswer();
        response.set_content(errorBody(response.status, reasonOf(response.status)), "application/json");
        return httplib::Server::HandlerResponse::Handled;
      }));
  auto answer = [this](const httplib::Request& request, httplib::Response& response, const std::string& body) {
    int status = 500;
    std::string text;
    handle(request.method, request.target, request.get_header_value("Authorization"), request.remote_addr, body,
           status, text);
    response.status = status;
    if (!text.empty()) response.set_content(text, "application/json");
    if (status == 401) response.set_header("WWW-Authenticate", "Bearer");
  };
  auto withoutBody = [answer](const httplib::Request& request, httplib::Response& response) {
    answer(request, response, request.body);
  };
  // A PUT without a body comes without Content-Length; reading it as a body of unknown length would wait
  // for the connection to close. Such a request has no body, and only a declared body is read.
  auto withBody = [answer](const httplib::Request& request, httplib::Response& response,
                           const httplib::ContentReader& reader) {
    std::string body;
    if (request.has_header("Content-Length") || request.has_header("Transfer-Encoding")) {
      const bool complete = reader([&](const char* data, std::size_t length) {
        body.append(data, length);
        return true;
      });
      if (!complete) {
        response.status = response.status >= 400 ? response.status : 400;
        return;
      }
    }
    answer(request, response, body);
  };
  // The service's own routes are answered without httplib where it would read the request plainly: that
  // is most of a request's time on a kept connection. The answer and the log line are the same either way.
  server_->setDirectHandler([this](DirectExchange& exchange) { return serveDirectly(exchange); });
  addDashboardRoutes(*server_);
  if (settings_.metrics) {
    // Figures only, nothing of any account: served without a token, and only when asked for at start.
    server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(metrics::text(settings_.databasePath, server_->openConnections()),
                           "text/plain; version=0.0.4; charset=utf-8");
    });
  }
  server_->Get(".*", withoutBody);
  server_->Delete(".*", withoutBody);
  server_->Post(".*", withBody);
  server_->Put(".*", withBody);
  server_->Patch(".*", withBody);
}

Server::~Server() = default;

bool Server::checkHead(const httplib::Request& head, httplib::Response& refusal) {
  const auto segments = splitTarget(head.target);
  if (!segments) return true;
  std::map<std::string, std::string> params;
  bool methodMismatch = false;
  const Route* route = findRoute(head.method, *segments, params, methodMismatch);
  if (!route || route->access == Access::None) return true;
  try {
    authenticate(store_, route->access, head.get_header_value("Authorization"));
    return true;
  } catch (const ApiError& error) {
    refusal.status = error.status;
    refusal.set_content(errorBody(error.status, error.what()), "application/json");
    if (error.status == 401) refusal.set_header("WWW-Authenticate", "Bearer");
    return false;
  } catch (const std::exception&) {
    return true;  // the request itself will say what went wrong
  }
}

bool Server::serveDirectly(DirectExchange& exchange) {
  if (exchange.target().rfind("/v1/api/", 0) != 0) return false;
  requestStart = std::chrono::steady_clock::now();
  requestTimed = true;
  const std::string method(exchange.method());
  const std::string target(exchange.target());
  int status = 500;
  std::string text;
  handle(method, target, std::string(exchange.header("Authorization")), exchange.peer(), std::string(exchange.body()),
         status, text);
  if (status >= 400 && text.empty()) {
    // As the HTTP layer's own answers: a message, and the connection ends.
    exchange.closeAfterAnswer();
    text = errorBody(status, reasonOf(status));
  }
  const char* route = requestRoute != nullptr ? requestRoute : "none";
  requestRoute = nullptr;
  logAnswer(route, status, method, target, [&] { exchange.answer(status, text, status == 401); });
  return true;
}

void Server::handle(const std::string& method, const std::string& target, const std::string& authorization,
                    const std::string& peer, const std::string& body, int& status, std::string& answer) {
  try {
    auto segments = splitTarget(target);
    if (!segments) throw ApiError(400, "The path has a malformed percent escape or is not valid UTF-8");
    Call call{store_, settings_, {}, body, {}, 200, {}, peer};
    bool methodMismatch = false;
    const Route* route = findRoute(method, *segments, call.params, methodMismatch);
    if (!route) {
      throw methodMismatch ? ApiError(405, "Method " + method + " is not allowed here")
                           : ApiError(404, "No such route");
    }
    requestRoute = route->key;
    call.caller = authenticate(store_, route->access, authorization);
    route->handler(call);
    status = call.status;
    answer = std::move(call.answer);
  } catch (const ApiError& error) {
    status = error.status;
    answer = errorBody(error.status, error.what());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "devcloud: internal error: %s\n", error.what());
    status = 500;
    answer = errorBody(500, "Internal error");
  }
}

// Returns the port actually bound, which for port 0 is known only now; main writes it into the
// client configuration. Failure throws std::runtime_error.
int Server::bind(int port) {
  constexpr int kBacklog = 128;
  if (port == 0) {
    const int bound = server_->bind_to_any_port("127.0.0.1");
    if (bound <= 0) throw std::runtime_error("cannot bind to a free port on 127.0.0.1");
    server_->widenBacklog(kBacklog);
    return bound;
  }
  // bind_to_port reports failure only as false. Clearing errno first keeps an older error from
  // being named as the reason; if it is still 0 afterwards, the message gives none.
  errno = 0;
  if (!server_->bind_to_port("127.0.0.1", port)) {
    const int error = errno;
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) +
                             (error == EADDRINUSE
                                  ? ": the port is in use (another devcloud?); choose another with --port"
                              : error ? std::string(": ") + std::strerror(error)
                                      : std::string()));
  }
  server_->widenBacklog(kBacklog);
  return port;
}

bool Server::serve() { return server_->listenUntilStopped(); }

void Server::stop() { server_->stopListening(); }

std::size_t Server::openConnections() const { return server_->openConnections(); }

}  // namespace devcloud
