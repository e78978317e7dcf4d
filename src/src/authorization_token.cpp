#include "authorization_token.h"

#include "authorization.h"
#include "device_token.h"
#include "json_holder.h"
#include "json_text.h"
#include "report.h"
#include "store_file.h"
#include "util.h"

namespace telora {
namespace {

using detail::JsonPtr;
using detail::reportError;
using detail::stringMember;

std::string storePath() { return detail::storeFilePath(AUTHORIZATION_FILE_NAME); }

const detail::StoreMembers& storeMembers() {
  static const detail::StoreMembers members = {{"authorization", &Configurations::authorization_key, true},
                                               {"expiry", &Configurations::authorization_key_expiry},
                                               {"user_account_id", &Configurations::user_account_id}};
  return members;
}

// The "payload" object of a token information envelope, or null after the matching message.
const cJSON* tokenPayload(const cJSON* envelope) {
  const cJSON* data = cJSON_GetObjectItem(envelope, "data");
  if (!isJsonObject(envelope) || !isJsonObject(data)) {
    reportError("Ignoring invalid JSON response while token validation");
    return nullptr;
  }
  const cJSON* payload = cJSON_GetObjectItem(data, "payload");
  if (!isJsonObject(payload)) {
    reportError("Could not retrieve payload from JSON response");
    return nullptr;
  }
  return payload;
}

}  // namespace

void parseAuthorizationToken() {
  const std::string path = storePath();
  const detail::StoreLoad loaded = detail::loadCredentialStore(path, storeMembers());
  if (loaded == detail::StoreLoad::Missing) {
    saveAuthInfoInStore(std::nullopt, std::nullopt, std::nullopt);
    configurations.authorization_key.reset();
  }
}

bool saveAuthInfoInStore(TextArg authToken, TextArg expiry, TextArg user_account_id) {
  return detail::writeCredentialStore(
      storePath(), {{"authorization", authToken}, {"expiry", expiry}, {"user_account_id", user_account_id}},
      storeMembers());
}

void storeAuthorizationToken(std::string_view response) {
  const JsonPtr answer = detail::parseOrReport(std::string(response), "Error Parsing response: ");
  if (!answer) {
    return;
  }
  if (!isJsonObject(answer.get())) {
    reportError("Invalid JSON response during authorization token generation");
    return;
  }
  const OptionalText token = stringMember(answer.get(), "token");
  if (!token) {
    reportError("Could not retrieve Authorization Token");
    return;
  }
  if (!detail::isHeaderSafeToken(*token)) {
    // It would go into every later request's Authorization line as it is.
    reportError("getUserJwtToken::Refusing the Authorization Token: it holds a control character");
    return;
  }
  // The token information is asked for with the new token.
  configurations.authorization_key = token;

  OptionalText expiry;
  OptionalText user_id;
  if (const std::optional<std::string> info = getUserJwtTokenInfo()) {
    const JsonPtr envelope = detail::parseOrReport(*info, "Error Parsing response: ");
    if (!envelope) {
      return;
    }
    if (const cJSON* payload = tokenPayload(envelope.get())) {
      expiry = stringMember(payload, "exp");
      user_id = stringMember(payload, "sub");
    }
  }
  saveAuthInfoInStore(token, expiry, user_id);
  // Memory follows the log-in at once, so {user_account_id} templates work without a restart.
  configurations.authorization_key_expiry = expiry;
  configurations.user_account_id = user_id;
}

void storeDataAccountIdInfo() {
  const std::optional<std::string> info = getUserJwtTokenInfo();
  if (!info) {
    return;
  }
  const JsonPtr envelope = detail::parseOrReport(*info, "Error Parsing response: ");
  if (!envelope) {
    return;
  }
  const cJSON* payload = tokenPayload(envelope.get());
  if (payload == nullptr) {
    return;
  }
  const cJSON* accounts = cJSON_GetObjectItem(payload, "accounts");
  if (!isJsonArray(accounts)) {
    reportError("Could not retrieve account from JSON response");
    return;
  }
  const cJSON* first = cJSON_GetArrayItem(accounts, 0);
  if (first == nullptr) {
    reportError("account does not contain any values");
    return;
  }
  const OptionalText id = stringMember(first, "id");
  const OptionalText name = stringMember(first, "name");
  if (!id || !name) {
    reportError("Could not retrieve accounts id and name from JSON response");
    return;
  }
  storeDeviceCredentials(configurations.device_id, configurations.deviceToken, id, name);
}

}  // namespace telora
