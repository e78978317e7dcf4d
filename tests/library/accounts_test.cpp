// Accounts, through the recording server.
#include <gtest/gtest.h>

#include "account_management.h"
#include "device_token.h"
#include "fixture.h"

namespace telora::testing {
namespace {

// Checks which requests the account operations send, which calls they refuse, and which server
// answers change the account the device holds. The operations read their token, account id and URL
// templates from the global configurations, so SetUp fills those and the tests then alter them to
// reach a case. Table rows hold the call as a lambda, which runs once the state for it is in
// place. The last test also follows the account into device_config.json, where order counts:
// credentials are stored, an answer is queued, then the call is made.
class AccountTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    std::map<std::string, std::string> t = defaultTemplates();
    t["account_management/get_account_information"] = "/accounts/{data_account_id}";
    t["account_management/renew_account_activation"] = "/accounts/{data_account_id}/activationcode/refresh";
    t["account_management/add_an_user_to_account"] = "/users/{user_id}";
    // The token and account are set after the templates are loaded, so these values hold whatever
    // the load writes.
    reconfigure(t);
    configurations.authorization_key = "user-token";
    configurations.data_account_id = "A1";
  }
};

TEST_F(AccountTest, EachOperationSendsItsRequest) {
  // Gives a fresh record per call, so settings made for one row cannot leak into another. In
  // home().get() the temporary owner lives until the full expression ends, which keeps the pointer
  // valid during the call.
  const auto home = [] {
    auto record = createUpdateUserAccountObject("Home");
    return record;
  };
  // Escaping depends on the place: the user id u/1 becomes u%2F1 in the path but stays u/1 in the
  // JSON body. An absent account falls back to the held A1, and the flag picks "admin" or "user".
  const std::vector<RequestCase> cases{
      {"createAnAccount", [] { return createAnAccount("Lab"); }, "POST", "/create_an_account", kBothHeaders,
       R"({"name":"Lab"})"},
      {"createAnAccountEscaped", [] { return createAnAccount("a\"b\\"); }, "POST", "/create_an_account", kBothHeaders,
       R"({"name":"a\"b\\"})"},
      {"getAccountInformation", [] { return getAccountInformation(); }, "GET", "/accounts/A1", kBothHeaders, ""},
      {"getAccountActivationCode", [] { return getAccountActivationCode(); }, "GET", "/get_account_activation_code",
       kBothHeaders, ""},
      {"renewActivationCode", [] { return renewActivationCode(); }, "PUT", "/accounts/A1/activationcode/refresh",
       kBothHeaders, ""},
      {"updateDefaults", [home] { return updateAnAccount(home().get()); }, "PUT", "/update_an_account_name",
       kBothHeaders,
       R"({"name":"Home","healthTimePeriod":86400,"exec_interval":120,"base_line_exec_interval":86400,"cd_model_frequency":604800,"cd_execution_frequency":600,"data_retention":0,"attributes":{}, "id":"A1"})"},
      {"updateEverything",
       [home] {
         auto record = home();
         auto attributes = std::make_shared<KeyValueParams>(KeyValueParams{{"k1", "one"}, {"k2", "two"}});
         setUpdateAccountAttributes(record.get(), attributes);
         // Added after the setter ran and still expected in the body, so a setter that copied the
         // list would fail here.
         attributes->push_back({"k\"3", "th\"ree"});  // the record shares the caller's list
         // Negative, zero and extreme numbers must arrive unchanged, neither clamped nor replaced
         // by the defaults seen in the updateDefaults row.
         setUpdateAccountHealthTimePeriod(record.get(), -1);
         setUpdateAccountExecInterval(record.get(), 2147483647);
         // Written as a subtraction because 2147483648 does not fit a 32-bit int.
         setUpdateAccountBaseLineExecInterval(record.get(), -2147483647 - 1);
         setUpdateAccountCdModelFrequency(record.get(), 7);
         setUpdateAccountCdExecutionFrequency(record.get(), 0);
         setUpdateAccountDataRetention(record.get(), 30);
         return updateAnAccount(record.get());
       },
       "PUT", "/update_an_account_name", kBothHeaders,
       R"({"name":"Home","healthTimePeriod":-1,"exec_interval":2147483647,"base_line_exec_interval":-2147483648,"cd_model_frequency":7,"cd_execution_frequency":0,"data_retention":30,"attributes":{"k1":"one","k2":"two","k\"3":"th\"ree"}, "id":"A1"})"},
      {"deleteAnAccount", [] { return deleteAnAccount(); }, "DELETE", "/delete_an_account_name", kBothHeaders, ""},
      {"getUserAssociatedWithAccount", [] { return getUserAssociatedWithAccount(); }, "GET",
       "/get_user_associated_with_account", kUserAuthorization, ""},
      {"addUserToHeldAccount", [] { return addAnUserToAccount(std::nullopt, "u1", false); }, "PUT", "/users/u1",
       kBothHeaders, R"({"id":"u1","accounts":{"A1":"user"}})"},
      {"addAdminToGivenAccount", [] { return addAnUserToAccount("B\"2", "u/1", true); }, "PUT", "/users/u%2F1",
       kBothHeaders, R"({"id":"u/1","accounts":{"B\"2":"admin"}})"},
  };
  // The check holds for the creation rows too: their answer has an empty data object, with no id
  // or name to take over.
  expectRequests(cases, R"({"code":200,"data":{}})", std::nullopt,
                 [] { EXPECT_EQ(configurations.data_account_id, "A1") << "only a creation answer moves the device"; });
}

TEST_F(AccountTest, RefusalsSendNothing) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    Call call;
    const char* message;
  };
  const auto noToken = [] { configurations.authorization_key.reset(); };
  const auto noAccount = [] { configurations.data_account_id.reset(); };
  const auto nothing = [] {};
  // Some rows break two conditions at once to fix which one is reported: with neither token nor
  // name, createAnAccount must name the token. An empty account or user id counts as missing.
  const std::vector<Case> cases{
      {"createNoToken", noToken, [] { return createAnAccount(std::nullopt); },
       "createAnAccount::Authorization Token not available\n"},
      {"createNoName", nothing, [] { return createAnAccount(std::nullopt); },
       "createAnAccount::Account name cannot be NULL\n"},
      {"informationNoToken", noToken, [] { return getAccountInformation(); },
       "getAccountInformation::Authorization Token not available\n"},
      {"codeNoToken", noToken, [] { return getAccountActivationCode(); },
       "getAccountActivationCode::Authorization Token not available\n"},
      {"renewNoToken", noToken, [] { return renewActivationCode(); },
       "renewActivationCode::Authorization Token not available\n"},
      {"updateNoToken", noToken, [] { return updateAnAccount(nullptr); },
       "updateAnAccount::Authorization Token not available\n"},
      {"updateNoRecord", nothing, [] { return updateAnAccount(nullptr); },
       "updateAnAccount::UpdateUserAccount object cannot be NULL\n"},
      {"updateNoName", nothing, [] { return updateAnAccount(createUpdateUserAccountObject(std::nullopt).get()); },
       "updateAnAccount::Account name cannot be NULL\n"},
      {"updateNoAccount", noAccount, [] { return updateAnAccount(createUpdateUserAccountObject("Home").get()); },
       "updateAnAccount::Account ID not available\n"},
      {"updateEmptyAccount", [] { configurations.data_account_id = ""; },
       [] { return updateAnAccount(createUpdateUserAccountObject("Home").get()); },
       "updateAnAccount::Account ID not available\n"},
      {"deleteNoToken", noToken, [] { return deleteAnAccount(); },
       "deleteAnAccount::Authorization Token not available\n"},
      {"usersNoToken", noToken, [] { return getUserAssociatedWithAccount(); },
       "getUserAssociatedWithAccount::Authorization Token not available\n"},
      {"addNoToken", noToken, [] { return addAnUserToAccount(std::nullopt, std::nullopt, false); },
       "addAnUserToAccount::Authorization Token not available\n"},
      {"addNoUser", nothing, [] { return addAnUserToAccount("A1", std::nullopt, false); },
       "addAnUserToAccount::User ID cannot be NULL\n"},
      {"addEmptyUser", nothing, [] { return addAnUserToAccount("A1", "", false); },
       "addAnUserToAccount::User ID cannot be NULL\n"},
      {"addNoAccount", noAccount, [] { return addAnUserToAccount(std::nullopt, "u1", true); },
       "addAnUserToAccount::Account ID not available\n"},
      {"addEmptyAccountNoneHeld", noAccount, [] { return addAnUserToAccount("", "u1", true); },
       "addAnUserToAccount::Account ID not available\n"},
      {"templateNeedsMissingAccount", noAccount, [] { return renewActivationCode(); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restored for each row because an earlier prepare may have cleared either value. It must come
    // before prepare, or it would undo that row's change.
    configurations.authorization_key = "user-token";
    configurations.data_account_id = "A1";
    c.prepare();
    const std::string errors = refused(c.call);
    if (c.message != nullptr) {
      EXPECT_EQ(errors, c.message);
    } else {
      // A null message in the table leaves the wording open; some error text is still required.
      EXPECT_FALSE(errors.empty());
    }
  }
}

// The answer's JSON must come back as received, as the data member next to the status code 200.
TEST_F(AccountTest, RenewedCodeComesBackUnchanged) {
  server().push(Answer::json(200, R"({"activationCode":"Xy12Ab"})"));
  EXPECT_EQ(renewActivationCode(), R"({"code":200,"data":{"activationCode":"Xy12Ab"}})");
  EXPECT_EQ(lastRequest().method, "PUT");
  EXPECT_EQ(lastRequest().body, "");
}

TEST_F(AccountTest, OnlyACreationAnswerWithIdAndNameMovesTheDevice) {
  ASSERT_TRUE(storeDeviceCredentials("d1", "device-token", "A1", "Old"));
  // If the file cannot be read, this becomes an empty string and the comparison in the loop still
  // fails, as an empty optional does not equal a string.
  const std::string before = readFile(path("device_config.json")).value_or("");
  // Each answer falls short in its own way: the 409 has neither id nor name, the 500 has no name,
  // one 201 is empty, the other has a number as its name, and the 400 has both texts but an error
  // status.
  const std::vector<Answer> ignored{Answer::json(409, R"({"code":1504,"message":"Account exists"})"),
                                    Answer::json(500, R"({"id":"X","message":"half"})"), Answer::text(201, ""),
                                    Answer::json(201, R"({"id":"B2","name":7})"),
                                    Answer::json(400, R"({"id":"X","name":"Y"})")};
  for (const Answer& answer : ignored) {
    server().push(answer);
    createAnAccount("New");
    EXPECT_EQ(configurations.data_account_id, "A1");
    EXPECT_EQ(readFile(path("device_config.json")), before);
  }
  server().push(Answer::json(201, R"({"id":"B2","name":"New","created":1})"));
  createAnAccount("New");
  EXPECT_EQ(configurations.data_account_id, "B2");
  EXPECT_EQ(configurations.data_account_name, "New");
  EXPECT_EQ(configurations.device_id, "d1");
  EXPECT_EQ(configurations.deviceToken, "device-token");  // kept from the previous account
  // Looking for the quoted values, not comparing the whole text, keeps the check independent of
  // the file's layout.
  const std::string after = readFile(path("device_config.json")).value_or("");
  EXPECT_NE(after.find("\"B2\""), std::string::npos);
  EXPECT_NE(after.find("\"device-token\""), std::string::npos);

  // Deleting an account leaves the device's account as it is.
  deleteAnAccount();
  EXPECT_EQ(configurations.data_account_id, "B2");
  EXPECT_EQ(readFile(path("device_config.json")), after);
}

}  // namespace
}  // namespace telora::testing
