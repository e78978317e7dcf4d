// Requests per second of one small POST over loopback HTTPS:
//   library    the library's transport (one reused handle)
//   submit     submitData, one reading per call, through the whole request pattern
//   raw-reuse  plain libcurl with one reused handle (the keep-alive floor)
//   raw-fresh  plain libcurl with a fresh handle, connection and handshake per request
// The server runs in a child process so that instruction counts (valgrind --tool=callgrind) measure the
// client alone.
#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "data_api.h"
#include "device_management.h"
#include "recording_server.h"
#include "rest.h"
#include "telora.h"

namespace {

constexpr char kBody[] =
    R"({"on":1500000000000,"accountId":"a1","data":[{"componentId":"c1","on":1500000000000,"value":"21"}]})";

struct Service {
  pid_t pid = -1;
  int keep_alive = -1;  // closing it tells the server process to stop
  std::string host;
  std::string ca_file;
};

Service startService() {
  int ready[2];
  int stop[2];
  if (::pipe(ready) != 0 || ::pipe(stop) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    telora::testing::RecordingServer server;
    const std::string line = server.host() + "\n" + server.caFile() + "\n";
    if (::write(ready[1], line.data(), line.size()) < 0) {
      std::_Exit(1);
    }
    ::close(ready[1]);
    char ignored;
    while (::read(stop[0], &ignored, 1) > 0) {
    }
    // A normal exit, so the server's throw-away certificate directory is removed.
    std::exit(0);
  }
  ::close(ready[1]);
  ::close(stop[0]);
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(ready[0], buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ready[0]);
  Service service;
  service.pid = pid;
  service.keep_alive = stop[1];
  const std::size_t newline = text.find('\n');
  service.host = text.substr(0, newline);
  service.ca_file = text.substr(newline + 1, text.find('\n', newline + 1) - newline - 1);
  return service;
}

void stopService(Service& service) {
  ::close(service.keep_alive);
  ::waitpid(service.pid, nullptr, 0);
}

std::size_t discard(char*, std::size_t size, std::size_t nmemb, void*) { return size * nmemb; }

void rawPost(CURL* curl, const std::string& url, const std::string& ca_file, curl_slist* headers) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, kBody);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  if (curl_easy_perform(curl) != CURLE_OK) {
    std::fprintf(stderr, "request failed\n");
    std::exit(1);
  }
}

double run(int count, const std::function<void()>& one) {
  one();  // the first request pays for the connection in every mode but raw-fresh
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    one();
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return count / elapsed.count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "all";
  int count = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mode") == 0) {
      mode = argv[i + 1];
    } else if (std::strcmp(argv[i], "--count") == 0) {
      count = std::atoi(argv[i + 1]);
    }
  }
  Service service = startService();
  const std::string url = "https://" + service.host + "/submit_data";

  using namespace telora;
  configurations.isSecure = true;
  configurations.base_url = service.host;
  configurations.ca_file = service.ca_file;
  configurations.submit_data = "/submit_data";
  configurations.deviceToken = "device-token";
  configurations.data_account_id = "a1";
  cacheSensorList("c1", "temperatura", "temperature.v1.0");
  rest_init(true);

  curl_slist* raw_headers = curl_slist_append(nullptr, "Content-Type:application/json");
  raw_headers = curl_slist_append(raw_headers, "Authorization:Bearer device-token");
  HeaderList headers;
  appendHttpHeader(headers, HEADER_CONTENT_TYPE_NAME, HEADER_CONTENT_TYPE_JSON);
  appendHttpHeader(headers, HEADER_AUTHORIZATION, "Bearer device-token");
  CURL* reused = curl_easy_init();

  const std::map<std::string, std::function<void()>> modes = {
      {"library",
       [&] {
         HttpResponse response;
         doHttpPost(url, headers.get(), kBody, &response);
       }},
      {"submit", [] { submitData("temperatura", "21"); }},
      {"raw-reuse", [&] { rawPost(reused, url, service.ca_file, raw_headers); }},
      {"raw-fresh",
       [&] {
         CURL* fresh = curl_easy_init();
         rawPost(fresh, url, service.ca_file, raw_headers);
         curl_easy_cleanup(fresh);
       }},
  };
  std::map<std::string, double> rates;
  for (const auto& [name, one] : modes) {
    if (mode == "all" || mode == name) {
      rates[name] = run(name == "raw-fresh" && mode == "all" ? count / 10 : count, one);
      std::printf("%-10s %10.0f requests/s\n", name.c_str(), rates[name]);
    }
  }
  if (rates.count("library") && rates.count("raw-fresh")) {
    std::printf("reused connection is %.1fx faster than a fresh handle per request\n",
                rates["library"] / rates["raw-fresh"]);
  }
  if (rates.count("library") && rates.count("raw-reuse")) {
    std::printf("library transport runs at %.2fx the rate of raw keep-alive libcurl\n",
                rates["library"] / rates["raw-reuse"]);
  }

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("client peak resident memory %ld KiB\n", usage.ru_maxrss);
  std::printf("client pid %d\n", static_cast<int>(::getpid()));

  curl_easy_cleanup(reused);
  curl_slist_free_all(raw_headers);
  rest_cleanup();
  stopService(service);
  return 0;
}
