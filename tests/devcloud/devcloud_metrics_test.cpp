// devcloud's figures at GET /metrics: served only when asked for at start, without a token, in a text that
// Prometheus' own tools accept, and counting what was served.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "devcloud_fixture.h"
#include "metrics_check.h"

namespace devcloud_test {
namespace {

// The value of the sample line that begins with `series` (name and labels), or -1.
double sampleOf(const std::string& text, const std::string& series) {
  const std::string::size_type at = text.find("\n" + series + " ");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + series.size() + 2));
}

TEST_F(DevcloudTest, MetricsAreServedOnlyWhenAskedForAndCountWhatWasServed) {
  start();
  EXPECT_EQ(client_->send("GET", "https://" + client_->host() + "/metrics", "", std::nullopt).status, 404)
      << "not without --metrics";
  process_->stop();

  start({"--metrics"});
  const std::string metricsUrl = "https://" + client_->host() + "/metrics";
  Board board;
  ASSERT_NO_FATAL_FAILURE(enroll(board));
  for (int index = 0; index < 3; ++index) {
    ASSERT_EQ(submit(board, base_ + index, std::to_string(index)).status, 201);
  }
  ASSERT_EQ(submit(board, base_, "0").status, 201) << "sent again: stored once";
  ASSERT_EQ(submit(board, base_, "not a number").status, 400);
  const Reply first = client_->send("GET", metricsUrl, "", std::nullopt);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(metrics_check::problems(first.body, directory_.path()), "") << first.body;
  EXPECT_EQ(sampleOf(first.body, R"(devcloud_http_requests_total{route="submit_data",status="201"})"), 4) << first.body;
  EXPECT_EQ(sampleOf(first.body, R"(devcloud_http_requests_total{route="submit_data",status="400"})"), 1);
  EXPECT_EQ(sampleOf(first.body, "devcloud_submissions_stored_total"), 4);
  EXPECT_EQ(sampleOf(first.body, "devcloud_points_stored_total"), 3);
  EXPECT_GE(sampleOf(first.body, "devcloud_open_connections"), 1);
  EXPECT_GT(sampleOf(first.body, "devcloud_database_size_bytes"), 4096);
  EXPECT_GE(sampleOf(first.body, "devcloud_store_commit_group_writes_count"), 4);
  EXPECT_GE(sampleOf(first.body, R"(devcloud_http_request_duration_seconds_bucket{le="+Inf"})"), 10);
  // No label holds anything a client sent: an unknown path is "none", whatever it was.
  client_->send("GET", "https://" + client_->host() + "/v1/api/secret-token-in-a-path", "", std::nullopt);
  const Reply second = client_->send("GET", metricsUrl, "", std::nullopt);
  EXPECT_EQ(second.body.find("secret-token"), std::string::npos);
  EXPECT_EQ(sampleOf(second.body, R"(devcloud_http_requests_total{route="none",status="404"})"), 1);
  EXPECT_EQ(sampleOf(second.body, R"(devcloud_http_requests_total{route="metrics",status="200"})"), 1);
}

}  // namespace
}  // namespace devcloud_test
