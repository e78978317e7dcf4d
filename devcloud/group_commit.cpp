#include "group_commit.h"

#include <sched.h>
#include <signal.h>

#include <chrono>

#include "metrics.h"

namespace devcloud {
namespace {

// Spins, without sleeping, until ready() or the time is up; true when ready() said so. Each round tells the
// processor that the thread spin-waits.
template <class Ready>
bool spinWait(std::chrono::microseconds span, const Ready& ready) {
  const auto until = std::chrono::steady_clock::now() + span;
  for (unsigned round = 1;; ++round) {
    if (ready()) return true;
    if (round % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
  }
}

}  // namespace

unsigned GroupCommit::spinnersForThisMachine() {
  cpu_set_t usable;
  const unsigned processors = sched_getaffinity(0, sizeof usable, &usable) == 0
                                  ? static_cast<unsigned>(CPU_COUNT(&usable))
                                  : std::thread::hardware_concurrency();
  return processors > 2 ? processors / 2 : 0;
}

GroupCommit::GroupCommit(GroupWriter& writer, unsigned spinnersAllowed)
    : writer_(writer), spinnersAllowed_(spinnersAllowed) {
  // The thread takes no signal: the program's own handling of SIGINT and SIGTERM stays where it is.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  groupWriter_ = std::thread([this] { writeGroups(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

GroupCommit::~GroupCommit() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  groupsWake_.notify_all();
  groupWriter_.join();
}

void GroupCommit::commit(const std::function<void()>& work) {
  Job job;
  job.work = &work;
  std::unique_lock<std::mutex> lock(mutex_);
  // Unless threads spin, a writing thread that has been called but is not yet writing is passed by: its
  // wake-up takes longer than a write.
  const bool waits = writing_ || (writerCalled_ && spinning());
  // The share of the last works or so that had to wait, in 1/65536ths.
  constexpr int kRecent = 16;
  waitedShare_ += ((waits ? 65536 : 0) - waitedShare_) / kRecent;
  if (waits) {
    waiting_.push_back(&job);
    job.wake = waitingWake_;
    anyWaiting_.store(true, std::memory_order_relaxed);
    awaitCommit(job, lock);
  } else {
    writing_ = true;
    lock.unlock();
    commitGroup({&job});
    lock.lock();
    finishWriting(lock);
    lock.unlock();
  }
  if (job.error) std::rethrow_exception(job.error);
}

std::size_t GroupCommit::waitingNow() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

// Returns, with the lock released, once the job is committed.
void GroupCommit::awaitCommit(Job& job, std::unique_lock<std::mutex>& lock) {
  if (spinning()) {
    constexpr auto kSpin = std::chrono::milliseconds(1);
    const unsigned before = spinners_.fetch_add(1, std::memory_order_relaxed);
    const bool allowed = before < spinnersAllowed_;
    bool done = false;
    if (allowed) {
      unsigned most = mostSpinning_.load(std::memory_order_relaxed);
      while (most < before + 1 && !mostSpinning_.compare_exchange_weak(most, before + 1, std::memory_order_relaxed)) {
      }
      lock.unlock();
      done = spinWait(kSpin, [&] { return job.done.load(std::memory_order_acquire); });
    }
    spinners_.fetch_sub(1, std::memory_order_relaxed);
    if (done) return;
    if (allowed) lock.lock();
  }
  // The thread that wrote the group wakes one of it; that one wakes the others, all in one call.
  const std::shared_ptr<std::condition_variable> wake = std::move(job.wake);
  wake->wait(lock, [&] { return job.done.load(std::memory_order_acquire); });
  lock.unlock();
  wake->notify_all();
}

// Whether threads spin-wait for what they wait for now; called with the lock held.
bool GroupCommit::spinning() const {
  constexpr int kMostWait = 65536 / 4 * 3;
  return spinnersAllowed_ > 0 && waitedShare_ > kMostWait;
}

// Called with the lock held and writing_ set by a thread whose own work is committed. What arrived meanwhile
// goes to the writing thread; unless threads spin, this thread writes one group of it first (waking the
// writing thread costs about as much).
void GroupCommit::finishWriting(std::unique_lock<std::mutex>& lock) {
  if (!spinning() && !waiting_.empty()) writeWaiting(lock);
  writing_ = false;
  if (waiting_.empty()) return;
  // Called now, or called before and waiting for this write to end.
  writerCalled_ = true;
  groupsWake_.notify_one();
}

// Writes what waits as one group and marks it committed; called with the lock held and writing_ set, and
// returns so. A job whose thread spins may be gone once marked: it is not touched after that.
void GroupCommit::writeWaiting(std::unique_lock<std::mutex>& lock) {
  std::vector<Job*> group;
  group.swap(waiting_);
  anyWaiting_.store(false, std::memory_order_relaxed);
  const std::shared_ptr<std::condition_variable> wake = std::move(waitingWake_);
  waitingWake_ = std::make_shared<std::condition_variable>();
  lock.unlock();
  commitGroup(group);
  lock.lock();
  for (Job* each : group) each->done.store(true, std::memory_order_release);
  // Waking a thread costs about what writing a submission does: one of those that sleep is woken, with the
  // lock free, and wakes the rest.
  lock.unlock();
  wake->notify_one();
  lock.lock();
}

// Once called, writes what waits, group after group, until nothing has arrived; while most work waits, it
// spins a while for more before it sleeps, and every request's work comes here meanwhile.
void GroupCommit::writeGroups() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    groupsWake_.wait(lock, [this] { return closing_ || (writerCalled_ && !writing_); });
    if (closing_) return;
    do {
      writing_ = true;
      while (!waiting_.empty()) writeWaiting(lock);
      writing_ = false;
    } while (spinning() && lingerForWork(lock));
    writerCalled_ = false;
  }
}

// Spins a while, without the lock, for work to arrive; true, with the lock held again, when some waits for
// this thread (and not for a lone request's writer that passed it by).
bool GroupCommit::lingerForWork(std::unique_lock<std::mutex>& lock) {
  constexpr auto kLinger = std::chrono::microseconds(100);
  lock.unlock();
  spinWait(kLinger, [this] { return anyWaiting_.load(std::memory_order_relaxed); });
  lock.lock();
  return !writing_ && !waiting_.empty();
}

// Writes a group in one transaction, each work inside a savepoint: a work that fails has its own writes
// undone and the others' kept. A failure that ends the whole transaction (a full disk, say) fails the works
// written before it in that transaction too, and the rest start a new one; a failed commit fails them all.
void GroupCommit::commitGroup(const std::vector<Job*>& group) {
  metrics::groupCommitted(group.size());
  writer_.whileWriting([&] {
    if (group.size() == 1) {
      try {
        writer_.begin();
        (*group[0]->work)();
        writer_.commit();
      } catch (...) {
        writer_.rollback();
        group[0]->error = std::current_exception();
      }
      return;
    }
    std::vector<Job*> written;  // the works in the open transaction
    const auto failWritten = [&](const std::exception_ptr& error) {
      for (Job* each : written) each->error = error;
      written.clear();
    };
    for (Job* job : group) {
      try {
        if (!writer_.inTransaction()) writer_.begin();
        writer_.savepoint();
        try {
          (*job->work)();
        } catch (...) {
          job->error = std::current_exception();
          if (writer_.inTransaction()) {
            writer_.undoSavepoint();
          } else {
            writer_.rollback();
            failWritten(job->error);
          }
          continue;
        }
        writer_.release();
        written.push_back(job);
      } catch (...) {
        if (!job->error) job->error = std::current_exception();
        writer_.rollback();
        failWritten(job->error);
      }
    }
    if (!writer_.inTransaction()) return;
    try {
      writer_.commit();
    } catch (...) {
      writer_.rollback();
      failWritten(std::current_exception());
    }
  });
}

}  // namespace devcloud
