// The listening end of devcloud's HTTPS server: a stop is never lost, whether it comes while the server
// waits for connections or in the moment before it has begun to (a SIGTERM right after start-up).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "certs.h"
#include "connections.h"

namespace devcloud {
namespace {

using std::chrono::seconds;

class ListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/devcloud-listen-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
    const CertificateFiles files = ensureCertificates(directory_);
    server_ = std::make_unique<TlsHttpServer>(files.serverCertificate, files.serverKey);
    ASSERT_GT(server_->bind_to_any_port("127.0.0.1"), 0);
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(directory_);
  }
  // Serving on a thread of its own: ready once it has returned.
  std::future<bool> serve() {
    return std::async(std::launch::async, [this] { return server_->listenUntilStopped(); });
  }

  std::string directory_;
  std::unique_ptr<TlsHttpServer> server_;
};

TEST_F(ListenTest, AStopBeforeServingBeginsEndsServingAtOnce) {
  server_->stopListening();
  std::future<bool> served = serve();
  const bool ended = served.wait_for(seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the stop was lost";
  server_->stopListening();  // once more: nothing left to close, or the serving that missed the first ends
  EXPECT_TRUE(served.get());
}

TEST_F(ListenTest, AStopWhileServingEndsIt) {
  std::future<bool> served = serve();
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(server_->is_running());
  server_->stopListening();
  server_->stopListening();  // a second signal changes nothing
  ASSERT_EQ(served.wait_for(seconds(10)), std::future_status::ready) << "the stop was lost";
  EXPECT_TRUE(served.get());
}

}  // namespace
}  // namespace devcloud
