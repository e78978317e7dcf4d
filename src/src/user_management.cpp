#include "user_management.h"

#include <utility>

#include "json_text.h"
#include "report.h"
#include "request.h"

namespace telora {
namespace {

using detail::BodyWriter;
using detail::HeaderOrder;
using detail::Method;
using detail::reportError;
using detail::Request;

// The user an operation acts on: the given id, else the logged-in user's. None (reported) when neither is
// there, since the URL would keep its placeholder and the body would name nobody.
OptionalText userIdFor(const char* operation, TextArg userId) {
  if (userId && !userId->empty()) {
    return std::string(*userId);
  }
  if (configurations.user_account_id && !configurations.user_account_id->empty()) {
    return configurations.user_account_id;
  }
  reportError("%s::User ID not available", operation);
  return std::nullopt;
}

// An operation on one user: the "user_id" placeholder, and the body the given writer makes for the id.
template <typename WriteBody>
std::optional<std::string> onUser(Request request, TextArg userId, WriteBody writeBody) {
  const OptionalText id = userIdFor(request.operation.data(), userId);
  if (!id) {
    return std::nullopt;
  }
  const KeyValueParams params{{"user_id", *id}};
  request.params = &params;
  request.body = writeBody(*id);
  return detail::perform(request);
}

bool missing(TextArg text) { return !text; }

}  // namespace

std::optional<std::string> createAnUser(TextArg emailAddress, TextArg password, bool acceptTermsAndConditions) {
  if (missing(emailAddress) || missing(password)) {
    reportError("createAnUser::Mandatory parameters cannot be NULL");
    return std::nullopt;
  }
  Request request;
  request.operation = "createAnUser";
  request.method = Method::Post;
  request.url_template = &Configurations::create_a_user;
  request.headers = HeaderOrder::ContentTypeOnly;
  // The service's own form of this body has a space after the flag's colon.
  request.body = BodyWriter()
                     .beginObject()
                     .member("email", *emailAddress)
                     .member("password", *password)
                     .key("termsAndConditions")
                     .raw(acceptTermsAndConditions ? " true" : " false")
                     .endObject()
                     .take();
  return detail::perform(request);
}

std::optional<std::string> getUserInformation(TextArg userId) {
  std::optional<Request> request =
      detail::userRequest("getUserInformation", Method::Get, &Configurations::get_user_information);
  if (!request) {
    return std::nullopt;
  }
  return onUser(std::move(*request), userId, [](const std::string&) { return std::optional<std::string>(); });
}

std::optional<std::string> updateUserAttributes(TextArg userId, const KeyValueParams* attributes) {
  std::optional<Request> request =
      detail::userRequest("updateUserAttributes", Method::Put, &Configurations::update_user_attributes);
  if (!request) {
    return std::nullopt;
  }
  if (attributes == nullptr) {
    reportError("updateUserAttributes::Parameter attribute list cannot be NULL");
    return std::nullopt;
  }
  return onUser(std::move(*request), userId, [attributes](const std::string& id) {
    BodyWriter body;
    body.beginObject().member("id", id).key("attributes").beginObject();
    for (const KeyValue& attribute : *attributes) {
      body.member(attribute.name, attribute.value);
    }
    return std::optional<std::string>(body.endObject().endObject().take());
  });
}

std::optional<std::string> acceptTermsAndConditions(TextArg userId, bool accept) {
  std::optional<Request> request =
      detail::userRequest("acceptTermsAndConditions", Method::Put, &Configurations::accept_terms_and_conditions);
  if (!request) {
    return std::nullopt;
  }
  return onUser(std::move(*request), userId, [accept](const std::string& id) {
    return std::optional<std::string>(
        BodyWriter().beginObject().member("id", id).booleanMember("termsAndConditions", accept).endObject().take());
  });
}

std::optional<std::string> deleteAUser(TextArg userId) {
  std::optional<Request> request = detail::userRequest("deleteAUser", Method::Delete, &Configurations::delete_a_user);
  if (!request) {
    return std::nullopt;
  }
  return onUser(std::move(*request), userId, [](const std::string&) { return std::optional<std::string>(); });
}

std::optional<std::string> requestChangePassword(TextArg emailAddress) {
  std::optional<Request> request =
      detail::userRequest("requestChangePassword", Method::Post, &Configurations::request_change_password);
  if (!request) {
    return std::nullopt;
  }
  if (missing(emailAddress)) {
    reportError("requestChangePassword::Parameter email address cannot be NULL");
    return std::nullopt;
  }
  request->body = BodyWriter().beginObject().member("email", *emailAddress).endObject().take();
  return detail::perform(*request);
}

std::optional<std::string> updateForgotPassword(TextArg token, TextArg new_password) {
  std::optional<Request> request =
      detail::userRequest("updateForgotPassword", Method::Put, &Configurations::request_change_password);
  if (!request) {
    return std::nullopt;
  }
  if (missing(token) || missing(new_password)) {
    reportError("updateForgotPassword::Mandatory parameters cannot be NULL");
    return std::nullopt;
  }
  request->body =
      BodyWriter().beginObject().member("token", *token).member("password", *new_password).endObject().take();
  return detail::perform(*request);
}

std::optional<std::string> changePassword(TextArg emailAddress, TextArg current_password, TextArg new_password) {
  std::optional<Request> request = detail::userRequest("changePassword", Method::Put, &Configurations::change_password);
  if (!request) {
    return std::nullopt;
  }
  // The address names the user in the URL: an empty one would leave the user out of it.
  if (missing(emailAddress) || emailAddress->empty() || missing(current_password) || missing(new_password)) {
    reportError("changePassword::Mandatory parameters cannot be NULL");
    return std::nullopt;
  }
  const KeyValueParams params{{"email_id", std::string(*emailAddress)}};
  request->params = &params;
  request->body = BodyWriter()
                      .beginObject()
                      .member("currentpwd", *current_password)
                      .member("password", *new_password)
                      .endObject()
                      .take();
  return detail::perform(*request);
}

}  // namespace telora
