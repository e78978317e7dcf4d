// The library's data queries, accounts, users and invitations against a real devcloud: the answers
// agree with what was sent before (readings, names, roles, passwords, invitations).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "account_management.h"
#include "advanced_data_inquiry.h"
#include "aggregated_report_interface.h"
#include "authorization.h"
#include "data_api.h"
#include "devcloud_harness.h"
#include "device_management.h"
#include "device_token.h"
#include "invitation_management.h"
#include "road_support.h"
#include "telora.h"
#include "user_management.h"

namespace {

using namespace road_test;
using devcloud_test::DevcloudProcess;
using devcloud_test::Json;
using devcloud_test::TemporaryDirectory;

// Plain substring search. The tests run it on the envelope's data reprinted without blanks, so an
// expected fragment must match the order of the members and the compact form exactly.
bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Gives each test its own temporary directory, devcloud process and freshly reset library. A test
// body starts logged in as the provisioned user, with the Lab account stored but no device
// created.
class FamiliesAgainstDevcloud : public ::testing::Test {
 protected:
  void SetUp() override {
    // The user comes before the account because the next command names it. provision waits for
    // each run to end, so both are in place when the server process starts.
    provision(directory_.path(), std::string("--add-user ") + kUser, kPassword);
    const Json account(cJSON_Parse(
        provision(directory_.path(), "--add-account " + std::string(kUser) + " --account-name Lab").c_str()));
    lab_id_ = devcloud_test::text(account.get(), "id");
    lab_code_ = devcloud_test::text(account.get(), "activationCode");
    process_ = std::make_unique<DevcloudProcess>(directory_.path());
    // The old working directory is kept for TearDown. The switch happens before telora_init, so
    // relative paths the library uses from then on resolve inside the temporary directory.
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(directory_.path());
    telora::configurations = telora::Configurations{};
    telora::sensorsList.clear();
    telora::telora_init();
    ASSERT_EQ(code(telora::getUserJwtToken(kUser, kPassword)), 200);
    ASSERT_TRUE(telora::storeDeviceCredentials(std::nullopt, std::nullopt, lab_id_, "Lab"));
  }
  void TearDown() override {
    telora::telora_cleanup();
    std::filesystem::current_path(previous_);
    EXPECT_EQ(process_->stop(), 0);
  }
  // The reset token of the newest password-reset message devcloud dropped, or "".
  std::string resetToken() const {
    // Paths are compared as text, so the newest message is the one whose file name sorts last.
    // With an empty directory the path stays empty, the stream yields nothing and the parse gives
    // null; a missing directory makes the iterator throw.
    std::string newest;
    for (const auto& entry : std::filesystem::directory_iterator(directory_.path() + "/data/mail")) {
      newest = std::max(newest, entry.path().string());
    }
    std::ifstream file(newest);
    std::stringstream content;
    content << file.rdbuf();
    const Json mail(cJSON_Parse(content.str().c_str()));
    return devcloud_test::text(mail.get(), "token");
  }

  // Members are destroyed in reverse order, so the directory, declared first, outlasts the process
  // that works in it.
  TemporaryDirectory directory_;
  std::string lab_id_;
  std::string lab_code_;
  std::unique_ptr<DevcloudProcess> process_;
  std::filesystem::path previous_;
};

// Sends four readings, then asks for them as sorted rows, filtered rows, a bare count and an
// aggregated report. The inquiry object is reused, so each later query still carries the filters
// added before.
TEST_F(FamiliesAgainstDevcloud, InquiryAndReportMatchTheReadings) {
  using namespace telora;
  auto board = createDeviceCreationObject("board-1", "gateway-1", "Lab board");
  addTagInfo(board.get(), "lab");
  ASSERT_EQ(code(createADevice(board.get())), 201);
  ASSERT_EQ(code(activateADevice(lab_code_)), 201);
  ASSERT_EQ(code(addComponent("temperatura", "temperature.v1.0")), 201);
  const std::string cid = getSensorComponentId("temperatura").value_or("");
  const std::int64_t start = getCurrentTimeInSeconds();
  // Sent out of order, so sorting has something to prove. The later expectations follow from these
  // values: four readings, lowest 18, highest 22.5, and a sum of 84 that gives an average of 21.
  for (const char* value : {"21.5", "18", "22.5", "22"}) {
    if (std::string(value) != "21.5") awaitNextSecond();
    ASSERT_EQ(code(submitData("temperatura", value)), 201);
  }
  // The inquiry takes milliseconds while the clock helper gives seconds. The window is a second
  // wider on both sides: a start of 1000 gives 999000.
  const std::int64_t from = (start - 1) * 1000;
  const std::int64_t to = (getCurrentTimeInSeconds() + 1) * 1000;

  auto inquiry = createAdvancedDataInquiryObject();
  addComponentIds(addDeviceIds(addGatewayIds(inquiry.get(), "gateway-1"), "board-1"), cid);
  setEndTimestamp(setStartTimestamp(inquiry.get(), from), to);
  addSortInfo(inquiry.get(), "Value", "asc");
  auto tags = createAttributeFilterObject("Tags");
  addAttributeFilterValues(tags.get(), "lab");
  addDevCompAttributeFilter(inquiry.get(), tags);
  std::optional<std::string> answer = advancedDataInquiry(inquiry.get());
  ASSERT_EQ(code(answer), 200) << data(answer);
  EXPECT_EQ(devcloud_test::number(cJSON_GetObjectItem(envelope(answer).get(), "data"), "rowCount"), 4);
  const std::string rows = data(answer);
  // The quotes make each search match a whole value. Only high needs its own check: a missing
  // value gives npos, the largest size, which already fails the comparison below for low or mid
  // but would pass for high.
  const std::size_t low = rows.find("\"18\""), mid = rows.find("\"21.5\""), high = rows.find("\"22.5\"");
  ASSERT_NE(high, std::string::npos) << rows;
  EXPECT_TRUE(low < mid && mid < high) << "sorted by value: " << rows;

  // The value filter and the row limit narrow the rows; count-only sends the count alone.
  auto twentyTwo = createAttributeFilterObject("value");
  addAttributeFilterValues(addAttributeFilterValues(twentyTwo.get(), "22"), "22.5");
  addValueFilter(inquiry.get(), twentyTwo);
  // Two readings pass the value filter, 22 and 22.5. With ascending order still set, a limit of
  // one leaves 22.
  setComponentRowLimit(inquiry.get(), 1);
  answer = advancedDataInquiry(inquiry.get());
  EXPECT_EQ(devcloud_test::number(cJSON_GetObjectItem(envelope(answer).get(), "data"), "rowCount"), 1) << data(answer);
  EXPECT_TRUE(holds(data(answer), "\"22\"")) << data(answer);
  setComponentRowLimit(setCountOnly(inquiry.get(), true), 0);
  answer = advancedDataInquiry(inquiry.get());
  EXPECT_EQ(devcloud_test::number(cJSON_GetObjectItem(envelope(answer).get(), "data"), "rowCount"), 2) << data(answer);
  EXPECT_FALSE(holds(data(answer), "samples"));
  // A tag no device has selects nothing.
  addAttributeFilterValues(tags.get(), "none");
  // This second tag filter joins the ones already in the object, and count-only is still on, so
  // the expected count falls from 2 to 0.
  auto other = createAttributeFilterObject("Tags");
  addAttributeFilterValues(other.get(), "elsewhere");
  addDevCompAttributeFilter(inquiry.get(), other);
  answer = advancedDataInquiry(inquiry.get());
  EXPECT_EQ(devcloud_test::number(cJSON_GetObjectItem(envelope(answer).get(), "data"), "rowCount"), 0) << data(answer);

  auto report = createAggregatedReportInterface();
  setReportEndTimestamp(setReportStartTimestamp(report.get(), from), to);
  for (const char* method : {"count", "min", "max", "average"}) {
    addAggregationMethods(report.get(), method);
  }
  addReportComponentIds(addReportDeviceIds(report.get(), "board-1"), cid);
  setLimit(setOffset(report.get(), 0), 10);
  addReportSortInfo(report.get(), "max", "desc");
  auto named = createAttributeFilterObject("deviceName");
  addAttributeFilterValues(named.get(), "Lab board");
  addFilters(report.get(), named);
  answer = aggregatedReportInterface(report.get());
  ASSERT_EQ(code(answer), 200) << data(answer);
  const Json parsed = envelope(answer);
  // The rows sit in a data array inside the envelope's own data member. row points into the tree
  // that parsed owns, so parsed has to stay alive while row is read.
  const cJSON* row = cJSON_GetArrayItem(cJSON_GetObjectItem(cJSON_GetObjectItem(parsed.get(), "data"), "data"), 0);
  ASSERT_NE(row, nullptr) << data(answer);
  EXPECT_EQ(devcloud_test::text(row, "componentId"), cid);
  EXPECT_EQ(devcloud_test::number(row, "count"), 4);
  EXPECT_EQ(devcloud_test::number(row, "min"), 18);
  EXPECT_EQ(devcloud_test::number(row, "max"), 22.5);
  EXPECT_EQ(devcloud_test::number(row, "average"), 21);

  // Counts the rows of the report rather than the readings: four readings of one component make
  // one row.
  setReportCountOnly(report.get(), true);
  answer = aggregatedReportInterface(report.get());
  EXPECT_EQ(devcloud_test::number(cJSON_GetObjectItem(envelope(answer).get(), "data"), "rowCount"), 1) << data(answer);
}

TEST_F(FamiliesAgainstDevcloud, AccountCreatedRenamedAndItsRenewedCodeActivatesADevice) {
  using namespace telora;
  std::optional<std::string> answer = createAnAccount("Greenhouse");
  ASSERT_EQ(code(answer), 201) << data(answer);
  const std::string id = dataText(answer, "id");
  EXPECT_EQ(configurations.data_account_id, id);
  EXPECT_EQ(configurations.data_account_name, "Greenhouse");
  EXPECT_EQ(code(createAnAccount("bad\x01name")), 400);
  EXPECT_EQ(configurations.data_account_id, id) << "an error answer leaves the account held";

  auto update = createUpdateUserAccountObject("Glasshouse");
  auto attributes = std::make_shared<KeyValueParams>(KeyValueParams{{"site", "north"}});
  setUpdateAccountAttributes(update.get(), attributes);
  setUpdateAccountDataRetention(update.get(), 30);
  // Added after the list was handed over. The answer is expected to hold both entries, so the
  // update object must share this list and not hold a copy taken earlier.
  attributes->push_back({"rows", "12"});
  ASSERT_EQ(code(updateAnAccount(update.get())), 200);
  answer = getAccountInformation();
  EXPECT_EQ(dataText(answer, "name"), "Glasshouse");
  EXPECT_TRUE(holds(data(answer), R"("data_retention":30)")) << data(answer);
  EXPECT_TRUE(holds(data(answer), R"("attributes":{"site":"north","rows":"12"})")) << data(answer);
  EXPECT_TRUE(holds(data(getUserAssociatedWithAccount()), R"("role":"admin")"));

  const std::string first = dataText(getAccountActivationCode(), "activationCode");
  answer = renewActivationCode();
  ASSERT_EQ(code(answer), 200);
  const std::string renewed = dataText(answer, "activationCode");
  ASSERT_FALSE(renewed.empty());
  EXPECT_NE(renewed, first);
  EXPECT_EQ(dataText(getAccountActivationCode(), "activationCode"), renewed);

  ASSERT_EQ(code(createADevice(createDeviceCreationObject("greenhouse-1", "gateway-1", "Greenhouse board").get())),
            201);
  EXPECT_EQ(code(activateADevice(first)), 400) << "the code before the renewal is void";
  ASSERT_EQ(code(activateADevice(renewed)), 201);
  EXPECT_TRUE(isDeviceActivated());
  EXPECT_EQ(configurations.data_account_id, id);

  EXPECT_EQ(code(deleteAnAccount()), 204);
  EXPECT_EQ(code(getAccountInformation()), 404);
  EXPECT_EQ(configurations.data_account_id, id);
}

TEST_F(FamiliesAgainstDevcloud, UserGivenARoleChangesAndResetsItsPassword) {
  using namespace telora;
  const char email[] = "new.user@telora.test";
  // The quotes in the password have to survive the JSON body; the log-in below repeats them
  // exactly.
  std::optional<std::string> answer = createAnUser(email, "first \"password\"", true);
  ASSERT_EQ(code(answer), 201) << data(answer);
  const std::string user = dataText(answer, "id");
  EXPECT_EQ(code(createAnUser(email, "again", true)), 409);

  // Still sent with the first user's token. No account is named, so the one held by the library is
  // meant, and false gives the role user checked next.
  ASSERT_EQ(code(addAnUserToAccount(std::nullopt, user, false)), 200);
  EXPECT_TRUE(holds(data(getUserAssociatedWithAccount()), "\"email\":\"new.user@telora.test\",\"role\":\"user\""));

  // From here on the library holds the new user's token and id, which is why the calls below can
  // leave out the user id.
  ASSERT_EQ(code(getUserJwtToken(email, "first \"password\"")), 200);
  EXPECT_EQ(configurations.user_account_id, user);
  const KeyValueParams phone{{"phone", "123"}};
  EXPECT_EQ(code(updateUserAttributes(std::nullopt, &phone)), 200);
  EXPECT_EQ(code(acceptTermsAndConditions(std::nullopt, false)), 200);
  answer = getUserInformation(std::nullopt);
  EXPECT_TRUE(holds(data(answer), R"("termsAndConditions":false,"attributes":{"phone":"123"})")) << data(answer);
  EXPECT_TRUE(holds(data(answer), "\"role\":\"user\"")) << data(answer);

  // A refused change must leave the password alone, as the next line still uses the first one.
  EXPECT_EQ(code(changePassword(email, "wrong", "second")), 400);
  ASSERT_EQ(code(changePassword(email, "first \"password\"", "second password")), 200);
  EXPECT_EQ(code(getUserJwtToken(email, "first \"password\"")), 401);
  ASSERT_EQ(code(getUserJwtToken(email, "second password")), 200);

  ASSERT_EQ(code(requestChangePassword(email)), 200);
  const std::string token = resetToken();
  ASSERT_FALSE(token.empty());
  // A wrong token is refused without using up the real one, which the next line redeems.
  EXPECT_EQ(code(updateForgotPassword("not-the-token", "third password")), 400);
  ASSERT_EQ(code(updateForgotPassword(token, "third password")), 200);
  EXPECT_EQ(code(getUserJwtToken(email, "second password")), 401);
  ASSERT_EQ(code(getUserJwtToken(email, "third password")), 200);

  EXPECT_EQ(code(deleteAUser(std::nullopt)), 204);
  EXPECT_EQ(code(getUserJwtToken(email, "third password")), 401);
}

TEST_F(FamiliesAgainstDevcloud, InvitationCreatedListedByAddressAndDeleted) {
  using namespace telora;
  // The plus sign is reserved in URLs, so looking up and deleting by address only work if it
  // reaches the service unchanged.
  const char guest[] = "guest+lab@telora.test";
  ASSERT_EQ(code(createInvitation(guest)), 201);
  EXPECT_EQ(code(createInvitation(guest)), 409);
  ASSERT_EQ(code(createInvitation("other@telora.test")), 201);
  EXPECT_TRUE(holds(data(getListOfInvitation()), "other@telora.test"));

  std::optional<std::string> answer = getInvitationListSendToSpecificUser(guest);
  ASSERT_EQ(code(answer), 200);
  EXPECT_TRUE(holds(data(answer), guest)) << data(answer);
  EXPECT_FALSE(holds(data(answer), "other@telora.test")) << data(answer);

  EXPECT_EQ(code(deleteInvitation(guest)), 204);
  EXPECT_EQ(data(getInvitationListSendToSpecificUser(guest)), "[]");
  EXPECT_TRUE(holds(data(getListOfInvitation()), "other@telora.test"));
  EXPECT_EQ(code(deleteInvitation(guest)), 404);
}

}  // namespace
