#include "rest.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "report.h"
#include "telora.h"

namespace telora {
namespace {

using Clock = std::chrono::steady_clock;

// One handle for the whole process: keeping it keeps its connection cache, so requests to the same
// service reuse the connection and its TLS session instead of a new handshake per request.
CURL* reused_handle = nullptr;

RequestObserver request_observer = nullptr;
void* request_observer_context = nullptr;

constexpr long kMaxRedirects = 10;
constexpr char kDebianCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// What the handle's standing options were set from (see setTransportOptions); they are set again, on a
// handle reset to libcurl's defaults, only when one of these changes.
struct StandingOptions {
  bool secure = false;
  std::string ca_file;
  long connect_timeout = 0;
};
std::optional<StandingOptions> standing_options;

// What the latest request left set on the handle of the options below, so that a request sets again only
// those that differ; unknown (every one set) after the handle was reset or a redirect changed them.
struct RequestOptions {
  bool known = false;
  const char* method = nullptr;
  const curl_slist* headers = nullptr;
  bool body = false;
  const void* write_target = nullptr;
  const void* watch = nullptr;
  long timeout_ms = -1;
};
RequestOptions request_options;

void setTransportOptions(CURL* curl);

// The handle with its standing options in place. It is not reset between requests: every option a
// request may change is set again by every request (see transfer), so none carries over, and the handle
// keeps its connection cache and TLS session.
CURL* requestHandle() {
  if (reused_handle == nullptr) {
    reused_handle = curl_easy_init();
    standing_options.reset();
    if (reused_handle == nullptr) {
      return nullptr;
    }
  }
  const std::string& ca_file = configurations.ca_file ? *configurations.ca_file : detail::systemCaBundle();
  if (!standing_options || standing_options->secure != configurations.isSecure ||
      standing_options->ca_file != ca_file || standing_options->connect_timeout != configurations.connect_timeout) {
    curl_easy_reset(reused_handle);  // keeps the connection cache
    request_options.known = false;
    setTransportOptions(reused_handle);
    standing_options = StandingOptions{configurations.isSecure, ca_file, configurations.connect_timeout};
  }
  return reused_handle;
}

// Abandons a transfer once no byte has moved either way for stall_timeout seconds, so a service that
// accepts and then goes silent cannot freeze the caller. libcurl calls it about once a second when idle.
struct StallWatch {
  Clock::duration limit;
  Clock::time_point last_progress = Clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  bool fired = false;
};

int watchForStall(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* watch = static_cast<StallWatch*>(userp);
  const Clock::time_point now = Clock::now();
  if (dlnow != watch->last_down || ulnow != watch->last_up) {
    watch->last_down = dlnow;
    watch->last_up = ulnow;
    watch->last_progress = now;
    return 0;
  }
  watch->fired = now - watch->last_progress >= watch->limit;
  return watch->fired ? 1 : 0;
}

void setTransportOptions(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Only HTTP(S) ever; and when the service is configured secure, a redirect must not carry a body
  // (which may hold a password) over plain HTTP.
#if LIBCURL_VERSION_NUM >= 0x075500
  const char* protocols = configurations.isSecure ? "https" : "http,https";
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
#else
  const long protocols = configurations.isSecure ? CURLPROTO_HTTPS : (CURLPROTO_HTTP | CURLPROTO_HTTPS);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, protocols);
#endif
  // One bundle file and never a CA directory: with ca_file that file is all that is trusted, and
  // without a directory libcurl keeps the parsed store between connections instead of reading the
  // whole trust store again at every reconnect.
  const std::string& ca_file = configurations.ca_file ? *configurations.ca_file : detail::systemCaBundle();
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, configurations.connect_timeout);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watchForStall);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_callback_func);
}

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Scheme, host and port of an absolute URL (the port filled in from the scheme when it is not given),
// in lower case; nullopt when the text is no URL.
std::optional<std::string> originOf(const char* url) {
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string origin;
  for (const auto& [part, flags] : {std::pair{CURLUPART_SCHEME, 0U}, std::pair{CURLUPART_HOST, 0U},
                                    std::pair{CURLUPART_PORT, static_cast<unsigned>(CURLU_DEFAULT_PORT)}}) {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), part, &text, flags) != CURLUE_OK) {
      return std::nullopt;
    }
    for (const char* c = text; *c != '\0'; ++c) {
      origin += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    }
    origin += ' ';
    curl_free(text);
  }
  return origin;
}

bool isFollowedRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Milliseconds left until the deadline, as libcurl's overall limit of the next transfer (at least 1 ms, so
// a deadline that has passed still ends the transfer at once instead of meaning "no limit").
long millisecondsLeft(Clock::time_point deadline, Clock::time_point now) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  return left > 0 ? static_cast<long>(left) : 1L;
}

// response is never null here.
int transfer(const char* method, std::string_view url, const curl_slist* headers,
             std::optional<std::string_view> body, HttpResponse* response) {
  CURL* curl = requestHandle();
  if (curl == nullptr) {
    return 1;
  }
  const Clock::time_point started = Clock::now();
  const Clock::time_point deadline = started + std::chrono::seconds(configurations.request_timeout);
  // Every option below is set by every request, to its default where this request has no use for it,
  // so that nothing of the request before (its method, body, headers or redirect) carries over.
  // (Those the request before left as this one needs them are not set again.)
  RequestOptions& before = request_options;
  if (!before.known) {
    before = RequestOptions{};  // nothing of what is remembered holds for the handle
  }
  // libcurl keeps its own copy: the text only has to end in a zero byte for the call, so one buffer,
  // grown once, serves every request.
  thread_local std::string url_text;
  url_text.assign(url.data(), url.size());
  curl_easy_setopt(curl, CURLOPT_URL, url_text.c_str());
  if (!before.known || before.headers != headers) {
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
  if (!before.known || before.method != method) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  }
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
  } else if (!before.known || before.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);  // after POSTFIELDS, which asks for a POST
  }
  // libcurl re-sends a body on 307 and 308 to wherever the answer points, and a body may hold a password
  // or a token. A request with a body therefore follows its redirects here, and only within its origin;
  // which also keeps its Authorization line there, as each hop is a transfer of its own to libcurl.
  if (!before.known || before.body != body.has_value()) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, body ? 0L : 1L);
  }
  if (!before.known || before.write_target != &response->data) {
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response->data);
  }
  before.known = true;
  before.method = method;
  before.headers = headers;
  before.body = body.has_value();
  before.write_target = &response->data;

  std::optional<std::string> current_url;  // once a redirect has been followed
  CURLcode result = CURLE_OK;
  for (long redirects = 0;; ++redirects) {
    // The first transfer starts with the request; each redirect's when it is followed.
    const Clock::time_point now = redirects == 0 ? started : Clock::now();
    StallWatch watch{std::chrono::seconds(configurations.stall_timeout), now};
    if (!before.known || before.watch != &watch) {
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
      before.watch = &watch;
    }
    const long timeout_ms = millisecondsLeft(deadline, now);
    if (!before.known || before.timeout_ms != timeout_ms) {
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
      before.timeout_ms = timeout_ms;
    }
    response->data.reset();
    result = curl_easy_perform(curl);
    if (result == CURLE_ABORTED_BY_CALLBACK && watch.fired) {
      result = CURLE_OPERATION_TIMEDOUT;
    }
    response->code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response->code);
    const char* location = nullptr;
    if (result != CURLE_OK || !body || !isFollowedRedirect(response->code) ||
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) {
      break;
    }
    const std::optional<std::string> origin = originOf(location);
    if (!origin || origin != originOf(current_url ? current_url->c_str() : std::string(url).c_str())) {
      detail::reportError(
          "Redirect to %s not followed: a request with a body is redirected only to the same "
          "scheme, host and port",
          location);
      break;
    }
    if (redirects == kMaxRedirects) {
      result = CURLE_TOO_MANY_REDIRECTS;
      break;
    }
    current_url = location;  // libcurl's text is gone once the URL changes
    setUrl(curl, *current_url);
    // 303 asks for the result with GET; on 301 and 302 a POST becomes a GET, as browsers and libcurl do.
    if (response->code == 303 || (method == nullptr && (response->code == 301 || response->code == 302))) {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      before.known = false;  // the method is no longer what the next request is told it is
    }
  }
  if (result != CURLE_OK) {
    // A transfer that failed is no answer, whatever status line arrived before it failed: a cut body
    // must never be read as a success.
    response->code = 0;
    response->data.reset();
    detail::reportError("curl_easy_perform() failed: %s", curl_easy_strerror(result));
    return 1;
  }
  return 0;
}

// One request, told to the observer when one is set. Without a body libcurl sends a GET, whatever the call.
int performRequest(const char* method, std::string_view url, const curl_slist* headers,
                   std::optional<std::string_view> body, HttpResponse* response) {
  HttpResponse unused;
  if (response == nullptr) {
    response = &unused;
  }
  if (request_observer == nullptr) {
    return transfer(method, url, headers, body, response);
  }
  const Clock::time_point started = Clock::now();
  const int result = transfer(method, url, headers, body, response);
  RequestRecord record;
  record.method = method != nullptr ? method : (body ? "POST" : "GET");
  record.url = url;
  record.code = response->code;
  record.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  request_observer(record, request_observer_context);
  return result;
}

bool holdsControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
  });
}

}  // namespace

int rest_init(bool isSecure) {
  return static_cast<int>(curl_global_init(isSecure ? CURL_GLOBAL_SSL : CURL_GLOBAL_NOTHING));
}

void rest_cleanup() {
  if (reused_handle != nullptr) {
    curl_easy_cleanup(reused_handle);
    reused_handle = nullptr;
  }
  curl_global_cleanup();
}

void setRequestObserver(RequestObserver observer, void* context) {
  request_observer = observer;
  request_observer_context = context;
}

bool setUrl(CURL* curl, std::optional<std::string_view> url) {
  if (curl == nullptr) {
    detail::reportError("error: Curl handle cannot be NULL");
    return false;
  }
  if (!url) {
    detail::reportError("error: url cannot be NULL");
    return false;
  }
  const std::string url_text(*url);
  curl_easy_setopt(curl, CURLOPT_URL, url_text.c_str());  // libcurl keeps its own copy
  return true;
}

bool appendHttpHeader(HeaderList& headerList, std::optional<std::string_view> headername,
                      std::optional<std::string_view> headervalue) {
  if (!headername) {
    detail::reportError("Name cannot be null");
    return false;
  }
  // A line break would end the line and start another of the sender's choosing; other control bytes
  // have no place in a header either. The value is not shown: it may be a token.
  if (holdsControlByte(*headername) || (headervalue && holdsControlByte(*headervalue))) {
    const std::string name(*headername);
    detail::reportError("Header %s not sent: a header line cannot hold a control character", name.c_str());
    return false;
  }
  std::string line(*headername);
  if (headervalue && !headervalue->empty()) {
    line += ':';
    line += *headervalue;
  } else {
    line += ';';  // libcurl reads "Name:" as "remove this header" and sends "Name;" as an empty one
  }
  curl_slist* head = curl_slist_append(headerList.get(), line.c_str());
  if (head == nullptr) {
    return false;  // out of memory: the list is unchanged
  }
  headerList.release();
  headerList.reset(head);
  return true;
}

std::size_t write_callback_func(char* buffer, std::size_t size, std::size_t nmemb, void* userp) {
  auto* data = static_cast<std::optional<std::string>*>(userp);
  const std::size_t chunk = size * nmemb;
  const auto* zero = static_cast<const char*>(std::memchr(buffer, '\0', chunk));
  const std::size_t taken = zero != nullptr ? static_cast<std::size_t>(zero - buffer) : chunk;
  if (taken > 0) {
    if (!*data) {
      data->emplace();
    }
    (*data)->append(buffer, taken);
  }
  return taken;
}

int doHttpGet(std::string_view url, const curl_slist* headers, HttpResponse* response) {
  return performRequest(nullptr, url, headers, std::nullopt, response);
}

int doHttpPut(std::string_view url, const curl_slist* headers, std::optional<std::string_view> body,
              HttpResponse* response) {
  return performRequest("PUT", url, headers, body, response);
}

int doHttpPost(std::string_view url, const curl_slist* headers, std::optional<std::string_view> body,
               HttpResponse* response) {
  return performRequest(nullptr, url, headers, body, response);
}

int doHttpDelete(std::string_view url, const curl_slist* headers, HttpResponse* response) {
  return performRequest("DELETE", url, headers, std::nullopt, response);
}

namespace detail {

const std::string& systemCaBundle() {
  // libcurl's built-in bundle when it names a readable file, else the usual place on Debian.
  static const std::string bundle = [] {
#if LIBCURL_VERSION_NUM >= 0x075400
    if (CURL* probe = curl_easy_init()) {
      const char* builtin = nullptr;
      curl_easy_getinfo(probe, CURLINFO_CAINFO, &builtin);
      std::string found = builtin != nullptr && ::access(builtin, R_OK) == 0 ? builtin : "";
      curl_easy_cleanup(probe);
      if (!found.empty()) {
        return found;
      }
    }
#endif
    return std::string(kDebianCaBundle);
  }();
  return bundle;
}

}  // namespace detail

}  // namespace telora
