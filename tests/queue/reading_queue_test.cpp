// The gateway's reading queue: durable order, batches, the cap, and what survives a restart.
#include "reading_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "../board/temp_dir.h"
#include "backlog.h"

namespace skyrelay {
namespace {

int modeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
}

std::vector<std::string> valuesOf(const std::vector<QueuedReading>& readings) {
  std::vector<std::string> values;
  for (const QueuedReading& reading : readings) {
    values.push_back(reading.value);
  }
  return values;
}

class ReadingQueueTest : public ::testing::Test {
 protected:
  std::unique_ptr<ReadingQueue> openQueue(std::size_t limit = DEFAULT_QUEUE_LIMIT) {
    return ReadingQueue::open(dir_.file(QUEUE_FILE_NAME), limit);
  }
  // Fills the queue with the values "0" to "count - 1", at times 1000 + i.
  static void fill(ReadingQueue& queue, int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(queue.push("temperatura", std::to_string(i), 1000 + i), 0U);
    }
  }
  TempDir dir_;
};

TEST_F(ReadingQueueTest, KeepsReadingsInOrderWithTheirTimesAcrossARestart) {
  {
    auto queue = openQueue();
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(queue->size(), 0U);
    EXPECT_TRUE(queue->oldest(10).empty());
    ASSERT_EQ(queue->push("temperatura", "-5", 1700000000123), 0U);
    ASSERT_EQ(queue->push("umidita", "it's \"40\"", 1700000001456), 0U);
  }
  EXPECT_EQ(modeOf(dir_.file(QUEUE_FILE_NAME)), 0600);
  auto reopened = openQueue();
  ASSERT_NE(reopened, nullptr);
  const std::vector<QueuedReading> readings = reopened->oldest(10);
  ASSERT_EQ(readings.size(), 2U);
  EXPECT_EQ(readings[0].component, "temperatura");
  EXPECT_EQ(readings[0].value, "-5");
  EXPECT_EQ(readings[0].time_ms, 1700000000123);
  EXPECT_EQ(readings[1].component, "umidita");
  EXPECT_EQ(readings[1].value, "it's \"40\"");
  EXPECT_EQ(readings[1].time_ms, 1700000001456);
  EXPECT_LT(readings[0].id, readings[1].id);
  // SQLite's companion files hold readings too.
  EXPECT_EQ(modeOf(dir_.file(std::string(QUEUE_FILE_NAME) + "-wal")), 0600);
}

TEST_F(ReadingQueueTest, AnOpenQueueFileIsMadePrivate) {
  writeFile(dir_.file(QUEUE_FILE_NAME), "");
  ::chmod(dir_.file(QUEUE_FILE_NAME).c_str(), 0644);
  ASSERT_NE(openQueue(), nullptr);
  EXPECT_EQ(modeOf(dir_.file(QUEUE_FILE_NAME)), 0600);
}

TEST_F(ReadingQueueTest, AFileThatIsNoQueueIsRefused) {
  writeFile(dir_.file(QUEUE_FILE_NAME), std::string(4096, 'x'));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(openQueue(), nullptr);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(QUEUE_FILE_NAME), std::string::npos);
  EXPECT_EQ(readFile(dir_.file(QUEUE_FILE_NAME)), std::string(4096, 'x'));
}

TEST_F(ReadingQueueTest, AMissingDirectoryIsRefusedSayingWhy) {
  const std::string path = dir_.file("no-such-store/") + QUEUE_FILE_NAME;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ReadingQueue::open(path), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "reading queue " + path + ": cannot be created: No such file or directory\n");
}

TEST_F(ReadingQueueTest, PastTheCapTheOldestAreDropped) {
  auto queue = openQueue(3);
  fill(*queue, 3);
  EXPECT_EQ(queue->push("temperatura", "3", 2000), 1U);
  EXPECT_EQ(queue->push("temperatura", "4", 2001), 1U);
  EXPECT_EQ(valuesOf(queue->oldest(10)), (std::vector<std::string>{"2", "3", "4"}));
  // A smaller cap after a restart trims at the next push.
  queue.reset();
  auto smaller = openQueue(1);
  EXPECT_EQ(smaller->push("temperatura", "5", 2002), 3U);
  EXPECT_EQ(valuesOf(smaller->oldest(10)), (std::vector<std::string>{"5"}));
}

TEST_F(ReadingQueueTest, DrainsOldestFirstInBatchesAndStopsAtAFailedOne) {
  struct Case {
    const char* name;
    int queued;
    std::vector<bool> answers;  // accepted or not, batch by batch; later batches are accepted
    std::vector<std::size_t> batch_sizes;
    std::size_t delivered;
    std::size_t left;
  };
  const std::vector<Case> cases = {
      {"empty queue", 0, {}, {}, 0, 0},
      {"all in three batches", 250, {}, {100, 100, 50}, 250, 0},
      {"exactly one batch", 100, {}, {100}, 100, 0},
      {"first batch refused", 150, {false}, {100}, 0, 150},
      {"second batch refused", 250, {true, false}, {100, 100}, 100, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto queue = ReadingQueue::open(dir.file(QUEUE_FILE_NAME));
    fill(*queue, c.queued);
    std::vector<std::size_t> sizes;
    int next_value = 0;
    const DrainOutcome outcome = drain(*queue, [&](const std::vector<QueuedReading>& batch) {
      const bool accepted = sizes.size() >= c.answers.size() || c.answers[sizes.size()];
      sizes.push_back(batch.size());
      for (const QueuedReading& reading : batch) {
        // Oldest first, each with the time it was queued with.
        EXPECT_EQ(reading.value, std::to_string(next_value));
        EXPECT_EQ(reading.time_ms, 1000 + next_value);
        ++next_value;
      }
      if (!accepted) {
        next_value -= static_cast<int>(batch.size());
      }
      return accepted;
    });
    EXPECT_EQ(sizes, c.batch_sizes);
    EXPECT_EQ(outcome.delivered, c.delivered);
    EXPECT_EQ(outcome.requests, c.batch_sizes.size());
    EXPECT_EQ(outcome.emptied, c.left == 0);
    EXPECT_EQ(queue->size(), c.left);
    if (c.left > 0) {
      // What was not delivered is still there, from the first reading of the refused batch on.
      EXPECT_EQ(queue->oldest(1)[0].value, std::to_string(c.delivered));
    }
  }
}

}  // namespace
}  // namespace skyrelay

namespace skyrelay {
namespace {

// What the gateway says while it keeps readings: once when the queue starts filling, and about drops once
// when they begin and then once every thousand, not at every pass of a long outage.
TEST(Backlog, SaysWhenItStartsFillingAndWhenItDrops) {
  TempDir dir;
  std::vector<std::string> lines;
  auto backlog = Backlog::open(dir.path().string() + "/", 2, [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_NE(backlog, nullptr);
  for (int i = 0; i < 2002; ++i) {
    backlog->keep("temperatura", std::to_string(i), 1000 + i);
  }
  EXPECT_EQ(backlog->waiting(), 2U);
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[0],
            "skyrelay: the cloud did not accept a reading; keeping readings in the reading queue until it does");
  EXPECT_EQ(lines[1],
            "skyrelay: the reading queue is full (2 readings): dropped the 1 oldest, 1 since it started filling");
  EXPECT_EQ(lines[2],
            "skyrelay: the reading queue is full (2 readings): dropped the 1 oldest, 1000 since it started filling");
  EXPECT_EQ(lines[3],
            "skyrelay: the reading queue is full (2 readings): dropped the 1 oldest, 2000 since it started filling");
}

}  // namespace
}  // namespace skyrelay
