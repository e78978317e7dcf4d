// The gateway's reading queue: durable order, batches, the cap, and what survives a restart.
#include "reading_queue.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../board/temp_dir.h"
#include "backlog.h"
#include "pending_file.h"
#include "sender.h"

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

// Runs statements on a database file directly, as something other than the queue would.
void onTheFile(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// The names in the directory that begin so.
std::vector<std::string> namesStarting(const std::filesystem::path& directory, const std::string& start) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    const bool log = name.size() > 4 && name.compare(name.size() - 4, 4, "-wal") == 0;
    if (name.rfind(start, 0) == 0 && !log) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A damaged queue file is moved aside whole, under a name that says so, and a new queue starts in its place
// at once, so readings are on the disk again: the line says what was wrong and how many readings went with
// it, and none of them is ever given out as a reading.
TEST_F(ReadingQueueTest, ADamagedFileIsMovedAsideAndANewQueueStarts) {
  struct Damage {
    const char* name;
    std::function<void(const std::string& path)> spoil;
    const char* said;
    const char* held;
  };
  const auto filled = [](const std::string& path, int count) {
    auto queue = ReadingQueue::open(path);
    ASSERT_NE(queue, nullptr);
    fill(*queue, count);
  };
  const std::vector<Damage> damages = {
      {"no database at all", [](const std::string& path) { writeFile(path, std::string(4096, 'x')); },
       "is damaged (file is not a database)", "the readings it held (how many cannot be read)"},
      {"cut short after a stop, within a page: its rows read back as zeros and nulls",
       [&](const std::string& path) {
         filled(path, 29);
         std::filesystem::resize_file(path, 6000);
       },
       "is damaged (the integrity check says: On tree page 2 cell 27: Rowid 0 out of order)",
       "the 29 readings it held"},
      {"cut short after a stop, at a page",
       [&](const std::string& path) {
         filled(path, 400);
         std::filesystem::resize_file(path, 4096);
       },
       "is damaged (database disk image is malformed)", "the readings it held (how many cannot be read)"},
      {"a page of readings overwritten",
       [&](const std::string& path) {
         filled(path, 400);
         std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(3 * 4096);
         file << std::string(4096, '\x7f');
       },
       "is damaged (", "the readings it held (how many cannot be read)"},
      {"rows that are no readings",
       [](const std::string& path) {
         onTheFile(path,
                   "CREATE TABLE readings (id INTEGER PRIMARY KEY, component TEXT, value TEXT, time_ms INTEGER);"
                   "INSERT INTO readings VALUES (0, NULL, NULL, NULL), (1, 'temperatura', '21', 1000), "
                   "(2, 'temperatura', NULL, 2000)");
       },
       "is damaged (2 rows are not a reading)", "the 3 readings it held"},
      {"a table of other columns",
       [](const std::string& path) {
         onTheFile(path,
                   "CREATE TABLE readings (id INTEGER PRIMARY KEY, text TEXT); INSERT INTO readings VALUES (1, 'x')");
       },
       "is damaged (its table of readings has the columns id, text)", "the 1 reading it held"},
  };
  int index = 0;
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    // Each case in a directory of its own.
    const std::filesystem::path directory = dir_.path() / std::to_string(++index);
    std::filesystem::create_directory(directory);
    const std::string path = (directory / QUEUE_FILE_NAME).string();
    damage.spoil(path);
    const std::string spoiled = readFile(path);
    std::string problem;
    std::string mended;
    auto queue = ReadingQueue::open(path, DEFAULT_QUEUE_LIMIT, &problem, &mended);
    ASSERT_NE(queue, nullptr) << problem;
    const std::vector<std::string> aside = namesStarting(directory, std::string(QUEUE_FILE_NAME) + ".corrupt-");
    ASSERT_EQ(aside.size(), 1U) << mended;
    EXPECT_TRUE(readFile((directory / aside[0]).string()) == spoiled) << "moved aside as it was";
    EXPECT_EQ(mended.rfind(damage.said, 0), 0U) << mended;
    EXPECT_NE(mended.find(": moved aside as " + (directory / aside[0]).string() + " with "), std::string::npos)
        << mended;
    EXPECT_NE(mended.find(std::string(damage.held) + ", lost; a new queue starts"), std::string::npos) << mended;
    EXPECT_EQ(queue->size(), 0U);
    EXPECT_TRUE(queue->oldest(1000).empty()) << "nothing of the damaged file is given out";
    ASSERT_EQ(queue->push("temperatura", "22", 5000), 0U) << "readings are on the disk again";
    queue.reset();
    mended.clear();
    auto again = ReadingQueue::open(path, DEFAULT_QUEUE_LIMIT, &problem, &mended);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(mended, "") << "the new queue is sound";
    EXPECT_EQ(valuesOf(again->oldest(10)), std::vector<std::string>{"22"});
  }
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

// A write removes what was delivered and stores what is new in one transaction: all of it or, when one
// part fails, none of it. The count is kept in memory and matches the file across a restart.
TEST_F(ReadingQueueTest, AWriteRemovesTheDeliveredAndStoresTheNewAllOrNothing) {
  auto queue = openQueue(4);
  fill(*queue, 3);  // ids 1 to 3
  ASSERT_EQ(queue->write({{4, "temperatura", "3", 1003}, {5, "temperatura", "4", 1004}}, 2), 0U);
  EXPECT_EQ(valuesOf(queue->oldest(10)), (std::vector<std::string>{"2", "3", "4"}));
  EXPECT_EQ(valuesOf(queue->oldest(10, 4)), (std::vector<std::string>{"4"}));
  EXPECT_EQ(queue->size(), 3U);
  // An id that is taken fails the write: the removal before it is undone too.
  EXPECT_EQ(queue->write({{6, "temperatura", "5", 1005}, {5, "temperatura", "x", 1006}}, 4), std::nullopt);
  EXPECT_FALSE(queue->problem().empty());
  EXPECT_EQ(queue->size(), 3U);
  EXPECT_EQ(queue->lastId(), 5);
  // Past the cap the oldest go, the newly written ones too when they are the oldest left.
  ASSERT_EQ(
      queue->write({{6, "temperatura", "5", 1005}, {7, "temperatura", "6", 1006}, {8, "temperatura", "7", 1007}}, 3),
      1U);
  EXPECT_EQ(queue->droppedThrough(), 4);
  queue.reset();
  auto reopened = openQueue(4);
  EXPECT_EQ(reopened->size(), 4U);
  EXPECT_EQ(reopened->lastId(), 8);
  EXPECT_EQ(valuesOf(reopened->oldest(10)), (std::vector<std::string>{"4", "5", "6", "7"}));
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
  Backlog backlog(dir.path().string() + "/", 2, [&](std::string_view line) { lines.emplace_back(line); });
  for (int i = 0; i < 2002; ++i) {
    backlog.notAccepted(backlog.push("temperatura", std::to_string(i), 1000 + i));
  }
  EXPECT_EQ(backlog.counts().waiting, 2U);
  EXPECT_EQ(backlog.counts().dropped, 2000U);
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

// The pass's side and the sender's side of the backlog, driven by hand from one thread.
class BacklogTest : public ::testing::Test {
 protected:
  std::unique_ptr<Backlog> open(std::size_t limit = DEFAULT_QUEUE_LIMIT) {
    return std::make_unique<Backlog>(
        directory(), limit, [&](std::string_view line) { news_.emplace_back(line); },
        [&](std::string_view line) { trouble_.emplace_back(line); });
  }
  std::string directory() const { return dir_.path().string() + "/"; }
  // What the queue holds on disk, as another process (the next run) would see it.
  std::vector<std::string> inFile() {
    if (!std::filesystem::exists(dir_.file(QUEUE_FILE_NAME))) {
      return {"(no file)"};
    }
    return valuesOf(storedReadings(directory()));
  }
  static Delivery now(Backlog& backlog, std::int64_t ticket) {
    return backlog.waitFor(ticket, std::chrono::steady_clock::now(), [] { return false; });
  }

  TempDir dir_;
  std::vector<std::string> news_;
  std::vector<std::string> trouble_;
};

// Every reading is on disk before the sender can have it, and leaves the file only after it was accepted:
// the removal rides on the next write, and a clean end makes it.
TEST_F(BacklogTest, AReadingIsStoredBeforeItIsSentAndRemovedOnlyOnceAccepted) {
  auto backlog = open();
  const std::int64_t first = backlog->push("temperatura", "21", 1000);
  EXPECT_EQ(inFile(), (std::vector<std::string>{"21"}));
  EXPECT_EQ(now(*backlog, first), Delivery::Pending);
  const Backlog::Batch batch = backlog->next(DRAIN_BATCH_SIZE);
  ASSERT_EQ(valuesOf(batch.readings), (std::vector<std::string>{"21"}));
  EXPECT_EQ(batch.readings[0].time_ms, 1000);
  backlog->accepted(batch);
  EXPECT_EQ(now(*backlog, first), Delivery::Accepted);
  EXPECT_EQ(backlog->counts().waiting, 0U);
  EXPECT_EQ(backlog->counts().accepted, 1U);
  EXPECT_EQ(inFile(), (std::vector<std::string>{"21"})) << "removed with the next write, not in a write of its own";
  const std::int64_t second = backlog->push("temperatura", "22", 2000);
  EXPECT_EQ(inFile(), (std::vector<std::string>{"22"}));
  backlog->refused(Delivery::Refused);
  EXPECT_EQ(now(*backlog, second), Delivery::Refused);
  // After a refusal the sender waits for the next reading, then sends both.
  backlog->push("temperatura", "23", 3000);
  const Backlog::Batch both = backlog->next(DRAIN_BATCH_SIZE);
  EXPECT_EQ(valuesOf(both.readings), (std::vector<std::string>{"22", "23"}));
  backlog->accepted(both);
  EXPECT_EQ(now(*backlog, second), Delivery::Accepted);
  backlog.reset();
  EXPECT_EQ(inFile(), std::vector<std::string>{});
  EXPECT_TRUE(news_.empty());
}

// The drained line counts every reading delivered and every request since the queue began filling.
TEST_F(BacklogTest, TheDrainedLineCountsEverythingSinceTheQueueBeganFilling) {
  struct Case {
    int outage;  // readings not accepted
    std::vector<std::size_t> batches;
    const char* line;
  };
  for (const Case& c : std::vector<Case>{
           {115, {100, 16}, "skyrelay: the reading queue has drained: 116 readings delivered in 2 requests"},
           {0, {1}, "skyrelay: the reading queue has drained: 1 reading delivered in 1 request"}}) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    std::vector<std::string> lines;
    Backlog backlog(dir.path().string() + "/", DEFAULT_QUEUE_LIMIT,
                    [&](std::string_view line) { lines.emplace_back(line); });
    for (int i = 0; i < c.outage; ++i) {
      backlog.notAccepted(backlog.push("temperatura", std::to_string(i), 1000 + i));
      backlog.refused(Delivery::Refused);
    }
    const std::int64_t ticket = backlog.push("temperatura", "last", 9000);
    if (c.outage == 0) {
      backlog.notAccepted(ticket);  // answered too late for its pass
    }
    std::vector<std::size_t> sizes;
    int expected = 0;
    while (backlog.counts().waiting > 0) {
      const Backlog::Batch batch = backlog.next(DRAIN_BATCH_SIZE);
      sizes.push_back(batch.readings.size());
      for (const QueuedReading& reading : batch.readings) {
        EXPECT_EQ(reading.value, expected++ < c.outage ? std::to_string(expected - 1) : "last") << "oldest first";
      }
      backlog.accepted(batch);
    }
    EXPECT_EQ(sizes, c.batches);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.line);
  }
}

// A queue file cut short after a stop, as a power cut on a card can leave it: it goes aside with the line
// that says so, and what is sent and counted as delivered is only this run's readings, each sent whole.
TEST_F(BacklogTest, ADamagedFileIsSetAsideAndOnlyReadingsSentAreCountedDelivered) {
  {
    auto earlier = ReadingQueue::open(dir_.file(QUEUE_FILE_NAME));
    for (int i = 0; i < 29; ++i) earlier->push("temperatura", std::to_string(i), 1000 + i);
  }
  // Within its second page: the 29 rows read back as (0, NULL, NULL, NULL) without the checks.
  const std::string path = dir_.file(QUEUE_FILE_NAME);
  std::filesystem::resize_file(path, 6000);
  auto backlog = open();
  ASSERT_EQ(trouble_.size(), 1U);
  EXPECT_EQ(trouble_[0].rfind("skyrelay: reading queue " + path + " is damaged (", 0), 0U) << trouble_[0];
  EXPECT_NE(trouble_[0].find(" with the 29 readings it held, lost; a new queue starts"), std::string::npos)
      << trouble_[0];
  EXPECT_TRUE(news_.empty()) << "nothing of the damaged file waits: " << news_[0];
  backlog->notAccepted(backlog->push("temperatura", "21", 5000));
  backlog->refused(Delivery::Refused);
  backlog->push("temperatura", "22", 6000);
  const Backlog::Batch batch = backlog->next(DRAIN_BATCH_SIZE);
  EXPECT_EQ(valuesOf(batch.readings), (std::vector<std::string>{"21", "22"}));
  for (const QueuedReading& reading : batch.readings) EXPECT_EQ(reading.component, "temperatura");
  backlog->accepted(batch);
  EXPECT_EQ(backlog->counts().accepted, 2U);
  ASSERT_FALSE(news_.empty());
  EXPECT_EQ(news_.back(), "skyrelay: the reading queue has drained: 2 readings delivered in 1 request");
}

// A queue file that cannot be made: readings wait in memory and still go to the cloud; at every push the
// file is tried again, and once it opens what waits in memory is written after the readings an earlier run
// left in it, which go first.
TEST_F(BacklogTest, WithoutItsFileTheQueueKeepsReadingsInMemoryUntilTheFileOpens) {
  {
    auto earlier = ReadingQueue::open(dir_.file(QUEUE_FILE_NAME));
    earlier->push("temperatura", "earlier", 500);
  }
  TempDir aside;
  std::filesystem::rename(dir_.file(QUEUE_FILE_NAME), aside.file(QUEUE_FILE_NAME));
  std::filesystem::remove_all(dir_.path());
  auto backlog = open();
  ASSERT_EQ(trouble_.size(), 1U);
  EXPECT_EQ(trouble_[0], "skyrelay: reading queue " + directory() + QUEUE_FILE_NAME +
                             " cannot be created: No such file or directory; keeping readings in memory and trying "
                             "again at every pass");
  const std::int64_t first = backlog->push("temperatura", "1", 1000);
  backlog->push("temperatura", "2", 2000);
  EXPECT_EQ(trouble_.size(), 1U) << "said once";
  Backlog::Batch sent = backlog->next(1);
  EXPECT_EQ(valuesOf(sent.readings), (std::vector<std::string>{"1"}));
  backlog->accepted(sent);
  EXPECT_EQ(now(*backlog, first), Delivery::Accepted);
  sent = backlog->next(DRAIN_BATCH_SIZE);
  EXPECT_EQ(valuesOf(sent.readings), (std::vector<std::string>{"2"}));

  // The directory comes back, with the earlier run's file; the batch in flight was taken before.
  std::filesystem::create_directory(dir_.path());
  std::filesystem::rename(aside.file(QUEUE_FILE_NAME), dir_.file(QUEUE_FILE_NAME));
  backlog->push("temperatura", "3", 3000);
  ASSERT_EQ(trouble_.size(), 2U);
  EXPECT_EQ(trouble_[1], "skyrelay: reading queue " + directory() + QUEUE_FILE_NAME +
                             " is open again; 1 reading kept in memory go into it");
  EXPECT_EQ(inFile(), (std::vector<std::string>{"earlier", "2", "3"}));
  backlog->accepted(sent);  // numbered before the file opened: sent again later, stored once by the cloud
  EXPECT_EQ(backlog->counts().waiting, 3U);
  sent = backlog->next(DRAIN_BATCH_SIZE);
  EXPECT_EQ(valuesOf(sent.readings), (std::vector<std::string>{"earlier", "2", "3"}));
  backlog->accepted(sent);
  EXPECT_EQ(backlog->counts().waiting, 0U);
  backlog.reset();
  EXPECT_EQ(inFile(), std::vector<std::string>{});
}

// Runs `work` in a child process that then ends at once, as by a SIGKILL, with the backlog it made still
// there: nothing of its ending runs.
void endedAbruptly(const std::function<std::unique_ptr<Backlog>()>& work) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::unique_ptr<Backlog> kept = work();
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A page of the pending file torn as a power cut mid-write would: the slot written last is damaged.
void tearNewestSlot(const std::string& path) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  std::uint64_t sequences[2] = {0, 0};
  for (int slot = 0; slot < 2; ++slot) {
    unsigned char bytes[8] = {};
    file.seekg(slot * 4096 + 8);
    file.read(reinterpret_cast<char*>(bytes), 8);
    for (int i = 7; i >= 0; --i) {
      sequences[slot] = (sequences[slot] << 8) | bytes[i];
    }
  }
  file.seekp((sequences[1] > sequences[0] ? 4096 : 0) + 40);
  file.write("torn", 4);
}

// A reading with the cloud accepting costs a page of the pending file, not a transaction of the queue file;
// what the next run finds is the same either way, and readings that no longer fit in a page go into the
// queue file with a transaction, the page then emptied.
TEST_F(BacklogTest, ReadingsWaitInThePendingPageUntilTheyNoLongerFitThere) {
  auto backlog = open();
  const std::int64_t first = backlog->push("temperatura", "21", 1000);
  EXPECT_EQ(ReadingQueue::open(dir_.file(QUEUE_FILE_NAME))->size(), 0U) << "no transaction for a lone reading";
  EXPECT_EQ(valuesOf(PendingFile::read(dir_.file(PENDING_FILE_NAME))), (std::vector<std::string>{"21"}));
  backlog->accepted(backlog->next(DRAIN_BATCH_SIZE));
  EXPECT_EQ(now(*backlog, first), Delivery::Accepted);
  backlog->push("temperatura", "22", 2000);
  EXPECT_EQ(inFile(), (std::vector<std::string>{"22"}));
  backlog->refused(Delivery::Refused);
  std::vector<std::string> expected = {"22"};
  for (int i = 0; i < 300; ++i) {
    backlog->notAccepted(backlog->push("temperatura", std::to_string(100 + i), 3000 + i));
    expected.push_back(std::to_string(100 + i));
  }
  EXPECT_EQ(inFile(), expected);
  EXPECT_GT(ReadingQueue::open(dir_.file(QUEUE_FILE_NAME))->size(), 200U);
  EXPECT_LT(PendingFile::read(dir_.file(PENDING_FILE_NAME)).size(), 100U);
  // The times travel with the readings, whichever file held them.
  const Backlog::Batch batch = backlog->next(1000);
  ASSERT_EQ(batch.readings.size(), 301U);
  EXPECT_EQ(batch.readings[0].time_ms, 2000);
  EXPECT_EQ(batch.readings[300].time_ms, 3299);
  backlog->accepted(batch);
  backlog.reset();
  EXPECT_EQ(inFile(), std::vector<std::string>{});
}

// The next run takes what the pending file held, before its own readings, and says so; a torn page gives
// way to the slot written before it.
TEST_F(BacklogTest, AnEarlierRunsPendingReadingsGoFirst) {
  endedAbruptly([&] {
    auto backlog = open();
    backlog->push("temperatura", "1", 1000);
    backlog->push("temperatura", "2", 2000);
    backlog->push("temperatura", "3", 3000);
    return backlog;
  });
  EXPECT_EQ(inFile(), (std::vector<std::string>{"1", "2", "3"}));
  tearNewestSlot(dir_.file(PENDING_FILE_NAME));
  EXPECT_EQ(inFile(), (std::vector<std::string>{"1", "2"})) << "the slot synced before the torn one";
  auto backlog = open();
  EXPECT_EQ(news_, (std::vector<std::string>{"skyrelay: 2 readings from an earlier run wait for the cloud in the "
                                             "reading queue"}));
  backlog->push("temperatura", "4", 4000);
  const Backlog::Batch batch = backlog->next(DRAIN_BATCH_SIZE);
  EXPECT_EQ(valuesOf(batch.readings), (std::vector<std::string>{"1", "2", "4"}));
  EXPECT_EQ(batch.readings[0].time_ms, 1000);
  backlog->accepted(batch);
  EXPECT_EQ(backlog->counts().waiting, 0U);
}

// With a period, readings are written at once but flushed at most once a period: a power cut (a torn page)
// loses at most the readings written since the last flush; without one, every push is flushed.
TEST_F(BacklogTest, WithASyncPeriodAPowerCutLosesAtMostThePeriod) {
  struct Case {
    std::optional<std::chrono::seconds> period;
    std::vector<std::string> afterTheCut;
  };
  for (const Case& c : {Case{std::nullopt, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}},
                        Case{std::chrono::seconds(10), {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
                        Case{std::chrono::seconds(5), {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}}}) {
    SCOPED_TRACE(c.period ? std::to_string(c.period->count()) + " s" : "every pass");
    std::filesystem::remove(dir_.file(QUEUE_FILE_NAME));
    std::filesystem::remove(dir_.file(PENDING_FILE_NAME));
    endedAbruptly([&] {
      auto clock = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
      auto backlog = open();
      backlog->syncEvery(c.period, [clock] { return *clock; });
      backlog->refused(Delivery::Refused);
      // One reading a second; the cut comes as the thirteenth is written, two seconds after a flush at 10 s.
      for (int second = 0; second <= 12; ++second) {
        backlog->notAccepted(backlog->push("temperatura", std::to_string(second), 1000 * second));
        *clock += std::chrono::seconds(1);
      }
      return backlog;
    });
    EXPECT_EQ(inFile().size(), 13U) << "a crash of the program loses nothing";
    tearNewestSlot(dir_.file(PENDING_FILE_NAME));
    EXPECT_EQ(inFile(), c.afterTheCut);
  }
}

// What waits in memory is held to the limit like the file, the oldest dropped first and said the same way.
TEST_F(BacklogTest, ReadingsInMemoryAreHeldToTheLimit) {
  std::filesystem::remove_all(dir_.path());
  auto backlog = open(2);
  for (int i = 1; i <= 3; ++i) {
    backlog->notAccepted(backlog->push("temperatura", std::to_string(i), 1000 * i));
  }
  EXPECT_EQ(backlog->counts().waiting, 2U);
  EXPECT_EQ(backlog->counts().dropped, 1U);
  EXPECT_EQ(valuesOf(backlog->next(DRAIN_BATCH_SIZE).readings), (std::vector<std::string>{"2", "3"}));
  ASSERT_FALSE(news_.empty());
  EXPECT_EQ(news_.back(),
            "skyrelay: the reading queue is full (2 readings): dropped the 1 oldest, 1 since it started filling");
}

}  // namespace
}  // namespace skyrelay

namespace skyrelay {
namespace {

// A cloud for the sender that records every request and answers as told; its first request can be held
// until the test lets it go, as a slow cloud would.
class ScriptedCloud {
 public:
  CloudCalls calls() {
    return {[this] { return activated_.load(); },
            [this](const QueuedReading& reading) { return answer({reading}, true); },
            [this](const std::vector<QueuedReading>& batch) { return answer(batch, false); }};
  }
  void holdFirst() { hold_ = true; }
  // Waits until the held request has come.
  void awaitHeld() { held_.get_future().wait(); }
  void release() { released_.set_value(); }
  void activated(bool activated) { activated_ = activated; }
  // Every request so far: "one:" or "batch:" and its values.
  std::vector<std::string> requests() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  bool answer(const std::vector<QueuedReading>& readings, bool alone) {
    if (hold_.exchange(false)) {
      held_.set_value();
      released_future_.wait();
    }
    std::string request = alone ? "one:" : "batch:";
    for (const QueuedReading& reading : readings) {
      request += (request.back() == ':' ? "" : ",") + reading.value;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    return true;
  }
  std::atomic<bool> activated_{true};
  std::atomic<bool> hold_{false};
  std::promise<void> held_;
  std::promise<void> released_;
  std::shared_future<void> released_future_ = released_.get_future().share();
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

std::string values(int from, int to) {
  std::string text;
  for (int value = from; value <= to; ++value) {
    text += (text.empty() ? "" : ",") + std::to_string(value);
  }
  return text;
}

bool never() { return false; }

// While the cloud holds a request the pass goes on: it takes readings and learns, when its wait ends, that
// its reading is still on its way. Once the cloud answers, everything goes out oldest first, in batches.
TEST(Sender, ACloudThatHoldsARequestNeverHoldsUpThePass) {
  TempDir dir;
  Backlog backlog(dir.path().string() + "/", DEFAULT_QUEUE_LIMIT, [](std::string_view) {});
  ScriptedCloud cloud;
  cloud.holdFirst();
  Sender sender(backlog, cloud.calls());
  const std::int64_t first = backlog.push("temperatura", "0", 1000);
  cloud.awaitHeld();
  EXPECT_EQ(backlog.waitFor(first, std::chrono::steady_clock::now() + std::chrono::milliseconds(20), never),
            Delivery::Pending);
  std::int64_t last = first;
  for (int value = 1; value <= 250; ++value) {
    last = backlog.push("temperatura", std::to_string(value), 1000 + value);
  }
  EXPECT_EQ(backlog.counts().waiting, 251U);
  cloud.release();
  EXPECT_EQ(backlog.waitFor(last, std::chrono::steady_clock::now() + std::chrono::seconds(60), never),
            Delivery::Accepted);
  EXPECT_TRUE(sender.stop(std::chrono::seconds(60)));
  EXPECT_EQ(cloud.requests(), (std::vector<std::string>{"one:0", "batch:" + values(1, 100), "batch:" + values(101, 200),
                                                        "batch:" + values(201, 250)}));
  EXPECT_EQ(backlog.counts().waiting, 0U);
}

// Without the device's credentials nothing is sent and the pass hears why; the readings go with the next
// reading once the device is activated again.
TEST(Sender, NothingIsSentWhileTheDeviceCannotBeActivated) {
  TempDir dir;
  Backlog backlog(dir.path().string() + "/", DEFAULT_QUEUE_LIMIT, [](std::string_view) {});
  ScriptedCloud cloud;
  cloud.activated(false);
  Sender sender(backlog, cloud.calls());
  const auto later = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(60); };
  const std::int64_t first = backlog.push("temperatura", "1", 1000);
  EXPECT_EQ(backlog.waitFor(first, later(), never), Delivery::NotActivated);
  cloud.activated(true);
  const std::int64_t second = backlog.push("temperatura", "2", 2000);
  EXPECT_EQ(backlog.waitFor(second, later(), never), Delivery::Accepted);
  EXPECT_TRUE(sender.stop(std::chrono::seconds(60)));
  EXPECT_EQ(cloud.requests(), (std::vector<std::string>{"batch:1,2"}));
}

}  // namespace
}  // namespace skyrelay
