// Shared set-up of the library's suites: a temporary working directory per test, fresh library state,
// file helpers, and (ServiceTest) a recording server behind a complete configuration.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recording_server.h"
#include "telora.h"

namespace telora::testing {

// Reads a whole file, or nullopt when it cannot be opened.
std::optional<std::string> readFile(const std::string& path);
// Replaces a file's content.
void writeFile(const std::string& path, const std::string& content);
// Unix permission bits of a file, or -1.
int fileMode(const std::string& path);

// An operation under test, called the way a caller calls it.
using Call = std::function<std::optional<std::string>()>;
// Both library headers with the user token, in the order most operations send them.
inline const std::vector<std::string> kBothHeaders{"Content-Type:application/json", "Authorization:Bearer user-token"};
// The user token alone, as the reads that send no Content-Type do.
inline const std::vector<std::string> kUserAuthorization{"Authorization:Bearer user-token"};

// An operation, called the way a caller calls it, and the one request it must send.
struct RequestCase {
  const char* name;  // shown when the case fails
  Call call;
  const char* method;
  const char* target;
  std::vector<std::string> headers;  // the Content-Type and Authorization lines, in order
  std::string body;
};

// The request's Content-Type and Authorization lines, in the order they were sent.
std::vector<std::string> libraryHeaders(const RecordedRequest& request);

// Every test runs in its own temporary directory, made the working directory, with the library's
// process-wide state reset.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Standard error written by fn.
  template <typename Fn>
  static std::string stderrOf(Fn&& fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  std::string dir_;
  std::string previous_dir_;
};

// The apipath templates of the test configuration: every key is "/<key>" unless overridden here.
std::map<std::string, std::string> defaultTemplates();
// A complete configuration text for the given host, CA file and store path.
std::string configurationText(const std::string& host, const std::string& ca_file, const std::string& store_path,
                              const std::map<std::string, std::string>& templates = defaultTemplates(),
                              const std::string& extra_members = "");

// A recording server, a configuration for it in the working directory, and an initialised library.
class ServiceTest : public LibraryTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Rewrites config.json (templates and extra top-level members) and runs telora_init again.
  void reconfigure(const std::map<std::string, std::string>& templates, const std::string& extra_members = "");

  RecordingServer& server() { return *server_; }
  RecordedRequest lastRequest() const;
  // Runs a call that must be refused before anything is sent; returns what it wrote on standard error.
  std::string refused(const std::function<std::optional<std::string>()>& call);
  // Runs each case on a fresh request log (the answer, when given, queued first) and checks that it returns
  // the envelope and sent exactly one request with the case's method, target, header lines and body; then
  // runs the test's own check, when given.
  void expectRequests(const std::vector<RequestCase>& cases, const std::string& envelope,
                      const std::optional<Answer>& answer = std::nullopt,
                      const std::function<void()>& check_each = nullptr);
  // The URL of a path on the server.
  std::string url(const std::string& path) const { return "https://" + server_->host() + path; }

 private:
  std::unique_ptr<RecordingServer> server_;
};

}  // namespace telora::testing
