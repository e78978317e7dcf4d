#include "bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace bench {
namespace {

// In a forked child: becomes the program the arguments name (the first is its path).
[[noreturn]] void execArguments(std::vector<std::string> arguments) {
  // The pointers lead into the strings of the by-value parameter, so that vector must stay
  // untouched until execvp; the null pointer marks the end of the list.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  // Reached when execvp fails. _Exit skips the exit handlers and stdio buffers copied from the
  // parent, which would otherwise run or print twice; runOnce sees 127 as a failure.
  std::_Exit(127);
}

// The write callback libcurl calls for each piece of a body. The bytes carry no terminating zero,
// hence the explicit length, and returning any other count would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// A port no one listens on now.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind lets the system pick one and getsockname reads back which it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Tries a complete TCP connect and closes it at once; the Nginx constructor polls this, because it
// has no ready text to wait for.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  // A failed open leaves the stream in a failed state, so this one test covers opening as well as
  // writing.
  if (!file) fail("cannot write " + path);
}

}  // namespace

void fail(const std::string& message) {
  std::fprintf(stderr, "bench: %s\n", message.c_str());
  std::exit(1);
}

// cJSON_IsString is false for a null item, so a missing member, a member of another type and an
// answer that did not parse all give "". The result is a copy and outlives the tree.
std::string member(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsString(item) ? item->valuestring : "";
}

ScratchDirectory::ScratchDirectory() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X in place, which is why the pattern
  // is a writable string and is the directory's path afterwards.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/telora-bench-XXXXXX";
  if (!::mkdtemp(pattern.data())) fail("mkdtemp failed");
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  // With an error_code remove_all reports errors there instead of throwing; an exception leaving a
  // destructor would terminate the program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Needs at least two arguments, since the failure message names the first two. The child's
// standard error is not captured and goes where the benchmark's goes.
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
  // The whole input goes out before any output is read, which suits the single short lines passed
  // here. Closing the pipe afterwards gives the child its end of input, at once when the input is
  // empty.
  if (::write(in[1], input.data(), input.size()) < 0) fail("cannot write to " + arguments[0]);
  ::close(in[1]);
  std::string output;
  char buffer[4096];
  // read returns 0 once the last write end is closed, so the parent must have closed its own copy
  // of out[1] before this loop, or it would wait forever.
  ssize_t got = 0;
  while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status, so WIFEXITED is tested first.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(arguments[0] + " " + arguments[1] + " failed: " + output);
  return output;
}

ServerProcess::ServerProcess(const std::vector<std::string>& arguments, const std::string& readyText) {
  int out[2];
  if (::pipe(out) != 0) fail("pipe failed");
  pid_ = ::fork();
  if (pid_ == 0) {
    // The server ends with the benchmark, also one that fails and exits without stopping it: a server left
    // behind would hold what the benchmark held (the lock it runs under, say) for good.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::close(out[0]);
    execArguments(arguments);
  }
  ::close(out[1]);
  fd_ = out[0];
  reader_ = std::thread([this] {
    char buffer[65536];
    ssize_t got = 0;
    while ((got = ::read(fd_, buffer, sizeof buffer)) > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      output_.append(buffer, static_cast<std::size_t>(got));
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!readyText.empty() && output().find(readyText) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) fail(arguments[0] + " did not start: " + output());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ServerProcess::~ServerProcess() { stop(); }

void ServerProcess::stop() {
  // Makes a second call harmless, as when the destructor follows an explicit stop. It also keeps
  // -1 away from kill, where it would mean every process this user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  // The reader ends at the end of the pipe, which comes after the child is gone, so the join
  // follows waitpid. The descriptor is closed after the join because the thread reads from it
  // until then. output_ stays readable.
  reader_.join();
  ::close(fd_);
}

std::string ServerProcess::output() {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

const char* const DevcloudServer::kEmail = "bench@example.org";
const char* const DevcloudServer::kPassword = "bench-Pass-1";

DevcloudServer::DevcloudServer(const std::string& directory)
    : data_(directory + "/data"), database_(directory + "/data/devcloud.db") {
  // The password travels on standard input as one line, not among the arguments. The account is
  // requested for the same address, so this step comes first.
  runOnce({DEVCLOUD_BINARY, "--data", data_, "--add-user", kEmail}, std::string(kPassword) + "\n");
  Json account(cJSON_Parse(runOnce({DEVCLOUD_BINARY, "--data", data_, "--add-account", kEmail}, "").c_str()));
  // The id becomes part of the API paths and of each submission, so it is read before the server
  // starts.
  accountId_ = member(account.get(), "id");
  // DEVCLOUD_WRAPPER runs the serving devcloud under another program (valgrind --tool=callgrind, say).
  std::vector<std::string> arguments;
  // Splits at blanks without regard to quotes: "valgrind --tool=callgrind" gives two arguments
  // ahead of devcloud's own. The process id held is then that of the wrapper's process.
  if (const char* wrapper = std::getenv("DEVCLOUD_WRAPPER")) {
    std::istringstream words(wrapper);
    for (std::string word; words >> word;) arguments.push_back(word);
  }
  // Port 0 leaves the choice to the system; the real port is read from the log below.
  for (const std::string& argument :
       {std::string(DEVCLOUD_BINARY), std::string("--port"), std::string("0"), std::string("--data"), data_,
        std::string("--config"), directory + "/config.json"}) {
    arguments.push_back(argument);
  }
  process_ = std::make_unique<ServerProcess>(arguments, "listening on ");
  const std::string log = process_->output();
  const std::size_t at = log.find("listening on ") + 13;
  host_ = log.substr(at, log.find('\n', at) - at);
}

Nginx::Nginx(const std::string& directory, const std::string& certificate, const std::string& key) {
  // The configuration needs a definite number, so the port is chosen before nginx starts.
  const int port = freePort();
  const std::string prefix = directory + "/nginx";
  std::filesystem::create_directories(prefix + "/temp");
  const std::string temp = prefix + "/temp";
  // "daemon off" keeps the master as the forked child, so stop() signals the right process. The
  // pid file, logs and temporary paths lie under the prefix, inside the caller's directory. The
  // high keepalive_requests keeps nginx from closing a connection after a number of requests,
  // which would add handshakes to the figures.
  writeText(prefix + "/nginx.conf",
            "daemon off;\nworker_processes auto;\npid " + prefix + "/nginx.pid;\nerror_log " + prefix +
                "/error.log warn;\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n"
                "  client_body_temp_path " + temp + "/body;\n  proxy_temp_path " + temp + "/proxy;\n"
                "  fastcgi_temp_path " + temp + "/fastcgi;\n  uwsgi_temp_path " + temp + "/uwsgi;\n"
                "  scgi_temp_path " + temp + "/scgi;\n  keepalive_requests 1000000;\n  keepalive_timeout 60s;\n"
                "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n    ssl_certificate " +
                certificate + ";\n    ssl_certificate_key " + key + ";\n    location / {\n"
                "      default_type application/json;\n      return 201 '{\"accepted\":1}';\n    }\n  }\n}\n");
  // No ready text is given, so the constructor returns at once and the port is polled below. -e
  // names the error log used before the configuration has been read.
  process_ = std::make_unique<ServerProcess>(
      std::vector<std::string>{NGINX_BINARY, "-p", prefix, "-e", prefix + "/error.log", "-c", prefix + "/nginx.conf"},
      "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!accepts(port)) {
    if (std::chrono::steady_clock::now() > deadline) fail("nginx did not start: " + process_->output());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  host_ = "127.0.0.1:" + std::to_string(port);
}

Nginx::~Nginx() {
  // nginx ends at QUIT or TERM; the master waits for its workers.
  process_->stop();
}

// A curl handle must not be used by two threads at once, so each client thread makes its own
// HttpsClient.
HttpsClient::HttpsClient(std::string base, std::string caFile) : base_(std::move(base)), caFile_(std::move(caFile)) {
  curl_ = curl_easy_init();
  if (!curl_) fail("curl_easy_init failed");
}

HttpsClient::~HttpsClient() {
  // libcurl keeps a pointer to the header list and does not free it, so the list belongs to this
  // class. A null list is accepted.
  curl_slist_free_all(headers_);
  curl_easy_cleanup(curl_);
}

HttpsClient::Answer HttpsClient::send(const char* method, const std::string& path, const std::string& token,
                                      const std::string& body) {
  Answer answer;
  // The list is rebuilt when the token changes. A null list forces the first build even for an
  // empty token, which equals the initial token_. An empty token sends no Authorization header.
  if (!headers_ || token != token_) {
    curl_slist_free_all(headers_);
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    if (!token.empty()) headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + token).c_str());
    token_ = token;
  }
  const std::string url = base_ + path;
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_CAINFO, caFile_.c_str());
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
  // This changes the verb alone; the POSTFIELDS option below makes it a request with a body, for
  // PUT too.
  curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
  // libcurl does not copy these bytes; body outlives the transfer because the caller holds it. The
  // explicit size makes an empty body a body of zero bytes.
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer.body);
  // Keeps libcurl from using signals for timeouts, which do not mix with many threads each running
  // a client.
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
  // The time covers the whole transfer, including the handshake when a connection has to be
  // opened.
  const auto begin = std::chrono::steady_clock::now();
  const CURLcode result = curl_easy_perform(curl_);
  answer.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &answer.newConnections);
  // An answer cut off midway leaves the status at 0 even if its status line had arrived.
  if (result == CURLE_OK) curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

// An answer that is not JSON gives a null Json, which member() turns into "". Callers that need
// just the status drop the result.
Json HttpsClient::expect(long status, const char* method, const std::string& path, const std::string& token,
                         const std::string& body) {
  Answer answer = send(method, path, token, body);
  if (answer.status != status) fail(path + " answered " + std::to_string(answer.status) + ": " + answer.body);
  return Json(cJSON_Parse(answer.body.c_str()));
}

// Numbering starts at 0 on each call and the catalog entry is fixed, so this is meant to be called
// once per devcloud.
std::vector<Board> enrollBoards(DevcloudServer& devcloud, std::size_t count) {
  HttpsClient client("https://" + devcloud.host(), devcloud.caFile());
  const std::string accountPath = "/v1/api/accounts/" + devcloud.accountId();
  Json login = client.expect(200, "POST", "/v1/api/auth/token", "",
                             std::string("{\"username\":\"") + DevcloudServer::kEmail + "\",\"password\":\"" +
                                 DevcloudServer::kPassword + "\"}");
  const std::string userToken = member(login.get(), "token");
  // Precedes the components, whose type "temperature.v1.0" is made of this dimension and version.
  client.expect(201, "POST", accountPath + "/cmpcatalog", userToken,
                "{\"dimension\":\"temperature\",\"version\":\"1.0\",\"type\":\"sensor\",\"dataType\":\"Number\","
                "\"format\":\"float\",\"measureunit\":\"C\",\"display\":\"timeSeries\"}");
  std::vector<Board> boards;
  for (std::size_t index = 0; index < count; ++index) {
    Board board;
    board.deviceId = "bench-board-" + std::to_string(index);
    board.cid = "bench-temperature-" + std::to_string(index);
    board.submitPath = accountPath + "/devices/" + board.deviceId + "/data";
    client.expect(201, "POST", accountPath + "/devices", userToken,
                  "{\"deviceId\":\"" + board.deviceId + "\",\"gatewayId\":\"bench\",\"name\":\"bench\"}");
    // Each activation spends the account's code: a fresh one for every board.
    Json renewed = client.expect(200, "PUT", accountPath + "/activationcode/refresh", userToken, "");
    // Sent without a token: the activation code stands in for it, and the answer brings the device
    // token used from here on.
    Json activation = client.expect(201, "PUT", "/v1/api/devices/" + board.deviceId + "/activation", "",
                                    "{\"activationCode\":\"" + member(renewed.get(), "activationCode") + "\"}");
    board.deviceToken = member(activation.get(), "deviceToken");
    client.expect(201, "POST", accountPath + "/devices/" + board.deviceId + "/components", board.deviceToken,
                  "{\"cid\":\"" + board.cid + "\",\"name\":\"temperature\",\"type\":\"temperature.v1.0\"}");
    boards.push_back(std::move(board));
  }
  return boards;
}

// Nothing is escaped, so ids and value must be free of quotes and backslashes. The same time
// stands on the submission and on its one reading, and the value goes out as a string.
std::string submissionBody(const std::string& accountId, const Board& board, long long on, const std::string& value) {
  const std::string time = std::to_string(on);
  return "{\"on\":" + time + ",\"accountId\":\"" + accountId + "\",\"data\":[{\"componentId\":\"" + board.cid +
         "\",\"on\":" + time + ",\"value\":\"" + value + "\"}]}";
}

long long nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double percentile(std::vector<double>& samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // Nearest rank, no interpolation: 150 samples at 0.99 give ceil(148.5) - 1 = 148, the 149th
  // smallest. The fraction must be above 0.
  const auto index = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size()))) - 1;
  return samples[std::min(index, samples.size() - 1)];
}

ProcessUse processUse(pid_t pid) {
  ProcessUse use;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold spaces, in brackets.
  const std::size_t named = text.rfind(')');
  if (named == std::string::npos || named + 2 > text.size()) return use;  // the process is gone
  std::istringstream fields(text.substr(named + 2));
  std::vector<std::string> values;
  for (std::string value; fields >> value;) values.push_back(value);
  if (values.size() > 13) {
    // values[0] is the third field of the stat line, so user and system time, fields 14 and 15,
    // are values[11] and values[12]. With 100 ticks a second, 250 and 50 make 3.0 seconds.
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    use.cpuSeconds = (std::stod(values[11]) + std::stod(values[12])) / ticks;
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // rfind at position 0 tests for a prefix. atol skips the blanks and stops at the unit: "VmRSS:
    // 5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) use.residentKiB = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) use.peakKiB = std::atol(line.c_str() + 6);
  }
  return use;
}

void raiseFileLimit() {
  rlimit files{};
  // Raising the soft limit to the hard one needs no privilege. Children inherit it, so call this
  // before starting the servers; if it fails the old limit stays.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

}  // namespace bench
