/*
 * Runs a devcloud server as a child process for tests and sends it HTTPS requests through libcurl.
 * The process side forks, reads the child's standard output until the port is known, then hands
 * the pipe to a background thread that keeps appending to a string guarded by a mutex. The client
 * side parses config.json, so it can be made only after the server has written that file; it fills
 * a URL template from it and sends one request per curl handle. JSON lookups shared by both the
 * client and the tests fall back to defaults instead of failing.
 */
#include "devcloud_harness.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace devcloud_test {

// A null object, a missing member and a member of another type all give "", so replies that did
// not parse can be passed straight in.
std::string text(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsString(item) ? item->valuestring : "";
}

double number(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsNumber(item) ? item->valuedouble : -1e300;
}

const cJSON* member(const cJSON* object, const char* name) { return cJSON_GetObjectItemCaseSensitive(object, name); }

// An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so the pattern
// holds the real path only after the call.
TemporaryDirectory::TemporaryDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/devcloud-test-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

DevcloudProcess::DevcloudProcess(const std::string& directory, const std::vector<std::string>& extraOptions) {
  std::vector<std::string> arguments = {
      DEVCLOUD_BINARY, "--port", "0", "--data", directory + "/data", "--config", directory + "/config.json"};
  // Extra options follow the defaults, which stay in the list even when an extra option repeats
  // one.
  arguments.insert(arguments.end(), extraOptions.begin(), extraOptions.end());
  int pipeFds[2];
  if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  const std::string errorsPath = directory + "/devcloud.stderr";
  pid_ = fork();
  if (pid_ == 0) {
    // The kernel kills the child when the thread that forked it ends, so a crashed test run leaves
    // no server behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(pipeFds[1], STDOUT_FILENO);
    const int errors = open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (errors >= 0) dup2(errors, STDERR_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  // While the parent held the write end open, the reads below would never see end of file after
  // the child died.
  close(pipeFds[1]);
  outputFd_ = pipeFds[0];
  // Read up to the "listening on" line, then keep draining so the log never blocks the server.
  std::string line;
  char c = 0;
  while (read(outputFd_, &c, 1) == 1) {
    output_ += c;
    if (c != '\n') {
      line += c;
      continue;
    }
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) == 0) {
      port_ = std::stoi(line.substr(prefix.size()));
      break;
    }
    line.clear();
  }
  if (port_ == 0) {
    // The destructor does not run for a constructor that throws, so the child is reaped and the
    // pipe closed here.
    stop();
    throw std::runtime_error("devcloud did not start: " + output_);
  }
  drainer_ = std::thread([this] {
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(outputFd_, buffer, sizeof buffer)) > 0) {
      // The lock covers the append and not the blocking read, so output() never waits for the
      // server to write.
      std::lock_guard<std::mutex> lock(outputMutex_);
      output_.append(buffer, static_cast<std::size_t>(got));
    }
  });
}

DevcloudProcess::~DevcloudProcess() { stop(); }

int DevcloudProcess::stop(int signal) {
  // A repeated stop, such as the destructor's after an explicit one, ends here. It also keeps -1
  // from reaching kill, where it would address every process the test may signal.
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  // A devcloud that does not end is a failure of its own, not a test that hangs until it is timed out.
  constexpr auto kGrace = std::chrono::seconds(60);
  const auto deadline = std::chrono::steady_clock::now() + kGrace;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "devcloud did not end within " << kGrace.count() << " s of signal " << signal;
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  // The drainer ends at end of file, which comes once the process is gone, so the join follows the
  // wait. The descriptor is closed last because the drainer reads from it until then.
  if (drainer_.joinable()) drainer_.join();
  close(outputFd_);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string DevcloudProcess::output() {
  std::lock_guard<std::mutex> lock(outputMutex_);
  return output_;
}

std::string DevcloudProcess::errorsIn(const std::string& directory) {
  std::ifstream file(directory + "/devcloud.stderr");
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

namespace {

// Keeps a value within one path segment: in "a/b" the slash is 0x2F, whose halves 2 and 15 pick
// "2" and "F", giving "a%2Fb". The unsigned type keeps bytes above 127 from giving a negative
// index.
std::string percentEncoded(const std::string& value) {
  static const char digits[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += digits[c >> 4];
      encoded += digits[c & 15];
    }
  }
  return encoded;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  // libcurl treats any count other than the one it passed as a write error and aborts the
  // transfer.
  return size * count;
}

}  // namespace

Client::Client(const std::string& configPath) {
  std::ifstream file(configPath);
  std::stringstream content;
  content << file.rdbuf();
  config_.reset(cJSON_Parse(content.str().c_str()));
  if (!config_) throw std::runtime_error("config.json does not parse");
  caFile_ = text(config_.get(), "ca_file");
}

// Entries are tried in file order and groups are searched one level deep; the first match wins,
// and an empty template inside a group counts as missing.
std::string Client::templateOf(const std::string& key) const {
  const cJSON* apipath = member(config_.get(), "apipath");
  const cJSON* entry = nullptr;
  cJSON_ArrayForEach(entry, apipath) {
    if (cJSON_IsString(entry) && key == entry->string) return entry->valuestring;
    if (cJSON_IsObject(entry)) {
      const std::string found = text(entry, key.c_str());
      if (!found.empty()) return found;
    }
  }
  return "";
}

std::string Client::url(const std::string& key, const Placeholders& values) const {
  const std::string pattern = templateOf(key);
  if (pattern.empty()) throw std::runtime_error("no template " + key);
  std::string path;
  std::size_t position = 0;
  // Copies the text before each placeholder, then its encoded value: "/x/{id}/y" with id "a b"
  // becomes "/x/a%20b/y". A placeholder without a value throws; unused values are ignored.
  while (position < pattern.size()) {
    const std::size_t open = pattern.find('{', position);
    if (open == std::string::npos) break;
    const std::size_t close = pattern.find('}', open);
    path += pattern.substr(position, open - position);
    const std::string name = pattern.substr(open + 1, close - open - 1);
    auto value = values.find(name);
    if (value == values.end()) throw std::runtime_error("no value for {" + name + "} in " + key);
    path += percentEncoded(value->second);
    position = close + 1;
  }
  path += pattern.substr(position);
  return "https://" + host() + path;
}

Reply Client::send(const std::string& method, const std::string& url, const std::string& token,
                   const std::optional<std::string>& body) const {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile_.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // The "host!" prefix makes libcurl read the rest as an address or host name, not as an interface
  // name.
  const std::string interface = "host!" + source_;
  if (!source_.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, interface.c_str());
  // Setting a body already makes the request a POST. CUSTOMREQUEST changes only the verb, so a PUT
  // without a body goes out like a GET, with no Content-Length.
  if (method != "GET" && method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    // libcurl keeps this pointer without copying, so the body must live until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
  }
  const CURLcode result = curl_easy_perform(curl);
  // A failed transfer is recorded without stopping the test; if no answer arrived, the status is
  // 0.
  EXPECT_EQ(result, CURLE_OK) << curl_easy_strerror(result) << " for " << method << " " << url;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  reply.json.reset(cJSON_Parse(reply.body.c_str()));
  return reply;
}

Reply Client::call(const std::string& method, const std::string& key, const Placeholders& values,
                   const std::string& token, const std::optional<std::string>& body) const {
  return send(method, url(key, values), token, body);
}

}  // namespace devcloud_test
