// devcloud answers the requests of the catalog, rules, alerts, data queries, accounts, users and invitations
// exactly as the library writes them, and refuses what it must.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "devcloud_fixture.h"

namespace devcloud_test {
namespace {

const std::string kStranger = "stranger@example.org";

// The rule the gateway's rule workflow builds: one action, one population id, one condition whose component
// is named by a data-type pair and a key pair, with one comparison value.
std::string ruleBody(const std::string& name, const std::string& deviceId, const std::string& limit) {
  return "{\"name\":\"" + name +
         "\",\"description\":\"too warm\",\"priority\":\"High\",\"type\":\"Regular\",\"status\":\"Active\","
         "\"resetType\":\"Automatic\",\"actions\":[{\"type\":\"mail\",\"target\":[\"owner@example.org\"]}],"
         "\"population\":{\"ids\":[\"" +
         deviceId +
         "\"],\"attributes\":null},\"conditions\":{\"operator\":\"OR\",\"values\":[{\"component\":{\"dataType\":"
         "\"Number\",\"name\":\"temperatura\"},\"type\":\"basic\",\"values\":[\"" +
         limit + "\"],\"operator\":\">\"}]}}";
}

// Values of column 1 of the samples of the first component of the first device of an inquiry answer.
std::vector<std::string> sampleValues(const cJSON* answer) {
  const cJSON* device = cJSON_GetArrayItem(member(answer, "data"), 0);
  const cJSON* component = cJSON_GetArrayItem(member(device, "components"), 0);
  std::vector<std::string> values;
  const cJSON* row = nullptr;
  cJSON_ArrayForEach(row, member(component, "samples")) {
    const cJSON* value = cJSON_GetArrayItem(row, 1);
    values.push_back(cJSON_IsString(value) ? value->valuestring : "?");
  }
  return values;
}

class FamiliesTest : public DevcloudTest {
 protected:
  void SetUp() override {
    start();
    ASSERT_NO_FATAL_FAILURE(enroll(board_));
    ASSERT_NO_FATAL_FAILURE(signUp(stranger_, kStranger));
    Reply account = client_->call("POST", "create_an_account", {}, stranger_.userToken, "{\"name\":\"elsewhere\"}");
    ASSERT_EQ(account.status, 201) << account.body;
    stranger_.accountId = text(account.json.get(), "id");
    strangerToken_ = stranger_.userToken;
  }

  // A fault inside devcloud (a sanitizer's report, a leak found at exit) shows as an unclean end.
  void TearDown() override {
    if (process_) {
      EXPECT_EQ(process_->stop(), 0) << process_->output();
    }
  }

  // A request of the board's owner on the board's account.
  Reply owner(const char* method, const char* key, const std::optional<std::string>& body = std::nullopt,
              Placeholders extra = {}) {
    return client_->call(method, key, at(board_, std::move(extra)), board_.userToken, body);
  }

  // The window of the readings as the query bodies write it.
  std::string window() const {
    return "\"from\":" + std::to_string(base_ - 60000) + ",\"to\":" + std::to_string(base_ + 60000);
  }

  void submitReadings(const std::vector<std::string>& values) {
    for (std::size_t index = 0; index < values.size(); ++index) {
      Reply reply = submit(board_, base_ + static_cast<long long>(index) * 1000, values[index]);
      ASSERT_EQ(reply.status, 201) << reply.body;
    }
  }

  // The token of the newest password-reset message devcloud dropped for the user.
  std::string resetTokenFromMail() const {
    std::filesystem::path newest;
    for (const auto& entry : std::filesystem::directory_iterator(directory_.path() + "/data/mail")) {
      if (newest.empty() || entry.path().filename() > newest.filename()) newest = entry.path();
    }
    std::ifstream file(newest);
    std::stringstream content;
    content << file.rdbuf();
    Json mail(cJSON_Parse(content.str().c_str()));
    EXPECT_EQ(text(mail.get(), "to"), kEmail);
    return text(mail.get(), "token");
  }

  Board board_;
  Board stranger_;
};

TEST_F(FamiliesTest, CatalogListsReadsAndUpdatesEntries) {
  const std::string actuator =
      "{\"dimension\":\"switch\",\"version\":\"1.0\",\"type\":\"actuator\",\"dataType\":\"Number\",\"format\":"
      "\"integer\",\"measureunit\":\"none\",\"display\":\"timeSeries\",\"command\":{\"parameters\":[{\"name\":"
      "\"a\",\"values\":\"1\"},{\"name\":\"b\",\"values\":\"2\"}],\"commandString\":\"LED.v1.0\"}}";
  Reply created = owner("POST", "create_an_cmp_catalog", actuator);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(text(created.json.get(), "id"), "switch.v1.0");

  Reply list = owner("GET", "list_components");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(cJSON_GetArraySize(list.json.get()), 2);
  EXPECT_EQ(text(cJSON_GetArrayItem(list.json.get(), 0), "id"), "temperatura.v1.0");

  Reply read = owner("GET", "get_component_details", std::nullopt, {{"cmp_catalog_id", "switch.v1.0"}});
  ASSERT_EQ(read.status, 200) << read.body;
  const cJSON* command = member(read.json.get(), "command");
  EXPECT_EQ(text(command, "commandString"), "LED.v1.0");
  EXPECT_EQ(text(cJSON_GetArrayItem(member(command, "parameters"), 1), "values"), "2");

  // The update body never carries name and version; an empty one changes nothing.
  for (const std::string& body :
       {std::string("{\"min\":0.000000,\"max\":100.000000,\"measureunit\":\"Percent\"}"), std::string("{}")}) {
    Reply updated = owner("PUT", "update_an_cmp_catalog", body, {{"cmp_catalog_id", "temperatura.v1.0"}});
    ASSERT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(text(updated.json.get(), "measureunit"), "Percent");
    EXPECT_EQ(number(updated.json.get(), "min"), 0);
    EXPECT_EQ(number(updated.json.get(), "max"), 100);
    EXPECT_EQ(text(updated.json.get(), "display"), "timeSeries");
  }
}

TEST_F(FamiliesTest, RulesGoFromCreationThroughStatusToDraftDeletion) {
  Reply created = owner("POST", "create_a_rule", ruleBody("warm", board_.deviceId, "30"));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string ruleId = text(created.json.get(), "id");
  ASSERT_FALSE(ruleId.empty());
  const Placeholders rule = {{"rule_id", ruleId}};

  Reply updated = owner("PUT", "update_a_rule", ruleBody("hot", board_.deviceId, "35"), rule);
  ASSERT_EQ(updated.status, 200) << updated.body;
  Reply status = owner("PUT", "update_status_of_a_rule", "{\"status\":\"Archived\"}", rule);
  ASSERT_EQ(status.status, 200) << status.body;
  Reply read = owner("GET", "get_one_rule_info", std::nullopt, rule);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(text(read.json.get(), "name"), "hot");
  EXPECT_EQ(text(read.json.get(), "status"), "Archived");
  const cJSON* condition = cJSON_GetArrayItem(member(member(read.json.get(), "conditions"), "values"), 0);
  EXPECT_EQ(text(member(condition, "component"), "name"), "temperatura");

  Reply draft = owner("PUT", "create_a_rule_as_draft", "{\"name\":\"n\"}");
  ASSERT_EQ(draft.status, 201) << draft.body;
  EXPECT_EQ(text(draft.json.get(), "status"), "Draft");
  const Placeholders draftRule = {{"rule_id", text(draft.json.get(), "id")}};
  Reply list = owner("GET", "get_list_of_rules");
  EXPECT_EQ(cJSON_GetArraySize(list.json.get()), 2) << list.body;

  EXPECT_EQ(owner("DELETE", "delete_a_draft_rule", std::nullopt, rule).status, 409) << "only drafts are deleted";
  EXPECT_EQ(owner("DELETE", "delete_a_draft_rule", std::nullopt, draftRule).status, 204);
  EXPECT_EQ(owner("GET", "get_one_rule_info", std::nullopt, draftRule).status, 404);
}

TEST_F(FamiliesTest, ReadingOverARuleRaisesOneAlertThatIsCommentedAndReset) {
  ASSERT_EQ(owner("POST", "create_a_rule", ruleBody("warm", board_.deviceId, "30")).status, 201);
  ASSERT_NO_FATAL_FAILURE(submitReadings({"21", "35", "36"}));

  Reply list = owner("GET", "get_list_of_alerts");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(cJSON_GetArraySize(list.json.get()), 1) << "one open alert per rule and device";
  const Placeholders alert = {{"alert_id", text(cJSON_GetArrayItem(list.json.get(), 0), "alertId")}};

  Reply comment =
      owner("POST", "add_comment_to_alert", "[{\"user\":\"u\",\"timestamp\":1400000000,\"text\":\"c\"}]", alert);
  ASSERT_EQ(comment.status, 201) << comment.body;
  Reply open =
      owner("PUT", "update_alert_status", std::nullopt, {{"alert_id", alert.at("alert_id")}, {"status_name", "Open"}});
  ASSERT_EQ(open.status, 200) << open.body;
  EXPECT_EQ(text(open.json.get(), "status"), "Open");
  // Reset and status change are PUTs without any body, as the library sends them.
  Reply reset = owner("PUT", "reset_alert", std::nullopt, alert);
  ASSERT_EQ(reset.status, 200) << reset.body;

  Reply read = owner("GET", "get_alert_information", std::nullopt, alert);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(text(read.json.get(), "status"), "Closed");
  EXPECT_EQ(text(read.json.get(), "deviceId"), board_.deviceId);
  const cJSON* first = cJSON_GetArrayItem(member(read.json.get(), "comments"), 0);
  EXPECT_EQ(text(first, "text"), "c");
  EXPECT_EQ(number(first, "timestamp"), 1400000000);
}

// Rules and alerts change between readings far less often than readings arrive; each reading must still see
// the rules and alerts as they are at that moment.
TEST_F(FamiliesTest, EachReadingSeesTheRulesAndAlertsAsTheyAreNow) {
  long long offset = 0;
  const auto alertsAfterReading = [&](const char* value) {
    offset += 1000;
    Reply reply = submit(board_, base_ + offset, value);
    EXPECT_EQ(reply.status, 201) << reply.body;
    Reply list = owner("GET", "get_list_of_alerts");
    EXPECT_EQ(list.status, 200) << list.body;
    return cJSON_GetArraySize(list.json.get());
  };
  EXPECT_EQ(alertsAfterReading("35"), 0) << "no rule yet";
  Reply created = owner("POST", "create_a_rule", ruleBody("warm", board_.deviceId, "30"));
  ASSERT_EQ(created.status, 201) << created.body;
  const Placeholders rule = {{"rule_id", text(created.json.get(), "id")}};
  EXPECT_EQ(alertsAfterReading("36"), 1) << "the rule made since the last reading";
  EXPECT_EQ(alertsAfterReading("37"), 1) << "one open alert per rule and device";
  const auto closeAlert = [&](int index) {
    Reply list = owner("GET", "get_list_of_alerts");
    const Placeholders alert = {{"alert_id", text(cJSON_GetArrayItem(list.json.get(), index), "alertId")}};
    EXPECT_EQ(owner("PUT", "reset_alert", std::nullopt, alert).status, 200);
  };
  closeAlert(0);
  EXPECT_EQ(alertsAfterReading("38"), 2) << "the alert closed since the last reading";
  ASSERT_EQ(owner("PUT", "update_status_of_a_rule", "{\"status\":\"Archived\"}", rule).status, 200);
  closeAlert(1);
  EXPECT_EQ(alertsAfterReading("39"), 2) << "the rule archived since the last reading";
}

struct Inquiry {
  const char* name;
  std::string members;  // after "from" and "to"; the id lists come first
  long long rowCount;
  std::vector<std::string> values;  // empty when the answer has no samples
};

TEST_F(FamiliesTest, AdvancedInquiryFiltersSortsLimitsAndCounts) {
  ASSERT_NO_FATAL_FAILURE(submitReadings({"21", "25", "19"}));
  const std::string ids = "\"gatewayIds\":[\"gw-1\"],\"deviceIds\":[\"" + board_.deviceId + "\"],\"componentIds\":[\"" +
                          board_.cid + "\"],";
  const std::vector<Inquiry> inquiries = {
      {"everything in time order", "", 3, {"21", "25", "19"}},
      {"sorted by value, two rows, with location",
       ",\"showMeasureLocation\": true,\"componentRowLimit\":2,\"sort\":[{\"Value\":\"desc\"}]",
       2,
       {"25", "21"}},
      {"device filter and value filter",
       ",\"devCompAttributeFilter\":{\"deviceName\":[\"lab\"]},\"valueFilter\":{\"value\":[\"19\",\"25\"]}",
       2,
       {"25", "19"}},
      {"count only", ",\"countOnly\": true", 3, {}},
      {"device filter that selects nothing", ",\"devCompAttributeFilter\":{\"deviceName\":[\"attic\"]}", 0, {}},
  };
  for (const Inquiry& inquiry : inquiries) {
    SCOPED_TRACE(inquiry.name);
    Reply reply = owner("POST", "advanced_data_inquiry", "{" + ids + window() + inquiry.members + "}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(number(reply.json.get(), "rowCount"), inquiry.rowCount);
    EXPECT_EQ(sampleValues(reply.json.get()), inquiry.values);
  }
}

struct Report {
  const char* name;
  std::string members;  // after the paging members
  long long rowCount;
  std::vector<std::pair<const char*, double>> expected;  // members of the first row
};

TEST_F(FamiliesTest, AggregatedReportAnswersTheRequestedMethods) {
  ASSERT_NO_FATAL_FAILURE(submitReadings({"21", "25", "19"}));
  const std::vector<Report> reports = {
      {"min and max of the device",
       ",\"deviceIds\":[\"" + board_.deviceId + "\"],\"gatewayIds\":[\"gw-1\"]",
       1,
       {{"min", 19}, {"max", 25}}},
      {"component and filter",
       ",\"componentIds\":[\"" + board_.cid + "\"],\"filters\":{\"deviceName\":[\"lab\"]}",
       1,
       {{"min", 19}, {"max", 25}}},
      {"count only", ",\"countOnly\": true", 1, {}},
      {"filter that selects nothing", ",\"filters\":{\"deviceName\":[\"attic\"]}", 0, {}},
  };
  for (const Report& report : reports) {
    SCOPED_TRACE(report.name);
    Reply reply = owner(
        "POST", "aggregated_report_interface",
        "{" + window() + ",\"aggregationMethods\":[\"min\",\"max\"],\"offset\":0,\"limit\":10" + report.members + "}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(number(reply.json.get(), "rowCount"), report.rowCount);
    const cJSON* row = cJSON_GetArrayItem(member(reply.json.get(), "data"), 0);
    for (const auto& [name, value] : report.expected) EXPECT_EQ(number(row, name), value) << name;
    if (!report.expected.empty()) {
      EXPECT_EQ(member(row, "count"), nullptr) << "only the requested methods";
    }
  }
}

TEST_F(FamiliesTest, AccountIsUpdatedSharedAndDeleted) {
  Reply updated = owner("PUT", "update_an_account_name",
                        "{\"name\":\"Home\",\"healthTimePeriod\":86400,\"exec_interval\":120,\"base_line_exec_"
                        "interval\":86400,\"cd_model_frequency\":604800,\"cd_execution_frequency\":600,\"data_"
                        "retention\":-1,\"attributes\":{\"k1\":\"one\",\"k2\":\"two\"}, \"id\":\"" +
                            board_.accountId + "\"}");
  ASSERT_EQ(updated.status, 200) << updated.body;
  Reply account = owner("GET", "get_account_information");
  EXPECT_EQ(text(account.json.get(), "name"), "Home");
  EXPECT_EQ(number(account.json.get(), "data_retention"), -1);
  EXPECT_EQ(text(member(account.json.get(), "attributes"), "k2"), "two");

  Reply renewed = owner("PUT", "renew_account_activation");
  Reply code = owner("GET", "get_account_activation_code");
  ASSERT_EQ(code.status, 200) << code.body;
  EXPECT_EQ(text(code.json.get(), "activationCode"), text(renewed.json.get(), "activationCode"));

  // The stranger joins as a user; then, through the URL of the board's account, as admin of a second
  // account of the owner, which only the body names.
  Reply joined = owner("PUT", "add_an_user_to_account",
                       "{\"id\":\"" + stranger_.userId + "\",\"accounts\":{\"" + board_.accountId + "\":\"user\"}}",
                       {{"user_id", stranger_.userId}});
  ASSERT_EQ(joined.status, 200) << joined.body;
  Reply second = client_->call("POST", "create_an_account", {}, board_.userToken, "{\"name\":\"cellar\"}");
  const std::string secondId = text(second.json.get(), "id");
  Reply promoted = owner("PUT", "add_an_user_to_account",
                         "{\"id\":\"" + stranger_.userId + "\",\"accounts\":{\"" + secondId + "\":\"admin\"}}",
                         {{"user_id", stranger_.userId}});
  ASSERT_EQ(promoted.status, 200) << promoted.body;
  Reply users = owner("GET", "get_user_associated_with_account");
  ASSERT_EQ(cJSON_GetArraySize(users.json.get()), 2) << users.body;
  Reply info = client_->call("GET", "auth_token_info", {}, stranger_.userToken);
  std::map<std::string, std::string> roles;
  const cJSON* entry = nullptr;
  cJSON_ArrayForEach(entry, member(member(info.json.get(), "payload"), "accounts")) {
    roles[text(entry, "id")] = text(entry, "role");
  }
  EXPECT_EQ(roles[board_.accountId], "user");
  EXPECT_EQ(roles[secondId], "admin");

  Reply asUser = client_->call("DELETE", "delete_an_account_name", at(board_), stranger_.userToken);
  EXPECT_EQ(asUser.status, 403) << "a user of the account may not delete it";
  EXPECT_EQ(owner("DELETE", "delete_an_account_name").status, 204);
  EXPECT_EQ(owner("GET", "get_account_information").status, 404);
  EXPECT_EQ(client_->call("GET", "get_my_device_info", at(board_), board_.deviceToken).status, 401)
      << "the device token ends with its account";
  // An account without documents is gone too once deleted, for every member who knew it.
  const Placeholders atSecond = {{"data_account_id", secondId}};
  EXPECT_EQ(client_->call("DELETE", "delete_an_account_name", atSecond, stranger_.userToken).status, 204);
  EXPECT_EQ(client_->call("GET", "get_account_information", atSecond, board_.userToken).status, 404);
}

TEST_F(FamiliesTest, UserRecordTakesAttributesAndTermsAndIsDeleted) {
  const Placeholders self = {{"user_id", board_.userId}};
  Reply read = owner("GET", "get_user_information", std::nullopt, self);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(text(read.json.get(), "email"), kEmail);
  EXPECT_TRUE(cJSON_IsTrue(member(read.json.get(), "termsAndConditions")));

  Reply attributes = owner("PUT", "update_user_attributes",
                           "{\"id\":\"" + board_.userId + "\",\"attributes\":{\"phone\":\"123\"}}", self);
  ASSERT_EQ(attributes.status, 200) << attributes.body;
  EXPECT_EQ(text(member(attributes.json.get(), "attributes"), "phone"), "123");
  Reply terms = owner("PUT", "accept_terms_and_conditions",
                      "{\"id\":\"" + board_.userId + "\",\"termsAndConditions\":false}", self);
  ASSERT_EQ(terms.status, 200) << terms.body;
  EXPECT_TRUE(cJSON_IsFalse(member(terms.json.get(), "termsAndConditions")));

  Reply sole = owner("DELETE", "delete_a_user", std::nullopt, self);
  EXPECT_EQ(sole.status, 409) << "the only admin of an account stays: " << sole.body;

  Board guest;
  ASSERT_NO_FATAL_FAILURE(signUp(guest, "guest@example.org"));
  Reply deleted = client_->call("DELETE", "delete_a_user", {{"user_id", guest.userId}}, guest.userToken);
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_EQ(client_->call("GET", "auth_token_info", {}, guest.userToken).status, 401);
  Reply login = client_->call("POST", "new_auth_token", {}, "",
                              "{\"username\":\"guest@example.org\",\"password\":\"" + kPassword + "\"}");
  EXPECT_EQ(login.status, 401);
}

// The milliseconds a 429 answer says to wait, 0 for any other answer.
long waitOf(const Reply& reply) {
  if (reply.status != 429) return 0;
  const std::string said = reply.message();
  const std::size_t at = said.find("try again in ");
  return at == std::string::npos ? 0L : std::atol(said.c_str() + at + 13);
}

// Each password tried costs a slow hash, each reset a mail: failed log-ins hold back the next attempts of
// their user for a while (a correct password too), and a reset is mailed once a minute to an address,
// known or not, so the answers tell nothing of which addresses have users.
TEST_F(FamiliesTest, FailedLogInsAreHeldBackAndResetMailsBounded) {
  auto logIn = [&](const std::string& user, const std::string& password) {
    return client_->call("POST", "new_auth_token", {}, "",
                         "{\"username\":\"" + user + "\",\"password\":\"" + password + "\"}");
  };
  for (int attempt = 0; attempt < 6; ++attempt) EXPECT_EQ(logIn(kEmail, "nope").status, 401) << attempt;
  Reply held = logIn(kEmail, kPassword);
  EXPECT_EQ(held.status, 429) << held.body;
  EXPECT_NE(held.message().find("Too many failed log-ins for this user; try again in "), std::string::npos)
      << held.body;
  // More wrong passwords as each wait ends, until the wait is most of a second: the checks below are then
  // made while the user is still held, however slowly this machine answers.
  for (int attempt = 0; attempt < 100 && waitOf(held) < 800; ++attempt) held = logIn(kEmail, "nope");
  ASSERT_EQ(held.status, 429) << held.body;
  EXPECT_EQ(logIn("OWNER@example.org", kPassword).status, 429) << "the user whatever the case of the address";
  std::this_thread::sleep_for(std::chrono::milliseconds(waitOf(held) + 100));
  EXPECT_EQ(logIn(kEmail, kPassword).status, 200) << "after the back-off";
  EXPECT_EQ(logIn(kEmail, "nope").status, 401) << "a success starts the count afresh";
  EXPECT_EQ(logIn(kEmail, kPassword).status, 200);

  const auto mails = [&] {
    const std::string directory = directory_.path() + "/data/mail";
    if (!std::filesystem::exists(directory)) return 0L;
    const auto entries = std::filesystem::directory_iterator(directory);
    return static_cast<long>(std::distance(begin(entries), end(entries)));
  };
  for (const std::string& address : {kEmail, std::string("nobody@example.org")}) {
    SCOPED_TRACE(address);
    const std::string body = "{\"email\":\"" + address + "\"}";
    EXPECT_EQ(client_->call("POST", "request_change_password", {}, "", body).status, 200);
    Reply again = client_->call("POST", "request_change_password", {}, "", body);
    EXPECT_EQ(again.status, 429) << again.body;
    EXPECT_NE(again.message().find("try again in "), std::string::npos) << again.body;
  }
  EXPECT_EQ(mails(), 1) << "one mail, to the user";
}

// Failed log-ins hold back the address they came from, not a user who logs in from another one.
TEST_F(FamiliesTest, FailedLogInsHoldBackTheirAddressAlone) {
  auto logIn = [&](const std::string& from, const std::string& user, const std::string& password) {
    client_->sendFrom(from);
    Reply reply = client_->call("POST", "new_auth_token", {}, "",
                                "{\"username\":\"" + user + "\",\"password\":\"" + password + "\"}");
    client_->sendFrom("");
    return reply;
  };
  // Each guess names another user: only the address's own back-off can stop them. The guesses go on
  // until the wait is a second or more, so that the right password below is sent while the address is
  // still held, however slowly this machine hashes and answers.
  int hashed = 0;
  int firstHeldAfter = -1;
  Reply held;
  for (int guess = 0; guess < 200 && !(held.status == 429 && waitOf(held) >= 1000); ++guess) {
    held = logIn("127.0.0.2", "guess" + std::to_string(guess) + "@example.org", "nope");
    if (held.status == 401) ++hashed;
    if (held.status == 429 && firstHeldAfter < 0) firstHeldAfter = hashed;
  }
  ASSERT_EQ(held.status, 429) << held.body;
  EXPECT_GE(firstHeldAfter, 20) << "an address has a few failures free";
  Reply good = logIn("127.0.0.2", kEmail, kPassword);
  EXPECT_EQ(good.status, 429) << "the right password from the guessing address waits too";
  EXPECT_NE(good.message().find("Too many failed log-ins from this address; try again in "), std::string::npos)
      << good.body;
  EXPECT_EQ(logIn("127.0.0.3", kEmail, kPassword).status, 200) << "from another address";
  EXPECT_EQ(logIn("", kEmail, kPassword).status, 200) << "from the usual address";
}

// Wrong passwords from many connections at once: past a few, they are answered 429 without a hash, so
// they cannot keep the processors busy.
TEST_F(FamiliesTest, ACrowdOfWrongPasswordsIsMostlyRefusedUnhashed) {
  const std::vector<long> statuses = fromClientsAtOnce(8, 12, [&](int index) {
    return client_
        ->call("POST", "new_auth_token", {}, "",
               "{\"username\":\"guess" + std::to_string(index) + "@example.org\",\"password\":\"nope\"}")
        .status;
  });
  const long hashed = std::count(statuses.begin(), statuses.end(), 401L);
  const long refused = std::count(statuses.begin(), statuses.end(), 429L);
  EXPECT_EQ(hashed + refused, static_cast<long>(statuses.size()));
  EXPECT_LE(hashed, 40) << "of " << statuses.size();
}

TEST_F(FamiliesTest, PasswordIsResetByMailTokenAndChangedWithTheCurrentOne) {
  auto logIn = [&](const std::string& password) {
    return client_->call("POST", "new_auth_token", {}, "",
                         "{\"username\":\"" + kEmail + "\",\"password\":\"" + password + "\"}");
  };
  auto valid = [&](const std::string& token) { return client_->call("GET", "auth_token_info", {}, token).status; };
  const std::string otherSession = text(logIn(kPassword).json.get(), "token");
  ASSERT_EQ(valid(otherSession), 200);

  // A user who forgot the password has no token: both reset steps go without one.
  Reply request = client_->call("POST", "request_change_password", {}, "", "{\"email\":\"" + kEmail + "\"}");
  ASSERT_EQ(request.status, 200) << request.body;
  const std::string resetToken = resetTokenFromMail();
  ASSERT_FALSE(resetToken.empty());
  const std::string completion = "{\"token\":\"" + resetToken + "\",\"password\":\"reset-Pass\"}";
  Reply completed = client_->call("PUT", "request_change_password", {}, "", completion);
  ASSERT_EQ(completed.status, 200) << completed.body;
  EXPECT_EQ(logIn("reset-Pass").status, 200);
  EXPECT_EQ(logIn(kPassword).status, 401);
  EXPECT_EQ(owner("PUT", "request_change_password", completion).status, 400) << "a reset token works once";
  EXPECT_EQ(valid(board_.userToken), 401) << "a reset ends every session";
  EXPECT_EQ(valid(otherSession), 401) << "a reset ends every session";

  const std::string changer = text(logIn("reset-Pass").json.get(), "token");
  const std::string bystander = text(logIn("reset-Pass").json.get(), "token");
  const Placeholders address = {{"email_id", kEmail}};
  Reply wrong = client_->call("PUT", "change_password", address, changer,
                              std::string("{\"currentpwd\":\"nope\",\"password\":\"other-Pass\"}"));
  EXPECT_EQ(wrong.status, 400) << wrong.body;
  EXPECT_EQ(valid(bystander), 200) << "a refused change ends nothing";
  Reply changed = client_->call("PUT", "change_password", address, changer,
                                std::string("{\"currentpwd\":\"reset-Pass\",\"password\":\"changed-Pass\"}"));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(logIn("changed-Pass").status, 200);
  EXPECT_EQ(valid(changer), 200) << "the session that made the change goes on";
  EXPECT_EQ(valid(bystander), 401) << "a change ends the other sessions";
  Reply device = client_->call("GET", "get_my_device_info", at(board_), board_.deviceToken);
  EXPECT_EQ(device.status, 200) << "device tokens are not the user's sessions";
}

TEST_F(FamiliesTest, AddressInAPathIsDecodedSegmentBySegment) {
  ASSERT_EQ(owner("POST", "create_invitation", "{\"email\":\"a+b@example.org\"}").status, 201);
  std::string listing = client_->templateOf("get_invitation_list_send_to_specific_user");
  listing.replace(listing.find("{data_account_id}"), std::string("{data_account_id}").size(), board_.accountId);
  const std::string base = "https://" + client_->host() + listing.substr(0, listing.find("{email_id}"));
  const struct {
    const char* segment;
    long status;
  } cases[] = {
      {"a%2Bb%40example.org", 200},  // as the library encodes it
      {"a%2bb%40example.org", 200},  // hex digits of either case
      {"a+b@example.org", 200},      // a plus in a path is a plus, not a space
      {"a%2Bb%40example.org%2F", 200}, {"a%2Bb%4", 400}, {"a%2Bb%4G", 400},
  };
  for (const auto& target : cases) {
    SCOPED_TRACE(target.segment);
    Reply reply = client_->send("GET", base + target.segment, board_.userToken, std::nullopt);
    EXPECT_EQ(reply.status, target.status) << reply.body;
    if (reply.status == 200) {
      const bool slash = std::string(target.segment).find("%2F") != std::string::npos;
      EXPECT_EQ(cJSON_GetArraySize(reply.json.get()), slash ? 0 : 1) << reply.body;
    }
  }
}

TEST_F(FamiliesTest, InvitationsAreListedByAddressAndDeleted) {
  const std::string guest = "Guest@example.org";
  Reply created = owner("POST", "create_invitation", "{\"email\":\"" + guest + "\"}");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(owner("POST", "create_invitation", "{\"email\":\"guest@example.org\"}").status, 409)
      << "addresses compare without letter case";
  EXPECT_EQ(owner("POST", "create_invitation", "{\"email\":\"" + kStranger + "\"}").status, 201);

  EXPECT_EQ(cJSON_GetArraySize(owner("GET", "get_list_of_invitation").json.get()), 2);
  Reply mine = owner("GET", "get_invitation_list_send_to_specific_user", std::nullopt, {{"email_id", guest}});
  ASSERT_EQ(mine.status, 200) << mine.body;
  ASSERT_EQ(cJSON_GetArraySize(mine.json.get()), 1);
  EXPECT_EQ(text(cJSON_GetArrayItem(mine.json.get(), 0), "email"), guest);

  EXPECT_EQ(owner("DELETE", "delete_invitations", std::nullopt, {{"email_id", guest}}).status, 204);
  EXPECT_EQ(owner("DELETE", "delete_invitations", std::nullopt, {{"email_id", guest}}).status, 404);
  EXPECT_EQ(cJSON_GetArraySize(owner("GET", "get_list_of_invitation").json.get()), 1);
}

TEST_F(FamiliesTest, BadRequestsOfEveryFamilyAreRefusedAndChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(submitReadings({"20"}));
  ASSERT_EQ(owner("POST", "create_a_rule", ruleBody("warm", board_.deviceId, "30")).status, 201);
  // A rule and an invitation of the stranger's account, for requests that name them on the board's account.
  Reply foreignRule = client_->call("POST", "create_a_rule", {{"data_account_id", stranger_.accountId}},
                                    stranger_.userToken, ruleBody("theirs", "x", "1"));
  ASSERT_EQ(foreignRule.status, 201) << foreignRule.body;
  const std::string theirRule = text(foreignRule.json.get(), "id");
  ASSERT_EQ(client_
                ->call("POST", "create_invitation", {{"data_account_id", stranger_.accountId}}, stranger_.userToken,
                       "{\"email\":\"guest@example.org\"}")
                .status,
            201);

  const std::string windowBody = "{" + window() + "}";
  const std::string catalog =
      "{\"dimension\":\"temperatura\",\"version\":\"1.0\",\"type\":\"sensor\",\"dataType\":\"Number\",\"format\":"
      "\"float\",\"measureunit\":\"C\",\"display\":\"timeSeries\"}";
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  const std::string unknownComparison =
      replaced(ruleBody("odd", board_.deviceId, "30"), "\"operator\":\">\"", "\"operator\":\"=~\"");
  const std::string unknownJoiner =
      replaced(ruleBody("odd", board_.deviceId, "30"), "\"operator\":\"OR\"", "\"operator\":\"XOR\"");
  const std::vector<BadInput> cases = {
      // The wrong kind of token, or none.
      {"device token lists the catalog", "GET", "list_components", {}, Token::Device, "", 401},
      {"device token creates a rule", "POST", "create_a_rule", {}, Token::Device, ruleBody("r", "d", "1"), 401},
      {"device token lists alerts", "GET", "get_list_of_alerts", {}, Token::Device, "", 401},
      {"device token asks an inquiry", "POST", "advanced_data_inquiry", {}, Token::Device, windowBody, 401},
      {"device token asks a report", "POST", "aggregated_report_interface", {}, Token::Device, windowBody, 401},
      {"device token renames the account", "PUT", "update_an_account_name", {}, Token::Device, "{\"name\":\"x\"}", 401},
      {"device token invites", "POST", "create_invitation", {}, Token::Device, "{\"email\":\"a@b.org\"}", 401},
      {"no token reads a user", "GET", "get_user_information", {{"user_id", "u"}}, Token::None, "", 401},
      {"reset for no address", "POST", "request_change_password", {}, Token::None, "{\"email\":\"a.b.org\"}", 400},
      // Someone else's account or record.
      {"stranger reads the catalog", "GET", "list_components", {}, Token::Stranger, "", 403},
      {"stranger creates a rule", "POST", "create_a_rule", {}, Token::Stranger, ruleBody("r", "d", "1"), 403},
      {"stranger lists alerts", "GET", "get_list_of_alerts", {}, Token::Stranger, "", 403},
      {"stranger asks a report", "POST", "aggregated_report_interface", {}, Token::Stranger, windowBody, 403},
      {"stranger lists the users", "GET", "get_user_associated_with_account", {}, Token::Stranger, "", 403},
      {"stranger makes himself admin",
       "PUT",
       "add_an_user_to_account",
       {{"user_id", "self"}},
       Token::Stranger,
       "{\"id\":\"self\",\"accounts\":{\"ACCOUNT\":\"admin\"}}",
       403},
      {"stranger lists invitations", "GET", "get_list_of_invitation", {}, Token::Stranger, "", 403},
      {"owner reads the stranger's record",
       "GET",
       "get_user_information",
       {{"user_id", "STRANGER"}},
       Token::User,
       "",
       403},
      {"owner changes the stranger's password",
       "PUT",
       "change_password",
       {{"email_id", kStranger}},
       Token::User,
       "{\"currentpwd\":\"" + kPassword + "\",\"password\":\"x\"}",
       403},
      {"owner gives himself a role in the stranger's account",
       "PUT",
       "add_an_user_to_account",
       {{"user_id", "OWNER"}},
       Token::User,
       "{\"id\":\"OWNER\",\"accounts\":{\"FOREIGN\":\"admin\"}}",
       403},
      {"the stranger's rule on the board's account",
       "GET",
       "get_one_rule_info",
       {{"rule_id", theirRule}},
       Token::User,
       "",
       404},
      {"the stranger's invitation on the board's account",
       "DELETE",
       "delete_invitations",
       {{"email_id", "guest@example.org"}},
       Token::User,
       "",
       404},
      // Malformed or incomplete bodies.
      {"malformed rule", "POST", "create_a_rule", {}, Token::User, "{\"name\":", 400},
      {"rule with an object for actions",
       "POST",
       "create_a_rule",
       {},
       Token::User,
       "{\"name\":\"r\",\"actions\":{}}",
       400},
      {"draft without name", "PUT", "create_a_rule_as_draft", {}, Token::User, "{}", 400},
      {"catalog entry without display",
       "POST",
       "create_an_cmp_catalog",
       {},
       Token::User,
       "{\"dimension\":\"x\",\"version\":\"1\",\"type\":\"sensor\",\"dataType\":\"Number\",\"format\":\"float\","
       "\"measureunit\":\"C\"}",
       400},
      {"catalog min above max",
       "PUT",
       "update_an_cmp_catalog",
       {{"cmp_catalog_id", "temperatura.v1.0"}},
       Token::User,
       "{\"min\":200.000000}",
       400},
      {"comment that is no array",
       "POST",
       "add_comment_to_alert",
       {{"alert_id", "a"}},
       Token::User,
       "{\"user\":\"u\",\"text\":\"c\"}",
       400},
      {"unknown alert status",
       "PUT",
       "update_alert_status",
       {{"alert_id", "a"}, {"status_name", "Gone"}},
       Token::User,
       "",
       400},
      {"inquiry with a text for from",
       "POST",
       "advanced_data_inquiry",
       {},
       Token::User,
       "{\"from\":\"0\",\"to\":1}",
       400},
      {"inquiry window backwards", "POST", "advanced_data_inquiry", {}, Token::User, "{\"from\":2,\"to\":1}", 400},
      {"report with an unknown method",
       "POST",
       "aggregated_report_interface",
       {},
       Token::User,
       "{\"from\":0,\"to\":1,\"aggregationMethods\":[\"median\"],\"offset\":0,\"limit\":0}",
       400},
      {"account update without name", "PUT", "update_an_account_name", {}, Token::User, "{\"exec_interval\":5}", 400},
      {"role that does not exist",
       "PUT",
       "add_an_user_to_account",
       {{"user_id", "OWNER"}},
       Token::User,
       "{\"id\":\"OWNER\",\"accounts\":{\"ACCOUNT\":\"boss\"}}",
       400},
      {"attribute that is no text",
       "PUT",
       "update_user_attributes",
       {{"user_id", "OWNER"}},
       Token::User,
       "{\"id\":\"OWNER\",\"attributes\":{\"phone\":123}}",
       400},
      {"terms without the flag",
       "PUT",
       "accept_terms_and_conditions",
       {{"user_id", "OWNER"}},
       Token::User,
       "{\"id\":\"OWNER\"}",
       400},
      // Rules that could never fire, and texts that are not UTF-8.
      {"rule with an unknown comparison", "POST", "create_a_rule", {}, Token::User, unknownComparison, 400},
      {"rule with an unknown joining operator", "POST", "create_a_rule", {}, Token::User, unknownJoiner, 400},
      {"device name with a stray byte",
       "POST",
       "create_a_device",
       {},
       Token::User,
       "{\"deviceId\":\"d9\",\"gatewayId\":\"g\",\"name\":\"\xff\"}",
       400},
      {"account name in an overlong form",
       "PUT",
       "update_an_account_name",
       {},
       Token::User,
       "{\"name\":\"\xc0\xaf\"}",
       400},
      {"catalog entry with a surrogate",
       "POST",
       "create_an_cmp_catalog",
       {},
       Token::User,
       "{\"dimension\":\"t\xed\xa0\x80\",\"version\":\"1.0\",\"type\":\"sensor\",\"dataType\":\"Number\","
       "\"format\":\"float\",\"measureunit\":\"C\",\"display\":\"timeSeries\"}",
       400},
      {"cut sequence in a rule name", "POST", "create_a_rule", {}, Token::User, ruleBody("\xe2\x82", "d", "1"), 400},
      {"path segment that is not UTF-8", "GET", "get_device_info", {{"other_device_id", "\xfe"}}, Token::User, "", 400},
      {"user without password", "POST", "create_a_user", {}, Token::None, "{\"email\":\"new@example.org\"}", 400},
      {"user with an address that is none",
       "POST",
       "create_a_user",
       {},
       Token::None,
       "{\"email\":\"nobody\",\"password\":\"p\"}",
       400},
      {"invitation to no address", "POST", "create_invitation", {}, Token::User, "{\"email\":\"x\"}", 400},
      {"forged reset token",
       "PUT",
       "request_change_password",
       {},
       Token::User,
       "{\"token\":\"forged\",\"password\":\"x\"}",
       400},
      // Duplicates and unknown ids.
      {"catalog entry again", "POST", "create_an_cmp_catalog", {}, Token::User, catalog, 409},
      {"unknown catalog entry", "GET", "get_component_details", {{"cmp_catalog_id", "none.v1"}}, Token::User, "", 404},
      {"update of an unknown catalog entry",
       "PUT",
       "update_an_cmp_catalog",
       {{"cmp_catalog_id", "none.v1"}},
       Token::User,
       "{}",
       404},
      {"unknown rule", "PUT", "update_status_of_a_rule", {{"rule_id", "none"}}, Token::User, "{\"status\":\"s\"}", 404},
      {"unknown alert", "PUT", "reset_alert", {{"alert_id", "none"}}, Token::User, "", 404},
      {"role for an unknown user",
       "PUT",
       "add_an_user_to_account",
       {{"user_id", "none"}},
       Token::User,
       "{\"id\":\"none\",\"accounts\":{\"ACCOUNT\":\"user\"}}",
       404},
      {"unknown invitation", "DELETE", "delete_invitations", {{"email_id", "none@example.org"}}, Token::User, "", 404},
  };
  // The tables name the ids that exist only now by words; put them in.
  auto resolved = [&](std::string value) {
    for (const auto& [word, id] : {std::pair<std::string, std::string>{"ACCOUNT", board_.accountId},
                                   {"FOREIGN", stranger_.accountId},
                                   {"STRANGER", stranger_.userId},
                                   {"OWNER", board_.userId},
                                   {"self", stranger_.userId}}) {
      for (std::size_t at = value.find(word); at != std::string::npos; at = value.find(word, at + id.size())) {
        value.replace(at, word.size(), id);
      }
    }
    return value;
  };
  std::vector<BadInput> filled = cases;
  for (BadInput& bad : filled) {
    bad.body = resolved(bad.body);
    for (auto& [name, value] : bad.extra) value = resolved(value);
  }

  auto state = [&] {
    return snapshot(board_, {"list_components", "get_list_of_rules", "get_list_of_alerts", "get_account_information",
                             "get_user_associated_with_account", "get_list_of_invitation"}) +
           client_->call("GET", "get_user_information", {{"user_id", board_.userId}}, board_.userToken).body +
           client_->call("GET", "list_components", {{"data_account_id", stranger_.accountId}}, stranger_.userToken)
               .body;
  };
  const std::string before = state();
  expectRefused(board_, filled);
  EXPECT_EQ(state(), before) << "a refused request must change nothing";
  for (const auto& [body, name] : {std::pair{unknownComparison, "=~"}, {unknownJoiner, "XOR"}}) {
    EXPECT_NE(owner("POST", "create_a_rule", body).message().find(std::string("\"") + name + "\""), std::string::npos)
        << "the refusal names the operator " << name;
  }
  EXPECT_EQ(client_
                ->call("POST", "new_auth_token", {}, "",
                       "{\"username\":\"" + kStranger + "\",\"password\":\"" + kPassword + "\"}")
                .status,
            200)
      << "the stranger's password is unchanged";
}

}  // namespace
}  // namespace devcloud_test
