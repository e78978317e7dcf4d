// Users and invitations, through the recording server.
#include <gtest/gtest.h>

#include "account_management.h"
#include "fixture.h"
#include "invitation_management.h"
#include "user_management.h"

namespace telora::testing {
namespace {

// Checks the user and invitation operations in two ways: the exact request each one produces, and
// the exact error text when it refuses to run. Most tests are tables of small lambdas, which read
// the global configurations object when they are called, not when the table is built. SetUp
// installs URL templates and signs in, so a test starts with a token and a user id and then adds
// or removes what its case needs. Tests that loop over failing calls sign in again before each
// row, because a row may have cleared that shared state.
class UserTest : public ServiceTest {
 protected:
  // The base fixture goes first and the sign-in last, so the token and user id written by signIn
  // are the ones the test body starts with.
  void SetUp() override {
    ServiceTest::SetUp();
    reconfigure(templates());
    signIn();
  }
  // Restores exactly two values, the token and the user id. URLs and data_account_id are not
  // touched, so a test that changes those must set them again itself. The id "me" is what appears
  // in paths such as /users/me when a call names no user.
  static void signIn() {
    configurations.authorization_key = "user-token";
    configurations.user_account_id = "me";
  }
  // Starts from the shared defaults and overrides the entries these tests depend on. The map is
  // returned by value, so a test can edit its own copy and pass it to reconfigure.
  static std::map<std::string, std::string> templates() {
    std::map<std::string, std::string> t = defaultTemplates();
    t["user_management/get_user_information"] = "/users/{user_id}";
    t["user_management/update_user_attributes"] = "/users/{user_id}/attributes";
    t["user_management/accept_terms_and_conditions"] = "/users/{user_id}/terms";
    t["user_management/delete_a_user"] = "/users/{user_id}";
    // Two operations share this URL: requestChangePassword sends a POST to it and
    // updateForgotPassword a PUT. Changing it affects the rows of both.
    t["user_management/request_change_password"] = "/users/forgot_password";
    t["user_management/change_password"] = "/users/{email_id}/change_password";
    t["invitation_management/get_list_of_invitation"] = "/accounts/{data_account_id}/invites";
    t["invitation_management/get_invitation_list_send_to_specific_user"] = "/invites/{email_id}";
    t["invitation_management/create_invitation"] = "/accounts/{data_account_id}/invites";
    t["invitation_management/delete_invitations"] = "/accounts/{data_account_id}/invites/{email_id}";
    return t;
  }
};

// A row holds a label, the call, then the expected method, path, headers and body. Values are
// percent-encoded in the path but not in the body: user "u/1" gives /users/u%2F1/terms with
// "id":"u/1". A missing or empty user id falls back to the signed-in "me". The two account
// creation rows expect no authorization header.
TEST_F(UserTest, EachOperationSendsItsRequest) {
  // signIn does not set the account, and the invitation paths need it: "A1" turns
  // /accounts/{data_account_id}/invites into /accounts/A1/invites.
  configurations.data_account_id = "A1";
  const std::vector<RequestCase> cases{
      {"createAnUser",
       [] { return createAnUser("a@b.c", "pw", true); },
       "POST",
       "/create_a_user",
       {"Content-Type:application/json"},
       R"({"email":"a@b.c","password":"pw","termsAndConditions": true})"},
      {"createAnUserDeclining",
       [] { return createAnUser("a@b.c", "p\"w\\", false); },
       "POST",
       "/create_a_user",
       {"Content-Type:application/json"},
       R"({"email":"a@b.c","password":"p\"w\\","termsAndConditions": false})"},
      {"getUserInformation", [] { return getUserInformation("u1"); }, "GET", "/users/u1", kBothHeaders, ""},
      {"getUserInformationSelf", [] { return getUserInformation(std::nullopt); }, "GET", "/users/me", kBothHeaders, ""},
      {"getUserInformationEmptyIsSelf", [] { return getUserInformation(""); }, "GET", "/users/me", kBothHeaders, ""},
      {"updateUserAttributes",
       [] {
         // The quote in the key and the tab in the value must both come out escaped, the tab as a
         // backslash and a t. The body keeps the order of the list, with "phone" before the other
         // key.
         const KeyValueParams attributes{{"phone", "123"}, {"na\"me", "x\ty"}};
         return updateUserAttributes("u1", &attributes);
       },
       "PUT", "/users/u1/attributes", kBothHeaders, R"({"id":"u1","attributes":{"phone":"123","na\"me":"x\ty"}})"},
      {"updateUserAttributesSelfEmpty",
       [] {
         // An empty list is valid and produces "attributes":{}, whereas a null list pointer is
         // refused, as the attributesNoList row checks.
         const KeyValueParams none;
         return updateUserAttributes(std::nullopt, &none);
       },
       "PUT", "/users/me/attributes", kBothHeaders, R"({"id":"me","attributes":{}})"},
      {"acceptTermsFalse", [] { return acceptTermsAndConditions(std::nullopt, false); }, "PUT", "/users/me/terms",
       kBothHeaders, R"({"id":"me","termsAndConditions":false})"},
      {"acceptTermsTrue", [] { return acceptTermsAndConditions("u/1", true); }, "PUT", "/users/u%2F1/terms",
       kBothHeaders, R"({"id":"u/1","termsAndConditions":true})"},
      {"deleteAUser", [] { return deleteAUser("u1"); }, "DELETE", "/users/u1", kBothHeaders, ""},
      {"requestChangePassword", [] { return requestChangePassword("a@b.c"); }, "POST", "/users/forgot_password",
       kBothHeaders, R"({"email":"a@b.c"})"},
      {"updateForgotPassword", [] { return updateForgotPassword("reset-1", "n\"ew"); }, "PUT", "/users/forgot_password",
       kBothHeaders, R"({"token":"reset-1","password":"n\"ew"})"},
      {"changePassword", [] { return changePassword("a@b.c", "old", "new\""); }, "PUT",
       "/users/a%40b.c/change_password", kBothHeaders, R"({"currentpwd":"old","password":"new\""})"},
      {"getListOfInvitation", [] { return getListOfInvitation(); }, "GET", "/accounts/A1/invites", kBothHeaders, ""},
      {"getInvitationListSendToSpecificUser", [] { return getInvitationListSendToSpecificUser("a+b@c.d"); }, "GET",
       "/invites/a%2Bb%40c.d", kBothHeaders, ""},
      {"createInvitation", [] { return createInvitation("x"); }, "POST", "/accounts/A1/invites", kBothHeaders,
       R"({"email":"x"})"},
      {"deleteInvitation", [] { return deleteInvitation("a@b.c"); }, "DELETE", "/accounts/A1/invites/a%40b.c",
       kBothHeaders, ""},
  };
  expectRequests(cases, R"({"code":200,"data":{}})");
}

// Creating a user has to work before anyone has signed in. The header list is compared as a whole,
// so an added authorization header would fail the test.
TEST_F(UserTest, CreationNeedsNoSignIn) {
  configurations.authorization_key.reset();
  configurations.user_account_id.reset();
  createAnUser("a@b.c", "pw", true);
  EXPECT_EQ(libraryHeaders(lastRequest()), (std::vector<std::string>{"Content-Type:application/json"}));
}

// One refused call: prepare spoils the signed-in state, then call runs against it and must yield
// message.
struct Refusal {
  const char* name;
  std::function<void()> prepare;
  Call call;
  // The complete error text, with the operation's name in front and the newline at the end.
  const char* message;
};

// Some rows are wrong in two ways at once to fix the order of the checks. requestNoToken lacks
// both token and email and must report the token, so the token is checked first. createNoEmail
// also runs without a token but must report the parameter, since creation needs no sign-in.
TEST_F(UserTest, RefusalsSendNothing) {
  const auto noToken = [] { configurations.authorization_key.reset(); };
  const auto noUser = [] { configurations.user_account_id.reset(); };
  // An empty user id counts as missing: getEmptyUser expects the same message as getNoUser.
  const auto emptyUser = [] { configurations.user_account_id = ""; };
  // For rows where the argument alone causes the refusal and the sign-in stays intact.
  const auto nothing = [] {};
  // Captured by reference in the attributesNoUser row, so it must outlive the table. That row
  // passes a real list so that the missing user id is the one thing wrong.
  const KeyValueParams attributes{{"k", "x"}};
  const std::vector<Refusal> cases{
      {"createNoEmail", noToken, [] { return createAnUser(std::nullopt, "pw", true); },
       "createAnUser::Mandatory parameters cannot be NULL\n"},
      {"createNoPassword", nothing, [] { return createAnUser("a@b.c", std::nullopt, true); },
       "createAnUser::Mandatory parameters cannot be NULL\n"},
      {"getNoToken", noToken, [] { return getUserInformation("u1"); },
       "getUserInformation::Authorization Token not available\n"},
      {"getNoUser", noUser, [] { return getUserInformation(std::nullopt); },
       "getUserInformation::User ID not available\n"},
      {"getEmptyUser", emptyUser, [] { return getUserInformation(""); }, "getUserInformation::User ID not available\n"},
      {"attributesNoToken", noToken, [] { return updateUserAttributes("u1", nullptr); },
       "updateUserAttributes::Authorization Token not available\n"},
      {"attributesNoList", nothing, [] { return updateUserAttributes("u1", nullptr); },
       "updateUserAttributes::Parameter attribute list cannot be NULL\n"},
      {"attributesNoUser", noUser, [&attributes] { return updateUserAttributes(std::nullopt, &attributes); },
       "updateUserAttributes::User ID not available\n"},
      {"termsNoToken", noToken, [] { return acceptTermsAndConditions("u1", true); },
       "acceptTermsAndConditions::Authorization Token not available\n"},
      {"termsNoUser", emptyUser, [] { return acceptTermsAndConditions(std::nullopt, true); },
       "acceptTermsAndConditions::User ID not available\n"},
      {"deleteNoToken", noToken, [] { return deleteAUser("u1"); }, "deleteAUser::Authorization Token not available\n"},
      {"deleteNoUser", noUser, [] { return deleteAUser(std::nullopt); }, "deleteAUser::User ID not available\n"},
      {"requestNoToken", noToken, [] { return requestChangePassword(std::nullopt); },
       "requestChangePassword::Authorization Token not available\n"},
      {"requestNoEmail", nothing, [] { return requestChangePassword(std::nullopt); },
       "requestChangePassword::Parameter email address cannot be NULL\n"},
      {"forgotNoToken", noToken, [] { return updateForgotPassword(std::nullopt, std::nullopt); },
       "updateForgotPassword::Authorization Token not available\n"},
      {"forgotNoToken", nothing, [] { return updateForgotPassword(std::nullopt, "new"); },
       "updateForgotPassword::Mandatory parameters cannot be NULL\n"},
      {"forgotNoPassword", nothing, [] { return updateForgotPassword("reset", std::nullopt); },
       "updateForgotPassword::Mandatory parameters cannot be NULL\n"},
      {"changeNoToken", noToken, [] { return changePassword(std::nullopt, std::nullopt, std::nullopt); },
       "changePassword::Authorization Token not available\n"},
      {"changeNoEmail", nothing, [] { return changePassword(std::nullopt, "old", "new"); },
       "changePassword::Mandatory parameters cannot be NULL\n"},
      {"changeEmptyEmail", nothing, [] { return changePassword("", "old", "new"); },
       "changePassword::Mandatory parameters cannot be NULL\n"},
      {"changeNoCurrent", nothing, [] { return changePassword("a@b.c", std::nullopt, "new"); },
       "changePassword::Mandatory parameters cannot be NULL\n"},
      {"changeNoNew", nothing, [] { return changePassword("a@b.c", "old", std::nullopt); },
       "changePassword::Mandatory parameters cannot be NULL\n"},
      {"listNoToken", noToken, [] { return getListOfInvitation(); },
       "getListOfInvitation::Authorization Token not available\n"},
      {"listByAddressNoToken", noToken, [] { return getInvitationListSendToSpecificUser("a@b.c"); },
       "getInvitationListSendToSpecificUser::Authorization Token not available\n"},
      {"listByAddressNoEmail", nothing, [] { return getInvitationListSendToSpecificUser(std::nullopt); },
       "getInvitationListSendToSpecificUser::email cannot be NULL\n"},
      {"inviteNoToken", noToken, [] { return createInvitation(std::nullopt); },
       "createInvitation::Authorization Token not available\n"},
      {"inviteNoEmail", nothing, [] { return createInvitation(std::nullopt); },
       "createInvitation::email cannot be NULL\n"},
      {"inviteEmptyEmail", nothing, [] { return createInvitation(""); }, "createInvitation::email cannot be NULL\n"},
      {"deleteInviteNoToken", noToken, [] { return deleteInvitation("a@b.c"); },
       "deleteInvitation::Authorization Token not available\n"},
      {"deleteInviteNoEmail", nothing, [] { return deleteInvitation(std::nullopt); },
       "deleteInvitation::email cannot be NULL\n"},
      {"deleteInviteEmptyEmail", nothing, [] { return deleteInvitation(""); },
       "deleteInvitation::email cannot be NULL\n"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous row's prepare. Without it, a token cleared by one row would still be
    // missing in the next, which would then report the wrong error.
    signIn();
    configurations.data_account_id = "A1";
    // Must come after the sign-in, which would otherwise put back what this removes.
    c.prepare();
    EXPECT_EQ(refused(c.call), c.message);
  }
}

TEST_F(UserTest, AddressTemplatesWithoutTheAddressAreRefused) {
  // Without {email_id} the listing would list, and the deletion delete, the invitations of every address.
  std::map<std::string, std::string> t = templates();
  // Both templates lose {email_id} while the calls below still pass a valid address, so the
  // refusal can come from the template alone.
  t["invitation_management/get_invitation_list_send_to_specific_user"] = "/invites";
  t["invitation_management/delete_invitations"] = "/accounts/{data_account_id}/invites";
  reconfigure(t);
  // Signing in again after reconfigure keeps a missing token or user id from being the reason for
  // the refusal.
  signIn();
  configurations.data_account_id = "A1";
  EXPECT_EQ(refused([] { return getInvitationListSendToSpecificUser("a@b.c"); }),
            "getInvitationListSendToSpecificUser::URL template has no {email_id}\n");
  EXPECT_EQ(refused([] { return deleteInvitation("a@b.c"); }), "deleteInvitation::URL template has no {email_id}\n");
}

TEST_F(UserTest, NoMessageCarriesASecret) {
  // Every way these operations fail, with secrets in every argument that can hold one.
  const char* const secrets[] = {"S3cretPw", "R3setTok", "N3wPw", "Act1vCode", "user-token"};
  // The rows cover missing arguments, the address "..", bytes that are not valid UTF-8, missing
  // URLs and a missing account. The invalid bytes follow the secret, as in "N3wPw" plus \xc0, so
  // the plain secret would still be found if the message quoted the argument.
  const std::vector<std::pair<const char*, Call>> failures{
      {"createNoEmail", [] { return createAnUser(std::nullopt, "S3cretPw", true); }},
      {"forgotNoPassword", [] { return updateForgotPassword("R3setTok", std::nullopt); }},
      {"forgotNoToken", [] { return updateForgotPassword(std::nullopt, "N3wPw"); }},
      {"changeNoNew", [] { return changePassword("a@b.c", "S3cretPw", std::nullopt); }},
      {"changeNoCurrent", [] { return changePassword("a@b.c", std::nullopt, "N3wPw"); }},
      {"changeNoEmail", [] { return changePassword(std::nullopt, "S3cretPw", "N3wPw"); }},
      {"changeDotEmail", [] { return changePassword("..", "S3cretPw", "N3wPw"); }},
      {"changeNotUtf8", [] { return changePassword("a@b.c", "S3cretPw", "N3wPw\xc0"); }},
      {"createNotUtf8", [] { return createAnUser("a@b.c", "S3cretPw\xff", true); }},
      {"forgotNotUtf8", [] { return updateForgotPassword("R3setTok\xed\xa0\x80", "N3wPw"); }},
      {"changeNoUrl",
       [] {
         // signIn does not restore this URL, so it stays unset for the rows that follow. A
         // changePassword row added after this one would fail for the missing URL rather than for
         // its own reason.
         configurations.change_password.reset();
         return changePassword("a@b.c", "S3cretPw", "N3wPw");
       }},
      {"forgotNoUrl",
       [] {
         // updateForgotPassword takes its URL from request_change_password, not from
         // change_password, so this is the one to clear.
         configurations.request_change_password.reset();
         return updateForgotPassword("R3setTok", "N3wPw");
       }},
      {"addUserNoAccount",
       [] {
         // With no account argument either, the call has no account to use. The loop sets
         // data_account_id again before each row, so this removal does not carry over.
         configurations.data_account_id.reset();
         return addAnUserToAccount(std::nullopt, "Act1vCode", true);
       }},
  };
  for (const auto& [name, call] : failures) {
    SCOPED_TRACE(name);
    signIn();
    configurations.data_account_id = "A1";
    const std::string errors = refused(call);
    // An empty text would pass the search below without proving anything, so the call must first
    // have reported an error.
    EXPECT_FALSE(errors.empty());
    // Each message is searched for the whole list, not just the secrets its own row passes. This
    // includes "user-token", which signIn has just stored as the token.
    for (const char* secret : secrets) {
      EXPECT_EQ(errors.find(secret), std::string::npos) << secret;
    }
  }
  // A token message names the operation, never the token.
  configurations.authorization_key.reset();
  // Gives the device token a recognisable value while the authorization token is absent. The exact
  // comparison below leaves no room for either in the message.
  configurations.deviceToken = "Act1vCode";
  EXPECT_EQ(refused([] { return renewActivationCode(); }), "renewActivationCode::Authorization Token not available\n");
}

}  // namespace
}  // namespace telora::testing
