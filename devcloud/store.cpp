#include "store.h"

#include <stdexcept>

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
CREATE INDEX IF NOT EXISTS measurements_by_time ON measurements(account_id, ts);
CREATE UNIQUE INDEX IF NOT EXISTS measurements_by_identity
  ON measurements(account_id, device_id, cid, ts, value, ifnull(loc, ''), ifnull(attributes, ''));
CREATE INDEX IF NOT EXISTS measurements_by_device ON measurements(account_id, device_id, ts);
CREATE INDEX IF NOT EXISTS measurements_by_receipt ON measurements(account_id, received);
CREATE TABLE IF NOT EXISTS submissions(account_id TEXT PRIMARY KEY, last INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS resets(hash TEXT PRIMARY KEY, user_id TEXT NOT NULL, expires INTEGER NOT NULL);
)sql";

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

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

Store::Store(const std::string& path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open the database " + path + ": " + message);
  }
  sqlite3_busy_timeout(db_, 5000);
  exec("PRAGMA journal_mode=WAL");
  // In WAL mode a commit has written its pages to the log before it returns, so it survives the end of the
  // process, even by SIGKILL; NORMAL saves the sync per commit, and leaves only a power cut able to lose the
  // last commits (never to corrupt the database).
  exec("PRAGMA synchronous=NORMAL");
  exec("PRAGMA foreign_keys=ON");
  // A point is the same point only when device, component, time, value, location and attributes are all
  // equal. A database of an earlier version kept one point per device, component and time (its index is
  // dropped), or, older still, any number of copies of one point: only the first copy of each stays. Its
  // measurements may also lack their submission number: they count as the account's first submission.
  // All in one step, so a crash leaves either version.
  begin();
  try {
    const bool hasMeasurements =
        query("SELECT 1 FROM sqlite_master WHERE type='table' AND name='measurements'").size() == 1;
    if (hasMeasurements &&
        query("SELECT 1 FROM sqlite_master WHERE type='index' AND name='measurements_by_identity'").empty()) {
      exec("DROP INDEX IF EXISTS measurements_by_point");
      exec(
          "DELETE FROM measurements WHERE id NOT IN (SELECT MIN(id) FROM measurements "
          "GROUP BY account_id, device_id, cid, ts, value, ifnull(loc, ''), ifnull(attributes, ''))");
    }
    const bool numberless =
        hasMeasurements && query("SELECT 1 FROM pragma_table_info('measurements') WHERE name='received'").empty();
    if (numberless) exec("ALTER TABLE measurements ADD COLUMN received INTEGER NOT NULL DEFAULT 1");
    exec(kSchema);
    if (numberless) {
      exec(
          "INSERT OR IGNORE INTO submissions(account_id, last) SELECT account_id, 1 FROM measurements GROUP BY "
          "account_id");
    }
    commit();
  } catch (...) {
    rollback();
    throw;
  }
}

Store::~Store() { sqlite3_close(db_); }

void Store::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error("database: " + message);
  }
}

void Store::begin() { exec("BEGIN IMMEDIATE"); }
void Store::commit() { exec("COMMIT"); }
void Store::rollback() {
  // A failed statement may already have ended the transaction; nothing more to undo then.
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::vector<Row> Store::query(const std::string& sql, const std::vector<SqlValue>& params) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_));
  }
  Statement statement(raw);
  bindAll(raw, params);
  std::vector<Row> rows;
  for (;;) {
    const int status = sqlite3_step(raw);
    if (status == SQLITE_DONE) break;
    if (status != SQLITE_ROW) throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_));
    Row row;
    for (int index = 0; index < sqlite3_column_count(raw); ++index) row.columns.push_back(columnValue(raw, index));
    rows.push_back(std::move(row));
  }
  return rows;
}

long long Store::run(const std::string& sql, const std::vector<SqlValue>& params) {
  query(sql, params);
  return sqlite3_changes64(db_);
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

bool Store::deleteDoc(const std::string& kind, const std::string& account, const std::string& id) {
  return run("DELETE FROM docs WHERE kind=? AND account_id=? AND id=?", {kind, account, id}) == 1;
}

}  // namespace devcloud
