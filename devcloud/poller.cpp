#include "poller.h"

#include <malloc.h>
#include <openssl/crypto.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace devcloud {
namespace {

constexpr std::uint64_t kWakeId = 0;
constexpr int kEventsPerRound = 256;
// How often the poller looks for connections past their deadline.
constexpr auto kSweepEvery = std::chrono::milliseconds(200);
// A thread that has worked gives its heap's free memory back once it has been idle this long.
constexpr auto kHeapBackAfter = std::chrono::milliseconds(1000);
// Beyond the eager threads, one thread starts at most this often.
constexpr auto kThreadStartPause = std::chrono::microseconds(500);

std::size_t indexOf(Standing standing) { return static_cast<std::size_t>(standing); }

// What a thread's heap holds free goes back to the system, when the thread ends or has been idle a while.
// glibc gives the free top of a thread's heap back only when a large block is freed while the top is past
// the trim threshold (which is high for speed: kHeapKept), keeping a pad, and malloc_trim() does not touch
// that top. Without this, every thread of a busy spell kept what it had used for good (an ended thread's
// heap stays, for the next thread to take). So the thread lowers the threshold and the pad for the time of
// one large block of its own, whose freeing trims its heap to what is in use; malloc_trim() then gives
// back the free pages inside every heap.
void giveHeapBack() {
  static std::mutex oneAtATime;
  const std::lock_guard<std::mutex> lock(oneAtATime);
  constexpr int kUsualTopPad = 128 * 1024;  // glibc's own
  constexpr std::size_t kLargeBlock = 96 * 1024;  // past what triggers the trim, short of the mmap threshold
  ::mallopt(M_TRIM_THRESHOLD, 0);
  ::mallopt(M_TOP_PAD, 0);
  void* block = std::malloc(kLargeBlock);
  if (block) static_cast<volatile char*>(block)[0] = 0;  // used, so the allocation is not left out
  std::free(block);
  ::mallopt(M_TOP_PAD, kUsualTopPad);
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapKept));
  ::malloc_trim(0);
}

}  // namespace

Connection::~Connection() {
  SSL_free(ssl);
  ::close(fd);
}

Poller::Poller(const PollerLimits& limits, Serve serve)
    : limits_(limits), serve_(std::move(serve)), eagerThreads_(2 * std::max(1u, std::thread::hardware_concurrency())) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0) {
    const std::string reason = std::strerror(errno);
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
    throw std::runtime_error("cannot watch connections: " + reason);
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeId;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
  pollerThread_ = std::thread([this] { poll(); });
}

Poller::~Poller() {
  stop();
  ::close(wake_);
  ::close(epoll_);
}

void Poller::run(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  push(std::move(task));
}

void Poller::push(std::function<void()> task, bool urgent) {
  (urgent ? urgent_ : tasks_).push_back(std::move(task));
  if (waiting() > idle_ && workers_.size() < limits_.threads) {
    const auto now = Clock::now();
    if (workers_.size() < eagerThreads_ ||
        (workers_.size() < eagerThreads_ + answering_ && now - lastStart_ >= kThreadStartPause)) {
      if (workers_.size() >= eagerThreads_) lastStart_ = now;
      workers_.emplace_back([this] { work(); });
      return;
    }
  }
  workAvailable_.notify_one();
}

void Poller::work() {
  const auto ready = [this] { return waiting() > 0 || stopping_; };
  bool used = false;  // the heap took work since it was last given back
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    bool woken = workAvailable_.wait_for(lock, used ? kHeapBackAfter : limits_.threadIdle, ready);
    if (!woken && used) {
      // Idle a moment after work: what its heap holds free goes back, soon after a busy spell.
      used = false;
      lock.unlock();
      giveHeapBack();
      lock.lock();
      const auto rest = std::max(limits_.threadIdle - kHeapBackAfter, std::chrono::milliseconds(0));
      woken = workAvailable_.wait_for(lock, rest, ready);
    }
    --idle_;
    if (!woken && workers_.size() > limits_.threadsKept) {
      // Idle for a while: this thread ends, and the poller joins it.
      const auto self = std::this_thread::get_id();
      for (auto worker = workers_.begin(); worker != workers_.end(); ++worker) {
        if (worker->get_id() != self) continue;
        retired_.push_back(std::move(*worker));
        workers_.erase(worker);
        break;
      }
      lock.unlock();
      // What OpenSSL keeps for this thread is freed now, not after the heap is given back.
      OPENSSL_thread_stop();
      giveHeapBack();
      return;
    }
    if (waiting() == 0) {
      if (stopping_) return;
      continue;
    }
    std::function<void()> task = next();
    lock.unlock();
    task();
    task = nullptr;  // what the task held goes before the lock is taken again
    used = true;
    lock.lock();
  }
}

std::function<void()> Poller::next() {
  constexpr std::size_t kUrgentRun = 8;
  const bool urgent = !urgent_.empty() && (tasks_.empty() || urgentRun_ < kUrgentRun);
  std::deque<std::function<void()>>& queue = urgent ? urgent_ : tasks_;
  urgentRun_ = urgent ? urgentRun_ + 1 : 0;
  std::function<void()> task = std::move(queue.front());
  queue.pop_front();
  return task;
}

void Poller::stop() {
  std::vector<ConnectionPointer> closing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    for (std::list<Connection*>& standing : parked_) {
      while (!standing.empty()) closing.push_back(forget(standing.front()->id));
    }
    workAvailable_.notify_all();
  }
  for (const ConnectionPointer& connection : closing) {
    if (connection->standing != Standing::Closing) connection->stream.sayGoodbye();
  }
  closing.clear();
  const std::uint64_t one = 1;
  if (::write(wake_, &one, sizeof one) < 0) {
    // The poller looks at the stop at its next round anyway.
  }
  if (pollerThread_.joinable()) pollerThread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(workers_);
    for (std::thread& worker : retired_) workers.push_back(std::move(worker));
    retired_.clear();
  }
  for (std::thread& worker : workers) worker.join();
}

ConnectionPointer Poller::open(int fd, SSL* ssl, std::string address, const StreamLimits& limits) {
  ConnectionPointer givesWay;
  ConnectionPointer connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return nullptr;
    AddressCount& count = addresses_[address];
    if ((limits_.connectionsPerAddress > 0 && count.open >= limits_.connectionsPerAddress) ||
        (limits_.handshakesPerAddress > 0 && count.handshaking >= limits_.handshakesPerAddress)) {
      if (count.open == 0) addresses_.erase(address);
      return nullptr;
    }
    if (open_.size() >= limits_.connections) {
      givesWay = takeOneThatGivesWay();
      if (!givesWay) {
        if (count.open == 0) addresses_.erase(address);
        return nullptr;
      }
    }
    ++count.open;
    ++count.handshaking;
    connection = std::make_shared<Connection>(nextId_++, fd, ssl, std::move(address), limits);
    open_.emplace(connection->id, connection);
  }
  if (givesWay && givesWay->standing != Standing::Closing) givesWay->stream.sayGoodbye();
  return connection;
}

void Poller::secured(Connection& connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!connection.handshaking) return;
  connection.handshaking = false;
  const auto count = addresses_.find(connection.address);
  if (count != addresses_.end() && count->second.handshaking > 0) --count->second.handshaking;
}

bool Poller::park(const ConnectionPointer& connection, bool forWriting, Standing standing, Clock::time_point deadline) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return false;
  epoll_event event{};
  event.events = (forWriting ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT | EPOLLRDHUP;
  event.data.u64 = connection->id;
  if (::epoll_ctl(epoll_, connection->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, connection->fd, &event) != 0) {
    return false;
  }
  connection->registered = true;
  connection->parked = true;
  if (connection->standing == Standing::Kept) --openKept_;
  if (standing == Standing::Kept) ++openKept_;
  connection->standing = standing;
  connection->deadline = deadline;
  std::list<Connection*>& list = parked_[indexOf(standing)];
  connection->place = list.insert(list.end(), connection.get());
  return true;
}

void Poller::unpark(Connection& connection) {
  if (!connection.parked) return;
  parked_[indexOf(connection.standing)].erase(connection.place);
  connection.parked = false;
}

ConnectionPointer Poller::forget(std::uint64_t id) {
  const auto entry = open_.find(id);
  if (entry == open_.end()) return nullptr;
  ConnectionPointer connection = std::move(entry->second);
  open_.erase(entry);
  unpark(*connection);
  if (connection->standing == Standing::Kept) --openKept_;
  const auto count = addresses_.find(connection->address);
  if (count != addresses_.end()) {
    if (connection->handshaking && count->second.handshaking > 0) --count->second.handshaking;
    if (--count->second.open == 0) addresses_.erase(count);
  }
  connection->handshaking = false;
  return connection;
}

void Poller::close(const Connection& connection) {
  ConnectionPointer last;
  std::lock_guard<std::mutex> lock(mutex_);
  last = forget(connection.id);
  // The caller holds a reference too: the connection ends when the caller lets it go, after the lock.
}

ConnectionPointer Poller::takeOneThatGivesWay() {
  for (std::list<Connection*>& standing : parked_) {
    if (&standing == &parked_[indexOf(Standing::Kept)] && openKept_ < open_.size()) break;
    if (!standing.empty()) return forget(standing.front()->id);
  }
  return nullptr;
}

bool Poller::stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

std::size_t Poller::openConnections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_.size();
}

bool Poller::workWaiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting() > 0;
}

std::size_t Poller::threads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return workers_.size();
}

void Poller::sweep(std::vector<ConnectionPointer>& expired) {
  const auto now = Clock::now();
  for (std::list<Connection*>& standing : parked_) {
    // Kept connections park in the order of their deadlines, within a moment (each waits the same idle time
    // from its last answer): the look ends at the first with time left, so a fleet's thousands of kept
    // connections are not all looked at five times a second. One parked a moment out of order waits for the
    // next sweep at most.
    const bool ordered = &standing == &parked_[indexOf(Standing::Kept)];
    for (auto entry = standing.begin(); entry != standing.end();) {
      Connection* connection = *entry++;
      if (connection->deadline <= now) {
        expired.push_back(forget(connection->id));
      } else if (ordered) {
        break;
      }
    }
  }
}

void Poller::poll() {
  epoll_event events[kEventsPerRound];
  auto nextSweep = Clock::now() + kSweepEvery;
  for (;;) {
    const int ready = ::epoll_wait(epoll_, events, kEventsPerRound, static_cast<int>(kSweepEvery.count()));
    std::vector<ConnectionPointer> expired;
    std::vector<std::thread> retired;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      for (int index = 0; index < ready; ++index) {
        const std::uint64_t id = events[index].data.u64;  // copied: the event record is packed
        const auto entry = open_.find(id);
        if (entry == open_.end() || !entry->second->parked) continue;
        // A kept connection's next request goes first: a burst of bytes from connections that have
        // finished nothing does not keep an established client waiting.
        const bool kept = entry->second->standing == Standing::Kept;
        unpark(*entry->second);
        push([this, connection = entry->second] { serve_(connection); }, kept);
      }
      const auto now = Clock::now();
      if (now >= nextSweep) {
        nextSweep = now + kSweepEvery;
        sweep(expired);
        retired.swap(retired_);
      }
    }
    for (const ConnectionPointer& connection : expired) {
      if (connection->standing != Standing::Closing) connection->stream.sayGoodbye();
    }
    if (!retired.empty()) {
      for (std::thread& worker : retired) worker.join();
      // The pool shrank after a busy spell: this thread's heap goes back too (it handed the spell's work
      // to the pool).
      giveHeapBack();
    }
  }
}

}  // namespace devcloud
