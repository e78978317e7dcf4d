#include "authorization.h"

#include "authorization_token.h"
#include "json_text.h"
#include "report.h"
#include "request.h"

namespace telora {
namespace {

using detail::BodyWriter;
using detail::Method;
using detail::Operation;
using detail::OperationCall;

// The log-in carries no token; its answer is the user token.
constexpr Operation kGetUserJwtToken{"getUserJwtToken", Method::Post, &Configurations::new_auth_token,
                                     detail::Token::None, detail::HeaderOrder::ContentTypeOnly};
constexpr Operation kGetUserJwtTokenInfo{"getUserJwtTokenInfo", Method::Get, &Configurations::auth_token_info};

}  // namespace

std::optional<std::string> getUserJwtToken(TextArg username, TextArg password) {
  if (!username) {
    detail::reportError("Username cannot be NULL");
    return std::nullopt;
  }
  if (!password) {
    detail::reportError("Password cannot be NULL");
    return std::nullopt;
  }
  const std::string body =
      BodyWriter().beginObject().member("username", *username).member("password", *password).endObject().take();
  // The callback stores the token first, because storeDataAccountIdInfo makes its own token
  // information request with the user token held in configurations. An answer without data stores
  // nothing.
  return OperationCall(kGetUserJwtToken).send(body, [](const HttpResponse& response) {
    if (!response.data) {
      return;
    }
    storeAuthorizationToken(*response.data);
    if (configurations.data_account_id) {
      storeDataAccountIdInfo();
    }
  });
}

std::optional<std::string> getUserJwtTokenInfo() { return OperationCall(kGetUserJwtTokenInfo).send(); }

std::optional<HttpResponse> detail::exchangeUserJwtTokenInfo() { return OperationCall(kGetUserJwtTokenInfo).exchange(); }

}  // namespace telora
