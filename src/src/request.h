// The standard request pattern, written once for every REST operation: the row that describes an operation,
// the one way to start its request (token, checks of the caller's ids, placeholders, body), header lines, the
// request and its response envelope. Not part of the public API.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "rest.h"
#include "telora.h"

namespace telora::detail {

enum class Method { Get, Post, Put, Delete };
enum class HeaderOrder {
  ContentTypeThenAuthorization,
  AuthorizationThenContentType,
  ContentTypeOnly,
  AuthorizationOnly
};
using UrlTemplate = OptionalText Configurations::*;

struct Request {
  std::string_view operation;  // the operation's name, as its messages begin ("createAnRule")
  Method method = Method::Get;
  UrlTemplate url_template = nullptr;  // the configurations field holding the operation's template
  OptionalText bearer;                 // Authorization value; none sends no Authorization header
  HeaderOrder headers = HeaderOrder::ContentTypeThenAuthorization;
  const KeyValueParams* params = nullptr;  // the operation's own placeholder values
  std::optional<std::string> body;         // for POST and PUT
};

// Runs with the finished response before the envelope is made (the operation's store step).
using AfterResponse = std::function<void(const HttpResponse&)>;

// Whose token an operation's request carries in its Authorization line.
enum class Token { None, User, Device };

// The facts of one REST operation: every family file begins with the rows of its operations.
struct Operation {
  std::string_view name;  // as its messages begin ("createAnRule")
  Method method;
  UrlTemplate url_template;
  Token token = Token::User;
  HeaderOrder headers = HeaderOrder::ContentTypeThenAuthorization;
  // Without the token: "<name>::Authorization Token not available" (user), "<name>::Device Authorization Token
  // not available" (device), or "<name>::" followed by this text when it is given.
  std::string_view no_token_message = {};
};

// The text, or none when it is empty: for ids that must name something, where an empty one is as missing
// as none.
inline TextArg nonEmpty(TextArg text) { return text && !text->empty() ? text : std::nullopt; }

// One request of an operation, started from its row: the checks of the caller's arguments, the
// placeholder values and the body, then the one request. A check that fails reports; every later step
// then does nothing and the request is not sent, so the checks are written in the order they report.
class OperationCall {
 public:
  // Fetches the operation's token; without it reports and fails every step.
  explicit OperationCall(const Operation& operation);
  // The request points at the call's own placeholder values.
  OperationCall(const OperationCall&) = delete;
  OperationCall& operator=(const OperationCall&) = delete;

  // False after "<name>::<message>" when the condition does not hold.
  bool require(bool condition, std::string_view message);
  // False when the check, which writes its own message, does not pass; it is not run after a failure.
  template <typename Check>
  bool check(Check&& passes) {
    ok_ = ok_ && passes();
    return ok_;
  }
  // The caller's value of a placeholder; false after "<name>::<Thing> cannot be NULL" when it is missing
  // ("Alert ID" for alert_id, as the refusal of an unusable value names it).
  bool id(std::string_view placeholder, TextArg value);
  // True when the operation's template names the placeholder ("{email_id}"), or there is no template (its
  // absence is refused when the request is built).
  bool templateHolds(std::string_view placeholder) const;
  // Performs the request with the body, if any, and runs the store step; nullopt after any failure.
  std::optional<std::string> send(std::optional<std::string> body = std::nullopt, const AfterResponse& after = nullptr);
  // Performs the request as send does and gives its response itself, for a caller that reads the answer
  // and has no use for an envelope; nullopt after any failure.
  std::optional<HttpResponse> exchange(std::optional<std::string> body = std::nullopt);

 private:
  Request request_;
  KeyValueParams params_;
  bool ok_ = true;
};

// Builds the headers and the URL, performs the one request, runs the store step and returns the envelope;
// nullopt, with nothing sent, when the URL cannot be built, a header line is refused, or the body is not
// valid UTF-8 ("<operation>::Text is not valid UTF-8": every body's own structure is ASCII, so only a
// caller's text can make it invalid).
std::optional<std::string> perform(const Request& request, const AfterResponse& after = nullptr);
// The same request without the store step and the envelope: its response, or nullopt when it was not sent.
std::optional<HttpResponse> performExchange(const Request& request);

// The token information's request as getUserJwtTokenInfo makes it, its answer given as it came, with no
// envelope made (for the stores that read it); nullopt when it was not sent.
std::optional<HttpResponse> exchangeUserJwtTokenInfo();

}  // namespace telora::detail
