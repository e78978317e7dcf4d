// The transport and the response envelope, through the recording server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fixture.h"
#include "rest.h"
#include "util.h"

namespace telora::testing {
namespace {

using detail::HeaderOrder;
using detail::Method;

class TransportTest : public ServiceTest {
 protected:
  // One standard-pattern request to "/probe".
  std::optional<std::string> send(Method method, std::optional<std::string> body = std::nullopt,
                                  HeaderOrder headers = HeaderOrder::ContentTypeThenAuthorization) {
    configurations.list_all_devices = "/probe";
    detail::Request request;
    request.method = method;
    request.url_template = &Configurations::list_all_devices;
    request.bearer = "Bearer tok";
    request.headers = headers;
    request.body = std::move(body);
    return detail::perform(request);
  }
};

TEST_F(TransportTest, HeaderLinesGoOutInOrderWithoutASpace) {
  send(Method::Get);
  send(Method::Get, std::nullopt, HeaderOrder::AuthorizationThenContentType);
  send(Method::Get, std::nullopt, HeaderOrder::ContentTypeOnly);
  const std::vector<RecordedRequest> requests = server().requests();
  ASSERT_EQ(requests.size(), 3U);
  using Lines = std::vector<std::string>;
  EXPECT_EQ(libraryHeaders(requests[0]), (Lines{"Content-Type:application/json", "Authorization:Bearer tok"}));
  EXPECT_EQ(libraryHeaders(requests[1]), (Lines{"Authorization:Bearer tok", "Content-Type:application/json"}));
  EXPECT_EQ(libraryHeaders(requests[2]), (Lines{"Content-Type:application/json"}));
}

TEST_F(TransportTest, EachMethodWithAndWithoutBody) {
  struct Case {
    Method method;
    std::optional<std::string> body;
    const char* wire_method;
  };
  const Case cases[] = {{Method::Get, std::nullopt, "GET"}, {Method::Post, "{\"a\":1}", "POST"},
                        {Method::Post, "", "POST"},         {Method::Put, "{\"b\":2}", "PUT"},
                        {Method::Put, std::nullopt, "PUT"}, {Method::Delete, std::nullopt, "DELETE"}};
  for (const Case& c : cases) {
    server().clearRequests();
    EXPECT_EQ(send(c.method, c.body), R"({"code":200,"data":{}})");
    const RecordedRequest request = lastRequest();
    EXPECT_EQ(request.method, c.wire_method);
    EXPECT_EQ(request.target, "/probe");
    EXPECT_EQ(request.body, c.body.value_or(""));
    if (!c.body) {
      EXPECT_EQ(request.header("Content-Length"), "") << c.wire_method << " sends no body";
    }
  }
}

TEST_F(TransportTest, TheEnvelopeCarriesStatusAndBody) {
  struct Case {
    Answer answer;
    const char* envelope;
  };
  const Case cases[] = {
      {Answer::text(204, ""), R"({"code":204,"data":null})"},
      {Answer::text(404, "Not Found"), R"({"code":404,"data":"Not Found"})"},
      {Answer::json(200, "[1, \"two\"]"), R"({"code":200,"data":[1,"two"]})"},
      {Answer::json(200, "42"), R"({"code":200,"data":42})"},
      {Answer::json(200, "true"), R"({"code":200,"data":true})"},
      {Answer::json(201, " {\"a\" : {\"b\": null}} and more"), R"({"code":201,"data":{"a":{"b":null}}})"},
      {Answer::json(200, "\"\\u00e9\""), "{\"code\":200,\"data\":\"\xC3\xA9\"}"},
  };
  for (const Case& c : cases) {
    server().push(c.answer);
    EXPECT_EQ(send(Method::Get), c.envelope);
  }
  EXPECT_EQ(createHttpResponseJson(nullptr), "{}");
}

TEST_F(TransportTest, BodiesArriveWholeOrUpToAZeroByte) {
  Answer chunked = Answer::json(200, "{\"values\":[1,2,3,4,5,6,7,8,9]}");
  chunked.chunked = true;
  chunked.chunk_size = 4;
  server().push(chunked);
  EXPECT_EQ(send(Method::Get), R"({"code":200,"data":{"values":[1,2,3,4,5,6,7,8,9]}})");

  server().push(Answer::text(200, std::string("before\0after", 12)));
  std::optional<std::string> envelope;
  const std::string errors = stderrOf([&] { envelope = send(Method::Get); });
  EXPECT_EQ(envelope, R"({"code":200,"data":"before"})");
  EXPECT_EQ(errors, "curl_easy_perform() failed: Failed writing received data to disk/application\n");
}

TEST_F(TransportTest, RedirectsAreFollowed) {
  server().push(Answer::redirect(302, "/moved"));
  server().push(Answer::json(200, "{\"here\":1}"));
  EXPECT_EQ(send(Method::Get), R"({"code":200,"data":{"here":1}})");
  const std::vector<RecordedRequest> requests = server().requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[1].target, "/moved");
}

TEST_F(TransportTest, RedirectsToPlainHttpAreRefusedWhenSecure) {
  server().push(Answer::redirect(307, "http://" + server().host() + "/clear"));
  std::optional<std::string> envelope;
  const std::string errors = stderrOf([&] { envelope = send(Method::Post, "{\"password\":\"secret\"}"); });
  EXPECT_EQ(envelope, R"({"code":307,"data":null})");
  EXPECT_EQ(errors.rfind("curl_easy_perform() failed: ", 0), 0U) << errors;
  EXPECT_EQ(server().requests().size(), 1U);
}

TEST_F(TransportTest, FaultsGiveCodeZeroAndOneMessage) {
  reconfigure(defaultTemplates(), ",\"stall_timeout\":1");
  struct Case {
    Fault fault;
    const char* envelope;
    const char* message;
  };
  const Case cases[] = {
      {Fault::NoAnswer, R"({"code":0,"data":null})", "curl_easy_perform() failed: Timeout was reached\n"},
      {Fault::Reset, R"({"code":0,"data":null})", nullptr},
      {Fault::StallMidBody, R"({"code":200,"data":"{\"partial\":\""})",
       "curl_easy_perform() failed: Timeout was reached\n"},
  };
  for (const Case& c : cases) {
    Answer answer = Answer::json(200, "{\"partial\":\"body that stalls\"}");
    answer.body.resize(24);
    answer.fault = c.fault;
    server().push(answer);
    std::optional<std::string> envelope;
    const std::string errors = stderrOf([&] { envelope = send(Method::Get); });
    EXPECT_EQ(envelope, c.envelope);
    if (c.message != nullptr) {
      EXPECT_EQ(errors, c.message);
    } else {
      EXPECT_EQ(errors.rfind("curl_easy_perform() failed: ", 0), 0U) << errors;
      EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;
    }
  }
}

TEST_F(TransportTest, AnUnreachableServiceGivesCodeZero) {
  // A port that was free a moment ago and has no listener now.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  configurations.base_url = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  std::optional<std::string> envelope;
  const std::string errors = stderrOf([&] { envelope = send(Method::Get); });
  EXPECT_EQ(envelope, R"({"code":0,"data":null})");
  EXPECT_EQ(errors, "curl_easy_perform() failed: Couldn't connect to server\n");
}

TEST_F(TransportTest, SequentialRequestsShareOneConnection) {
  for (int i = 0; i < 10; ++i) {
    send(i % 2 == 0 ? Method::Get : Method::Post, i % 2 == 0 ? std::nullopt : std::optional<std::string>("{}"));
  }
  EXPECT_EQ(server().requests().size(), 10U);
  EXPECT_EQ(server().connections(), 1U);
}

TEST_F(TransportTest, RequestsNeverCarryStateOfThePreviousOne) {
  Answer with_cookie = Answer::json(200, "{}");
  with_cookie.headers.push_back({"Set-Cookie", "session=abc"});
  server().push(with_cookie);
  send(Method::Put, "{\"x\":1}");
  send(Method::Get);
  const RecordedRequest second = lastRequest();
  EXPECT_EQ(second.method, "GET");
  EXPECT_EQ(second.body, "");
  EXPECT_EQ(second.header("Cookie"), "");
}

TEST(TransportCalls, RefuseMissingArguments) {
  HeaderList headers;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(appendHttpHeader(headers, std::nullopt, "v"));
  EXPECT_FALSE(setUrl(nullptr, "https://x/"));
  CURL* curl = curl_easy_init();
  EXPECT_FALSE(setUrl(curl, std::nullopt));
  curl_easy_cleanup(curl);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Name cannot be null\nerror: Curl handle cannot be NULL\nerror: url cannot be NULL\n");
  EXPECT_EQ(headers, nullptr);
}

}  // namespace
}  // namespace telora::testing
