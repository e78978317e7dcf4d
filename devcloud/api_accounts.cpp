// Accounts, their activation codes, their users and invitations.
#include <algorithm>
#include <cctype>

#include "api.h"
#include "crypto.h"

namespace devcloud {
namespace {

// The account settings and their defaults.
const std::pair<const char*, long long> kSettings[] = {
    {"healthTimePeriod", 86400},    {"exec_interval", 120},          {"base_line_exec_interval", 86400},
    {"cd_model_frequency", 604800}, {"cd_execution_frequency", 600}, {"data_retention", 0},
};

// Takes the stored settings JSON as the base and lays the table's own columns over it as id, name
// and created. The activation code is not selected, so no answer built from this document carries
// it. A missing row gives 404.
Json accountDocument(Store& store, const std::string& accountId) {
  auto rows = store.query("SELECT id, name, settings, created FROM accounts WHERE id=?", {accountId});
  if (rows.empty()) throw ApiError(404, "No account " + accountId);
  Json account = parseStored(rows[0].text(2));
  putString(account.get(), "id", rows[0].text(0));
  putString(account.get(), "name", rows[0].text(1));
  putNumber(account.get(), "created", static_cast<double>(rows[0].integer(3)));
  return account;
}

// The values of kSettings plus an empty attributes object. insertAccount writes them out in full,
// so a later change to kSettings reaches new accounts and leaves the stored ones as they are.
Json defaultSettings() {
  Json settings = newObject();
  for (const auto& [name, value] : kSettings) putNumber(settings.get(), name, static_cast<double>(value));
  put(settings.get(), "attributes", newObject());
  return settings;
}

// Writes the code and its hash together, so both columns describe the same code. The account row
// must exist already: otherwise the UPDATE matches nothing and the returned code is stored
// nowhere.
std::string newCode(Store& store, const std::string& accountId) {
  const std::string code = newActivationCode();
  store.run("UPDATE accounts SET code=?, code_hash=? WHERE id=?", {code, toHex(sha256(code)), accountId});
  return code;
}

void replyCode(Call& call, const std::string& code) {
  Json answer = newObject();
  putString(answer.get(), "activationCode", code);
  call.reply(200, answer.get());
}

// The unsigned char parameter matters: std::tolower is undefined for negative values, which bytes
// above 0x7F would be where char is signed.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Gives userId the role that body "accounts" names, in the one account it names. That account may differ
// from the account of the URL: the client can address only its configured account in the path, so a
// role in another account travels in the body. The caller must be an admin of the account named there.
void applyRole(Call& call, const cJSON* body, const std::string& userId) {
  const cJSON* accounts = optionalObject(body, "accounts");
  if (!accounts) throw ApiError(400, "Member \"accounts\" is required (an object)");
  if (cJSON_GetArraySize(accounts) != 1) throw ApiError(400, "Member \"accounts\" must name exactly one account");
  // With {"accounts": {"A1": "user"}} the member's name gives accountId "A1" and its value the
  // role "user". The size check above guarantees that accounts->child exists.
  const std::string accountId = accounts->child->string;
  const std::string role = requiredString(accounts, accountId.c_str());
  if (role != "admin" && role != "user") throw ApiError(400, "The role must be \"admin\" or \"user\"");
  Json answer = call.store.transaction([&] {
    // Two checks on two accounts: the caller must belong to the account of the URL and be an admin
    // of the one in the body. They precede the user lookup, so it is not reached without that
    // role.
    requireMember(call);
    requireAdminOf(call, accountId);
    if (call.store.query("SELECT 1 FROM users WHERE id=?", {userId}).empty()) throw ApiError(404, "No user " + userId);
    call.store.run(
        "INSERT INTO members(account_id, user_id, role) VALUES(?,?,?) "
        "ON CONFLICT(account_id, user_id) DO UPDATE SET role=excluded.role",
        {accountId, userId, role});
    // Checked after the upsert, because the table shows the outcome only then: when the sole admin
    // is changed to "user", no admin row is left and the request ends in 409. This relies on the
    // transaction undoing the write when the exception leaves it.
    if (call.store.query("SELECT 1 FROM members WHERE account_id=? AND role='admin'", {accountId}).empty()) {
      throw ApiError(409, "The account must keep at least one admin");
    }
    Json result = newObject();
    putString(result.get(), "id", userId);
    Json roles = newObject();
    putString(roles.get(), accountId.c_str(), role);
    put(result.get(), "accounts", std::move(roles));
    return result;
  });
  call.reply(200, answer.get());
}

// Without an email, returns the account's whole list; with one, the invitations whose address
// equals it apart from letter case. Each document is expected to have a string member "email", as
// createInvitation writes it.
Json invitationsOf(Call& call, const std::optional<std::string>& email) {
  Json list = newArray();
  for (Json& invitation : call.store.listDocs("invitation", call.param("data_account_id"))) {
    if (email && lowered(*stringOf(cJSON_GetObjectItemCaseSensitive(invitation.get(), "email"))) != lowered(*email)) {
      continue;
    }
    // release() hands the tree to the array, which is freed with the list; a skipped invitation
    // stays with its own Json and is freed there.
    cJSON_AddItemToArray(list.get(), invitation.release());
  }
  return list;
}

// Inserts a new account with its first activation code and adminUserId as its admin; returns its id.
// Runs inside the caller's transaction.
std::string insertAccount(Store& store, const std::string& name, const std::string& adminUserId) {
  const std::string id = newId();
  store.run("INSERT INTO accounts(id, name, settings, created) VALUES(?,?,?,?)",
            {id, name, printJson(defaultSettings().get()), nowMillis()});
  // Has to follow the INSERT, since newCode updates an existing row.
  newCode(store, id);
  store.run("INSERT INTO members(account_id, user_id, role) VALUES(?,?,'admin')", {id, adminUserId});
  return id;
}

}  // namespace

void createAccount(Call& call) {
  Json body = call.json();
  requireObject(body.get());
  const std::string name = requiredId(body.get(), "name");
  Json account = call.store.transaction(
      [&] { return accountDocument(call.store, insertAccount(call.store, name, call.caller.userId)); });
  call.reply(201, account.get());
}

Json addAccountDirectly(Store& store, const std::string& email, const std::string& name) {
  if (name.empty()) throw ApiError(400, "The account name must not be empty");
  return store.transaction([&] {
    auto users = store.query("SELECT id FROM users WHERE email=?", {email});
    if (users.empty()) throw ApiError(404, "No user " + email);
    const std::string id = insertAccount(store, name, users[0].text(0));
    auto rows = store.query("SELECT code FROM accounts WHERE id=?", {id});
    Json account = newObject();
    putString(account.get(), "id", id);
    putString(account.get(), "name", name);
    putString(account.get(), "activationCode", rows[0].text(0));
    return account;
  });
}

void getAccount(Call& call) {
  Json account = call.store.transaction([&] {
    requireMember(call);
    return accountDocument(call.store, call.param("data_account_id"));
  });
  call.reply(200, account.get());
}

void getActivationCode(Call& call) {
  const std::string code = call.store.transaction([&] {
    requireMember(call);
    // requireMember has already refused an unknown account with 404, so rows[0] exists. A NULL
    // code means it has been used, which is a 404 of its own.
    auto rows = call.store.query("SELECT code FROM accounts WHERE id=?", {call.param("data_account_id")});
    if (rows[0].isNull(0)) throw ApiError(404, "The activation code has been used; renew it");
    return rows[0].text(0);
  });
  replyCode(call, code);
}

// newCode overwrites the stored code, so this also discards a code that has not been used yet.
void renewActivationCode(Call& call) {
  const std::string code = call.store.transaction([&] {
    requireMember(call);
    return newCode(call.store, call.param("data_account_id"));
  });
  replyCode(call, code);
}

// Merges into the stored settings: the name is required each time, while a setting missing from
// the body keeps its stored value. Reading, merging and writing share one transaction, so the
// merge starts from the settings as they are at that moment.
void updateAccount(Call& call) {
  Json body = call.json();
  requireObject(body.get());
  const std::string& accountId = call.param("data_account_id");
  const std::string name = requiredId(body.get(), "name");
  auto id = optionalString(body.get(), "id");
  if (id && *id != accountId) throw ApiError(400, "Member \"id\" does not match the account of the URL");
  Json account = call.store.transaction([&] {
    requireAdmin(call);
    Json settings = accountDocument(call.store, accountId);
    // These three come from columns of their own; left in, copies of them would be written into
    // the settings text.
    for (const char* member : {"id", "name", "created"})
      cJSON_DeleteItemFromObjectCaseSensitive(settings.get(), member);
    for (const auto& [setting, fallback] : kSettings) {
      (void)fallback;
      if (auto value = optionalInteger(body.get(), setting)) {
        cJSON_DeleteItemFromObjectCaseSensitive(settings.get(), setting);
        putNumber(settings.get(), setting, static_cast<double>(*value));
      }
    }
    if (const cJSON* attributes = optionalObject(body.get(), "attributes")) {
      requireStringMembers(attributes, "attributes");
      // Attributes are replaced as a whole, not merged: stored {"a":"1"} and a body with {"b":"2"}
      // leave just b.
      setCopy(settings.get(), "attributes", attributes);
    }
    call.store.run("UPDATE accounts SET name=?, settings=? WHERE id=?", {name, printJson(settings.get()), accountId});
    return accountDocument(call.store, accountId);
  });
  call.reply(200, account.get());
}

void deleteAccount(Call& call) {
  const std::string& accountId = call.param("data_account_id");
  call.store.transaction([&] {
    requireAdmin(call);
    // Rows that refer to the account go before the account's own row. The admin check must stay
    // ahead of the loop, because the memberships it depends on are deleted here. The users
    // themselves are kept.
    for (const char* sql : {"DELETE FROM docs WHERE account_id=?", "DELETE FROM measurements WHERE account_id=?",
                            "DELETE FROM tokens WHERE account_id=?", "DELETE FROM members WHERE account_id=?",
                            "DELETE FROM accounts WHERE id=?"}) {
      call.store.run(sql, {accountId});
    }
  });
  call.replyEmpty(204);
}

void setUserRole(Call& call) {
  Json body = call.json();
  requireObject(body.get());
  const std::string& userId = call.param("user_id");
  auto id = optionalString(body.get(), "id");
  if (id && *id != userId) throw ApiError(400, "Member \"id\" does not match the user of the URL");
  applyRole(call, body.get(), userId);
}

void setUserRoleFromBody(Call& call) {
  Json body = call.json();
  requireObject(body.get());
  applyRole(call, body.get(), requiredId(body.get(), "id"));
}

void listAccountUsers(Call& call) {
  Json list = call.store.transaction([&] {
    requireMember(call);
    Json users = newArray();
    // Ordering by rowid lists members in the order they were added. A role change updates the row
    // in place through the upsert in applyRole, so it does not move the user.
    auto rows = call.store.query(
        "SELECT users.id, users.email, members.role FROM members JOIN users ON users.id = members.user_id "
        "WHERE members.account_id=? ORDER BY members.rowid",
        {call.param("data_account_id")});
    for (const Row& row : rows) {
      Json user = newObject();
      putString(user.get(), "id", row.text(0));
      putString(user.get(), "email", row.text(1));
      putString(user.get(), "role", row.text(2));
      cJSON_AddItemToArray(users.get(), user.release());
    }
    return users;
  });
  call.reply(200, list.get());
}

void listInvitations(Call& call) {
  Json list = call.store.transaction([&] {
    requireMember(call);
    return invitationsOf(call, std::nullopt);
  });
  call.reply(200, list.get());
}

void listInvitationsForEmail(Call& call) {
  Json list = call.store.transaction([&] {
    requireMember(call);
    return invitationsOf(call, call.param("email_id"));
  });
  call.reply(200, list.get());
}

void createInvitation(Call& call) {
  Json body = call.json();
  requireObject(body.get());
  const std::string email = requiredEmail(body.get(), "email");
  const std::string& accountId = call.param("data_account_id");
  Json invitation = call.store.transaction([&] {
    requireAdmin(call);
    if (!call.store
             .query("SELECT 1 FROM members JOIN users ON users.id = members.user_id "
                    "WHERE members.account_id=? AND users.email=?",
                    {accountId, email})
             .empty()) {
      throw ApiError(409, "The user is a member of the account already");
    }
    Json document = newObject();
    putString(document.get(), "email", email);
    putString(document.get(), "accountId", accountId);
    putString(document.get(), "invitedBy", call.caller.userId);
    putNumber(document.get(), "created", static_cast<double>(nowMillis()));
    // Keyed by the lowered address, so a second invitation that differs just in letter case is
    // refused, while the document keeps the address as typed. deleteInvitations lowers its address
    // the same way and has to keep doing so to find the entry.
    if (!call.store.insertDoc("invitation", accountId, lowered(email), "", document.get())) {
      throw ApiError(409, "An invitation to this address exists already");
    }
    return document;
  });
  call.reply(201, invitation.get());
}

void deleteInvitations(Call& call) {
  call.store.transaction([&] {
    requireAdmin(call);
    if (!call.store.deleteDoc("invitation", call.param("data_account_id"), lowered(call.param("email_id")))) {
      throw ApiError(404, "No invitation to this address");
    }
  });
  call.replyEmpty(204);
}

}  // namespace devcloud
