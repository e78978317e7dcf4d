// Group commit: the work of requests that arrive while another's is being written waits and is committed
// together, in one transaction, each work inside a savepoint of its own, so one commit (and one write of the
// pages they share) serves them all and one work's failure undoes only its own writes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace devcloud {

// What a group is written with: a database's transaction and savepoints. Each call throws when it fails.
class GroupWriter {
 public:
  virtual ~GroupWriter() = default;
  // Runs the writing of one group, holding off whatever must not run beside a writer meanwhile.
  virtual void whileWriting(const std::function<void()>& write) = 0;
  virtual void begin() = 0;
  virtual void commit() = 0;
  // Undoes the open transaction; also called when a failure has ended it already, and must not throw.
  virtual void rollback() noexcept = 0;
  // Whether a transaction is open (a failed statement may have ended it).
  virtual bool inTransaction() = 0;
  virtual void savepoint() = 0;
  virtual void release() = 0;
  // Undoes the work since the savepoint and releases it.
  virtual void undoSavepoint() = 0;
};

// Commits works through a writer. A lone work is written by its own thread at once, and so is one group of
// what arrived while it wrote; the rest goes to the writing thread, which writes group after group while
// work keeps arriving. While most work has to wait (the writer bounds the rate) and processors are to
// spare, the writing thread takes every group, and it and the waiting threads spin-wait a while for what they
// wait for before they sleep: on a virtual machine a thread put to sleep and woken costs about as much as
// writing a submission and takes several times as long to run again, and one thread writing group after
// group keeps what it writes with in its cache. When little work waits, spinning would only burn processors,
// and a request waiting for a called writer to wake would wait longer than a write takes.
class GroupCommit {
 public:
  // How many threads may spin-wait at once: none where the process may run on only one or two processors,
  // whose time the writer and the clients need; else half of them.
  static unsigned spinnersForThisMachine();

  GroupCommit(GroupWriter& writer, unsigned spinnersAllowed);
  // Stops the writing thread; no commit() may be under way.
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Runs the work inside a transaction of the writer and returns once that is committed; an exception of the
  // work, or of the commit, undoes what the work wrote and is rethrown here.
  void commit(const std::function<void()>& work);

  // How many works wait to be written now.
  std::size_t waitingNow();

  // The most threads that were spin-waiting at one time so far (the writing thread's wait for work not
  // counted).
  unsigned mostSpinning() const { return mostSpinning_.load(std::memory_order_relaxed); }

 private:
  // One thread's work waiting to be committed, and what became of it.
  struct Job {
    const std::function<void()>* work = nullptr;
    std::exception_ptr error;
    std::atomic<bool> done{false};  // committed, or failed with error
    // What its group's sleeping members wait on, kept by them until they are awake.
    std::shared_ptr<std::condition_variable> wake;
  };

  void awaitCommit(Job& job, std::unique_lock<std::mutex>& lock);
  void finishWriting(std::unique_lock<std::mutex>& lock);
  bool spinning() const;
  void commitGroup(const std::vector<Job*>& group);
  void writeWaiting(std::unique_lock<std::mutex>& lock);
  void writeGroups();
  bool lingerForWork(std::unique_lock<std::mutex>& lock);

  GroupWriter& writer_;
  // Work waiting to be written (and whether any does, looked at without the lock by the writing thread),
  // whether some is being written, whether the writing thread has been called to write what arrives, and
  // the writing thread. Work always has a writer coming: the one writing, or the writing thread.
  std::mutex mutex_;
  std::vector<Job*> waiting_;
  std::shared_ptr<std::condition_variable> waitingWake_ = std::make_shared<std::condition_variable>();
  std::atomic<bool> anyWaiting_{false};
  bool writing_ = false;
  bool writerCalled_ = false;
  bool closing_ = false;
  // How many threads may spin-wait at once, how many do or mean to now, and what share of the recent works
  // had to wait (guarded by mutex_): threads spin, and the writing thread stays, only while most do.
  const unsigned spinnersAllowed_;
  std::atomic<unsigned> spinners_{0};
  std::atomic<unsigned> mostSpinning_{0};
  int waitedShare_ = 0;
  std::condition_variable groupsWake_;
  std::thread groupWriter_;
};

}  // namespace devcloud
