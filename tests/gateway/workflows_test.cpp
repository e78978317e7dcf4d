// The gateway's cloud workflows and envelope checkers, against scripted answers of the recording server:
// which requests each workflow makes in which situation, what it sends, and what it concludes.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "cloud.h"
#include "device_management.h"
#include "device_token.h"
#include "fixture.h"
#include "log.h"
#include "manage_dash_iot.h"
#include "test_util.h"

namespace telora::testing {
namespace {

// Runs whole workflows synchronously against a server that replays prepared answers, then compares
// the recorded requests and the global configurations with exact expectations. A test first seeds
// the configurations, then queues the answers in the order the workflow will ask for them, and
// calls the workflow last. The connection, activation and sensor situations are table rows run
// through one parameterized test body. Separate tests look at request bodies, stored state and
// error output. The digit counter and the two envelope checkers need no server, so they are plain
// tests over lists of inputs.
constexpr char BOARD_ID[] = "12-34-56-78-91-11";

// Has exactly one account, with the same id and name that hold() stores, so a held account and a
// freshly chosen one look alike to later steps.
const char TOKEN_INFO[] =
    R"({"payload":{"exp":"1800000000","sub":"user-1","accounts":[{"id":"acc-1","name":"Lab","role":"admin"}]}})";
// Compared byte for byte, so key order and the six decimals of min and max matter. registerSensor
// passes neither limit; both come from the code under test.
const char CATALOG_BODY[] =
    R"({"dimension":"temperatura","version":"1.0","type":"sensor","dataType":"Number","format":"float",)"
    R"("min":-150.000000,"max":150.000000,"measureunit":"Degrees Celsius","display":"timeSeries"})";

Answer loggedIn() { return Answer::json(200, R"({"token":"user-token"})"); }
Answer tokenInfo() { return Answer::json(200, TOKEN_INFO); }
Answer created() { return Answer::json(201, R"({"status":"created","deviceId":"12-34-56-78-91-11"})"); }
// The code has its own text so that finding CODE-2 in an activation body proves it was taken from
// this answer.
Answer renewedCode() { return Answer::json(200, R"({"activationCode":"CODE-2"})"); }
Answer activated() { return Answer::json(201, R"({"deviceToken":"device-token","domainId":"acc-1"})"); }
// Carries a fault instead of an HTTP answer, for the case where a request gets no response.
Answer reset() {
  Answer answer;
  answer.fault = Fault::Reset;
  return answer;
}
// The status is repeated in the body: error(409) answers 409 with {"code":409,"message":"no"}.
Answer error(int status) {
  return Answer::json(status, R"({"code":)" + std::to_string(status) + R"(,"message":"no"})");
}

// What the board holds before the workflow runs.
struct Held {
  bool userToken = false;
  bool deviceId = false;
  bool deviceToken = false;
  // Stands for both the account id and the account name; hold() stores them together or not at
  // all.
  bool account = false;
  bool sensor = false;
};

struct RoadCase {
  const char* name;
  Held held;
  // Queued before the workflow runs, one for each request the row expects.
  std::vector<Answer> answers;
  // Kept as a callable because the table is built before any test has seeded its state or queued
  // its answers; the call must wait until then.
  std::function<bool()> workflow;
  bool result;
  std::vector<std::string> targets;  // the requests made, in order
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the raw
// bytes of the struct.
void PrintTo(const RoadCase& c, std::ostream* out) { *out << c.name; }

class WorkflowTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    std::map<std::string, std::string> templates = defaultTemplates();
    // This route contains the device id, so the recorded target shows which id was used: BOARD_ID
    // gives "/devices/12-34-56-78-91-11/activation". The rows can thereby tell it from the plain
    // "/activate_a_device" route.
    templates["device_management/activate_a_device2"] = "/devices/{deviceid}/activation";
    reconfigure(templates);
  }

  // Fields that are not held are passed as nullopt. A failed ASSERT here leaves only this helper,
  // not the calling test, which carries on with a failure recorded.
  void hold(const Held& held) {
    ASSERT_TRUE(storeDeviceCredentials(held.deviceId ? TextArg("held-device") : std::nullopt,
                                       held.deviceToken ? TextArg("held-device-token") : std::nullopt,
                                       held.account ? TextArg("acc-1") : std::nullopt,
                                       held.account ? TextArg("Lab") : std::nullopt));
    if (held.userToken) {
      configurations.authorization_key = "held-user-token";
    }
    if (held.sensor) {
      // Uses the name that registerSensor and the reading tests use, so for them the sensor counts
      // as already registered.
      cacheSensorList("cid-1", "temperatura", "temperatura.v1.0");
    }
  }

  // Joins method and target, as in "PUT /activate_a_device", in the order the server recorded
  // them, so one vector comparison checks count, order and method.
  std::vector<std::string> targets() {
    std::vector<std::string> sent;
    for (const RecordedRequest& request : server().requests()) {
      sent.push_back(request.method + " " + request.target);
    }
    return sent;
  }

  // The first request to a target; an empty record when there was none.
  RecordedRequest find(const std::string& target) {
    for (const RecordedRequest& request : server().requests()) {
      if (request.target == target) {
        return request;
      }
    }
    // A non-fatal failure, because fatal assertions cannot be used in a function that returns a
    // value. The caller goes on and compares against an empty record.
    ADD_FAILURE() << "no request to " << target;
    return {};
  }
};

class RoadTest : public WorkflowTest, public ::testing::WithParamInterface<RoadCase> {};

// The scripted answer decides whether the log-in succeeds, not the password; "wrong" fails because
// its row queues a 401.
bool connect(const char* password = "secret") {
  return skyrelay::ConnectionCloud("ann@example.com", password, BOARD_ID, "00-00-00-00-31-00", "ostrel-vandik");
}

// The error argument receives the number of the failed step; on success it keeps the value it came
// with.
bool registerSensor(int& error) {
  return skyrelay::AddSensorComponent("temperatura", "1.0", "temperatura.v1.0", "sensor", "Number", "float",
                                      "Degrees Celsius", "timeSeries", error);
}

TEST_P(RoadTest, RequestsAndResult) {
  hold(GetParam().held);
  for (const Answer& answer : GetParam().answers) {
    server().push(answer);
  }
  // Starts as the opposite of the expected result, so the check fails if the workflow's value
  // never gets assigned.
  bool result = !GetParam().result;
  // Capturing keeps the workflow's messages out of the test log; the text itself is not checked
  // here.
  stderrOf([&] { result = GetParam().workflow(); });
  EXPECT_EQ(result, GetParam().result);
  EXPECT_EQ(targets(), GetParam().targets);
}

// Nothing held: the workflow has to obtain account, device id and tokens from the answers.
const Held FRESH{};
// Filled by position: user token, device id, device token and account are held, the sensor is not.
const Held ACTIVATED{true, true, true, true, false};

// Each full run logs in, asks for the token info twice and tries to create the device, even when
// an account is already held. A 409 on creation does not end the run. What follows depends on the
// held state: id and token together skip activation, while without an id the board's own id goes
// into the second activation route. After a successful creation the plain route is used, as in the
// first and last full runs.
INSTANTIATE_TEST_SUITE_P(
    Connection, RoadTest,
    ::testing::Values(
        RoadCase{"WrongPasswordStopsAfterTheLogIn",
                 FRESH,
                 {Answer::json(401, R"({"message":"Invalid credentials"})")},
                 [] { return connect("wrong"); },
                 false,
                 {"POST /new_auth_token"}},
        RoadCase{"FreshBoardTakesTheFirstAccountCreatesAndActivates",
                 FRESH,
                 {loggedIn(), tokenInfo(), tokenInfo(), created(), renewedCode(), activated()},
                 [] { return connect(); },
                 true,
                 {"POST /new_auth_token", "GET /auth_token_info", "GET /auth_token_info", "POST /create_a_device",
                  "PUT /renew_account_activation", "PUT /activate_a_device"}},
        RoadCase{"HeldDeviceIgnoresTheCreationErrorAndSkipsActivation",
                 ACTIVATED,
                 {loggedIn(), tokenInfo(), tokenInfo(), error(409)},
                 [] { return connect(); },
                 true,
                 {"POST /new_auth_token", "GET /auth_token_info", "GET /auth_token_info", "POST /create_a_device"}},
        RoadCase{"ExistingDeviceWithoutHeldIdActivatesByTheBoardsId",
                 Held{false, false, false, true, false},
                 {loggedIn(), tokenInfo(), tokenInfo(), error(409), renewedCode(), activated()},
                 [] { return connect(); },
                 true,
                 {"POST /new_auth_token", "GET /auth_token_info", "GET /auth_token_info", "POST /create_a_device",
                  "PUT /renew_account_activation", "PUT /devices/12-34-56-78-91-11/activation"}},
        RoadCase{"RefusedActivationFails",
                 Held{false, false, false, true, false},
                 {loggedIn(), tokenInfo(), tokenInfo(), created(), renewedCode(), error(400)},
                 [] { return connect(); },
                 false,
                 {"POST /new_auth_token", "GET /auth_token_info", "GET /auth_token_info", "POST /create_a_device",
                  "PUT /renew_account_activation", "PUT /activate_a_device"}}));

// A held device id wins over the id passed in: the middle row passes BOARD_ID, yet the request
// goes to the plain route and not to the one containing the id. Empty target lists assert that no
// request was made.
INSTANTIATE_TEST_SUITE_P(Activation, RoadTest,
                         ::testing::Values(RoadCase{"HeldIdAndTokenMakeNoRequest",
                                                    ACTIVATED,
                                                    {},
                                                    [] { return skyrelay::checkDeviceActivated(); },
                                                    true,
                                                    {}},
                                           RoadCase{"HeldIdActivatesWithARenewedCode",
                                                    Held{true, true, false, true, false},
                                                    {renewedCode(), activated()},
                                                    [] { return skyrelay::checkDeviceActivated(BOARD_ID); },
                                                    true,
                                                    {"PUT /renew_account_activation", "PUT /activate_a_device"}},
                                           RoadCase{"NoUserTokenSendsNothing",
                                                    Held{false, true, false, true, false},
                                                    {},
                                                    [] { return skyrelay::checkDeviceActivated(BOARD_ID); },
                                                    false,
                                                    {}}));

// Lives at namespace scope so the captureless lambdas in the table can bind a reference to it.
// These rows do not check its value; the failure tests do.
int outValue = 0;

// The catalog entry has to exist before the component is added. A 409 for the catalog means it is
// already there, so the component request still follows; a cached sensor skips both requests.
INSTANTIATE_TEST_SUITE_P(
    Sensor, RoadTest,
    ::testing::Values(RoadCase{"CachedSensorSendsNothing",
                               Held{true, true, true, true, true},
                               {},
                               [] { return registerSensor(outValue); },
                               true,
                               {}},
                      RoadCase{"NewSensorIsCataloguedThenAdded",
                               ACTIVATED,
                               {Answer::json(201, "{}"),
                                Answer::json(201, R"({"cid":"c","name":"temperatura","type":"temperatura.v1.0"})")},
                               [] { return registerSensor(outValue); },
                               true,
                               {"POST /create_an_cmp_catalog", "POST /add_a_component"}},
                      RoadCase{"ExistingCatalogEntryCountsAsCreated",
                               ACTIVATED,
                               {error(409), Answer::json(201, R"({"cid":"c","name":"temperatura","type":"t"})")},
                               [] { return registerSensor(outValue); },
                               true,
                               {"POST /create_an_cmp_catalog", "POST /add_a_component"}}));

TEST_F(WorkflowTest, ConnectionSendsTheBoardAndTheRenewedCode) {
  hold(FRESH);
  for (const Answer& answer : {loggedIn(), tokenInfo(), tokenInfo(), created(), renewedCode(), activated()}) {
    server().push(answer);
  }
  stderrOf([] { connect(); });
  // The gateway id and name are the arguments given by connect(), sent unchanged.
  EXPECT_EQ(find("/create_a_device").body,
            R"({"deviceId":"12-34-56-78-91-11","gatewayId":"00-00-00-00-31-00","name":"ostrel-vandik"})");
  EXPECT_EQ(find("/activate_a_device").body, R"({"activationCode":"CODE-2"})");
  EXPECT_EQ(configurations.data_account_id, "acc-1") << "the user's first account";
  EXPECT_EQ(configurations.deviceToken, "device-token");
}

TEST_F(WorkflowTest, ActivationByTheBoardsIdStoresIt) {
  // No device id is held, so the id found afterwards can only come from the argument.
  hold(Held{true, false, false, true, false});
  server().push(renewedCode());
  server().push(activated());
  EXPECT_TRUE(skyrelay::checkDeviceActivated(BOARD_ID));
  EXPECT_EQ(lastRequest().body, R"({"activationCode":"CODE-2"})");
  EXPECT_EQ(configurations.device_id, BOARD_ID);
  // The id must also reach the file, not just memory. A missing file reads as empty text and fails
  // the check.
  EXPECT_NE(readFile(path("device_config.json")).value_or("").find(BOARD_ID), std::string::npos);
}

TEST_F(WorkflowTest, SensorRegistrationSendsTheCatalogEntryAndTheComponentType) {
  hold(ACTIVATED);
  server().push(Answer::json(201, "{}"));
  server().push(Answer::json(201, R"({"cid":"c","name":"temperatura","type":"temperatura.v1.0"})"));
  int error = 0;
  ASSERT_TRUE(registerSensor(error));
  EXPECT_EQ(error, 0);
  const std::vector<RecordedRequest> sent = server().requests();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].body, CATALOG_BODY);
  // Only this closing part of the body is compared; what precedes it is left open.
  EXPECT_NE(sent[1].body.find(R"("name":"temperatura","type":"temperatura.v1.0"})"), std::string::npos) << sent[1].body;
  // Success must also cache the sensor, since that is what lets a second registration return
  // without requests.
  EXPECT_TRUE(isSensorRegistered("temperatura"));
}

struct SensorFailureCase {
  const char* name;
  std::vector<Answer> answers;
  // 1 when the catalog step failed, 2 when adding the component failed.
  int error;
  // Shows where the workflow stopped: one request means the component was not attempted after a
  // failed catalog step.
  std::size_t requests;
};

void PrintTo(const SensorFailureCase& c, std::ostream* out) { *out << c.name; }

class SensorFailureTest : public WorkflowTest, public ::testing::WithParamInterface<SensorFailureCase> {};

TEST_P(SensorFailureTest, OutValueNamesTheFailedStep) {
  hold(ACTIVATED);
  for (const Answer& answer : GetParam().answers) {
    server().push(answer);
  }
  int error = 0;
  stderrOf([&] { EXPECT_FALSE(registerSensor(error)); });
  EXPECT_EQ(error, GetParam().error);
  EXPECT_EQ(server().requests().size(), GetParam().requests);
  // A failed registration must not leave the sensor cached, or the next attempt would report
  // success without sending anything.
  EXPECT_FALSE(isSensorRegistered("temperatura"));
}

// A 200 from the catalog is a failure just like a 500 or a dropped connection; 201 and 409 are the
// statuses that let the second step run. The lambda turns each row's name into the test name
// suffix, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Steps, SensorFailureTest,
                         ::testing::Values(SensorFailureCase{"CatalogServerError", {error(500)}, 1, 1},
                                           SensorFailureCase{"CatalogAnswers200", {Answer::json(200, "{}")}, 1, 1},
                                           SensorFailureCase{"CatalogUnanswered", {reset()}, 1, 1},
                                           SensorFailureCase{
                                               "ComponentRefused", {Answer::json(201, "{}"), error(400)}, 2, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkflowTest, CachedSensorLeavesTheOutValueAlone) {
  hold(Held{true, true, true, true, true});
  // 7 is neither the initial 0 of the other tests nor a step number, so any write to it would
  // show.
  int error = 7;
  EXPECT_TRUE(registerSensor(error));
  EXPECT_EQ(error, 7);
}

struct ReadingCase {
  int value;
  const char* text;
};

class ReadingTest : public WorkflowTest, public ::testing::WithParamInterface<ReadingCase> {};

TEST_P(ReadingTest, SentAsItsDecimalText) {
  hold(Held{true, true, true, true, true});
  server().push(Answer::json(201, "{}"));
  EXPECT_TRUE(skyrelay::SendDataToCloud("temperatura", GetParam().value));
  EXPECT_EQ(lastRequest().target, "/submit_data");
  // The number travels as a JSON string. For 123 the expected ending is "value":"123"}]}, closing
  // the reading, the list and the body.
  const std::string value = std::string(R"("value":")") + GetParam().text + "\"}]}";
  // Compares just the last characters of the body, as many as the expected ending has.
  EXPECT_EQ(lastRequest().body.substr(lastRequest().body.size() - value.size()), value) << lastRequest().body;
}

// INT_MIN is included because its magnitude does not fit in an int, so a conversion that first
// negates the value would break on it.
INSTANTIATE_TEST_SUITE_P(Values, ReadingTest,
                         ::testing::Values(ReadingCase{0, "0"}, ReadingCase{-12, "-12"}, ReadingCase{123, "123"},
                                           ReadingCase{INT_MAX, "2147483647"}, ReadingCase{INT_MIN, "-2147483648"}));

TEST_F(WorkflowTest, ReadingNotAcceptedOrNotSent) {
  hold(Held{true, true, true, true, true});
  // One answer is enough for two calls, because the second reading is refused before a request is
  // made.
  server().push(Answer::json(200, "{}"));
  EXPECT_FALSE(skyrelay::SendDataToCloud("temperatura", 21)) << "only 201 counts";
  const std::string errors = stderrOf([] { EXPECT_FALSE(skyrelay::SendDataToCloud("humidity", 21)); });
  // The second line is the same text that checkResponseValue writes when it is given no envelope.
  EXPECT_EQ(errors, "submitData::Component is not registered\nError before: []\n");
  EXPECT_EQ(server().requests().size(), 1U);
}

Answer cutMidBody() {
  Answer answer = Answer::json(500, R"({"code":500,"message":"Internal error"})");
  answer.fault = Fault::CutMidBody;
  return answer;
}

// A reading the cloud refuses: the step's reasons carry the cloud's status and its own message, kept on one
// line; an answer without a message gives the status alone, and no answer adds nothing to the library's.
TEST_F(WorkflowTest, AReadingTheCloudRefusesIsNamedWithItsMessage) {
  hold(Held{true, true, true, true, true});
  const skyrelay::QueuedReading reading{1, "temperatura", "21", 1700000000000};
  const std::vector<std::pair<Answer, std::string>> cases = {
      {Answer::json(500, R"({"code":500,"message":"Internal error"})"), "the cloud answered 500: Internal error"},
      {Answer::json(507, R"({"code":507,"message":"disk\nfull"})"), "the cloud answered 507: disk\\nfull"},
      {Answer::json(503, "{}"), "the cloud answered 503"},
      {Answer::json(502, "busy"), "the cloud answered 502"},
      {cutMidBody(), ""},
  };
  for (const auto& [answer, said] : cases) {
    SCOPED_TRACE(said);
    server().push(answer);
    std::string reasons;
    {
      skyrelay::log::Gather gather;
      EXPECT_FALSE(skyrelay::submitReading(reading));
      reasons = gather.take();
    }
    if (said.empty()) {
      EXPECT_EQ(reasons.find("the cloud answered"), std::string::npos) << reasons;
    } else {
      EXPECT_NE(reasons.find(said), std::string::npos) << reasons;
    }
  }
}

TEST(Contacifre, CountsDigitsWithoutTheSign) {
  // Zero still counts as one digit, and a minus sign adds nothing: -120 gives 3. INT_MIN gives 10,
  // like INT_MAX.
  const std::vector<std::pair<int, int>> cases = {{0, 1},    {9, 1},     {10, 2},       {-1, 1},
                                                  {-120, 3}, {99999, 5}, {INT_MAX, 10}, {INT_MIN, 10}};
  for (const auto& [value, digits] : cases) {
    EXPECT_EQ(skyrelay::contacifre(value), digits) << value;
  }
}

struct CheckCase {
  std::optional<std::string> envelope;
  int expected;
  bool result;
  const char* message;
};

TEST(CheckResponseValue, ComparesTheCodeAndSaysWhyNot) {
  const std::vector<CheckCase> cases = {
      {R"({"code":201,"data":{}})", 201, true, ""},
      {R"({"code":201,"data":{}})", 200, false, ""},
      {R"({"code":"201","data":{}})", 201, false, "Invalid JSON format for json property code\n"},
      {R"({"data":{}})", 201, false, "Invalid JSON format for json property code\n"},
      {"[201]", 201, false, "Invalid JSON format response\n"},
      {"{\"code\":x\x01}", 201, false, "Error before: [x\\x01}]\n"},
      {std::nullopt, 201, false, "Error before: []\n"},
      // Read the quick way when plain, through cJSON otherwise: the same answers either way.
      {R"({"code":0,"data":null})", 0, true, ""},
      {R"({"code":-1})", -1, true, ""},
      {R"({"code":201})", 201, true, ""},
      {R"({"code":0201,"data":{}})", 201, true, ""},
      {R"({"code":201.0,"data":{}})", 201, true, ""},
      {R"({"code":2e2})", 200, true, ""},
      {R"({"code":-0})", 0, true, ""},
      {R"({"code":123456789,"data":1})", 123456789, true, ""},
      {R"({"code":1234567890})", 1234567890, true, ""},
      {R"({"code":201,"data":"a\"b"})", 201, true, ""},
      {R"({"code":201,"code":404})", 201, true, ""},
      {R"({"code":201,"data":{}} trailing)", 201, true, ""},
      {R"({"code":201,"data":})", 201, false, "Error before: [}]\n"},
      {R"({"code":201, "data":{})", 201, false, "Error before: []\n"},
  };
  for (const CheckCase& c : cases) {
    bool result = !c.result;
    ::testing::internal::CaptureStderr();
    result = skyrelay::checkResponseValue(c.envelope, c.expected);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message) << c.envelope.value_or("none");
    EXPECT_EQ(result, c.result) << c.envelope.value_or("none");
  }
}

struct CodeCase {
  std::optional<std::string> envelope;
  // nullopt when no code is to be found, which differs from an empty code.
  std::optional<std::string> code;
  const char* message;
};

TEST(GetActivationCode, TakesTheTextFromTheDataObjectOnly) {
  // A readable envelope without a usable code stays silent, whether data is a string, null or
  // absent, or the code is a number. A message appears only if the envelope is not an object or
  // does not parse. For "{" the input ends where parsing fails, so the brackets are empty.
  const std::vector<CodeCase> cases = {
      {R"({"code":200,"data":{"activationCode":"ABC123"}})", "ABC123", ""},
      {R"({"code":200,"data":"activationCode"})", std::nullopt, ""},
      {R"({"code":200,"data":{"activationCode":12}})", std::nullopt, ""},
      {R"({"code":200,"data":null})", std::nullopt, ""},
      {R"({"code":200})", std::nullopt, ""},
      {R"("ABC123")", std::nullopt, "Invalid JSON format response\n"},
      {"{", std::nullopt, "Error before: []\n"},
      {std::nullopt, std::nullopt, "Error before: []\n"},
  };
  for (const CodeCase& c : cases) {
    ::testing::internal::CaptureStderr();
    const std::optional<std::string> code = skyrelay::getActivationCode(c.envelope);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message) << c.envelope.value_or("none");
    EXPECT_EQ(code, c.code) << c.envelope.value_or("none");
  }
}

// Shared by the rule tests so that they differ only in the held token and the queued answers. The
// arguments are flat; the expected body below shows where each one ends up.
bool addRule() {
  return skyrelay::Addrules("hot", "too hot", "High", "Regular", "Active", "Automatic", "mail", "ops@example.com",
                            BOARD_ID, "dataType", "Number", "name", "temperatura", "basic", "30", ">", "OR");
}

TEST_F(WorkflowTest, RuleHasOneActionOnePopulationIdAndOneConditionWithTwoPairs) {
  // Only the user token is set, which is enough for creating a rule; no device or account is held.
  configurations.authorization_key = "user-token";
  server().push(Answer::json(201, R"({"id":"rule-1"})"));
  EXPECT_TRUE(addRule());
  const std::vector<RecordedRequest> sent = server().requests();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].method + " " + sent[0].target, "POST /create_a_rule");
  // BOARD_ID becomes the single population id. The pairs dataType/Number and name/temperatura form
  // the component, "30" and ">" belong to that one condition, and "OR" is the operator joining the
  // conditions. The target and the value are single arguments but are sent as lists.
  EXPECT_EQ(sent[0].body,
            R"({"name":"hot","description":"too hot","priority":"High","type":"Regular","status":"Active",)"
            R"("resetType":"Automatic","actions":[{"type":"mail","target":["ops@example.com"]}],)"
            R"("population":{"ids":["12-34-56-78-91-11"],"attributes":null},"conditions":{"operator":"OR",)"
            R"("values":[{"component":{"dataType":"Number","name":"temperatura"},"type":"basic","values":["30"],)"
            R"("operator":">"}]}})");
}

TEST_F(WorkflowTest, RuleResultIsWhetherTheServiceCreatedIt) {
  configurations.authorization_key = "user-token";
  // Even a 200 is not a creation; the test above shows 201 giving true. Each addRule() call uses
  // up one of the two answers.
  server().push(Answer::json(200, "{}"));
  server().push(error(400));
  EXPECT_FALSE(addRule());
  EXPECT_FALSE(addRule());
  EXPECT_EQ(server().requests().size(), 2U);
}

TEST_F(WorkflowTest, RuleWithoutUserTokenSendsNothingAndAddsNoMessage) {
  bool result = true;
  // The whole output is this one line; unlike an unregistered reading, no "Error before" line
  // follows.
  EXPECT_EQ(stderrOf([&] { result = addRule(); }), "createAnRule::Authorization Token not available\n");
  EXPECT_FALSE(result);
  EXPECT_TRUE(server().requests().empty());
}

}  // namespace
}  // namespace telora::testing
