// The gateway's backlog: every reading goes into the reading queue before it is sent, and leaves it only
// once the cloud has accepted it. The pass thread puts readings in and learns what became of them; the
// sender thread takes them out oldest first, in batches, and says what the cloud answered. When the disk
// refuses the queue, readings wait in memory and are written as soon as it takes them again.
//
// It says on standard output when it starts holding readings, when it drops the oldest past its limit and
// when it has delivered them all; on standard error when the disk refuses the queue and when it takes it
// again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pending_file.h"
#include "reading_queue.h"

namespace skyrelay {

// What became of a reading, as far as the pass can tell.
enum class Delivery {
  Pending,       // no answer yet: the reading stays queued and goes later
  Accepted,      // the cloud answered 201 for it
  Refused,       // the request that carried it failed or was refused
  NotActivated,  // the device could not be activated again, so nothing was sent
};

class Backlog {
 public:
  // Writes one line of the backlog's news.
  using LineWriter = std::function<void(std::string_view)>;

  // Opens the queue file (QUEUE_FILE_NAME) in the directory, which ends with '/' or is empty for the working
  // directory. A file that cannot be opened is said, with the reason, on `trouble`; readings then wait in
  // memory and the file is tried again at every push.
  Backlog(const std::string& directory, std::size_t limit, LineWriter news, LineWriter trouble = writeToStandardError);
  // Removes the delivered readings from the file, so the next run does not send them again.
  ~Backlog();
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;

  // How readings reach the disk. Without a period (the default) every push is on the disk before the reading
  // can be sent. With one, a push is written at once (a crash of the program loses nothing) but flushed to
  // the disk at most once a period: a power cut loses at most the readings of the last period that the
  // cloud had not accepted. `clock` tells the time the period is measured in.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  void syncEvery(std::optional<std::chrono::steady_clock::duration> period,
                 Clock clock = std::chrono::steady_clock::now);

  // ---- the pass's side

  // Takes a reading with the millisecond time of its pass: durably stored (with whatever waits in memory,
  // and the removal of what was delivered, in one synced write) before it can be sent. Its ticket.
  std::int64_t push(std::string_view component, std::string_view value, std::int64_t time_ms);
  // Takes several readings, oldest first, stored together; the ticket of the last (0 for none).
  std::int64_t pushAll(const std::vector<QueuedReading>& readings);
  // What became of the reading with this ticket, waiting for it until the deadline or until `cut_short`,
  // asked every few tens of milliseconds, holds.
  Delivery waitFor(std::int64_t ticket, std::chrono::steady_clock::time_point deadline,
                   const std::function<bool()>& cut_short);
  // The pass shows its reading as not accepted: the queue is filling, which is said once.
  void notAccepted(std::int64_t ticket);

  // ---- the sender's side

  // Readings to send, with the generation of the numbering they were taken under.
  struct Batch {
    std::vector<QueuedReading> readings;
    std::uint64_t generation = 0;
  };
  // Waits until there is something to send (after a failure: until a newer reading comes) and takes up to
  // max_count of the oldest undelivered readings; empty once stop() was called.
  Batch next(std::size_t max_count);
  // The cloud answered 201 for the batch: its readings are delivered.
  void accepted(const Batch& batch);
  // The batch was not delivered: every reading taken so far is told so, and the sender waits for the next.
  void refused(Delivery why);
  // Makes next() return empty, now and from now on.
  void stop();

  // ---- what the gateway reports

  struct Counts {
    std::size_t waiting = 0;                         // readings not yet delivered
    std::size_t accepted = 0;                        // readings delivered since the start
    std::size_t dropped = 0;                         // readings dropped past the limit since the start
    std::optional<std::int64_t> newest_accepted_ms;  // the time of the newest reading delivered
  };
  Counts counts();
  // The time of the oldest reading not yet delivered, if one waits.
  std::optional<std::int64_t> oldestWaitingMs();

  static void writeToStandardError(std::string_view line);

 private:
  void openFile();
  void takePending();
  void store(bool finally = false);
  bool storePending(bool finally);
  void trimMemory();
  void reportDropped(std::size_t dropped);
  std::size_t waiting() const;

  std::string path_;
  std::size_t limit_;
  LineWriter news_;
  LineWriter trouble_;

  std::mutex mutex_;
  std::condition_variable changed_;       // a push, an answer or a stop
  std::unique_ptr<ReadingQueue> file_;    // null while the file cannot be opened
  std::unique_ptr<PendingFile> pending_;  // with the file, when it can be opened
  std::deque<QueuedReading> memory_;      // not yet written to the file: newer than everything in it; with
                                          // pending_, what it holds (and possibly readings delivered since)
  bool pending_holds_ = false;            // the pending file's last write held readings
  std::size_t found_pending_ = 0;         // readings of an earlier run the pending file held at open
  std::optional<std::chrono::steady_clock::duration> sync_period_;
  Clock clock_ = std::chrono::steady_clock::now;
  std::chrono::steady_clock::time_point last_sync_{};
  std::optional<QueuedReading> newest_;  // the last reading written to the file, while it is the newest there
  bool file_troubled_ = false;           // the last open or write failed
  std::int64_t next_id_ = 1;
  std::uint64_t generation_ = 0;        // changes when memory's readings are numbered again
  std::int64_t delivered_through_ = 0;  // every reading in the file up to this id is delivered
  std::size_t delivered_in_file_ = 0;   // delivered readings still in the file, removed at the next write
  std::int64_t accepted_through_ = 0;   // the pass's tickets up to this one are delivered
  std::int64_t refused_through_ = 0;    // ... up to this one were refused, for this reason
  Delivery refusal_ = Delivery::Refused;
  bool stopped_ = false;

  // Since the queue last started filling: said when it has drained.
  bool filling_ = false;
  std::size_t filling_delivered_ = 0;
  std::size_t filling_requests_ = 0;
  std::size_t filling_dropped_ = 0;
  Counts totals_;
};

}  // namespace skyrelay
