#include "store.h"

#include <sched.h>
#include <signal.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "log_writes.h"

namespace devcloud {
namespace {

const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users(
  id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  salt TEXT NOT NULL, hash TEXT NOT NULL, iterations INTEGER NOT NULL,
  terms INTEGER NOT NULL, attributes TEXT NOT NULL, created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tokens(
  hash TEXT PRIMARY KEY, kind TEXT NOT NULL, user_id TEXT, account_id TEXT, device_id TEXT,
  expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS accounts(
  id TEXT PRIMARY KEY, name TEXT NOT NULL, settings TEXT NOT NULL,
  code TEXT, code_hash TEXT, created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS members(
  account_id TEXT NOT NULL, user_id TEXT NOT NULL, role TEXT NOT NULL,
  PRIMARY KEY(account_id, user_id));
CREATE TABLE IF NOT EXISTS docs(
  kind TEXT NOT NULL, account_id TEXT NOT NULL, id TEXT NOT NULL, parent TEXT NOT NULL, doc TEXT NOT NULL,
  PRIMARY KEY(kind, account_id, id));
CREATE TABLE IF NOT EXISTS measurements(
  id INTEGER PRIMARY KEY, account_id TEXT NOT NULL, device_id TEXT NOT NULL, cid TEXT NOT NULL,
  ts INTEGER NOT NULL, value TEXT NOT NULL, number REAL, loc TEXT, attributes TEXT, received INTEGER NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS measurements_by_identity
  ON measurements(account_id, device_id, ts, cid, value, ifnull(loc, ''), ifnull(attributes, ''));
CREATE INDEX IF NOT EXISTS measurements_by_receipt ON measurements(account_id, received);
CREATE TABLE IF NOT EXISTS resets(hash TEXT PRIMARY KEY, user_id TEXT NOT NULL, expires INTEGER NOT NULL);
)sql";

// How often the write-ahead log is folded back, and how many cached lists of documents are kept.
constexpr auto kCheckpointEvery = std::chrono::seconds(1);
constexpr std::size_t kSharedDocsKept = 4096;
constexpr std::size_t kTokensKept = 100000;
// The log's length, in pages, past which a checkpoint makes sure it can start over (64 MiB of 4 KiB pages):
// the log file stays within about that and a second's worth of commits.
constexpr int kLogFramesKept = 16384;
constexpr long long kLogBytesKept = kLogFramesKept * (4096LL + 24);

// How many threads may watch for what they wait for at once: none where the process may run on only one
// or two processors, whose time the writer and the clients need; else half of them.
unsigned watchersAllowed() {
  cpu_set_t usable;
  const unsigned processors = sched_getaffinity(0, sizeof usable, &usable) == 0
                                  ? static_cast<unsigned>(CPU_COUNT(&usable))
                                  : std::thread::hardware_concurrency();
  return processors > 2 ? processors / 2 : 0;
}

// Watches, without sleeping, until ready() or the time is up; true when ready() said so. Each round tells the
// processor that the thread waits.
template <class Ready>
bool watchFor(std::chrono::microseconds span, const Ready& ready) {
  const auto until = std::chrono::steady_clock::now() + span;
  for (unsigned round = 1;; ++round) {
    if (ready()) return true;
    if (round % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
  }
}

void bindAll(sqlite3_stmt* statement, const std::vector<SqlValue>& params) {
  int index = 1;
  for (const SqlValue& value : params) {
    if (std::holds_alternative<std::nullptr_t>(value)) sqlite3_bind_null(statement, index);
    if (auto* integer = std::get_if<long long>(&value)) sqlite3_bind_int64(statement, index, *integer);
    if (auto* real = std::get_if<double>(&value)) sqlite3_bind_double(statement, index, *real);
    if (auto* text = std::get_if<std::string>(&value)) {
      sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
    }
    ++index;
  }
}

SqlValue columnValue(sqlite3_stmt* statement, int index) {
  switch (sqlite3_column_type(statement, index)) {
    case SQLITE_INTEGER:
      return static_cast<long long>(sqlite3_column_int64(statement, index));
    case SQLITE_FLOAT:
      return sqlite3_column_double(statement, index);
    case SQLITE_NULL:
      return nullptr;
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
      return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
    }
  }
}

}  // namespace

std::string Row::text(std::size_t index) const {
  const SqlValue& value = columns.at(index);
  if (auto* text = std::get_if<std::string>(&value)) return *text;
  if (auto* integer = std::get_if<long long>(&value)) return std::to_string(*integer);
  return "";
}

long long Row::integer(std::size_t index) const {
  const SqlValue& value = columns.at(index);
  if (auto* integer = std::get_if<long long>(&value)) return *integer;
  if (auto* real = std::get_if<double>(&value)) return static_cast<long long>(*real);
  return 0;
}

std::optional<double> Row::number(std::size_t index) const {
  const SqlValue& value = columns.at(index);
  if (auto* real = std::get_if<double>(&value)) return *real;
  if (auto* integer = std::get_if<long long>(&value)) return static_cast<double>(*integer);
  return std::nullopt;
}

bool Row::isNull(std::size_t index) const { return std::holds_alternative<std::nullptr_t>(columns.at(index)); }

Store::Connection::~Connection() {
  statements.clear();
  sqlite3_close(db);
}

thread_local Store::Connection* Store::reading_ = nullptr;

Store::Store(const std::string& path)
    : watchersAllowed_(watchersAllowed()),
      path_(path),
      directory_(std::filesystem::absolute(path).parent_path().string()) {
  // SQLite's count of the memory it holds takes one lock of the whole process at every allocation: the
  // requests' threads would queue there for it. Nothing here reads the count. (This must come before
  // SQLite's first use; later it changes nothing and says so.)
  static const int uncounted = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  static_cast<void>(uncounted);
  // The writer's commits reach the log in one write each (see log_writes.h).
  if (sqlite3_open_v2(path.c_str(), &writer_.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      gatheringLogWrites()) != SQLITE_OK) {
    const std::string message = writer_.db ? sqlite3_errmsg(writer_.db) : "out of memory";
    sqlite3_close(writer_.db);
    writer_.db = nullptr;
    throw std::runtime_error("cannot open the database " + path + ": " + message);
  }
  db_ = writer_.db;
  sqlite3_busy_timeout(db_, 5000);
  exec("PRAGMA journal_mode=WAL");
  // Checkpoints are the checkpoint thread's work, never a committing request's. The log file is reused from
  // its start, not cut back: cutting it stalls the commit that does it.
  exec("PRAGMA wal_autocheckpoint=0");
  // A log that once grew past its bound (a long read held a checkpoint back, say) is cut back to it when it
  // starts over.
  exec(("PRAGMA journal_size_limit=" + std::to_string(kLogBytesKept)).c_str());
  // In WAL mode a commit has written its pages to the log before it returns, so it survives the end of the
  // process, even by SIGKILL; NORMAL saves the sync per commit, and leaves only a power cut able to lose the
  // last commits (never to corrupt the database).
  exec("PRAGMA synchronous=NORMAL");
  exec("PRAGMA foreign_keys=ON");
  // A point is the same point only when device, component, time, value, location and attributes are all
  // equal; the index that says so also finds a device's points by time. A database of an earlier version
  // has that index with its columns in another order, one more index by device and one of the account's
  // points by time (all dropped), or kept one point per device, component and time (its index is dropped),
  // or, older still, any number of copies of one point: only the first copy of each stays. Its measurements
  // may also lack their submission number: they count as the account's first submission. All in one step,
  // so a crash leaves either version.
  begin();
  try {
    const auto hasIndex = [this](const char* name) {
      return !query("SELECT 1 FROM sqlite_master WHERE type='index' AND name=?", {std::string(name)}).empty();
    };
    const bool hasMeasurements =
        query("SELECT 1 FROM sqlite_master WHERE type='table' AND name='measurements'").size() == 1;
    const bool identified = hasMeasurements && hasIndex("measurements_by_identity");
    if (hasMeasurements && !identified) {
      exec("DROP INDEX IF EXISTS measurements_by_point");
      exec(
          "DELETE FROM measurements WHERE id NOT IN (SELECT MIN(id) FROM measurements "
          "GROUP BY account_id, device_id, cid, ts, value, ifnull(loc, ''), ifnull(attributes, ''))");
    }
    // The earlier order had the component before the time.
    if (identified &&
        query("SELECT name FROM pragma_index_info('measurements_by_identity') WHERE seqno=2").at(0).text(0) == "cid") {
      exec("DROP INDEX measurements_by_identity");
    }
    exec("DROP INDEX IF EXISTS measurements_by_device");
    // The account's points by time: windows are read by device from the identity index now.
    exec("DROP INDEX IF EXISTS measurements_by_time");
    const bool numberless =
        hasMeasurements && query("SELECT 1 FROM pragma_table_info('measurements') WHERE name='received'").empty();
    if (numberless) exec("ALTER TABLE measurements ADD COLUMN received INTEGER NOT NULL DEFAULT 1");
    exec(kSchema);
    commit();
  } catch (...) {
    rollback();
    throw;
  }
  sqlite3_update_hook(db_, &Store::docsChanged, this);
  startCheckpoints(path);
  startGroups();
}

Store::~Store() {
  stopGroups();
  stopCheckpoints();
  sharedDocs_.clear();
  sharedDoc_.clear();
}

void Store::docsChanged(void* store, int, const char*, const char* table, long long) {
  if (std::strcmp(table, "docs") == 0 || std::strcmp(table, "accounts") == 0) {
    ++static_cast<Store*>(store)->docsGeneration_;
  }
  if (std::strcmp(table, "tokens") == 0) static_cast<Store*>(store)->tokensTouched_ = true;
}

// A passive checkpoint every second from a connection of its own: it copies what no reader still needs and
// never blocks a request. Without it, a commit that crosses the log's limit would do the whole copy itself.
void Store::startCheckpoints(const std::string& path) {
  // A connection takes the database's log into account only once it has read the database: without the
  // first statement, its checkpoints would be no-ops and the log would grow without end.
  const bool opened = sqlite3_open_v2(path.c_str(), &checkpointDb_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                      sqlite3_exec(checkpointDb_, "PRAGMA journal_mode", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!opened) {
    sqlite3_close(checkpointDb_);
    checkpointDb_ = nullptr;
    // Without its own connection the log is folded back the ordinary way, at commits.
    exec("PRAGMA wal_autocheckpoint=1000");
    return;
  }
  sqlite3_busy_timeout(checkpointDb_, 0);
  // The thread takes no signal: the program's own handling of SIGINT and SIGTERM stays where it is.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  checkpointer_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(checkpointMutex_);
    while (!checkpointWake_.wait_for(lock, kCheckpointEvery, [this] { return stopping_; })) {
      lock.unlock();
      checkpoint();
      lock.lock();
    }
  });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// A checkpoint beside the requests copies what was committed before it began; under a steady stream of
// commits the requests have added more by the time it ends, and the log starts over (at the next commit)
// only once a checkpoint has copied all of it. So past a bound, the few pages committed meanwhile are copied
// with the writers held off for the moment that takes, and the log can start over.
void Store::checkpoint() {
  lookForRoom();
  int logged = 0;
  sqlite3_wal_checkpoint_v2(checkpointDb_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, nullptr);
  if (logged > kLogFramesKept) {
    const std::lock_guard<std::mutex> writers(mutex_);
    sqlite3_wal_checkpoint_v2(checkpointDb_, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
  }
}

void Store::stopCheckpoints() {
  if (!checkpointer_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(checkpointMutex_);
    stopping_ = true;
  }
  checkpointWake_.notify_all();
  checkpointer_.join();
  sqlite3_close(checkpointDb_);
  checkpointDb_ = nullptr;
}

// A lone request is written by its own thread, with no thread in between, and so is one group of what
// arrived while it wrote; the rest goes to the store's writing thread, which writes group after group while
// work keeps arriving. While most work has to wait (the writer bounds the rate) and processors are to spare,
// the writing thread takes every group, and it and the waiting threads watch for what they wait for a while
// before they sleep: on a virtual machine, a thread put to sleep and woken costs about as much as writing a
// submission and takes several times as long to run again, and one thread writing group after group keeps
// what it writes with in its cache. When little work waits, watching would only burn processors, and a
// request waiting for a called writer to wake would wait longer than a write takes.
void Store::commitTogether(const std::function<void()>& work) {
  Job job;
  job.work = &work;
  std::unique_lock<std::mutex> lock(jobsMutex_);
  // Unless threads watch, a writing thread that has been called but is not yet writing is passed by: its
  // wake-up takes longer than a write.
  const bool waits = writing_ || (writerCalled_ && watching());
  // The share of the last works or so that had to wait, in 1/65536ths.
  constexpr int kRecent = 16;
  waitedShare_ += ((waits ? 65536 : 0) - waitedShare_) / kRecent;
  if (waits) {
    waiting_.push_back(&job);
    job.wake = waitingWake_;
    anyWaiting_.store(true, std::memory_order_relaxed);
    awaitCommit(job, lock);
  } else {
    writing_ = true;
    lock.unlock();
    commitGroup({&job});
    lock.lock();
    finishWriting(lock);
    lock.unlock();
  }
  if (job.error) std::rethrow_exception(job.error);
}

// Returns, with the lock released, once the job is committed.
void Store::awaitCommit(Job& job, std::unique_lock<std::mutex>& lock) {
  if (watching()) {
    constexpr auto kWatch = std::chrono::milliseconds(1);
    const bool allowed = watchers_.fetch_add(1, std::memory_order_relaxed) < watchersAllowed_;
    bool done = false;
    if (allowed) {
      lock.unlock();
      done = watchFor(kWatch, [&] { return job.done.load(std::memory_order_acquire); });
    }
    watchers_.fetch_sub(1, std::memory_order_relaxed);
    if (done) return;
    if (allowed) lock.lock();
  }
  // The thread that wrote the group wakes one of it; that one wakes the others, all in one call.
  const std::shared_ptr<std::condition_variable> wake = std::move(job.wake);
  wake->wait(lock, [&] { return job.done.load(std::memory_order_acquire); });
  lock.unlock();
  wake->notify_all();
}

// Whether threads watch for what they wait for now; called with the lock held.
bool Store::watching() const {
  constexpr int kMostWait = 65536 / 4 * 3;
  return watchersAllowed_ > 0 && waitedShare_ > kMostWait;
}

// Called with the lock held and writing_ set by a thread whose own work is committed. What arrived meanwhile
// goes to the writing thread; unless threads watch, this thread writes one group of it first (waking the
// writing thread costs about as much).
void Store::finishWriting(std::unique_lock<std::mutex>& lock) {
  if (!watching() && !waiting_.empty()) writeWaiting(lock);
  writing_ = false;
  if (waiting_.empty()) return;
  // Called now, or called before and waiting for this write to end.
  writerCalled_ = true;
  groupsWake_.notify_one();
}

// Writes what waits as one group and marks it committed; called with the lock held and writing_ set, and
// returns so. A job whose thread watches may be gone once marked: it is not touched after that.
void Store::writeWaiting(std::unique_lock<std::mutex>& lock) {
  std::vector<Job*> group;
  group.swap(waiting_);
  anyWaiting_.store(false, std::memory_order_relaxed);
  const std::shared_ptr<std::condition_variable> wake = std::move(waitingWake_);
  waitingWake_ = std::make_shared<std::condition_variable>();
  lock.unlock();
  commitGroup(group);
  lock.lock();
  for (Job* each : group) each->done.store(true, std::memory_order_release);
  // Waking a thread costs about what writing a submission does: one of those that sleep is woken, with the
  // lock free, and wakes the rest.
  lock.unlock();
  wake->notify_one();
  lock.lock();
}

void Store::startGroups() {
  // The thread takes no signal: the program's own handling of SIGINT and SIGTERM stays where it is.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  groupWriter_ = std::thread([this] { writeGroups(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Once called, writes what waits, group after group, until nothing has arrived; while most work waits, it
// watches a while for more before it sleeps, and every request's work comes here meanwhile.
void Store::writeGroups() {
  std::unique_lock<std::mutex> lock(jobsMutex_);
  for (;;) {
    groupsWake_.wait(lock, [this] { return closing_ || (writerCalled_ && !writing_); });
    if (closing_) return;
    do {
      writing_ = true;
      while (!waiting_.empty()) writeWaiting(lock);
      writing_ = false;
    } while (watching() && lingerForWork(lock));
    writerCalled_ = false;
  }
}

// Watches a while, without the lock, for work to arrive; true, with the lock held again, when some waits for
// this thread (and not for a lone request's writer that passed it by).
bool Store::lingerForWork(std::unique_lock<std::mutex>& lock) {
  constexpr auto kLinger = std::chrono::microseconds(100);
  lock.unlock();
  watchFor(kLinger, [this] { return anyWaiting_.load(std::memory_order_relaxed); });
  lock.lock();
  return !writing_ && !waiting_.empty();
}

void Store::stopGroups() {
  if (!groupWriter_.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(jobsMutex_);
    closing_ = true;
  }
  groupsWake_.notify_all();
  groupWriter_.join();
}

// Writes a group in one transaction, each work inside a savepoint: a work that fails has its own writes
// undone and the others' kept. A failure that ends the whole transaction (a full disk, say) fails the works
// written before it in that transaction too, and the rest start a new one; a failed commit fails them all.
void Store::commitGroup(const std::vector<Job*>& group) {
  const std::lock_guard<std::mutex> writers(mutex_);
  // The work writes, on the writer's connection, even when this thread is inside read() of its own.
  struct Writing {
    Connection* outer = reading_;
    Writing() { reading_ = nullptr; }
    ~Writing() { reading_ = outer; }
  } writing;
  if (group.size() == 1) {
    try {
      begin();
      (*group[0]->work)();
      commit();
    } catch (...) {
      rollback();
      group[0]->error = std::current_exception();
    }
    return;
  }
  std::vector<Job*> written;  // the works in the open transaction
  const auto failWritten = [&](const std::exception_ptr& error) {
    for (Job* each : written) each->error = error;
    written.clear();
  };
  for (Job* job : group) {
    try {
      if (sqlite3_get_autocommit(db_)) begin();
      query("SAVEPOINT work");
      try {
        (*job->work)();
      } catch (...) {
        job->error = std::current_exception();
        // What was read inside the savepoint may have seen its undone changes.
        ++docsGeneration_;
        if (sqlite3_get_autocommit(db_)) {
          failWritten(job->error);
        } else {
          query("ROLLBACK TO work");
          query("RELEASE work");
        }
        continue;
      }
      query("RELEASE work");
      written.push_back(job);
    } catch (...) {
      if (!job->error) job->error = std::current_exception();
      rollback();
      failWritten(job->error);
    }
  }
  if (sqlite3_get_autocommit(db_)) return;
  try {
    commit();
  } catch (...) {
    rollback();
    failWritten(std::current_exception());
  }
}

void Store::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    if (sqlite3_errcode(db_) == SQLITE_FULL) {
      sqlite3_free(error);
      failed(db_);
    }
    const std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error("database: " + message);
  }
}

// Every request begins and ends a transaction: both statements are kept prepared like the others.
void Store::begin() {
  query("BEGIN IMMEDIATE");
  // What another process committed before this transaction is all it will see of that process: the
  // shared copies of documents are checked against it once here.
  noticeOtherWrites();
}
void Store::commit() {
  query("COMMIT");
  tokensWritten();
  if (diskFull_.load(std::memory_order_relaxed)) lookForRoom();
}

void Store::rollback() {
  // What was read inside the transaction may have seen its undone changes.
  ++docsGeneration_;
  // A failed statement may already have ended the transaction; nothing more to undo then.
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  tokensWritten();
}

// After the end of a transaction that wrote tokens: a lookup that read the table before then may have seen
// a token that is gone now, and must not keep it.
void Store::tokensWritten() {
  if (!tokensTouched_) return;
  tokensTouched_ = false;
  const std::lock_guard<std::mutex> lock(tokensMutex_);
  ++tokenWrites_;
}

std::optional<Row> Store::token(const std::string& hash) {
  unsigned long long seen = 0;
  {
    const std::lock_guard<std::mutex> lock(tokensMutex_);
    if (tokensSeen_ != tokenWrites_) {
      tokens_.clear();
      tokensSeen_ = tokenWrites_;
    }
    const auto found = tokens_.find(hash);
    if (found != tokens_.end()) return found->second;
    seen = tokensSeen_;
  }
  std::vector<Row> rows = read([&] {
    return query("SELECT hash, kind, user_id, account_id, device_id, expires FROM tokens WHERE hash=?", {hash});
  });
  if (rows.empty()) return std::nullopt;
  // Only tokens that exist are kept: made-up ones cannot fill the memory.
  const std::lock_guard<std::mutex> lock(tokensMutex_);
  if (tokenWrites_ == seen) {
    if (tokens_.size() >= kTokensKept) tokens_.clear();
    tokens_.emplace(hash, rows[0]);
  }
  return std::move(rows[0]);
}

// A full disk is the operator's to mend and the client's to wait out: 507, and one line in the log for the
// whole spell, however many requests meet it.
void Store::failed(sqlite3* db) {
  if (sqlite3_errcode(db) != SQLITE_FULL) throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db));
  if (!diskFull_.exchange(true)) {
    std::fprintf(stderr, "devcloud: the disk of %s is full: what would store anything is answered 507 until there is room\n",
                 directory_.c_str());
  }
  throw ApiError(507, "The disk of devcloud's data is full: nothing of this request was stored; try again once there is "
                      "room");
}

// While the disk is full, the checkpoints look for room each time: the spell ends once a few pages are free.
void Store::lookForRoom() {
  constexpr unsigned long long kRoom = 1 << 20;
  struct statvfs disk {};
  if (!diskFull_.load(std::memory_order_relaxed) || ::statvfs(directory_.c_str(), &disk) != 0) return;
  if (static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize < kRoom) return;
  if (diskFull_.exchange(false)) {
    std::fprintf(stderr, "devcloud: there is room on the disk of %s again: storing goes on\n", directory_.c_str());
  }
}

Store::Connection& Store::current() { return reading_ ? *reading_ : writer_; }

sqlite3_stmt* Store::prepared(Connection& connection, const std::string& sql) {
  const auto found = connection.statements.find(sql);
  if (found != connection.statements.end()) return found->second.get();
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v3(connection.db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(connection.db));
  }
  return connection.statements.emplace(sql, Statement(raw)).first->second.get();
}

std::unique_ptr<Store::Connection> Store::openReader() {
  auto connection = std::make_unique<Connection>();
  if (sqlite3_open_v2(path_.c_str(), &connection->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    const std::string message = connection->db ? sqlite3_errmsg(connection->db) : "out of memory";
    throw std::runtime_error("cannot open the database " + path_ + ": " + message);
  }
  sqlite3_busy_timeout(connection->db, 5000);
  if (sqlite3_exec(connection->db, "PRAGMA query_only=ON", nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(connection->db));
  }
  return connection;
}

Store::Reading::Reading(Store& store) : store_(store), outer_(reading_) {
  {
    const std::lock_guard<std::mutex> lock(store_.readersMutex_);
    if (!store_.idleReaders_.empty()) {
      connection_ = std::move(store_.idleReaders_.back());
      store_.idleReaders_.pop_back();
    }
  }
  if (!connection_) connection_ = store_.openReader();
  reading_ = connection_.get();
  try {
    store_.query("BEGIN");
  } catch (...) {
    reading_ = outer_;
    throw;
  }
}

Store::Reading::~Reading() {
  // Nothing was written: ending the transaction only lets go of its snapshot.
  if (!sqlite3_get_autocommit(connection_->db)) {
    try {
      store_.query("COMMIT");
    } catch (const std::exception&) {
      sqlite3_exec(connection_->db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  reading_ = outer_;
  const std::lock_guard<std::mutex> lock(store_.readersMutex_);
  store_.idleReaders_.push_back(std::move(connection_));
}

std::vector<Row> Store::query(const std::string& sql, const std::vector<SqlValue>& params) {
  Connection& connection = current();
  sqlite3_stmt* statement = prepared(connection, sql);
  // The statement goes back to its start and loses its values whatever happens here, ready for the next call.
  struct Rewind {
    sqlite3_stmt* statement;
    ~Rewind() {
      sqlite3_reset(statement);
      sqlite3_clear_bindings(statement);
    }
  } rewind{statement};
  bindAll(statement, params);
  std::vector<Row> rows;
  const int columns = sqlite3_column_count(statement);
  for (;;) {
    const int status = sqlite3_step(statement);
    if (status == SQLITE_DONE) break;
    if (status != SQLITE_ROW) failed(connection.db);
    Row row;
    row.columns.reserve(static_cast<std::size_t>(columns));
    for (int index = 0; index < columns; ++index) row.columns.push_back(columnValue(statement, index));
    rows.push_back(std::move(row));
  }
  return rows;
}

long long Store::run(const std::string& sql, const std::vector<SqlValue>& params) {
  query(sql, params);
  return sqlite3_changes64(current().db);
}

std::optional<Json> Store::getDoc(const std::string& kind, const std::string& account, const std::string& id) {
  auto rows = query("SELECT doc FROM docs WHERE kind=? AND account_id=? AND id=?", {kind, account, id});
  if (rows.empty()) return std::nullopt;
  return parseStored(rows[0].text(0));
}

bool Store::insertDoc(const std::string& kind, const std::string& account, const std::string& id,
                      const std::string& parent, const cJSON* doc) {
  return run("INSERT OR IGNORE INTO docs(kind, account_id, id, parent, doc) VALUES(?,?,?,?,?)",
             {kind, account, id, parent, printJson(doc)}) == 1;
}

void Store::updateDoc(const std::string& kind, const std::string& account, const std::string& id, const cJSON* doc) {
  run("UPDATE docs SET doc=? WHERE kind=? AND account_id=? AND id=?", {printJson(doc), kind, account, id});
}

std::vector<Json> Store::listDocs(const std::string& kind, const std::string& account,
                                  const std::optional<std::string>& parent) {
  std::vector<Row> rows =
      parent ? query("SELECT doc FROM docs WHERE kind=? AND account_id=? AND parent=? ORDER BY rowid",
                     {kind, account, *parent})
             : query("SELECT doc FROM docs WHERE kind=? AND account_id=? ORDER BY rowid", {kind, account});
  std::vector<Json> docs;
  for (const Row& row : rows) docs.push_back(parseStored(row.text(0)));
  return docs;
}

long long Store::nextSubmission(const std::string& account) {
  auto found = submissions_.find(account);
  if (found == submissions_.end()) {
    found = submissions_.emplace(account, lastStoredSubmission(account)).first;
  }
  return ++found->second;
}

long long Store::lastStoredSubmission(const std::string& account) {
  return query("SELECT MAX(received) FROM measurements WHERE account_id=?", {account}).at(0).integer(0);
}

void Store::noticeOtherWrites() {
  // Another process (an operator's --add-account, say) may have written since: its commits show here.
  const long long otherWrites = query("PRAGMA data_version").at(0).integer(0);
  if (otherWrites != otherWrites_) {
    otherWrites_ = otherWrites;
    ++docsGeneration_;
  }
}

// The copy kept under the key, made again by `load` once a document changed since it was made; past
// kSharedDocsKept copies of a kind, all of them are dropped.
template <class Key, class Value, class Load>
std::shared_ptr<const Value> Store::sharedCopy(std::map<Key, Shared<Value>>& copies, Key key, const Load& load) {
  // The copies belong to the writer's transactions; a reading connection reads its own snapshot.
  if (reading_) return load();
  auto found = copies.find(key);
  if (found == copies.end()) {
    if (copies.size() >= kSharedDocsKept) copies.clear();
    found = copies.emplace(std::move(key), Shared<Value>()).first;
  }
  if (found->second.generation != docsGeneration_) {
    found->second.value = load();
    found->second.generation = docsGeneration_;
  }
  return found->second.value;
}

std::shared_ptr<const std::vector<Json>> Store::sharedDocs(const std::string& kind, const std::string& account) {
  return sharedCopy(sharedDocs_, std::make_pair(kind, account),
                    [&] { return std::make_shared<const std::vector<Json>>(listDocs(kind, account)); });
}

std::shared_ptr<const Store::SharedDoc> Store::sharedDoc(const std::string& kind, const std::string& account,
                                                         const std::string& id) {
  return sharedCopy(sharedDoc_, std::make_tuple(kind, account, id), [&]() -> std::shared_ptr<const SharedDoc> {
    const std::vector<Row> rows =
        query("SELECT parent, doc FROM docs WHERE kind=? AND account_id=? AND id=?", {kind, account, id});
    if (rows.empty()) return nullptr;
    return std::make_shared<const SharedDoc>(SharedDoc{rows[0].text(0), parseStored(rows[0].text(1))});
  });
}

bool Store::accountExists(const std::string& account) {
  return *sharedCopy(accounts_, account, [&] {
    return std::make_shared<const bool>(!query("SELECT 1 FROM accounts WHERE id=?", {account}).empty());
  });
}

bool Store::deleteDoc(const std::string& kind, const std::string& account, const std::string& id) {
  return run("DELETE FROM docs WHERE kind=? AND account_id=? AND id=?", {kind, account, id}) == 1;
}

}  // namespace devcloud
