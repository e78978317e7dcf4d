#include "authorization_token.h"

#include "authorization.h"
#include "device_token.h"
#include "json_holder.h"
#include "json_text.h"
#include "report.h"
#include "request.h"
#include "store_file.h"
#include "util.h"

namespace telora {
namespace {

using detail::JsonPtr;
using detail::reportError;
using detail::stringMember;

std::string storePath() { return detail::storeFilePath(AUTHORIZATION_FILE_NAME); }

// Ties each JSON member of the store to its Configurations field, for loading and for judging an
// existing file. The names must match those written by saveAuthInfoInStore, or a saved value would
// not be found again.
const detail::StoreMembers& storeMembers() {
  static const detail::StoreMembers members = {{"authorization", &Configurations::authorization_key, true},
                                               {"expiry", &Configurations::authorization_key_expiry},
                                               {"user_account_id", &Configurations::user_account_id}};
  return members;
}

// The "payload" object of the token information, or null after the matching message.
const cJSON* tokenPayload(const cJSON* data) {
  if (!isJsonObject(data)) {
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

// The token information's answer, parsed as an envelope's "data" is (a body that is no JSON object gives
// none), and its "payload" object: null after the matching message.
struct TokenInformation {
  JsonPtr data;
  const cJSON* payload = nullptr;
};

TokenInformation tokenInformation(const HttpResponse& response) {
  TokenInformation information;
  if (response.data) {
    information.data.reset(cJSON_ParseWithOpts(response.data->c_str(), nullptr, 0));
  }
  information.payload = tokenPayload(information.data.get());
  return information;
}

}  // namespace

void parseAuthorizationToken() {
  const std::string path = storePath();
  const detail::StoreLoad loaded = detail::loadCredentialStore(path, storeMembers());
  // Only a missing file leads here: a store without values is written and the token in memory is
  // cleared.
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

namespace {

// The "payload" object of a token information answer of plain JSON, as it is written; nullopt for any other
// answer, which then goes through cJSON (and its messages).
std::optional<std::string_view> plainPayload(const HttpResponse& response) {
  if (!response.data) {
    return std::nullopt;
  }
  const std::optional<std::optional<std::string_view>> payload = detail::plainMemberValue(*response.data, "payload");
  if (!payload || !*payload || (*payload)->front() != '{') {
    return std::nullopt;
  }
  return *payload;  // a member of a plain text is plain too
}

// The token of a log-in answer; nullopt after the message when the answer is no JSON object.
std::optional<OptionalText> answeredToken(std::string_view response) {
  // A plain answer is read as it stands, any other through cJSON, with the same result.
  if (std::optional<OptionalText> plain = detail::plainMemberText(response, "token")) {
    return plain;
  }
  const JsonPtr answer = detail::parseOrReport(std::string(response), "Error Parsing response: ");
  if (!answer) {
    return std::nullopt;
  }
  if (!isJsonObject(answer.get())) {
    reportError("Invalid JSON response during authorization token generation");
    return std::nullopt;
  }
  return stringMember(answer.get(), "token");
}

}  // namespace

void storeAuthorizationToken(std::string_view response) {
  const std::optional<OptionalText> answered = answeredToken(response);
  if (!answered) {
    return;
  }
  const OptionalText& token = *answered;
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
  if (const std::optional<HttpResponse> answer = detail::exchangeUserJwtTokenInfo()) {
    if (const std::optional<std::string_view> payload = plainPayload(*answer)) {
      expiry = detail::textMemberOfPlainObject(*payload, "exp");
      user_id = detail::textMemberOfPlainObject(*payload, "sub");
    } else {
      const TokenInformation information = tokenInformation(*answer);  // owns what payload points into
      if (information.payload != nullptr) {
        expiry = stringMember(information.payload, "exp");
        user_id = stringMember(information.payload, "sub");
      }
    }
  }
  saveAuthInfoInStore(token, expiry, user_id);
  // Memory follows the log-in at once, so {user_account_id} templates work without a restart.
  configurations.authorization_key_expiry = expiry;
  configurations.user_account_id = user_id;
}

void storeDataAccountIdInfo() {
  const std::optional<HttpResponse> answer = detail::exchangeUserJwtTokenInfo();
  if (!answer) {
    return;
  }
  // A plain answer with what is needed is read as it stands; any other through cJSON, with its messages.
  if (const std::optional<std::string_view> plain = plainPayload(*answer)) {
    const std::optional<std::string_view> accounts = detail::memberOfPlainObject(*plain, "accounts");
    const std::optional<std::string_view> first =
        accounts && accounts->front() == '[' ? detail::plainFirstElement(*accounts) : std::nullopt;
    if (first && first->front() == '{') {
      const OptionalText id = detail::textMemberOfPlainObject(*first, "id");
      const OptionalText name = detail::textMemberOfPlainObject(*first, "name");
      if (id && name) {
        storeDeviceCredentials(configurations.device_id, configurations.deviceToken, id, name);
        return;
      }
    }
  }
  const TokenInformation information = tokenInformation(*answer);
  const cJSON* payload = information.payload;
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
