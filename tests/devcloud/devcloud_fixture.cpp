/*
 * Drives a devcloud server process through HTTP calls and checks its replies with GoogleTest. A
 * Board carries the ids and tokens: signUp fills in the user part, enroll builds on it up to a
 * registered component, and submit, retrieve, report and snapshot then use those fields. start
 * must come before any call, since it creates the process and the client they go through. Helpers
 * using ASSERT return early on failure, so a caller has to check for fatal failures before relying
 * on the Board.
 */
#include "devcloud_fixture.h"

#include <algorithm>
#include <thread>

namespace devcloud_test {

const std::string kEmail = "owner@example.org";
const std::string kPassword = "s3cret-Pass";

// Runs one thread per client and returns the statuses by request index, not by completion order.
// send is called from several threads at once, so it must tolerate that. With 3 clients and 4
// requests each, request 1 of client 2 gets index 2 * 4 + 1 = 9.
std::vector<long> fromClientsAtOnce(int clients, int each, const std::function<long(int index)>& send) {
  // Sized up front so that the threads write to distinct elements without a lock and the storage
  // never moves.
  std::vector<long> statuses(static_cast<std::size_t>(clients * each));
  std::vector<std::thread> threads;
  for (int client = 0; client < clients; ++client) {
    // client is captured by value because the loop changes it while earlier threads are still
    // running.
    threads.emplace_back([&, client] {
      for (int request = 0; request < each; ++request) {
        statuses[static_cast<std::size_t>(client * each + request)] = send(client * each + request);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return statuses;
}

// Sorts by integer value, so "9" comes before "10", which plain string order would reverse.
// std::stol throws if a value does not start with a number.
std::vector<std::string> numerically(std::vector<std::string> values) {
  std::sort(values.begin(), values.end(),
            [](const std::string& a, const std::string& b) { return std::stol(a) < std::stol(b); });
  return values;
}

void DevcloudTest::start(const std::vector<std::string>& options) {
  // The new process is constructed before the assignment destroys the old one, which is why
  // restart stops the old one first.
  process_ = std::make_unique<DevcloudProcess>(directory_.path(), options);
  client_ = std::make_unique<Client>(directory_.path() + "/config.json");
}

void DevcloudTest::restart() {
  ASSERT_EQ(process_->stop(), 0) << "devcloud must stop cleanly on SIGTERM";
  // Options given to an earlier start are not carried over; the directory is, so both runs work on
  // the same path.
  start();
}

Placeholders DevcloudTest::at(const Board& board, Placeholders extra) const {
  // emplace keeps an existing entry, so a caller can pass its own account or device id in extra to
  // override the board's.
  extra.emplace("data_account_id", board.accountId);
  extra.emplace("device_id", board.deviceId);
  return extra;
}

// Sends one data point, using the same time for the envelope and the point. value goes into the
// JSON as a quoted string without escaping.
Reply DevcloudTest::submit(const Board& board, long long on, const std::string& value) {
  const std::string body = "{\"on\":" + std::to_string(on) + ",\"accountId\":\"" + board.accountId +
                           "\",\"data\":[{\"componentId\":\"" + board.cid + "\",\"on\":" + std::to_string(on) +
                           ",\"value\":\"" + value + "\"}]}";
  return client_->call("POST", "submit_data", at(board), board.deviceToken, body);
}

std::string DevcloudTest::retrievalBody(const Board& board) const {
  // The window reaches 60000 either side of base_, so points a test wants back need times within
  // it.
  return "{\"from\":" + std::to_string(base_ - 60000) + ",\"to\":" + std::to_string(base_ + 60000) +
         ",\"targetFilter\":{\"deviceList\":[\"" + board.deviceId + "\"]},\"metrics\":[{\"id\":\"" + board.cid +
         "\",\"op\":\"none\"}]}";
}

std::vector<std::string> DevcloudTest::retrieve(const Board& board, const std::string& token) {
  Reply reply = client_->call("POST", "retrieve_data", at(board), token, retrievalBody(board));
  EXPECT_EQ(reply.status, 200) << reply.body;
  std::vector<std::string> values;
  const cJSON* series = cJSON_GetArrayItem(member(reply.json.get(), "series"), 0);
  const cJSON* point = nullptr;
  // Values stay in reply order. A null points array gives no iterations and thus an empty result.
  cJSON_ArrayForEach(point, member(series, "points")) values.push_back(text(point, "value"));
  return values;
}

Json DevcloudTest::report(const Board& board) {
  const std::string body = "{\"from\":" + std::to_string(base_ - 60000) + ",\"to\":" + std::to_string(base_ + 60000) +
                           ",\"aggregationMethods\":[\"count\",\"min\",\"max\",\"average\",\"sum\"],\"offset\":0,"
                           "\"limit\":0,\"deviceIds\":[\"" +
                           board.deviceId + "\"]}";
  Reply reply = client_->call("POST", "aggregated_report_interface", at(board), board.userToken, body);
  EXPECT_EQ(reply.status, 200) << reply.body;
  // The reply owns its tree and frees it on return, so the first data item is deep-copied into a
  // Json that the caller owns.
  return Json(cJSON_Duplicate(cJSON_GetArrayItem(member(reply.json.get(), "data"), 0), true));
}

void DevcloudTest::signUp(Board& board, const std::string& email) {
  Reply user =
      client_->call("POST", "create_a_user", {}, "",
                    "{\"email\":\"" + email + "\",\"password\":\"" + kPassword + "\",\"termsAndConditions\": true}");
  ASSERT_EQ(user.status, 201) << user.body;
  board.userId = text(user.json.get(), "id");

  Reply login = client_->call("POST", "new_auth_token", {}, "",
                              "{\"username\":\"" + email + "\",\"password\":\"" + kPassword + "\"}");
  ASSERT_EQ(login.status, 200) << login.body;
  board.userToken = text(login.json.get(), "token");
  ASSERT_GE(board.userToken.size(), 32u);
}

void DevcloudTest::enroll(Board& board) {
  // An ASSERT inside signUp leaves only signUp, so this wrapper is needed to stop enroll as well.
  ASSERT_NO_FATAL_FAILURE(signUp(board, kEmail));

  Reply info = client_->call("GET", "auth_token_info", {}, board.userToken);
  ASSERT_EQ(info.status, 200) << info.body;
  const cJSON* payload = member(info.json.get(), "payload");
  EXPECT_EQ(text(payload, "sub"), board.userId);
  EXPECT_GT(std::stoll(text(payload, "exp")), static_cast<long long>(std::time(nullptr)));
  EXPECT_EQ(cJSON_GetArraySize(member(payload, "accounts")), 0);

  Reply account = client_->call("POST", "create_an_account", {}, board.userToken, "{\"name\":\"home\"}");
  ASSERT_EQ(account.status, 201) << account.body;
  board.accountId = text(account.json.get(), "id");
  EXPECT_EQ(text(account.json.get(), "name"), "home");

  // Asks again with the same token: the new account must show up without another login.
  // Reassigning info replaces the tree payload pointed into, so payload is looked up afresh below.
  info = client_->call("GET", "auth_token_info", {}, board.userToken);
  const cJSON* first = cJSON_GetArrayItem(member(member(info.json.get(), "payload"), "accounts"), 0);
  EXPECT_EQ(text(first, "id"), board.accountId);
  EXPECT_EQ(text(first, "name"), "home");
  EXPECT_EQ(text(first, "role"), "admin");

  // Renewal is a PUT without any body, as the library sends it.
  Reply code = client_->call("PUT", "renew_account_activation", at(board), board.userToken);
  ASSERT_EQ(code.status, 200) << code.body;
  // Kept on the board so that it remains available after the activation below has used it.
  board.usedCode = text(code.json.get(), "activationCode");
  ASSERT_FALSE(board.usedCode.empty());

  Reply device = client_->call("POST", "create_a_device", at(board), board.userToken,
                               "{\"deviceId\":\"" + board.deviceId + "\",\"gatewayId\":\"gw-1\",\"name\":\"lab\"}");
  ASSERT_EQ(device.status, 201) << device.body;
  EXPECT_EQ(text(device.json.get(), "status"), "created");
  EXPECT_EQ(text(device.json.get(), "deviceId"), board.deviceId);

  Reply activation = client_->call("PUT", "activate_a_device", at(board), board.userToken,
                                   "{\"activationCode\":\"" + board.usedCode + "\"}");
  ASSERT_EQ(activation.status, 201) << activation.body;
  EXPECT_EQ(text(activation.json.get(), "domainId"), board.accountId);
  EXPECT_EQ(member(activation.json.get(), "message"), nullptr);
  // From here the board has its own device token, which add_a_component and submit send instead of
  // the user token.
  board.deviceToken = text(activation.json.get(), "deviceToken");
  ASSERT_GE(board.deviceToken.size(), 32u);

  const std::string catalogBody =
      "{\"dimension\":\"temperatura\",\"version\":\"1.0\",\"type\":\"sensor\",\"dataType\":\"Number\","
      "\"format\":\"float\",\"min\":-150.000000,\"max\":150.000000,\"measureunit\":\"Degrees Celsius\","
      "\"display\":\"timeSeries\"}";
  Reply catalog = client_->call("POST", "create_an_cmp_catalog", at(board), board.userToken, catalogBody);
  ASSERT_EQ(catalog.status, 201) << catalog.body;
  // The id joins dimension and version: "temperatura" and "1.0" give "temperatura.v1.0". The
  // component below names it as its type, so the catalog entry has to exist first.
  EXPECT_EQ(text(catalog.json.get(), "id"), "temperatura.v1.0");
  // Repeating the identical body must be refused as a conflict, with a message.
  Reply again = client_->call("POST", "create_an_cmp_catalog", at(board), board.userToken, catalogBody);
  EXPECT_EQ(again.status, 409);
  EXPECT_FALSE(again.message().empty());

  Reply component =
      client_->call("POST", "add_a_component", at(board), board.deviceToken,
                    "{\"cid\":\"" + board.cid + "\",\"name\":\"temperatura\",\"type\":\"temperatura.v1.0\"}");
  ASSERT_EQ(component.status, 201) << component.body;
  EXPECT_EQ(text(component.json.get(), "cid"), board.cid);
  EXPECT_EQ(text(component.json.get(), "name"), "temperatura");
  EXPECT_EQ(text(component.json.get(), "type"), "temperatura.v1.0");
}

void DevcloudTest::expectRefused(const Board& board, const std::vector<BadInput>& cases) {
  for (const BadInput& bad : cases) {
    // Adds the case name to any failure in this iteration, as all cases share the same checks.
    SCOPED_TRACE(bad.name);
    const std::string token = bad.token == Token::User       ? board.userToken
                              : bad.token == Token::Device   ? board.deviceToken
                              : bad.token == Token::Stranger ? strangerToken_
                              : bad.token == Token::Bogus    ? std::string(64, 'a')
                                                             : "";
    Reply reply =
        bad.key ? client_->call(bad.method, bad.key, at(board, bad.extra), token,
                                bad.body.empty() ? std::nullopt : std::optional(bad.body))
                : client_->send(bad.method, "https://" + client_->host() + "/v1/api/nothing", token, std::nullopt);
    EXPECT_EQ(reply.status, bad.status) << reply.body;
    EXPECT_FALSE(reply.message().empty()) << reply.body;
  }
}

// Joins the reply bodies in key order, so comparing two snapshots taken with the same keys shows
// whether anything visible to the user changed in between.
std::string DevcloudTest::snapshot(const Board& board, const std::vector<const char*>& keys) {
  std::string state;
  for (const char* key : keys) state += client_->call("GET", key, at(board), board.userToken).body;
  return state;
}

}  // namespace devcloud_test
