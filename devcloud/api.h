// What every request handler sees: the route table, the caller, the store, and the answer being built.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "json.h"
#include "store.h"

namespace devcloud {

// Which bearer token a route takes.
enum class Access { None, User, Device, UserOrDevice };

// Lifetimes and other settings the handlers need.
struct Settings {
  long long userTokenSeconds = 24 * 3600;
  long long deviceTokenSeconds = 365LL * 24 * 3600;
  std::string mailDirectory;  // where password-reset messages are dropped
  bool metrics = false;       // GET /metrics serves the figures
  std::string databasePath;   // whose size the figures give
};

// Who is calling, from the bearer token.
struct Caller {
  enum class Kind { None, User, Device } kind = Kind::None;
  std::string userId;     // user tokens
  std::string accountId;  // device tokens
  std::string deviceId;   // device tokens
  long long expires = 0;  // seconds since 1970 when the token ends
  std::string tokenHash;  // digest of the token the request came with, as the store keeps it
};

// One request in progress.
struct Call {
  Store& store;
  const Settings& settings;
  std::map<std::string, std::string> params;  // decoded path placeholders
  std::string body;
  Caller caller;
  int status = 200;
  std::string answer;  // JSON text of the answer, empty for none
  std::string peer;    // the caller's address, as its connection came from

  // Value of a path placeholder.
  const std::string& param(const std::string& name) const;
  // The body parsed; 400 when it is not JSON. The caller owns the tree.
  Json json() const;
  // Sets the answer to status and the printed document.
  void reply(int statusCode, const cJSON* document);
  // Sets an answer without body (204).
  void replyEmpty(int statusCode);
};

using Handler = void (*)(Call&);

// One REST route. The routes that carry a configuration key are written into config.json in table order.
struct Route {
  const char* group;  // "apipath" group, or nullptr for a template that is a direct member of "apipath"
  const char* key;    // configuration key of the template
  const char* method;
  const char* path;  // the template: literal segments and {placeholder} segments
  Access access;
  Handler handler;
};

// All routes, in the order of the configuration file's "apipath".
const std::vector<Route>& routes();

// Milliseconds and seconds of the wall clock.
long long nowMillis();
long long nowSeconds();

// Role of the calling user in the account of the URL; 403 when not a member, 404 when no such account.
// Device callers must belong to that account (401 otherwise) and get the role "device".
std::string requireMember(Call& call);
// Like requireMember, for the account given instead of the one of the URL.
std::string requireMemberOf(Call& call, const std::string& accountId);
// Like requireMember, but the user must be an admin of the account.
void requireAdmin(Call& call);
// Like requireAdmin, for the account given instead of the one of the URL.
void requireAdminOf(Call& call, const std::string& accountId);
// Device callers may act only as the device named by the URL placeholder; 403 otherwise.
void requireSelfDevice(Call& call, const std::string& deviceId);

// Stores a new token of kind "user" or "device" and returns it; only its digest is kept.
std::string issueToken(Call& call, const char* kind, const std::string& userId, const std::string& accountId,
                       const std::string& deviceId, long long lifetimeSeconds);

// A required string member that is usable as an identifier: not empty, at most 255 bytes, no control characters.
std::string requiredId(const cJSON* object, const char* name);
// A required e-mail address; 400 when it is not one.
std::string requiredEmail(const cJSON* object, const char* name);

// Handlers, one per operation; see the route table for their paths.
void login(Call& call);
void tokenInfo(Call& call);
void meInfo(Call& call);
void createUser(Call& call);
void getUser(Call& call);
void updateUserAttributes(Call& call);
void acceptTerms(Call& call);
void deleteUser(Call& call);
void requestPasswordReset(Call& call);
void completePasswordReset(Call& call);
void changePassword(Call& call);

void createAccount(Call& call);
void getAccount(Call& call);
void getActivationCode(Call& call);
void renewActivationCode(Call& call);
void updateAccount(Call& call);
void deleteAccount(Call& call);
void setUserRole(Call& call);
void setUserRoleFromBody(Call& call);
void listAccountUsers(Call& call);

void listInvitations(Call& call);
void listInvitationsForEmail(Call& call);
void createInvitation(Call& call);
void deleteInvitations(Call& call);

void listDevices(Call& call);
void getDevice(Call& call);
void createDevice(Call& call);
void updateDevice(Call& call);
void activateDevice(Call& call);
void activateDeviceWithCode(Call& call);
void deleteDevice(Call& call);
void addComponent(Call& call);
void deleteComponent(Call& call);
void listDeviceTags(Call& call);
void listDeviceAttributes(Call& call);

void submitData(Call& call);
void retrieveData(Call& call);
void advancedInquiry(Call& call);
void aggregatedReport(Call& call);

void listCatalog(Call& call);
void getCatalogEntry(Call& call);
void createCatalogEntry(Call& call);
void updateCatalogEntry(Call& call);

void createRule(Call& call);
void updateRule(Call& call);
void listRules(Call& call);
void getRule(Call& call);
void createDraftRule(Call& call);
void updateRuleStatus(Call& call);
void deleteDraftRule(Call& call);

void createAlert(Call& call);
void listAlerts(Call& call);
void getAlert(Call& call);
void resetAlert(Call& call);
void updateAlertStatus(Call& call);
void commentAlert(Call& call);

// Creates a user outside any request (the --add-user option); throws ApiError like the handler.
void addUserDirectly(Store& store, const std::string& email, const std::string& password);
// Creates an account administered by an existing user, outside any request (the --add-account option);
// returns {"id","name","activationCode"}. Throws ApiError like the handlers.
Json addAccountDirectly(Store& store, const std::string& email, const std::string& name);

// Raises alerts for the account's active rules that the new measurements of a device satisfy.
void evaluateRules(Call& call, const std::string& accountId, const std::string& deviceId,
                   const std::vector<std::pair<std::string, std::string>>& componentValues, long long timestamp);

}  // namespace devcloud
