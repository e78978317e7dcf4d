#include "rest.h"

#include <chrono>
#include <cstring>
#include <string>

#include "telora.h"
#include "util.h"

namespace telora {
namespace {

// One handle for the whole process: keeping it keeps its connection cache, so requests to the same
// service reuse the connection and its TLS session instead of a new handshake per request.
CURL* reused_handle = nullptr;

constexpr long kMaxRedirects = 10;

CURL* requestHandle() {
  if (reused_handle == nullptr) {
    reused_handle = curl_easy_init();
  } else {
    // Every request starts from clean options; reset keeps the connection cache.
    curl_easy_reset(reused_handle);
  }
  return reused_handle;
}

// Abandons a transfer once no byte has moved either way for stall_timeout seconds, so a service that
// accepts and then goes silent cannot freeze the caller. libcurl calls it about once a second when idle.
struct StallWatch {
  using Clock = std::chrono::steady_clock;
  Clock::duration limit;
  Clock::time_point last_progress = Clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  bool fired = false;
};

int watchForStall(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* watch = static_cast<StallWatch*>(userp);
  const StallWatch::Clock::time_point now = StallWatch::Clock::now();
  if (dlnow != watch->last_down || ulnow != watch->last_up) {
    watch->last_down = dlnow;
    watch->last_up = ulnow;
    watch->last_progress = now;
    return 0;
  }
  watch->fired = now - watch->last_progress >= watch->limit;
  return watch->fired ? 1 : 0;
}

void setTransportOptions(CURL* curl, StallWatch* watch) {
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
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
  if (configurations.ca_file) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, configurations.ca_file->c_str());
  }
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, configurations.connect_timeout);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watchForStall);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, watch);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

int performRequest(const char* method, std::string_view url, const curl_slist* headers,
                   std::optional<std::string_view> body, HttpResponse* response) {
  HttpResponse unused;
  if (response == nullptr) {
    response = &unused;
  }
  CURL* curl = requestHandle();
  if (curl == nullptr) {
    return 1;
  }
  setUrl(curl, url);
  if (headers != nullptr) {
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
  StallWatch watch{std::chrono::seconds(configurations.stall_timeout)};
  setTransportOptions(curl, &watch);
  if (method != nullptr) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  }
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_callback_func);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response->data);

  CURLcode result = curl_easy_perform(curl);
  if (result == CURLE_ABORTED_BY_CALLBACK && watch.fired) {
    result = CURLE_OPERATION_TIMEDOUT;
  }
  response->code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response->code);
  if (result != CURLE_OK) {
    detail::reportError("curl_easy_perform() failed: %s", curl_easy_strerror(result));
    return 1;
  }
  return 0;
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
  std::string line(*headername);
  line += ':';
  line += headervalue.value_or("");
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

}  // namespace telora
