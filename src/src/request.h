// The standard request pattern, written once for every REST operation: bearer tokens, header lines, the
// one request and its response envelope. Not part of the public API.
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

// The user token's bearer value, or nullopt after "<operation>::Authorization Token not available".
OptionalText userBearer(std::string_view operation);
// The device token's bearer value, or nullopt after "<operation>::Device Authorization Token not available"
// (or the given message).
OptionalText deviceBearer(std::string_view operation,
                          std::string_view message = "Device Authorization Token not available");
// A request of the operation with the user token, or nullopt after "<operation>::Authorization Token not
// available".
std::optional<Request> userRequest(std::string_view operation, Method method, UrlTemplate url_template);
// Builds the headers and the URL, performs the one request, runs the store step and returns the envelope;
// nullopt, with nothing sent, when the URL cannot be built, a header line is refused, or the body is not
// valid UTF-8 ("<operation>::Text is not valid UTF-8": every body's own structure is ASCII, so only a
// caller's text can make it invalid).
std::optional<std::string> perform(const Request& request, const AfterResponse& after = nullptr);

}  // namespace telora::detail
