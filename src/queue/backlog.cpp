/*
 * Keeps refused readings in a queue on disk and sends them once the cloud accepts again, with a
 * line of news at each turn. The caller reports a refusal through keep and an acceptance through
 * deliver. Both use dropped_, which counts the losses of one filling and returns to zero when the
 * queue drains, while dropped_in_all_ only grows.
 */
#include "backlog.h"

#include <utility>
#include <vector>

#include "data_api.h"
#include "test_util.h"

namespace skyrelay {
namespace {

constexpr std::size_t DROP_REPORT_EVERY = 1000;

}  // namespace

std::unique_ptr<Backlog> Backlog::open(const std::string& directory, std::size_t limit, LineWriter write_line) {
  std::unique_ptr<ReadingQueue> queue = ReadingQueue::open(directory + QUEUE_FILE_NAME, limit);
  if (!queue) {
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot reach it. The writer is moved in here
  // and is used through the object from now on.
  std::unique_ptr<Backlog> backlog(new Backlog(std::move(queue), limit, std::move(write_line)));
  // Readings left by an earlier run are said at once: they go out after the first accepted reading.
  if (const std::size_t waiting = backlog->waiting(); waiting > 0) {
    backlog->write_line_("skyrelay: " + std::to_string(waiting) +
                         " readings from an earlier run wait for the cloud in the reading queue");
  }
  return backlog;
}

Backlog::Backlog(std::unique_ptr<ReadingQueue> queue, std::size_t limit, LineWriter write_line)
    : queue_(std::move(queue)), limit_(limit), write_line_(std::move(write_line)) {}

void Backlog::keep(std::string_view component, std::string_view value, std::int64_t time_ms) {
  // Read before the push, since afterwards the queue holds the new reading.
  const bool was_empty = waiting() == 0;
  const std::optional<std::size_t> dropped = queue_->push(std::string(component), std::string(value), time_ms);
  if (!dropped) {
    return;  // the queue said why
  }
  if (was_empty) {
    dropped_ = 0;
    write_line_("skyrelay: the cloud did not accept a reading; keeping readings in the reading queue until it does");
  }
  if (*dropped > 0) {
    // A full queue drops one reading a pass: said when it begins and then once every thousand, not every
    // second of a long outage.
    const std::size_t before = dropped_;
    dropped_ += *dropped;
    dropped_in_all_ += *dropped;
    // Silent while the total stays within the same thousand: going from 999 to 1000 writes a line,
    // from 1000 to 1001 does not. The first drop has a total of 0 before it and is said.
    if (before != 0 && before / DROP_REPORT_EVERY == dropped_ / DROP_REPORT_EVERY) {
      return;
    }
    write_line_("skyrelay: the reading queue is full (" + std::to_string(limit_) + " readings): dropped the " +
                std::to_string(*dropped) + " oldest, " + std::to_string(dropped_) + " since it started filling");
  }
}

void Backlog::deliver() {
  // Draining an empty queue also counts as emptied, so without this return each accepted reading
  // would announce a drained queue.
  if (waiting() == 0) {
    return;
  }
  // A batch leaves the queue only after sendBatch returns true. A refused one stays for the next
  // pass, and dropped_ then keeps its count.
  const DrainOutcome outcome = drain(*queue_, sendBatch);
  if (outcome.emptied) {
    write_line_("skyrelay: the reading queue has drained: " + std::to_string(outcome.delivered) +
                " readings delivered in " + std::to_string(outcome.requests) + " requests" +
                (dropped_ > 0 ? ", " + std::to_string(dropped_) + " dropped while it was full" : std::string()));
    dropped_ = 0;
  }
}

bool sendBatch(const std::vector<QueuedReading>& batch) {
  telora::ReadingList readings;
  readings.reserve(batch.size());
  for (const QueuedReading& queued : batch) {
    // The time the reading was taken goes along, so a late delivery does not change it.
    readings.push_back({queued.component, queued.value, queued.time_ms});
  }
  return checkResponseValue(telora::submitDataBatch(readings), 201);
}

}  // namespace skyrelay
