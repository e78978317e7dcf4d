// Users: creation, reading, attributes, the terms and conditions, deletion and the three password
// operations.
#pragma once

#include <optional>
#include <string>

#include "telora.h"

namespace telora {

// The REST operations below return the service's answer as an envelope owned by the caller, or nullopt
// (reported) when a precondition fails and nothing was sent. Those that take a userId act on the
// logged-in user (the id the user token store keeps) when none, or an empty one, is given, and are
// refused when there is no such user either. Every one but createAnUser needs the user token, the
// password-reset pair included.

// Creates a user (no token: a new user has none).
std::optional<std::string> createAnUser(TextArg emailAddress, TextArg password, bool acceptTermsAndConditions);
// Reads a user.
std::optional<std::string> getUserInformation(TextArg userId);
// Sets a user's attributes, name to value in list order; refused without a list.
std::optional<std::string> updateUserAttributes(TextArg userId, const KeyValueParams* attributes);
// Records whether the user accepts the terms and conditions.
std::optional<std::string> acceptTermsAndConditions(TextArg userId, bool accept);
// Deletes a user.
std::optional<std::string> deleteAUser(TextArg userId);
// Asks the service to start a password reset for the address (POST).
std::optional<std::string> requestChangePassword(TextArg emailAddress);
// Completes a password reset with the reset token the service sent and the new password (PUT to the same
// address as requestChangePassword).
std::optional<std::string> updateForgotPassword(TextArg token, TextArg new_password);
// Changes the password of the user with the address (which goes into the URL), given the current one.
std::optional<std::string> changePassword(TextArg emailAddress, TextArg current_password, TextArg new_password);

}  // namespace telora
