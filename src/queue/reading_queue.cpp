#include "reading_queue.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace skyrelay {
namespace {

void report(const std::string& path, const char* what, sqlite3* db) {
  std::fprintf(stderr, "reading queue %s: %s%s%s\n", path.c_str(), what, db != nullptr ? ": " : "",
               db != nullptr ? sqlite3_errmsg(db) : "");
}

// A prepared statement, finalized when it goes out of scope.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr); }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return statement_; }
  explicit operator bool() const { return statement_ != nullptr; }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

// The queue file and SQLite's companions (-wal, -shm, -journal) hold readings: owner only. SQLite creates
// its companions with the main file's mode, so creating that one 0600 first covers them all.
bool createPrivately(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return false;
  }
  struct stat info {};
  const bool ok =
      ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ((info.st_mode & 077) == 0 || ::fchmod(fd, 0600) == 0);
  ::close(fd);
  return ok;
}

}  // namespace

std::unique_ptr<ReadingQueue> ReadingQueue::open(const std::string& path, std::size_t limit) {
  if (!createPrivately(path)) {
    // Say why: a store directory that does not exist is the usual cause, and the run goes on without the queue.
    const std::string why = std::string("cannot be created: ") + std::strerror(errno);
    report(path, why.c_str(), nullptr);
    return nullptr;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    report(path, "cannot be opened", db);
    sqlite3_close(db);
    return nullptr;
  }
  std::unique_ptr<ReadingQueue> queue(new ReadingQueue(db, limit == 0 ? 1 : limit));
  // WAL with synchronous=FULL: every push is on disk when it returns, and a crash mid-write leaves the
  // queue as it was before that write.
  sqlite3_busy_timeout(db, 2000);
  if (!queue->execute("PRAGMA journal_mode=WAL") || !queue->execute("PRAGMA synchronous=FULL") ||
      !queue->execute("CREATE TABLE IF NOT EXISTS readings (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                      "component TEXT NOT NULL, value TEXT NOT NULL, time_ms INTEGER NOT NULL)")) {
    report(path, "is not a reading queue", db);
    return nullptr;
  }
  return queue;
}

ReadingQueue::ReadingQueue(sqlite3* db, std::size_t limit) : db_(db), limit_(limit) {}

ReadingQueue::~ReadingQueue() { sqlite3_close(db_); }

bool ReadingQueue::execute(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

std::optional<std::size_t> ReadingQueue::push(const std::string& component, const std::string& value,
                                              std::int64_t time_ms) {
  // The insert and the trim are one transaction, so a crash never leaves the queue above its limit or
  // a reading half stored.
  if (!execute("BEGIN IMMEDIATE")) {
    report(sqlite3_db_filename(db_, "main"), "cannot store a reading", db_);
    return std::nullopt;
  }
  Statement insert(db_, "INSERT INTO readings (component, value, time_ms) VALUES (?1, ?2, ?3)");
  bool ok = static_cast<bool>(insert);
  if (ok) {
    sqlite3_bind_text(insert.get(), 1, component.data(), static_cast<int>(component.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert.get(), 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert.get(), 3, time_ms);
    ok = sqlite3_step(insert.get()) == SQLITE_DONE;
  }
  std::size_t dropped = 0;
  if (ok) {
    // Oldest first: everything below the newest `limit` ids goes.
    Statement trim(db_,
                   "DELETE FROM readings WHERE id <= (SELECT id FROM readings ORDER BY id DESC LIMIT 1 OFFSET ?1)");
    ok = static_cast<bool>(trim);
    if (ok) {
      sqlite3_bind_int64(trim.get(), 1, static_cast<sqlite3_int64>(limit_));
      ok = sqlite3_step(trim.get()) == SQLITE_DONE;
      dropped = static_cast<std::size_t>(sqlite3_changes(db_));
    }
  }
  if (!ok || !execute("COMMIT")) {
    report(sqlite3_db_filename(db_, "main"), "cannot store a reading", db_);
    execute("ROLLBACK");
    return std::nullopt;
  }
  return dropped;
}

std::vector<QueuedReading> ReadingQueue::oldest(std::size_t max_count) {
  std::vector<QueuedReading> readings;
  Statement select(db_, "SELECT id, component, value, time_ms FROM readings ORDER BY id LIMIT ?1");
  if (!select) {
    return readings;
  }
  sqlite3_bind_int64(select.get(), 1, static_cast<sqlite3_int64>(max_count));
  while (sqlite3_step(select.get()) == SQLITE_ROW) {
    QueuedReading reading;
    reading.id = sqlite3_column_int64(select.get(), 0);
    const auto text = [&](int column) {
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), column));
      return bytes != nullptr ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(select.get(), column)))
                              : std::string();
    };
    reading.component = text(1);
    reading.value = text(2);
    reading.time_ms = sqlite3_column_int64(select.get(), 3);
    readings.push_back(std::move(reading));
  }
  return readings;
}

bool ReadingQueue::removeThrough(std::int64_t id) {
  Statement remove(db_, "DELETE FROM readings WHERE id <= ?1");
  if (!remove) {
    return false;
  }
  sqlite3_bind_int64(remove.get(), 1, id);
  if (sqlite3_step(remove.get()) != SQLITE_DONE) {
    report(sqlite3_db_filename(db_, "main"), "cannot remove delivered readings", db_);
    return false;
  }
  return true;
}

std::size_t ReadingQueue::size() {
  Statement count(db_, "SELECT COUNT(*) FROM readings");
  if (!count || sqlite3_step(count.get()) != SQLITE_ROW) {
    return 0;
  }
  return static_cast<std::size_t>(sqlite3_column_int64(count.get(), 0));
}

DrainOutcome drain(ReadingQueue& queue, const BatchSender& send, std::size_t batch_size) {
  DrainOutcome outcome;
  for (;;) {
    const std::vector<QueuedReading> batch = queue.oldest(batch_size == 0 ? 1 : batch_size);
    if (batch.empty()) {
      outcome.emptied = queue.size() == 0;
      return outcome;
    }
    ++outcome.requests;
    if (!send(batch) || !queue.removeThrough(batch.back().id)) {
      return outcome;
    }
    outcome.delivered += batch.size();
  }
}

}  // namespace skyrelay
