// Log-in and token information.
#pragma once

#include <optional>
#include <string>

#include "telora.h"

namespace telora {

// Logs the user in; on an answer with a token, stores it (and refreshes the device's account when one is
// held). Returns the envelope of the log-in answer, owned by the caller, or nullopt on a missing argument.
std::optional<std::string> getUserJwtToken(TextArg username, TextArg password);
// The token information of the current user token (expiry, user id, accounts), as an envelope owned by
// the caller; nullopt without a user token.
std::optional<std::string> getUserJwtTokenInfo();

}  // namespace telora
