#include "account_management.h"

#include <new>
#include <utility>

#include "device_token.h"
#include "json_text.h"
#include "report.h"
#include "request.h"

namespace telora {
namespace {

using detail::BodyWriter;
using detail::HeaderOrder;
using detail::Method;
using detail::reportError;
using detail::Request;
using detail::UrlTemplate;

// An operation without arguments of its own: the template names the account through its built-in
// placeholders.
std::optional<std::string> plain(const char* operation, Method method, UrlTemplate url_template,
                                 HeaderOrder headers = HeaderOrder::ContentTypeThenAuthorization) {
  std::optional<Request> request = detail::userRequest(operation, method, url_template);
  if (!request) {
    return std::nullopt;
  }
  request->headers = headers;
  return detail::perform(*request);
}

// The account id a body names: the given one, else the device's. None (reported) when neither is there:
// the body would name no account.
OptionalText accountIdFor(const char* operation, TextArg account_id) {
  if (account_id && !account_id->empty()) {
    return std::string(*account_id);
  }
  if (!account_id && configurations.data_account_id && !configurations.data_account_id->empty()) {
    return configurations.data_account_id;
  }
  reportError("%s::Account ID not available", operation);
  return std::nullopt;
}

std::string updateBody(const UpdateUserAccount& update, const std::string& account_id) {
  BodyWriter body;
  body.beginObject()
      .member("name", *update.new_name)
      .numberMember("healthTimePeriod", update.healthTimePeriod)
      .numberMember("exec_interval", update.exec_interval)
      .numberMember("base_line_exec_interval", update.base_line_exec_interval)
      .numberMember("cd_model_frequency", update.cd_model_frequency)
      .numberMember("cd_execution_frequency", update.cd_execution_frequency)
      .numberMember("data_retention", update.data_retention)
      .key("attributes")
      .beginObject();
  if (update.attributes) {
    for (const KeyValue& attribute : *update.attributes) {
      body.member(attribute.name, attribute.value);
    }
  }
  body.endObject();
  // The service's own form of this body has one space before "id"; it is kept so the bytes stay the same.
  body.raw(std::string(" \"id\":") + detail::jsonQuoted(account_id));
  return body.endObject().take();
}

}  // namespace

std::unique_ptr<UpdateUserAccount> createUpdateUserAccountObject(TextArg new_name) {
  try {
    auto record = std::make_unique<UpdateUserAccount>();
    if (new_name) {
      record->new_name.emplace(*new_name);
    }
    return record;
  } catch (const std::bad_alloc&) {
    reportError("createUpdateUserAccountObject::Could not allocate memory");
    return nullptr;
  }
}

void setUpdateAccountAttributes(UpdateUserAccount* updateUserAccount,
                                std::shared_ptr<const KeyValueParams> attributes) {
  if (updateUserAccount != nullptr) {
    updateUserAccount->attributes = std::move(attributes);
  }
}

namespace {
void setField(UpdateUserAccount* record, std::int32_t UpdateUserAccount::*field, std::int32_t value) {
  if (record != nullptr) {
    record->*field = value;
  }
}
}  // namespace

void setUpdateAccountHealthTimePeriod(UpdateUserAccount* updateUserAccount, std::int32_t healthTimePeriod) {
  setField(updateUserAccount, &UpdateUserAccount::healthTimePeriod, healthTimePeriod);
}
void setUpdateAccountExecInterval(UpdateUserAccount* updateUserAccount, std::int32_t exec_interval) {
  setField(updateUserAccount, &UpdateUserAccount::exec_interval, exec_interval);
}
void setUpdateAccountBaseLineExecInterval(UpdateUserAccount* updateUserAccount, std::int32_t base_line_exec_interval) {
  setField(updateUserAccount, &UpdateUserAccount::base_line_exec_interval, base_line_exec_interval);
}
void setUpdateAccountCdModelFrequency(UpdateUserAccount* updateUserAccount, std::int32_t cd_model_frequency) {
  setField(updateUserAccount, &UpdateUserAccount::cd_model_frequency, cd_model_frequency);
}
void setUpdateAccountCdExecutionFrequency(UpdateUserAccount* updateUserAccount, std::int32_t cd_execution_frequency) {
  setField(updateUserAccount, &UpdateUserAccount::cd_execution_frequency, cd_execution_frequency);
}
void setUpdateAccountDataRetention(UpdateUserAccount* updateUserAccount, std::int32_t data_retention) {
  setField(updateUserAccount, &UpdateUserAccount::data_retention, data_retention);
}

std::optional<std::string> createAnAccount(TextArg account_name) {
  std::optional<Request> request =
      detail::userRequest("createAnAccount", Method::Post, &Configurations::create_an_account);
  if (!request) {
    return std::nullopt;
  }
  if (!account_name) {
    reportError("createAnAccount::Account name cannot be NULL");
    return std::nullopt;
  }
  request->body = BodyWriter().beginObject().member("name", *account_name).endObject().take();
  // Only a success naming the new account moves the device to it: an error answer, whatever its body
  // carries, leaves the account held as it is.
  return detail::perform(*request, [](const HttpResponse& response) {
    if (response.code >= 200 && response.code < 300 && response.data) {
      storeAccountInfo(*response.data);
    }
  });
}

std::optional<std::string> getAccountInformation() {
  return plain("getAccountInformation", Method::Get, &Configurations::get_account_information);
}

std::optional<std::string> getAccountActivationCode() {
  return plain("getAccountActivationCode", Method::Get, &Configurations::get_account_activation_code);
}

std::optional<std::string> renewActivationCode() {
  return plain("renewActivationCode", Method::Put, &Configurations::renew_account_activation);
}

std::optional<std::string> updateAnAccount(const UpdateUserAccount* updateUserAccount) {
  std::optional<Request> request =
      detail::userRequest("updateAnAccount", Method::Put, &Configurations::update_an_account_name);
  if (!request) {
    return std::nullopt;
  }
  if (updateUserAccount == nullptr) {
    reportError("updateAnAccount::UpdateUserAccount object cannot be NULL");
    return std::nullopt;
  }
  if (!updateUserAccount->new_name) {
    reportError("updateAnAccount::Account name cannot be NULL");
    return std::nullopt;
  }
  const OptionalText account_id = accountIdFor("updateAnAccount", std::nullopt);
  if (!account_id) {
    return std::nullopt;
  }
  request->body = updateBody(*updateUserAccount, *account_id);
  return detail::perform(*request);
}

std::optional<std::string> deleteAnAccount() {
  return plain("deleteAnAccount", Method::Delete, &Configurations::delete_an_account_name);
}

std::optional<std::string> getUserAssociatedWithAccount() {
  return plain("getUserAssociatedWithAccount", Method::Get, &Configurations::get_user_associated_with_account,
               HeaderOrder::AuthorizationOnly);
}

std::optional<std::string> addAnUserToAccount(TextArg account_id, TextArg user_id, bool isAdmin) {
  std::optional<Request> request =
      detail::userRequest("addAnUserToAccount", Method::Put, &Configurations::add_an_user_to_account);
  if (!request) {
    return std::nullopt;
  }
  // Without an id the URL would keep its placeholder and the body would name nobody.
  if (!user_id || user_id->empty()) {
    reportError("addAnUserToAccount::User ID cannot be NULL");
    return std::nullopt;
  }
  const OptionalText account = accountIdFor("addAnUserToAccount", account_id);
  if (!account) {
    return std::nullopt;
  }
  const KeyValueParams params{{"user_id", std::string(*user_id)}};
  request->params = &params;
  request->body = BodyWriter()
                      .beginObject()
                      .member("id", *user_id)
                      .key("accounts")
                      .beginObject()
                      .member(*account, isAdmin ? "admin" : "user")
                      .endObject()
                      .endObject()
                      .take();
  return detail::perform(*request);
}

}  // namespace telora
