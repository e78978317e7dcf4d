/*
 * Describes each invitation request as a constant that pairs an operation name and HTTP method
 * with the Configurations member holding its URL template. The two operations on a single address
 * go through forAddress, which checks the address and the template before sending; creation puts
 * the address in a JSON body instead, and the full listing takes no argument.
 */
#include "invitation_management.h"

#include "json_text.h"
#include "request.h"

namespace telora {
namespace {

using detail::BodyWriter;
using detail::Method;
using detail::Operation;
using detail::OperationCall;

constexpr Operation kGetListOfInvitation{"getListOfInvitation", Method::Get, &Configurations::get_list_of_invitation};
constexpr Operation kGetInvitationListSendToSpecificUser{"getInvitationListSendToSpecificUser", Method::Get,
                                                         &Configurations::get_invitation_list_send_to_specific_user};
constexpr Operation kCreateInvitation{"createInvitation", Method::Post, &Configurations::create_invitation};
constexpr Operation kDeleteInvitation{"deleteInvitation", Method::Delete, &Configurations::delete_invitations};

// An operation on the invitations of one address, which its template must place: without it the request
// would reach the invitations of every address.
std::optional<std::string> forAddress(const Operation& operation, TextArg email_id) {
  OperationCall call(operation);
  // The && chain stops at the first failed condition, so send() runs only with a non-empty address
  // and a template that has a place for it.
  return call.id("email_id", detail::nonEmpty(email_id)) &&
                 call.require(call.templateHolds("{email_id}"), "URL template has no {email_id}")
             ? call.send()
             : std::nullopt;
}

}  // namespace

std::optional<std::string> getListOfInvitation() { return OperationCall(kGetListOfInvitation).send(); }

std::optional<std::string> getInvitationListSendToSpecificUser(TextArg email_id) {
  return forAddress(kGetInvitationListSendToSpecificUser, email_id);
}

std::optional<std::string> createInvitation(TextArg email) {
  OperationCall call(kCreateInvitation);
  // *email is read only in the branch where nonEmpty has found a value. An address x gives the
  // body {"email":"x"}.
  return call.require(detail::nonEmpty(email).has_value(), "email cannot be NULL")
             ? call.send(BodyWriter().beginObject().member("email", *email).endObject().take())
             : std::nullopt;
}

std::optional<std::string> deleteInvitation(TextArg email_id) { return forAddress(kDeleteInvitation, email_id); }

}  // namespace telora
