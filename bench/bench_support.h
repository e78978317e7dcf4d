// What devcloud's benchmarks share: child processes (devcloud, nginx), a kept-alive HTTPS client, boards
// set up on a devcloud with their own device tokens, and the figures (percentiles, a process's CPU and
// memory).
#pragma once

#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// Says what went wrong and ends the benchmark with status 1.
[[noreturn]] void fail(const std::string& message);

struct JsonDeleter {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// A string member, or "".
std::string member(const cJSON* object, const char* name);

// A fresh directory under /tmp, removed with everything in it on destruction.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs a program to its end with the text on its standard input; its standard output. Fails when it fails.
std::string runOnce(const std::vector<std::string>& arguments, const std::string& input);

// A serving child process whose standard output and error are collected.
class ServerProcess {
 public:
  // Starts the program and waits until its output holds the text ("" waits for nothing).
  ServerProcess(const std::vector<std::string>& arguments, const std::string& readyText);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  // Stops it with SIGTERM and waits for it; the output is complete afterwards.
  void stop();
  std::string output();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string output_;
};

// devcloud on a free loopback port over its data directory, with a user (kEmail, kPassword) and an account
// made before it starts.
class DevcloudServer {
 public:
  static const char* const kEmail;
  static const char* const kPassword;
  explicit DevcloudServer(const std::string& directory);
  const std::string& host() const { return host_; }  // 127.0.0.1:PORT
  std::string caFile() const { return data_ + "/ca.pem"; }
  std::string certificate() const { return data_ + "/server.pem"; }
  std::string key() const { return data_ + "/server-key.pem"; }
  const std::string& database() const { return database_; }
  const std::string& accountId() const { return accountId_; }
  ServerProcess& process() { return *process_; }

 private:
  std::string data_;
  std::string database_;
  std::string accountId_;
  std::string host_;
  std::unique_ptr<ServerProcess> process_;
};

// nginx answering every request with a static 201 over TLS, on a free loopback port, with the certificate
// and key given; one worker per core.
class Nginx {
 public:
  Nginx(const std::string& directory, const std::string& certificate, const std::string& key);
  ~Nginx();
  const std::string& host() const { return host_; }

 private:
  std::string host_;
  std::unique_ptr<ServerProcess> process_;
};

// One libcurl handle kept for every request, as the library keeps it: the connection stays open.
class HttpsClient {
 public:
  HttpsClient(std::string base, std::string caFile);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  struct Answer {
    long status = 0;  // 0 when the transfer failed
    std::string body;
    double seconds = 0;
    long newConnections = 0;
  };

  Answer send(const char* method, const std::string& path, const std::string& token, const std::string& body);
  // Sends and fails the benchmark unless the answer has the status; the answer parsed.
  Json expect(long status, const char* method, const std::string& path, const std::string& token,
              const std::string& body);

 private:
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string token_;
  std::string base_;
  std::string caFile_;
};

// A device of the account, activated, with one registered component.
struct Board {
  std::string deviceId;
  std::string deviceToken;
  std::string cid;
  std::string submitPath;
};

// Creates and activates `count` devices on the account, each with its own device token and component.
std::vector<Board> enrollBoards(DevcloudServer& devcloud, std::size_t count);

// The body of one submission of one reading.
std::string submissionBody(const std::string& accountId, const Board& board, long long on, const std::string& value);

// Milliseconds since the epoch.
long long nowMillis();

// The value below which the fraction of the samples lies (sorts them).
double percentile(std::vector<double>& samples, double fraction);

// CPU seconds (user and system) a process has used, its resident and its peak resident memory.
struct ProcessUse {
  double cpuSeconds = 0;
  long residentKiB = 0;
  long peakKiB = 0;
};
ProcessUse processUse(pid_t pid);

// Lets this process open as many files as the system allows it (a fleet keeps a connection per board).
void raiseFileLimit();

}  // namespace bench
