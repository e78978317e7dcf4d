// devcloud as a service: its port, its files, its connections under slow and idle clients, its log, and
// what it keeps of submissions across a re-send, a killed process and a full disk.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "devcloud_fixture.h"
#include "small_disk.h"

namespace devcloud_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The first column of every row the statement gives on the database file, run together ("" for no rows).
std::string firstColumns(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  std::string text;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_exec(
        db, sql,
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) += values[0] ? values[0] : "";
          return 0;
        },
        &text, nullptr);
  }
  sqlite3_close(db);
  return text;
}

// What a devcloud run that ends by itself left: its exit status (-1 when it had to be killed, having run
// past the time given) and everything it wrote to standard output and standard error.
struct Finished {
  int status = -1;
  std::string output;
};

// A TLS connection that sends and reads raw bytes, for requests no HTTP client would send. Reads and
// writes give up after a second without progress.
class TlsClient {
 public:
  // Connects to 127.0.0.1:port trusting the CA file; connected() tells whether the handshake succeeded.
  TlsClient(int port, const std::string& caFile);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  bool connected() const { return ssl_ != nullptr; }
  // False when the connection no longer takes bytes.
  bool send(const std::string& bytes);
  // Reads until the text holds the marker, the peer closes or the time is up.
  std::string receiveUntil(const std::string& marker, std::chrono::milliseconds limit);
  // Reads until the peer closes or the time is up; closed() then tells which.
  std::string receiveAll(std::chrono::milliseconds limit);
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool closed_ = false;
};

Finished runDevcloud(const std::vector<std::string>& arguments, std::chrono::seconds limit) {
  std::vector<std::string> argv = {DEVCLOUD_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  int pipeFds[2];
  if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(pipeFds[1], STDOUT_FILENO);
    dup2(pipeFds[1], STDERR_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    std::vector<char*> pointers;
    for (std::string& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  close(pipeFds[1]);
  Finished run;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0)
      run.output.append(buffer, static_cast<std::size_t>(got));
  });
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  while (!(ended = waitpid(pid, &status, WNOHANG) == pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  reader.join();
  close(pipeFds[0]);
  run.status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TlsClient::TlsClient(int port, const std::string& caFile) {
  // A write to a connection the server has closed must fail, not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval second{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
  context_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(context_, caFile.c_str(), nullptr);
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(context_);
  SSL_set_fd(ssl, fd_);
  SSL_set1_host(ssl, "127.0.0.1");
  if (SSL_connect(ssl) == 1) {
    ssl_ = ssl;
  } else {
    SSL_free(ssl);
  }
}

TlsClient::~TlsClient() {
  if (ssl_) SSL_free(ssl_);
  if (context_) SSL_CTX_free(context_);
  if (fd_ >= 0) close(fd_);
}

bool TlsClient::send(const std::string& bytes) {
  if (!ssl_ || closed_) return false;
  ERR_clear_error();
  return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

std::string TlsClient::receiveUntil(const std::string& marker, std::chrono::milliseconds limit) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (ssl_ && !closed_ && std::chrono::steady_clock::now() < deadline &&
         (marker.empty() || received.find(marker) == std::string::npos)) {
    ERR_clear_error();
    const int got = SSL_read(ssl_, buffer, sizeof buffer);
    if (got > 0) {
      received.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    const int error = SSL_get_error(ssl_, got);
    // A read that timed out is a wait; anything else is the end of the connection.
    if (!(error == SSL_ERROR_WANT_READ || (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)))) {
      closed_ = true;
    }
  }
  return received;
}

std::string TlsClient::receiveAll(std::chrono::milliseconds limit) { return receiveUntil("", limit); }

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// The request lines of a devcloud log: every line after "listening on".
std::vector<std::string> requestLines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream stream(log.substr(log.find("listening on")));
  std::string line;
  std::getline(stream, line);
  while (std::getline(stream, line)) {
    if (!line.empty() && line != "stopped") lines.push_back(line);
  }
  return lines;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

TEST_F(DevcloudTest, SecondDevcloudOnATakenPortFailsAndLeavesTheFirstAlone) {
  start();
  const std::string config = directory_.path() + "/config.json";
  const std::string before = readFile(config);
  Finished second = runDevcloud(
      {"--port", std::to_string(process_->port()), "--data", directory_.path() + "/other", "--config", config},
      seconds(20));
  EXPECT_NE(second.status, 0) << second.output;
  EXPECT_NE(second.status, -1) << "it must end by itself: " << second.output;
  EXPECT_NE(second.output.find("in use"), std::string::npos) << second.output;
  EXPECT_EQ(second.output.find("listening"), std::string::npos) << second.output;
  EXPECT_EQ(readFile(config), before) << "the first one's config.json must stay";
  EXPECT_EQ(client_->call("POST", "create_a_user", {}, "", "{\"email\":\"a@example.org\",\"password\":\"p\"}").status,
            201)
      << "the first one still serves";
}

// One devcloud serves a data directory: a second one is refused with one line naming the first's process,
// before it opens the database; once the first is gone (killed, even), the directory is free again.
TEST_F(DevcloudTest, SecondDevcloudOnTheSameDataIsRefusedNamingTheFirst) {
  start();
  const std::string data = directory_.path() + "/data";
  Finished second =
      runDevcloud({"--port", "0", "--data", data, "--config", directory_.path() + "/other.json"}, seconds(20));
  EXPECT_EQ(second.status, 1) << second.output;
  EXPECT_EQ(second.output, "devcloud: the data directory " + data + " is in use by another devcloud (pid " +
                               std::to_string(process_->pid()) + ")\n");
  EXPECT_FALSE(std::filesystem::exists(directory_.path() + "/other.json"));
  EXPECT_EQ(client_->call("POST", "create_a_user", {}, "", R"({"email":"a@example.org","password":"p"})").status, 201)
      << "the first one still serves";
  process_->stop(SIGKILL);
  start();
  EXPECT_EQ(client_->call("POST", "create_a_user", {}, "", R"({"email":"b@example.org","password":"p"})").status, 201);
}

// Every option takes its value after "=" as well as in the next argument; the value may hold "=" itself.
TEST_F(DevcloudTest, EveryOptionTakesItsValueAfterAnEqualsSign) {
  const std::string data = directory_.path() + "/data";
  start({"--port=0", "--data=" + data, "--config=" + directory_.path() + "/config.json",
         "--store-path=" + directory_.path() + "/stores", "--token-lifetime=0", "--device-token-lifetime=60"});
  EXPECT_EQ(text(client_->configuration(), "store_path"), directory_.path() + "/stores/");
  ASSERT_EQ(client_->call("POST", "create_a_user", {}, "", R"({"email":"e@example.org","password":"p"})").status, 201);
  Reply login = client_->call("POST", "new_auth_token", {}, "", R"({"username":"e@example.org","password":"p"})");
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(client_->call("GET", "auth_token_info", {}, text(login.json.get(), "token")).status, 401)
      << "--token-lifetime=0 issues expired tokens";
  ASSERT_EQ(process_->stop(), 0);

  Finished account = runDevcloud({"--data=" + data, "--add-account=e@example.org", "--account-name=Lab = two"}, seconds(20));
  EXPECT_EQ(account.status, 0) << account.output;
  EXPECT_NE(account.output.find(R"("name":"Lab = two")"), std::string::npos) << account.output;

  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"--port=65536"}, "the value of --port must be a whole number from 0 to 65535"},
      {{"--port="}, "the value of --port must be a whole number"},
      {{"--help=yes"}, "--help takes no value"},
      {{"--colour=red"}, "unknown option: --colour"},
      {{"--connections=0"}, "the value of --connections must be at least 1"},
  };
  for (const auto& [arguments, message] : refused) {
    Finished run = runDevcloud(arguments, seconds(20));
    EXPECT_EQ(run.status, 2) << arguments[0] << ": " << run.output;
    EXPECT_NE(run.output.find(message), std::string::npos) << run.output;
  }
}

TEST_F(DevcloudTest, EveryFileIsPrivateWhateverTheDirectory) {
  const std::string data = directory_.path() + "/data";
  std::filesystem::create_directory(data);
  std::filesystem::permissions(data, std::filesystem::perms::all);
  // Modes that an earlier run may have left.
  auto looseFiles = [&] {
    std::vector<std::string> loose;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory_.path())) {
      struct stat status {};
      if (entry.is_regular_file() && ::stat(entry.path().c_str(), &status) == 0 && (status.st_mode & 077) != 0) {
        loose.push_back(entry.path().string());
      }
    }
    return loose;
  };
  start();
  Board board;
  ASSERT_NO_FATAL_FAILURE(enroll(board));
  ASSERT_EQ(client_->call("POST", "request_change_password", {}, "", "{\"email\":\"" + kEmail + "\"}").status, 200);
  ASSERT_TRUE(std::filesystem::exists(data + "/devcloud.db-wal"));
  ASSERT_FALSE(std::filesystem::is_empty(data + "/mail"));
  EXPECT_EQ(looseFiles(), std::vector<std::string>{}) << "while running";

  ASSERT_EQ(process_->stop(), 0);
  for (const char* name : {"/devcloud.db", "/ca.pem", "/server-key.pem"}) {
    std::filesystem::permissions(data + name, std::filesystem::perms::others_read | std::filesystem::perms::group_read,
                                 std::filesystem::perm_options::add);
  }
  start();
  ASSERT_EQ(client_->call("POST", "create_a_user", {}, "", "{\"email\":\"b@example.org\",\"password\":\"p\"}").status,
            201);
  EXPECT_EQ(looseFiles(), std::vector<std::string>{}) << "files left open by an earlier run are closed";
}

TEST_F(DevcloudTest, SlowAndIdleClientsLeaveOthersServed) {
  start();
  Board board;
  ASSERT_NO_FATAL_FAILURE(enroll(board));
  const std::string caFile = text(client_->configuration(), "ca_file");
  const std::string probe = "GET /v1/api/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  // Twenty connections that asked once and stay open, silent.
  std::vector<std::unique_ptr<TlsClient>> idle;
  for (int index = 0; index < 20; ++index) {
    idle.push_back(std::make_unique<TlsClient>(process_->port(), caFile));
    ASSERT_TRUE(idle.back()->connected());
    ASSERT_TRUE(idle.back()->send(probe));
    ASSERT_NE(idle.back()->receiveUntil("No such route", seconds(5)).find("404"), std::string::npos);
  }
  // Twenty clients that send their request head one byte a second.
  std::atomic<int> connected{0}, cut{0};
  std::vector<std::thread> slow;
  for (int index = 0; index < 20; ++index) {
    slow.emplace_back([&] {
      TlsClient client(process_->port(), caFile);
      if (client.connected()) ++connected;
      for (int second = 0; client.connected() && second < 20; ++second) {
        if (!client.send(probe.substr(second % 20, 1))) {
          ++cut;
          return;
        }
        std::this_thread::sleep_for(seconds(1));
      }
    });
  }
  std::this_thread::sleep_for(seconds(1));

  const auto begin = std::chrono::steady_clock::now();
  for (int index = 0; index < 20; ++index) {
    Reply reply = submit(board, base_ + index, "1");
    EXPECT_EQ(reply.status, 201) << reply.body;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begin, seconds(10)) << "twenty submissions on fresh connections";
  for (std::thread& thread : slow) thread.join();
  EXPECT_EQ(connected, 20) << "a burst of connections is taken at once";
  EXPECT_EQ(cut, 20) << "a head that trickles is cut at its deadline";
  for (auto& client : idle) {
    ASSERT_TRUE(client->send(probe)) << "idle connections are kept";
    EXPECT_NE(client->receiveUntil("No such route", seconds(5)).find("404"), std::string::npos);
  }
  EXPECT_EQ(process_->stop(), 0) << "a stop with open connections is clean";
}

// A fleet keeps one connection per board: hundreds open at once, each asking now and then, are all kept
// and all served, none closed to make room for another.
TEST_F(DevcloudTest, HundredsOfKeptConnectionsAreAllHeldAndServed) {
  start();
  const std::string caFile = text(client_->configuration(), "ca_file");
  const std::string probe = "GET /v1/api/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  constexpr int kConnections = 300;
  std::vector<std::unique_ptr<TlsClient>> fleet;
  for (int round = 0; round < 2; ++round) {
    for (int index = 0; index < kConnections; ++index) {
      if (round == 0) fleet.push_back(std::make_unique<TlsClient>(process_->port(), caFile));
      TlsClient& client = *fleet[index];
      ASSERT_TRUE(client.connected()) << index;
      ASSERT_TRUE(client.send(probe)) << "round " << round << ", connection " << index;
      ASSERT_NE(client.receiveUntil("No such route", seconds(10)).find("404"), std::string::npos)
          << "round " << round << ", connection " << index;
      ASSERT_FALSE(client.closed()) << "round " << round << ", connection " << index;
    }
  }
  EXPECT_EQ(process_->stop(), 0) << "a stop with hundreds of open connections is clean";
}

TEST_F(DevcloudTest, OversizedHeadIsAnsweredOnceLoggedOnceAndEndsTheConnection) {
  start();
  const std::string caFile = text(client_->configuration(), "ca_file");
  std::string manyHeaders;
  for (int index = 0; index < 80; ++index)
    manyHeaders += "X-Filler-" + std::to_string(index) + ": " + std::string(1000, 'f') + "\r\n";
  const struct {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"one header line too long", "GET /v1/api/auth/me HTTP/1.1\r\nX-Big: " + std::string(10000, 'a') + "\r\n\r\n",
       "HTTP/1.1 400"},
      {"request line too long", "GET /v1/" + std::string(10000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 414"},
      {"head too large in all", "GET /v1/api/auth/me HTTP/1.1\r\n" + manyHeaders + "\r\n", "HTTP/1.1 431"},
  };
  for (const auto& oversized : cases) {
    SCOPED_TRACE(oversized.name);
    TlsClient client(process_->port(), caFile);
    ASSERT_TRUE(client.connected());
    client.send(oversized.request);
    const std::string answer = client.receiveAll(seconds(5));
    EXPECT_EQ(answer.rfind(oversized.status, 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("\"message\""), std::string::npos) << answer.substr(0, 200);
    EXPECT_TRUE(client.closed()) << "the rest of a bad head must not be read as a request";
  }
  ASSERT_EQ(process_->stop(), 0);
  const std::vector<std::string> lines = requestLines(process_->output());
  ASSERT_EQ(lines.size(), 3u) << process_->output().substr(0, 2000);
  const char* expected[] = {" GET /v1/api/auth/me 400 ", " GET /v1/aaaa", " GET /v1/api/auth/me 431 "};
  for (std::size_t index = 0; index < 3; ++index) {
    EXPECT_NE(lines[index].find(expected[index]), std::string::npos) << lines[index].substr(0, 200);
  }
  EXPECT_NE(lines[1].find(" 414 "), std::string::npos) << lines[1].substr(0, 400);
}

TEST_F(DevcloudTest, OneConnectionCarriesHundredsOfRequests) {
  start();
  Board board;
  ASSERT_NO_FATAL_FAILURE(signUp(board, kEmail));
  CURL* curl = curl_easy_init();
  const std::string authorization = "Authorization: Bearer " + board.userToken;
  curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
  const std::string url = client_->url("auth_token_info", {});
  const std::string caFile = text(client_->configuration(), "ca_file");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  long connections = 0;
  for (int index = 0; index < 300; ++index) {
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    long status = 0, made = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &made);
    ASSERT_EQ(status, 200);
    connections += made;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  EXPECT_EQ(connections, 1) << "300 requests on one kept-open connection";
}

// The log of the database is folded back into the database file while devcloud serves, not only when it
// stops: otherwise the log grows by every submission, for as long as devcloud runs.
TEST_F(DevcloudTest, TheDatabaseLogIsFoldedBackWhileServing) {
  start();
  const std::string database = directory_.path() + "/data/devcloud.db";
  const auto before = std::filesystem::file_size(database);
  Board board;
  ASSERT_NO_FATAL_FAILURE(enroll(board));
  for (int index = 0; index < 100; ++index) {
    ASSERT_EQ(submit(board, base_ + index, std::to_string(index)).status, 201);
  }
  constexpr std::uintmax_t kGrowth = 16 * 1024;  // the readings and their index entries take more than that
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (std::filesystem::file_size(database) < before + kGrowth && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(std::filesystem::file_size(database), before + kGrowth) << "the database file did not grow";
}

TEST_F(DevcloudTest, AcknowledgedSubmissionsSurviveAKilledProcess) {
  start();
  Board board;
  ASSERT_NO_FATAL_FAILURE(enroll(board));
  std::vector<std::string> acknowledged;
  for (int index = 0; index < 40; ++index) {
    const std::string value = std::to_string(index);
    if (submit(board, base_ + index, value).status == 201) acknowledged.push_back(value);
  }
  ASSERT_EQ(acknowledged.size(), 40u);
  process_->stop(SIGKILL);
  start();
  EXPECT_EQ(retrieve(board, board.userToken), acknowledged);
}

// How many lines of the text hold the words.
std::size_t linesWith(const std::string& text, const std::string& words) {
  std::size_t count = 0;
  for (std::size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) ++count;
  return count;
}

// With its disk full, devcloud answers 507 to what it cannot store, from clients at once, says so once,
// and keeps exactly what it answered 201 for; started again while the disk is still full, it serves what it
// holds and refuses the rest the same way; once there is room it stores again by itself, and the database
// is whole.
TEST_F(DevcloudTest, AFullDiskIsAnswered507AndSurvivedAcrossARestart) {
  const std::string data = directory_.path() + "/data";
  std::filesystem::create_directories(data);
  SmallDisk disk(data, "8m");
  if (!disk.mounted())
    GTEST_SKIP() << "a tmpfs cannot be mounted here (" << disk.why() << "): the full disk is not tried";
  start();
  Board board;
  ASSERT_NO_FATAL_FAILURE(enroll(board));
  // What is logged so far is copied into the database, as devcloud's own checkpoint does once a second (a
  // slow run meets it here anyway): the clean stop further on can then fold the log back and empty it.
  EXPECT_EQ(firstColumns(data + "/devcloud.db", "PRAGMA wal_checkpoint"), "0");
  disk.fill();
  // A password-reset mail that finds no room: 507 like a submission, and neither the mail nor the reset.
  const auto mails = [&] {
    std::vector<std::string> names;
    if (!std::filesystem::exists(data + "/mail")) return names;
    for (const auto& entry : std::filesystem::directory_iterator(data + "/mail")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };
  const std::string resetBody = "{\"email\":\"" + kEmail + "\"}";
  const auto expectResetRefused = [&](const char* when) {
    Reply reset = client_->call("POST", "request_change_password", {}, "", resetBody);
    EXPECT_EQ(reset.status, 507) << when << ": " << reset.body;
    EXPECT_NE(reset.message().find("disk of devcloud's data is full"), std::string::npos) << reset.body;
    EXPECT_EQ(mails(), std::vector<std::string>()) << when;
    EXPECT_EQ(firstColumns(data + "/devcloud.db", "SELECT COUNT(*) FROM resets"), "0") << when;
  };
  expectResetRefused("the disk just filled");
  constexpr int kClients = 4;
  constexpr int kMost = 2000;  // submissions per client at most, until the first refusal
  std::atomic<bool> refused{false};
  const std::vector<long> statuses = fromClientsAtOnce(kClients, kMost, [&](int index) {
    if (refused) return 0L;  // not sent
    Reply reply = submit(board, base_ + index, std::to_string(index));
    if (reply.status != 201) {
      refused = true;
      EXPECT_EQ(reply.status, 507) << reply.body;
      EXPECT_NE(reply.message().find("disk of devcloud's data is full"), std::string::npos) << reply.body;
    }
    return reply.status;
  });
  ASSERT_TRUE(refused) << "a full disk took every submission";
  std::vector<std::string> expected;
  for (int index = 0; index < kClients * kMost; ++index) {
    if (statuses[index] == 201) expected.push_back(std::to_string(index));
  }
  EXPECT_EQ(numerically(retrieve(board, board.userToken)), expected);
  // The clean stop folds the log back into the database and empties it: the room that leaves is taken
  // again, so that the next start meets a full disk.
  ASSERT_EQ(process_->stop(), 0);
  disk.fill();
  // This start writes config.json on the full disk too (on the port the clients know): it serves all the
  // same, and writes the file once there is room.
  const std::string configOnTheDisk = data + "/config.json";
  start({"--port", std::to_string(process_->port()), "--config", configOnTheDisk});
  EXPECT_EQ(numerically(retrieve(board, board.userToken)), expected) << "started again on the full disk";
  EXPECT_EQ(submit(board, base_ - 1, "-1").status, 507) << "the disk is still full";
  expectResetRefused("after a start on the full disk");
  EXPECT_FALSE(std::filesystem::exists(configOnTheDisk));
  disk.empty();
  long status = 0;
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  for (int index = kClients * kMost; status != 201 && std::chrono::steady_clock::now() < deadline; ++index) {
    status = submit(board, base_ + index, std::to_string(index)).status;
    if (status == 201) expected.push_back(std::to_string(index));
    if (status != 201) std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_EQ(status, 201) << "room again, and no restart";
  for (int index = kClients * kMost + 1000; index < kClients * kMost + 1005; ++index) {
    ASSERT_EQ(submit(board, base_ + index, std::to_string(index)).status, 201);
    expected.push_back(std::to_string(index));
  }
  EXPECT_EQ(numerically(retrieve(board, board.userToken)), expected);
  for (int wait = 0; wait < 100 && !std::filesystem::exists(configOnTheDisk); ++wait) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(std::filesystem::exists(configOnTheDisk)) << "config.json once there is room";
  EXPECT_EQ(Client(configOnTheDisk).host(), client_->host());
  Reply reset = client_->call("POST", "request_change_password", {}, "", resetBody);
  EXPECT_EQ(reset.status, 200) << "the refused resets did not count against the address: " << reset.body;
  EXPECT_EQ(mails().size(), 1u);
  restart();
  EXPECT_EQ(numerically(retrieve(board, board.userToken)), expected) << "after a restart";
  ASSERT_EQ(process_->stop(), 0);
  EXPECT_EQ(firstColumns(data + "/devcloud.db", "PRAGMA integrity_check"), "ok");
  // One line when the disk filled, one when the process started again found it full, one when room came.
  const std::string errors = DevcloudProcess::errorsIn(directory_.path());
  EXPECT_EQ(linesWith(errors, "is full"), 2u) << errors;
  EXPECT_EQ(linesWith(errors, "room on the disk"), 1u) << errors;
  EXPECT_EQ(linesWith(errors, "config.json is not written yet"), 1u) << errors;
  EXPECT_EQ(linesWith(errors, "internal error"), 0u) << errors;
}

TEST_F(DevcloudTest, ResentSubmissionIsStoredOnceAndAnsweredLikeTheFirst) {
  start();
  Board board;
  ASSERT_NO_FATAL_FAILURE(enroll(board));
  // A batch of two points a second apart; `extra` goes into the second point (a location, attributes).
  auto batch = [&](const std::string& first, const std::string& second, const std::string& extra = "") {
    return "{\"on\":" + std::to_string(base_) + ",\"accountId\":\"" + board.accountId + "\",\"data\":[" +
           "{\"componentId\":\"" + board.cid + "\",\"on\":" + std::to_string(base_) + ",\"value\":\"" + first +
           "\"},{\"componentId\":\"" + board.cid + "\",\"on\":" + std::to_string(base_ + 1000) + ",\"value\":\"" +
           second + "\"" + extra + "}]}";
  };
  // A point is the same only when time, value, location and attributes are all equal; distinct points at
  // one time are all kept, in the order received.
  for (const auto& [name, body, expected] :
       {std::tuple<const char*, std::string, std::vector<std::string>>{"first", batch("21", "22"), {"21", "22"}},
        {"the same again", batch("21", "22"), {"21", "22"}},
        {"another value at a stored time", batch("21", "23"), {"21", "22", "23"}},
        {"a stored value elsewhere", batch("21", "22", ",\"loc\":[45.5,9.25]"), {"21", "22", "23", "22"}},
        {"the same place again", batch("21", "22", ",\"loc\":[45.5,9.25]"), {"21", "22", "23", "22"}},
        {"a stored value with attributes", batch("21", "22", ",\"attributes\":{\"probe\":\"b\"}"),
         {"21", "22", "23", "22", "22"}}}) {
    SCOPED_TRACE(name);
    Reply reply = client_->call("POST", "submit_data", at(board), board.deviceToken, body);
    EXPECT_EQ(reply.status, 201) << reply.body;
    EXPECT_EQ(retrieve(board, board.userToken), expected);
    EXPECT_EQ(number(report(board).get(), "count"), static_cast<double>(expected.size()));
  }
  // A database of an earlier version may hold copies of one point, and an index of the account's points by
  // time: the next start keeps the first copy and drops the index, and windows are read as before.
  ASSERT_EQ(process_->stop(), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((directory_.path() + "/data/devcloud.db").c_str(), &db), SQLITE_OK);
  const std::string copy =
      "DROP INDEX measurements_by_identity; CREATE INDEX measurements_by_time ON measurements(account_id, ts); "
      "INSERT INTO measurements(account_id, device_id, cid, ts, value, number, received) "
      "SELECT account_id, device_id, cid, ts, value, number, received FROM measurements WHERE ts=" +
      std::to_string(base_) + " OR (ts=" + std::to_string(base_ + 1000) + " AND value='23')";
  EXPECT_EQ(sqlite3_exec(db, copy.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
  start();
  EXPECT_EQ(retrieve(board, board.userToken), (std::vector<std::string>{"21", "22", "23", "22", "22"}));
  Reply again = client_->call("POST", "submit_data", at(board), board.deviceToken, batch("21", "23"));
  EXPECT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(number(report(board).get(), "count"), 5) << "the copies are gone and the point is still known";
  EXPECT_EQ(firstColumns(directory_.path() + "/data/devcloud.db",
                         "SELECT name FROM sqlite_master WHERE name='measurements_by_time'"),
            "")
      << "the index by time is gone";
}

}  // namespace
}  // namespace devcloud_test
