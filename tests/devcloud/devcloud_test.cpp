// devcloud end to end: the board's road through the service, a restart, and refused bad input.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <thread>

#include "devcloud_fixture.h"

namespace devcloud_test {
namespace {

// Walks two ordered lists in step: the expected groups and the linked list cJSON keeps for the
// members of "apipath". Since each step compares one name and then moves to the next sibling, a
// template that is present but in another place fails just as a missing one does.
TEST_F(DevcloudTest, ConfigurationHoldsEveryTemplateInLoaderOrder) {
  start();
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"alert_management",
       {"create_new_alert", "get_list_of_alerts", "get_alert_information", "reset_alert", "update_alert_status",
        "add_comment_to_alert"}},
      {"account_management",
       {"create_an_account", "get_account_information", "get_account_activation_code", "renew_account_activation",
        "update_an_account_name", "delete_an_account_name", "add_an_user_to_account",
        "get_user_associated_with_account", "update_user_associated_with_account"}},
      {"advanced_data_inquiry", {}},
      {"aggregated_report_interface", {}},
      {"authorization", {"new_auth_token", "auth_token_info", "me_info"}},
      {"cmpcatalog", {"list_components", "get_component_details", "create_an_cmp_catalog", "update_an_cmp_catalog"}},
      {"device_management",
       {"list_all_devices", "get_device_info", "get_my_device_info", "create_a_device", "update_a_device",
        "activate_a_device", "activate_a_device2", "delete_a_device", "add_a_component", "delete_a_component",
        "list_all_tags_for_devices", "list_all_attributes_for_devices"}},
      {"invitation_management",
       {"get_list_of_invitation", "get_invitation_list_send_to_specific_user", "create_invitation",
        "delete_invitations"}},
      {"data", {"submit_data", "retrieve_data"}},
      {"rule_management",
       {"create_a_rule", "update_a_rule", "get_list_of_rules", "get_one_rule_info", "create_a_rule_as_draft",
        "update_status_of_a_rule", "delete_a_draft_rule"}},
      {"user_management",
       {"create_a_user", "get_user_information", "update_user_attributes", "accept_terms_and_conditions",
        "delete_a_user", "request_change_password", "change_password"}},
  };
  const cJSON* config = client_->configuration();
  EXPECT_TRUE(cJSON_IsTrue(member(config, "isSecure")));
  EXPECT_EQ(client_->host(), "127.0.0.1:" + std::to_string(process_->port()));
  const std::string storePath = text(config, "store_path");
  EXPECT_EQ(storePath.back(), '/');
  EXPECT_EQ(text(config, "ca_file"), directory_.path() + "/data/ca.pem");
  // cJSON links the members of an object through child and next in the order they were parsed,
  // which is what lets this loop test order. A lookup by name would find the members wherever they
  // stood.
  const cJSON* group = member(config, "apipath")->child;
  for (const auto& [name, keys] : expected) {
    ASSERT_NE(group, nullptr) << "missing " << name;
    EXPECT_EQ(group->string, name);
    // An empty key list marks a group whose value is itself the path, such as
    // "advanced_data_inquiry", rather than an object of named paths. The type is asserted first
    // because valuestring is null for anything but a string, and the next check reads its first
    // character.
    if (keys.empty()) {
      ASSERT_TRUE(cJSON_IsString(group)) << name;
      EXPECT_EQ(group->valuestring[0], '/') << name;
    } else {
      const cJSON* entry = group->child;
      for (const std::string& key : keys) {
        ASSERT_NE(entry, nullptr) << "missing " << key;
        EXPECT_EQ(entry->string, key);
        ASSERT_TRUE(cJSON_IsString(entry)) << key;
        EXPECT_EQ(entry->valuestring[0], '/') << key;
        entry = entry->next;
      }
      // After the last expected key the walk must have run off the end of the group. A member left
      // over here is one that the table above doesn't list.
      EXPECT_EQ(entry, nullptr) << "extra member in " << name;
    }
    group = group->next;
  }
}

TEST_F(DevcloudTest, BoardRoadSurvivesRestart) {
  start();
  Board board;
  // A failed ASSERT inside a helper only returns from that helper. This wrapper ends the test as
  // well, so nothing below runs with a board whose ids and tokens are only half filled in.
  ASSERT_NO_FATAL_FAILURE(enroll(board));
  // The first element names its type so that the braced ones after it can convert to it. The
  // values are out of order on purpose of the checks: the highest comes in the middle and the
  // lowest last, so a report that took the first or last reading for a minimum or maximum would
  // show up.
  for (auto [offset, value] : {std::pair{0, "21"}, {1000, "25"}, {2000, "19"}}) {
    Reply reply = submit(board, base_ + offset, value);
    ASSERT_EQ(reply.status, 201) << reply.body;
  }
  const std::vector<std::string> submitted = {"21", "25", "19"};
  EXPECT_EQ(retrieve(board, board.userToken), submitted);
  EXPECT_EQ(retrieve(board, board.deviceToken), submitted) << "the device token reads its own data too";
  // Runs once before the restart and once after it, so the same figures must come from the stored
  // data both times. For 21, 25 and 19 the count is 3, the sum 21 + 25 + 19 = 65 and the average
  // 65 / 3, about 21.67, which has no exact double and so is compared with a tolerance.
  auto checkReport = [&] {
    Json row = report(board);
    EXPECT_EQ(text(row.get(), "componentId"), board.cid);
    EXPECT_EQ(number(row.get(), "count"), 3);
    EXPECT_EQ(number(row.get(), "min"), 19);
    EXPECT_EQ(number(row.get(), "max"), 25);
    EXPECT_EQ(number(row.get(), "sum"), 65);
    EXPECT_NEAR(number(row.get(), "average"), 65.0 / 3, 1e-9);
  };
  checkReport();

  // An id with a slash and a space travels percent-encoded as one path segment.
  const std::string oddId = "probe/2 b";
  // In the JSON body the id goes out as it is, while the read that follows puts it into the URL.
  // The answer must give back "probe/2 b" unchanged: a slash taken as a path separator would lead
  // to another route, and an undecoded id would match no device.
  Reply odd = client_->call("POST", "create_a_device", at(board), board.userToken,
                            "{\"deviceId\":\"" + oddId + "\",\"gatewayId\":\"gw-1\",\"name\":\"odd\"}");
  ASSERT_EQ(odd.status, 201) << odd.body;
  Reply read = client_->call("GET", "get_device_info", at(board, {{"other_device_id", oddId}}), board.userToken);
  EXPECT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(text(read.json.get(), "deviceId"), oddId);

  ASSERT_NO_FATAL_FAILURE(restart());
  // From here on the requests use the tokens and ids obtained before the restart, without
  // enrolling again. They can only succeed if the new process has loaded what the old one stored.
  Reply info = client_->call("GET", "auth_token_info", {}, board.userToken);
  EXPECT_EQ(info.status, 200) << "tokens survive a restart";
  Reply mine = client_->call("GET", "get_my_device_info", at(board), board.deviceToken);
  EXPECT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(text(mine.json.get(), "status"), "active");
  EXPECT_EQ(cJSON_GetArraySize(member(mine.json.get(), "components")), 1);
  EXPECT_EQ(retrieve(board, board.userToken), submitted);
  checkReport();
  Reply login = client_->call("POST", "new_auth_token", {}, "",
                              "{\"username\":\"" + kEmail + "\",\"password\":\"" + kPassword + "\"}");
  EXPECT_EQ(login.status, 200) << "the user survives a restart";

  // The request log names method, path and status, and never a secret. The server writes a line after the
  // answer has gone out, so the log is complete only once the process has ended.
  ASSERT_EQ(process_->stop(), 0);
  const std::string log = process_->output();
  EXPECT_NE(log.find("POST /v1/api/auth/token 200"), std::string::npos) << log;
  // The failure text leaves the log out, unlike the check above it, so a failing run doesn't print
  // the very secrets it has found. The activation code belongs in the list although it has been
  // used up, since it travelled in a request body.
  for (const std::string& secret : {board.userToken, board.deviceToken, kPassword, board.usedCode}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log shows a secret";
  }
}

TEST_F(DevcloudTest, BadInputGetsClear4xxAndStoresNothing) {
  start();
  Board board;
  ASSERT_NO_FATAL_FAILURE(enroll(board));
  // One accepted reading goes in first, so the comparison at the end has stored data to protect
  // and would also notice a refused request that removed or altered it.
  ASSERT_EQ(submit(board, base_, "20").status, 201);

  // The opening of a submission body, left unfinished after a comma. The cases append their own
  // "data" member and the closing brace, so the time and account are right and only the part under
  // test is wrong.
  const std::string data = "{\"on\":" + std::to_string(base_) + ",\"accountId\":\"" + board.accountId + "\",";
  // Each row gives a label, method, template key, path values, token, body and expected status.
  // The bodies are meant to have a single flaw, so the status can be traced to it: 400 for
  // content, 401 for credentials, 404 for things that can't be found, 409 for duplicates. The
  // unregistered component comes second in its list, after a valid reading, which shows that the
  // good half isn't kept. The null key stands for a route that has no template.
  const std::vector<BadInput> cases = {
      {"malformed JSON", "POST", "create_a_device", {}, Token::User, "{\"deviceId\":", 400},
      {"trailing garbage", "POST", "create_a_device", {}, Token::User, "{\"deviceId\":\"d2\"} x", 400},
      {"missing name", "POST", "create_a_device", {}, Token::User, "{\"deviceId\":\"d2\",\"gatewayId\":\"g\"}", 400},
      {"id of the wrong type",
       "POST",
       "create_a_device",
       {},
       Token::User,
       "{\"deviceId\":7,\"gatewayId\":\"g\",\"name\":\"n\"}",
       400},
      {"duplicate device",
       "POST",
       "create_a_device",
       {},
       Token::User,
       "{\"deviceId\":\"board-1\",\"gatewayId\":\"g\",\"name\":\"n\"}",
       409},
      {"reused activation code",
       "PUT",
       "activate_a_device2",
       {{"deviceid", "board-9"}},
       Token::None,
       "{\"activationCode\":\"" + board.usedCode + "\"}",
       400},
      {"wrong activation code", "PUT", "activate_a_device", {}, Token::User, "{\"activationCode\":\"NOPE\"}", 400},
      {"user token on a device route",
       "POST",
       "submit_data",
       {},
       Token::User,
       data + "\"data\":[{\"componentId\":\"" + board.cid + "\",\"value\":\"1\"}]}",
       401},
      {"device token on a user route",
       "POST",
       "create_a_device",
       {},
       Token::Device,
       "{\"deviceId\":\"d3\",\"gatewayId\":\"g\",\"name\":\"n\"}",
       401},
      {"no token", "POST", "create_an_account", {}, Token::None, "{\"name\":\"x\"}", 401},
      {"unknown token", "POST", "create_an_account", {}, Token::Bogus, "{\"name\":\"x\"}", 401},
      {"wrong password",
       "POST",
       "new_auth_token",
       {},
       Token::None,
       "{\"username\":\"" + kEmail + "\",\"password\":\"wrong\"}",
       401},
      {"unknown user",
       "POST",
       "new_auth_token",
       {},
       Token::None,
       "{\"username\":\"nobody@example.org\",\"password\":\"x\"}",
       401},
      {"duplicate user",
       "POST",
       "create_a_user",
       {},
       Token::None,
       "{\"email\":\"" + kEmail + "\",\"password\":\"x\",\"termsAndConditions\": true}",
       409},
      {"data for an unregistered component",
       "POST",
       "submit_data",
       {},
       Token::Device,
       data + "\"data\":[{\"componentId\":\"" + board.cid +
           "\",\"value\":\"1\"},{\"componentId\":\"nope\",\"value\":\"2\"}]}",
       400},
      {"data for another account",
       "POST",
       "submit_data",
       {},
       Token::Device,
       "{\"on\":1,\"accountId\":\"other\",\"data\":[{\"componentId\":\"" + board.cid + "\",\"value\":\"1\"}]}",
       400},
      {"data without value",
       "POST",
       "submit_data",
       {},
       Token::Device,
       data + "\"data\":[{\"componentId\":\"" + board.cid + "\"}]}",
       400},
      {"component without type", "POST", "add_a_component", {}, Token::Device, "{\"cid\":\"c2\",\"name\":\"n\"}", 400},
      {"account of someone else",
       "GET",
       "get_account_information",
       {{"data_account_id", "not-mine"}},
       Token::User,
       "",
       404},
      {"unknown route", "GET", nullptr, {}, Token::User, "", 404},
  };

  // Joins the raw answers of several listings and of a data retrieval into one text. Comparing
  // whole bodies catches a change in any field they show, without naming the fields, but relies on
  // equal state being written in the same order both times.
  auto state = [&] {
    return snapshot(board, {"list_all_devices", "list_components", "get_user_associated_with_account"}) +
           client_->call("POST", "retrieve_data", at(board), board.userToken, retrievalBody(board)).body;
  };
  const std::string before = state();
  expectRefused(board, cases);
  EXPECT_EQ(state(), before) << "a refused request must change nothing";
}

// cJSON would end a text at the NUL that "\u0000" decodes to ("dev-9\u0000-other" would create "dev-9"),
// and reads 1e999 as an infinity: both are refused with the member named, and nothing is stored.
TEST_F(DevcloudTest, NulsControlCharactersAndNumbersOutOfRangeAreRefusedByName) {
  start();
  Board board;
  ASSERT_NO_FATAL_FAILURE(enroll(board));
  // Stops inside the first reading, after its componentId, so a case adds the remaining members
  // and closes with }]}. The valid time stands at the top level, which is why the time case can
  // put its own "on" into the reading.
  const std::string point = "{\"on\":" + std::to_string(base_) + ",\"accountId\":\"" + board.accountId +
                            "\",\"data\":[{\"componentId\":\"" + board.cid + "\",";
  const std::string device = R"({"gatewayId":"g",)";
  const std::vector<std::tuple<const char*, const char*, Token, std::string, std::string>> cases = {
      {"NUL inside an id", "create_a_device", Token::User, device + R"("deviceId":"dev-9\u0000-other","name":"n"})",
       "Member \"deviceId\" holds a NUL character"},
      {"NUL inside a name", "create_a_device", Token::User, device + R"("deviceId":"dev-9","name":"a\u0000b"})",
       "Member \"name\" holds a NUL character"},
      {"control character inside a name", "create_a_device", Token::User,
       device + R"("deviceId":"dev-9","name":"a\u0007b"})", "Member \"name\" holds a control character"},
      {"NUL inside a member name", "create_a_device", Token::User, device + R"("deviceId\u0000x":"dev-9","name":"n"})",
       "A member name holds a NUL character"},
      {"NUL inside an id of a list", "retrieve_data", Token::User,
       "{\"from\":0,\"to\":1,\"targetFilter\":{\"deviceList\":[\"" + board.deviceId +
           R"(\u0000x"]},"metrics":[{"id":"c"}]})",
       "Member \"deviceList\" holds a NUL character"},
      {"NUL inside a value", "submit_data", Token::Device, point + R"("value":"2\u00001"}]})",
       "Member \"value\" holds a NUL character"},
      {"value out of range", "submit_data", Token::Device, point + R"("value":1e999}]})",
       "Member \"value\" is out of range"},
      {"time out of range", "submit_data", Token::Device, point + R"("value":"1","on":-1e999}]})",
       "Member \"on\" is out of range"},
      {"location out of range", "submit_data", Token::Device, point + R"("value":"1","loc":[1e999,2]}]})",
       "Member \"loc\" holds a number out of range"},
  };
  // The device listing covers the refused creations and the number of readings covers the refused
  // submissions. A truncated "dev-9" would appear in the first part and a value cut to "2" would
  // raise the second.
  const auto state = [&] {
    return snapshot(board, {"list_all_devices"}) + std::to_string(retrieve(board, board.userToken).size());
  };
  const std::string before = state();
  for (const auto& [name, key, token, body, message] : cases) {
    SCOPED_TRACE(name);
    Reply reply =
        client_->call("POST", key, at(board), token == Token::User ? board.userToken : board.deviceToken, body);
    EXPECT_EQ(reply.status, 400) << reply.body;
    // All cases expect the same 400, so the status alone wouldn't show that the intended check
    // answered. Searching for the member's message rules out a refusal for some other reason.
    EXPECT_NE(reply.message().find(message), std::string::npos) << reply.body;
  }
  EXPECT_EQ(state(), before);
}

TEST_F(DevcloudTest, ExpiredTokenIsRefused) {
  // With a lifetime of zero a token is out of date as soon as it is issued, so the test needs no
  // waiting. Creating the user and logging in are done without a token and therefore still work.
  start({"--token-lifetime", "0"});
  ASSERT_EQ(client_->call("POST", "create_a_user", {}, "", "{\"email\":\"e@example.org\",\"password\":\"p\"}").status,
            201);
  Reply login = client_->call("POST", "new_auth_token", {}, "", "{\"username\":\"e@example.org\",\"password\":\"p\"}");
  ASSERT_EQ(login.status, 200);
  Reply info = client_->call("GET", "auth_token_info", {}, text(login.json.get(), "token"));
  EXPECT_EQ(info.status, 401);
  // A missing or unknown token is answered with 401 too. The word "expired" is what shows that the
  // token was recognised and refused for its age.
  EXPECT_NE(info.message().find("expired"), std::string::npos) << info.body;
}

// A component of the catalog's data type "Number" takes numbers only; a "String" one any text. One value
// that is not a number refuses its whole submission, and nothing of it is stored.
TEST_F(DevcloudTest, ANumberComponentTakesOnlyNumbersAndAStringOneAnyText) {
  start();
  Board board;
  ASSERT_NO_FATAL_FAILURE(enroll(board));
  const std::string label = "cid-label-1";
  // The catalog entry has to exist before the component that refers to it. Its type is addressed
  // as dimension, ".v" and version: "label" with "1.0" becomes the "label.v1.0" used in the next
  // request.
  ASSERT_EQ(client_->call("POST", "create_an_cmp_catalog", at(board), board.userToken,
                          R"({"dimension":"label","version":"1.0","type":"sensor","dataType":"String",)"
                          R"("format":"string","measureunit":"none","display":"timeSeries"})")
                .status,
            201);
  ASSERT_EQ(client_->call("POST", "add_a_component", at(board), board.deviceToken,
                          "{\"cid\":\"" + label + R"(","name":"label","type":"label.v1.0"})")
                .status,
            201);
  // Shared by all calls of send and never set back, so no two readings have the same time,
  // including the refused ones. The test sends 7 accepted and 9 refused readings, the last at
  // base_ + 16000, well within the hour that stored() asks for, so a wrongly kept reading would be
  // seen.
  long long on = base_;
  // One submission of readings (cid, value as it stands in the body), each a second after the one before.
  auto send = [&](const std::vector<std::pair<std::string, std::string>>& readings) {
    std::string data;
    for (const auto& [cid, value] : readings) {
      data += std::string(data.empty() ? "" : ",") + "{\"componentId\":\"" + cid + "\",\"on\":" +
              std::to_string(on += 1000) + ",\"value\":" + value + "}";
    }
    return client_->call("POST", "submit_data", at(board), board.deviceToken,
                         "{\"accountId\":\"" + board.accountId + "\",\"data\":[" + data + "]}");
  };
  auto stored = [&] {
    return client_->call("POST", "retrieve_data", at(board), board.userToken,
                         "{\"from\":" + std::to_string(base_) + ",\"to\":" + std::to_string(base_ + 3600000) +
                             ",\"targetFilter\":{\"deviceList\":[\"" + board.deviceId + "\"]},\"metrics\":[{\"id\":\"" +
                             board.cid + "\",\"op\":\"none\"},{\"id\":\"" + label + "\",\"op\":\"none\"}]}")
        .body;
  };

  // A number may come as a JSON string or as a bare number, and a sign or an exponent is accepted
  // as well.
  for (const char* value : {R"("21.5")", R"("-3")", R"("1e3")", "22.25"}) {
    EXPECT_EQ(send({{board.cid, value}}).status, 201) << value;
  }
  // The empty text and "21,5" are stored here for the String component and refused below for the
  // Number one, so the outcome depends on the component's data type and not on the text.
  for (const char* value : {R"("open")", R"("")", R"("21,5")"}) {
    EXPECT_EQ(send({{label, value}}).status, 201) << value;
  }
  const std::string before = stored();
  struct Refused {
    std::vector<std::pair<std::string, std::string>> readings;
    const char* value;
  };
  // Besides plain words, these are texts that a loose conversion would let through: "12 degrees"
  // and "21,5" begin with a number, and strtod reads "nan" as one. The second field is what the
  // message must quote; for the empty value that is a pair of quotes, since searching for an empty
  // text would match any message.
  const std::vector<Refused> refused = {
      {{{board.cid, R"("abc")"}}, "abc"},
      {{{board.cid, R"("")"}}, "\"\""},
      {{{board.cid, R"("21,5")"}}, "21,5"},
      {{{board.cid, R"("12 degrees")"}}, "12 degrees"},
      {{{board.cid, R"("nan")"}}, "nan"},
      // Good readings of both components before and after it go with it.
      {{{board.cid, R"("23")"}, {label, R"("shut")"}, {board.cid, R"("warm")"}, {board.cid, R"("24")"}}, "warm"},
  };
  for (const Refused& c : refused) {
    const Reply reply = send(c.readings);
    EXPECT_EQ(reply.status, 400) << c.value;
    EXPECT_NE(reply.message().find("Component temperatura"), std::string::npos) << reply.body;
    EXPECT_NE(reply.message().find(c.value), std::string::npos) << reply.body;
  }
  EXPECT_EQ(stored(), before) << "a refused submission stores nothing";
}

TEST_F(DevcloudTest, ConcurrentSubmissionsAreAllStored) {
  start();
  Board board;
  ASSERT_NO_FATAL_FAILURE(enroll(board));
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  // The index differs for every request, from 0 to 79, and is added to the time. Values repeat
  // every ten requests, but no two readings share a timestamp, so all 80 must be found again.
  const std::vector<long> statuses = fromClientsAtOnce(
      kThreads, kEach, [&](int index) { return submit(board, base_ + index, std::to_string(index % kEach)).status; });
  for (long status : statuses) EXPECT_EQ(status, 201);
  EXPECT_EQ(retrieve(board, board.userToken).size(), static_cast<std::size_t>(kThreads * kEach));
  // The report counts the readings by a separate request, so it must agree with the retrieval
  // above about how many were stored.
  EXPECT_EQ(number(report(board).get(), "count"), kThreads * kEach);
}

// Many boards' clients at once, every reading stamped with the same millisecond: each distinct value is a
// point of its own, so nothing that was answered 201 is lost.
TEST_F(DevcloudTest, ClientsSendingInOneMillisecondLoseNothing) {
  start();
  Board board;
  ASSERT_NO_FATAL_FAILURE(enroll(board));
  constexpr int kClients = 50;
  constexpr int kRequests = 4;
  constexpr int kReadings = 10;  // per request
  // Every value is unique: request 7 sends 70 to 79, and the 50 * 4 requests of 10 readings cover
  // 0 to 1999 without gaps. As the time is the same throughout, the value is the only thing that
  // tells the readings of this component apart.
  const std::vector<long> statuses = fromClientsAtOnce(kClients, kRequests, [&](int index) {
    std::string body = "{\"on\":" + std::to_string(base_) + ",\"accountId\":\"" + board.accountId + "\",\"data\":[";
    for (int reading = 0; reading < kReadings; ++reading) {
      body += std::string(reading > 0 ? "," : "") + "{\"componentId\":\"" + board.cid + "\",\"value\":\"" +
              std::to_string(index * kReadings + reading) + "\"}";
    }
    return client_->call("POST", "submit_data", at(board), board.deviceToken, body + "]}").status;
  });
  for (long status : statuses) EXPECT_EQ(status, 201);
  std::vector<std::string> sent;
  for (int value = 0; value < kClients * kRequests * kReadings; ++value) sent.push_back(std::to_string(value));
  // Arrival order is left to chance, so the values are put in numeric order first; sorted as text,
  // "10" would come before "2". Comparing the full lists reports a duplicate as well as a loss,
  // which a count could let cancel out.
  EXPECT_EQ(numerically(retrieve(board, board.userToken)), sent);
}

// Submissions from many clients at once are committed together; one refused halfway through (its first
// reading written, then an unknown component) must take back only its own writes, never its neighbours'.
// With processors to spare the waiting requests watch for their commit; on one processor they sleep until
// woken: both ways every answer comes.
class ConcurrentSubmissionsTest : public DevcloudTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConcurrentSubmissionsTest, ARefusedSubmissionAmongConcurrentOnesUndoesOnlyItself) {
  // devcloud keeps the processors of the thread that starts it; this thread gets all of them back after.
  struct Processors {
    cpu_set_t every;
    Processors() { sched_getaffinity(0, sizeof every, &every); }
    // Restoring in the destructor covers the early returns too. Without it, an ASSERT that fails
    // while the thread is confined would leave the tests after this one on a single processor.
    ~Processors() { sched_setaffinity(0, sizeof every, &every); }
  } processors;
  if (GetParam()) {
    cpu_set_t one;
    CPU_ZERO(&one);
    // Takes the first processor this thread may already use instead of assuming number 0. If the
    // test is limited to processors 4 and 5, this picks 4, whereas asking for 0 would make
    // sched_setaffinity fail.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &processors.every)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  }
  start();
  // Must come after start() and before the client threads are made. Earlier, devcloud would
  // inherit every processor; later, the clients would inherit the single one and hardly send at
  // the same time.
  ASSERT_EQ(sched_setaffinity(0, sizeof processors.every, &processors.every), 0);
  Board board;
  ASSERT_NO_FATAL_FAILURE(enroll(board));
  // Picks the indices 1, 4, 7 and so on. Of the 16 * 12 = 192 requests 64 are refused and 128
  // kept, so refused submissions are spread among the accepted ones instead of coming in one
  // block.
  const auto refused = [](int index) { return index % 3 == 1; };
  const std::vector<long> statuses = fromClientsAtOnce(16, 12, [&](int index) {
    std::string body = "{\"on\":" + std::to_string(base_) + ",\"accountId\":\"" + board.accountId +
                       "\",\"data\":[{\"componentId\":\"" + board.cid + "\",\"value\":\"" + std::to_string(index) +
                       "\"}";
    // The unknown component is added after a valid reading, so the refusal can come when part of
    // the submission has already been handled. The valid reading carries the index as its value,
    // which makes a leftover traceable to its request.
    if (refused(index)) body += ",{\"componentId\":\"00000000-0000-0000-0000-000000000000\",\"value\":\"1\"}";
    return client_->call("POST", "submit_data", at(board), board.deviceToken, body + "]}").status;
  });
  std::vector<std::string> kept;
  // The statuses are stored by request index, whatever order the answers came in, so each can be
  // checked against the rule that built its body. The kept values grow with the index and are
  // already in numeric order for the final comparison.
  for (int index = 0; index < static_cast<int>(statuses.size()); ++index) {
    EXPECT_EQ(statuses[index], refused(index) ? 400 : 201) << index;
    if (!refused(index)) kept.push_back(std::to_string(index));
  }
  EXPECT_EQ(numerically(retrieve(board, board.userToken)), kept);
}

INSTANTIATE_TEST_SUITE_P(Processors, ConcurrentSubmissionsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OneProcessor" : "EveryProcessor";
                         });

TEST_F(DevcloudTest, RetrievalSinceASubmissionFindsLateReadings) {
  start();
  Board board;
  ASSERT_NO_FATAL_FAILURE(enroll(board));
  for (int index = 0; index < 3; ++index) {
    ASSERT_EQ(submit(board, base_ + index * 1000, "2" + std::to_string(index)).status, 201);
  }
  const std::string window = retrievalBody(board);
  // Cuts the closing brace off the retrieval body and adds one more member before closing it
  // again, so the window is the same as in the plain request. The argument is pasted in as JSON
  // text, which lets the cases at the end send a fraction or a quoted string.
  auto since = [&](const std::string& receivedAfter) {
    return client_->call("POST", "retrieve_data", at(board), board.userToken,
                         window.substr(0, window.size() - 1) + ",\"receivedAfter\":" + receivedAfter + "}");
  };
  // Reads only the first series, which is enough because the window asks about the board's one
  // component. Time and value are kept as pairs in answer order, so a comparison checks the
  // sorting too.
  auto points = [](const Reply& reply) {
    std::vector<std::pair<double, std::string>> found;
    const cJSON* point = nullptr;
    cJSON_ArrayForEach(point, member(cJSON_GetArrayItem(member(reply.json.get(), "series"), 0), "points")) {
      found.emplace_back(number(point, "ts"), text(point, "value"));
    }
    return found;
  };

  // Other clients' answers stay as they were: the member only answers the ones that ask.
  Reply plain = client_->call("POST", "retrieve_data", at(board), board.userToken, window);
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(member(plain.json.get(), "lastReceived"), nullptr);
  Reply all = since("0");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(points(all).size(), 3u);
  // This mark is taken from the answer and not assumed, and the checks below are all relative to
  // it.
  const double last = number(all.json.get(), "lastReceived");

  // One batch of readings taken during an outage, older than everything stored, one of them older than the
  // window: the window's two come back, in time order, and nothing else.
  const std::string late = "{\"accountId\":\"" + board.accountId + "\",\"data\":[" + "{\"componentId\":\"" + board.cid +
                           "\",\"on\":" + std::to_string(base_ - 20000) + ",\"value\":\"18\"},{\"componentId\":\"" +
                           board.cid + "\",\"on\":" + std::to_string(base_ - 90000) +
                           ",\"value\":\"17\"},{\"componentId\":\"" + board.cid +
                           "\",\"on\":" + std::to_string(base_ - 30000) + ",\"value\":\"16\"}]}";
  ASSERT_EQ(client_->call("POST", "submit_data", at(board), board.deviceToken, late).status, 201);
  // The mark is held as a double, and std::to_string would write it with six decimals. The cast
  // gives a plain integer, the form that receivedAfter requires.
  Reply next = since(std::to_string(static_cast<long long>(last)));
  ASSERT_EQ(next.status, 200) << next.body;
  const std::vector<std::pair<double, std::string>> expected = {{base_ - 30000, "16"}, {base_ - 20000, "18"}};
  EXPECT_EQ(points(next), expected);
  EXPECT_EQ(number(next.json.get(), "rowCount"), 2);
  // Three readings arrived in one submission, yet the mark rises by one, so it advances per
  // submission and not per reading.
  EXPECT_EQ(number(next.json.get(), "lastReceived"), last + 1);
  // Passing back the newest mark yields no points and the same mark again, so a client can keep
  // asking with the last value it was given.
  Reply none = since(std::to_string(static_cast<long long>(last) + 1));
  EXPECT_TRUE(points(none).empty()) << none.body;
  EXPECT_EQ(number(none.json.get(), "lastReceived"), last + 1);
  // Three readings from the start and two late ones make five. The one at base_ - 90000 was stored
  // with its batch, but stays outside the window even when everything received is asked for.
  EXPECT_EQ(points(since("0")).size(), 5u);

  // A negative number, a fraction and a number in quotes are each refused with the member named,
  // not rounded or converted.
  for (const char* bad : {"-1", "1.5", "\"1\""}) {
    Reply refused = since(bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_NE(refused.message().find("receivedAfter"), std::string::npos) << refused.body;
  }
}

}  // namespace
}  // namespace devcloud_test
