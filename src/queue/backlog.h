// The gateway's backlog: readings the cloud did not accept wait in the reading queue and go out, oldest
// first and in batches, after the next reading the cloud accepts. It says on standard output when it starts
// holding readings, when it drops the oldest past its limit, and when it has delivered them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "reading_queue.h"

namespace skyrelay {

class Backlog {
 public:
  // Writes one line of the backlog's news.
  using LineWriter = std::function<void(std::string_view)>;
  // Opens the queue file (QUEUE_FILE_NAME) in the directory, which ends with '/' or is empty for the
  // working directory; null, after a line on standard error, when it cannot be opened.
  static std::unique_ptr<Backlog> open(const std::string& directory, std::size_t limit, LineWriter write_line);

  // A reading the cloud did not accept, with the time it was taken: kept for a later pass.
  void keep(std::string_view component, std::string_view value, std::int64_t time_ms);
  // The cloud accepted a reading: sends what waits until the queue is empty or a batch is refused.
  void deliver();
  std::size_t waiting() { return queue_->size(); }
  // The readings dropped past the limit since the backlog was opened.
  std::size_t droppedInAll() const { return dropped_in_all_; }

 private:
  Backlog(std::unique_ptr<ReadingQueue> queue, std::size_t limit, LineWriter write_line);
  std::unique_ptr<ReadingQueue> queue_;
  std::size_t limit_;
  LineWriter write_line_;
  std::size_t dropped_ = 0;  // since the queue last started filling
  std::size_t dropped_in_all_ = 0;
};

// Sends one batch with the library: true when the service answered 201.
bool sendBatch(const std::vector<QueuedReading>& batch);

}  // namespace skyrelay
