// What keeps a board going for months: the clock it trusts, and the figures it gives in Prometheus' format.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "../board/temp_dir.h"
#include "clock.h"
#include "metrics_check.h"
#include "metrics_text.h"

namespace skyrelay {
namespace {

using namespace std::chrono_literals;

// Checks the clock and metrics code without waiting for real time to pass. The clock tests hand a
// TrustedClock made-up pairs of wall and steady time and look at what each take returns and what
// it logs, and another test stores the newest reading time in a file and reads it back. The
// metrics tests compare the rendered text exactly, pass the same text to an independent check, and
// then look at how the file on disk is replaced.
constexpr std::int64_t HOUR_MS = 3600 * 1000;

// Gives each test a fresh time base and two log lists. The clocks it makes write into those lists
// by reference, so a clock must not outlive the fixture.
class TrustedClockTest : public ::testing::Test {
 protected:
  TrustedClock make(std::int64_t newest_ms, bool waitForSync = false) {
    return TrustedClock(
        newest_ms, waitForSync, [&](std::string_view line) { info_.emplace_back(line); },
        [&](std::string_view line) { warnings_.emplace_back(line); });
  }
  // The clocks `seconds` after the start, the wall clock `off_ms` from the true time.
  ClockReading at(int seconds, std::int64_t off_ms = 0, bool synchronized = true) const {
    // Only the wall clock takes the offset; the steady clock advances by the true seconds. With an
    // offset of -HOUR_MS, second 2 reads an hour early on the wall but exactly 2 s after the start
    // on the steady clock.
    return {trueStart_ + seconds * 1000 + off_ms, monotonicStart_ + std::chrono::seconds(seconds), synchronized};
  }
  // Thirty days past the build time, so a wall clock set an hour back is still later than the
  // build and only the newest stored reading can show it wrong.
  std::int64_t trueStart_ = buildTimeMs() + 30LL * 24 * HOUR_MS;
  std::chrono::steady_clock::time_point monotonicStart_ = std::chrono::steady_clock::now();
  std::vector<std::string> info_;
  std::vector<std::string> warnings_;
};

// A board that boots an hour behind its newest stored reading: nothing is stamped until the clock is right,
// then every held reading gets the time it was really taken; the log says when it was found wrong and when
// it came right, once each.
TEST_F(TrustedClockTest, ReadingsTakenWhileTheClockIsBehindAreStampedWhenItIsRight) {
  TrustedClock clock = make(trueStart_ - 1000);
  for (int second = 0; second < 3; ++second) {
    // An empty result means the reading was held; the clock keeps it and returns it from a later
    // take.
    EXPECT_TRUE(clock.take("temperatura", std::to_string(second), at(second, -HOUR_MS)).empty());
  }
  EXPECT_TRUE(clock.wrong());
  EXPECT_EQ(clock.held(), 3U);
  // Three held readings but a single warning, carrying the wall time of the first of them.
  ASSERT_EQ(warnings_.size(), 1U);
  EXPECT_EQ(warnings_[0], "the clock reads " + utcText(trueStart_ - HOUR_MS) +
                              ", earlier than the newest reading already stored (" + utcText(trueStart_ - 1000) +
                              "): readings are held and stamped once it is right");
  const std::vector<StampedReading> ready = clock.take("temperatura", "3", at(3));
  // The three held readings come out ahead of the new one, oldest first. An ASSERT, because the
  // loop below indexes four elements.
  ASSERT_EQ(ready.size(), 4U);
  for (int second = 0; second < 4; ++second) {
    EXPECT_EQ(ready[second].value, std::to_string(second));
    // Worked back from the moment the clock came right: reading 0 was taken 3 s earlier on the
    // steady clock, so it gets trueStart_ + 3000 - 3000, not its wall time of an hour before.
    EXPECT_EQ(ready[second].time_ms, trueStart_ + second * 1000);
  }
  EXPECT_FALSE(clock.wrong());
  EXPECT_EQ(clock.newestMs(), trueStart_ + 3000);
  ASSERT_EQ(info_.size(), 1U);
  EXPECT_EQ(info_[0], "the clock is right again (" + utcText(trueStart_ + 3000) +
                          ") after 3 s: 3 readings held are stamped with the time since each was taken");
  // The held readings were handed out once, so this take gives just its own reading.
  EXPECT_EQ(clock.take("temperatura", "4", at(4)).at(0).time_ms, trueStart_ + 4000);
}

// What counts as plainly wrong, and the kernel's word when it is asked for.
TEST_F(TrustedClockTest, WhatCountsAsWrong) {
  struct Case {
    const char* what;
    std::int64_t newest_ms;
    bool waitForSync;
    ClockReading now;
    bool held;
  };
  // A newest time of 0 stands for nothing stored yet. The 1970 case is held even so, and without
  // asking for synchronization, so the stored time is not the sole test of a clock.
  const Case cases[] = {
      {"a clock that reads on from the newest", trueStart_ - 1000, false, at(0), false},
      {"a clock behind the newest", trueStart_ + 1000, false, at(0), true},
      {"a clock of 1970 on a first boot", 0, false, ClockReading{5000, monotonicStart_, false}, true},
      {"not synchronized, not asked for", 0, false, at(0, 0, false), false},
      {"not synchronized, asked for", 0, true, at(0, 0, false), true},
      {"synchronized, asked for", 0, true, at(0, 0, true), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new clock for each case, so that no held reading carries over into the next.
    TrustedClock clock = make(c.newest_ms, c.waitForSync);
    EXPECT_EQ(clock.take("temperatura", "21", c.now).empty(), c.held);
  }
  TrustedClock clock = make(0, true);
  clock.take("temperatura", "21", at(0, 0, false));
  // The cases above logged into the same list, so the last entry is the one to compare.
  EXPECT_EQ(warnings_.back(),
            "the kernel does not report the clock synchronized: readings are held and stamped once it is right");
}

TEST(NewestTime, KeptInAPrivateFileAcrossRuns) {
  TempDir dir;
  const std::string path = dir.file(CLOCK_FILE_NAME);
  EXPECT_EQ(readNewestTime(path), 0) << "no file yet";
  // The value exceeds 32 bits and has a non-zero millisecond part, so a narrowed or rounded time
  // would not read back equal.
  ASSERT_TRUE(writeNewestTime(path, 1767225600123));
  EXPECT_EQ(readNewestTime(path), 1767225600123);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  // Well-formed JSON with text where a number belongs: the reader must fall back to 0, as with no
  // file.
  writeFile(path, "{\"newest_ms\": \"soon\"}");
  EXPECT_EQ(readNewestTime(path), 0) << "a file that says nothing usable is as none";
}

}  // namespace
}  // namespace skyrelay

namespace telora_metrics {
namespace {

TEST(MetricsText, FamiliesInTheTextFormatThatPrometheusToolsAccept) {
  MetricsText text;
  text.counter("skyrelay_readings_taken_total", "Readings the sensor gave.", 3);
  text.gauge("skyrelay_queue_oldest_age_seconds", "Age of the oldest reading waiting.", 1.5);
  // The label value holds quotes and a backslash, each of which must come out with a backslash
  // before it.
  text.counters("devcloud_requests_total", "Requests answered, by route and status.",
                {{{{"route", "/v1/api/\"data\"\\x"}, {"status", "201"}}, 7}});
  Histogram durations({0.01, 0.1, 1});
  // Buckets are cumulative: 0.005 falls under 0.01, both 0.05 under 0.1, and 5.0 above every
  // bound, giving 1, 3, 3 and 4 for +Inf, with a sum of 5.105.
  for (const double seconds : {0.005, 0.05, 0.05, 5.0}) {
    durations.observe(seconds);
  }
  // The line break in the help text must be written as a backslash and n, or the rest would start
  // a line of its own.
  text.histogram("skyrelay_cloud_request_duration_seconds", "Time a cloud request took.\nIn seconds.", durations);
  EXPECT_EQ(text.text(),
            "# HELP skyrelay_readings_taken_total Readings the sensor gave.\n"
            "# TYPE skyrelay_readings_taken_total counter\n"
            "skyrelay_readings_taken_total 3\n"
            "# HELP skyrelay_queue_oldest_age_seconds Age of the oldest reading waiting.\n"
            "# TYPE skyrelay_queue_oldest_age_seconds gauge\n"
            "skyrelay_queue_oldest_age_seconds 1.5\n"
            "# HELP devcloud_requests_total Requests answered, by route and status.\n"
            "# TYPE devcloud_requests_total counter\n"
            "devcloud_requests_total{route=\"/v1/api/\\\"data\\\"\\\\x\",status=\"201\"} 7\n"
            "# HELP skyrelay_cloud_request_duration_seconds Time a cloud request took.\\nIn seconds.\n"
            "# TYPE skyrelay_cloud_request_duration_seconds histogram\n"
            "skyrelay_cloud_request_duration_seconds_bucket{le=\"0.01\"} 1\n"
            "skyrelay_cloud_request_duration_seconds_bucket{le=\"0.1\"} 3\n"
            "skyrelay_cloud_request_duration_seconds_bucket{le=\"1\"} 3\n"
            "skyrelay_cloud_request_duration_seconds_bucket{le=\"+Inf\"} 4\n"
            "skyrelay_cloud_request_duration_seconds_sum 5.105\n"
            "skyrelay_cloud_request_duration_seconds_count 4\n");
  TempDir dir;
  EXPECT_EQ(metrics_check::problems(text.text(), dir.path().string()), "");
  // The checks catch what is wrong, so their silence above means something.
  EXPECT_NE(metrics_check::problems("skyrelay_readings counter 1\n", dir.path().string()), "");
}

// The file is replaced whole, readable by the collector, and a directory that is not there is said.
TEST(MetricsText, TheFileIsReplacedWhole) {
  TempDir dir;
  const std::string path = dir.file("skyrelay.prom");
  // An empty string means success; a failure returns the system's error text, as the last check
  // shows.
  EXPECT_EQ(replaceFile(path, "a 1\n"), "");
  // The second write goes over an existing file, and the old content must be gone, not appended
  // to.
  EXPECT_EQ(replaceFile(path, "a 2\n"), "");
  EXPECT_EQ(readFile(path), "a 2\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Readable by other users, unlike the clock's file with its 0600.
  EXPECT_EQ(info.st_mode & 0777, 0644U);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_EQ(replaceFile(dir.file("missing/skyrelay.prom"), "a 1\n"), "No such file or directory");
}

}  // namespace
}  // namespace telora_metrics
