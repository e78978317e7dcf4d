#include "rest.h"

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

void setTransportOptions(CURL* curl) {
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
  // A service that accepts and then goes silent must not freeze the caller: abandon the transfer
  // when it moves less than one byte a second for stall_timeout seconds.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, configurations.stall_timeout);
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
  setTransportOptions(curl);
  if (method != nullptr) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  }
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_callback_func);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response->data);

  const CURLcode result = curl_easy_perform(curl);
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
