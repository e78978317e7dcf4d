// devcloud's state in one SQLite file: users, tokens, accounts, documents and measurements.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "group_commit.h"
#include "json.h"

namespace devcloud {

// One SQL value: NULL, an integer, a real or a text.
using SqlValue = std::variant<std::nullptr_t, long long, double, std::string>;

// One result row; columns by index.
struct Row {
  std::vector<SqlValue> columns;
  // Text of a column ("" for NULL).
  std::string text(std::size_t index) const;
  // Integer of a column (0 for NULL).
  long long integer(std::size_t index) const;
  // Real of a column, or nullopt for NULL.
  std::optional<double> number(std::size_t index) const;
  bool isNull(std::size_t index) const;
};

// The database. A request's writes run inside transaction(), which serialises writers, commits together
// the work of the requests that wait for one another (group commit), and makes each request all-or-nothing;
// read-only work
// may run inside read(), on connections of its own. Each distinct SQL text is prepared once and its
// statement kept for the next call; the write-ahead log is folded back into the database by a thread of its
// own, every second and whenever a commit finds the log long, mostly beside the requests (see checkpoint()).
class Store {
 public:
  // Opens (creating when needed) the database file and its tables; throws std::runtime_error on failure.
  explicit Store(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs work inside BEGIN IMMEDIATE ... COMMIT and returns once it is committed; an exception undoes what
  // the work wrote and is rethrown. When no other work is being written, the calling thread writes its own at
  // once. Work that arrives while some is being written waits and is committed together with the rest that
  // waits (by the thread that wrote before it, or by the store's writing thread), each work inside a
  // savepoint of its own: one commit, and one write of the pages they share, serves them all, and one
  // work's failure undoes only its own writes.
  template <class Work>
  auto transaction(Work&& work) -> decltype(work()) {
    using Result = decltype(work());
    if constexpr (std::is_void_v<Result>) {
      commitTogether([&] { work(); });
    } else {
      std::optional<Result> result;
      commitTogether([&] { result.emplace(work()); });
      return std::move(*result);
    }
  }

  // Runs read-only work on a reading connection of its own, beside the writer: it sees every commit that
  // finished before it began, and nothing committed meanwhile. Statements that write fail there.
  template <class Work>
  auto read(Work&& work) -> decltype(work()) {
    Reading reading(*this);
    return work();
  }

  // Runs one statement with bound parameters and returns its rows (call inside transaction() or read()).
  std::vector<Row> query(const std::string& sql, const std::vector<SqlValue>& params = {});
  // Runs one statement and returns the number of rows it changed.
  long long run(const std::string& sql, const std::vector<SqlValue>& params = {});
  // Runs statements that take no parameters and give no rows (a schema), on the writer's connection.
  void script(const char* sql);

  // Documents: JSON objects of one kind, per account, with an optional parent (a device, for components).
  std::optional<Json> getDoc(const std::string& kind, const std::string& account, const std::string& id);
  // Inserts a new document; false when one with that id exists already.
  bool insertDoc(const std::string& kind, const std::string& account, const std::string& id, const std::string& parent,
                 const cJSON* doc);
  // Replaces the body of an existing document, keeping its place in listings.
  void updateDoc(const std::string& kind, const std::string& account, const std::string& id, const cJSON* doc);
  // Documents of a kind in creation order, optionally only those of one parent.
  std::vector<Json> listDocs(const std::string& kind, const std::string& account,
                             const std::optional<std::string>& parent = std::nullopt);
  // Deletes one document; false when there was none.
  bool deleteDoc(const std::string& kind, const std::string& account, const std::string& id);
  // The documents of a kind as listDocs() gives them, read again only after a document has changed (call
  // inside transaction()).
  std::shared_ptr<const std::vector<Json>> sharedDocs(const std::string& kind, const std::string& account);
  // The number of the account's next submission: one more than the last one given, or at first than the
  // highest stored (call inside transaction()). Numbers only grow, so a reader that has seen the highest
  // stored one finds every later submission above it; the last one given is kept in memory.
  long long nextSubmission(const std::string& account);
  // The highest submission number stored for the account, 0 when none is (call inside transaction() or read()).
  long long lastStoredSubmission(const std::string& account);
  // The row of the token with this digest (hash, kind, user_id, account_id, device_id, expires), or nullopt.
  // Known tokens are kept in memory from one request to the next, until a commit writes to the table (the
  // serving process is the only one that writes tokens). Call outside transaction() and read().
  std::optional<Row> token(const std::string& hash);
  // One document and its parent, read again only after a document has changed; null when there is none
  // (call inside transaction()). A fleet's devices and components are all kept: the copy is the stored
  // text, a fraction of the memory of its parsed tree, and doc() parses it for each use.
  struct SharedDoc {
    std::string parent;
    std::string text;
    Json doc() const;
  };
  std::shared_ptr<const SharedDoc> sharedDoc(const std::string& kind, const std::string& account,
                                             const std::string& id);
  // Whether the account exists, read again only after a document or an account has changed (call inside
  // transaction(), or inside read(), where it is read from the reading connection's snapshot).
  bool accountExists(const std::string& account);
  // Another write on the data's disk found it full: answered like a database write that found it so (507,
  // one line in the log for the whole spell), and the spell ends alike when there is room again.
  [[noreturn]] void noRoom();

 private:
  struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
  };
  using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;
  // One connection to the database and the statements prepared on it.
  struct Connection {
    sqlite3* db = nullptr;
    std::unordered_map<std::string, Statement> statements;
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();
  };
  // Lends a reading connection to the calling thread inside BEGIN ... COMMIT, and takes it back.
  class Reading {
   public:
    explicit Reading(Store& store);
    ~Reading();
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

   private:
    Store& store_;
    std::unique_ptr<Connection> connection_;
    Connection* outer_;
  };
  template <class Value>
  struct Shared {
    unsigned long long generation = 0;
    std::shared_ptr<const Value> value;
  };
  template <class Key, class Value, class Load>
  std::shared_ptr<const Value> sharedCopy(std::map<Key, Shared<Value>>& copies, std::size_t most, Key key,
                                          const Load& load);

  // The writer's transactions and savepoints, as the group commit writes with them.
  struct Writes : GroupWriter {
    explicit Writes(Store& store) : store(store) {}
    void whileWriting(const std::function<void()>& write) override;
    void begin() override { store.begin(); }
    void commit() override { store.commit(); }
    void rollback() noexcept override { store.rollback(); }
    bool inTransaction() override;
    void savepoint() override;
    void release() override;
    void undoSavepoint() override;
    Store& store;
  };

  void commitTogether(const std::function<void()>& work) { commits_->commit(work); }
  void begin();
  void commit();
  void rollback() noexcept;
  void tokensWritten();
  [[noreturn]] void failed(sqlite3* db);
  void lookForRoom();
  Connection& current();
  sqlite3_stmt* prepared(Connection& connection, const std::string& sql);
  std::unique_ptr<Connection> openReader();
  void startCheckpoints(const std::string& path);
  void checkpoint();
  void stopCheckpoints();
  bool checkpointPass(int mode, int* logged);
  bool measureRoom();
  static int logGrew(void* store, sqlite3* db, const char* database, int frames);
  static void docsChanged(void* store, int operation, const char* database, const char* table, long long row);
  // Bumps the generation when another process has written since the last look.
  void noticeOtherWrites();

  Connection writer_;
  sqlite3* db_ = nullptr;  // the writer's
  std::mutex mutex_;       // held while a group is written, and by the checkpoint that holds writers off
  Writes writes_{*this};
  std::unique_ptr<GroupCommit> commits_;
  std::string path_;
  std::string directory_;  // the database's
  // Whether the disk was full at the last write that failed, and not known to have room since.
  std::atomic<bool> diskFull_{false};
  // Reading connections not lent at the moment, and the one the calling thread has borrowed.
  std::mutex readersMutex_;
  std::vector<std::unique_ptr<Connection>> idleReaders_;
  static thread_local Connection* reading_;
  // Bumped by every change to a document or an account and by every rollback, so a shared copy read before is
  // read again.
  unsigned long long docsGeneration_ = 1;
  long long otherWrites_ = -1;  // PRAGMA data_version when the shared lists were last checked
  std::map<std::pair<std::string, std::string>, Shared<std::vector<Json>>> sharedDocs_;
  std::map<std::tuple<std::string, std::string, std::string>, Shared<SharedDoc>> sharedDoc_;
  std::map<std::string, Shared<bool>> accounts_;
  std::unordered_map<std::string, long long> submissions_;  // the last number given, by account
  // Tokens read before, by digest; writes to the table counted, so a lookup begun before one is not kept.
  bool tokensTouched_ = false;  // by the transaction being written
  std::mutex tokensMutex_;
  unsigned long long tokenWrites_ = 0;
  unsigned long long tokensSeen_ = 0;
  std::unordered_map<std::string, Row> tokens_;
  // The checkpoints' own connection and thread.
  sqlite3* checkpointDb_ = nullptr;
  std::thread checkpointer_;
  std::mutex checkpointMutex_;
  std::mutex checkpointPass_;  // held by a pass of a checkpoint, and by a commit's own at the log's bound
  std::condition_variable checkpointWake_;
  bool stopping_ = false;
  bool checkpointCalled_ = false;  // by a commit, under checkpointMutex_
  // Set by the commit that calls the checkpoint, cleared when the checkpoint begins.
  std::atomic<bool> checkpointRequested_{false};
  // The log's length in pages at which a commit calls the checkpoint: less on a disk short of room.
  std::atomic<int> logFramesRestart_{8192};
  std::atomic<int> logFramesKept_{16384};  // at which a commit folds the log back itself
  std::atomic<bool> shortOfRoom_{false};   // the log's file gives its space back when it starts over
};

}  // namespace devcloud
