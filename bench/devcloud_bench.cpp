// devcloud under one keep-alive client, in one run:
//   submissions/s        one reading per request, one libcurl handle kept for every request
//   client ms            the time per submission the client sees (request sent to answer read)
//   devcloud ms          the time devcloud's own request log gives for the same submissions
//   new connections      per 100 requests
// Targets: client ms at most 2x devcloud ms; at most 1 new connection per 100 requests.
//
//   devcloud_bench [submissions]   (default 2000)
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "devcloud_bench: %s\n", message.c_str());
  std::exit(1);
}

struct JsonDeleter {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

std::string member(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsString(item) ? item->valuestring : "";
}

// devcloud run once to completion (the --add-user and --add-account options), with text on its input.
// In a forked child: becomes the program the arguments name (the first is its path).
[[noreturn]] void execArguments(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  std::_Exit(127);
}

std::string runOnce(const std::vector<std::string>& arguments, const std::string& input) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) fail("pipe failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(in[1]);
    ::close(out[0]);
    execArguments(arguments);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (::write(in[1], input.data(), input.size()) < 0) fail("cannot write to devcloud");
  ::close(in[1]);
  std::string output;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("devcloud " + arguments[1] + " failed: " + output);
  return output;
}

// A serving devcloud whose standard output (the request log) is collected.
class Devcloud {
 public:
  explicit Devcloud(const std::vector<std::string>& arguments) {
    int out[2];
    if (::pipe(out) != 0) fail("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      execArguments(arguments);
    }
    ::close(out[1]);
    fd_ = out[0];
    reader_ = std::thread([this] {
      char buffer[4096];
      ssize_t got = 0;
      while ((got = ::read(fd_, buffer, sizeof buffer)) > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.append(buffer, static_cast<std::size_t>(got));
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (log().find("listening on") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) fail("devcloud did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  ~Devcloud() { stop(); }

  // Stops devcloud; its log is complete afterwards.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    reader_.join();
    ::close(fd_);
  }

  std::string log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string log_;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// One libcurl handle for every request, as the library keeps it: the connection stays open between them.
class Client {
 public:
  Client(std::string base, const std::string& caFile) : base_(std::move(base)) {
    curl_ = curl_easy_init();
    if (!curl_) fail("curl_easy_init failed");
    caFile_ = caFile;
  }
  ~Client() { curl_easy_cleanup(curl_); }

  struct Answer {
    long status = 0;
    std::string body;
    double seconds = 0;
    long newConnections = 0;
  };

  Answer send(const char* method, const std::string& path, const std::string& token, const std::string& body) {
    Answer answer;
    curl_easy_reset(curl_);
    const std::string url = base_ + path;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    const std::string authorization = "Authorization: Bearer " + token;
    if (!token.empty()) headers = curl_slist_append(headers, authorization.c_str());
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer.body);
    const auto begin = std::chrono::steady_clock::now();
    const CURLcode result = curl_easy_perform(curl_);
    answer.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    curl_slist_free_all(headers);
    if (result != CURLE_OK) fail(std::string("request failed: ") + curl_easy_strerror(result));
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &answer.newConnections);
    return answer;
  }

  Json expect(long status, const char* method, const std::string& path, const std::string& token,
              const std::string& body) {
    Answer answer = send(method, path, token, body);
    if (answer.status != status) fail(path + " answered " + std::to_string(answer.status) + ": " + answer.body);
    return Json(cJSON_Parse(answer.body.c_str()));
  }

 private:
  CURL* curl_ = nullptr;
  std::string base_;
  std::string caFile_;
};

// The logged times (milliseconds) of the requests whose log line holds the text.
std::vector<double> loggedMillis(const std::string& log, const std::string& text) {
  std::vector<double> millis;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(text) == std::string::npos) continue;
    const std::size_t space = line.rfind(' ');
    if (space != std::string::npos) millis.push_back(std::atof(line.c_str() + space + 1));
  }
  return millis;
}

}  // namespace

int main(int argc, char** argv) {
  const long submissions = argc > 1 ? std::atol(argv[1]) : 2000;
  if (submissions < 100) fail("at least 100 submissions");
  char pattern[] = "/tmp/devcloud-bench-XXXXXX";
  if (!::mkdtemp(pattern)) fail("mkdtemp failed");
  const std::string directory = pattern;
  const std::string data = directory + "/data";
  const std::string email = "bench@example.org";
  const std::string password = "bench-Pass-1";
  runOnce({DEVCLOUD_BINARY, "--data", data, "--add-user", email}, password + "\n");
  Json account(cJSON_Parse(runOnce({DEVCLOUD_BINARY, "--data", data, "--add-account", email}, "").c_str()));
  const std::string accountId = member(account.get(), "id");
  const std::string code = member(account.get(), "activationCode");

  Devcloud devcloud({DEVCLOUD_BINARY, "--port", "0", "--data", data, "--config", directory + "/config.json"});
  const std::string log = devcloud.log();
  const std::size_t at = log.find("listening on ");
  const std::string host = log.substr(at + 13, log.find('\n', at) - at - 13);
  {
    Client client("https://" + host, data + "/ca.pem");
    const std::string accountPath = "/v1/api/accounts/" + accountId;
    const std::string deviceId = "bench-board";
    const std::string cid = "bench-temperature";
    Json login = client.expect(200, "POST", "/v1/api/auth/token", "",
                               "{\"username\":\"" + email + "\",\"password\":\"" + password + "\"}");
    const std::string userToken = member(login.get(), "token");
    client.expect(201, "POST", accountPath + "/devices", userToken,
                  "{\"deviceId\":\"" + deviceId + "\",\"gatewayId\":\"bench\",\"name\":\"bench\"}");
    Json activation = client.expect(201, "PUT", "/v1/api/devices/" + deviceId + "/activation", "",
                                    "{\"activationCode\":\"" + code + "\"}");
    const std::string deviceToken = member(activation.get(), "deviceToken");
    client.expect(201, "POST", accountPath + "/cmpcatalog", userToken,
                  "{\"dimension\":\"temperature\",\"version\":\"1.0\",\"type\":\"sensor\",\"dataType\":\"Number\","
                  "\"format\":\"float\",\"measureunit\":\"C\",\"display\":\"timeSeries\"}");
    client.expect(201, "POST", accountPath + "/devices/" + deviceId + "/components", deviceToken,
                  "{\"cid\":\"" + cid + "\",\"name\":\"temperature\",\"type\":\"temperature.v1.0\"}");

    const std::string submitPath = accountPath + "/devices/" + deviceId + "/data";
    const long long base =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    double clientSeconds = 0;
    long newConnections = 0;
    const auto begin = std::chrono::steady_clock::now();
    for (long index = 0; index < submissions; ++index) {
      const std::string on = std::to_string(base + index);
      Client::Answer answer =
          client.send("POST", submitPath, deviceToken,
                      "{\"on\":" + on + ",\"accountId\":\"" + accountId + "\",\"data\":[{\"componentId\":\"" + cid +
                          "\",\"on\":" + on + ",\"value\":\"" + std::to_string(20 + index % 10) + "\"}]}");
      if (answer.status != 201) fail("a submission answered " + std::to_string(answer.status) + ": " + answer.body);
      clientSeconds += answer.seconds;
      // The first submission may reuse the connection of the set-up or open one; count from the start.
      newConnections += answer.newConnections;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    devcloud.stop();

    const std::vector<double> logged = loggedMillis(devcloud.log(), "POST " + submitPath + " 201 ");
    if (logged.size() != static_cast<std::size_t>(submissions)) {
      fail("devcloud logged " + std::to_string(logged.size()) + " submissions of " + std::to_string(submissions));
    }
    double loggedTotal = 0;
    for (double millis : logged) loggedTotal += millis;
    const double clientMillis = clientSeconds * 1000 / static_cast<double>(submissions);
    const double devcloudMillis = loggedTotal / static_cast<double>(submissions);
    std::printf("%-22s %10.0f\n", "submissions/s", static_cast<double>(submissions) / wall);
    std::printf("%-22s %10.3f\n", "client ms", clientMillis);
    std::printf("%-22s %10.3f\n", "devcloud ms", devcloudMillis);
    std::printf("%-22s %10.2f  (target <= 2)\n", "client / devcloud", clientMillis / devcloudMillis);
    std::printf("%-22s %10.2f  (target <= 1)\n", "new connections/100",
                100.0 * static_cast<double>(newConnections) / static_cast<double>(submissions));
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  return 0;
}
