// Submitting and retrieving measurements, through the recording server.
#include <gtest/gtest.h>

#include "data_api.h"
#include "device_management.h"
#include "fixture.h"
#include "microsecond_clock.h"

namespace telora::testing {
namespace {

// The last microsecond of second 1500000000. Code that rounded up would give 1500000001, and code
// that kept fractions would give 1500000000999 ms, so the expected 1500000000000 proves that the
// time is cut to whole seconds.
std::int64_t at1500000000() { return 1500000000LL * 1000000 + 999999; }

// Every test here starts with a frozen clock, all three credentials and one cached component,
// "temperatura" with id c1. These live in shared state such as `configurations`, so a test that
// takes something away changes what later calls in the same test see.
class DataTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    detail::setMicrosecondClock(at1500000000);
    holdCredentials();
    cacheSensorList("c1", "temperatura", "temperature.v1.0");
  }
  // Sets again each field that an `arrange` in this file resets. A new `arrange` that clears
  // another field needs that field restored here too, or the loss carries over into the following
  // cases.
  static void holdCredentials() {
    configurations.deviceToken = "device-token";
    configurations.authorization_key = "user-token";
    configurations.data_account_id = "a1";
  }
  // A call refused before anything is sent, after `arrange` took something from the held credentials.
  struct Case {
    std::function<void()> arrange;
    Call call;
    // Compared as a whole, so the prefix and the final newline are part of the expectation.
    const char* message;
  };
  // Taking the array by reference lets the compiler deduce its length, so a test passes its table
  // without a count.
  template <std::size_t N>
  void expectRefusals(const Case (&cases)[N]) {
    for (const Case& c : cases) {
      // The credentials come back before `arrange` runs. The other order would undo what the case
      // took away, and without this line one case's loss would decide the next case's message.
      holdCredentials();
      c.arrange();
      EXPECT_EQ(refused(c.call), c.message);
    }
  }
};

TEST_F(DataTest, SubmissionBodies) {
  // Hides the fixture's `Case` inside this test, because these calls succeed and are judged by
  // their body.
  struct Case {
    Call call;
    const char* body;
  };
  // "loc" needs both latitude and longitude: the last row has a height of "3" but no longitude,
  // and the whole location is dropped. Coordinates are copied as written, so "-12.5e1" does not
  // become -125, while the value stays a quoted string even when it looks like a number.
  const Case cases[] = {
      {[] { return submitData("temperatura", "21"); },
       R"({"on":1500000000000,"accountId":"a1","data":[{"componentId":"c1","on":1500000000000,"value":"21"}]})"},
      {[] { return submitDataWithLoc("temperatura", "21.5", "45.1", "9.2", std::nullopt); },
       R"({"on":1500000000000,"accountId":"a1","data":[{"componentId":"c1","on":1500000000000,"loc":[45.1,9.2],"value":"21.5"}]})"},
      {[] { return submitDataWithLoc("temperatura", "x", "45.1", "9.2", "-12.5e1"); },
       R"({"on":1500000000000,"accountId":"a1","data":[{"componentId":"c1","on":1500000000000,"loc":[45.1,9.2,-12.5e1],"value":"x"}]})"},
      {[] { return submitDataWithLoc("temperatura", "say \"hi\"", "45.1", std::nullopt, "3"); },
       R"({"on":1500000000000,"accountId":"a1","data":[{"componentId":"c1","on":1500000000000,"value":"say \"hi\""}]})"},
  };
  for (const Case& c : cases) {
    // The answer is queued before the call that will consume it.
    server().push(Answer::json(201, "{}"));
    EXPECT_EQ(c.call(), R"({"code":201,"data":{}})");
    const RecordedRequest request = lastRequest();
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/submit_data");
    // Submissions carry the device token although a user token is held as well.
    EXPECT_EQ(request.header("Authorization"), "Bearer device-token");
  }
}

TEST_F(DataTest, SubmissionPreconditions) {
  const auto noDeviceToken = [] { configurations.deviceToken.reset(); };
  // The first three rows all lack the device token, and only the third reports it: name is checked
  // first, then value, then token. "Temperatura" shows that the lookup is case-sensitive. Since
  // coordinates enter the body as plain text, "9.2],\"x\":[1" would close the array and add a
  // member if it were not checked to be a number.
  const Case cases[] = {
      {noDeviceToken, [] { return submitData(std::nullopt, "1"); }, "submitData::Component Name cannot be NULL\n"},
      {noDeviceToken, [] { return submitData("temperatura", std::nullopt); }, "submitData::Value cannot be NULL\n"},
      {noDeviceToken, [] { return submitData("temperatura", "1"); },
       "submitData::Device Authorization Token not available\n"},
      {[] {}, [] { return submitData("Temperatura", "1"); }, "submitData::Component is not registered\n"},
      {[] {}, [] { return submitDataWithLoc("temperatura", std::nullopt, std::nullopt, std::nullopt, std::nullopt); },
       "submitData::Value cannot be NULL\n"},
      {[] { configurations.data_account_id.reset(); }, [] { return submitData("temperatura", "1"); },
       "submitData::Account is NULL. Device appears to be unactivated\n"},
      {[] {}, [] { return submitDataWithLoc("temperatura", "1", "45.1", "9.2],\"x\":[1", std::nullopt); },
       "submitData::Location must be JSON numbers\n"},
      {[] {}, [] { return submitDataWithLoc("temperatura", "1", "45.1", "9.2", "high"); },
       "submitData::Location must be JSON numbers\n"},
  };
  expectRefusals(cases);
}

TEST_F(DataTest, ReadingsKeepTheirOwnTimes) {
  // A second component lets one batch mix two ids.
  cacheSensorList("c2", "umidita", "humidity.v1.0");
  struct Case {
    Call call;
    const char* body;
  };
  const Case cases[] = {
      // A late reading is the submission it would have been, with its own millisecond time.
      {[] { return submitDataAt("temperatura", "21", 1499999999123); },
       R"({"on":1499999999123,"accountId":"a1","data":[{"componentId":"c1","on":1499999999123,"value":"21"}]})"},
      {[] {
         // The readings keep their order and their own times, and the outer "on" is 3002, the time
         // of the last reading, which is also the latest. The frozen clock does not appear in the
         // body.
         return submitDataBatch({{"temperatura", "-5", 1000}, {"umidita", "40", 2001}, {"temperatura", "a\"b", 3002}});
       },
       R"({"on":3002,"accountId":"a1","data":[{"componentId":"c1","on":1000,"value":"-5"},)"
       R"({"componentId":"c2","on":2001,"value":"40"},{"componentId":"c1","on":3002,"value":"a\"b"}]})"},
  };
  for (const Case& c : cases) {
    server().push(Answer::json(201, "{}"));
    EXPECT_EQ(c.call(), R"({"code":201,"data":{}})");
    EXPECT_EQ(lastRequest().body, c.body);
    EXPECT_EQ(lastRequest().target, "/submit_data");
    EXPECT_EQ(lastRequest().header("Authorization"), "Bearer device-token");
  }
}

TEST_F(DataTest, BatchPreconditionsRefuseTheWholeBatch) {
  const Case cases[] = {
      {[] {},
       [] {
         // The first reading is valid, yet nothing is sent for it. The message names the unknown
         // component, which the single-reading call below does not do.
         return submitDataBatch({{"temperatura", "1", 1}, {"pressione", "2", 2}});
       },
       "submitData::Component is not registered: pressione\n"},
      {[] {}, [] { return submitDataBatch({}); }, "submitData::No readings to submit\n"},
      {[] { configurations.deviceToken.reset(); },
       [] {
         return submitDataBatch({{"temperatura", "1", 1}});
       },
       "submitData::Device Authorization Token not available\n"},
      {[] { configurations.data_account_id.reset(); },
       [] {
         return submitDataBatch({{"temperatura", "1", 1}});
       },
       "submitData::Account is NULL. Device appears to be unactivated\n"},
      {[] { configurations.deviceToken.reset(); }, [] { return submitDataAt(std::nullopt, "1", 1); },
       "submitData::Component Name cannot be NULL\n"},
      {[] {}, [] { return submitDataAt("temperatura", std::nullopt, 1); }, "submitData::Value cannot be NULL\n"},
      {[] {}, [] { return submitDataAt("pressione", "1", 1); }, "submitData::Component is not registered\n"},
  };
  expectRefusals(cases);
}

TEST_F(DataTest, RetrievalBodyIsTheSameForBothTokens) {
  std::unique_ptr<RetrieveData> query = createRetrieveDataObject(1500000000, 1500003600);
  // Each add function returns the query, so the innermost call runs first: d1, then c0, then the
  // name, which the cache turns into c1.
  addSensorName(addSensorId(addDeviceId(query.get(), "d1"), "c0"), "temperatura");
  // A name without a cached id adds no metric, and the two missing ids below add nothing either,
  // so none of the three shows up in the expected body.
  addSensorName(query.get(), "not cached");
  addDeviceId(query.get(), std::nullopt);
  addSensorId(query.get(), std::nullopt);
  retrieveData(query.get());
  retrieveData2(query.get());
  const std::vector<RecordedRequest> requests = server().requests();
  // Stops the test here if a request is missing, because the checks below index both entries.
  ASSERT_EQ(requests.size(), 2U);
  const char* body =
      R"({"from":1500000000000,"to":1500003600000,"targetFilter":{"deviceList":["d1"]},"metrics":[{"id":"c0","op":"none"},{"id":"c1","op":"none"}]})";
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.body, body);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/retrieve_data");
  }
  // The token is the only difference: the first call sends the user's, the second the device's.
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer user-token");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer device-token");

  server().clearRequests();
  // Seconds become milliseconds by a plain factor of 1000, also for zero and negative times: -5
  // gives -5000. A window that ends before it starts is sent as it is.
  std::unique_ptr<RetrieveData> edges = createRetrieveDataObject(0, -5);
  addSensorId(addDeviceId(addDeviceId(edges.get(), "d1"), "d2"), "c1");
  retrieveData(edges.get());
  EXPECT_EQ(lastRequest().body,
            R"({"from":0,"to":-5000,"targetFilter":{"deviceList":["d1","d2"]},"metrics":[{"id":"c1","op":"none"}]})");
}

TEST_F(DataTest, RetrievalPreconditions) {
  // Has a device but no metric, because the uncached name adds none.
  std::unique_ptr<RetrieveData> devices_only = createRetrieveDataObject(1, 2);
  addDeviceId(devices_only.get(), "d1");
  addSensorName(devices_only.get(), "not cached");
  std::unique_ptr<RetrieveData> components_only = createRetrieveDataObject(1, 2);
  addSensorId(components_only.get(), "c1");
  // 2^62 seconds fits in 64 bits, but 1000 times as many milliseconds does not, so the query must
  // be refused before it is converted.
  std::unique_ptr<RetrieveData> huge = createRetrieveDataObject(1LL << 62, 2);
  addSensorId(addDeviceId(huge.get(), "d1"), "c1");
  // The first two rows use a query that also lacks a component, which shows that the token is
  // checked before the contents. A null query is reported like one without a device. The lambdas
  // refer to the local queries, which outlive the table.
  const Case cases[] = {
      {[] { configurations.authorization_key.reset(); }, [&] { return retrieveData(devices_only.get()); },
       "retrieveData::Authorization Token not available\n"},
      {[] { configurations.deviceToken.reset(); }, [&] { return retrieveData2(devices_only.get()); },
       "retrieveData::Device Token not available\n"},
      {[] {}, [&] { return retrieveData(devices_only.get()); }, "retrieveData::Component ID cannot be NULL\n"},
      {[] {}, [&] { return retrieveData2(components_only.get()); }, "retrieveData::Device ID cannot be NULL\n"},
      {[] {}, [] { return retrieveData(nullptr); }, "retrieveData::Device ID cannot be NULL\n"},
      {[] {}, [&] { return retrieveData(huge.get()); }, "retrieveData::Time window out of range\n"},
  };
  expectRefusals(cases);
}

TEST_F(DataTest, TheClockGivesWholeSeconds) {
  EXPECT_EQ(getCurrentTimeInSeconds(), 1500000000);
  // A null clock brings back the real time, which the comparison with `std::time` relies on.
  detail::setMicrosecondClock(nullptr);
  const std::int64_t now = getCurrentTimeInSeconds();
  // The two clocks are read one after the other and a second may tick over in between, hence the
  // tolerance.
  EXPECT_NEAR(static_cast<double>(now), static_cast<double>(std::time(nullptr)), 2.0);
}

}  // namespace
}  // namespace telora::testing
