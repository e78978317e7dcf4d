/*
 * Sends the user operations of the REST interface: account creation, reading, attributes, terms,
 * deletion and passwords. Constant Operation records pair a name and HTTP method with the
 * configurations field that holds the URL template. A public function opens an OperationCall on
 * its record, checks its arguments with require, fills a placeholder with id where one is needed,
 * and hands the body to send. Operations on a single user share onUser, which falls back to the
 * stored user_account_id. A failed check returns nullopt before send is reached, so configurations
 * must be loaded first for the templates and the fallback id.
 */
#include "user_management.h"

#include "json_text.h"
#include "request.h"

namespace telora {
namespace {

using detail::BodyWriter;
using detail::HeaderOrder;
using detail::Method;
using detail::Operation;
using detail::OperationCall;

// Creating a user needs no token; every other operation on users needs the user token, the password resets
// included.
constexpr Operation kCreateAnUser{"createAnUser", Method::Post, &Configurations::create_a_user, detail::Token::None,
                                  HeaderOrder::ContentTypeOnly};
// Token and header order are left out here and in the records below, so Operation's defaults
// apply; only kCreateAnUser overrides them.
constexpr Operation kGetUserInformation{"getUserInformation", Method::Get, &Configurations::get_user_information};
constexpr Operation kUpdateUserAttributes{"updateUserAttributes", Method::Put, &Configurations::update_user_attributes};
constexpr Operation kAcceptTermsAndConditions{"acceptTermsAndConditions", Method::Put,
                                              &Configurations::accept_terms_and_conditions};
constexpr Operation kDeleteAUser{"deleteAUser", Method::Delete, &Configurations::delete_a_user};
constexpr Operation kRequestChangePassword{"requestChangePassword", Method::Post,
                                           &Configurations::request_change_password};
// Shares its template with kRequestChangePassword, and only the method tells the two steps apart.
// Changing that one configuration key moves both.
constexpr Operation kUpdateForgotPassword{"updateForgotPassword", Method::Put,
                                          &Configurations::request_change_password};
constexpr Operation kChangePassword{"changePassword", Method::Put, &Configurations::change_password};

constexpr char kMandatoryParameters[] = "Mandatory parameters cannot be NULL";

// The user an operation acts on: the given id, else the logged-in user's; none when neither is there.
OptionalText userIdFor(TextArg userId) {
  // An empty id counts as absent. With "42" stored, both a missing id and "" give "42", while "7"
  // gives "7".
  if (userId && !userId->empty()) {
    return std::string(*userId);
  }
  // The stored id gets the same emptiness test, so an empty one is not mistaken for a logged-in
  // user.
  if (configurations.user_account_id && !configurations.user_account_id->empty()) {
    return configurations.user_account_id;
  }
  return std::nullopt;
}

// An operation on one user: the "user_id" placeholder, and the body the given writer makes for the id.
// Without an id the URL would keep its placeholder and the body would name nobody.
template <typename WriteBody>
std::optional<std::string> onUser(OperationCall& call, TextArg userId, WriteBody writeBody) {
  // The id is resolved once, so the URL and the body name the same user.
  const OptionalText id = userIdFor(userId);
  // The order is essential: && stops at the first failure, so *id is read and writeBody runs only
  // once an id exists and the placeholder was accepted.
  return call.require(id.has_value(), "User ID not available") && call.id("user_id", id) ? call.send(writeBody(*id))
                                                                                         : std::nullopt;
}

// Stands in as the writer for operations whose request has no body, so that they can go through
// onUser as well.
std::optional<std::string> noBody(const std::string&) { return std::nullopt; }

}  // namespace

std::optional<std::string> createAnUser(TextArg emailAddress, TextArg password, bool acceptTermsAndConditions) {
  OperationCall call(kCreateAnUser);
  // Guards the dereferences of both texts below. It tests presence only, so an empty address or
  // password still goes to the service.
  if (!call.require(emailAddress && password, kMandatoryParameters)) {
    return std::nullopt;
  }
  // The service's own form of this body has a space after the flag's colon.
  return call.send(BodyWriter()
                       .beginObject()
                       .member("email", *emailAddress)
                       .member("password", *password)
                       .key("termsAndConditions")
                       .raw(acceptTermsAndConditions ? " true" : " false")
                       .endObject()
                       .take());
}

std::optional<std::string> getUserInformation(TextArg userId) {
  OperationCall call(kGetUserInformation);
  return onUser(call, userId, noBody);
}

std::optional<std::string> updateUserAttributes(TextArg userId, const KeyValueParams* attributes) {
  OperationCall call(kUpdateUserAttributes);
  // Only a null list is refused; an empty one sends an empty "attributes" object.
  if (!call.require(attributes != nullptr, "Parameter attribute list cannot be NULL")) {
    return std::nullopt;
  }
  // The lambda holds the caller's pointer, not a copy of the list; that suffices because onUser
  // runs the writer before it returns.
  return onUser(call, userId, [attributes](const std::string& id) {
    BodyWriter body;
    body.beginObject().member("id", id).key("attributes").beginObject();
    // Writes one member per pair without merging, so a name listed twice appears twice in the
    // body.
    for (const KeyValue& attribute : *attributes) {
      body.member(attribute.name, attribute.value);
    }
    // The first endObject closes "attributes", the second the whole body. The result is wrapped in
    // an optional so that this writer returns the same type as noBody.
    return std::optional<std::string>(body.endObject().endObject().take());
  });
}

std::optional<std::string> acceptTermsAndConditions(TextArg userId, bool accept) {
  OperationCall call(kAcceptTermsAndConditions);
  // A refusal is sent as well: accept set to false produces a request carrying false, not a
  // skipped call.
  return onUser(call, userId, [accept](const std::string& id) {
    return std::optional<std::string>(
        BodyWriter().beginObject().member("id", id).booleanMember("termsAndConditions", accept).endObject().take());
  });
}

std::optional<std::string> deleteAUser(TextArg userId) {
  OperationCall call(kDeleteAUser);
  // With a missing or empty userId this deletes the logged-in user, since onUser applies its
  // fallback here too. A caller that means another user must make sure the id is filled in.
  return onUser(call, userId, noBody);
}

std::optional<std::string> requestChangePassword(TextArg emailAddress) {
  // The conditional evaluates only the chosen branch, so the address is not dereferenced when it
  // is missing.
  OperationCall call(kRequestChangePassword);
  return call.require(emailAddress.has_value(), "Parameter email address cannot be NULL")
             ? call.send(BodyWriter().beginObject().member("email", *emailAddress).endObject().take())
             : std::nullopt;
}

std::optional<std::string> updateForgotPassword(TextArg token, TextArg new_password) {
  OperationCall call(kUpdateForgotPassword);
  // No user id is involved: the body consists of the reset token and the new password, and the
  // user_id fallback plays no part.
  return call.require(token && new_password, kMandatoryParameters) ? call.send(BodyWriter()
                                                                                   .beginObject()
                                                                                   .member("token", *token)
                                                                                   .member("password", *new_password)
                                                                                   .endObject()
                                                                                   .take())
                                                                   : std::nullopt;
}

std::optional<std::string> changePassword(TextArg emailAddress, TextArg current_password, TextArg new_password) {
  OperationCall call(kChangePassword);
  // The address names the user in the URL: an empty one would leave the user out of it.
  if (!call.require(detail::nonEmpty(emailAddress) && current_password && new_password, kMandatoryParameters) ||
      !call.id("email_id", emailAddress)) {
    // Reached when an argument is missing or the address is refused as a placeholder value; ||
    // keeps call.id from running after a failed require.
    return std::nullopt;
  }
  // The address is not repeated in the body, which carries only the two passwords: the current one
  // as "currentpwd", the new one as "password".
  return call.send(BodyWriter()
                       .beginObject()
                       .member("currentpwd", *current_password)
                       .member("password", *new_password)
                       .endObject()
                       .take());
}

}  // namespace telora
