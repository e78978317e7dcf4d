// The gateway's store-and-forward queue: readings the cloud did not accept, kept on disk in SQLite until a
// later pass delivers them. One writer (the gateway's main loop); the file survives crashes and power cuts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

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
  // Null, after one line on standard error, when the file cannot be opened or is not a queue.
  static std::unique_ptr<ReadingQueue> open(const std::string& path, std::size_t limit = DEFAULT_QUEUE_LIMIT);
  ~ReadingQueue();
  ReadingQueue(const ReadingQueue&) = delete;
  ReadingQueue& operator=(const ReadingQueue&) = delete;

  // Appends a reading, durably. Past the limit the oldest readings are dropped: the result is how many were
  // dropped, or nullopt (reported) when the reading could not be stored.
  std::optional<std::size_t> push(const std::string& component, const std::string& value, std::int64_t time_ms);
  // Up to max_count of the oldest readings, oldest first; empty when the queue is empty or cannot be read.
  std::vector<QueuedReading> oldest(std::size_t max_count);
  // Removes every reading up to and including the one with this id (a delivered batch); false if that fails.
  bool removeThrough(std::int64_t id);
  // The number of readings waiting.
  std::size_t size();

 private:
  explicit ReadingQueue(sqlite3* db, std::size_t limit);
  bool execute(const char* sql);
  sqlite3* db_;
  std::size_t limit_;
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
