// The store's write-ahead log under commits that write faster than a checkpoint a second can fold back:
// the commits call the checkpoint early, and the log starts over within its bound instead of growing by a
// second's worth of writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "json.h"
#include "small_disk.h"
#include "store.h"

namespace devcloud {
namespace {

// 64 MiB of frames, and the commit that crosses it.
constexpr std::uintmax_t kLogBound = 16384ULL * (4096 + 24) + (1 << 20);

class ScratchDirectory {
 public:
  ScratchDirectory() {
    char name[] = "/tmp/store-log-XXXXXX";
    if (::mkdtemp(name)) path_ = name;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(StoreLog, StaysWithinItsBoundUnderSteadyCommits) {
  ScratchDirectory directory;
  ASSERT_FALSE(directory.path().empty());
  const std::string database = directory.path() + "/store.db";
  std::uintmax_t longest = 0;
  {
    Store store(database);
    // 96 MiB of documents, 256 KiB a commit, with no pause: within the second a checkpoint would wait.
    const std::string text(256 * 1024, 'x');
    for (int index = 0; index < 384; ++index) {
      store.transaction([&] {
        store.run("INSERT INTO docs(kind, account_id, id, parent, doc) VALUES('note', 'account', ?, '', ?)",
                  {std::to_string(index), text});
      });
      std::error_code unknown;
      longest = std::max(longest, std::filesystem::file_size(database + "-wal", unknown));
    }
    EXPECT_EQ(store.read([&] { return store.query("SELECT COUNT(*) FROM docs").at(0).integer(0); }), 384);
  }
  EXPECT_GT(longest, 0u);
  EXPECT_LE(longest, kLogBound) << "the log grew past its bound before it started over";
}

// A read that holds an older snapshot keeps the log from starting over; the commit that finds the log at its
// bound must not wait for that read with every writer held (it would wait the writer's whole busy timeout,
// and so would every commit after it while the read lasts). The log may pass its bound meanwhile.
TEST(StoreLog, ACommitAtTheBoundDoesNotWaitForAReader) {
  ScratchDirectory directory;
  ASSERT_FALSE(directory.path().empty());
  Store store(directory.path() + "/store.db");
  const std::string text(256 * 1024, 'x');
  auto insert = [&](int index) {
    store.transaction([&] {
      store.run("INSERT INTO docs(kind, account_id, id, parent, doc) VALUES('note', 'account', ?, '', ?)",
                {std::to_string(index), text});
    });
  };
  insert(0);
  std::mutex mutex;
  std::condition_variable changed;
  bool reading = false;
  bool done = false;
  std::thread reader([&] {
    store.read([&] {
      store.query("SELECT COUNT(*) FROM docs");
      std::unique_lock<std::mutex> lock(mutex);
      reading = true;
      changed.notify_all();
      changed.wait(lock, [&] { return done; });
      return 0;
    });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return reading; });
  }
  double slowest = 0;
  // 96 MiB: past the bound while the read holds its snapshot.
  for (int index = 1; index < 384 && slowest < 1000; ++index) {
    const auto start = std::chrono::steady_clock::now();
    insert(index);
    slowest = std::max(slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  {
    const std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  changed.notify_all();
  reader.join();
  EXPECT_LT(slowest, 1000) << "a commit waited for the reader, in milliseconds";
}

// A disk short of room (here 24 MiB) is filled by the store's own commits: the log keeps no more than half of
// it (its 32 MiB would hold the room the database needs to fold the log back, and the disk would
// stay full for good, every later write refused), and each write refused for the full disk is a 507.
TEST(StoreLog, OnADiskShortOfRoomTheLogLeavesTheRoomToTheDatabase) {
  ScratchDirectory directory;
  ASSERT_FALSE(directory.path().empty());
  SmallDisk disk(directory.path(), "24m");
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (" << disk.why() << ")";
  const std::string database = directory.path() + "/store.db";
  std::uintmax_t longest = 0;
  int refused = 0;
  {
    Store store(database);
    const std::string text(64 * 1024, 'x');
    for (int index = 0; index < 1000 && refused < 20; ++index) {
      try {
        store.transaction([&] {
          store.run("INSERT INTO docs(kind, account_id, id, parent, doc) VALUES('note', 'account', ?, '', ?)",
                    {std::to_string(index), text});
        });
      } catch (const ApiError& error) {
        EXPECT_EQ(error.status, 507);
        ++refused;
      }
      std::error_code unknown;
      longest = std::max(longest, std::filesystem::file_size(database + "-wal", unknown));
    }
  }
  EXPECT_GT(refused, 0) << "the disk never filled";
  EXPECT_LE(longest, 12u << 20) << "the log took the room of the database: " << longest << " bytes";
}

}  // namespace
}  // namespace devcloud
