// Devices and sensor components, through the recording server.
#include <gtest/gtest.h>

#include <regex>

#include "device_management.h"
#include "device_token.h"
#include "fixture.h"

namespace telora::testing {
namespace {

// Devices tests start with URL templates but no credentials set here, so each test puts the tokens
// and ids it needs into `configurations` or stores them through `storeDeviceCredentials`. Results
// are then checked in three places: the recorded request, the fields in memory and the files on
// disk.
class DeviceTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Runs after the base setup, so that these templates are the ones in force when the test body
    // starts.
    reconfigure(templates());
  }
  // Replaces five default templates with ones that have placeholders. {other_device_id} and
  // {deviceid} are filled from the call's argument, {device_id} from the stored configuration and
  // {cid} from the cached component. The other operations keep their defaults, for example
  // "/create_a_device".
  static std::map<std::string, std::string> templates() {
    std::map<std::string, std::string> t = defaultTemplates();
    t["device_management/get_device_info"] = "/devices/{other_device_id}";
    t["device_management/delete_a_device"] = "/devices/{other_device_id}";
    t["device_management/activate_a_device"] = "/devices/{device_id}/activation";
    t["device_management/activate_a_device2"] = "/devices/{deviceid}/activation";
    t["device_management/delete_a_component"] = "/devices/{device_id}/components/{cid}";
    return t;
  }
  // A file that does not exist yields "<missing>", so a comparison fails with a readable text
  // instead of reading an empty optional.
  std::string store(const char* name) { return readFile(path(name)).value_or("<missing>"); }
  // Holds the three texts that creation requires. Each call makes a new record owned by the
  // caller, so a test can alter it freely.
  static std::unique_ptr<DeviceCreationObj> lab() { return createDeviceCreationObject("d1", "g1", "lab"); }
};

struct BodyCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  // A plain function pointer, so the lambdas given here cannot capture anything.
  void (*fill)(DeviceCreationObj*);
  const char* creation;  // the update body is the same without "deviceId"
};

class DeviceBodyTest : public DeviceTest, public ::testing::WithParamInterface<BodyCase> {};

// Sends the same record twice, first as a creation and then as an update, so both bodies are
// checked against a single expected text.
TEST_P(DeviceBodyTest, CreationAndUpdateBodies) {
  configurations.authorization_key = "user-token";
  std::unique_ptr<DeviceCreationObj> device = lab();
  GetParam().fill(device.get());
  createADevice(device.get());
  updateADevice(device.get());
  const std::vector<RecordedRequest> requests = server().requests();
  ASSERT_EQ(requests.size(), 2U);
  const std::string creation = GetParam().creation;
  EXPECT_EQ(requests[0].body, creation);
  // Cuts the 17 characters of {"deviceId":"d1", from the front and puts the brace back. "Plain"
  // thus expects {"gatewayId":"g1","name":"lab"}. This works only while each expected creation
  // body starts with exactly that text.
  EXPECT_EQ(requests[1].body, "{" + creation.substr(std::string("{\"deviceId\":\"d1\",").size()));
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[1].method, "PUT");
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, DeviceBodyTest,
    ::testing::Values(
        BodyCase{"Plain", [](DeviceCreationObj*) {}, R"({"deviceId":"d1","gatewayId":"g1","name":"lab"})"},
        BodyCase{
            "Everything",
            [](DeviceCreationObj* d) {
              // The nested calls run from the inside out: t1, t2, location, attribute. Without a
              // height the location has two elements.
              addAttributesInfo(addLocInfo(addTagInfo(addTagInfo(d, "t1"), "t2"), "45.1", "9.2", std::nullopt), "k",
                                "v");
            },
            R"({"deviceId":"d1","gatewayId":"g1","name":"lab","tags":["t1","t2"],"loc":[45.1,9.2],"attributes":{"k":"v"}})"},
        BodyCase{
            "HeightAndTwoAttributes",
            [](DeviceCreationObj* d) {
              // The three numbers are written as given, with the height last.
              addLocInfo(d, "-3", "0.5", "120");
              addAttributesInfo(d, "k", "v");
              // A repeated key does not replace the earlier one: both pairs are sent, in the order
              // they were added.
              addAttributesInfo(d, "k", "w");
            },
            R"({"deviceId":"d1","gatewayId":"g1","name":"lab","loc":[-3,0.5,120],"attributes":{"k":"v","k":"w"}})"},
        BodyCase{"IncompleteLocationAndMissingTexts",
                 [](DeviceCreationObj* d) {
                   // Without a longitude the whole location is left out, even though latitude and
                   // height are given.
                   addLocInfo(d, "45.1", std::nullopt, "7");
                   addTagInfo(d, std::nullopt);
                   // An attribute without a value adds nothing, so no empty "attributes" object
                   // appears.
                   addAttributesInfo(d, "k", std::nullopt);
                 },
                 R"({"deviceId":"d1","gatewayId":"g1","name":"lab"})"},
        BodyCase{"EscapedTexts",
                 [](DeviceCreationObj* d) {
                   // The field is set directly, past the creation function. The expected body is a
                   // raw string, so its \" and \n are the two-character JSON escapes and not a
                   // bare quote and line break.
                   d->device_name = "lab \"A\"\n";
                   addTagInfo(d, "a\\b");
                 },
                 R"({"deviceId":"d1","gatewayId":"g1","name":"lab \"A\"\n","tags":["a\\b"]})"}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

TEST_F(DeviceTest, CreationSendsAuthorizationFirstAndStoresTheNewId) {
  configurations.authorization_key = "user-token";
  // Starts from a device that already has an id and a token, so the checks below can show that
  // creation replaces the first and drops the second.
  ASSERT_TRUE(storeDeviceCredentials("old", "old-token", "acc", "Lab"));
  server().push(Answer::json(201, R"({"status":"created","deviceId":"d1"})"));
  // The temporary record lives until the end of the full expression, so the raw pointer stays
  // valid during the call.
  EXPECT_EQ(createADevice(lab().get()), R"({"code":201,"data":{"status":"created","deviceId":"d1"}})");
  const RecordedRequest request = lastRequest();
  EXPECT_EQ(request.target, "/create_a_device");
  // Compares a list, so the order counts as well: authorization comes before the content type.
  EXPECT_EQ(libraryHeaders(request),
            (std::vector<std::string>{"Authorization:Bearer user-token", "Content-Type:application/json"}));
  EXPECT_EQ(configurations.device_id, "d1");
  EXPECT_FALSE(configurations.deviceToken);
  // A missing token is written to the file as false, not left out.
  EXPECT_NE(store("device_config.json").find("\"deviceToken\": false"), std::string::npos);

  // A refused creation prints the server's message and leaves the id at d1, not d2.
  server().push(Answer::json(409, R"({"message":"Device already exists"})"));
  EXPECT_EQ(stderrOf([] { createADevice(createDeviceCreationObject("d2", "g1", "lab").get()); }),
            "Could not create device: Device already exists\n");
  EXPECT_EQ(configurations.device_id, "d1");
}

TEST_F(DeviceTest, CreationAndUpdateRefuseIncompleteRecords) {
  struct Case {
    Call call;
    const char* message;
  };
  // Builds a call whose record lacks exactly one field, chosen by member pointer. The field is
  // captured by value because the call runs after this function has returned.
  const auto without = [](OptionalText DeviceCreationObj::*field) {
    return [field] {
      std::unique_ptr<DeviceCreationObj> device = lab();
      (*device).*field = std::nullopt;
      return createADevice(device.get());
    };
  };
  // Works for creation and update alike, because both take a record pointer. Location texts go
  // into the body unquoted, so "9.2]}" would end the array and the object early if it were
  // accepted.
  const auto badLocation = [](auto operation) {
    return [operation] {
      std::unique_ptr<DeviceCreationObj> device = lab();
      addLocInfo(device.get(), "45.1", "9.2]}", std::nullopt);
      return operation(device.get());
    };
  };
  // A null record is reported differently: creation names the missing device id, update names the
  // object itself.
  const Case cases[] = {
      {without(&DeviceCreationObj::device_id), "createADevice::Device ID cannot be NULL\n"},
      {without(&DeviceCreationObj::gateway_id), "createADevice::Gateway ID cannot be NULL\n"},
      {without(&DeviceCreationObj::device_name), "createADevice::Device Name cannot be NULL\n"},
      {[] { return createADevice(nullptr); }, "createADevice::Device ID cannot be NULL\n"},
      {[] { return updateADevice(nullptr); }, "updateADevice::Device object cannot be NULL\n"},
      {badLocation(createADevice), "createADevice::Location must be JSON numbers\n"},
      {badLocation(updateADevice), "updateADevice::Location must be JSON numbers\n"},
  };
  // Needed before the calls run, because the token is checked before the record. Without it the
  // rows would report the missing token instead.
  configurations.authorization_key = "user-token";
  for (const Case& c : cases) {
    EXPECT_EQ(refused(c.call), c.message);
  }
}

TEST_F(DeviceTest, EveryOperationNeedsItsToken) {
  struct Case {
    Call call;
    const char* message;
  };
  // Several rows pass null arguments and still report the token, so that check comes first.
  // `activateADevice` is given a code because it looks at the code before the token.
  // `getMyDeviceInfo` and `addComponent` ask for the device token, the other rows for the user's.
  // `activateADevice2` has no row because it works without a user token.
  const Case cases[] = {
      {[] { return listAllDevices(); }, "listAllDevices::Authorization Token not available\n"},
      {[] { return getMyDeviceInfo(); }, "getMyDeviceInfo::Device Authorization Token not available\n"},
      {[] { return getOneDeviceInfo("d1"); }, "getOneDeviceInfo::Authorization Token not available\n"},
      {[] { return createADevice(nullptr); }, "createADevice::Authorization Token not available\n"},
      {[] { return updateADevice(nullptr); }, "updateADevice::Authorization Token not available\n"},
      {[] { return activateADevice("code"); }, "activateADevice::Authorization Token not available\n"},
      {[] { return deleteADevice("d1"); }, "deleteADevice::Authorization Token not available\n"},
      {[] { return listAllTagsForDevices(); }, "listAllTagsForDevices::Authorization Token not available\n"},
      {[] { return listAllAttributesForDevices(); },
       "listAllAttributesForDevices::Authorization Token not available\n"},
      {[] { return addComponent(std::nullopt, std::nullopt); },
       "addComponent::Device Authorization Token not available\n"},
      {[] { return deleteComponent(std::nullopt); }, "deleteComponent::Authorization Token not available\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused(c.call), c.message);
  }
}

TEST_F(DeviceTest, ReadsAndDeletesGoToTheirUrlsWithTheirToken) {
  configurations.authorization_key = "user-token";
  configurations.deviceToken = "device-token";
  // Only `getMyDeviceInfo` uses this list. Its order is the reverse of the one creation sends,
  // with the content type first.
  const std::vector<std::string> device{"Content-Type:application/json", "Authorization:Bearer device-token"};
  // "dev 1/x" becomes dev%201%2Fx: the slash is encoded, so the id stays one path segment and
  // cannot address a deeper resource.
  const std::vector<RequestCase> cases{
      {"list", [] { return listAllDevices(); }, "GET", "/list_all_devices", kBothHeaders, ""},
      {"mine", [] { return getMyDeviceInfo(); }, "GET", "/get_my_device_info", device, ""},
      {"one", [] { return getOneDeviceInfo("dev 1/x"); }, "GET", "/devices/dev%201%2Fx", kBothHeaders, ""},
      {"delete", [] { return deleteADevice("d-2"); }, "DELETE", "/devices/d-2", kBothHeaders, ""},
      {"tags", [] { return listAllTagsForDevices(); }, "GET", "/list_all_tags_for_devices", kBothHeaders, ""},
      {"attributes", [] { return listAllAttributesForDevices(); }, "GET", "/list_all_attributes_for_devices",
       kBothHeaders, ""},
  };
  // The answer is an array rather than an object, which shows that any JSON body passes into
  // "data" unchanged.
  expectRequests(cases, R"({"code":200,"data":["x"]})", Answer::json(200, "[\"x\"]"));
  // Drops the recorded requests of the table above before the refusals begin.
  server().clearRequests();
  EXPECT_EQ(refused([] { return getOneDeviceInfo(std::nullopt); }), "getOneDeviceInfo::Device ID cannot be NULL\n");
  EXPECT_EQ(refused([] { return deleteADevice(std::nullopt); }), "deleteADevice::Device ID cannot be NULL\n");
}

TEST_F(DeviceTest, ActivationChecksComeInTheirOrder) {
  struct Case {
    bool device_token, user_token;
    Call call;
    const char* message;
  };
  const char* already = "activateADevice::Device appears to be already activated. Could not proceed\n";
  // An existing device token wins over everything, even missing arguments. Next comes the code,
  // then the device id. The last three rows hold no user token and still report the argument.
  const Case cases[] = {
      {true, true, [] { return activateADevice(std::nullopt); }, already},
      {true, false, [] { return activateADevice2(std::nullopt, std::nullopt); }, already},
      {false, false, [] { return activateADevice(std::nullopt); }, "activateADevice::Activation Code cannot be NULL\n"},
      {false, false, [] { return activateADevice2(std::nullopt, "d1"); },
       "activateADevice::Activation Code cannot be NULL\n"},
      {false, false, [] { return activateADevice2("code", std::nullopt); },
       "activateADevice::Device ID cannot be NULL\n"},
  };
  for (const Case& c : cases) {
    // Both tokens are written for every row, so nothing is carried over from the row before.
    configurations.deviceToken = c.device_token ? OptionalText("t") : std::nullopt;
    configurations.authorization_key = c.user_token ? OptionalText("u") : std::nullopt;
    EXPECT_EQ(refused(c.call), c.message);
  }
}

TEST_F(DeviceTest, ActivationStoresTokenAndAccount) {
  configurations.authorization_key = "user-token";
  // Stored without a device token, since a board that has one is refused as already activated.
  ASSERT_TRUE(storeDeviceCredentials("d1", std::nullopt, std::nullopt, "Lab"));
  // The answer's "domainId" ends up as the account id, while the account name "Lab" is not in the
  // answer and must survive.
  server().push(Answer::json(201, R"({"deviceToken":"device-token","domainId":"acc-1"})"));
  EXPECT_EQ(activateADevice("ABC123"), R"({"code":201,"data":{"deviceToken":"device-token","domainId":"acc-1"}})");
  const RecordedRequest request = lastRequest();
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.target, "/devices/d1/activation");
  EXPECT_EQ(request.body, R"({"activationCode":"ABC123"})");
  EXPECT_EQ(request.header("Authorization"), "Bearer user-token");
  EXPECT_TRUE(isDeviceActivated());
  // Pins the whole text of the file, including order and indentation, so a change of layout fails
  // here too.
  EXPECT_EQ(store("device_config.json"),
            "{\n  \"deviceId\": \"d1\",\n  \"deviceToken\": \"device-token\",\n  \"data_account_id\": \"acc-1\",\n"
            "  \"data_account_name\": \"Lab\"\n}");
}

TEST_F(DeviceTest, ActivationByIdSendsNoUserTokenAndKeepsTheIdOnFailure) {
  configurations.authorization_key = "user-token";
  // The board begins as d0 and the calls below name d9, so a change of id cannot go unnoticed.
  ASSERT_TRUE(storeDeviceCredentials("d0", std::nullopt, std::nullopt, std::nullopt));
  const std::string before = store("device_config.json");
  struct Case {
    Answer answer;
    const char* message;
  };
  // An answer that activates nothing, with or without a "message", leaves the board's device id alone.
  const Case failures[] = {
      {Answer::json(400, R"({"message":"Invalid activation code"})"),
       "Could not activate device: Invalid activation code\n"},
      {Answer::json(404, R"({"error":"Not Found"})"),
       "Could not activate device: the answer carries no device token\n"},
  };
  for (const Case& c : failures) {
    server().push(c.answer);
    std::optional<std::string> envelope;
    EXPECT_EQ(stderrOf([&] { envelope = activateADevice2("bad", "d9"); }), c.message);
    // A failed activation still returns the server's answer: status 400 gives
    // {"code":400,"data":{...}} with the body inside.
    EXPECT_EQ(envelope, "{\"code\":" + std::to_string(c.answer.status) + ",\"data\":" + c.answer.body + "}");
    const RecordedRequest request = lastRequest();
    EXPECT_EQ(request.target, "/devices/d9/activation");
    // The user token is held at this point, so the empty value shows that it is left out on
    // purpose of the request and not for want of a token.
    EXPECT_EQ(request.header("Authorization"), "");
    EXPECT_EQ(configurations.device_id, "d0") << "memory agrees with the unchanged file";
    EXPECT_EQ(store("device_config.json"), before);
  }

  // With a token in the answer the same call does take over d9, both in memory and in the file.
  server().push(Answer::json(201, R"({"deviceToken":"t9","domainId":"acc-9"})"));
  activateADevice2("good", "d9");
  EXPECT_EQ(configurations.device_id, "d9");
  EXPECT_TRUE(isDeviceActivated());
  EXPECT_NE(store("device_config.json").find("\"deviceId\": \"d9\""), std::string::npos);
}

// An answer that carries no device token activated nothing, whatever else it says: its "domainId" must
// not replace the board's account.
TEST_F(DeviceTest, AnActivationAnswerWithoutTokenChangesNothing) {
  configurations.authorization_key = "user-token";
  ASSERT_TRUE(storeDeviceCredentials("d0", std::nullopt, "acc-0", "Lab"));
  const std::string before = store("device_config.json");
  // Both calls can run in one loop only because neither leaves a device token behind. If the first
  // did, the second would be refused as already activated.
  const Call activations[] = {[] { return activateADevice("code"); }, [] { return activateADevice2("code", "d9"); }};
  for (const Call& activate : activations) {
    // The status is 200, so it is the token in the answer, not the status, that decides whether
    // the device counts as activated.
    server().push(Answer::json(200, R"({"domainId":"acc-x","status":"ok"})"));
    EXPECT_EQ(stderrOf([&] { EXPECT_TRUE(activate()); }),
              "Could not activate device: the answer carries no device token\n");
    EXPECT_EQ(store("device_config.json"), before);
    EXPECT_EQ(configurations.data_account_id, "acc-0");
    EXPECT_EQ(configurations.device_id, "d0");
    EXPECT_FALSE(configurations.deviceToken);
  }
}

// A dot segment is resolved away before the request leaves (libcurl, or any proxy, does it), so ".."
// would reach the collection above the device; an empty id names the collection itself.
TEST_F(DeviceTest, EmptyAndDotIdsAreRefusedOtherIdsKeepTheirBytes) {
  configurations.authorization_key = "user-token";
  struct Case {
    Call call;
    const char* message;
  };
  // The same check covers ids from all three sources: an argument, the stored device id and a
  // cached component id.
  const Case refusals[] = {
      {[] { return deleteADevice(".."); }, "deleteADevice::Device ID cannot be NULL\n"},
      {[] { return deleteADevice("."); }, "deleteADevice::Device ID cannot be NULL\n"},
      {[] { return deleteADevice(""); }, "deleteADevice::Device ID cannot be NULL\n"},
      {[] { return getOneDeviceInfo(".."); }, "getOneDeviceInfo::Device ID cannot be NULL\n"},
      {[] { return activateADevice2("code", ".."); }, "activateADevice::Device ID cannot be NULL\n"},
      {[] {
         configurations.device_id = "..";  // a built-in placeholder's stored value
         return activateADevice("code");
       },
       "activateADevice::Device ID cannot be NULL\n"},
      {[] {
         // Puts a usable device id back, since the row above left ".." there, so that the
         // component id is the only thing to refuse.
         configurations.device_id = "d1";
         // Empties the list first, so the name can only resolve to the id ".".
         sensorsList.clear();
         cacheSensorList(".", "temperatura", "temperature.v1.0");
         return deleteComponent("temperatura");
       },
       "deleteComponent::Component ID cannot be NULL\n"},
  };
  for (const Case& c : refusals) {
    EXPECT_EQ(refused(c.call), c.message);
  }

  struct Kept {
    const char* id;
    const char* target;
  };
  // Only "." and ".." are dot segments, so "..." and ".x" pass unchanged. In "%2e%2e" the percent
  // sign itself is encoded as %25, which keeps the text from being decoded into "..", and the
  // slash in "a/.." becomes %2F, which keeps the dots inside one segment.
  const Kept kept[] = {
      {"...", "/devices/..."}, {".x", "/devices/.x"}, {"%2e%2e", "/devices/%252e%252e"}, {"a/..", "/devices/a%2F.."}};
  for (const Kept& k : kept) {
    server().push(Answer::json(204, ""));
    deleteADevice(k.id);
    EXPECT_EQ(lastRequest().target, k.target);
  }
}

// A JSON body is UTF-8: a text that is not would make the whole body invalid.
TEST_F(DeviceTest, TextsMustBeValidUtf8) {
  configurations.authorization_key = "user-token";
  struct Case {
    const char* text;
    bool valid;
  };
  // The rows sit on the edges of the encoding: the last and first characters around the
  // surrogates, the highest code point, overlong forms and sequences cut short. Rows are also
  // picked by index further down, so their order matters.
  const Case cases[] = {
      {"lab", true},
      {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xED\x9F\xBF", true},  // U+D7FF, the last before the surrogates
      {"\xEE\x80\x80", true},  // U+E000, the first after them
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\x80", false},
      {"caf\xE9", false},
      {"\xC0\xAF", false},          // overlong "/"
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong in three bytes
      {"\xF0\x80\x80\xAF", false},  // overlong in four bytes
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xED\xBF\xBF", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xE2\x82", false},  // cut short
      {"ab\xF0\x9F\x98", false},
      {"\xE2\x28\xA1", false},
  };
  for (const Case& c : cases) {
    // Prints the bytes in readable form when a row fails, as many of them cannot be shown as text.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    server().clearRequests();
    const std::unique_ptr<DeviceCreationObj> device = createDeviceCreationObject("d1", "g1", c.text);
    if (c.valid) {
      // A 409 creates nothing, so the row can check the request without a new device id being
      // stored.
      server().push(Answer::json(409, "{}"));
      // Keeps the expected complaint about the 409 out of the test's output.
      stderrOf([&] { createADevice(device.get()); });
      EXPECT_EQ(lastRequest().body, std::string(R"({"deviceId":"d1","gatewayId":"g1","name":")") + c.text + "\"}");
    } else {
      EXPECT_EQ(refused([&] { return createADevice(device.get()); }), "createADevice::Text is not valid UTF-8\n");
    }
  }

  // Every text of every body is checked.
  configurations.deviceToken = std::nullopt;
  // Index 8 is "caf\xE9". A row inserted above it shifts the index and could put a valid text
  // here.
  const Case* invalid = &cases[8];
  const std::string bad = invalid->text;
  struct Operation {
    Call call;
    const char* message;
  };
  // Between them the rows place the bad text in a tag, an attribute key, an activation code and a
  // component type.
  const Operation operations[] = {
      {[&] { return updateADevice(addTagInfo(createDeviceCreationObject("d1", "g1", "lab").get(), bad)); },
       "updateADevice::Text is not valid UTF-8\n"},
      {[&] { return updateADevice(addAttributesInfo(createDeviceCreationObject("d1", "g1", "lab").get(), bad, "v")); },
       "updateADevice::Text is not valid UTF-8\n"},
      {[&] { return activateADevice(bad); }, "activateADevice::Text is not valid UTF-8\n"},
      {[&] { return activateADevice2(bad, "d1"); }, "activateADevice::Text is not valid UTF-8\n"},
      {[&] {
         // Only this call needs a device token. The result is kept in a local so that the token
         // can be removed again before returning; left in place, it would make any activation row
         // added after this one fail as already activated.
         configurations.deviceToken = "device-token";
         const auto result = addComponent("t", bad);
         configurations.deviceToken.reset();
         return result;
       },
       "addComponent::Text is not valid UTF-8\n"},
  };
  server().clearRequests();
  for (const Operation& operation : operations) {
    EXPECT_EQ(refused(operation.call), operation.message);
  }
}

TEST_F(DeviceTest, ActivatedNeedsBothIdAndToken) {
  const OptionalText none;
  // All four combinations of present and absent.
  const std::pair<OptionalText, OptionalText> states[] = {{none, none}, {"d", none}, {none, "t"}, {"d", "t"}};
  for (const auto& [id, token] : states) {
    configurations.device_id = id;
    configurations.deviceToken = token;
    // The optionals are tested for presence, not for their contents.
    EXPECT_EQ(isDeviceActivated(), id && token);
  }
}

TEST_F(DeviceTest, RegistrationSendsANewCidAndCachesTheAnswer) {
  configurations.deviceToken = "device-token";
  // Two answers are queued in the order of the two registrations that consume them.
  server().push(Answer::json(201, R"({"cid":"c1","name":"temperatura","type":"temperature.v1.0"})"));
  server().push(Answer::json(201, R"({"cid":"c2","name":"umidita","type":"humidity.v1.0"})"));
  addComponent("temperatura", "temperature.v1.0");
  // The cached id is c1 from the answer, not the cid that was generated for the request.
  EXPECT_EQ(store("sensor-list.json"),
            "[{\n    \"cid\": \"c1\",\n    \"name\": \"temperatura\",\n    \"type\": \"temperature.v1.0\"\n  }]");
  // The second component is appended and the first one stays in the file.
  addComponent("umidita", "humidity.v1.0");
  EXPECT_EQ(store("sensor-list.json"),
            "[{\n    \"cid\": \"c1\",\n    \"name\": \"temperatura\",\n    \"type\": \"temperature.v1.0\"\n  }, {\n"
            "    \"cid\": \"c2\",\n    \"name\": \"umidita\",\n    \"type\": \"humidity.v1.0\"\n  }]");

  const std::vector<RecordedRequest> requests = server().requests();
  ASSERT_EQ(requests.size(), 2U);
  // The pattern is a version 1 UUID: the third group starts with 1, and the fourth with 8, 9, a or
  // b for the variant.
  const std::regex body(
      R"(\{"cid":"[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","name":"temperatura","type":"temperature.v1.0"\})");
  EXPECT_TRUE(std::regex_match(requests[0].body, body)) << requests[0].body;
  // The text {"cid":" is 8 characters long and a UUID has 36, so this compares just the two ids,
  // which must differ.
  EXPECT_NE(requests[0].body.substr(8, 36), requests[1].body.substr(8, 36));
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer device-token");
  EXPECT_EQ(requests[0].target, "/add_a_component");

  server().clearRequests();
  // The device token is still held, so the token check passes and the arguments are what gets
  // refused.
  EXPECT_EQ(refused([] { return addComponent(std::nullopt, "t"); }),
            "createAComponent::Component Name cannot be NULL\n");
  EXPECT_EQ(refused([] { return addComponent("n", std::nullopt); }),
            "createAComponent::Component Type cannot be NULL\n");
}

TEST_F(DeviceTest, DeletionRemovesTheComponentOnlyOn204) {
  configurations.authorization_key = "user-token";
  configurations.device_id = "d1";
  // The space in the id shows that component ids are encoded in the URL too, as c%201.
  cacheSensorList("c 1", "temperatura", "temperature.v1.0");
  // Writes the list to disk, so that the deletion below has a file to bring up to date.
  ASSERT_TRUE(storeSensorsFromList());
  // A 200 is a success status, but only 204 confirms the deletion, so the component stays
  // registered.
  server().push(Answer::json(200, "{}"));
  deleteComponent("temperatura");
  EXPECT_EQ(lastRequest().method, "DELETE");
  EXPECT_EQ(lastRequest().target, "/devices/d1/components/c%201");
  EXPECT_TRUE(isSensorRegistered("temperatura"));

  // An empty body turns into null in the envelope, which keeps the result valid JSON.
  server().push(Answer::text(204, ""));
  EXPECT_EQ(deleteComponent("temperatura"), R"({"code":204,"data":null})");
  EXPECT_FALSE(isSensorRegistered("temperatura"));
  // Removing the last component leaves an empty array in the file, and the file itself remains.
  EXPECT_EQ(store("sensor-list.json"), "[]");

  server().clearRequests();
  // The same name that was just deleted is now unknown, so a second deletion is refused.
  EXPECT_EQ(refused([] { return deleteComponent("temperatura"); }), "deleteComponent::Component is not registered\n");
  EXPECT_EQ(refused([] { return deleteComponent(std::nullopt); }), "deleteComponent::Component Name cannot be NULL\n");
}

}  // namespace
}  // namespace telora::testing
