// The group commit driven with fake work over a fake writer: what each member's failure undoes, what a
// failed commit fails, how many threads spin-wait and for how long, and that nothing is lost or doubled
// when threads race.
#include "group_commit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace devcloud {
namespace {

using std::chrono::milliseconds;

// A database of numbers: a work adds its number to the open transaction; a commit keeps what is open.
class FakeWriter : public GroupWriter {
 public:
  void whileWriting(const std::function<void()>& write) override {
    if (writers_.fetch_add(1) != 0) overlapped_ = true;
    write();
    writers_.fetch_sub(1);
  }
  void begin() override {
    if (open_) throw std::logic_error("begin inside a transaction");
    open_ = true;
  }
  void commit() override {
    ++commits_;
    if (commits_ == failingCommit_) throw std::runtime_error("the commit failed");
    const std::lock_guard<std::mutex> lock(mutex_);
    for (int number : pending_) committed_.push_back(number);
    groups_.push_back(pending_);
    pending_.clear();
    open_ = false;
  }
  void rollback() noexcept override {
    pending_.clear();
    marks_.clear();
    open_ = false;
  }
  bool inTransaction() override { return open_; }
  void savepoint() override { marks_.push_back(pending_.size()); }
  void release() override { marks_.pop_back(); }
  void undoSavepoint() override {
    pending_.resize(marks_.back());
    marks_.pop_back();
  }

  // What a work does: adds its number, inside the writer.
  void add(int number) {
    if (!open_) throw std::logic_error("a write outside a transaction");
    pending_.push_back(number);
  }
  // A failure that ends the whole transaction (a full disk, say).
  void endTransaction() { rollback(); }
  void failCommitNumber(int number) { failingCommit_ = number; }

  std::vector<int> committed() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return committed_;
  }
  bool holds(int number) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::find(committed_.begin(), committed_.end(), number) != committed_.end();
  }
  // The numbers each successful commit kept, in order.
  std::vector<std::vector<int>> groups() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return groups_;
  }
  bool overlapped() const { return overlapped_; }

 private:
  std::atomic<int> writers_{0};
  std::atomic<bool> overlapped_{false};
  bool open_ = false;
  std::vector<int> pending_;
  std::vector<std::size_t> marks_;
  int commits_ = 0;
  int failingCommit_ = 0;
  std::mutex mutex_;
  std::vector<int> committed_;
  std::vector<std::vector<int>> groups_;
};

// What became of one commit() call.
struct Outcome {
  bool failed = false;
  std::string message;
};

Outcome commitOne(GroupCommit& commits, const std::function<void()>& work) {
  try {
    commits.commit(work);
    return {};
  } catch (const std::exception& error) {
    return {true, error.what()};
  }
}

// One work is written while the others arrive, so they wait and are written as one group; `member(index)`
// is what the index-th of them does. The first work goes on for `longer` once they all wait. Gives each
// one's outcome, the held-up work's first.
std::vector<Outcome> groupBehindOneWork(GroupCommit& commits, FakeWriter& writer, int members,
                                        const std::function<void(int index)>& member,
                                        milliseconds longer = milliseconds(0)) {
  std::vector<Outcome> outcomes(static_cast<std::size_t>(members) + 1);
  std::atomic<bool> holding{false};
  std::atomic<bool> letGo{false};
  std::thread first([&] {
    outcomes[0] = commitOne(commits, [&] {
      writer.add(0);
      holding = true;
      while (!letGo) std::this_thread::sleep_for(milliseconds(1));
    });
  });
  while (!holding) std::this_thread::sleep_for(milliseconds(1));
  std::vector<std::thread> others;
  for (int index = 1; index <= members; ++index) {
    // One after the other, so the group's order is theirs.
    others.emplace_back(
        [&, index] { outcomes[static_cast<std::size_t>(index)] = commitOne(commits, [&, index] { member(index); }); });
    while (commits.waitingNow() < static_cast<std::size_t>(index)) std::this_thread::sleep_for(milliseconds(1));
  }
  std::this_thread::sleep_for(longer);
  letGo = true;
  first.join();
  for (std::thread& thread : others) thread.join();
  return outcomes;
}

TEST(GroupCommit, ARefusedMemberUndoesOnlyItsOwnWrites) {
  FakeWriter writer;
  GroupCommit commits(writer, 0);
  const std::vector<Outcome> outcomes = groupBehindOneWork(commits, writer, 3, [&](int index) {
    writer.add(index * 10);
    writer.add(index * 10 + 1);
    if (index == 2) throw std::invalid_argument("refused");
  });
  EXPECT_FALSE(outcomes[0].failed);
  EXPECT_FALSE(outcomes[1].failed);
  EXPECT_EQ(outcomes[2].message, "refused");
  EXPECT_FALSE(outcomes[3].failed);
  EXPECT_EQ(writer.groups(), (std::vector<std::vector<int>>{{0}, {10, 11, 30, 31}})) << "one commit for the group";
}

TEST(GroupCommit, AFailedCommitFailsItsWholeGroupAndTheNextCommitsAgain) {
  FakeWriter writer;
  GroupCommit commits(writer, 0);
  writer.failCommitNumber(2);
  const std::vector<Outcome> outcomes = groupBehindOneWork(commits, writer, 3, [&](int index) { writer.add(index); });
  EXPECT_FALSE(outcomes[0].failed);
  for (int index = 1; index <= 3; ++index)
    EXPECT_EQ(outcomes[static_cast<std::size_t>(index)].message, "the commit failed");
  EXPECT_EQ(writer.committed(), std::vector<int>{0});
  EXPECT_FALSE(commitOne(commits, [&] { writer.add(7); }).failed);
  EXPECT_EQ(writer.committed(), (std::vector<int>{0, 7}));
}

// A failure that ends the transaction takes the members written before it in that transaction along; the
// members after it start a new one.
TEST(GroupCommit, AFailureThatEndsTheTransactionFailsWhatItHeldAndTheRestGoOn) {
  FakeWriter writer;
  GroupCommit commits(writer, 0);
  const std::vector<Outcome> outcomes = groupBehindOneWork(commits, writer, 4, [&](int index) {
    writer.add(index);
    if (index == 2) {
      writer.endTransaction();
      throw std::runtime_error("disk full");
    }
  });
  EXPECT_EQ(outcomes[1].message, "disk full");
  EXPECT_EQ(outcomes[2].message, "disk full");
  EXPECT_FALSE(outcomes[3].failed);
  EXPECT_FALSE(outcomes[4].failed);
  EXPECT_EQ(writer.groups(), (std::vector<std::vector<int>>{{0}, {3, 4}}));
}

// Many threads committing at once: each call returns once its own work is committed, every work that did
// not fail is committed exactly once, no failed one at all, and one group is written at a time; with
// spinning allowed and without.
TEST(GroupCommit, NothingIsLostOrDoubledWhenThreadsRace) {
  for (const unsigned spinners : {0u, 4u}) {
    SCOPED_TRACE(spinners);
    FakeWriter writer;
    GroupCommit commits(writer, spinners);
    constexpr int kThreads = 16;
    constexpr int kEach = 400;
    std::atomic<int> early{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
      threads.emplace_back([&, thread] {
        for (int index = 0; index < kEach; ++index) {
          const int number = thread * kEach + index;
          const bool fails = number % 7 == 0;
          const Outcome outcome = commitOne(commits, [&] {
            writer.add(number);
            // Some works take a while, so groups form behind them.
            if (number % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
            if (fails) throw std::invalid_argument("refused");
          });
          if (outcome.failed != fails || (!fails && !writer.holds(number))) ++early;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(early, 0) << "a call returned before its work was committed, or with another's outcome";
    std::vector<int> committed = writer.committed();
    std::sort(committed.begin(), committed.end());
    std::vector<int> expected;
    for (int number = 0; number < kThreads * kEach; ++number) {
      if (number % 7 != 0) expected.push_back(number);
    }
    EXPECT_EQ(committed, expected);
    EXPECT_FALSE(writer.overlapped()) << "two groups were written at once";
    EXPECT_LE(commits.mostSpinning(), spinners);
    EXPECT_LT(writer.groups().size(), committed.size()) << "works that waited were committed together";
  }
}

double processorSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Threads spin-wait only as many at once as allowed, and only a moment before they sleep: a long write
// with threads waiting behind it costs them next to no processor time.
TEST(GroupCommit, SpinWaitingStaysWithinItsLimits) {
  FakeWriter writer;
  constexpr unsigned kAllowed = 2;
  GroupCommit commits(writer, kAllowed);
  // A crowd first, so most works wait and spinning is on.
  std::vector<std::thread> crowd;
  for (int thread = 0; thread < 8; ++thread) {
    crowd.emplace_back([&] {
      for (int index = 0; index < 200; ++index) {
        commits.commit([&] {
          writer.add(1);
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        });
      }
    });
  }
  for (std::thread& thread : crowd) thread.join();
  EXPECT_GE(commits.mostSpinning(), 1u) << "a crowd that waits spins";
  EXPECT_LE(commits.mostSpinning(), kAllowed);
  const double before = processorSeconds();
  constexpr int kWaiting = 8;
  const std::vector<Outcome> outcomes = groupBehindOneWork(
      commits, writer, kWaiting, [&](int index) { writer.add(index); }, milliseconds(300));
  const double spent = processorSeconds() - before;
  for (const Outcome& outcome : outcomes) EXPECT_FALSE(outcome.failed) << outcome.message;
  EXPECT_LE(commits.mostSpinning(), kAllowed);
  // Spinning through the write, the waiting threads would take over two processor seconds.
  EXPECT_LT(spent, 0.2) << "processor seconds while " << kWaiting << " threads waited 300 ms";
}

}  // namespace
}  // namespace devcloud
