// The gateway's store-and-forward queue on disk: readings on their way to the cloud, kept in SQLite until the
// cloud has accepted them. The file survives crashes and power cuts. Not thread-safe: its owner serialises
// the calls (the gateway's Backlog does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace skyrelay {

// One reading waiting for delivery: what was measured and the millisecond time of the pass that took it.
struct QueuedReading {
  std::int64_t id = 0;  // position in the queue: smaller is older
  std::string component;
  std::string value;
  std::int64_t time_ms = 0;
};

inline constexpr std::size_t DEFAULT_QUEUE_LIMIT = 100000;
inline constexpr char QUEUE_FILE_NAME[] = "readings-queue.db";

class ReadingQueue {
 public:
  // Opens (creating it with mode 0600 if needed) the queue file at path, keeping at most limit readings.
  // Null when the file cannot be opened: the reason goes into `problem` when one is given, else in one line
  // on standard error. A file that is damaged (its integrity check fails, or it is no database, or holds
  // rows of another shape) is moved aside as PATH.corrupt-<time> and a new queue starts at path; what was
  // moved and how many readings went with it goes into `mended`, else on standard error.
  static std::unique_ptr<ReadingQueue> open(const std::string& path, std::size_t limit = DEFAULT_QUEUE_LIMIT,
                                            std::string* problem = nullptr, std::string* mended = nullptr);
  ~ReadingQueue();
  ReadingQueue(const ReadingQueue&) = delete;
  ReadingQueue& operator=(const ReadingQueue&) = delete;

  // Appends a reading with the next id, durably. Past the limit the oldest readings are dropped: the result
  // is how many were dropped, or nullopt (reported on standard error) when the reading could not be stored.
  std::optional<std::size_t> push(const std::string& component, const std::string& value, std::int64_t time_ms);
  // In one durable transaction: removes every reading up to and including `delivered_through`, stores the
  // readings with their own ids (ascending, above every stored one) and drops the oldest past the limit.
  // How many were dropped, or nullopt when nothing was changed (the reason in problem()).
  std::optional<std::size_t> write(const std::vector<QueuedReading>& readings, std::int64_t delivered_through = 0);
  // Up to max_count of the oldest readings with an id above `after`, oldest first; empty when there are none
  // or they cannot be read.
  std::vector<QueuedReading> oldest(std::size_t max_count, std::int64_t after = 0);
  // Removes every reading up to and including the one with this id (a delivered batch); false if that fails.
  bool removeThrough(std::int64_t id);
  // The number of readings stored, delivered ones not yet removed included; kept in memory, not counted.
  std::size_t size() const { return count_; }
  // The largest id ever stored in the file (0 for a new one): new readings take ids above it.
  std::int64_t lastId() const { return last_id_; }
  // The largest id dropped past the limit (0 when none was): readings up to it are gone undelivered.
  std::int64_t droppedThrough() const { return dropped_through_; }
  // Why the last write failed: the system's reason where there is one ("No space left on device").
  const std::string& problem() const { return problem_; }
  const std::string& path() const { return path_; }

 private:
  struct StatementDelete {
    void operator()(sqlite3_stmt* statement) const;
  };
  using Statement = std::unique_ptr<sqlite3_stmt, StatementDelete>;

  ReadingQueue(sqlite3* db, std::string path, std::size_t limit);
  bool prepare(Statement& statement, const char* sql);
  bool run(const Statement& statement);
  bool removeThroughInTransaction(std::int64_t id, std::size_t& count);
  std::string failure() const;

  sqlite3* db_;
  std::string path_;
  std::size_t limit_;
  std::size_t count_ = 0;
  std::int64_t last_id_ = 0;
  std::int64_t dropped_through_ = 0;
  std::string problem_;
  // Prepared once, at open.
  Statement begin_, commit_, rollback_, insert_, remove_through_, nth_oldest_, oldest_after_;
};

inline constexpr std::size_t DRAIN_BATCH_SIZE = 100;

// Sends one batch of queued readings; true only when the service accepted all of it.
using BatchSender = std::function<bool(const std::vector<QueuedReading>&)>;

struct DrainOutcome {
  std::size_t delivered = 0;  // readings accepted and removed from the queue
  std::size_t requests = 0;   // batches sent, the failed one included
  bool emptied = false;       // the queue is empty now
};

// Sends the queue oldest first, batch_size readings at a time, until it is empty or a batch fails. A batch
// leaves the queue only after it was accepted, so a crash in between sends it again (at least once).
DrainOutcome drain(ReadingQueue& queue, const BatchSender& send, std::size_t batch_size = DRAIN_BATCH_SIZE);

}  // namespace skyrelay
