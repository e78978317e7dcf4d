#include "schema.h"

#include <string>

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

}  // namespace

// A point is the same point only when device, component, time, value, location and attributes are all
// equal; the index that says so also finds a device's points by time. A database of an earlier version
// has that index with its columns in another order, one more index by device and one of the account's
// points by time (all dropped), or kept one point per device, component and time (its index is dropped),
// or, older still, any number of copies of one point: only the first copy of each stays. Its measurements
// may also lack their submission number: they count as the account's first submission. All in the caller's
// transaction, so a crash leaves either version.
void upgradeSchema(Store& store) {
  const auto hasIndex = [&store](const char* name) {
    return !store.query("SELECT 1 FROM sqlite_master WHERE type='index' AND name=?", {std::string(name)}).empty();
  };
  const bool hasMeasurements =
      store.query("SELECT 1 FROM sqlite_master WHERE type='table' AND name='measurements'").size() == 1;
  const bool identified = hasMeasurements && hasIndex("measurements_by_identity");
  if (hasMeasurements && !identified) {
    store.script("DROP INDEX IF EXISTS measurements_by_point");
    store.script(
        "DELETE FROM measurements WHERE id NOT IN (SELECT MIN(id) FROM measurements "
        "GROUP BY account_id, device_id, cid, ts, value, ifnull(loc, ''), ifnull(attributes, ''))");
  }
  // The earlier order had the component before the time.
  if (identified &&
      store.query("SELECT name FROM pragma_index_info('measurements_by_identity') WHERE seqno=2").at(0).text(0) ==
          "cid") {
    store.script("DROP INDEX measurements_by_identity");
  }
  store.script("DROP INDEX IF EXISTS measurements_by_device");
  // The account's points by time: windows are read by device from the identity index now.
  store.script("DROP INDEX IF EXISTS measurements_by_time");
  const bool numberless =
      hasMeasurements && store.query("SELECT 1 FROM pragma_table_info('measurements') WHERE name='received'").empty();
  if (numberless) store.script("ALTER TABLE measurements ADD COLUMN received INTEGER NOT NULL DEFAULT 1");
  store.script(kSchema);
}

}  // namespace devcloud
