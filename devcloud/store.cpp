#include "store.h"

#include <signal.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "log_writes.h"
#include "schema.h"

namespace devcloud {
namespace {

// How often the write-ahead log is folded back, and how many cached lists of documents are kept.
constexpr auto kCheckpointEvery = std::chrono::seconds(1);
constexpr auto kCheckpointPause = std::chrono::milliseconds(20);
// How long a connection waits for a lock another holds before it gives up, in milliseconds.
constexpr int kBusyWait = 5000;
constexpr std::size_t kSharedDocsKept = 4096;
// How many single documents are kept: every device and component of a fleet of 30,000 boards. Fewer, and a
// fleet larger than the bound would find none of its own kept (the copies are all dropped at the bound) and
// read both from the database, inside the writer's turn, at every submission.
constexpr std::size_t kSharedDocKept = 65536;
constexpr std::size_t kTokensKept = 100000;
// The log's length, in pages, past which a commit calls the checkpoint at once, and the checkpoint makes the
// log start over (48 MiB of 4 KiB pages): a fleet of 15,000 boards writes about 200 MiB a second, and each
// start-over holds the writers off for a moment, so it comes as late as leaves the catching up room below
// the larger bound (64 MiB), past which a commit folds the log back itself: the file stays within that.
constexpr int kLogFramesRestart = 12288;
constexpr int kLogFramesKept = 16384;
constexpr long long kLogFrameBytes = 4096LL + 24;
constexpr long long kLogBytesKept = kLogFramesKept * kLogFrameBytes;
// A disk with less room than this beside the database is short of room: the log starts over once it takes
// a quarter of what is free, and gives its file's space back as it does. A log of 48 MiB kept on a disk
// that devcloud fills would hold room the database needs for its own checkpoint: the disk would stay full
// for good, every write answered 507 also after a restart, with nothing an operator could delete but data.
constexpr unsigned long long kShortOfRoom = 4ULL * kLogFramesRestart * kLogFrameBytes;
constexpr int kLogFramesLeast = 64;
// Catching up with the commits beside them: each pass copies what was committed during the one before, so
// passes grow shorter; once one finds no more than this many new pages (or the log is near its bound), the
// rest is copied with the writers held off.
constexpr int kCatchUpPasses = 6;
constexpr int kFramesHeldOff = 256;

// A clean stop folds the log back into the database and empties it, but keeps the log and its index as
// files: a devcloud stopped on a full disk starts there again and serves what it holds, which it could not
// do if it had to make those files anew. Whichever connection closes last decides, so each one says it.
void keepLogFiles(sqlite3* db) {
  int keep = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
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
    : path_(path), directory_(std::filesystem::absolute(path).parent_path().string()) {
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
  sqlite3_busy_timeout(db_, kBusyWait);
  keepLogFiles(db_);
  script("PRAGMA journal_mode=WAL");
  // Checkpoints are the checkpoint thread's work, never a committing request's. The log file is reused from
  // its start, not cut back: cutting it stalls the commit that does it.
  script("PRAGMA wal_autocheckpoint=0");
  // A log that once grew past its bound (a long read held a checkpoint back, say) is cut back to it when it
  // starts over.
  script(("PRAGMA journal_size_limit=" + std::to_string(kLogBytesKept)).c_str());
  // In WAL mode a commit has written its pages to the log before it returns, so it survives the end of the
  // process, even by SIGKILL; NORMAL saves the sync per commit, and leaves only a power cut able to lose the
  // last commits (never to corrupt the database).
  script("PRAGMA synchronous=NORMAL");
  script("PRAGMA foreign_keys=ON");
  commits_ = std::make_unique<GroupCommit>(writes_, GroupCommit::spinnersForThisMachine());
  try {
    transaction([this] { upgradeSchema(*this); });
  } catch (...) {
    commits_.reset();
    throw;
  }
  sqlite3_update_hook(db_, &Store::docsChanged, this);
  startCheckpoints(path);
}

Store::~Store() {
  commits_.reset();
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
    script("PRAGMA wal_autocheckpoint=1000");
    return;
  }
  sqlite3_busy_timeout(checkpointDb_, 0);
  keepLogFiles(checkpointDb_);
  measureRoom();
  sqlite3_wal_hook(db_, &Store::logGrew, this);
  // The thread takes no signal: the program's own handling of SIGINT and SIGTERM stays where it is.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  checkpointer_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(checkpointMutex_);
    for (;;) {
      checkpointWake_.wait_for(lock, kCheckpointEvery, [this] { return stopping_ || checkpointCalled_; });
      if (stopping_) return;
      checkpointCalled_ = false;
      lock.unlock();
      checkpoint();
      lock.lock();
      // A log that could not start over (a long read holds it) calls again at the next commit: not at once.
      if (checkpointWake_.wait_for(lock, kCheckpointPause, [this] { return stopping_; })) return;
    }
  });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// After each commit of the writer, with the writers' lock held: a log past its bound calls the checkpoint
// at once rather than at the next second (a busy store would write several times the bound meanwhile).
int Store::logGrew(void* store, sqlite3* db, const char* database, int frames) {
  Store& self = *static_cast<Store*>(store);
  if (frames >= self.logFramesKept_.load(std::memory_order_relaxed)) {
    // The checkpoints fall behind the commits (the disk takes the writes faster than they are folded back):
    // this commit folds the log back itself once the checkpoint's pass under way is over, holding the
    // writers off meanwhile, so that the log starts over at its bound. It does not wait for readers: a read
    // that holds an older snapshot (a long report) would hold every writer for as long as the writer's busy
    // timeout; the log stays past its bound while it holds the log back, as it would for any checkpoint.
    const std::lock_guard<std::mutex> pass(self.checkpointPass_);
    sqlite3_busy_timeout(db, 0);
    sqlite3_wal_checkpoint_v2(db, database,
                              self.shortOfRoom_.load(std::memory_order_relaxed) ? SQLITE_CHECKPOINT_TRUNCATE
                                                                                : SQLITE_CHECKPOINT_RESTART,
                              nullptr, nullptr);
    sqlite3_busy_timeout(db, kBusyWait);
    return SQLITE_OK;
  }
  if (frames < self.logFramesRestart_.load(std::memory_order_relaxed) ||
      self.checkpointRequested_.exchange(true, std::memory_order_relaxed)) {
    return SQLITE_OK;
  }
  {
    const std::lock_guard<std::mutex> lock(self.checkpointMutex_);
    self.checkpointCalled_ = true;
  }
  self.checkpointWake_.notify_one();
  return SQLITE_OK;
}

// One pass of the checkpoint thread; a commit that finds the log at its bound waits for it to end.
bool Store::checkpointPass(int mode, int* logged) {
  const std::lock_guard<std::mutex> pass(checkpointPass_);
  return sqlite3_wal_checkpoint_v2(checkpointDb_, nullptr, mode, logged, nullptr) == SQLITE_OK;
}

// A checkpoint beside the requests copies what was committed before it began; under a steady stream of
// commits the requests have added more by the time it ends, and the log starts over (at the next commit)
// only once a checkpoint has copied all of it. So past a bound, passes beside the requests catch up with
// them, each copying what came during the one before, and the last few pages are copied with the writers
// held off for the moment that takes (a few milliseconds, mostly the two syncs): the log can start over.
void Store::checkpoint() {
  lookForRoom();
  const bool shortOfRoom = measureRoom();
  checkpointRequested_.store(false, std::memory_order_relaxed);
  int logged = 0;
  if (!checkpointPass(SQLITE_CHECKPOINT_PASSIVE, &logged) ||
      logged < logFramesRestart_.load(std::memory_order_relaxed)) {
    return;
  }
  // Passes beside the writers while each finds many new pages, and the log is not near its bound.
  for (int pass = 0; pass < kCatchUpPasses && logged < kLogFramesKept * 15 / 16; ++pass) {
    const int before = logged;
    if (!checkpointPass(SQLITE_CHECKPOINT_PASSIVE, &logged)) return;
    if (logged - before <= kFramesHeldOff) break;
  }
  const std::lock_guard<std::mutex> writers(mutex_);
  checkpointPass(shortOfRoom ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_RESTART, nullptr);
}

// Sets the log's length at which it starts over from the room on the disk; true when the disk is short of
// room (the log's file then gives its space back when it starts over).
bool Store::measureRoom() {
  struct statvfs disk {};
  if (::statvfs(directory_.c_str(), &disk) != 0) return false;
  const unsigned long long room = static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize;
  const bool shortOfRoom = room < kShortOfRoom;
  const int frames = static_cast<int>(std::max<unsigned long long>(
      room / 4 / static_cast<unsigned long long>(kLogFrameBytes), kLogFramesLeast));
  logFramesRestart_.store(shortOfRoom ? frames : kLogFramesRestart, std::memory_order_relaxed);
  // Past twice that, a commit folds the log back itself: the checkpoints may not keep up with a fast disk.
  logFramesKept_.store(shortOfRoom ? 2 * frames : kLogFramesKept, std::memory_order_relaxed);
  shortOfRoom_.store(shortOfRoom, std::memory_order_relaxed);
  return shortOfRoom;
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

void Store::Writes::whileWriting(const std::function<void()>& write) {
  const std::lock_guard<std::mutex> writers(store.mutex_);
  // The work writes, on the writer's connection, even when this thread is inside read() of its own.
  struct Writing {
    Connection* outer = reading_;
    Writing() { reading_ = nullptr; }
    ~Writing() { reading_ = outer; }
  } writing;
  write();
}

bool Store::Writes::inTransaction() { return !sqlite3_get_autocommit(store.db_); }
void Store::Writes::savepoint() { store.query("SAVEPOINT work"); }
void Store::Writes::release() { store.query("RELEASE work"); }

void Store::Writes::undoSavepoint() {
  // What was read inside the savepoint may have seen its undone changes.
  ++store.docsGeneration_;
  store.query("ROLLBACK TO work");
  store.query("RELEASE work");
}

void Store::script(const char* sql) {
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

void Store::rollback() noexcept {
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
  noRoom();
}

void Store::noRoom() {
  if (!diskFull_.exchange(true)) {
    std::fprintf(stderr,
                 "devcloud: the disk of %s is full: what would store anything is answered 507 until there is room\n",
                 directory_.c_str());
  }
  throw ApiError(507,
                 "The disk of devcloud's data is full: nothing of this request was stored; try again once there is "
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
  sqlite3_busy_timeout(connection->db, kBusyWait);
  keepLogFiles(connection->db);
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

// The copy kept under the key, made again by `load` once a document changed since it was made; past `most`
// copies of a kind, all of them are dropped.
template <class Key, class Value, class Load>
std::shared_ptr<const Value> Store::sharedCopy(std::map<Key, Shared<Value>>& copies, std::size_t most, Key key,
                                               const Load& load) {
  // The copies belong to the writer's transactions; a reading connection reads its own snapshot.
  if (reading_) return load();
  auto found = copies.find(key);
  if (found == copies.end()) {
    if (copies.size() >= most) copies.clear();
    found = copies.emplace(std::move(key), Shared<Value>()).first;
  }
  if (found->second.generation != docsGeneration_) {
    found->second.value = load();
    found->second.generation = docsGeneration_;
  }
  return found->second.value;
}

std::shared_ptr<const std::vector<Json>> Store::sharedDocs(const std::string& kind, const std::string& account) {
  return sharedCopy(sharedDocs_, kSharedDocsKept, std::make_pair(kind, account),
                    [&] { return std::make_shared<const std::vector<Json>>(listDocs(kind, account)); });
}

Json Store::SharedDoc::doc() const { return parseStored(text); }

std::shared_ptr<const Store::SharedDoc> Store::sharedDoc(const std::string& kind, const std::string& account,
                                                         const std::string& id) {
  return sharedCopy(
      sharedDoc_, kSharedDocKept, std::make_tuple(kind, account, id), [&]() -> std::shared_ptr<const SharedDoc> {
        const std::vector<Row> rows =
            query("SELECT parent, doc FROM docs WHERE kind=? AND account_id=? AND id=?", {kind, account, id});
        if (rows.empty()) return nullptr;
        return std::make_shared<const SharedDoc>(SharedDoc{rows[0].text(0), rows[0].text(1)});
      });
}

bool Store::accountExists(const std::string& account) {
  return *sharedCopy(accounts_, kSharedDocsKept, account, [&] {
    return std::make_shared<const bool>(!query("SELECT 1 FROM accounts WHERE id=?", {account}).empty());
  });
}

bool Store::deleteDoc(const std::string& kind, const std::string& account, const std::string& id) {
  return run("DELETE FROM docs WHERE kind=? AND account_id=? AND id=?", {kind, account, id}) == 1;
}

}  // namespace devcloud
