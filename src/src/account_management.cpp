/*
 * Builds and sends the account requests. Each operation opens an OperationCall on one of the
 * constants below, puts its preconditions to it, and calls send only when they hold, with a JSON
 * body where the request needs one. Settings for an update are gathered first in an
 * UpdateUserAccount record, which the setters change and updateBody turns into JSON. The
 * operations share the global configurations: accountIdFor falls back on the account id held
 * there, and a successful createAnAccount hands its answer to storeAccountInfo.
 */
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
using detail::Operation;
using detail::OperationCall;
using detail::reportError;

// The operations without arguments of their own name the account through the template's built-in
// placeholders.
constexpr Operation kCreateAnAccount{"createAnAccount", Method::Post, &Configurations::create_an_account};
// The last argument points to a field of Configurations and not to its text, so the constant can
// be fixed at compile time although the configuration is filled at run time.
constexpr Operation kGetAccountInformation{"getAccountInformation", Method::Get,
                                           &Configurations::get_account_information};
constexpr Operation kGetAccountActivationCode{"getAccountActivationCode", Method::Get,
                                              &Configurations::get_account_activation_code};
constexpr Operation kRenewActivationCode{"renewActivationCode", Method::Put, &Configurations::renew_account_activation};
constexpr Operation kUpdateAnAccount{"updateAnAccount", Method::Put, &Configurations::update_an_account_name};
constexpr Operation kDeleteAnAccount{"deleteAnAccount", Method::Delete, &Configurations::delete_an_account_name};
// Token::User has to be spelled out here because the header order comes after it in the
// initializer; the other operations rely on the defaults for both.
constexpr Operation kGetUserAssociatedWithAccount{"getUserAssociatedWithAccount", Method::Get,
                                                  &Configurations::get_user_associated_with_account,
                                                  detail::Token::User, HeaderOrder::AuthorizationOnly};
constexpr Operation kAddAnUserToAccount{"addAnUserToAccount", Method::Put, &Configurations::add_an_user_to_account};

// The account id a body names: the given one, else the device's; none when neither is there.
OptionalText accountIdFor(TextArg account_id) {
  // A given id wins over the held one and is copied, since TextArg only refers to the caller's
  // text.
  if (account_id && !account_id->empty()) {
    return std::string(*account_id);
  }
  // The fallback applies only when no id was passed at all. An id passed as empty text fails both
  // tests and yields none, so a caller's blank value never turns silently into the device's
  // account.
  if (!account_id && configurations.data_account_id && !configurations.data_account_id->empty()) {
    return configurations.data_account_id;
  }
  return std::nullopt;
}

// Requires update.new_name to hold a value, because it is dereferenced unchecked; updateAnAccount
// tests that before it calls. The numbers go out as they stand, including defaults the caller
// never touched, so an update sends every setting and not just the changed ones.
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
  // Without a list the loop is skipped, but the object is already open, so the body still carries
  // "attributes" as an empty object.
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

// A missing name still yields a record, which updateAnAccount refuses until new_name is set. The
// try block covers copying the name as well as the allocation; if the copy throws, the unique_ptr
// frees the half-built record.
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

// Replaces the list set before. Passing a null pointer drops it, and the next update then sends no
// attributes.
void setUpdateAccountAttributes(UpdateUserAccount* updateUserAccount,
                                std::shared_ptr<const KeyValueParams> attributes) {
  if (updateUserAccount != nullptr) {
    updateUserAccount->attributes = std::move(attributes);
  }
}

namespace {
// The pointer to member picks the field, so the null test is written once for all the numeric
// setters. No range is checked; the value is stored as given.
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
  OperationCall call(kCreateAnAccount);
  // Tests only that a name is there; the dereference below depends on it.
  if (!call.require(account_name.has_value(), "Account name cannot be NULL")) {
    return std::nullopt;
  }
  // Only a success naming the new account moves the device to it: an error answer, whatever its body
  // carries, leaves the account held as it is.
  return call.send(BodyWriter().beginObject().member("name", *account_name).endObject().take(),
                   [](const HttpResponse& response) {
                     // The range covers 200 to 299: a 201 with a body is stored, while a 409, or a
                     // 204 without data, leaves the held account alone. The data test must come
                     // before the dereference.
                     if (response.code >= 200 && response.code < 300 && response.data) {
                       storeAccountInfo(*response.data);
                     }
                   });
}

// The temporary OperationCall lives until the full expression ends, so it outlasts send. The same
// form serves every operation here that has no arguments and no body.
std::optional<std::string> getAccountInformation() { return OperationCall(kGetAccountInformation).send(); }

std::optional<std::string> getAccountActivationCode() { return OperationCall(kGetAccountActivationCode).send(); }

std::optional<std::string> renewActivationCode() { return OperationCall(kRenewActivationCode).send(); }

std::optional<std::string> updateAnAccount(const UpdateUserAccount* updateUserAccount) {
  OperationCall call(kUpdateAnAccount);
  // The body names no account without one.
  const OptionalText account_id = accountIdFor(std::nullopt);
  // The order matters: && stops at the first failed check, so the record is tested before new_name
  // is read through it, and updateBody runs only when the record, the name and the account id are
  // all present.
  return call.require(updateUserAccount != nullptr, "UpdateUserAccount object cannot be NULL") &&
                 call.require(updateUserAccount->new_name.has_value(), "Account name cannot be NULL") &&
                 call.require(account_id.has_value(), "Account ID not available")
             ? call.send(updateBody(*updateUserAccount, *account_id))
             : std::nullopt;
}

// No handler is passed to send, so a successful deletion does not clear the held account id, and
// accountIdFor goes on returning it.
std::optional<std::string> deleteAnAccount() { return OperationCall(kDeleteAnAccount).send(); }

std::optional<std::string> getUserAssociatedWithAccount() {
  return OperationCall(kGetUserAssociatedWithAccount).send();
}

std::optional<std::string> addAnUserToAccount(TextArg account_id, TextArg user_id, bool isAdmin) {
  OperationCall call(kAddAnUserToAccount);
  // Without an id the URL would keep its placeholder and the body would name nobody.
  const OptionalText account = accountIdFor(account_id);
  // The user id is checked first, so when both ids are missing only that check runs. Passing it
  // also makes the dereference of user_id below valid.
  if (!call.id("user_id", detail::nonEmpty(user_id)) ||
      !call.require(account.has_value(), "Account ID not available")) {
    return std::nullopt;
  }
  // The account id is the key and the role its value. With account "A1", user "U7" and isAdmin
  // true the body is {"id":"U7","accounts":{"A1":"admin"}}.
  return call.send(BodyWriter()
                       .beginObject()
                       .member("id", *user_id)
                       .key("accounts")
                       .beginObject()
                       .member(*account, isAdmin ? "admin" : "user")
                       .endObject()
                       .endObject()
                       .take());
}

}  // namespace telora
