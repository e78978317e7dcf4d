// The poller's list of open connections at its limit: which connection gives way to a new one.
#include "poller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace devcloud {
namespace {

class PollerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int fd : peers_) ::close(fd);
  }
  // A new connection over a socket pair; the poller owns its end when it takes it.
  ConnectionPointer open(Poller& poller) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peers_.push_back(fds[1]);
    ConnectionPointer connection = poller.open(fds[0], nullptr, "127.0.0.1", StreamLimits());
    if (!connection) ::close(fds[0]);
    return connection;
  }
  static bool park(Poller& poller, const ConnectionPointer& connection, Standing standing) {
    return poller.park(connection, false, standing, Clock::now() + std::chrono::hours(1));
  }

  std::vector<int> peers_;
};

TEST_F(PollerTest, AKeptConnectionGivesWayOnlyWhenEveryOpenOneIsKept) {
  PollerLimits limits;
  limits.connections = 2;
  Poller poller(limits, [](const ConnectionPointer&) {});
  const ConnectionPointer busy = open(poller);  // being served: not parked
  const ConnectionPointer kept = open(poller);
  ASSERT_TRUE(busy && kept);
  ASSERT_TRUE(park(poller, kept, Standing::Kept));
  EXPECT_EQ(open(poller), nullptr) << "the kept connection gave way while an unfinished one was being served";
  EXPECT_TRUE(kept->parked);
  // Parked unfinished, the other one gives way to the next new connection.
  ASSERT_TRUE(park(poller, busy, Standing::Unfinished));
  const ConnectionPointer next = open(poller);
  ASSERT_NE(next, nullptr);
  EXPECT_FALSE(busy->parked) << "the unfinished connection gave way";
  EXPECT_TRUE(kept->parked);
  // Every open connection kept: the oldest kept one gives way, so that a newcomer still gets in.
  ASSERT_TRUE(park(poller, next, Standing::Kept));
  EXPECT_NE(open(poller), nullptr);
  EXPECT_FALSE(kept->parked) << "the oldest kept connection gave way";
  EXPECT_TRUE(next->parked);
  EXPECT_EQ(poller.openConnections(), 2u);
}

}  // namespace
}  // namespace devcloud
