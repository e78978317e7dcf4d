// The gathering of log writes against the SQLite it is linked with: the write pattern it relies on (a
// frame's header and its page come as two writes, the header first), and what a write that fails or comes
// short in the middle of a commit leaves: a failed commit, nothing of it seen by a reader, a sound database.
#include "log_writes.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace devcloud {
namespace {

constexpr int kPage = 4096;
constexpr int kFrameHeader = 24;
constexpr int kLogHeader = 32;

// A layer over the system's own that passes everything through and lets a test see, or spoil, the writes
// made to write-ahead logs.
struct Layer {
  sqlite3_vfs vfs{};
  sqlite3_io_methods methods{};
  sqlite3_vfs* below = nullptr;
};

struct LayerFile {
  sqlite3_file base;
  sqlite3_file* real;
  bool log;
};

constexpr std::size_t kFileHeader = (sizeof(LayerFile) + 15) / 16 * 16;

// What the layers saw and what they are to do; guarded by the mutex.
struct Writes {
  std::mutex mutex;
  std::vector<std::pair<sqlite3_int64, int>> seen;  // offset, size of every log write
  int failAt = 0;                                   // the log write (from 1) that fails; 0 for none
  bool shortWrite = false;                          // it writes half, then fails
  int count = 0;
};
Writes writes;

const sqlite3_io_methods& realOf(sqlite3_file* file) { return *reinterpret_cast<LayerFile*>(file)->real->pMethods; }
sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<LayerFile*>(file)->real; }

int layerWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  if (reinterpret_cast<LayerFile*>(file)->log) {
    std::lock_guard<std::mutex> lock(writes.mutex);
    writes.seen.emplace_back(offset, amount);
    if (++writes.count == writes.failAt) {
      if (writes.shortWrite) realOf(file).xWrite(real(file), data, amount / 2, offset);
      return SQLITE_FULL;
    }
  }
  return realOf(file).xWrite(real(file), data, amount, offset);
}

int layerOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  Layer* layer = static_cast<Layer*>(vfs->pAppData);
  LayerFile* mine = reinterpret_cast<LayerFile*>(file);
  mine->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kFileHeader);
  mine->log = (flags & SQLITE_OPEN_WAL) != 0;
  file->pMethods = nullptr;
  const int status = layer->below->xOpen(layer->below, name, mine->real, flags, outFlags);
  if (status != SQLITE_OK) return status;
  // The methods of the system's files, the write wrapped; the rest call through.
  layer->methods = *mine->real->pMethods;
  layer->methods.xClose = [](sqlite3_file* f) { return realOf(f).xClose(real(f)); };
  layer->methods.xRead = [](sqlite3_file* f, void* d, int n, sqlite3_int64 o) {
    return realOf(f).xRead(real(f), d, n, o);
  };
  layer->methods.xWrite = layerWrite;
  layer->methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 s) { return realOf(f).xTruncate(real(f), s); };
  layer->methods.xSync = [](sqlite3_file* f, int s) { return realOf(f).xSync(real(f), s); };
  layer->methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* s) { return realOf(f).xFileSize(real(f), s); };
  layer->methods.xLock = [](sqlite3_file* f, int l) { return realOf(f).xLock(real(f), l); };
  layer->methods.xUnlock = [](sqlite3_file* f, int l) { return realOf(f).xUnlock(real(f), l); };
  layer->methods.xCheckReservedLock = [](sqlite3_file* f, int* r) { return realOf(f).xCheckReservedLock(real(f), r); };
  layer->methods.xFileControl = [](sqlite3_file* f, int o, void* a) { return realOf(f).xFileControl(real(f), o, a); };
  layer->methods.xSectorSize = [](sqlite3_file* f) { return realOf(f).xSectorSize(real(f)); };
  layer->methods.xDeviceCharacteristics = [](sqlite3_file* f) { return realOf(f).xDeviceCharacteristics(real(f)); };
  layer->methods.xShmMap = [](sqlite3_file* f, int r, int s, int e, void volatile** a) {
    return realOf(f).xShmMap(real(f), r, s, e, a);
  };
  layer->methods.xShmLock = [](sqlite3_file* f, int o, int n, int l) { return realOf(f).xShmLock(real(f), o, n, l); };
  layer->methods.xShmBarrier = [](sqlite3_file* f) { realOf(f).xShmBarrier(real(f)); };
  layer->methods.xShmUnmap = [](sqlite3_file* f, int d) { return realOf(f).xShmUnmap(real(f), d); };
  // No mapped pages: every read goes through xRead.
  layer->methods.iVersion = 2;
  file->pMethods = &layer->methods;
  return SQLITE_OK;
}

// Registers a layer named `name` over the system's own; as the default layer when asked.
void registerLayer(Layer& layer, const char* name, bool asDefault) {
  layer.below = sqlite3_vfs_find("unix");
  ASSERT_NE(layer.below, nullptr);
  layer.vfs = *layer.below;
  layer.vfs.zName = name;
  layer.vfs.szOsFile = static_cast<int>(kFileHeader) + layer.below->szOsFile;
  layer.vfs.xOpen = layerOpen;
  layer.vfs.pAppData = &layer;
  layer.vfs.pNext = nullptr;
  ASSERT_EQ(sqlite3_vfs_register(&layer.vfs, asDefault ? 1 : 0), SQLITE_OK);
}

// The layer under the gathering one: it must be the default before the gathering layer is first asked for,
// which takes the default of that moment as the system's.
Layer under;
const char* gatheringOverTheFaults() {
  static const bool registered = [] {
    registerLayer(under, "faults-under-gathering", true);
    return true;
  }();
  static_cast<void>(registered);
  return gatheringLogWrites();
}

class Database {
 public:
  Database(const std::string& path, const char* vfs) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs), SQLITE_OK);
    run("PRAGMA journal_mode=WAL");
    run("PRAGMA synchronous=NORMAL");
    run("PRAGMA wal_autocheckpoint=0");
  }
  ~Database() { sqlite3_close(db_); }
  int run(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  std::string first(const std::string& sql) {
    std::string text;
    sqlite3_exec(
        db_, sql.c_str(),
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) = values[0] ? values[0] : "";
          return 0;
        },
        &text, nullptr);
    return text;
  }
  bool inTransaction() const { return !sqlite3_get_autocommit(db_); }

 private:
  sqlite3* db_ = nullptr;
};

class LogWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/log-writes-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    std::lock_guard<std::mutex> lock(writes.mutex);
    writes.seen.clear();
    writes.failAt = 0;
    writes.count = 0;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }
  // A transaction of `rows` rows of a page-sized blob each, so it spans about as many pages.
  static std::string insert(int rows) {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(rows) +
           ") INSERT INTO t(b) SELECT randomblob(3000) FROM n;";
  }
  static std::string bigTransaction(int rows) { return "BEGIN; " + insert(rows) + " COMMIT;"; }
  std::string directory_;
};

// SQLite writes each frame as its header, then its page, one write each and in that order; a page written
// again in the same transaction is written alone where its frame's page is. The gathering layer reads a
// 24-byte write as a header and the next one as its page: it relies on this.
TEST_F(LogWritesTest, AFramesHeaderAndPageComeAsTwoWritesInOrder) {
  static Layer recording;
  static const bool registered = [] {
    registerLayer(recording, "recording", false);
    return true;
  }();
  static_cast<void>(registered);
  {
    Database db(directory_ + "/pattern.db", "recording");
    ASSERT_EQ(db.run("PRAGMA page_size=" + std::to_string(kPage) + "; CREATE TABLE t(b BLOB)"), SQLITE_OK);
    for (int round = 0; round < 5; ++round) ASSERT_EQ(db.run(bigTransaction(1 + round * 10)), SQLITE_OK);
    // A transaction that writes one page twice: a spill in between keeps the first frame.
    ASSERT_EQ(
        db.run("PRAGMA cache_size=2; BEGIN; " + insert(40) + " UPDATE t SET b=zeroblob(10) WHERE rowid=1; COMMIT;"),
        SQLITE_OK);
  }
  std::lock_guard<std::mutex> lock(writes.mutex);
  ASSERT_GT(writes.seen.size(), 200u);
  constexpr sqlite3_int64 kFrame = kFrameHeader + kPage;
  std::vector<bool> headerWritten;
  bool pageDue = false;
  sqlite3_int64 pageAt = 0;
  for (std::size_t index = 0; index < writes.seen.size(); ++index) {
    const auto [offset, size] = writes.seen[index];
    SCOPED_TRACE("write " + std::to_string(index) + " of " + std::to_string(size) + " bytes at " +
                 std::to_string(offset));
    if (pageDue) {
      ASSERT_EQ(offset, pageAt) << "a header's page must come next";
      ASSERT_EQ(size, kPage);
      pageDue = false;
      continue;
    }
    if (offset == 0) {
      ASSERT_EQ(size, kLogHeader) << "the log's own header alone";
      continue;
    }
    const sqlite3_int64 frame = (offset - kLogHeader) / kFrame;
    const sqlite3_int64 within = (offset - kLogHeader) % kFrame;
    if (size == kFrameHeader) {
      ASSERT_EQ(within, 0) << "a header where a frame begins";
      if (headerWritten.size() <= static_cast<std::size_t>(frame))
        headerWritten.resize(static_cast<std::size_t>(frame) + 1);
      headerWritten[static_cast<std::size_t>(frame)] = true;
      pageDue = true;
      pageAt = offset + kFrameHeader;
      continue;
    }
    ASSERT_EQ(size, kPage) << "a header and its page in one write, or another write";
    ASSERT_EQ(within, kFrameHeader);
    ASSERT_TRUE(static_cast<std::size_t>(frame) < headerWritten.size() &&
                headerWritten[static_cast<std::size_t>(frame)])
        << "a page alone only where its frame was written before";
  }
  EXPECT_FALSE(pageDue) << "the last header's page never came";
}

struct Fault {
  const char* name;
  int rows;    // of the failing transaction
  int failAt;  // its log write, from 1, as the gathering layer makes them
  bool shortWrite;
};

// A write under the gathering layer that fails, or writes part and fails, in the middle of a commit: the
// commit fails, a reader never sees any of it, later commits go on, and the database is whole, also when
// opened again.
TEST_F(LogWritesTest, AWriteThatFailsMidCommitFailsTheCommitAndPublishesNothing) {
  const char* gathering = gatheringOverTheFaults();
  ASSERT_NE(gathering, nullptr);
  const std::vector<Fault> faults = {
      {"the only write of a small commit fails", 1, 1, false},
      {"the only write of a small commit comes short", 1, 1, true},
      {"the first of a large commit's writes fails", 60, 1, false},
      {"a middle one fails", 60, 2, false},
      {"a middle one comes short", 60, 2, true},
      {"the last one comes short", 60, 3, true},
  };
  const std::string path = directory_ + "/faults.db";
  int committed = 0;
  {
    Database writer(path, gathering);
    Database reader(path, "unix");
    ASSERT_EQ(writer.run("CREATE TABLE t(b BLOB)"), SQLITE_OK);
    for (const Fault& fault : faults) {
      SCOPED_TRACE(fault.name);
      {
        std::lock_guard<std::mutex> lock(writes.mutex);
        writes.count = 0;
        writes.failAt = fault.failAt;
        writes.shortWrite = fault.shortWrite;
      }
      EXPECT_NE(writer.run(bigTransaction(fault.rows)), SQLITE_OK) << "the commit must fail";
      if (writer.inTransaction()) writer.run("ROLLBACK");
      {
        std::lock_guard<std::mutex> lock(writes.mutex);
        EXPECT_GE(writes.count, fault.failAt) << "the fault was never reached";
        writes.failAt = 0;
      }
      EXPECT_EQ(reader.first("SELECT count(*) FROM t"), std::to_string(committed)) << "nothing of it is seen";
      ASSERT_EQ(writer.run(bigTransaction(fault.rows)), SQLITE_OK) << "the next commit goes on";
      committed += fault.rows;
      EXPECT_EQ(reader.first("SELECT count(*) FROM t"), std::to_string(committed));
      EXPECT_EQ(reader.first("PRAGMA integrity_check"), "ok");
    }
    // The frames of a failed commit left in the log file, past the last commit: a copy of the files as they
    // are now is what a crash would leave.
    {
      std::lock_guard<std::mutex> lock(writes.mutex);
      writes.count = 0;
      writes.failAt = 3;
      writes.shortWrite = true;
    }
    EXPECT_NE(writer.run(bigTransaction(60)), SQLITE_OK);
    if (writer.inTransaction()) writer.run("ROLLBACK");
    writes.failAt = 0;
    for (const char* suffix : {"", "-wal"}) {
      std::filesystem::copy_file(path + suffix, directory_ + "/copy.db" + suffix);
    }
  }
  // Opened from the copy, the log is read back from the disk: the failed commits' frames are not taken for
  // commits.
  Database again(directory_ + "/copy.db", "unix");
  EXPECT_EQ(again.first("SELECT count(*) FROM t"), std::to_string(committed));
  EXPECT_EQ(again.first("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace devcloud
