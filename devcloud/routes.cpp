/*
 * Maps each method and path of the service to its handler and to the kind of token it takes, and
 * holds the helpers that handlers use to answer and to check rights. The table is matched in
 * server.cpp, which fills the params from the path and the caller from the token before the
 * handler runs; the helpers here read both. The account checks refuse by throwing ApiError, so
 * they belong before any change a handler makes.
 */
#include <chrono>

#include "api.h"

namespace devcloud {

// Adjacent string literals join, so ACCOUNT "/alerts" is one path. The placeholder's name is the
// key requireMember and requireAdmin look up; renaming it here alone would leave them with an
// empty account id.
#define ACCOUNT "/v1/api/accounts/{data_account_id}"

// Built on the first call and kept for the whole run. routePatterns in server.cpp keeps pointers
// to the entries, so the table must not change afterwards.
const std::vector<Route>& routes() {
  using A = Access;
  // When several templates fit a path, the one with more literal segments wins wherever it stands:
  // PUT on .../rules/draft fits both rules/draft (5 literals) and rules/{rule_id} (4), and goes to
  // createDraftRule. With equal counts the earlier entry wins, so GET on one device hands its id
  // over as other_device_id, not device_id. A new route with the method and the shape of an older
  // one is therefore shadowed by it.
  static const std::vector<Route> table = {
      {"alert_management", "create_new_alert", "POST", ACCOUNT "/alerts", A::UserOrDevice, createAlert},
      {"alert_management", "get_list_of_alerts", "GET", ACCOUNT "/alerts", A::User, listAlerts},
      {"alert_management", "get_alert_information", "GET", ACCOUNT "/alerts/{alert_id}", A::User, getAlert},
      {"alert_management", "reset_alert", "PUT", ACCOUNT "/alerts/{alert_id}/reset", A::User, resetAlert},
      {"alert_management", "update_alert_status", "PUT", ACCOUNT "/alerts/{alert_id}/status/{status_name}", A::User,
       updateAlertStatus},
      {"alert_management", "add_comment_to_alert", "POST", ACCOUNT "/alerts/{alert_id}/comments", A::User,
       commentAlert},

      {"account_management", "create_an_account", "POST", "/v1/api/accounts", A::User, createAccount},
      {"account_management", "get_account_information", "GET", ACCOUNT, A::User, getAccount},
      {"account_management", "get_account_activation_code", "GET", ACCOUNT "/activationcode", A::User,
       getActivationCode},
      {"account_management", "renew_account_activation", "PUT", ACCOUNT "/activationcode/refresh", A::User,
       renewActivationCode},
      {"account_management", "update_an_account_name", "PUT", ACCOUNT, A::User, updateAccount},
      {"account_management", "delete_an_account_name", "DELETE", ACCOUNT, A::User, deleteAccount},
      {"account_management", "add_an_user_to_account", "PUT", ACCOUNT "/users/{user_id}", A::User, setUserRole},
      {"account_management", "get_user_associated_with_account", "GET", ACCOUNT "/users", A::User, listAccountUsers},
      {"account_management", "update_user_associated_with_account", "PUT", ACCOUNT "/users", A::User,
       setUserRoleFromBody},

      {nullptr, "advanced_data_inquiry", "POST", ACCOUNT "/data/search/advanced", A::User, advancedInquiry},
      {nullptr, "aggregated_report_interface", "POST", ACCOUNT "/data/report", A::User, aggregatedReport},

      {"authorization", "new_auth_token", "POST", "/v1/api/auth/token", A::None, login},
      {"authorization", "auth_token_info", "GET", "/v1/api/auth/tokenInfo", A::User, tokenInfo},
      {"authorization", "me_info", "GET", "/v1/api/auth/me", A::User, meInfo},

      {"cmpcatalog", "list_components", "GET", ACCOUNT "/cmpcatalog", A::User, listCatalog},
      {"cmpcatalog", "get_component_details", "GET", ACCOUNT "/cmpcatalog/{cmp_catalog_id}", A::User, getCatalogEntry},
      {"cmpcatalog", "create_an_cmp_catalog", "POST", ACCOUNT "/cmpcatalog", A::User, createCatalogEntry},
      {"cmpcatalog", "update_an_cmp_catalog", "PUT", ACCOUNT "/cmpcatalog/{cmp_catalog_id}", A::User,
       updateCatalogEntry},

      {"device_management", "list_all_devices", "GET", ACCOUNT "/devices", A::User, listDevices},
      {"device_management", "get_device_info", "GET", ACCOUNT "/devices/{other_device_id}", A::UserOrDevice, getDevice},
      {"device_management", "get_my_device_info", "GET", ACCOUNT "/devices/{device_id}", A::UserOrDevice, getDevice},
      {"device_management", "create_a_device", "POST", ACCOUNT "/devices", A::User, createDevice},
      {"device_management", "update_a_device", "PUT", ACCOUNT "/devices/{device_id}", A::User, updateDevice},
      {"device_management", "activate_a_device", "PUT", ACCOUNT "/devices/{device_id}/activation", A::User,
       activateDevice},
      {"device_management", "activate_a_device2", "PUT", "/v1/api/devices/{deviceid}/activation", A::None,
       activateDeviceWithCode},
      {"device_management", "delete_a_device", "DELETE", ACCOUNT "/devices/{other_device_id}", A::User, deleteDevice},
      {"device_management", "add_a_component", "POST", ACCOUNT "/devices/{device_id}/components", A::Device,
       addComponent},
      {"device_management", "delete_a_component", "DELETE", ACCOUNT "/devices/{device_id}/components/{cid}", A::User,
       deleteComponent},
      {"device_management", "list_all_tags_for_devices", "GET", ACCOUNT "/device-tags", A::User, listDeviceTags},
      {"device_management", "list_all_attributes_for_devices", "GET", ACCOUNT "/device-attributes", A::User,
       listDeviceAttributes},

      {"invitation_management", "get_list_of_invitation", "GET", ACCOUNT "/invites", A::User, listInvitations},
      {"invitation_management", "get_invitation_list_send_to_specific_user", "GET", ACCOUNT "/invites/{email_id}",
       A::User, listInvitationsForEmail},
      {"invitation_management", "create_invitation", "POST", ACCOUNT "/invites", A::User, createInvitation},
      {"invitation_management", "delete_invitations", "DELETE", ACCOUNT "/invites/{email_id}", A::User,
       deleteInvitations},

      {"data", "submit_data", "POST", ACCOUNT "/devices/{device_id}/data", A::Device, submitData},
      {"data", "retrieve_data", "POST", ACCOUNT "/data/search", A::UserOrDevice, retrieveData},

      {"rule_management", "create_a_rule", "POST", ACCOUNT "/rules", A::User, createRule},
      {"rule_management", "update_a_rule", "PUT", ACCOUNT "/rules/{rule_id}", A::User, updateRule},
      {"rule_management", "get_list_of_rules", "GET", ACCOUNT "/rules", A::User, listRules},
      {"rule_management", "get_one_rule_info", "GET", ACCOUNT "/rules/{rule_id}", A::User, getRule},
      {"rule_management", "create_a_rule_as_draft", "PUT", ACCOUNT "/rules/draft", A::User, createDraftRule},
      {"rule_management", "update_status_of_a_rule", "PUT", ACCOUNT "/rules/{rule_id}/status", A::User,
       updateRuleStatus},
      {"rule_management", "delete_a_draft_rule", "DELETE", ACCOUNT "/rules/draft/{rule_id}", A::User, deleteDraftRule},

      {"user_management", "create_a_user", "POST", "/v1/api/users", A::None, createUser},
      {"user_management", "get_user_information", "GET", "/v1/api/users/{user_id}", A::User, getUser},
      {"user_management", "update_user_attributes", "PUT", "/v1/api/users/{user_id}", A::User, updateUserAttributes},
      {"user_management", "accept_terms_and_conditions", "PUT", "/v1/api/users/{user_id}/terms", A::User, acceptTerms},
      {"user_management", "delete_a_user", "DELETE", "/v1/api/users/{user_id}", A::User, deleteUser},
      // A user who forgot the password has no token: the reset takes none (and ignores one that is sent).
      {"user_management", "request_change_password", "POST", "/v1/api/users/forgot_password", A::None,
       requestPasswordReset},
      {"user_management", "request_change_password", "PUT", "/v1/api/users/forgot_password", A::None,
       completePasswordReset},
      {"user_management", "change_password", "PUT", "/v1/api/users/{email_id}/change_password", A::User,
       changePassword},
  };
  return table;
}

#undef ACCOUNT

// A missing name gives an empty string rather than an error; the static gives the returned
// reference something lasting to point to. Since a placeholder does not match an empty segment, an
// empty result means the route has no such placeholder.
const std::string& Call::param(const std::string& name) const {
  static const std::string empty;
  auto found = params.find(name);
  return found == params.end() ? empty : found->second;
}

Json Call::json() const { return parseBody(body); }

// Nothing is sent yet: Server::handle takes status and text over after the handler returns, so a
// later reply replaces an earlier one, and an exception thrown afterwards replaces both.
void Call::reply(int statusCode, const cJSON* document) {
  status = statusCode;
  answer = printJson(document);
}

// Clears text left by an earlier reply; with no text the server sets no JSON content type either.
void Call::replyEmpty(int statusCode) {
  status = statusCode;
  answer.clear();
}

// Wall clock, counted from the Unix epoch, so values stay comparable across restarts. It can jump
// when the system time is set; durations need steady_clock, as in the request log.
long long nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Integer division drops the fraction: 1999 ms is second 1.
long long nowSeconds() { return nowMillis() / 1000; }

std::string requireMember(Call& call) { return requireMemberOf(call, call.param("data_account_id")); }

// Returns the caller's role in the account: the stored role for a user, or the fixed word "device"
// for a device token of that account. An unknown account gives 404 before anything else is looked
// at, a device token of another account 401, and a user without a members row 403.
std::string requireMemberOf(Call& call, const std::string& accountId) {
  if (!call.store.accountExists(accountId)) throw ApiError(404, "No account " + accountId);
  if (call.caller.kind == Caller::Kind::Device) {
    if (call.caller.accountId != accountId) throw ApiError(401, "The device token does not belong to this account");
    return "device";
  }
  auto rows =
      call.store.query("SELECT role FROM members WHERE account_id=? AND user_id=?", {accountId, call.caller.userId});
  if (rows.empty()) throw ApiError(403, "You are not a member of account " + accountId);
  return rows[0].text(0);
}

void requireAdmin(Call& call) { requireAdminOf(call, call.param("data_account_id")); }

// A device token fails here even in its own account, since its role reads "device"; the refusals
// of requireMemberOf come first.
void requireAdminOf(Call& call, const std::string& accountId) {
  if (requireMemberOf(call, accountId) != "admin") throw ApiError(403, "Only an admin of the account may do this");
}

// Restrains device tokens only: a user token passes for any device id, so this does not replace
// requireMember, which ties the caller to the account.
void requireSelfDevice(Call& call, const std::string& deviceId) {
  if (call.caller.kind == Caller::Kind::Device && call.caller.deviceId != deviceId) {
    throw ApiError(403, "A device token may act only for its own device");
  }
}

}  // namespace devcloud
