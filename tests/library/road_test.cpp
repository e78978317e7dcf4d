// The road a board takes, end to end against scripted answers: log in, create and activate the device,
// register its sensor, submit a reading, and find everything again after a restart.
#include <gtest/gtest.h>

#include "authorization.h"
#include "data_api.h"
#include "device_management.h"
#include "fixture.h"
#include "microsecond_clock.h"

namespace telora::testing {
namespace {

std::int64_t fixedNow() { return 1700000000LL * 1000000; }

TEST_F(ServiceTest, TheBoardsRoadSurvivesARestart) {
  detail::setMicrosecondClock(fixedNow);
  server().push(Answer::json(200, R"({"token":"user-token"})"));
  server().push(Answer::json(200, R"({"payload":{"exp":"1800000000","sub":"user-1","accounts":[]}})"));
  server().push(Answer::json(201, R"({"status":"created","deviceId":"board-1"})"));
  server().push(Answer::json(201, R"({"deviceToken":"device-token","domainId":"acc-1"})"));
  server().push(Answer::json(201, R"({"cid":"cid-1","name":"temperatura","type":"temperature.v1.0"})"));
  server().push(Answer::json(201, "{}"));

  ASSERT_TRUE(getUserJwtToken("ann@example.com", "secret"));
  std::unique_ptr<DeviceCreationObj> board = createDeviceCreationObject("board-1", "board-1", "Board");
  ASSERT_EQ(createADevice(board.get()), R"({"code":201,"data":{"status":"created","deviceId":"board-1"}})");
  ASSERT_FALSE(isDeviceActivated());
  ASSERT_TRUE(activateADevice("ACT-1"));
  ASSERT_TRUE(isDeviceActivated());
  ASSERT_TRUE(addComponent("temperatura", "temperature.v1.0"));
  EXPECT_EQ(submitData("temperatura", "21.5"), R"({"code":201,"data":{}})");
  EXPECT_EQ(
      lastRequest().body,
      R"({"on":1700000000000,"accountId":"acc-1","data":[{"componentId":"cid-1","on":1700000000000,"value":"21.5"}]})");
  EXPECT_EQ(server().requests().size(), 6U);

  // A new start in the same directory finds token, device credentials and the component again.
  telora_cleanup();
  configurations = Configurations{};
  sensorsList.clear();
  telora_init();
  EXPECT_EQ(configurations.authorization_key, "user-token");
  EXPECT_EQ(configurations.user_account_id, "user-1");
  EXPECT_EQ(configurations.device_id, "board-1");
  EXPECT_EQ(configurations.deviceToken, "device-token");
  EXPECT_EQ(configurations.data_account_id, "acc-1");
  EXPECT_EQ(getSensorComponentId("temperatura"), "cid-1");
  server().push(Answer::json(201, "{}"));
  EXPECT_EQ(submitData("temperatura", "22"), R"({"code":201,"data":{}})");
}

}  // namespace
}  // namespace telora::testing
