#include "invitation_management.h"

#include <utility>

#include "json_text.h"
#include "report.h"
#include "request.h"

namespace telora {
namespace {

using detail::BodyWriter;
using detail::Method;
using detail::reportError;
using detail::Request;

bool hasAddress(const char* operation, TextArg email) {
  if (!email || email->empty()) {
    reportError("%s::email cannot be NULL", operation);
    return false;
  }
  return true;
}

// An operation on the invitations of one address, which its template must place: without it the request
// would reach the invitations of every address.
std::optional<std::string> forAddress(const char* operation, Method method, detail::UrlTemplate url_template,
                                      TextArg email_id) {
  std::optional<Request> request = detail::userRequest(operation, method, url_template);
  if (!request || !hasAddress(operation, email_id)) {
    return std::nullopt;
  }
  const OptionalText& pattern = configurations.*url_template;
  if (pattern && pattern->find("{email_id}") == std::string::npos) {
    reportError("%s::URL template has no {email_id}", operation);
    return std::nullopt;
  }
  const KeyValueParams params{{"email_id", std::string(*email_id)}};
  request->params = &params;
  return detail::perform(*request);
}

}  // namespace

std::optional<std::string> getListOfInvitation() {
  std::optional<Request> request =
      detail::userRequest("getListOfInvitation", Method::Get, &Configurations::get_list_of_invitation);
  return request ? detail::perform(*request) : std::nullopt;
}

std::optional<std::string> getInvitationListSendToSpecificUser(TextArg email_id) {
  return forAddress("getInvitationListSendToSpecificUser", Method::Get,
                    &Configurations::get_invitation_list_send_to_specific_user, email_id);
}

std::optional<std::string> createInvitation(TextArg email) {
  std::optional<Request> request =
      detail::userRequest("createInvitation", Method::Post, &Configurations::create_invitation);
  if (!request || !hasAddress("createInvitation", email)) {
    return std::nullopt;
  }
  request->body = BodyWriter().beginObject().member("email", *email).endObject().take();
  return detail::perform(*request);
}

std::optional<std::string> deleteInvitation(TextArg email_id) {
  return forAddress("deleteInvitation", Method::Delete, &Configurations::delete_invitations, email_id);
}

}  // namespace telora
