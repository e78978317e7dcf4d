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

std::string storePath() { return detail::storeFilePath(DEVICE_CONFIG_FILE_NAME); }

const detail::StoreMembers& storeMembers() {
  static const detail::StoreMembers members = {{"deviceId", &Configurations::device_id},
                                               {"deviceToken", &Configurations::deviceToken, true},
                                               {"data_account_id", &Configurations::data_account_id},
                                               {"data_account_name", &Configurations::data_account_name}};
  return members;
}

void assignIfGiven(OptionalText& field, const OptionalText& value) {
  if (value) {
    field = value;
  }
}

}  // namespace

bool storeDeviceCredentials(TextArg deviceId, TextArg deviceToken, TextArg data_account_id, TextArg data_account_name) {
  // Copies first: the arguments may view the very fields that are about to change.
  const OptionalText id(deviceId), token(deviceToken), account_id(data_account_id), account_name(data_account_name);
  if (!detail::writeCredentialStore(storePath(),
                                    {{"deviceId", id},
                                     {"deviceToken", token},
                                     {"data_account_id", account_id},
                                     {"data_account_name", account_name}},
                                    storeMembers())) {
    return false;
  }
  assignIfGiven(configurations.device_id, id);
  assignIfGiven(configurations.deviceToken, token);
  assignIfGiven(configurations.data_account_id, account_id);
  assignIfGiven(configurations.data_account_name, account_name);
  return true;
}

void parseDeviceToken() {
  const detail::StoreLoad loaded = detail::loadCredentialStore(storePath(), storeMembers());
  if (loaded == detail::StoreLoad::Missing) {
    configurations.device_id.reset();
    configurations.deviceToken.reset();
    storeDeviceCredentials(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  }
}

void storeDeviceID(std::string_view response) {
  const std::optional<detail::AnswerMembers> answer = detail::AnswerMembers::of(response, "Invalid JSON response");
  if (!answer) {
    return;
  }
  const OptionalText status = answer->text("status");
  if (!status || *status != "created") {
    const OptionalText message = answer->text("message");
    if (message) {
      reportError("Could not create device: %s", message->c_str());
    } else {
      reportError("Could not create device");
    }
    return;
  }
  const OptionalText device_id = answer->text("deviceId");
  if (!device_id) {
    reportError("Could not create device: the answer carries no device id");
    return;
  }
  // A new device has no token yet: the old one must not survive next to the new id.
  if (storeDeviceCredentials(device_id, std::nullopt, configurations.data_account_id,
                             configurations.data_account_name)) {
    configurations.deviceToken.reset();
  }
}

void storeDeviceToken(std::string_view response) { detail::storeActivationAnswer(response, configurations.device_id); }

namespace detail {

bool storeActivationAnswer(std::string_view response, TextArg deviceId) {
  const std::optional<detail::AnswerMembers> answer = detail::AnswerMembers::of(response, "Invalid JSON response");
  if (!answer) {
    return false;
  }
  if (answer->has("message")) {
    const OptionalText message = answer->text("message");
    reportError("Could not activate device: %s", message ? message->c_str() : "");
    return false;
  }
  // An answer without a device token activated nothing: its other members (a "domainId") must not
  // replace what the board holds.
  const OptionalText token = answer->text("deviceToken");
  if (!token) {
    reportError("Could not activate device: the answer carries no device token");
    return false;
  }
  if (!detail::isHeaderSafeToken(*token)) {
    // It would go into every later request's Authorization line as it is.
    reportError("activateADevice::Refusing the Device Token: it holds a control character");
    return false;
  }
  // Without "domainId" the account held stays: writing false over it would lose it at the next start.
  const OptionalText domain = answer->text("domainId");
  return storeDeviceCredentials(deviceId, token, domain ? domain : configurations.data_account_id,
                                configurations.data_account_name);
}

}  // namespace detail

void storeAccountInfo(std::string_view response) {
  const std::optional<detail::AnswerMembers> answer = detail::AnswerMembers::of(response, "Invalid JSON response");
  if (!answer) {
    return;
  }
  const OptionalText name = answer->text("name");
  const OptionalText id = answer->text("id");
  if (!id || !name) {
    return;  // an error answer: the account held stays as it is, in the file and in memory
  }
  storeDeviceCredentials(configurations.device_id, configurations.deviceToken, id, name);
}

}  // namespace telora
