// HTTP transport: blocking requests over one reused libcurl handle.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace telora {

// Outcome of one request: the status of the last answer (0 when none came) and the body, if any.
struct HttpResponse {
  long code = 0;
  std::optional<std::string> data;
};

struct HeaderListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
// A request's header lines, in the order they were appended; owned by the operation that built it.
using HeaderList = std::unique_ptr<curl_slist, HeaderListFree>;

// Starts libcurl globally (with SSL when isSecure); returns libcurl's result, 0 on success.
int rest_init(bool isSecure);
// Releases the reused handle and ends libcurl globally.
void rest_cleanup();
// Sets the URL on the handle; false (with a message) when either is missing.
bool setUrl(CURL* curl, std::optional<std::string_view> url);
// Appends the line "name:value" (no space after the colon); false when the name is missing.
bool appendHttpHeader(HeaderList& headerList, std::optional<std::string_view> headername,
                      std::optional<std::string_view> headervalue);
// libcurl write callback: appends the chunk, up to its first zero byte, to the std::optional<std::string>
// that userp points at. A zero byte makes the count short, which ends the transfer with a write error.
std::size_t write_callback_func(char* buffer, std::size_t size, std::size_t nmemb, void* userp);

// The four request calls: 0 when the request was performed, 1 when it failed (reported on standard
// error). The outcome is in response either way.
int doHttpGet(std::string_view url, const curl_slist* headers, HttpResponse* response);
int doHttpPut(std::string_view url, const curl_slist* headers, std::optional<std::string_view> body,
              HttpResponse* response);
int doHttpPost(std::string_view url, const curl_slist* headers, std::optional<std::string_view> body,
               HttpResponse* response);
int doHttpDelete(std::string_view url, const curl_slist* headers, HttpResponse* response);

// What an observer learns of one request once it has ended: never a header line or a body, which may
// hold a token or a password. The texts live only for the call.
struct RequestRecord {
  std::string_view method;  // "GET", "POST", "PUT" or "DELETE", as the request was sent
  std::string_view url;     // the URL asked for, before any redirect
  long code = 0;            // the status of the last answer; 0 when none came (as in the envelope)
  std::chrono::milliseconds elapsed{0};  // from the start of the request to its end, redirects included
};
// Called after every request, on the thread that made it (the library's one thread).
using RequestObserver = void (*)(const RequestRecord& record, void* context);
// Sets the function called after each request, with context handed back to it unchanged; nullptr, the
// default, calls nothing. The clock is read for it only while one is set.
void setRequestObserver(RequestObserver observer, void* context = nullptr);

namespace detail {
// The system's CA bundle file, trusted when no ca_file is configured.
const std::string& systemCaBundle();
}  // namespace detail

}  // namespace telora
