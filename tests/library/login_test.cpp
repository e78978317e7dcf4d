// Log-in and token information, through the recording server.
#include <gtest/gtest.h>

#include "authorization.h"
#include "device_token.h"
#include "fixture.h"

namespace telora::testing {
namespace {

// Two accounts are listed so that a test can tell that the first one is taken. The adjacent
// literals join into one JSON text.
const char kTokenInfo[] =
    R"({"payload":{"exp":"2027-01-01T00:00:00Z","sub":"user-7",)"
    R"("accounts":[{"id":"acc-1","name":"Lab","role":"admin"},{"id":"acc-2","name":"Other","role":"user"}]}})";

class LoginTest : public ServiceTest {
 protected:
  // A missing file yields a marker text, so a comparison fails readably, and a before-and-after
  // check also works when the file exists at neither time.
  std::string store(const char* name) { return readFile(path(name)).value_or("<missing>"); }
};

TEST_F(LoginTest, WithoutAnAccountMakesTwoRequestsAndStoresTheToken) {
  // Answers are queued in the order the requests will come: the log-in, then the token
  // information.
  server().push(Answer::json(200, R"({"token":"new-token"})"));
  server().push(Answer::json(200, kTokenInfo));
  // A token is held beforehand so that the checks below can show that it is not sent with the
  // log-in and is replaced afterwards.
  configurations.authorization_key = "old-token";
  const std::optional<std::string> envelope = getUserJwtToken("ann@example.com", "pa\"ss");
  // The caller gets the envelope of the log-in, not that of the token information that follows it.
  EXPECT_EQ(envelope, R"({"code":200,"data":{"token":"new-token"}})");

  const std::vector<RecordedRequest> requests = server().requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/new_auth_token");
  EXPECT_EQ(requests[0].body, R"({"username":"ann@example.com","password":"pa\"ss"})");
  EXPECT_EQ(requests[0].header("Authorization"), "") << "the log-in sends no token, even when one is held";
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/auth_token_info");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer new-token");

  EXPECT_EQ(store("authorization.json"),
            "{\n  \"authorization\": \"new-token\",\n  \"expiry\": \"2027-01-01T00:00:00Z\",\n"
            "  \"user_account_id\": \"user-7\"\n}");
  // The same three values must also be in memory, where later requests take them from.
  EXPECT_EQ(configurations.authorization_key, "new-token");
  EXPECT_EQ(configurations.authorization_key_expiry, "2027-01-01T00:00:00Z");
  EXPECT_EQ(configurations.user_account_id, "user-7") << "usable by templates without a restart";
  // The token information lists accounts, but with no account held beforehand none is adopted.
  EXPECT_FALSE(configurations.data_account_id);
}

TEST_F(LoginTest, WithAnAccountRefreshesItFromTheFirstAccount) {
  // Holding an account is what adds the third request: after the log-in and its token information,
  // the account step asks for the information once more. That is why the same answer is queued
  // twice below.
  ASSERT_TRUE(storeDeviceCredentials("dev-1", "dev-token", "acc-old", "Old"));
  server().push(Answer::json(200, R"({"token":"new-token"})"));
  server().push(Answer::json(200, kTokenInfo));
  server().push(Answer::json(200, kTokenInfo));
  getUserJwtToken("ann@example.com", "secret");

  const std::vector<RecordedRequest> requests = server().requests();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[2].target, "/auth_token_info");
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer new-token");
  // The device's id and token stay as stored, and the account pair alone changes, from acc-old and
  // Old to the first listed account, acc-1 and Lab.
  EXPECT_EQ(store("device_config.json"),
            "{\n  \"deviceId\": \"dev-1\",\n  \"deviceToken\": \"dev-token\",\n  \"data_account_id\": \"acc-1\",\n"
            "  \"data_account_name\": \"Lab\"\n}");
  EXPECT_EQ(configurations.data_account_name, "Lab");
}

TEST_F(LoginTest, ARefusedLogInKeepsTheHeldToken) {
  ASSERT_TRUE(storeDeviceCredentials(std::nullopt, std::nullopt, "acc-old", "Old"));
  configurations.authorization_key = "old-token";
  // Taken after the credentials are stored and before the call, so a difference later can come
  // from the log-in alone.
  const std::string before = store("authorization.json");
  server().push(Answer::json(401, R"({"code":401,"message":"Invalid credentials"})"));
  // Meant for the account step, which still runs after a refused log-in. Its empty list produces
  // the second message and leaves the held account as it was.
  server().push(Answer::json(200, R"({"payload":{"accounts":[]}})"));
  std::optional<std::string> envelope;
  const std::string errors = stderrOf([&] { envelope = getUserJwtToken("ann@example.com", "wrong"); });
  // The server's body is wrapped whole under data, so the code appears both in the envelope and
  // inside it.
  EXPECT_EQ(envelope, R"({"code":401,"data":{"code":401,"message":"Invalid credentials"}})");
  EXPECT_EQ(errors, "Could not retrieve Authorization Token\naccount does not contain any values\n");
  EXPECT_EQ(configurations.authorization_key, "old-token");
  EXPECT_EQ(store("authorization.json"), before);
  const std::vector<RecordedRequest> requests = server().requests();
  ASSERT_EQ(requests.size(), 2U) << "the account step still runs, with the old token";
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer old-token");
  EXPECT_EQ(configurations.data_account_id, "acc-old");
}

// A token goes into every later request's Authorization line: one with a control byte could add
// header lines to all of them.
TEST_F(LoginTest, ATokenWithAControlByteIsRefused) {
  configurations.authorization_key = "old-token";
  const std::string before = store("authorization.json");
  // In these raw literals the backslashes reach the JSON text as they stand, so the control bytes
  // appear only once the answer has been parsed. The cases cover a line break in the middle and at
  // the end, a tab, DEL, which lies outside the range below 0x20, and a token that is nothing but
  // a control byte.
  for (const char* token : {R"(abc\r\nX-Injected: 1)", R"(abc\n)", R"(a\tb)", R"(a\u007fb)", R"(\u0001)"}) {
    SCOPED_TRACE(token);
    // The log is cleared for each token, so the count of one at the end covers this log-in alone.
    server().clearRequests();
    server().push(Answer::json(200, std::string(R"({"token":")") + token + "\"}"));
    std::optional<std::string> envelope;
    EXPECT_EQ(stderrOf([&] { envelope = getUserJwtToken("u", "p"); }),
              "getUserJwtToken::Refusing the Authorization Token: it holds a control character\n");
    // The token is refused but the log-in's envelope is still returned, so a result alone does not
    // tell the caller that a token was stored.
    EXPECT_TRUE(envelope);
    EXPECT_EQ(configurations.authorization_key, "old-token");
    EXPECT_EQ(store("authorization.json"), before);
    EXPECT_EQ(server().requests().size(), 1U) << "no token information is asked for with it";
  }
}

TEST_F(LoginTest, TokenInformationWithoutPayloadStoresTheTokenAlone) {
  // The log-in succeeds and the second answer lacks a payload, so the token is kept while expiry
  // and user id are unknown. The file then holds false for both, not an empty text or a left-out
  // member.
  server().push(Answer::json(200, R"({"token":"t2"})"));
  server().push(Answer::json(200, R"({"nothing":true})"));
  EXPECT_EQ(stderrOf([] { getUserJwtToken("u", "p"); }), "Could not retrieve payload from JSON response\n");
  EXPECT_EQ(store("authorization.json"),
            "{\n  \"authorization\": \"t2\",\n  \"expiry\": false,\n  \"user_account_id\": false\n}");
}

TEST_F(LoginTest, PreconditionsSendNothing) {
  struct Case {
    std::function<std::optional<std::string>()> call;
    const char* message;
  };
  // With both texts missing, the username is reported, so it is checked first. The last two cases
  // are not UTF-8: byte FF does not occur in it at all, and E9 opens a three-byte sequence that is
  // cut off here.
  const Case cases[] = {
      {[] { return getUserJwtToken(std::nullopt, std::nullopt); }, "Username cannot be NULL\n"},
      {[] { return getUserJwtToken("u", std::nullopt); }, "Password cannot be NULL\n"},
      {[] { return getUserJwtTokenInfo(); }, "getUserJwtTokenInfo::Authorization Token not available\n"},
      {[] { return getUserJwtToken("ann\xFF", "p"); }, "getUserJwtToken::Text is not valid UTF-8\n"},
      {[] { return getUserJwtToken("ann", "caf\xE9"); }, "getUserJwtToken::Text is not valid UTF-8\n"},
  };
  for (const Case& c : cases) {
    // The starting value makes sure that an empty result comes from the call itself.
    std::optional<std::string> result = "sentinel";
    EXPECT_EQ(stderrOf([&] { result = c.call(); }), c.message);
    EXPECT_FALSE(result);
  }
  // One check after the loop is enough, because the log is not cleared between the cases.
  EXPECT_TRUE(server().requests().empty());
}

}  // namespace
}  // namespace telora::testing
