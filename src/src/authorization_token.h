// The user token store: the user token, its expiry and the user's id, kept in "authorization.json".
#pragma once

#include <string_view>

#include "telora.h"

namespace telora {

// Loads the store into configurations; creates the empty store when there is no file.
void parseAuthorizationToken();
// Writes the store file (false for each missing text); does not touch configurations. True when written.
bool saveAuthInfoInStore(TextArg authToken, TextArg expiry, TextArg user_account_id);
// After a log-in: takes "token" from the answer body, reads the token information and stores all three.
void storeAuthorizationToken(std::string_view response);
// After a log-in on a board that holds an account: stores the first account of the token information
// as the device's account.
void storeDataAccountIdInfo();

}  // namespace telora
