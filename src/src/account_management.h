// Accounts: creation, reading, the activation code, settings, deletion and the roles of its users.
// Every operation uses the user token.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "telora.h"

namespace telora {

// The settings sent by updateAnAccount. The periods are seconds; the library does not interpret them.
struct UpdateUserAccount {
  OptionalText new_name;  // the account's name; an update without one is refused
  // Free attributes of the account, shared with the caller: a change the caller makes to the list after
  // handing it over shows in the next update.
  std::shared_ptr<const KeyValueParams> attributes;
  std::int32_t healthTimePeriod = 86400;
  std::int32_t exec_interval = 120;
  std::int32_t base_line_exec_interval = 86400;
  std::int32_t cd_model_frequency = 604800;
  std::int32_t cd_execution_frequency = 600;
  std::int32_t data_retention = 0;
};

// A new record holding a copy of the name and the default settings, or null (reported) when memory runs out.
std::unique_ptr<UpdateUserAccount> createUpdateUserAccountObject(TextArg new_name);
// The setters change one field; a null record is ignored.
void setUpdateAccountAttributes(UpdateUserAccount* updateUserAccount, std::shared_ptr<const KeyValueParams> attributes);
void setUpdateAccountHealthTimePeriod(UpdateUserAccount* updateUserAccount, std::int32_t healthTimePeriod);
void setUpdateAccountExecInterval(UpdateUserAccount* updateUserAccount, std::int32_t exec_interval);
void setUpdateAccountBaseLineExecInterval(UpdateUserAccount* updateUserAccount, std::int32_t base_line_exec_interval);
void setUpdateAccountCdModelFrequency(UpdateUserAccount* updateUserAccount, std::int32_t cd_model_frequency);
void setUpdateAccountCdExecutionFrequency(UpdateUserAccount* updateUserAccount, std::int32_t cd_execution_frequency);
void setUpdateAccountDataRetention(UpdateUserAccount* updateUserAccount, std::int32_t data_retention);

// The REST operations below return the service's answer as an envelope owned by the caller, or nullopt
// (reported) when a precondition fails and nothing was sent. The account they act on is the one their URL
// template names, usually the device's account through {data_account_id}.

// Creates an account. A success answer (2xx) carrying the new account's "id" and "name" makes it the device's account,
// in the device store and in configurations; the device id and device token held stay as they are, so a
// device activated in the previous account keeps its token.
std::optional<std::string> createAnAccount(TextArg account_name);
// Reads the account.
std::optional<std::string> getAccountInformation();
// Reads the account's current activation code.
std::optional<std::string> getAccountActivationCode();
// Asks for a new activation code (a PUT without a body); the answer's "data" carries it as
// "activationCode". Nothing is stored.
std::optional<std::string> renewActivationCode();
// Sends the record's name and settings for the device's account (whose id goes into the body); refused
// without a record, a name or a held account id.
std::optional<std::string> updateAnAccount(const UpdateUserAccount* updateUserAccount);
// Deletes the account. The device store keeps the account id and name.
std::optional<std::string> deleteAnAccount();
// The users of the account (the Authorization header alone).
std::optional<std::string> getUserAssociatedWithAccount();
// Gives a user the role "admin" or "user" in the given account, or the device's account when none is
// given; refused without a user id or an account id.
std::optional<std::string> addAnUserToAccount(TextArg account_id, TextArg user_id, bool isAdmin);

}  // namespace telora
