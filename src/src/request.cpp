#include "request.h"

#include <charconv>
#include <iterator>
#include <utility>

#include "json_holder.h"
#include "json_text.h"
#include "report.h"

namespace telora {
namespace {

// Returns false as soon as one line is refused. A missing bearer counts as success and adds no
// line.
bool appendHeaders(detail::HeaderOrder order, const OptionalText& bearer, HeaderList& headers) {
  using detail::HeaderOrder;
  const auto contentType = [&] {
    return appendHttpHeader(headers, HEADER_CONTENT_TYPE_NAME, HEADER_CONTENT_TYPE_JSON);
  };
  const auto authorization = [&] { return !bearer || appendHttpHeader(headers, HEADER_AUTHORIZATION, *bearer); };
  switch (order) {
    case HeaderOrder::ContentTypeOnly:
      return contentType();
    case HeaderOrder::AuthorizationOnly:
      return authorization();
    case HeaderOrder::AuthorizationThenContentType:
      return authorization() && contentType();
    case HeaderOrder::ContentTypeThenAuthorization:
      // Leaves the switch for the final return, which handles this order.
      break;
  }
  return contentType() && authorization();
}

// The header lines of the latest requests, kept for the next ones with the same order and bearer: a board
// sends its readings one after the other, each with the same two lines, and the log-in and the board's
// first steps go back and forth between a few kinds.
struct KeptHeaders {
  bool valid = false;
  detail::HeaderOrder order = detail::HeaderOrder::ContentTypeThenAuthorization;
  OptionalText bearer;
  HeaderList lines;
};

// The request's header lines (null for none) in lines; false when a line is refused (reported).
bool headersFor(detail::HeaderOrder order, const OptionalText& bearer, const curl_slist*& lines) {
  constexpr std::size_t kKept = 4;
  static KeptHeaders kept[kKept];
  static std::size_t next = 0;  // the entry a new kind replaces, the oldest
  for (const KeptHeaders& entry : kept) {
    if (entry.valid && entry.order == order && entry.bearer == bearer) {
      lines = entry.lines.get();
      return true;
    }
  }
  HeaderList built;
  if (!appendHeaders(order, bearer, built)) {
    return false;
  }
  KeptHeaders& entry = kept[next];
  next = (next + 1) % kKept;
  entry.lines = std::move(built);
  entry.order = order;
  entry.bearer = bearer;
  entry.valid = true;
  lines = entry.lines.get();
  return true;
}

OptionalText bearerOf(const OptionalText& token) {
  if (!token) {
    return std::nullopt;
  }
  std::string value;
  value.reserve(sizeof(HEADER_AUTHORIZATION_BEARER) + token->size());
  value += HEADER_AUTHORIZATION_BEARER;
  value += *token;
  return value;
}
}  // namespace

OptionalText getConfigAuthorizationToken() { return bearerOf(configurations.authorization_key); }

OptionalText getDeviceAuthorizationToken() { return bearerOf(configurations.deviceToken); }

std::string createHttpResponseJson(const HttpResponse* response) {
  if (response == nullptr) {
    return "{}";
  }
  // Most answers are plain JSON, which comes out of cJSON as it went in less its whitespace: the envelope
  // is then written directly, byte for byte what the general way below prints.
  if (response->code >= 0 && response->code < 1000000) {
    std::string envelope;
    envelope.reserve(32 + (response->data ? response->data->size() : 0));
    envelope += "{\"code\":";
    char digits[24];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), response->code);
    envelope.append(digits, written.ptr);
    envelope += ",\"data\":";
    if (!response->data) {
      envelope += "null}";
      return envelope;
    }
    if (detail::appendPlainJson(envelope, *response->data)) {
      envelope += '}';
      return envelope;
    }
  }
  detail::JsonPtr envelope(cJSON_CreateObject());
  cJSON_AddNumberToObject(envelope.get(), "code", static_cast<double>(response->code));
  if (!response->data) {
    cJSON_AddNullToObject(envelope.get(), "data");
  } else if (cJSON* body = cJSON_ParseWithOpts(response->data->c_str(), nullptr, 0)) {
    cJSON_AddItemToObject(envelope.get(), "data", body);
  } else {
    cJSON_AddStringToObject(envelope.get(), "data", response->data->c_str());
  }
  const detail::JsonPrinted printed(cJSON_PrintUnformatted(envelope.get()));
  return printed ? std::string(printed.get()) : std::string("{}");
}

namespace detail {

namespace {

OptionalText bearerFor(const Operation& operation) {
  switch (operation.token) {
    case Token::None:
      return std::nullopt;
    case Token::User:
      return getConfigAuthorizationToken();
    case Token::Device:
      return getDeviceAuthorizationToken();
  }
  return std::nullopt;
}

std::string_view noTokenMessage(const Operation& operation) {
  if (!operation.no_token_message.empty()) {
    return operation.no_token_message;
  }
  return operation.token == Token::Device ? "Device Authorization Token not available"
                                          : "Authorization Token not available";
}

void reportFor(std::string_view operation, std::string_view message) {
  // A string_view need not end in a zero byte, so the lengths are passed as precisions.
  reportError("%.*s::%.*s", static_cast<int>(operation.size()), operation.data(), static_cast<int>(message.size()),
              message.data());
}

}  // namespace

OperationCall::OperationCall(const Operation& operation) {
  request_.operation = operation.name;
  request_.method = operation.method;
  request_.url_template = operation.url_template;
  request_.headers = operation.headers;
  if (operation.token == Token::None) {
    return;
  }
  // The token is read at construction, so one configured later does not reach this call.
  request_.bearer = bearerFor(operation);
  if (!request_.bearer) {
    reportFor(request_.operation, noTokenMessage(operation));
    ok_ = false;
  }
}

bool OperationCall::require(bool condition, std::string_view message) {
  if (ok_ && !condition) {
    reportFor(request_.operation, message);
    ok_ = false;
  }
  return ok_;
}

bool OperationCall::id(std::string_view placeholder, TextArg value) {
  if (!ok_) {
    return false;
  }
  if (!value) {
    // Without a value the URL would keep its placeholder and could only ever name the wrong resource.
    const std::string thing = placeholderThing(placeholder);
    reportFor(request_.operation, thing + " cannot be NULL");
    ok_ = false;
    return false;
  }
  params_.push_back({std::string(placeholder), std::string(*value)});
  // Stays null for an operation without ids. The pointer refers to this object's own member, so
  // the call must outlive the request.
  request_.params = &params_;
  return true;
}

bool OperationCall::templateHolds(std::string_view placeholder) const {
  const OptionalText& pattern = configurations.*request_.url_template;
  return !pattern || pattern->find(placeholder) != std::string::npos;
}

std::optional<std::string> OperationCall::send(std::optional<std::string> body, const AfterResponse& after) {
  if (!ok_) {
    return std::nullopt;
  }
  request_.body = std::move(body);
  return perform(request_, after);
}

std::optional<HttpResponse> OperationCall::exchange(std::optional<std::string> body) {
  if (!ok_) {
    return std::nullopt;
  }
  request_.body = std::move(body);
  return performExchange(request_);
}

std::optional<std::string> perform(const Request& request, const AfterResponse& after) {
  std::optional<HttpResponse> response = performExchange(request);
  if (!response) {
    return std::nullopt;
  }
  if (after) {
    after(*response);
  }
  return createHttpResponseJson(&*response);
}

std::optional<HttpResponse> performExchange(const Request& request) {
  if (request.body && !isValidUtf8(*request.body)) {
    reportError("%.*s::Text is not valid UTF-8", static_cast<int>(request.operation.size()), request.operation.data());
    return std::nullopt;
  }
  // The URL is made in a buffer kept for the next request, so it seldom needs memory of its own; a request
  // made while the buffer is in use (from a request observer, say) makes its URL apart.
  thread_local std::string kept_url;
  thread_local bool kept_in_use = false;
  std::string own_url;
  std::string& url = kept_in_use ? own_url : kept_url;
  struct InUse {
    bool& flag;
    const bool before;
    ~InUse() { flag = before; }
  } in_use{kept_in_use, kept_in_use};
  kept_in_use = true;
  url.clear();
  if (!appendOperationUrl(url, configurations.base_url, configurations.*request.url_template, request.params,
                          request.operation)) {
    return std::nullopt;
  }
  const curl_slist* headers = nullptr;
  if (!headersFor(request.headers, request.bearer, headers)) {
    return std::nullopt;  // reported; a request without its headers is not sent
  }
  HttpResponse response;
  switch (request.method) {
    case Method::Get:
      doHttpGet(url, headers, &response);
      break;
    case Method::Post:
      doHttpPost(url, headers, request.body, &response);
      break;
    case Method::Put:
      doHttpPut(url, headers, request.body, &response);
      break;
    case Method::Delete:
      doHttpDelete(url, headers, &response);
      break;
  }
  return response;
}

}  // namespace detail
}  // namespace telora
