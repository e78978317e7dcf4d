// Starts a devcloud process in a temporary directory and talks to it over HTTPS with libcurl, building
// every URL from the config.json that devcloud wrote.
#pragma once

#include <cjson/cJSON.h>
#include <sys/types.h>

#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace devcloud_test {

struct JsonDeleter {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// Member lookups that give "" / NaN-free defaults, so a failed expectation reads clearly.
std::string text(const cJSON* object, const char* name);
double number(const cJSON* object, const char* name);
const cJSON* member(const cJSON* object, const char* name);

// A fresh directory under the temporary directory; removed with everything in it on destruction.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One running devcloud; stopped with SIGTERM on stop() or destruction. Its standard error is appended to
// DIR/devcloud.stderr, which errorsIn() reads.
class DevcloudProcess {
 public:
  // Starts devcloud with --port 0, --data DIR/data and --config DIR/config.json plus the extra options,
  // and waits for its "listening on" line.
  DevcloudProcess(const std::string& directory, const std::vector<std::string>& extraOptions = {});
  ~DevcloudProcess();
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Stops the process with the signal and returns its exit status (-1 when it died by a signal).
  int stop(int signal = SIGTERM);
  // Everything the process wrote to standard output so far.
  std::string output();
  // Everything the devcloud processes started in the directory wrote to standard error so far.
  static std::string errorsIn(const std::string& directory);

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int outputFd_ = -1;
  std::thread drainer_;
  std::mutex outputMutex_;
  std::string output_;
};

// An HTTPS answer.
struct Reply {
  long status = 0;
  std::string body;
  Json json;  // body parsed, null when it is not JSON
  // The "message" member of an error answer.
  std::string message() const { return text(json.get(), "message"); }
};

// Placeholder values by name ({data_account_id} and the others).
using Placeholders = std::map<std::string, std::string>;

// Requests to a devcloud, with URLs made from its config.json.
class Client {
 public:
  explicit Client(const std::string& configPath);
  // The template of a configuration key, found in "apipath" or one of its groups; "" when missing.
  std::string templateOf(const std::string& key) const;
  // The full URL for a key, placeholders percent-encoded as one path segment each.
  std::string url(const std::string& key, const Placeholders& values) const;
  // One request; body nullopt sends none (a PUT then has no Content-Length, like the library's).
  Reply send(const std::string& method, const std::string& url, const std::string& token,
             const std::optional<std::string>& body) const;
  Reply call(const std::string& method, const std::string& key, const Placeholders& values, const std::string& token,
             const std::optional<std::string>& body = std::nullopt) const;
  const cJSON* configuration() const { return config_.get(); }
  std::string host() const { return text(config_.get(), "host"); }
  // Later requests leave from this local address (a loopback one such as 127.0.0.2); "" for any.
  void sendFrom(std::string address) { source_ = std::move(address); }

 private:
  Json config_;
  std::string caFile_;
  std::string source_;
};

}  // namespace devcloud_test
