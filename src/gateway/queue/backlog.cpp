#include "backlog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace skyrelay {
namespace {

constexpr std::size_t DROP_REPORT_EVERY = 1000;
// How often a wait for an answer looks whether it should end early.
constexpr auto CUT_SHORT_CHECK = std::chrono::milliseconds(50);

std::string count(std::size_t number, const char* one, const char* many) {
  return std::to_string(number) + " " + (number == 1 ? one : many);
}

}  // namespace

void Backlog::writeToStandardError(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

Backlog::Backlog(const std::string& directory, std::size_t limit, LineWriter news, LineWriter trouble)
    : path_(directory + QUEUE_FILE_NAME),
      limit_(limit == 0 ? 1 : limit),
      news_(std::move(news)),
      trouble_(std::move(trouble)) {
  const std::lock_guard<std::mutex> lock(mutex_);
  openFile();
}

Backlog::~Backlog() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (file_ && (delivered_in_file_ > 0 || !memory_.empty() || pending_holds_)) {
    store(true);
  }
}

void Backlog::syncEvery(std::optional<std::chrono::steady_clock::duration> period, Clock clock) {
  const std::lock_guard<std::mutex> lock(mutex_);
  sync_period_ = period;
  clock_ = std::move(clock);
}

// Opens the file; on the first success after a failure, readings held in memory take ids after the file's
// own, which may hold readings of an earlier run: those are older and go first.
void Backlog::openFile() {
  std::string problem;
  std::string mended;
  file_ = ReadingQueue::open(path_, limit_, &problem, &mended);
  if (!mended.empty()) {
    trouble_("skyrelay: reading queue " + path_ + " " + mended);
  }
  if (!file_) {
    if (!file_troubled_) {
      trouble_("skyrelay: reading queue " + path_ + " " + problem +
               "; keeping readings in memory and trying again at every pass");
      file_troubled_ = true;
    }
    return;
  }
  if (file_troubled_) {
    trouble_("skyrelay: reading queue " + path_ + " is open again; " + count(memory_.size(), "reading", "readings") +
             " kept in memory go into it");
    file_troubled_ = false;
  }
  takePending();
  next_id_ = file_->lastId() + 1;
  newest_.reset();
  for (QueuedReading& reading : memory_) {
    reading.id = next_id_++;
  }
  ++generation_;
  delivered_through_ = 0;
  delivered_in_file_ = 0;
  accepted_through_ = 0;
  refused_through_ = 0;
  if (const std::size_t earlier = file_->size() + found_pending_; earlier > 0) {
    // They go out first; the line at the end counts them with the rest.
    news_("skyrelay: " + count(earlier, "reading", "readings") + " from an earlier run " +
          (earlier == 1 ? "waits" : "wait") + " for the cloud in the reading queue");
    filling_ = true;
  }
}

// Opens the pending file beside the queue file; the readings it holds that the queue file does not (an
// earlier run's, not yet moved into it) come first, before any this run holds in memory.
void Backlog::takePending() {
  found_pending_ = 0;
  if (!pending_) {
    std::string problem;
    const std::string pendingPath = path_.substr(0, path_.size() - std::strlen(QUEUE_FILE_NAME)) + PENDING_FILE_NAME;
    pending_ = PendingFile::open(pendingPath, problem);
    if (!pending_) {
      // The queue file alone serves, at its own cost per reading.
      trouble_("skyrelay: reading queue " + pendingPath + " " + problem + "; every reading goes into " + path_);
      return;
    }
    const std::vector<QueuedReading>& found = pending_->found();
    for (auto reading = found.rbegin(); reading != found.rend(); ++reading) {
      if (reading->id > file_->lastId()) {
        memory_.push_front(*reading);
        ++found_pending_;
      }
    }
    pending_holds_ = !found.empty();
  }
}

// Writes what waits in memory and removes what was delivered: into the pending file when that is all there
// is to do and it fits, else into the queue file in one transaction.
void Backlog::store(bool finally) {
  if (pending_ && delivered_in_file_ == 0 && storePending(finally)) {
    return;
  }
  std::vector<QueuedReading> unwritten(memory_.begin(), memory_.end());
  const std::optional<std::size_t> dropped = file_->write(unwritten, delivered_through_);
  if (!dropped) {
    if (!file_troubled_) {
      trouble_("skyrelay: reading queue " + path_ + " cannot store readings: " + file_->problem() +
               "; keeping them in memory until it can");
      file_troubled_ = true;
    }
    return;
  }
  if (file_troubled_) {
    trouble_("skyrelay: reading queue " + path_ + " takes readings again; " +
             count(memory_.size(), "reading", "readings") + " kept in memory are stored");
    file_troubled_ = false;
  }
  if (!unwritten.empty()) newest_ = std::move(unwritten.back());
  memory_.clear();
  delivered_in_file_ = 0;
  last_sync_ = clock_();
  // What the pending file held is in the queue file now: a next run would skip it, but it goes anyway.
  if (pending_ && pending_holds_ && pending_->write({}, true)) {
    pending_holds_ = false;
  }
  reportDropped(*dropped);
}

// The readings not yet delivered, written over the pending file; false when they do not fit or the write
// failed, and the queue file takes them.
bool Backlog::storePending(bool finally) {
  if (!PendingFile::fits(memory_)) {
    return false;
  }
  const auto now = clock_();
  const bool sync = finally || !sync_period_ || now - last_sync_ >= *sync_period_;
  if (!pending_->write(memory_, sync)) {
    return false;
  }
  if (sync) {
    last_sync_ = now;
  }
  pending_holds_ = !memory_.empty();
  if (file_troubled_) {
    trouble_("skyrelay: reading queue " + path_ + " takes readings again; " +
             count(memory_.size(), "reading", "readings") + " kept in memory are stored");
    file_troubled_ = false;
  }
  return true;
}

// Readings that could not be written are held up to the limit, the oldest dropped first.
void Backlog::trimMemory() {
  std::size_t dropped = 0;
  while (memory_.size() > limit_) {
    memory_.pop_front();
    ++dropped;
  }
  reportDropped(dropped);
}

void Backlog::reportDropped(std::size_t dropped) {
  if (dropped == 0) {
    return;
  }
  totals_.dropped += dropped;
  // A full queue drops one reading a pass: said when it begins and then once every thousand, not every
  // second of a long outage.
  const std::size_t before = filling_dropped_;
  filling_dropped_ += dropped;
  if (before != 0 && before / DROP_REPORT_EVERY == filling_dropped_ / DROP_REPORT_EVERY) {
    return;
  }
  news_("skyrelay: the reading queue is full (" + std::to_string(limit_) + " readings): dropped the " +
        std::to_string(dropped) + " oldest, " + std::to_string(filling_dropped_) + " since it started filling");
}

std::size_t Backlog::waiting() const {
  return (file_ ? file_->size() - std::min(file_->size(), delivered_in_file_) : 0) + memory_.size();
}

std::int64_t Backlog::push(std::string_view component, std::string_view value, std::int64_t time_ms) {
  return pushAll({{0, std::string(component), std::string(value), time_ms}});
}

std::int64_t Backlog::pushAll(const std::vector<QueuedReading>& readings) {
  if (readings.empty()) {
    return 0;
  }
  std::int64_t ticket = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!file_) {
      openFile();
    }
    for (const QueuedReading& reading : readings) {
      ticket = next_id_++;
      memory_.push_back({ticket, reading.component, reading.value, reading.time_ms});
    }
    if (file_) {
      store();
    }
    trimMemory();
  }
  changed_.notify_all();
  return ticket;
}

Delivery Backlog::waitFor(std::int64_t ticket, std::chrono::steady_clock::time_point deadline,
                          const std::function<bool()>& cut_short) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (accepted_through_ >= ticket) {
      return Delivery::Accepted;
    }
    if (refused_through_ >= ticket) {
      return refusal_;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || cut_short()) {
      return Delivery::Pending;
    }
    changed_.wait_until(lock, std::min(deadline, now + CUT_SHORT_CHECK));
  }
}

void Backlog::notAccepted(std::int64_t ticket) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (filling_ || accepted_through_ >= ticket) {
    return;
  }
  filling_ = true;
  filling_delivered_ = 0;
  filling_requests_ = 0;
  filling_dropped_ = 0;
  news_("skyrelay: the cloud did not accept a reading; keeping readings in the reading queue until it does");
}

Backlog::Batch Backlog::next(std::size_t max_count) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // After a refusal the sender waits for the next reading, so a cloud that refuses is tried once a pass.
    changed_.wait(lock, [&] { return stopped_ || (waiting() > 0 && next_id_ - 1 > refused_through_); });
    if (stopped_) {
      return {};
    }
    Batch batch;
    batch.generation = generation_;
    if (file_) {
      // Most often the one reading waiting is the pass's own, just written: it is at hand without a query.
      const bool onlyTheNewest = memory_.empty() && waiting() == 1 && newest_ && newest_->id == file_->lastId();
      const bool noneInFile = file_->size() <= delivered_in_file_;
      if (onlyTheNewest) {
        batch.readings = {*newest_};
      } else if (!noneInFile) {
        batch.readings = file_->oldest(max_count, delivered_through_);
      }
    }
    for (auto reading = memory_.begin(); reading != memory_.end() && batch.readings.size() < max_count; ++reading) {
      batch.readings.push_back(*reading);
    }
    if (!batch.readings.empty()) {
      return batch;
    }
    // Readings the file holds but cannot give: tried again with the next reading.
    refused_through_ = next_id_ - 1;
    refusal_ = Delivery::Refused;
  }
}

void Backlog::accepted(const Batch& batch) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // A batch taken before memory's readings were numbered again names them by their old ids: they are
    // sent again later, and the cloud stores them once.
    if (batch.generation != generation_ || batch.readings.empty()) {
      return;
    }
    const std::int64_t last = batch.readings.back().id;
    std::size_t delivered = 0;
    if (file_) {
      const std::int64_t floor = std::max(delivered_through_, file_->droppedThrough());
      for (const QueuedReading& reading : batch.readings) {
        if (reading.id > floor && reading.id <= file_->lastId()) {
          ++delivered;
          ++delivered_in_file_;
        }
      }
    }
    while (!memory_.empty() && memory_.front().id <= last) {
      memory_.pop_front();
      ++delivered;
    }
    for (const QueuedReading& reading : batch.readings) {
      totals_.newest_accepted_ms = std::max(totals_.newest_accepted_ms.value_or(reading.time_ms), reading.time_ms);
    }
    delivered_through_ = std::max(delivered_through_, last);
    accepted_through_ = std::max(accepted_through_, last);
    totals_.accepted += delivered;
    if (filling_) {
      filling_delivered_ += delivered;
      ++filling_requests_;
      if (waiting() == 0) {
        news_("skyrelay: the reading queue has drained: " + count(filling_delivered_, "reading", "readings") +
              " delivered in " + count(filling_requests_, "request", "requests") +
              (filling_dropped_ > 0 ? ", " + std::to_string(filling_dropped_) + " dropped while it was full"
                                    : std::string()));
        filling_ = false;
        filling_dropped_ = 0;
      }
    }
  }
  changed_.notify_all();
}

void Backlog::refused(Delivery why) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    refused_through_ = next_id_ - 1;
    refusal_ = why;
  }
  changed_.notify_all();
}

void Backlog::stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

Backlog::Counts Backlog::counts() {
  const std::lock_guard<std::mutex> lock(mutex_);
  Counts counts = totals_;
  counts.waiting = waiting();
  return counts;
}

std::optional<std::int64_t> Backlog::oldestWaitingMs() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (file_ && file_->size() > delivered_in_file_) {
    const std::vector<QueuedReading> oldest = file_->oldest(1, delivered_through_);
    if (!oldest.empty()) {
      return oldest.front().time_ms;
    }
  }
  if (!memory_.empty()) {
    return memory_.front().time_ms;
  }
  return std::nullopt;
}

}  // namespace skyrelay
