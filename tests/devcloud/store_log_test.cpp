// The store's write-ahead log under commits that write faster than a checkpoint a second can fold back:
// the commits call the checkpoint early, and the log starts over within its bound instead of growing by a
// second's worth of writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace devcloud
