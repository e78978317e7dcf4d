// The gateway's reading queue, measured in one run:
//   - the drain: N readings queued on disk, sent to a local devcloud over loopback in batches of 100 (what
//     the sender does) and, for comparison, one request per reading;
//   - the cost of a push with an empty queue and with 100,000 readings queued (the default cap, so every
//     push also drops the oldest), and the same for the way the queue used to count and trim (a COUNT(*)
//     and a trim that walks the whole queue at every push) as the baseline;
//   - the steady state with the cloud accepting: passes through the backlog and its sender thread into
//     devcloud, with the synced writes (counted by a shim under SQLite) and the bytes written (SQLite's
//     writes, and the process's write_bytes from /proc/self/io) per pass.
//   - the bytes written to the disk per reading (write_bytes) against the floor of one page, for a flush
//     every pass and one every 10 seconds, and for a SQLite transaction a pass as the baseline.
//
//   queue_bench [N] [--passes P] [--pushes K]        defaults 10000, 2000 and 500
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backlog.h"
#include "cloud.h"
#include "devcloud_harness.h"
#include "gateway_harness.h"
#include "manage_dash_iot.h"
#include "pending_file.h"
#include "reading_queue.h"
#include "sender.h"
#include "telora.h"

namespace {

// ---- a shim under SQLite that counts what reaches the file system --------------------------------------

std::atomic<long> syncs{0};
std::atomic<long long> bytesWritten{0};
sqlite3_vfs* realVfs = nullptr;

// A file of the shim: the real file follows it in the same allocation.
struct CountedFile {
  sqlite3_file base;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

CountedFile* counted(sqlite3_file* file) { return reinterpret_cast<CountedFile*>(file); }

int countedClose(sqlite3_file* f) { return counted(f)->real()->pMethods->xClose(counted(f)->real()); }
int countedRead(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
  return counted(f)->real()->pMethods->xRead(counted(f)->real(), data, amount, offset);
}
int countedWrite(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  bytesWritten += amount;
  return counted(f)->real()->pMethods->xWrite(counted(f)->real(), data, amount, offset);
}
int countedTruncate(sqlite3_file* f, sqlite3_int64 size) {
  return counted(f)->real()->pMethods->xTruncate(counted(f)->real(), size);
}
int countedSync(sqlite3_file* f, int flags) {
  ++syncs;
  return counted(f)->real()->pMethods->xSync(counted(f)->real(), flags);
}
int countedFileSize(sqlite3_file* f, sqlite3_int64* size) {
  return counted(f)->real()->pMethods->xFileSize(counted(f)->real(), size);
}
int countedLock(sqlite3_file* f, int lock) { return counted(f)->real()->pMethods->xLock(counted(f)->real(), lock); }
int countedUnlock(sqlite3_file* f, int lock) {
  return counted(f)->real()->pMethods->xUnlock(counted(f)->real(), lock);
}
int countedCheckReservedLock(sqlite3_file* f, int* out) {
  return counted(f)->real()->pMethods->xCheckReservedLock(counted(f)->real(), out);
}
int countedFileControl(sqlite3_file* f, int op, void* arg) {
  return counted(f)->real()->pMethods->xFileControl(counted(f)->real(), op, arg);
}
int countedSectorSize(sqlite3_file* f) { return counted(f)->real()->pMethods->xSectorSize(counted(f)->real()); }
int countedDeviceCharacteristics(sqlite3_file* f) {
  return counted(f)->real()->pMethods->xDeviceCharacteristics(counted(f)->real());
}
int countedShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return counted(f)->real()->pMethods->xShmMap(counted(f)->real(), page, size, extend, out);
}
int countedShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return counted(f)->real()->pMethods->xShmLock(counted(f)->real(), offset, n, flags);
}
void countedShmBarrier(sqlite3_file* f) { counted(f)->real()->pMethods->xShmBarrier(counted(f)->real()); }
int countedShmUnmap(sqlite3_file* f, int remove) {
  return counted(f)->real()->pMethods->xShmUnmap(counted(f)->real(), remove);
}

const sqlite3_io_methods countedMethods = {2,
                                           countedClose,
                                           countedRead,
                                           countedWrite,
                                           countedTruncate,
                                           countedSync,
                                           countedFileSize,
                                           countedLock,
                                           countedUnlock,
                                           countedCheckReservedLock,
                                           countedFileControl,
                                           countedSectorSize,
                                           countedDeviceCharacteristics,
                                           countedShmMap,
                                           countedShmLock,
                                           countedShmBarrier,
                                           countedShmUnmap,
                                           nullptr,
                                           nullptr};

int countedOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  CountedFile* wrapper = counted(file);
  const int result = realVfs->xOpen(realVfs, name, wrapper->real(), flags, outFlags);
  wrapper->base.pMethods = wrapper->real()->pMethods != nullptr ? &countedMethods : nullptr;
  return result;
}

// Makes the shim SQLite's default file system, in front of the real one.
void countFileSystemCalls() {
  static sqlite3_vfs shim;
  realVfs = sqlite3_vfs_find(nullptr);
  shim = *realVfs;
  shim.zName = "counted";
  shim.szOsFile = static_cast<int>(sizeof(CountedFile)) + realVfs->szOsFile;
  shim.xOpen = countedOpen;
  sqlite3_vfs_register(&shim, 1);
}

// The bytes this process has caused to be sent to storage, from /proc/self/io.
long long storageBytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string name;
  long long value = 0;
  while (io >> name >> value) {
    if (name == "write_bytes:") {
      return value;
    }
  }
  return -1;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- the drain ---------------------------------------------------------------------------------------

struct Drained {
  skyrelay::DrainOutcome outcome;
  double seconds = 0;
};

// Fills a fresh queue with `count` readings, one a second from `first_ms`, and drains it.
Drained fillAndDrain(const std::string& path, long count, std::int64_t first_ms, std::size_t batch_size) {
  std::filesystem::remove(path);
  auto queue = skyrelay::ReadingQueue::open(path, static_cast<std::size_t>(count));
  std::vector<skyrelay::QueuedReading> readings;
  for (long i = 0; i < count; ++i) {
    readings.push_back({i + 1, "temperatura", std::to_string(20 + i % 10), first_ms + i * 1000});
  }
  queue->write(readings);
  const auto started = std::chrono::steady_clock::now();
  Drained drained;
  drained.outcome = skyrelay::drain(*queue, skyrelay::submitReadings, batch_size);
  drained.seconds = secondsSince(started);
  return drained;
}

void printDrain(const char* mode, long count, const Drained& drained) {
  std::printf("%-20s %6ld readings  %6zu requests  %8.3f s  %9.0f readings/s%s\n", mode, count,
              drained.outcome.requests, drained.seconds, static_cast<double>(count) / drained.seconds,
              drained.outcome.emptied ? "" : "  (NOT EMPTIED)");
}

// ---- the cost of a push ------------------------------------------------------------------------------

constexpr long FULL = static_cast<long>(skyrelay::DEFAULT_QUEUE_LIMIT);

// Microseconds per push of the backlog: with nothing waiting (each reading delivered before the next, as
// with a healthy cloud) or with the queue at its cap.
double backlogPush(const std::string& directory, long pushes, bool full) {
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  if (full) {
    auto queue = skyrelay::ReadingQueue::open(directory + "/" + skyrelay::QUEUE_FILE_NAME);
    std::vector<skyrelay::QueuedReading> readings;
    for (long i = 0; i < FULL; ++i) {
      readings.push_back({i + 1, "temperatura", std::to_string(20 + i % 10), 1000 + i});
    }
    queue->write(readings);
  }
  skyrelay::Backlog backlog(directory + "/", skyrelay::DEFAULT_QUEUE_LIMIT, [](std::string_view) {});
  double seconds = 0;
  for (long i = 0; i < pushes; ++i) {
    const auto started = std::chrono::steady_clock::now();
    backlog.push("temperatura", "21", 2000000 + i);
    seconds += secondsSince(started);
    if (!full) {
      backlog.accepted(backlog.next(1));
    }
  }
  return seconds / static_cast<double>(pushes) * 1e6;
}

// Microseconds per push the way the queue used to do it: the count of the whole queue, then in one
// transaction the insert and a trim that finds its cut by walking from the newest reading to the cap.
double previousPush(const std::string& directory, long pushes, bool full) {
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  sqlite3* db = nullptr;
  sqlite3_open((directory + "/previous.db").c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE readings (id INTEGER PRIMARY KEY "
               "AUTOINCREMENT, component TEXT NOT NULL, value TEXT NOT NULL, time_ms INTEGER NOT NULL)",
               nullptr, nullptr, nullptr);
  if (full) {
    sqlite3_exec(db,
                 ("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(FULL) +
                  ") INSERT INTO readings (component, value, time_ms) SELECT 'temperatura', '21', i FROM n; COMMIT")
                     .c_str(),
                 nullptr, nullptr, nullptr);
  }
  const auto step = [&](const char* sql, long long parameter) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    if (parameter >= 0) {
      sqlite3_bind_int64(statement, 1, parameter);
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
    }
    sqlite3_finalize(statement);
  };
  double seconds = 0;
  for (long i = 0; i < pushes; ++i) {
    const auto started = std::chrono::steady_clock::now();
    step("SELECT COUNT(*) FROM readings", -1);
    step("BEGIN IMMEDIATE", -1);
    step("INSERT INTO readings (component, value, time_ms) VALUES ('temperatura', '21', ?1)", 2000000 + i);
    step("DELETE FROM readings WHERE id <= (SELECT id FROM readings ORDER BY id DESC LIMIT 1 OFFSET ?1)", FULL);
    step("COMMIT", -1);
    seconds += secondsSince(started);
    if (!full) {
      step("DELETE FROM readings", -1);
    }
  }
  sqlite3_close(db);
  return seconds / static_cast<double>(pushes) * 1e6;
}

// ---- the steady state --------------------------------------------------------------------------------

struct PerPass {
  double syncs = 0;
  double queueBytes = 0;
  double storageBytes = 0;
  double milliseconds = 0;
};

// Passes as the gateway makes them with the cloud accepting: push, then wait for the sender's answer.
// With a sync period the passes are a second apart on the clock the backlog measures the period with, as on
// the board, while they run back to back.
PerPass steadyState(const std::string& directory, long passes,
                    std::optional<std::chrono::steady_clock::duration> period = std::nullopt) {
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  skyrelay::Backlog backlog(directory + "/", skyrelay::DEFAULT_QUEUE_LIMIT, [](std::string_view) {});
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  backlog.syncEvery(period, [clock] { return *clock; });
  skyrelay::Sender sender(
      backlog, {[] { return skyrelay::checkDeviceActivated(); },
                skyrelay::submitReading, skyrelay::submitReadings});
  const auto forever = [] { return std::chrono::steady_clock::now() + std::chrono::hours(1); };
  const auto never = [] { return false; };
  // A few passes first, so the connection and the file are warm.
  const std::int64_t base = (static_cast<std::int64_t>(std::time(nullptr)) - 86400) * 1000;
  for (long i = 0; i < 10; ++i) {
    backlog.waitFor(backlog.push("temperatura", "21", base + i), forever(), never);
    *clock += std::chrono::seconds(1);
  }
  const long syncsBefore = syncs;
  const long long bytesBefore = bytesWritten;
  const long long storageBefore = storageBytesWritten();
  const auto started = std::chrono::steady_clock::now();
  for (long i = 0; i < passes; ++i) {
    if (backlog.waitFor(backlog.push("temperatura", std::to_string(20 + i % 10), base + 1000 + i), forever(),
                        never) != skyrelay::Delivery::Accepted) {
      std::fprintf(stderr, "queue_bench: a reading was not accepted\n");
    }
    *clock += std::chrono::seconds(1);
  }
  PerPass perPass;
  const double count = static_cast<double>(passes);
  perPass.milliseconds = secondsSince(started) * 1000 / count;
  perPass.syncs = static_cast<double>(syncs - syncsBefore) / count;
  perPass.queueBytes = static_cast<double>(bytesWritten - bytesBefore) / count;
  perPass.storageBytes = static_cast<double>(storageBytesWritten() - storageBefore) / count;
  sender.stop(std::chrono::seconds(30));
  return perPass;
}

// The baseline: the queue file alone, as a pass used it before the pending page, each pass storing its
// reading and removing the one delivered before it in one synced transaction.
double sqliteAlonePerPass(const std::string& path, long passes) {
  std::filesystem::remove(path);
  auto queue = skyrelay::ReadingQueue::open(path);
  const std::int64_t base = (static_cast<std::int64_t>(std::time(nullptr)) - 86400) * 1000;
  for (long i = 0; i < 10; ++i) {
    queue->write({{queue->lastId() + 1, "temperatura", "21", base + i}}, queue->lastId());
  }
  const long long before = storageBytesWritten();
  for (long i = 0; i < passes; ++i) {
    queue->write({{queue->lastId() + 1, "temperatura", std::to_string(20 + i % 10), base + 1000 + i}},
                 queue->lastId());
  }
  return static_cast<double>(storageBytesWritten() - before) / static_cast<double>(passes);
}

long option(int argc, char** argv, const char* name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) {
      return std::atol(argv[i + 1]);
    }
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 && argv[1][0] != '-' ? std::atol(argv[1]) : 10000;
  const long passes = option(argc, argv, "--passes", 2000);
  const long pushes = option(argc, argv, "--pushes", 500);
  if (count < 1 || passes < 1 || pushes < 1) {
    std::fprintf(stderr, "usage: queue_bench [N] [--passes P] [--pushes K]\n");
    return 2;
  }
  countFileSystemCalls();
  devcloud_test::TemporaryDirectory directory;
  gateway_test::Cloud cloud(directory.path());
  devcloud_test::DevcloudProcess devcloud(directory.path());
  if (::chdir(directory.path().c_str()) != 0) {
    return 1;
  }
  telora::telora_init();
  int error = 0;
  if (!skyrelay::ConnectionCloud(gateway_test::Cloud::USER, gateway_test::Cloud::PASSWORD, "bench-board", "bench",
                                 "bench board") ||
      !skyrelay::AddSensorComponent("temperatura", "1.0", "temperatura.v1.0", "sensor", "Number", "float",
                                    "Degrees Celsius", "timeSeries", error)) {
    std::fprintf(stderr, "queue_bench: the board could not be set up in devcloud\n");
    return 1;
  }

  std::printf("drain of %ld readings into devcloud\n", count);
  // Different times for the two modes, so that both store new points.
  const std::int64_t base = (static_cast<std::int64_t>(std::time(nullptr)) - 3 * 86400) * 1000;
  const Drained batched = fillAndDrain(directory.path() + "/batched.db", count, base, skyrelay::DRAIN_BATCH_SIZE);
  const Drained single = fillAndDrain(directory.path() + "/single.db", count, base + count * 1000, 1);
  printDrain("batches of 100", count, batched);
  printDrain("one per request", count, single);
  std::printf("batched drain is %.1fx faster, with %.0fx fewer requests\n\n", single.seconds / batched.seconds,
              static_cast<double>(single.outcome.requests) / static_cast<double>(batched.outcome.requests));

  std::printf("push, %ld pushes each (synced writes on %s)\n", pushes, directory.path().c_str());
  const double empty = backlogPush(directory.path() + "/push-empty", pushes, false);
  const double full = backlogPush(directory.path() + "/push-full", pushes, true);
  const double previousEmpty = previousPush(directory.path() + "/previous-empty", pushes, false);
  const double previousFull = previousPush(directory.path() + "/previous-full", pushes, true);
  std::printf("%-36s %13s   %13s   %7s\n", "", "0 queued", "100,000 queued", "ratio");
  std::printf("%-36s %10.1f us   %10.1f us   %6.2fx\n", "the queue (count in memory, trim by id)", empty, full,
              full / empty);
  std::printf("%-36s %10.1f us   %10.1f us   %6.2fx\n\n", "baseline: COUNT(*) and walking trim", previousEmpty,
              previousFull, previousFull / previousEmpty);

  std::printf("steady state, %ld passes with the cloud accepting\n", passes);
  const PerPass perPass = steadyState(directory.path() + "/steady", passes);
  std::printf("SQLite synced writes per pass   %8.2f\n", perPass.syncs);
  std::printf("bytes SQLite writes per pass    %8.0f\n", perPass.queueBytes);
  std::printf("write_bytes per pass (/proc)    %8.0f\n", perPass.storageBytes);
  std::printf("time per pass                   %8.3f ms\n\n", perPass.milliseconds);

  // What reaches the disk per reading: the kernel counts a page once each time it becomes dirty, so a page
  // rewritten before it is flushed costs nothing more. On a tmpfs nothing is counted: run this on the disk.
  std::printf("bytes written to the disk per reading (write_bytes), one reading a second, cloud accepting\n");
  const double sqliteAlone = sqliteAlonePerPass(directory.path() + "/alone.db", passes);
  const PerPass tenSeconds = steadyState(directory.path() + "/ten", passes, std::chrono::seconds(10));
  const double page = static_cast<double>(skyrelay::PendingFile::SLOT_SIZE);
  std::printf("%-40s %10s %10s %10s %8s\n", "", "measured", "floor", "target", "/floor");
  std::printf("%-40s %10.0f %10.0f %10s %7.2fx\n", "baseline: a SQLite transaction a pass", sqliteAlone, page, "",
              sqliteAlone / page);
  std::printf("%-40s %10.0f %10.0f %10.0f %7.2fx\n", "queue_sync \"pass\"", perPass.storageBytes, page, 4.5 * 1024,
              perPass.storageBytes / page);
  std::printf("%-40s %10.0f %10.0f %10.0f %7.2fx\n", "queue_sync 10 (seconds)", tenSeconds.storageBytes, page / 10,
              512.0, tenSeconds.storageBytes / (page / 10));
  if (perPass.storageBytes == 0) {
    std::printf("(nothing counted: %s is on a file system without a disk; set TMPDIR to a directory on one)\n",
                directory.path().c_str());
  }
  telora::telora_cleanup();
  return batched.outcome.emptied && single.outcome.emptied ? 0 : 1;
}
