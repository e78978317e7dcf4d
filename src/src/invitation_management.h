// Invitations to an account, addressed to e-mail addresses. The account is the one the URL templates
// name through their built-in placeholders.
#pragma once

#include <optional>
#include <string>

#include "telora.h"

namespace telora {

// The REST operations below use the user token and return the service's answer as an envelope owned by
// the caller, or nullopt (reported) when a precondition fails and nothing was sent. An address missing
// or empty is refused ("<operation>::email cannot be NULL"); in a URL it is percent-encoded like every
// placeholder value.

// All invitations.
std::optional<std::string> getListOfInvitation();
// The invitations sent to one address. Refused when the template has no {email_id}: the request would
// list every invitation.
std::optional<std::string> getInvitationListSendToSpecificUser(TextArg email_id);
// Sends an invitation to the address (in the body).
std::optional<std::string> createInvitation(TextArg email);
// Deletes the invitations of one address. Refused when the template has no {email_id}: the request would
// delete every invitation.
std::optional<std::string> deleteInvitation(TextArg email_id);

}  // namespace telora
