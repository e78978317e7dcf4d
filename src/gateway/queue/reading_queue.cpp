#include "reading_queue.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

namespace skyrelay {
namespace {

void report(const std::string& path, const std::string& what) {
  std::fprintf(stderr, "reading queue %s: %s\n", path.c_str(), what.c_str());
}

// Why SQLite failed: the system's reason when a system call failed (a full disk, a read-only file system),
// else SQLite's own.
std::string reasonOf(sqlite3* db) {
  // SQLite reports a full disk as its own code, without the system's error number.
  const int error = (sqlite3_errcode(db) & 0xFF) == SQLITE_FULL ? ENOSPC : sqlite3_system_errno(db);
  return error != 0 ? std::strerror(error) : sqlite3_errmsg(db);
}

// A failure of the disk rather than of the file's contents.
bool isDiskTrouble(sqlite3* db) { return (sqlite3_errcode(db) & 0xFF) == SQLITE_FULL || sqlite3_system_errno(db) != 0; }

// One row of a query that yields a single integer, or nullopt.
std::optional<std::int64_t> integerOf(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  std::optional<std::int64_t> value;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
    value = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  return value;
}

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

// What opening a queue file found: a connection to a sound queue, or the damage that makes it none (with the
// number of readings it held, when they can be counted), or the reason the disk refused it.
struct Checked {
  sqlite3* db = nullptr;
  std::optional<std::string> damage;
  std::optional<std::int64_t> held;
  std::string trouble;
};

// Damage rather than a refusal of the disk: the file's bytes are not a sound database.
bool isDamage(sqlite3* db) {
  const int code = sqlite3_errcode(db) & 0xFF;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// The first column of the first row of a query, as text; nullopt when it fails.
std::optional<std::string> textOf(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  std::optional<std::string> value;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    value = text != nullptr ? text : "";
  }
  sqlite3_finalize(statement);
  return value;
}

// Opens the file and checks it, changing nothing in it before the checks pass: a quick integrity check, the
// table's columns and every row's shape (a positive id, two texts and an integer time). A page lost to a
// truncated file reads back as rows of zeros and nulls, which no queue ever wrote.
Checked openChecked(const std::string& path) {
  Checked checked;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    checked.trouble = "cannot be opened: " + (db != nullptr ? reasonOf(db) : std::string("out of memory"));
    sqlite3_close(db);
    return checked;
  }
  sqlite3_busy_timeout(db, 2000);
  const auto fail = [&](std::optional<std::string> damage) {
    if (!damage && isDamage(db)) {
      damage = reasonOf(db);
    }
    if (damage) {
      checked.damage = damage;
      checked.held = integerOf(db, "SELECT COUNT(*) FROM readings");
    } else {
      checked.trouble = (isDiskTrouble(db) ? "cannot be opened: " : "is not a reading queue: ") + reasonOf(db);
    }
    // Closed as it is: no checkpoint copies anything into the damaged file.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close(db);
    return checked;
  };
  const std::optional<std::string> integrity = textOf(db, "PRAGMA quick_check(1)");
  if (!integrity) {
    return fail(std::nullopt);
  }
  if (*integrity != "ok") {
    // Its first finding, on one line.
    std::string finding = *integrity;
    const std::string heading = "*** in database main ***\n";
    if (finding.rfind(heading, 0) == 0) {
      finding.erase(0, heading.size());
    }
    finding = finding.substr(0, finding.find('\n'));
    return fail("the integrity check says: " + finding);
  }
  const std::optional<std::string> columns =
      textOf(db, "SELECT group_concat(name, ', ') FROM (SELECT name FROM pragma_table_info('readings') ORDER BY cid)");
  if (!columns) {
    return fail(std::nullopt);
  }
  // A new file has no table yet; it is made below.
  if (!columns->empty() && *columns != "id, component, value, time_ms") {
    return fail("its table of readings has the columns " + *columns);
  }
  const std::optional<std::int64_t> misshapen =
      columns->empty() ? 0
                       : integerOf(db,
                                   "SELECT COUNT(*) FROM readings WHERE id <= 0 OR typeof(component) <> 'text' OR "
                                   "typeof(value) <> 'text' OR "
                                   "typeof(time_ms) <> 'integer'");
  if (!misshapen) {
    return fail(std::nullopt);
  }
  if (*misshapen > 0) {
    return fail(std::to_string(*misshapen) + (*misshapen == 1 ? " row is" : " rows are") + " not a reading");
  }
  // WAL with synchronous=FULL: every write is on disk when it returns, and a crash mid-write leaves the
  // queue as it was before that write.
  const bool usable = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) == SQLITE_OK &&
                      sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) == SQLITE_OK &&
                      // The queue numbers its readings itself, so a new file keeps no counter of its own beside them
                      // (one page less written at every push); a file made with one works the same.
                      sqlite3_exec(db,
                                   "CREATE TABLE IF NOT EXISTS readings (id INTEGER PRIMARY KEY, "
                                   "component TEXT NOT NULL, value TEXT NOT NULL, time_ms INTEGER NOT NULL)",
                                   nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!usable) {
    return fail(std::nullopt);
  }
  checked.db = db;
  return checked;
}

// Moves the file and its log aside, under a name that says it is damaged and when it was found so; the
// shared index is only the log's index, made again. False, with errno, when the file cannot be moved.
bool moveAside(const std::string& path, std::string& aside) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  aside = path + ".corrupt-" + stamp;
  for (int again = 2; ::access(aside.c_str(), F_OK) == 0; ++again) {
    aside = path + ".corrupt-" + stamp + "-" + std::to_string(again);
  }
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    return false;
  }
  // The log holds the damaged file's last writes; left behind, it would be read into the new file.
  if (::rename((path + "-wal").c_str(), (aside + "-wal").c_str()) != 0 && errno != ENOENT) {
    ::unlink((path + "-wal").c_str());
  }
  ::unlink((path + "-shm").c_str());
  return true;
}

}  // namespace

std::unique_ptr<ReadingQueue> ReadingQueue::open(const std::string& path, std::size_t limit, std::string* problem,
                                                 std::string* mended) {
  const auto refuse = [&](const std::string& why) {
    if (problem != nullptr) {
      *problem = why;
    } else {
      report(path, why);
    }
    return nullptr;
  };
  if (!createPrivately(path)) {
    // Say why: a store directory that does not exist, or a full disk, is the usual cause.
    return refuse(std::string("cannot be created: ") + std::strerror(errno));
  }
  Checked checked = openChecked(path);
  if (checked.damage) {
    // A damaged file would give readings that are not the ones stored, or none: it goes aside, whole, for
    // whoever wants to look, and a new queue takes the readings from now on.
    std::string aside;
    if (!moveAside(path, aside)) {
      return refuse("is damaged (" + *checked.damage + ") and cannot be moved aside: " + std::strerror(errno));
    }
    const std::string held = checked.held ? "the " + std::to_string(*checked.held) +
                                                (*checked.held == 1 ? " reading" : " readings") + " it held"
                                          : "the readings it held (how many cannot be read)";
    const std::string news = "is damaged (" + *checked.damage + "): moved aside as " + aside + " with " + held +
                             ", lost; a new queue starts";
    if (mended != nullptr) {
      *mended = news;
    } else {
      report(path, news);
    }
    if (!createPrivately(path)) {
      return refuse(std::string("cannot be created: ") + std::strerror(errno));
    }
    checked = openChecked(path);
    if (checked.damage) {
      return refuse("is not a reading queue: " + *checked.damage);
    }
  }
  if (checked.db == nullptr) {
    return refuse(checked.trouble);
  }
  sqlite3* db = checked.db;
  std::unique_ptr<ReadingQueue> queue(new ReadingQueue(db, path, limit == 0 ? 1 : limit));
  // Counted once here; every write keeps the count after that.
  const std::optional<std::int64_t> count = integerOf(db, "SELECT COUNT(*) FROM readings");
  const std::optional<std::int64_t> last = integerOf(db, "SELECT IFNULL(MAX(id), 0) FROM readings");
  if (!count || !last || !queue->prepare(queue->begin_, "BEGIN IMMEDIATE") ||
      !queue->prepare(queue->commit_, "COMMIT") || !queue->prepare(queue->rollback_, "ROLLBACK") ||
      !queue->prepare(queue->insert_, "INSERT INTO readings (id, component, value, time_ms) VALUES (?1, ?2, ?3, ?4)") ||
      !queue->prepare(queue->remove_through_, "DELETE FROM readings WHERE id <= ?1") ||
      !queue->prepare(queue->nth_oldest_, "SELECT id FROM readings ORDER BY id LIMIT 1 OFFSET ?1") ||
      !queue->prepare(queue->oldest_after_,
                      "SELECT id, component, value, time_ms FROM readings WHERE id > ?1 ORDER BY id LIMIT ?2")) {
    return refuse((isDiskTrouble(db) ? "cannot be opened: " : "is not a reading queue: ") + reasonOf(db));
  }
  queue->count_ = static_cast<std::size_t>(*count);
  queue->last_id_ = *last;
  return queue;
}

void ReadingQueue::StatementDelete::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

ReadingQueue::ReadingQueue(sqlite3* db, std::string path, std::size_t limit)
    : db_(db), path_(std::move(path)), limit_(limit) {}

ReadingQueue::~ReadingQueue() {
  // The statements go before the connection they belong to.
  begin_.reset();
  commit_.reset();
  rollback_.reset();
  insert_.reset();
  remove_through_.reset();
  nth_oldest_.reset();
  oldest_after_.reset();
  sqlite3_close(db_);
}

bool ReadingQueue::prepare(Statement& statement, const char* sql) {
  sqlite3_stmt* prepared = nullptr;
  const bool ok = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &prepared, nullptr) == SQLITE_OK;
  statement.reset(prepared);
  return ok;
}

// Runs a statement that yields no rows, and makes it ready for its next use.
bool ReadingQueue::run(const Statement& statement) {
  const bool ok = sqlite3_step(statement.get()) == SQLITE_DONE;
  sqlite3_reset(statement.get());
  sqlite3_clear_bindings(statement.get());
  return ok;
}

std::string ReadingQueue::failure() const { return reasonOf(db_); }

std::optional<std::size_t> ReadingQueue::push(const std::string& component, const std::string& value,
                                              std::int64_t time_ms) {
  const std::optional<std::size_t> dropped = write({{last_id_ + 1, component, value, time_ms}});
  if (!dropped) {
    report(path_, "cannot store a reading: " + problem_);
  }
  return dropped;
}

bool ReadingQueue::removeThroughInTransaction(std::int64_t id, std::size_t& count) {
  sqlite3_bind_int64(remove_through_.get(), 1, id);
  if (!run(remove_through_)) {
    return false;
  }
  count -= std::min(count, static_cast<std::size_t>(sqlite3_changes(db_)));
  return true;
}

std::optional<std::size_t> ReadingQueue::write(const std::vector<QueuedReading>& readings,
                                               std::int64_t delivered_through) {
  // The removal, the inserts and the trim are one transaction, so a crash never leaves a reading half
  // stored or the queue above its limit, and the whole costs one synced write.
  if (!run(begin_)) {
    problem_ = failure();
    return std::nullopt;
  }
  std::size_t count = count_;
  std::int64_t last = last_id_;
  bool ok = delivered_through <= 0 || removeThroughInTransaction(delivered_through, count);
  for (auto reading = readings.begin(); ok && reading != readings.end(); ++reading) {
    sqlite3_bind_int64(insert_.get(), 1, reading->id);
    sqlite3_bind_text(insert_.get(), 2, reading->component.data(), static_cast<int>(reading->component.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(insert_.get(), 3, reading->value.data(), static_cast<int>(reading->value.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert_.get(), 4, reading->time_ms);
    ok = run(insert_);
    ++count;
    last = std::max(last, reading->id);
  }
  std::size_t dropped = 0;
  std::int64_t dropped_through = dropped_through_;
  if (ok && count > limit_) {
    // Oldest first: the ids are ascending, so the cut is found from the oldest end, a step per reading
    // dropped, never a walk over the whole queue.
    sqlite3_bind_int64(nth_oldest_.get(), 1, static_cast<sqlite3_int64>(count - limit_ - 1));
    const bool found = sqlite3_step(nth_oldest_.get()) == SQLITE_ROW;
    const std::int64_t cut = found ? sqlite3_column_int64(nth_oldest_.get(), 0) : 0;
    sqlite3_reset(nth_oldest_.get());
    const std::size_t before = count;
    ok = found && removeThroughInTransaction(cut, count);
    dropped = before - count;
    dropped_through = cut;
  }
  if (!ok || !run(commit_)) {
    problem_ = failure();
    // A failed statement may have ended the transaction already.
    if (sqlite3_get_autocommit(db_) == 0) {
      run(rollback_);
    }
    return std::nullopt;
  }
  count_ = count;
  last_id_ = last;
  dropped_through_ = dropped_through;
  return dropped;
}

std::vector<QueuedReading> ReadingQueue::oldest(std::size_t max_count, std::int64_t after) {
  std::vector<QueuedReading> readings;
  sqlite3_stmt* select = oldest_after_.get();
  sqlite3_bind_int64(select, 1, after);
  sqlite3_bind_int64(select, 2, static_cast<sqlite3_int64>(max_count));
  const auto text = [&](int column) {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(select, column));
    return bytes != nullptr ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(select, column)))
                            : std::string();
  };
  while (sqlite3_step(select) == SQLITE_ROW) {
    readings.push_back({sqlite3_column_int64(select, 0), text(1), text(2), sqlite3_column_int64(select, 3)});
  }
  sqlite3_reset(select);
  return readings;
}

bool ReadingQueue::removeThrough(std::int64_t id) {
  std::size_t count = count_;
  if (!removeThroughInTransaction(id, count)) {
    problem_ = failure();
    report(path_, "cannot remove delivered readings: " + problem_);
    return false;
  }
  count_ = count;
  return true;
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
