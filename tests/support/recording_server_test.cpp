// Checks the recording server with plain libcurl, so that the library's suites can trust what it
// records and what it plays.
#include "recording_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using telora::testing::Answer;
using telora::testing::Fault;
using telora::testing::RecordedRequest;
using telora::testing::RecordingServer;
using namespace std::chrono_literals;

// Outcome of one transfer. body keeps whatever arrived even when code reports an error, which the
// fault tests rely on; status stays 0 when no response came.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// libcurl treats a return value other than the byte count it passed as a write error and aborts
// the transfer. Appending by length keeps zero bytes in the body.
size_t collect(char* data, size_t size, size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One easy handle reused for every request, as the library does, so connections can be kept alive.
class Client {
 public:
  explicit Client(const RecordingServer& server) : server_(server), curl_(curl_easy_init()) {}

  // Performs a request to `path`; `setup` adds options after the common ones.
  Reply fetch(const std::string& path, const std::function<void(CURL*)>& setup = {}, bool trustCa = true) {
    CURL* curl = curl_.get();
    // Clears the options of the previous fetch, such as timeouts or redirect following, but keeps
    // the handle's open connections. The connection counts checked below depend on that reuse.
    curl_easy_reset(curl);
    Reply reply;
    std::string url = "https://" + server_.host() + path;
    // libcurl copies string options, so url and the temporary path from caFile() need not outlive
    // these calls.
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Without this option libcurl checks against its default CA store, which does not hold the
    // throw-away CA, so verification fails.
    if (trustCa) curl_easy_setopt(curl, CURLOPT_CAINFO, server_.caFile().c_str());
    // Keeps libcurl from using signals for timeouts, which matters because fetch also runs on
    // several threads at once.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    // Runs last so that it can override the options above: tests replace the URL or the write
    // callback here.
    if (setup) setup(curl);
    reply.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
  }

 private:
  // Read only while the options are being set, not once curl_easy_perform has started. That lets a
  // test destroy the server while a transfer is still waiting on it.
  const RecordingServer& server_;
  std::unique_ptr<CURL, CurlFree> curl_;
};

// Gives up on a transfer that sees no byte for a second, so a silent server cannot hang the test.
// libcurl averages the speed over several seconds, so a transfer that got half a body before it
// stalled also needs an overall limit to end soon.
void abandonWhenStalled(CURL* curl) {
  // Falling below one byte per second for one second ends the transfer with
  // CURLE_OPERATION_TIMEDOUT, the same code the overall limit gives, so a test need not know which
  // limit fired.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2000L);
}

TEST(RecordingServer, KeepAliveServesEveryRequestOnOneConnection) {
  RecordingServer server;
  Client client(server);
  for (int i = 0; i < 5; ++i) {
    Reply reply = client.fetch("/item/" + std::to_string(i));
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{}");
  }
  ASSERT_TRUE(server.waitForRequests(5, 5s));
  EXPECT_EQ(server.connections(), 1u);
  std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].target, "/item/" + std::to_string(i));
    EXPECT_EQ(requests[i].connection, 1u);
  }
}

TEST(RecordingServer, CertificateVerifiesOnlyWithItsCa) {
  RecordingServer server;
  Client client(server);
  // Leaves the setup function empty and turns trustCa off, so the CA file is the one difference
  // from an ordinary fetch.
  EXPECT_EQ(client.fetch("/", {}, false).code, CURLE_PEER_FAILED_VERIFICATION);
  // The certificate also names "localhost", checked against the host name in the URL.
  Reply byName = client.fetch("/", [&](CURL* curl) {
    std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  });
  EXPECT_EQ(byName.code, CURLE_OK) << curl_easy_strerror(byName.code);
}

struct UploadCase {
  const char* name;
  bool chunked;
  std::string body;
};

// GoogleTest finds this by argument-dependent lookup; without it a failure would show the
// parameter as raw bytes.
void PrintTo(const UploadCase& upload, std::ostream* out) { *out << upload.name; }

class RecordsUpload : public ::testing::TestWithParam<UploadCase> {};

// Read position of a chunked upload. It borrows the body, which must outlive the transfer.
struct Source {
  const std::string* body;
  std::size_t sent = 0;
};

// Read callback: hands out the next piece and advances sent. Returning 0 tells libcurl that the
// upload is complete. The 43-byte case goes out as six pieces of 7 bytes, one of 1, then 0; the
// empty body gives 0 on the first call.
size_t feed(char* buffer, size_t size, size_t count, void* from) {
  auto* source = static_cast<Source*>(from);
  // Small pieces, so a chunked upload really has several chunks.
  size_t length = std::min({size * count, source->body->size() - source->sent, std::size_t{7}});
  source->body->copy(buffer, length, source->sent);
  source->sent += length;
  return length;
}

TEST_P(RecordsUpload, MethodTargetHeaderLinesAndBodyAsSent) {
  const UploadCase& upload = GetParam();
  RecordingServer server;
  Client client(server);
  std::unique_ptr<curl_slist, ListFree> headers;
  for (const char* line : {"Content-Type:application/json", "X-First: one", "X-Second:  two  "}) {
    // curl_slist_append returns the head of the list, which is the same pointer once the list is
    // not empty. Without release(), reset() would free the very list it is about to hold.
    headers.reset(curl_slist_append(headers.release(), line));
  }
  // Makes libcurl send the callback's data in chunks, as no length is given. It goes last so that
  // the three lines checked below stay adjacent.
  if (upload.chunked) headers.reset(curl_slist_append(headers.release(), "Transfer-Encoding: chunked"));
  Source source{&upload.body};

  Reply reply = client.fetch("/v1/things?x=1&y=%20", [&](CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    if (upload.chunked) {
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, feed);
      curl_easy_setopt(curl, CURLOPT_READDATA, &source);
    } else {
      // libcurl does not copy this buffer; it stays valid because the test parameter outlives the
      // transfer.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, upload.body.data());
      // Without an explicit size libcurl would use strlen and stop at the zero byte, sending 6 of
      // the 10 bytes in LengthWithZeroByte.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(upload.body.size()));
    }
  });
  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);

  std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/things?x=1&y=%20");
  EXPECT_EQ(request.body, upload.body);
  EXPECT_EQ(request.header("content-type"), "application/json");
  // The lookup ignores letter case and yields the value without surrounding blanks, whereas the
  // raw line checked below keeps them.
  EXPECT_EQ(request.header("X-SECOND"), "two");
  EXPECT_EQ(request.header("X-Missing"), "");
  // The lines themselves, byte for byte and in the order the client wrote them.
  auto first = std::find(request.headers.begin(), request.headers.end(), "Content-Type:application/json");
  ASSERT_NE(first, request.headers.end());
  // Guards the accesses to first[1] and first[2].
  ASSERT_GE(request.headers.end() - first, 3);
  EXPECT_EQ(first[1], "X-First: one");
  EXPECT_EQ(first[2], "X-Second:  two  ");
  EXPECT_EQ(request.headers.front(), "Host: " + server.host());
}

// Bodies with a zero byte are built with an explicit length, since construction from a plain
// literal would stop at that byte.
INSTANTIATE_TEST_SUITE_P(
    Bodies, RecordsUpload,
    ::testing::Values(UploadCase{"LengthWithZeroByte", false, std::string("{\"a\":\"\0b\"}", 10)},
                      UploadCase{"ChunkedWithZeroByte", true, std::string("x\0y", 3) + std::string(40, 'z')},
                      // Large enough that the client first asks for "100 Continue".
                      UploadCase{"LengthLarge", false, std::string(5000, 'q')}, UploadCase{"ChunkedEmpty", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct PlayCase {
  const char* name;
  Answer answer;
  long status;
  std::string body;
};

// The body is 15 bytes long, so a chunk size of 4 gives chunks of 4, 4, 4 and 3 bytes, and 0 gives
// a single chunk of 15.
Answer chunkedAnswer(std::size_t chunkSize) {
  Answer answer = Answer::json(200, std::string("[1,\0,3,4,5,6,7]", 15));
  answer.chunked = true;
  answer.chunk_size = chunkSize;
  return answer;
}

TEST(RecordingServer, PlaysQueuedAnswersInOrderOnOneConnection) {
  std::vector<PlayCase> cases = {
      {"JsonWithZeroByte", Answer::json(201, std::string("{\"k\":\"\0\"}", 9)), 201, std::string("{\"k\":\"\0\"}", 9)},
      {"ChunkedInSmallChunks", chunkedAnswer(4), 200, std::string("[1,\0,3,4,5,6,7]", 15)},
      {"ChunkedInOneChunk", chunkedAnswer(0), 200, std::string("[1,\0,3,4,5,6,7]", 15)},
      {"NoContent", Answer::json(204, ""), 204, ""},
      {"ChunkedEmpty",
       [] {
         Answer a = Answer::text(200, "");
         a.chunked = true;
         return a;
       }(),
       200, ""},
      {"Text", Answer::text(404, "missing"), 404, "missing"},
      {"DefaultWhenQueueIsEmpty", Answer::json(200, "{}"), 200, "{}"},
  };
  RecordingServer server;
  // The last case is deliberately not queued: its request finds the queue empty and must get the
  // default answer.
  for (std::size_t i = 0; i + 1 < cases.size(); ++i) server.push(cases[i].answer);
  Client client(server);
  for (const PlayCase& play : cases) {
    SCOPED_TRACE(play.name);
    Reply reply = client.fetch("/");
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, play.status);
    EXPECT_EQ(reply.body, play.body);
  }
  // Every answer was framed correctly, or the client could not have kept the connection.
  EXPECT_EQ(server.connections(), 1u);
}

TEST(RecordingServer, CloseAnswerEndsTheConnectionAndRedirectIsFollowed) {
  RecordingServer server;
  Answer closing = Answer::json(200, "{\"last\":true}");
  closing.close = true;
  server.push(closing);
  server.push(Answer::redirect(302, "/next"));
  Client client(server);

  Reply first = client.fetch("/first");
  EXPECT_EQ(first.body, "{\"last\":true}");
  Reply redirected = client.fetch("/moved", [](CURL* curl) { curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L); });
  ASSERT_EQ(redirected.code, CURLE_OK) << curl_easy_strerror(redirected.code);
  EXPECT_EQ(redirected.status, 200);
  EXPECT_EQ(redirected.body, "{}");

  std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].target, "/moved");
  EXPECT_EQ(requests[2].target, "/next");
  // The first answer closed connection 1, so "/moved" needs a new one, and the redirect to "/next"
  // then reuses it.
  EXPECT_EQ(requests[1].connection, 2u);
  EXPECT_EQ(requests[2].connection, 2u);
  EXPECT_EQ(server.connections(), 2u);
}

struct FaultCase {
  const char* name;
  Fault fault;
  CURLcode error;                 // what the client reports
  std::size_t bodyBytesReceived;  // of the 1000-byte body scripted
};

void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.name; }

class FaultyAnswer : public ::testing::TestWithParam<FaultCase> {};

// The scripted fault takes the first request and the default answer the second. The first runs on
// a fresh connection, where libcurl does not retry by itself, so exactly two requests are
// expected.
TEST_P(FaultyAnswer, ClientSeesAnErrorAndTheServerGoesOn) {
  RecordingServer server;
  Answer answer = Answer::json(200, std::string(1000, 'a'));
  answer.fault = GetParam().fault;
  server.push(answer);
  Client client(server);

  Reply broken = client.fetch("/", abandonWhenStalled);
  EXPECT_EQ(broken.code, GetParam().error) << curl_easy_strerror(broken.code);
  EXPECT_EQ(broken.body, answer.body.substr(0, GetParam().bodyBytesReceived));
  Reply next = client.fetch("/");
  EXPECT_EQ(next.code, CURLE_OK) << curl_easy_strerror(next.code);
  EXPECT_EQ(next.body, "{}");
  EXPECT_EQ(server.requests().size(), 2u);
}

// Half of the 1000-byte body is 500 bytes. Trickle is absent because its transfer succeeds; it has
// its own test.
INSTANTIATE_TEST_SUITE_P(Faults, FaultyAnswer,
                         ::testing::Values(FaultCase{"NoAnswer", Fault::NoAnswer, CURLE_OPERATION_TIMEDOUT, 0},
                                           FaultCase{"StallMidBody", Fault::StallMidBody, CURLE_OPERATION_TIMEDOUT,
                                                     500},
                                           FaultCase{"CutMidBody", Fault::CutMidBody, CURLE_PARTIAL_FILE, 500},
                                           // A reset, not an orderly close (which is CURLE_GOT_NOTHING).
                                           FaultCase{"Reset", Fault::Reset, CURLE_RECV_ERROR, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

size_t countWrites(char*, size_t size, size_t count, void* writes) {
  ++*static_cast<int*>(writes);
  return size * count;
}

TEST(RecordingServer, TrickleSendsTheBodyOneByteAtATime) {
  RecordingServer server;
  Answer answer = Answer::text(200, "0123456789");
  answer.fault = Fault::Trickle;
  // The pause lets the client read each byte before the next one arrives, so ten bytes should
  // cause ten write callbacks.
  answer.interval = 20ms;
  server.push(answer);
  Client client(server);
  int writes = 0;
  Reply reply = client.fetch("/", [&](CURL* curl) {
    // Replaces collect, so reply.body stays empty in this test.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, countWrites);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &writes);
  });
  EXPECT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(writes, 10);
}

TEST(RecordingServer, ClientHangingUpDuringAnAnswerLeavesTheServerRunning) {
  RecordingServer server;
  // Far more than the socket buffers hold, so the server is still writing when the client leaves;
  // the failed write must end only that connection.
  server.push(Answer::text(200, std::string(std::size_t{16} << 20, 'b')));
  Client client(server);
  // The announced length of 16 MiB exceeds 1024 bytes, so libcurl gives up after the headers. It
  // drops that connection, and the next fetch opens the second.
  Reply refused = client.fetch("/big", [](CURL* curl) { curl_easy_setopt(curl, CURLOPT_MAXFILESIZE, 1024L); });
  EXPECT_EQ(refused.code, CURLE_FILESIZE_EXCEEDED) << curl_easy_strerror(refused.code);
  Reply next = client.fetch("/");
  EXPECT_EQ(next.code, CURLE_OK) << curl_easy_strerror(next.code);
  EXPECT_EQ(server.connections(), 2u);
}

TEST(RecordingServer, DestructionReleasesClientsItIsHolding) {
  auto server = std::make_unique<RecordingServer>();
  for (Fault fault : {Fault::NoAnswer, Fault::StallMidBody}) {
    Answer answer = Answer::json(200, "{\"held\":true}");
    answer.fault = fault;
    server->push(answer);
  }
  // Two clients without any timeout: only the server going away can end their transfers.
  std::vector<Reply> replies(2);
  std::vector<std::thread> clients;
  Client first(*server), second(*server);
  Client* held[] = {&first, &second};
  for (std::size_t i = 0; i < replies.size(); ++i) {
    clients.emplace_back([&replies, &held, i] { replies[i] = held[i]->fetch("/held"); });
    // Waiting here fixes the arrival order and ensures both requests are in before the server goes
    // away. A fatal assertion would return with joinable threads, which terminates the program.
    EXPECT_TRUE(server->waitForRequests(i + 1, 10s));
  }
  // Must come before the joins, which would otherwise wait on transfers that have no timeout.
  server.reset();
  for (std::thread& client : clients) client.join();
  for (const Reply& reply : replies) EXPECT_NE(reply.code, CURLE_OK);
}

}  // namespace
