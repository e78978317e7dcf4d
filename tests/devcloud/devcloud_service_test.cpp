// devcloud as a service: its port, its files, its connections under slow and idle clients, its log, and
// what it keeps of submissions across a re-send and a killed process.
#include <curl/curl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "devcloud_fixture.h"

namespace devcloud_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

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

TEST_F(DevcloudTest, ResentSubmissionIsStoredOnceAndAnsweredLikeTheFirst) {
  start();
  Board board;
  ASSERT_NO_FATAL_FAILURE(enroll(board));
  auto batch = [&](const std::string& first, const std::string& second) {
    return "{\"on\":" + std::to_string(base_) + ",\"accountId\":\"" + board.accountId + "\",\"data\":[" +
           "{\"componentId\":\"" + board.cid + "\",\"on\":" + std::to_string(base_) + ",\"value\":\"" + first +
           "\"},{\"componentId\":\"" + board.cid + "\",\"on\":" + std::to_string(base_ + 1000) + ",\"value\":\"" +
           second + "\"}]}";
  };
  for (const auto& [name, body, expected] :
       {std::tuple<const char*, std::string, std::vector<std::string>>{"first", batch("21", "22"), {"21", "22"}},
        {"the same again", batch("21", "22"), {"21", "22"}},
        {"again with a value changed", batch("21", "23"), {"21", "23"}}}) {
    SCOPED_TRACE(name);
    Reply reply = client_->call("POST", "submit_data", at(board), board.deviceToken, body);
    EXPECT_EQ(reply.status, 201) << reply.body;
    EXPECT_EQ(retrieve(board, board.userToken), expected);
    EXPECT_EQ(number(report(board).get(), "count"), 2);
  }
  // A database of an earlier version may hold a point twice: the next start keeps the later copy.
  ASSERT_EQ(process_->stop(), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((directory_.path() + "/data/devcloud.db").c_str(), &db), SQLITE_OK);
  const std::string copy =
      "DROP INDEX measurements_by_point; INSERT INTO measurements(account_id, device_id, cid, ts, "
      "value, number) SELECT account_id, device_id, cid, ts, '24', 24 FROM measurements WHERE ts=" +
      std::to_string(base_ + 1000);
  EXPECT_EQ(sqlite3_exec(db, copy.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
  start();
  EXPECT_EQ(retrieve(board, board.userToken), (std::vector<std::string>{"21", "24"}));
}

}  // namespace
}  // namespace devcloud_test
