// The transport and the response envelope, through the recording server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "fixture.h"
#include "json_holder.h"
#include "json_text.h"
#include "request.h"
#include "rest.h"

namespace telora::testing {
namespace {

using detail::HeaderOrder;
using detail::Method;

// Ends in a newline because the tests compare the whole of stderr: the expected text is "Redirect
// to ", the refused URL, " not followed: " and then this rule.
constexpr char kBodyRedirectRule[] = "a request with a body is redirected only to the same scheme, host and port\n";

// Each request made through send() takes the next answer queued with server().push(). With nothing
// queued the server answers 200 with an empty JSON object, which is why several tests below push
// nothing and still expect {"code":200,"data":{}}. Answers must therefore be queued before the
// send they are meant for.
class TransportTest : public ServiceTest {
 protected:
  // One standard-pattern request to "/probe".
  std::optional<std::string> send(Method method, std::optional<std::string> body = std::nullopt,
                                  HeaderOrder headers = HeaderOrder::ContentTypeThenAuthorization) {
    // The request holds a pointer to a Configurations member, not a path, so the path has to be in
    // the global configuration before perform() looks it up there.
    configurations.list_all_devices = "/probe";
    detail::Request request;
    request.method = method;
    request.url_template = &Configurations::list_all_devices;
    request.bearer = "Bearer tok";
    request.headers = headers;
    // No value means a request without a body, while an empty string means a body of zero length.
    // The two stay distinct up to the transport.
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
  // Comparing whole vectors checks the order and also that nothing extra was sent. send() sets a
  // bearer on all three requests, so the third expectation shows that ContentTypeOnly leaves the
  // token out even when there is one.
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
  // POST with an empty body and PUT with none are the edge cases here: the method on the wire must
  // not depend on whether there is something to upload.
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
    // The recorded body is empty both for a missing body and for one of zero length, so the absent
    // Content-Length is what proves that no body was announced.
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
  // Without a response there is no status to report, so the result is an empty object and not an
  // envelope with code 0.
  EXPECT_EQ(createHttpResponseJson(nullptr), "{}");
}

TEST_F(TransportTest, BodiesArriveWholeOrUpToAZeroByte) {
  // The body is 30 bytes long, so chunks of 4 bytes cut it into seven full chunks and one of 2.
  // Tokens are split between chunks, and the envelope is right only if the pieces are joined
  // before parsing.
  Answer chunked = Answer::json(200, "{\"values\":[1,2,3,4,5,6,7,8,9]}");
  chunked.chunked = true;
  chunked.chunk_size = 4;
  server().push(chunked);
  EXPECT_EQ(send(Method::Get), R"({"code":200,"data":{"values":[1,2,3,4,5,6,7,8,9]}})");

  // The length 12 is given because a string built from the bare literal would end at the zero
  // byte: 6 bytes before it, the zero byte itself and 5 after.
  server().push(Answer::text(200, std::string("before\0after", 12)));
  std::optional<std::string> envelope;
  const std::string errors = stderrOf([&] { envelope = send(Method::Get); });
  // The transfer failed: what arrived before the zero byte is no answer to read.
  EXPECT_EQ(envelope, R"({"code":0,"data":null})");
  // This is libcurl's text for a write callback that did not accept all the data it was handed, so
  // the zero byte ends the transfer from the receiving side.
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
  // The same host and port with the scheme changed to plain http. The request has a body, so the
  // library's own rule applies: the redirect becomes the final answer, with its status 307 and no
  // data.
  server().push(Answer::redirect(307, "http://" + server().host() + "/clear"));
  std::optional<std::string> envelope;
  const std::string errors = stderrOf([&] { envelope = send(Method::Post, "{\"password\":\"secret\"}"); });
  EXPECT_EQ(envelope, R"({"code":307,"data":null})");
  EXPECT_EQ(errors, "Redirect to http://" + server().host() + "/clear not followed: " + kBodyRedirectRule);
  EXPECT_EQ(server().requests().size(), 1U);

  server().clearRequests();
  // A GET has no body, so that rule does not stop it and the transfer itself fails instead. That
  // is why the code is 0 here and not 302, and why the message has the curl prefix. The single
  // recorded request shows that nothing reached the second address.
  server().push(Answer::redirect(302, "http://" + server().host() + "/clear"));
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // rest of the message is left open.
  EXPECT_EQ(stderrOf([&] { envelope = send(Method::Get); }).rfind("curl_easy_perform() failed: ", 0), 0U);
  EXPECT_EQ(envelope, R"({"code":0,"data":null})");
  EXPECT_EQ(server().requests().size(), 1U);
}

TEST_F(TransportTest, ARequestWithABodyIsRedirectedOnlyWithinItsOrigin) {
  RecordingServer elsewhere;
  const std::string other_port = "https://" + elsewhere.host() + "/taken";
  // Keeps the port and changes only the host name, whereas other_port changes the port. Each part
  // of the origin is thus tested by itself.
  const std::string other_name = "https://localhost:" + std::to_string(server().port()) + "/taken";
  struct Case {
    Method method;
    std::optional<std::string> body;
    int status;
    std::string location;
    bool followed;
    const char* method_after;  // the method of the redirected request
  };
  // The rule depends on the body and not on the method: the PUT without a body may go to another
  // port, the PUT with one may not. A 303 turns the POST into a GET and drops its body, while 307
  // and 308 repeat the method and the body. Refused cases have no method_after, and the loop
  // leaves them before it is read.
  const Case cases[] = {
      {Method::Post, "{\"password\":\"p\"}", 307, other_port, false, nullptr},
      {Method::Post, "{\"password\":\"p\"}", 308, other_name, false, nullptr},
      {Method::Put, "{\"rule\":1}", 307, other_port, false, nullptr},
      {Method::Post, "{\"password\":\"p\"}", 307, url("/here"), true, "POST"},
      {Method::Put, "{\"rule\":1}", 308, "/here", true, "PUT"},
      {Method::Post, "{\"password\":\"p\"}", 303, "/here", true, "GET"},
      {Method::Get, std::nullopt, 307, other_port, true, "GET"},
      {Method::Get, std::nullopt, 307, other_name, true, "GET"},
      {Method::Put, std::nullopt, 307, other_port, true, "PUT"},
  };
  for (const Case& c : cases) {
    const std::string label = c.location + " " + std::to_string(c.status) + " " + c.body.value_or("(none)");
    server().clearRequests();
    elsewhere.clearRequests();
    // The redirect gets a JSON body of its own. A refused redirect must hand exactly this body to
    // the caller, and a followed one must not let it leak into the final envelope.
    Answer redirect = Answer::redirect(c.status, c.location);
    redirect.headers.emplace_back("Content-Type", "application/json");
    redirect.body = "{\"moved\":true}";
    server().push(redirect);
    std::optional<std::string> envelope;
    const std::string errors = stderrOf([&] { envelope = send(c.method, c.body); });
    // Requests to the first server come first, then those to the other one, so requests[1] is the
    // redirected request whether it stayed within the origin or left it.
    std::vector<RecordedRequest> requests = server().requests();
    for (const RecordedRequest& r : elsewhere.requests()) {
      requests.push_back(r);
    }
    if (!c.followed) {
      EXPECT_EQ(envelope, R"({"code":)" + std::to_string(c.status) + R"(,"data":{"moved":true}})") << label;
      EXPECT_EQ(errors, "Redirect to " + c.location + " not followed: " + kBodyRedirectRule) << label;
      EXPECT_EQ(requests.size(), 1U) << label;
      continue;
    }
    EXPECT_EQ(envelope, R"({"code":200,"data":{}})") << label;
    EXPECT_EQ(errors, "") << label;
    ASSERT_EQ(requests.size(), 2U) << label;
    EXPECT_EQ(requests[1].method, c.method_after) << label;
    EXPECT_EQ(requests[1].body, std::string(c.method_after) == "GET" ? "" : c.body.value_or("")) << label;
  }

  // Within the origin too, ten redirects at most.
  server().clearRequests();
  // Eleven redirects are needed to pass the limit: the first request and ten followed redirects
  // make 11 recorded requests, and the eleventh redirect answer is the one that fails the
  // transfer.
  for (int i = 0; i < 11; ++i) {
    server().push(Answer::redirect(307, "/again"));
  }
  std::optional<std::string> envelope;
  EXPECT_EQ(stderrOf([&] { envelope = send(Method::Post, "{}"); }),
            "curl_easy_perform() failed: Number of redirects hit maximum amount\n");
  EXPECT_EQ(envelope, R"({"code":0,"data":null})");
  EXPECT_EQ(server().requests().size(), 11U);
}

TEST_F(TransportTest, FaultsGiveCodeZeroAndOneMessage) {
  reconfigure(defaultTemplates(), ",\"stall_timeout\":1");
  // Whatever status line arrived before the fault, a failed transfer is no answer: a caller that reads
  // only "code" must never count a cut answer as accepted.
  struct Case {
    Fault fault;
    const char* message;
  };
  // Reset has no fixed message because the text can differ with the moment at which the connection
  // breaks; for it only the prefix and the single line are checked.
  const Case cases[] = {
      {Fault::NoAnswer, "curl_easy_perform() failed: Timeout was reached\n"},
      {Fault::Reset, nullptr},
      {Fault::StallMidBody, "curl_easy_perform() failed: Timeout was reached\n"},
      {Fault::CutMidBody, "curl_easy_perform() failed: Transferred a partial file\n"},
  };
  for (const Case& c : cases) {
    Answer answer = Answer::json(201, "{\"partial\":\"body that stalls\"}");
    // Cuts the 30 bytes to 24, which ends inside the string after "body that st". What arrives is
    // neither empty nor complete JSON, and none of it may show up in the envelope.
    answer.body.resize(24);
    answer.fault = c.fault;
    server().push(answer);
    std::optional<std::string> envelope;
    const std::string errors = stderrOf([&] { envelope = send(Method::Post, "{}"); });
    EXPECT_EQ(envelope, R"({"code":0,"data":null})") << static_cast<int>(c.fault);
    if (c.message != nullptr) {
      EXPECT_EQ(errors, c.message);
    } else {
      EXPECT_EQ(errors.rfind("curl_easy_perform() failed: ", 0), 0U) << errors;
      // The first newline has to be the last character, so there is exactly one line. Empty output
      // would also pass here, since both sides would then be npos; the prefix check before it
      // rules that out.
      EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;
    }
  }
}

TEST_F(TransportTest, ATricklingAnswerEndsAtTheRequestDeadline) {
  // One byte every 100 ms keeps the stall watch quiet; only the overall deadline ends it.
  reconfigure(defaultTemplates(), ",\"request_timeout\":1");
  // The body has 51 bytes, so at one byte per 100 ms it would take about five seconds, well past
  // the deadline of one second.
  Answer answer = Answer::json(200, "{\"slow\":\"" + std::string(40, 'x') + "\"}");
  answer.fault = Fault::Trickle;
  server().push(answer);
  std::optional<std::string> envelope;
  const std::string errors = stderrOf([&] { envelope = send(Method::Get); });
  EXPECT_EQ(envelope, R"({"code":0,"data":null})");
  EXPECT_EQ(errors, "curl_easy_perform() failed: Timeout was reached\n");
}

TEST_F(TransportTest, AnUnreachableServiceGivesCodeZero) {
  // A port that was free a moment ago and has no listener now.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero from the initializer, so bind lets the system choose a free one and
  // getsockname reads back which it was.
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

// What an observer of the transport is told: one record per request, with the method as sent, the URL
// asked for (before a redirect), the final status (0 for no answer), and nothing once it is unset.
TEST_F(TransportTest, AnObserverHearsOfEveryRequestAndNothingElse) {
  struct Seen {
    std::string method, url;
    long code;
  };
  std::vector<Seen> seen;
  // A failed ASSERT returns from the test early, and the observer would then still hold a pointer
  // to the dead vector. This guard is declared after the vector, so it is destroyed first and
  // unsets the observer while the vector still exists.
  struct UnsetAtEnd {
    ~UnsetAtEnd() { setRequestObserver(nullptr); }
  } unset_at_end;
  setRequestObserver(
      [](const RequestRecord& record, void* context) {
        EXPECT_GE(record.elapsed.count(), 0);
        static_cast<std::vector<Seen>*>(context)->push_back({std::string(record.method), std::string(record.url), record.code});
      },
      &seen);
  // The redirect makes two requests on the wire but must give one record, with the first URL and
  // the final status 200.
  server().push(Answer::redirect(302, "/moved"));
  server().push(Answer::json(200, "{}"));
  send(Method::Get);
  server().push(Answer::json(404, "{}"));
  send(Method::Post, "{\"secret\":1}");
  send(Method::Put);
  send(Method::Delete);
  Answer cut = Answer::json(201, "{\"partial\":\"body\"}");
  cut.body.resize(8);
  cut.fault = Fault::CutMidBody;
  server().push(cut);
  // The captured text is dropped on purpose; catching it keeps the expected failure message out of
  // the test output. The status 201 was sent before the cut, yet the record must say 0.
  stderrOf([&] { send(Method::Post, "{}"); });
  setRequestObserver(nullptr);
  // Sent after the observer is unset: a sixth record would show that it was still being called.
  send(Method::Get);

  const std::string probe = url("/probe");
  // Must be an ASSERT: the loop indexes the expected array by the number of records seen, and a
  // longer list would read past its end.
  ASSERT_EQ(seen.size(), 5U);
  const Seen expected[] = {{"GET", probe, 200}, {"POST", probe, 404}, {"PUT", probe, 200}, {"DELETE", probe, 200},
                           {"POST", probe, 0}};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, expected[i].method) << i;
    EXPECT_EQ(seen[i].url, expected[i].url) << i;
    EXPECT_EQ(seen[i].code, expected[i].code) << i;
  }
}

// An observer that makes a request of its own while it is told of one still reads the URL it was told.
TEST_F(TransportTest, AnObserversOwnRequestLeavesTheRecordItHoldsAlone) {
  struct Context {
    TransportTest* test;
    std::vector<std::string> urls;  // in the order each call ended
  } context{this, {}};
  struct UnsetAtEnd {
    ~UnsetAtEnd() { setRequestObserver(nullptr); }
  } unset_at_end;
  setRequestObserver(
      [](const RequestRecord& record, void* opaque) {
        auto* seen = static_cast<Context*>(opaque);
        // An empty list marks the outer call. Its place is taken before the inner request starts,
        // so the nested call finds the list filled, goes to the append below and does not start
        // yet another request.
        if (seen->urls.empty()) {
          seen->urls.emplace_back();  // the inner call's record comes first: keep the outer one's place
          // Longer than "/probe", so if both requests shared one URL buffer the inner one would
          // overwrite or move the text of the outer record.
          configurations.get_device_info = "/inner-request-with-a-longer-path";
          detail::Request inner;
          inner.url_template = &Configurations::get_device_info;
          inner.bearer = "Bearer tok";
          detail::perform(inner);
          // Read only after the inner request has finished, since that is the moment at which the
          // outer record's URL could have been damaged.
          seen->urls.front() = std::string(record.url);
          return;
        }
        seen->urls.emplace_back(record.url);
      },
      &context);
  send(Method::Get);
  setRequestObserver(nullptr);
  ASSERT_EQ(context.urls.size(), 2U);
  EXPECT_EQ(context.urls[0], url("/probe"));
  EXPECT_EQ(context.urls[1], url("/inner-request-with-a-longer-path"));
  EXPECT_EQ(server().requests().size(), 2U);
}

TEST_F(TransportTest, SequentialRequestsShareOneConnection) {
  for (int i = 0; i < 10; ++i) {
    // Alternates GET without a body and POST with one, so the connection has to survive the change
    // of request kind as well as the repetition.
    send(i % 2 == 0 ? Method::Get : Method::Post, i % 2 == 0 ? std::nullopt : std::optional<std::string>("{}"));
  }
  EXPECT_EQ(server().requests().size(), 10U);
  EXPECT_EQ(server().connections(), 1U);
}

TEST_F(TransportTest, RequestsNeverCarryStateOfThePreviousOne) {
  Answer with_cookie = Answer::json(200, "{}");
  // The next request must not send this cookie back, so the transport may keep its connection but
  // no cookies.
  with_cookie.headers.push_back({"Set-Cookie", "session=abc"});
  server().push(with_cookie);
  send(Method::Put, "{\"x\":1}");
  send(Method::Get);
  const RecordedRequest second = lastRequest();
  EXPECT_EQ(second.method, "GET");
  EXPECT_EQ(second.body, "");
  EXPECT_EQ(second.header("Cookie"), "");

  // Each kind of request after each other kind, a redirect turning a POST into a GET among them, on the
  // one handle: every request goes out with its own method, body and header lines only.
  struct Step {
    Method method;
    std::optional<std::string> body;
    HeaderOrder headers;
    const char* wire_method;
    std::vector<std::string> lines;
  };
  const std::vector<std::string> both = {"Content-Type:application/json", "Authorization:Bearer tok"};
  const std::vector<Step> steps = {
      {Method::Post, "{\"a\":1}", HeaderOrder::ContentTypeThenAuthorization, "POST", both},
      {Method::Delete, std::nullopt, HeaderOrder::AuthorizationOnly, "DELETE", {"Authorization:Bearer tok"}},
      {Method::Post, "{\"b\":2}", HeaderOrder::ContentTypeOnly, "POST", {"Content-Type:application/json"}},
      {Method::Get, std::nullopt, HeaderOrder::ContentTypeThenAuthorization, "GET", both},
      {Method::Put, std::nullopt, HeaderOrder::ContentTypeThenAuthorization, "PUT", both},
      {Method::Put, "{\"c\":3}", HeaderOrder::ContentTypeThenAuthorization, "PUT", both},
      {Method::Get, std::nullopt, HeaderOrder::ContentTypeThenAuthorization, "GET", both},
  };
  // In the first pass each step follows the step before it in the table. In the second each one
  // follows a POST that a 303 turned into a GET, so a method or body left over from the redirect
  // would show.
  for (bool after_redirect : {false, true}) {
    for (const Step& step : steps) {
      if (after_redirect) {
        server().push(Answer::redirect(303, "/seen"));
        send(Method::Post, "{\"before\":0}");
      }
      // Drops the redirect's two requests, so that lastRequest() can find only the one made by
      // this step.
      server().clearRequests();
      send(step.method, step.body, step.headers);
      const RecordedRequest request = lastRequest();
      SCOPED_TRACE(std::string(step.wire_method) + (after_redirect ? " after a redirect" : ""));
      EXPECT_EQ(request.method, step.wire_method);
      EXPECT_EQ(request.target, "/probe");
      EXPECT_EQ(request.body, step.body.value_or(""));
      // The length must be that of this step's body, for example 7 for {"a":1}, and the header
      // must be missing when there is none. A length left from an earlier upload would fail here.
      EXPECT_EQ(request.header("Content-Length"), step.body ? std::to_string(step.body->size()) : "");
      EXPECT_EQ(libraryHeaders(request), step.lines);
    }
  }
  EXPECT_EQ(server().connections(), 1U);
}

TEST_F(TransportTest, AChangedTokenOrTrustTakesEffectAtTheNextRequest) {
  configurations.list_all_devices = "/probe";
  detail::Request request;
  request.url_template = &Configurations::list_all_devices;
  // The same token twice, then another, then the first again: header lines may be reused while the
  // token stays the same but must be replaced when it changes, in both directions.
  for (const char* bearer : {"Bearer one", "Bearer one", "Bearer two", "Bearer one"}) {
    request.bearer = bearer;
    EXPECT_TRUE(detail::perform(request));
    EXPECT_EQ(lastRequest().header("Authorization"), bearer);
  }
  // Without a token the Authorization line is left out altogether and not sent empty.
  request.bearer = std::nullopt;
  EXPECT_TRUE(detail::perform(request));
  EXPECT_EQ(libraryHeaders(lastRequest()), std::vector<std::string>{"Content-Type:application/json"});

  // A CA file that trusts nothing of this server's: the kept connection is not used for it, and the
  // new one is refused.
  const std::size_t before = server().requests().size();
  const std::string other_ca = path("other.pem");
  writeFile(other_ca, readFile(detail::systemCaBundle()).value_or(""));
  configurations.ca_file = other_ca;
  std::optional<std::string> envelope;
  EXPECT_EQ(stderrOf([&] { envelope = detail::perform(request); }),
            "curl_easy_perform() failed: SSL peer certificate or SSH remote key was not OK\n");
  EXPECT_EQ(envelope, R"({"code":0,"data":null})");
  EXPECT_EQ(server().requests().size(), before);
}

// The envelope is what cJSON prints unformatted for {"code":...,"data":...}, whichever way it is made.
std::string envelopeThroughCJson(const HttpResponse& response) {
  detail::JsonPtr envelope(cJSON_CreateObject());
  cJSON_AddNumberToObject(envelope.get(), "code", static_cast<double>(response.code));
  if (!response.data) {
    cJSON_AddNullToObject(envelope.get(), "data");
  } else if (cJSON* body = cJSON_ParseWithOpts(response.data->c_str(), nullptr, 0)) {
    // Adding the parsed body hands it to the envelope, which frees it together with the rest. It
    // needs no owner of its own.
    cJSON_AddItemToObject(envelope.get(), "data", body);
  } else {
    // Reached when the text does not begin with a valid JSON value, an empty text included. The
    // body is then kept as an escaped string.
    cJSON_AddStringToObject(envelope.get(), "data", response.data->c_str());
  }
  // cJSON allocates the printed text separately from the tree, so it has its own owner. The
  // returned string is a copy made before that owner frees it.
  const detail::JsonPrinted printed(cJSON_PrintUnformatted(envelope.get()));
  return printed.get();
}

TEST(Envelope, IsWhatCJsonPrintsForEveryKindOfBody) {
  // Forty levels lie well within cJSON's default nesting limit of 1000 and are parsed. The last
  // entry of the list has 1200 levels, exceeds that limit and so ends up as a string.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  const std::vector<std::optional<std::string>> bodies = {
      std::nullopt, "", "{}", "[]", " { } ", "\n[\t1 ,\r2 ]\n", "0", "-7", "42", "true", "false", "null",
      R"({"a":{"b":[1,"two",null,true,false,{}]},"c":"d"})", R"({"deviceToken":"eyJ.x-y_z","domainId":"acc-1"})",
      R"({"a":1,"a":2})", R"({"":""})", "\"caf\xC3\xA9 \xE9\"", "[\"\x7F\"]",
      // Numbers cJSON writes back otherwise, or may.
      "-0", "007", "1.5", "1.50", "1e3", "2E-2", "123456789012345", "1234567890123456", "-123456789012345",
      "12345678901234567", "99999999999999999", "12345678901234567890", "[1.0]", "1500000000000",
      // Strings cJSON writes back otherwise.
      R"("a\"b")", R"("\u00e9")", R"("\/")", R"(["\n"])", "\"tab\there\"", "\"new\nline\"",
      // Other whitespace, a mark before the text, text after it, broken texts.
      "\x0B{}", "{}\x0C", "\xEF\xBB\xBF{}", "{} and more", "42abc", "{\"a\" : {\"b\": null}} and more", "{",
      "[1,]", "{\"a\"}", "{\"a\":}", "[1 2]", "tru", "nul", "Not Found", "<html>", "-", "- 1", "[-]", deep,
      std::string(1200, '[') + std::string(1200, ']')};
  for (const long code : {0L, 200L, 201L, 404L, 999L}) {
    for (const std::optional<std::string>& body : bodies) {
      HttpResponse response;
      response.code = code;
      response.data = body;
      // All combinations fail at the same line, so the trace names the body, with unprintable
      // bytes escaped.
      SCOPED_TRACE(::testing::PrintToString(body.value_or("(none)")));
      EXPECT_EQ(createHttpResponseJson(&response), envelopeThroughCJson(response));
    }
  }
}

TEST_F(TransportTest, AHeaderWithoutAValueGoesOutEmpty) {
  // In a libcurl header list a name and colon with nothing after it removes a header instead of
  // sending it empty; an empty one needs a semicolon form. The test therefore looks at the lines
  // the server received and not at the list.
  HeaderList headers;
  ASSERT_TRUE(appendHttpHeader(headers, "X-None", std::nullopt));
  ASSERT_TRUE(appendHttpHeader(headers, "X-Blank", ""));
  ASSERT_TRUE(appendHttpHeader(headers, "X-Set", "v"));
  HttpResponse response;
  EXPECT_EQ(doHttpGet(url("/probe"), headers.get(), &response), 0);
  const std::vector<std::string>& lines = lastRequest().headers;
  for (const char* line : {"X-None:", "X-Blank:", "X-Set:v"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
}

TEST_F(TransportTest, NoHeaderLineEverHoldsAControlByte) {
  struct Case {
    std::string name;
    std::string value;
  };
  // Covers line breaks, a tab, DEL and a zero byte, and the last case puts the line break in the
  // name, which is checked as well as the value. The zero-byte value is given its length of 5 so
  // that the byte is part of it.
  const Case cases[] = {
      {"X-Token", "abc\r\nX-Injected: 1"},
      {"X-Token", "abc\nX-Injected: 1"},
      {"X-Token", "tab\there"},
      {"X-Token", "del\x7F"},
      {"X-Token", std::string("nul\0x", 5)},
      {"X-In\r\njected", "v"},
  };
  for (const Case& c : cases) {
    HeaderList headers;
    ASSERT_TRUE(appendHttpHeader(headers, "Content-Type", "application/json"));
    // Appending to a list that is not empty keeps its head, so the head alone would prove little.
    // Together with the null next pointer below it shows that the refused line was not added.
    curl_slist* before = headers.get();
    bool appended = true;
    const std::string errors = stderrOf([&] { appended = appendHttpHeader(headers, c.name, c.value); });
    EXPECT_FALSE(appended) << c.value;
    EXPECT_EQ(headers.get(), before);
    EXPECT_EQ(before->next, nullptr);
    // The value is never shown: it may be a token.
    EXPECT_EQ(errors.rfind("Header ", 0), 0U) << errors;
    EXPECT_EQ(errors.find("abc"), std::string::npos) << errors;
  }
  // Through the request pattern: a refused header stops the request before anything is sent.
  configurations.list_all_devices = "/probe";
  detail::Request request;
  request.bearer = "Bearer abc\r\nX-Injected: 1";
  request.url_template = &Configurations::list_all_devices;
  EXPECT_EQ(refused([&] { return detail::perform(request); }),
            "Header Authorization not sent: a header line cannot hold a control character\n");
}

TEST_F(TransportTest, TrustComesFromOneFileAndIsCachedAcrossReconnects) {
  // Without ca_file the system's bundle is trusted, which does not hold the throw-away CA; a bundle
  // without it is refused too.
  const std::string other_ca = path("other.pem");
  writeFile(other_ca, readFile(detail::systemCaBundle()).value_or(""));
  // The first pass has no ca_file at all, the second names a copy of the system bundle. Both must
  // end in the same refusal.
  for (const std::string& ca_member : {std::string(), ",\"ca_file\":" + detail::jsonQuoted(other_ca)}) {
    std::string text = configurationText(server().host(), "", dir() + "/", defaultTemplates(), ca_member);
    const std::string no_ca = ",\"ca_file\":\"\"";
    // configurationText writes the ca_file member even when it is given no file, so it is cut out
    // here. Should that text ever change, find returns npos and erase throws, which fails the test
    // instead of quietly checking the wrong configuration.
    text.erase(text.find(no_ca), no_ca.size());
    writeFile(path("config.json"), text);
    telora_init();
    EXPECT_EQ(configurations.ca_file, ca_member.empty() ? OptionalText() : other_ca);
    std::optional<std::string> envelope;
    EXPECT_EQ(stderrOf([&] { envelope = send(Method::Get); }),
              "curl_easy_perform() failed: SSL peer certificate or SSH remote key was not OK\n");
    EXPECT_EQ(envelope, R"({"code":0,"data":null})");
  }
  EXPECT_TRUE(server().requests().empty());

  // With ca_file and no CA directory beside it, libcurl keeps the parsed trust store: a reconnect
  // does not read the file again (a directory would switch that cache off and cost a full re-read).
  const std::string ca_copy = path("ca.pem");
  // A private copy, because the file is overwritten below and the server's own CA file must stay
  // as it is.
  writeFile(ca_copy, *readFile(server().caFile()));
  writeFile(path("config.json"), configurationText(server().host(), ca_copy, dir() + "/"));
  telora_init();
  // Taken as a baseline because the server may already have counted the refused connections above.
  const std::size_t connections = server().connections();
  Answer closing = Answer::json(200, "{}");
  // Makes the server close the connection after its answer, so the second GET has to do a new
  // handshake.
  closing.close = true;
  server().push(closing);
  EXPECT_EQ(send(Method::Get), R"({"code":200,"data":{}})");
  // From here on the file cannot be parsed as a certificate, so the next handshake succeeds only
  // if the trust store read earlier is still in use. The count of two more connections proves that
  // there was a new handshake.
  writeFile(ca_copy, "no longer a certificate");
  EXPECT_EQ(send(Method::Get), R"({"code":200,"data":{}})");
  EXPECT_EQ(server().connections(), connections + 2);
}

TEST(TransportCalls, RefuseMissingArguments) {
  HeaderList headers;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(appendHttpHeader(headers, std::nullopt, "v"));
  EXPECT_FALSE(setUrl(nullptr, "https://x/"));
  // A real handle is needed here: with a null one setUrl would stop at the handle check and never
  // get to the missing URL.
  CURL* curl = curl_easy_init();
  EXPECT_FALSE(setUrl(curl, std::nullopt));
  curl_easy_cleanup(curl);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Name cannot be null\nerror: Curl handle cannot be NULL\nerror: url cannot be NULL\n");
  // The refused append must not have started a list either.
  EXPECT_EQ(headers, nullptr);
}

}  // namespace
}  // namespace telora::testing
