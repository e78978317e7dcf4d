// Alert operations, through the recording server.
#include <gtest/gtest.h>

#include "alert_management.h"
#include "fixture.h"

namespace telora::testing {
namespace {

// Checks the requests and refusals of the alert operations. SetUp loads URL templates with
// placeholders for the alert id and the status, and sets a token in the global configurations; the
// tests then make calls and compare what was sent or what was reported as an error. To provoke a
// refusal they take something away first, be it the token, an argument, a placeholder or a whole
// template, or pass a text that cannot be used.
class AlertTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    reconfigure(templates());
    configurations.authorization_key = "user-token";
  }
  // Kept apart from SetUp so that a test can take the same map, alter one entry and load it again.
  static std::map<std::string, std::string> templates() {
    std::map<std::string, std::string> t = defaultTemplates();
    t["alert_management/get_alert_information"] = "/alerts/{alert_id}";
    t["alert_management/reset_alert"] = "/alerts/{alert_id}/reset";
    t["alert_management/update_alert_status"] = "/alerts/{alert_id}/status/{status_name}";
    t["alert_management/add_comment_to_alert"] = "/alerts/{alert_id}/comments";
    return t;
  }
};

TEST_F(AlertTest, MethodsTargetsHeadersAndBodies) {
  // The id and the status each fill one path segment, so a/1 is sent as a%2F1 and the space in "In
  // progress" as %20. Timestamps are signed 64-bit numbers: -5, 0 and INT64_MAX must arrive digit
  // for digit. An empty comment text is sent, whereas a missing one is refused.
  const std::vector<RequestCase> cases{
      {"list", [] { return getListOfAlerts(); }, "GET", "/get_list_of_alerts", kUserAuthorization, ""},
      {"information", [] { return getAlertInformation("a1"); }, "GET", "/alerts/a1", kUserAuthorization, ""},
      {"reset", [] { return resetAlert("a1"); }, "PUT", "/alerts/a1/reset", kBothHeaders, ""},
      {"status", [] { return updateAlertStatus("a1", "Closed"); }, "PUT", "/alerts/a1/status/Closed", kBothHeaders, ""},
      {"status encoded", [] { return updateAlertStatus("a/1", "In progress"); }, "PUT",
       "/alerts/a%2F1/status/In%20progress", kBothHeaders, ""},
      {"comment", [] { return addCommentToAlert("a", "u", 1400000000, "c"); }, "POST", "/alerts/a/comments",
       kBothHeaders, R"([{"user":"u","timestamp":1400000000,"text":"c"}])"},
      {"comment escaped", [] { return addCommentToAlert("a", "u", -5, "say \"hi\"\n"); }, "POST", "/alerts/a/comments",
       kBothHeaders, R"([{"user":"u","timestamp":-5,"text":"say \"hi\"\n"}])"},
      {"comment empty", [] { return addCommentToAlert("a", "u", 0, ""); }, "POST", "/alerts/a/comments", kBothHeaders,
       R"([{"user":"u","timestamp":0,"text":""}])"},
      {"comment latest time", [] { return addCommentToAlert("a", "u", INT64_MAX, "c"); }, "POST", "/alerts/a/comments",
       kBothHeaders, R"([{"user":"u","timestamp":9223372036854775807,"text":"c"}])"},
  };
  // The result carries the answer's status as code and its JSON as data.
  expectRequests(cases, R"({"code":200,"data":{"ok":true}})", Answer::json(200, R"({"ok":true})"));
}

TEST_F(AlertTest, Refusals) {
  struct Case {
    bool token;
    Call call;
    const char* message;
  };
  // Rows with several missing arguments fix the order of the checks, with the token first. "." and
  // ".." are refused like an empty id because URL resolution removes such segments:
  // /alerts/../comments would mean /comments. In the last row, \xE9 opens a three-byte UTF-8
  // sequence that the text does not complete.
  const Case cases[] = {
      {false, [] { return getListOfAlerts(); }, "getListOfAlerts::Authorization Token not available\n"},
      {false, [] { return getAlertInformation(std::nullopt); },
       "getAlertInformation::Authorization Token not available\n"},
      {false, [] { return resetAlert(std::nullopt); }, "resetAlert::Authorization Token not available\n"},
      {false, [] { return updateAlertStatus(std::nullopt, std::nullopt); },
       "updateAlertStatus::Authorization Token not available\n"},
      {false, [] { return addCommentToAlert(std::nullopt, std::nullopt, 0, std::nullopt); },
       "addCommentToAlert::Authorization Token not available\n"},
      {true, [] { return getAlertInformation(std::nullopt); }, "getAlertInformation::Alert ID cannot be NULL\n"},
      {true, [] { return resetAlert(std::nullopt); }, "resetAlert::Alert ID cannot be NULL\n"},
      {true, [] { return updateAlertStatus(std::nullopt, "Closed"); }, "updateAlertStatus::Alert ID cannot be NULL\n"},
      {true, [] { return updateAlertStatus("a1", std::nullopt); }, "updateAlertStatus::Status Name cannot be NULL\n"},
      {true, [] { return addCommentToAlert(std::nullopt, "u", 0, "c"); },
       "addCommentToAlert::Alert ID cannot be NULL\n"},
      // The user and the comment are checked before the id goes into the URL.
      {true, [] { return addCommentToAlert(std::nullopt, std::nullopt, 0, "c"); },
       "addCommentToAlert::Mandatory parameters cannot be NULL\n"},
      {true, [] { return addCommentToAlert("..", "u", 0, "c"); }, "addCommentToAlert::Alert ID cannot be NULL\n"},
      {true, [] { return resetAlert("."); }, "resetAlert::Alert ID cannot be NULL\n"},
      {true, [] { return getAlertInformation(""); }, "getAlertInformation::Alert ID cannot be NULL\n"},
      {true, [] { return updateAlertStatus("..", "Closed"); }, "updateAlertStatus::Alert ID cannot be NULL\n"},
      {true, [] { return updateAlertStatus("a1", ""); }, "updateAlertStatus::Status Name cannot be NULL\n"},
      {true, [] { return updateAlertStatus("a1", ".."); }, "updateAlertStatus::Status Name cannot be NULL\n"},
      {true, [] { return addCommentToAlert("a1", std::nullopt, 0, "c"); },
       "addCommentToAlert::Mandatory parameters cannot be NULL\n"},
      {true, [] { return addCommentToAlert("a1", "u", 0, std::nullopt); },
       "addCommentToAlert::Mandatory parameters cannot be NULL\n"},
      {true, [] { return addCommentToAlert("a1", "u", 0, "caf\xE9"); }, "addCommentToAlert::Text is not valid UTF-8\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Set anew for each row, so a missing token does not carry over. OptionalText gives the two
    // branches a common type, which a string literal and nullopt lack.
    configurations.authorization_key = c.token ? OptionalText("user-token") : std::nullopt;
    EXPECT_EQ(refused(c.call), c.message);
  }
}

// Without the placeholder the URL could still be built but would lose the status, so the call has
// to fail.
TEST_F(AlertTest, StatusUpdateRefusesATemplateWithoutItsPlace) {
  std::map<std::string, std::string> t = templates();
  t["alert_management/update_alert_status"] = "/alerts/{alert_id}/status";
  reconfigure(t);
  // Set after the reload, as in SetUp, so that the template is the one thing left to refuse.
  configurations.authorization_key = "user-token";
  EXPECT_EQ(refused([] { return updateAlertStatus("a1", "Closed"); }),
            "updateAlertStatus::URL template has no {status_name} placeholder\n");
}

TEST_F(AlertTest, WithoutItsTemplateNothingIsSent) {
  // Token and arguments are valid, so both calls get as far as building the URL. That is why the
  // message carries prepareUrl's name and not the operation's.
  configurations.update_alert_status.reset();
  configurations.add_comment_to_alert.reset();
  EXPECT_EQ(refused([] { return updateAlertStatus("a1", "Closed"); }), "prepareUrl: Parameter cannot be NULL\n");
  EXPECT_EQ(refused([] { return addCommentToAlert("a1", "u", 0, "c"); }), "prepareUrl: Parameter cannot be NULL\n");
}

}  // namespace
}  // namespace telora::testing
