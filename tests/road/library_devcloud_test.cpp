// The library against a real devcloud: every device, component and data operation, so the two agree on
// paths, bodies, tokens and answers (the recording-server suites pin the library's bytes; this one shows
// a service built from the same contract accepts them).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "alert_management.h"
#include "authorization.h"
#include "component_catalog.h"
#include "data_api.h"
#include "devcloud_harness.h"
#include "device_management.h"
#include "device_token.h"
#include "road_support.h"
#include "rule_management.h"
#include "telora.h"

namespace {

using namespace road_test;
using devcloud_test::DevcloudProcess;
using devcloud_test::Json;
using devcloud_test::TemporaryDirectory;

// What provisioning printed for one account. The activation code lets a device join that account.
struct Account {
  std::string id;
  std::string name;
  std::string activation_code;
};

// The name goes into a shell command unquoted, so it must be a single word without characters the
// shell treats specially. The user has to exist already, because the command names it.
Account addAccount(const std::string& directory, const std::string& name) {
  const Json account(
      cJSON_Parse(provision(directory, "--add-account " + std::string(kUser) + " --account-name " + name).c_str()));
  return {devcloud_test::text(account.get(), "id"), devcloud_test::text(account.get(), "name"),
          devcloud_test::text(account.get(), "activationCode")};
}

// Provisions two accounts, so that activating into the second one shows as a changed account id.
// Logging in is left to the test bodies.
class LibraryAgainstDevcloud : public ::testing::Test {
 protected:
  void SetUp() override {
    provision(directory_.path(), std::string("--add-user ") + kUser, kPassword);
    lab_ = addAccount(directory_.path(), "Lab");
    spare_ = addAccount(directory_.path(), "Spare");
    process_ = std::make_unique<DevcloudProcess>(directory_.path());
    previous_ = std::filesystem::current_path();
    // Done before telora_init, so relative paths the library uses from then on stay inside this
    // test's directory.
    std::filesystem::current_path(directory_.path());
    telora::configurations = telora::Configurations{};
    telora::sensorsList.clear();
    telora::telora_init();
  }
  void TearDown() override {
    telora::telora_cleanup();
    std::filesystem::current_path(previous_);
  }

  // Declared before process_ and so destroyed after it: the directory exists as long as the
  // process does.
  TemporaryDirectory directory_;
  Account lab_;
  Account spare_;
  std::unique_ptr<DevcloudProcess> process_;
  std::filesystem::path previous_;
};

// Walks one board through its whole life: creation, update, activation, readings and deletion. The
// steps build on each other, so a failed creation or activation ends the test at once.
TEST_F(LibraryAgainstDevcloud, EveryDeviceComponentAndDataOperation) {
  using namespace telora;
  ASSERT_EQ(code(getUserJwtToken(kUser, kPassword)), 200);
  ASSERT_EQ(configurations.user_account_id.has_value(), true);
  // The board takes the first account as its own; the log-in then keeps it fresh.
  ASSERT_TRUE(storeDeviceCredentials(std::nullopt, std::nullopt, lab_.id, lab_.name));

  // The blank and the slash in the id must be escaped wherever it becomes part of a path;
  // unescaped, the slash would split it into two segments.
  auto board = createDeviceCreationObject("board 1/a", "gateway-1", "Lab board");
  // Each call hands its result to the one around it, so the innermost runs first: tag, location,
  // then attribute.
  addAttributesInfo(addLocInfo(addTagInfo(board.get(), "lab"), "45.1", "9.2", "120"), "floor", "2");
  ASSERT_EQ(code(createADevice(board.get())), 201);
  EXPECT_EQ(configurations.device_id, "board 1/a");
  EXPECT_EQ(code(createADevice(board.get())), 409) << "a second creation of the same id";

  EXPECT_NE(data(listAllDevices()).find("\"deviceId\":\"board 1/a\""), std::string::npos);
  EXPECT_NE(data(getOneDeviceInfo("board 1/a")).find("\"name\":\"Lab board\""), std::string::npos);
  // The object that created the device is changed and sent again; its id stays the same, so the
  // update reaches the same device.
  board->device_name = "Renamed board";
  addTagInfo(board.get(), "renamed");
  EXPECT_EQ(code(updateADevice(board.get())), 200);
  EXPECT_NE(data(getOneDeviceInfo("board 1/a")).find("\"name\":\"Renamed board\""), std::string::npos);
  EXPECT_NE(data(listAllTagsForDevices()).find("\"renamed\""), std::string::npos);
  EXPECT_NE(data(listAllAttributesForDevices()).find("\"floor\""), std::string::npos);

  EXPECT_EQ(code(activateADevice("WRONGCODE1")), 400);
  EXPECT_FALSE(isDeviceActivated());
  ASSERT_EQ(code(activateADevice(lab_.activation_code)), 201);
  ASSERT_TRUE(isDeviceActivated());
  EXPECT_EQ(configurations.data_account_id, lab_.id);
  EXPECT_EQ(code(getMyDeviceInfo()), 200);

  ASSERT_EQ(code(addComponent("temperatura", "temperature.v1.0")), 201);
  ASSERT_TRUE(isSensorRegistered("temperatura"));
  const std::int64_t start = getCurrentTimeInSeconds();
  EXPECT_EQ(code(submitData("temperatura", "21.5")), 201);
  awaitNextSecond();
  EXPECT_EQ(code(submitDataWithLoc("temperatura", "22", "45.1", "9.2", std::nullopt)), 201);
  // This window is in whole seconds and a second wider at both ends, so readings on its edges are
  // included whatever the service does with the bounds.
  auto window = createRetrieveDataObject(start - 1, getCurrentTimeInSeconds() + 1);
  addSensorName(addDeviceId(window.get(), "board 1/a"), "temperatura");
  // Both calls are made while the list is built, before the loop body runs. The two ways of
  // reading must each return both values.
  for (const auto& read : {retrieveData(window.get()), retrieveData2(window.get())}) {
    EXPECT_EQ(code(read), 200);
    EXPECT_NE(data(read).find("\"value\":\"21.5\""), std::string::npos) << data(read);
    EXPECT_NE(data(read).find("\"value\":\"22\""), std::string::npos) << data(read);
  }

  EXPECT_EQ(code(deleteComponent("temperatura")), 204);
  EXPECT_FALSE(isSensorRegistered("temperatura"));
  EXPECT_EQ(code(deleteADevice("board 1/a")), 204);
  // The user token is still held, so this 404 speaks of the device and not of a missing log-in.
  EXPECT_EQ(code(getOneDeviceInfo("board 1/a")), 404);

  // Activation by id needs neither a user token nor a held device: the board becomes the named device
  // of the account whose code it gives.
  configurations.deviceToken.reset();
  configurations.authorization_key.reset();
  // The code belongs to the second account, so the account id checked below can only come from
  // this activation, not from the one before.
  ASSERT_EQ(code(activateADevice2(spare_.activation_code, "board-2")), 201);
  EXPECT_EQ(configurations.device_id, "board-2");
  EXPECT_EQ(configurations.data_account_id, spare_.id);
  EXPECT_TRUE(isDeviceActivated());
}

TEST_F(LibraryAgainstDevcloud, CatalogRulesAndTheAlertsTheyRaise) {
  using namespace telora;
  ASSERT_EQ(code(getUserJwtToken(kUser, kPassword)), 200);
  ASSERT_TRUE(storeDeviceCredentials(std::nullopt, std::nullopt, lab_.id, lab_.name));

  // The id used in the calls below is made of name and version: temperatura and 1.0 give
  // temperatura.v1.0.
  auto sensor =
      createComponentCatalogObject("temperatura", "1.0", "sensor", "Number", "float", "Degrees Celsius", "timeSeries");
  addMaxValue(addMinValue(sensor.get(), -150.0), 150.0);
  ASSERT_EQ(code(createAnComponentCatalog(sensor.get())), 201);
  EXPECT_EQ(code(createAnComponentCatalog(sensor.get())), 409) << "the same entry a second time";
  EXPECT_NE(data(listAllComponentCatalogs()).find("\"id\":\"temperatura.v1.0\""), std::string::npos);
  // cJSON prints a whole number without a decimal point, so 150.0 is looked for as 150.
  EXPECT_NE(data(getComponentCatalogDetails("temperatura.v1.0")).find("\"max\":150"), std::string::npos);
  // Only the display and, on the next line, the maximum are given; a change need not repeat the
  // whole entry.
  auto change = createComponentCatalogObject(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                             std::nullopt, "gauge");
  EXPECT_EQ(code(updateAnComponentCatalog(addMaxValue(change.get(), 85.5), "temperatura.v1.0")), 200);
  const std::string entry = data(getComponentCatalogDetails("temperatura.v1.0"));
  EXPECT_NE(entry.find("\"max\":85.5"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\"display\":\"gauge\""), std::string::npos) << entry;
  auto led = createComponentCatalogObject("led", "1.0", "actuator", "Boolean", "boolean", "state", "onoff");
  addCommandString(addCommandParams(led.get(), "on", "1"), "switch");
  EXPECT_EQ(code(createAnComponentCatalog(led.get())), 201);
  EXPECT_NE(data(getComponentCatalogDetails("led.v1.0")).find("\"commandString\":\"switch\""), std::string::npos);

  ASSERT_EQ(code(createADevice(createDeviceCreationObject("board-1", "gateway-1", "Lab board").get())), 201);
  ASSERT_EQ(code(activateADevice(lab_.activation_code)), 201);
  ASSERT_EQ(code(addComponent("temperatura", "temperatura.v1.0")), 201);

  // The rule of the gateway's rule workflow: warm readings of this board's sensor raise an alert.
  auto rule = createRuleObject();
  setRuleResetType(setRuleStatus(setRulePriority(setRuleName(rule.get(), "too warm"), "High"), "Active"), "Manual");
  auto mail = createRuleActionObject();
  addRuleActionObjTarget(setRuleActionObjType(mail.get(), "mail"), kUser);
  setRuleActions(addRulePopulationId(rule.get(), "board-1"), mail);
  auto warm = createRuleConditionValuesObject();
  addConditionComponent(addConditionComponent(warm.get(), "dataType", "Number"), "name", "temperatura");
  // The condition reads: value above 30. That makes 21 quiet and 35.5 an alert in the readings
  // sent below.
  setConditionOperator(addConditionValues(setConditionType(warm.get(), "basic"), "30"), ">");
  addRuleConditionValues(setRuleConditionOp(rule.get(), "OR"), warm);
  const std::optional<std::string> created = createAnRule(rule.get());
  ASSERT_EQ(code(created), 201) << data(created);
  const std::string rule_id = dataText(created, "id");
  EXPECT_NE(data(getListOfRules()).find(rule_id), std::string::npos);
  // The same object is sent again, with the description added, under the id the service gave the
  // rule.
  setRuleDescription(rule.get(), "readings above 30 degrees");
  EXPECT_EQ(code(updateAnRule(rule.get(), rule_id)), 200);
  EXPECT_EQ(dataText(getOneRuleInformation(rule_id), "description"), "readings above 30 degrees");
  EXPECT_EQ(code(updateStatusOfARule(rule_id, "Active")), 200);

  const std::optional<std::string> draft = createARuleAsDraft("later");
  ASSERT_EQ(code(draft), 201);
  EXPECT_EQ(code(deleteADraftRule(dataText(draft, "id"))), 204);
  EXPECT_EQ(code(deleteADraftRule(rule_id)), 409) << "only a draft can be deleted";

  EXPECT_EQ(code(submitData("temperatura", "21")), 201);
  EXPECT_EQ(data(getListOfAlerts()), "[]") << "a reading that does not meet the condition";
  EXPECT_EQ(code(submitData("temperatura", "35.5")), 201);
  // Read straight after the submission, with no wait, so the service must have judged the rule
  // before it answered.
  const std::optional<std::string> alerts = getListOfAlerts();
  ASSERT_EQ(dataText(alerts, "ruleId"), rule_id) << data(alerts);
  const std::string alert_id = dataText(alerts, "alertId");
  EXPECT_EQ(dataText(getAlertInformation(alert_id), "status"), "New");
  // The time is in milliseconds here, hence the factor. The quotes in the text test the escaping
  // in both directions.
  EXPECT_EQ(code(addCommentToAlert(alert_id, kUser, getCurrentTimeInSeconds() * 1000, "fan \"B\" restarted")), 201);
  EXPECT_EQ(code(updateAlertStatus(alert_id, "Open")), 200);
  const std::optional<std::string> open = getAlertInformation(alert_id);
  EXPECT_EQ(dataText(open, "status"), "Open");
  // The data is printed as JSON again, so the quotes inside the comment appear with a backslash
  // before them.
  EXPECT_NE(data(open).find("\"text\":\"fan \\\"B\\\" restarted\""), std::string::npos) << data(open);
  EXPECT_EQ(code(resetAlert(alert_id)), 200);
  EXPECT_EQ(dataText(getAlertInformation(alert_id), "status"), "Closed");
  EXPECT_EQ(code(updateAlertStatus(alert_id, "Unknown")), 400);
}

}  // namespace
