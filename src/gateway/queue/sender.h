// The gateway's sender: one thread of its own that makes every cloud call after start-up, fed by the
// backlog, so that the pass (sensor, MQTT, screen, LED) never waits on the cloud. It is the only thread
// that calls the library while it runs.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "backlog.h"

namespace skyrelay {

// The cloud as the sender uses it.
struct CloudCalls {
  std::function<bool()> activated;                                   // re-activates the device if needed
  std::function<bool(const QueuedReading&)> sendOne;                 // one reading; true on 201
  std::function<bool(const std::vector<QueuedReading>&)> sendBatch;  // several; true on 201
};

class Sender {
 public:
  // Starts the thread: it sends what the backlog holds, oldest first, DRAIN_BATCH_SIZE readings a request,
  // and a reading that is the only one waiting on its own.
  Sender(Backlog& backlog, CloudCalls cloud);
  // Stops it (see stop) if that was not done.
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Asks the thread to end after the call it is in and waits up to `patience` for that. False when the
  // call has not returned by then: the thread is left to it, and the process must end without touching
  // the library again.
  bool stop(std::chrono::steady_clock::duration patience);

 private:
  void run();

  Backlog& backlog_;
  CloudCalls cloud_;
  std::promise<void> ended_;
  std::future<void> ended_future_;
  std::thread thread_;
};

}  // namespace skyrelay
