// Delivery end to end: the program on the simulated board with a broker and devcloud behind a relay the test
// steers. Killed while a submission or its answer is held, killed at random moments, slowed down by a cloud
// that answers late, or writing to a full disk, the program still brings every reading it took to the cloud
// exactly once, with the time of its pass.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pending_file.h"
#include "reading_queue.h"
#include "skyrelay_fixture.h"
#include "small_disk.h"

namespace gateway_test {
namespace {

// A control file whose readings are first, first + 1, ... : the values tell which run took a reading and
// which of its passes.
std::string script(long first, long count = 400) {
  std::string text = R"({"temperature": [)";
  for (long value = first; value < first + count; ++value) {
    text += (value > first ? "," : "") + std::to_string(value);
  }
  return text + "]}";
}

class DeliveryTest : public ConnectedTest {
 protected:
  void SetUp() override {
    ConnectedTest::SetUp();
    relay_ = std::make_unique<Relay>(devcloud_->port());
    pointConfigAt(directory_.path(), relay_->port());
    started_ = telora::getCurrentTimeInSeconds();
  }

  // The newest reading in the program's queue; -1 when there is none or it cannot be read.
  long newestQueued() const {
    const auto readings = skyrelay::storedReadings(file("telora-store/"));
    return readings.empty() ? -1L : std::stol(readings.back().value);
  }

  // Kills the program at a moment, looked at with it stopped, when the newest reading it took is in its
  // queue, so that the kill cannot fall between the sensor and the queue. The readings it took.
  long killWithEveryReadingQueued(Program& program, long first) {
    long taken = -1;
    EXPECT_TRUE(waitUntil(
        [&] {
          if (!program.pause()) {
            return false;
          }
          const long readings = state().readings;
          if (readings > 0 && newestQueued() == first + readings - 1) {
            taken = readings;
            return true;
          }
          program.resume();
          return false;
        },
        20s));
    program.kill();
    return taken;
  }

  std::vector<StoredPoint> stored() const { return storedPoints(directory_.path(), started_); }

  // Runs the program until the cloud holds `count` readings, then ends it cleanly.
  void runUntilStored(std::size_t count, long first) {
    control(script(first));
    auto program = start(0);
    EXPECT_TRUE(waitUntil([&] { return stored().size() >= count + static_cast<std::size_t>(state().readings); }, 60s))
        << program->errors();
    program->stop();
  }

  std::unique_ptr<Relay> relay_;
  std::int64_t started_ = 0;
};

// The values first .. first + count - 1.
std::vector<std::string> run(long first, long count) {
  std::vector<std::string> values;
  for (long value = first; value < first + count; ++value) {
    values.push_back(std::to_string(value));
  }
  return values;
}

std::vector<std::string> joined(const std::vector<std::vector<std::string>>& runs) {
  std::vector<std::string> all;
  for (const auto& values : runs) {
    all.insert(all.end(), values.begin(), values.end());
  }
  return all;
}

// The kill tests run with the queue flushed every pass and with it flushed at most every 10 seconds: a kill
// of the program loses no reading either way (only a power cut may lose the last period's).
struct SyncCase {
  const char* name;
  const char* member;  // added to the settings
  long kills;          // of the random kills
};

void PrintTo(const SyncCase& c, std::ostream* out) { *out << c.name; }

class KillTest : public DeliveryTest, public ::testing::WithParamInterface<SyncCase> {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    if (*GetParam().member != '\0') {
      settings(withMembers(settingsText(broker_->port()), GetParam().member));
    }
  }
};

INSTANTIATE_TEST_SUITE_P(QueueSync, KillTest,
                         ::testing::Values(SyncCase{"EveryPass", "", 100},
                                           SyncCase{"Every10Seconds", R"("queue_sync": 10)", 50}),
                         [](const auto& info) { return std::string(info.param.name); });

// The relay holds the program's own reading on its way, and in another run the answer to a drain batch that
// devcloud has stored: killed each time, the program sends again what had no answer, and the cloud stores
// every reading once, in order, with the times of their passes.
TEST_P(KillTest, AKillWhileASubmissionOrItsAnswerIsHeldLosesNothingAndDoublesNothing) {
  control(script(1001));
  auto program = start(0);
  ASSERT_TRUE(waitForReadings(3)) << program->errors();
  relay_->mode(Relay::Mode::HoldRequests);
  ASSERT_TRUE(waitUntil([&] { return relay_->heldRequests() > 0; }, 20s)) << "no submission reached the relay";
  const long first = killWithEveryReadingQueued(*program, 1001);
  relay_->mode(Relay::Mode::Forward);

  control(script(2001));
  program = start(0);
  ASSERT_TRUE(waitForReadings(2)) << program->errors();
  relay_->mode(Relay::Mode::Refuse);
  ASSERT_TRUE(waitForReadings(3));
  const std::size_t before = stored().size();
  relay_->mode(Relay::Mode::HoldAnswers);
  ASSERT_TRUE(waitUntil([&] { return relay_->heldAnswers() > 0; }, 20s)) << "no answer came back";
  const long second = killWithEveryReadingQueued(*program, 2001);
  relay_->mode(Relay::Mode::Forward);
  EXPECT_GE(stored().size(), before + 4) << "devcloud stored a batch whose answer was held";

  control(script(3001));
  program = start(3);
  ASSERT_EQ(program->wait(60s), 0) << program->errors();
  const std::vector<StoredPoint> points = stored();
  EXPECT_EQ(valuesOf(points), joined({run(1001, first), run(2001, second), run(3001, 3)}));
  for (std::size_t i = 1; i < points.size(); ++i) {
    EXPECT_GT(points[i].time_ms, points[i - 1].time_ms) << "points " << i - 1 << " and " << i;
    if (points[i].value[0] == points[i - 1].value[0]) {
      // Passes of one run are a quarter of a second apart: each point keeps the time of its own.
      EXPECT_GE(points[i].time_ms - points[i - 1].time_ms, 150) << "points " << i - 1 << " and " << i;
    }
  }
}

// A TERM while a request hangs (the cloud took it and never answers, well within the library's deadlines):
// the program gives the request a few seconds and then ends anyway, and what it carried goes with the next
// run, once.
TEST_F(DeliveryTest, ATermWhileARequestHangsEndsTheProgramWithinSeconds) {
  control(script(1001));
  auto program = start(0);
  ASSERT_TRUE(waitForReadings(2)) << program->errors();
  relay_->mode(Relay::Mode::HoldRequests);
  ASSERT_TRUE(waitUntil([&] { return relay_->heldRequests() > 0; }, 20s));
  ASSERT_TRUE(waitForReadings(2)) << "the passes go on while the request hangs";
  const auto signalled = std::chrono::steady_clock::now();
  program->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 9s) << "the program waited on the cloud";
  const long first = state().readings;
  relay_->mode(Relay::Mode::Forward);
  control(script(2001));
  program = start(3);
  ASSERT_EQ(program->wait(60s), 0) << program->errors();
  EXPECT_EQ(valuesOf(stored()), joined({run(1001, first), run(2001, 3)}));
}

// At least a hundred kills at random moments, with the relay passing, holding or refusing at random: no
// reading is lost, none arrives twice. A kill can fall between the sensor and the queue, where the reading
// just read is not yet stored: only that one, the last of its run, may be missing.
TEST_P(KillTest, KilledAtRandomMomentsItLosesNoStoredReadingAndDoublesNone) {
  std::mt19937 random(std::random_device{}());
  const long KILLS = GetParam().kills;
  constexpr long EACH = 1000;  // values of run k are k * EACH + 1, k * EACH + 2, ...
  std::vector<long> taken;
  long justRead = 0;
  for (long kill = 1; kill <= KILLS; ++kill) {
    std::filesystem::remove(file("board-state.json"));
    control(script(kill * EACH + 1, EACH - 1));
    relay_->mode(Relay::Mode::Forward);
    auto program = start(0, Program::Errors::Pipe, "20");
    // Mostly in the main loop, now and then anywhere from the start on.
    if (random() % 5 != 0) {
      waitUntil([&] { return state().readings >= 1; }, 20s);
    }
    const Relay::Mode modes[] = {Relay::Mode::Forward, Relay::Mode::Forward, Relay::Mode::HoldRequests,
                                 Relay::Mode::HoldAnswers, Relay::Mode::Refuse};
    relay_->mode(modes[random() % 5]);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 600));
    program->kill();
    taken.push_back(std::max(state().readings, 0L));
  }
  relay_->mode(Relay::Mode::Forward);
  const long last = (KILLS + 1) * EACH + 1;
  control(script(last, EACH - 1));
  auto program = start(0, Program::Errors::Pipe, "20");
  ASSERT_TRUE(waitForReadings(3)) << program->errors();
  // Everything queued goes within a few passes, oldest first: once a reading of this run is stored and the
  // earlier runs' count holds still, the backlog is through (this run's own readings keep coming meanwhile,
  // so the total never holds still on a loaded machine). The program then ends cleanly.
  std::size_t earlier = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        std::size_t older = 0;
        bool current = false;
        for (const StoredPoint& point : stored()) {
          const bool ours = std::stol(point.value) / EACH == KILLS + 1;
          current = current || ours;
          older += ours ? 0 : 1;
        }
        const bool settled = current && older == earlier;
        earlier = older;
        return settled;
      },
      60s))
      << program->errors();
  program->stop();
  const long finalRun = state().readings;

  std::map<long, std::vector<long>> byRun;  // the stored readings of each run, in time order
  std::set<std::string> seen;
  for (const StoredPoint& point : stored()) {
    EXPECT_TRUE(seen.insert(point.value).second) << point.value << " stored twice";
    const long value = std::stol(point.value);
    byRun[value / EACH].push_back(value % EACH);
  }
  for (long kill = 1; kill <= KILLS; ++kill) {
    const std::vector<long>& got = byRun[kill];
    const long expected = taken[static_cast<std::size_t>(kill - 1)];
    // 1, 2, ... in order, and every reading taken but possibly the very last one.
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], static_cast<long>(i) + 1) << "run " << kill << ": out of order or a gap";
    }
    const long stored = static_cast<long>(got.size());
    EXPECT_TRUE(stored == expected || stored == expected - 1)
        << "run " << kill << ": " << expected << " readings taken, " << stored << " stored";
    justRead += stored == expected - 1 ? 1 : 0;
  }
  EXPECT_EQ(static_cast<long>(byRun[KILLS + 1].size()), finalRun) << "the clean run delivered everything";
  RecordProperty("KillsBetweenSensorAndQueue", static_cast<int>(justRead));
  EXPECT_LE(justRead, KILLS / 4) << "the window between the sensor and the queue is a small one";
}

// A cloud that answers 10 s late, with 200 readings waiting: the board still takes a reading every pass,
// the LED follows "LUCE" within 2 s both ways, and everything arrives once the cloud is fast again.
TEST_F(DeliveryTest, ACloudThatAnswersLateNeitherStopsTheReadingsNorTheLed) {
  {
    auto queue = skyrelay::ReadingQueue::open(file("telora-store/readings-queue.db"));
    ASSERT_NE(queue, nullptr);
    // Taken in the minute before, at ten a second.
    const std::int64_t earlier = (started_ - 50) * 1000;
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(queue->push("temperatura", std::to_string(501 + i), earlier + i * 100), 0U);
    }
  }
  control(script(1));
  auto program = start(0, Program::Errors::Terminal, "1");
  // Late answers only once start-up is over, before the sender begins.
  ASSERT_TRUE(waitUntil([&] { return !state().rows.empty() && state().rows[0] == visible("Sens. Temp"); }, 30s))
      << program->errors();
  relay_->answerDelay(10s);
  const auto slow = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitForReadings(2)) << program->errors();
  for (const auto& [payload, wanted] : std::vector<std::pair<const char*, int>>{{"ON", 1}, {"OFF", 0}}) {
    const int level = wanted;  // a plain variable: lambdas capture no structured binding in C++17
    ASSERT_TRUE(publish(*broker_, "LUCE", payload));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return state().gpioLevel == level; }, 10s)) << payload;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s) << "the LED followed " << payload << " late";
  }
  // Past the first late answer: the passes went on at their pace all along.
  ASSERT_TRUE(waitUntil([&] { return std::chrono::steady_clock::now() - slow > 13s; }, 20s));
  const long duringSlow = state().readings;
  EXPECT_GE(duringSlow, 11) << "readings were not taken while the cloud was slow";
  EXPECT_TRUE(waitUntil([&] { return state().rows.size() == 2 && state().rows[1] == visible("Cloud Error"); }, 5s));

  relay_->answerDelay(0ms);
  ASSERT_TRUE(waitUntil([&] { return stored().size() >= 200 + static_cast<std::size_t>(state().readings); }, 60s))
      << program->errors();
  program->stop();
  const long taken = state().readings;
  EXPECT_EQ(valuesOf(stored()), joined({run(501, 200), run(1, taken)}));
  // The simulator's screens show every scripted value, one a pass.
  const std::vector<Screen> screens = screensOf(program->errors());
  std::vector<Screen> readings;
  for (long value = 1; value <= taken; ++value) {
    readings.push_back(screen("Temp: " + std::to_string(value) + " \u00B0C", "", {}));
  }
  long shown = 0;
  for (const Screen& drawn : screens) {
    if (shown < taken && drawn.top == readings[static_cast<std::size_t>(shown)].top) {
      ++shown;
    }
  }
  EXPECT_EQ(shown, taken) << describe(screens);
}

// Readings refused while the disk is full wait in memory and are delivered once space comes back, in a run
// that fills the disk and in one that starts with it full.
TEST_F(DeliveryTest, ReadingsRefusedWhileTheDiskIsFullAreDeliveredOnceSpaceComesBack) {
  SmallDisk disk(file("telora-store"));
  if (!disk.mounted()) {
    GTEST_SKIP() << "a tmpfs cannot be mounted here (" << disk.why() << "): the full disk is not tried";
  }
  // The stores went under the mount: the library logs in again into them.
  const std::string full = "cannot store readings: No space left on device";
  control(script(1001));
  // Fast passes: the page of the pending file, allocated before the disk filled, takes about a hundred
  // readings before the queue file has to.
  auto program = start(0, Program::Errors::Pipe, "16");
  ASSERT_TRUE(waitForReadings(3)) << program->errors();
  disk.fill();
  relay_->mode(Relay::Mode::Refuse);
  ASSERT_TRUE(waitForReadings(4));
  ASSERT_TRUE(waitUntil([&] { return program->errors().find(full) != std::string::npos; }, 10s)) << program->errors();
  disk.empty();
  ASSERT_TRUE(waitUntil([&] { return program->errors().find("takes readings again") != std::string::npos; }, 10s))
      << program->errors();
  relay_->mode(Relay::Mode::Forward);
  ASSERT_TRUE(waitUntil([&] { return stored().size() >= static_cast<std::size_t>(state().readings); }, 30s));
  program->stop();
  const long first = state().readings;

  disk.fill();
  control(script(2001));
  // The first run's state file goes, so the readings counted are this run's own.
  std::filesystem::remove(file("board-state.json"));
  program = start(0);
  ASSERT_TRUE(waitForReadings(2)) << program->errors();
  EXPECT_NE(program->errors().find("No space left on device"), std::string::npos) << program->errors();
  relay_->mode(Relay::Mode::Refuse);
  ASSERT_TRUE(waitForReadings(3));
  disk.empty();
  ASSERT_TRUE(waitForReadings(2));
  relay_->mode(Relay::Mode::Forward);
  ASSERT_TRUE(waitUntil([&] { return stored().size() >= static_cast<std::size_t>(first + state().readings); }, 30s))
      << program->errors();
  program->stop();
  EXPECT_EQ(valuesOf(stored()), joined({run(1001, first), run(2001, state().readings)})) << program->errors();
}

}  // namespace
}  // namespace gateway_test
