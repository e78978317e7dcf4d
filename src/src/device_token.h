// The device credential store: device id, device token and the device's account, kept in
// "device_config.json".
#pragma once

#include <string_view>

#include "telora.h"

namespace telora {

// Writes the store and copies each given text into its field of configurations; a missing text is
// written as false and leaves its field as it was. All or nothing: when the file cannot be written,
// neither it nor configurations changes. True when written.
bool storeDeviceCredentials(TextArg deviceId, TextArg deviceToken, TextArg data_account_id, TextArg data_account_name);
// Loads the store into configurations; creates the empty store when there is no file.
void parseDeviceToken();
// Stores the device id of a device creation answer body and clears the device token.
void storeDeviceID(std::string_view response);
// Stores the device token and account ("domainId") of an activation answer body.
void storeDeviceToken(std::string_view response);
// Stores the account id and name of an account creation answer body.
void storeAccountInfo(std::string_view response);

namespace detail {
// Stores an activation answer body; the given device id replaces the held one only when the answer
// carries a token. True when the device is now activated.
bool storeActivationAnswer(std::string_view response, TextArg deviceId);
}  // namespace detail

}  // namespace telora
