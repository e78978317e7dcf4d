#include "authorization.h"

#include "authorization_token.h"
#include "json_text.h"
#include "report.h"
#include "request.h"

namespace telora {

using detail::jsonQuoted;

std::optional<std::string> getUserJwtToken(TextArg username, TextArg password) {
  if (!username) {
    detail::reportError("Username cannot be NULL");
    return std::nullopt;
  }
  if (!password) {
    detail::reportError("Password cannot be NULL");
    return std::nullopt;
  }
  detail::Request request;
  request.operation = "getUserJwtToken";
  request.method = detail::Method::Post;
  request.url_template = &Configurations::new_auth_token;
  request.headers = detail::HeaderOrder::ContentTypeOnly;
  request.body = "{\"username\":" + jsonQuoted(*username) + ",\"password\":" + jsonQuoted(*password) + "}";
  return detail::perform(request, [](const HttpResponse& response) {
    if (!response.data) {
      return;
    }
    storeAuthorizationToken(*response.data);
    if (configurations.data_account_id) {
      storeDataAccountIdInfo();
    }
  });
}

std::optional<std::string> getUserJwtTokenInfo() {
  detail::Request request;
  request.operation = "getUserJwtTokenInfo";
  request.bearer = detail::userBearer("getUserJwtTokenInfo");
  if (!request.bearer) {
    return std::nullopt;
  }
  request.url_template = &Configurations::auth_token_info;
  return detail::perform(request);
}

}  // namespace telora
