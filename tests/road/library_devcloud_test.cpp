// The library against a real devcloud: every device, component and data operation, so the two agree on
// paths, bodies, tokens and answers (the recording-server suites pin the library's bytes; this one shows
// a service built from the same contract accepts them).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "authorization.h"
#include "data_api.h"
#include "devcloud_harness.h"
#include "device_management.h"
#include "device_token.h"
#include "telora.h"

namespace {

using devcloud_test::DevcloudProcess;
using devcloud_test::Json;
using devcloud_test::TemporaryDirectory;

const char kUser[] = "board@telora.test";
const char kPassword[] = "a long test password";

// Runs devcloud once in the data directory (provisioning options), feeding `input`; its standard output.
std::string provision(const std::string& directory, const std::string& options, const std::string& input = "") {
  const std::string command = std::string(DEVCLOUD_BINARY) + " --data " + directory + "/data " + options;
  std::FILE* pipe = ::popen(("printf '%s\\n' '" + input + "' | " + command).c_str(), "r");
  std::string output;
  char buffer[512];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    output += buffer;
  }
  EXPECT_EQ(pipe != nullptr ? ::pclose(pipe) : -1, 0) << command;
  return output;
}

struct Account {
  std::string id;
  std::string name;
  std::string activation_code;
};

Account addAccount(const std::string& directory, const std::string& name) {
  const Json account(
      cJSON_Parse(provision(directory, "--add-account " + std::string(kUser) + " --account-name " + name).c_str()));
  return {devcloud_test::text(account.get(), "id"), devcloud_test::text(account.get(), "name"),
          devcloud_test::text(account.get(), "activationCode")};
}

// The "code" of an envelope, and its "data".
int code(const std::optional<std::string>& envelope) {
  const Json parsed(cJSON_Parse(envelope.value_or("{}").c_str()));
  return static_cast<int>(devcloud_test::number(parsed.get(), "code"));
}
std::string data(const std::optional<std::string>& envelope) {
  const Json parsed(cJSON_Parse(envelope.value_or("{}").c_str()));
  const cJSON* item = cJSON_GetObjectItem(parsed.get(), "data");
  std::unique_ptr<char, decltype(&cJSON_free)> printed(item ? cJSON_PrintUnformatted(item) : nullptr, cJSON_free);
  return printed ? printed.get() : "";
}

class LibraryAgainstDevcloud : public ::testing::Test {
 protected:
  void SetUp() override {
    provision(directory_.path(), std::string("--add-user ") + kUser, kPassword);
    lab_ = addAccount(directory_.path(), "Lab");
    spare_ = addAccount(directory_.path(), "Spare");
    process_ = std::make_unique<DevcloudProcess>(directory_.path());
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(directory_.path());
    telora::configurations = telora::Configurations{};
    telora::sensorsList.clear();
    telora::telora_init();
  }
  void TearDown() override {
    telora::telora_cleanup();
    std::filesystem::current_path(previous_);
  }

  TemporaryDirectory directory_;
  Account lab_;
  Account spare_;
  std::unique_ptr<DevcloudProcess> process_;
  std::filesystem::path previous_;
};

TEST_F(LibraryAgainstDevcloud, EveryDeviceComponentAndDataOperation) {
  using namespace telora;
  ASSERT_EQ(code(getUserJwtToken(kUser, kPassword)), 200);
  ASSERT_EQ(configurations.user_account_id.has_value(), true);
  // The board takes the first account as its own; the log-in then keeps it fresh.
  ASSERT_TRUE(storeDeviceCredentials(std::nullopt, std::nullopt, lab_.id, lab_.name));

  auto board = createDeviceCreationObject("board 1/a", "gateway-1", "Lab board");
  addAttributesInfo(addLocInfo(addTagInfo(board.get(), "lab"), "45.1", "9.2", "120"), "floor", "2");
  ASSERT_EQ(code(createADevice(board.get())), 201);
  EXPECT_EQ(configurations.device_id, "board 1/a");
  EXPECT_EQ(code(createADevice(board.get())), 409) << "a second creation of the same id";

  EXPECT_NE(data(listAllDevices()).find("\"deviceId\":\"board 1/a\""), std::string::npos);
  EXPECT_NE(data(getOneDeviceInfo("board 1/a")).find("\"name\":\"Lab board\""), std::string::npos);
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
  EXPECT_EQ(code(submitDataWithLoc("temperatura", "22", "45.1", "9.2", std::nullopt)), 201);
  auto window = createRetrieveDataObject(start - 1, getCurrentTimeInSeconds() + 1);
  addSensorName(addDeviceId(window.get(), "board 1/a"), "temperatura");
  for (const auto& read : {retrieveData(window.get()), retrieveData2(window.get())}) {
    EXPECT_EQ(code(read), 200);
    EXPECT_NE(data(read).find("\"value\":\"21.5\""), std::string::npos) << data(read);
    EXPECT_NE(data(read).find("\"value\":\"22\""), std::string::npos) << data(read);
  }

  EXPECT_EQ(code(deleteComponent("temperatura")), 204);
  EXPECT_FALSE(isSensorRegistered("temperatura"));
  EXPECT_EQ(code(deleteADevice("board 1/a")), 204);
  EXPECT_EQ(code(getOneDeviceInfo("board 1/a")), 404);

  // Activation by id needs neither a user token nor a held device: the board becomes the named device
  // of the account whose code it gives.
  configurations.deviceToken.reset();
  configurations.authorization_key.reset();
  ASSERT_EQ(code(activateADevice2(spare_.activation_code, "board-2")), 201);
  EXPECT_EQ(configurations.device_id, "board-2");
  EXPECT_EQ(configurations.data_account_id, spare_.id);
  EXPECT_TRUE(isDeviceActivated());
}

}  // namespace
