#include "request.h"

#include <utility>

#include "json_holder.h"
#include "json_text.h"
#include "report.h"

namespace telora {
namespace {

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
      break;
  }
  return contentType() && authorization();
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

OptionalText userBearer(std::string_view operation) {
  OptionalText bearer = getConfigAuthorizationToken();
  if (!bearer) {
    reportError("%.*s::Authorization Token not available", static_cast<int>(operation.size()), operation.data());
  }
  return bearer;
}

OptionalText deviceBearer(std::string_view operation, std::string_view message) {
  OptionalText bearer = getDeviceAuthorizationToken();
  if (!bearer) {
    reportError("%.*s::%.*s", static_cast<int>(operation.size()), operation.data(), static_cast<int>(message.size()),
                message.data());
  }
  return bearer;
}

std::optional<Request> userRequest(std::string_view operation, Method method, UrlTemplate url_template) {
  OptionalText bearer = userBearer(operation);
  if (!bearer) {
    return std::nullopt;
  }
  Request request;
  request.operation = operation;
  request.method = method;
  request.url_template = url_template;
  request.bearer = std::move(bearer);
  return request;
}

std::optional<std::string> perform(const Request& request, const AfterResponse& after) {
  if (request.body && !isValidUtf8(*request.body)) {
    reportError("%.*s::Text is not valid UTF-8", static_cast<int>(request.operation.size()), request.operation.data());
    return std::nullopt;
  }
  std::string url;
  if (!prepareOperationUrl(url, configurations.base_url, configurations.*request.url_template, request.params,
                           request.operation)) {
    return std::nullopt;
  }
  HeaderList headers;
  if (!appendHeaders(request.headers, request.bearer, headers)) {
    return std::nullopt;  // reported; a request without its headers is not sent
  }
  HttpResponse response;
  switch (request.method) {
    case Method::Get:
      doHttpGet(url, headers.get(), &response);
      break;
    case Method::Post:
      doHttpPost(url, headers.get(), request.body, &response);
      break;
    case Method::Put:
      doHttpPut(url, headers.get(), request.body, &response);
      break;
    case Method::Delete:
      doHttpDelete(url, headers.get(), &response);
      break;
  }
  if (after) {
    after(response);
  }
  return createHttpResponseJson(&response);
}

}  // namespace detail
}  // namespace telora
