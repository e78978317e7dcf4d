// Requests per second of one small POST over loopback HTTPS:
//   library    the library's transport (one reused handle)
//   submit     submitData, one reading per call, through the whole request pattern
//   raw-reuse  plain libcurl with one reused handle (the keep-alive floor)
//   raw-fresh  plain libcurl with a fresh handle, connection and handshake per request
// and with a new connection and handshake per request ("Connection: close"), to show what trusting
// certificate authorities costs at each reconnect:
//   reconnect-ca      the library's transport trusting one CA file
//   reconnect-system  the library's transport trusting the system's bundle file (a copy with the
//                     test CA appended, as the test server's CA is in no system bundle)
//   reconnect-dir     plain libcurl with that bundle and the system's CA directory beside it, which
//                     switches libcurl's CA cache off, so the whole store is read again per reconnect
// and two roads of several requests against scripted answers, the library's calls beside plain libcurl
// sending the very same requests (method, target, header lines and body, as the library sent them once to
// a recording server in this process before the count):
//   login      getUserJwtToken: the token and its information, and the user token's store file
//   raw-login  the same two requests with plain libcurl
//   road       a fresh board's whole road: log-in, the user's first account, device creation, a renewed
//              activation code, activation, the sensor's catalog entry and device component, one reading
//              (nine requests and the store files they write), the calls the gateway makes
//   raw-road   the same nine requests with plain libcurl
// The server runs in a child process so that instruction counts (valgrind --tool=callgrind) measure the
// client alone.
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>


#include "account_management.h"
#include "authorization.h"
#include "authorization_token.h"
#include "component_catalog.h"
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

using telora::testing::Answer;

// Starts the server in a child process; it plays the script's answers `repeats` times over, in order
// (then 200 with "{}" to every request, as without a script).
Service startService(const std::vector<Answer>& script = {}, int repeats = 0) {
  int ready[2];
  int stop[2];
  if (::pipe(ready) != 0 || ::pipe(stop) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  std::fflush(stdout);  // the child must not print what the parent has yet to print
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    telora::testing::RecordingServer server;
    for (int i = 0; i < repeats; ++i) {
      for (const Answer& answer : script) {
        server.push(answer);
      }
    }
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

struct Rate {
  double per_second = 0;
  double cpu_us = 0;  // the client's CPU time per request
};

double cpuMicroseconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

Rate run(int count, const std::function<void()>& one) {
  one();  // the first request pays for the connection in every mode but raw-fresh
  const double cpu_start = cpuMicroseconds();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    one();
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return {count / elapsed.count(), (cpuMicroseconds() - cpu_start) / count};
}

// ---- the two roads ------------------------------------------------------------------------------

constexpr char kUser[] = "ann@example.com";
constexpr char kPassword[] = "a long test password";
constexpr char kTokenInfo[] =
    R"({"payload":{"exp":"1800000000","sub":"user-1","accounts":[{"id":"acc-1","name":"Lab","role":"admin"}]}})";

std::vector<Answer> loginAnswers() {
  return {Answer::json(200, R"({"token":"user-token"})"), Answer::json(200, kTokenInfo)};
}

std::vector<Answer> roadAnswers() {
  std::vector<Answer> answers = loginAnswers();
  answers.push_back(Answer::json(200, kTokenInfo));
  answers.push_back(Answer::json(201, R"({"status":"created","deviceId":"12-34-56-78-91-11"})"));
  answers.push_back(Answer::json(200, R"({"activationCode":"CODE-2"})"));
  answers.push_back(Answer::json(201, R"({"deviceToken":"device-token","domainId":"acc-1"})"));
  answers.push_back(Answer::json(201, R"({"id":"temperatura.v1.0","dimension":"temperatura","version":"1.0"})"));
  answers.push_back(Answer::json(201, R"({"cid":"cid-1","name":"temperatura","type":"temperatura.v1.0"})"));
  answers.push_back(Answer::json(201, "{}"));
  return answers;
}

void logIn() { telora::getUserJwtToken(kUser, kPassword); }

constexpr const char* kStoreFiles[] = {"authorization.json", "device_config.json", "sensor-list.json"};

// A board that holds nothing: no token, device or account in memory, no store file in the (current)
// store directory. Both roads start from it, so that its few system calls count on either side.
void forgetBoard() {
  using namespace telora;
  configurations.authorization_key.reset();
  configurations.authorization_key_expiry.reset();
  configurations.user_account_id.reset();
  configurations.device_id.reset();
  configurations.deviceToken.reset();
  configurations.data_account_id.reset();
  configurations.data_account_name.reset();
  sensorsList.clear();
  for (const char* file : kStoreFiles) {
    ::unlink(file);
  }
}

// What the gateway's library calls are on a board that holds nothing yet, up to its first reading.
void boardRoad() {
  using namespace telora;
  forgetBoard();
  getUserJwtToken(kUser, kPassword);
  storeDataAccountIdInfo();
  if (const auto device = createDeviceCreationObject("12-34-56-78-91-11", "00-00-00-00-31-00", "ostrel-vandik")) {
    createADevice(device.get());
  }
  renewActivationCode();
  activateADevice("CODE-2");
  if (const auto entry = createComponentCatalogObject("temperatura", "1.0", "sensor", "Number", "float",
                                                      "Degrees Celsius", "timeSeries")) {
    addMinValue(entry.get(), -150.0);
    addMaxValue(entry.get(), 150.0);
    addCommandString(entry.get(), std::nullopt);
    createAnComponentCatalog(entry.get());
  }
  addComponent("temperatura", "temperatura.v1.0");
  submitData("temperatura", "21");
}

// One request as the library sent it, ready for plain libcurl: the header lines libcurl writes itself
// (Host, Accept, Content-Length) left to it.
struct Replayed {
  std::string method;
  std::string target;
  std::optional<std::string> body;
  curl_slist* headers = nullptr;
};

std::vector<Replayed> capture(const std::function<void()>& road, const std::vector<Answer>& answers) {
  telora::testing::RecordingServer recorder;
  for (const Answer& answer : answers) {
    recorder.push(answer);
  }
  const telora::OptionalText host = telora::configurations.base_url;
  const telora::OptionalText ca_file = telora::configurations.ca_file;
  telora::configurations.base_url = recorder.host();
  telora::configurations.ca_file = recorder.caFile();
  road();
  telora::configurations.base_url = host;
  telora::configurations.ca_file = ca_file;
  std::vector<Replayed> requests;
  for (const telora::testing::RecordedRequest& request : recorder.requests()) {
    Replayed replayed;
    replayed.method = request.method;
    replayed.target = request.target;
    if (!request.header("Content-Length").empty()) {
      replayed.body = request.body;
    }
    for (const std::string& line : request.headers) {
      const std::string name = line.substr(0, line.find(':'));
      if (strcasecmp(name.c_str(), "Host") != 0 && strcasecmp(name.c_str(), "Accept") != 0 &&
          strcasecmp(name.c_str(), "Content-Length") != 0) {
        // The library's own lines have no space after the colon; libcurl sends them as given.
        replayed.headers = curl_slist_append(replayed.headers, line.c_str());
      }
    }
    requests.push_back(std::move(replayed));
  }
  return requests;
}

void replay(CURL* curl, const std::string& base, const std::string& ca_file, const std::vector<Replayed>& requests,
            bool from_nothing) {
  if (from_nothing) {
    forgetBoard();
  }
  for (const Replayed& request : requests) {
    const std::string url = base + request.target;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, request.headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    const bool get = request.method == "GET";
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, get || request.method == "POST" ? nullptr : request.method.c_str());
    if (request.body) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body->size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->c_str());
    } else {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    if (curl_easy_perform(curl) != CURLE_OK) {
      std::fprintf(stderr, "request failed\n");
      std::exit(1);
    }
  }
}

std::string readAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Points the library at the service with the shipped configuration's URL templates, its store in the
// directory (where config.json is written and read, as a board reads it at start).
void configureFromExample(const Service& service, const std::string& directory) {
  cJSON* config = cJSON_Parse(readAll(TELORA_CONFIG_EXAMPLE).c_str());
  if (config == nullptr) {
    std::fprintf(stderr, "cannot read %s\n", TELORA_CONFIG_EXAMPLE);
    std::exit(1);
  }
  cJSON_ReplaceItemInObject(config, "host", cJSON_CreateString(service.host.c_str()));
  cJSON_ReplaceItemInObject(config, "store_path", cJSON_CreateString((directory + "/").c_str()));
  cJSON_ReplaceItemInObject(config, "ca_file", cJSON_CreateString(service.ca_file.c_str()));
  char* text = cJSON_Print(config);
  {
    std::ofstream out(directory + "/config.json", std::ios::binary);
    out << text;
  }
  cJSON_free(text);
  cJSON_Delete(config);
  if (::chdir(directory.c_str()) != 0) {
    std::perror("chdir");
    std::exit(1);
  }
  telora::configurations = telora::Configurations{};  // nothing of the modes before
  telora::sensorsList.clear();
  for (const char* file : kStoreFiles) {
    std::remove((directory + "/" + file).c_str());
  }
  telora::telora_init();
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

  // The system bundle with the test CA appended, in a private directory removed at the end.
  char bundle_dir[] = "/tmp/telora-bench-XXXXXX";
  if (::mkdtemp(bundle_dir) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string bundle = std::string(bundle_dir) + "/bundle.pem";
  {
    std::ofstream out(bundle, std::ios::binary);
    out << readAll(detail::systemCaBundle()) << "\n" << readAll(service.ca_file);
  }

  curl_slist* raw_headers = curl_slist_append(nullptr, "Content-Type:application/json");
  raw_headers = curl_slist_append(raw_headers, "Authorization:Bearer device-token");
  HeaderList headers;
  appendHttpHeader(headers, HEADER_CONTENT_TYPE_NAME, HEADER_CONTENT_TYPE_JSON);
  appendHttpHeader(headers, HEADER_AUTHORIZATION, "Bearer device-token");
  HeaderList closing;
  appendHttpHeader(closing, HEADER_CONTENT_TYPE_NAME, HEADER_CONTENT_TYPE_JSON);
  appendHttpHeader(closing, HEADER_AUTHORIZATION, "Bearer device-token");
  appendHttpHeader(closing, "Connection", "close");
  curl_slist* raw_closing = curl_slist_append(nullptr, "Content-Type:application/json");
  raw_closing = curl_slist_append(raw_closing, "Authorization:Bearer device-token");
  raw_closing = curl_slist_append(raw_closing, "Connection:close");
  CURL* reused = curl_easy_init();
  CURL* reconnecting = curl_easy_init();
  const auto reconnect = [&](const std::string& ca_file) {
    configurations.ca_file = ca_file;
    HttpResponse response;
    if (doHttpPost(url, closing.get(), kBody, &response) != 0 || response.code != 200) {
      std::fprintf(stderr, "request failed\n");
      std::exit(1);
    }
  };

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
      {"reconnect-ca", [&] { reconnect(service.ca_file); }},
      {"reconnect-system", [&] { reconnect(bundle); }},
      {"reconnect-dir",
       [&] {
         curl_easy_reset(reconnecting);
         curl_easy_setopt(reconnecting, CURLOPT_CAPATH, "/etc/ssl/certs");
         rawPost(reconnecting, url, bundle, raw_closing);
       }},
  };
  // In a full run the modes that connect per request do fewer requests.
  const std::map<std::string, int> divisors = {
      {"raw-fresh", 10}, {"reconnect-ca", 10}, {"reconnect-system", 10}, {"reconnect-dir", 50}};
  std::map<std::string, Rate> rates;
  for (const auto& [name, one] : modes) {
    if (mode == "all" || mode == name) {
      const auto divisor = divisors.find(name);
      const int n = mode == "all" && divisor != divisors.end() ? std::max(count / divisor->second, 1) : count;
      rates[name] = run(n, one);
      std::printf("%-16s %10.0f requests/s %10.0f us client CPU per request\n", name.c_str(), rates[name].per_second,
                  rates[name].cpu_us);
    }
  }
  if (rates.count("library") && rates.count("raw-fresh")) {
    std::printf("reused connection is %.1fx faster than a fresh handle per request\n",
                rates["library"].per_second / rates["raw-fresh"].per_second);
  }
  if (rates.count("library") && rates.count("raw-reuse")) {
    std::printf("library transport runs at %.2fx the rate of raw keep-alive libcurl\n",
                rates["library"].per_second / rates["raw-reuse"].per_second);
  }
  if (rates.count("reconnect-ca") && rates.count("reconnect-system")) {
    std::printf("a reconnect with the system bundle takes %.2fx the time and %.2fx the CPU of one with one CA file\n",
                rates["reconnect-ca"].per_second / rates["reconnect-system"].per_second,
                rates["reconnect-system"].cpu_us / rates["reconnect-ca"].cpu_us);
  }
  if (rates.count("reconnect-system") && rates.count("reconnect-dir")) {
    std::printf("a CA directory beside the bundle makes a reconnect %.1fx slower (%.1fx the CPU)\n",
                rates["reconnect-system"].per_second / rates["reconnect-dir"].per_second,
                rates["reconnect-dir"].cpu_us / rates["reconnect-system"].cpu_us);
  }

  // The roads, each against a server of its own that plays its answers once per road, with the shipped
  // configuration's URL templates and a store in the private directory.
  struct Road {
    std::function<void()> library;
    std::vector<Answer> (*answers)();
    bool from_nothing;  // whether each road starts from a board that holds nothing
  };
  const std::map<std::string, Road> roads = {{"login", {logIn, loginAnswers, false}},
                                             {"road", {boardRoad, roadAnswers, true}}};
  for (const auto& [name, road] : roads) {
    for (const bool raw : {false, true}) {
      const std::string label = raw ? "raw-" + name : name;
      if (mode != "all" && mode != label) {
        continue;
      }
      const std::vector<Answer> script = road.answers();
      const bool from_nothing = road.from_nothing;
      Service scripted = startService(script, count + 2);
      configureFromExample(scripted, bundle_dir);
      const std::vector<Replayed> requests = raw ? capture(road.library, script) : std::vector<Replayed>{};
      CURL* plain = curl_easy_init();
      const std::string base = "https://" + scripted.host;
      rates[label] = raw ? run(count, [&] { replay(plain, base, scripted.ca_file, requests, from_nothing); }) : run(count, road.library);
      std::printf("%-16s %10.0f roads/s    %10.0f us client CPU per road\n", label.c_str(), rates[label].per_second,
                  rates[label].cpu_us);
      curl_easy_cleanup(plain);
      for (const Replayed& request : requests) {
        curl_slist_free_all(request.headers);
      }
      stopService(scripted);
    }
    if (rates.count(name) && rates.count("raw-" + name)) {
      std::printf("%s takes %.2fx the client CPU of the same requests with plain libcurl\n", name.c_str(),
                  rates[name].cpu_us / rates["raw-" + name].cpu_us);
    }
  }
  std::remove((std::string(bundle_dir) + "/config.json").c_str());
  for (const char* file : kStoreFiles) {
    std::remove((std::string(bundle_dir) + "/" + file).c_str());
  }

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("client peak resident memory %ld KiB\n", usage.ru_maxrss);
  std::printf("client pid %d\n", static_cast<int>(::getpid()));

  curl_easy_cleanup(reused);
  curl_easy_cleanup(reconnecting);
  curl_slist_free_all(raw_headers);
  curl_slist_free_all(raw_closing);
  std::remove(bundle.c_str());
  ::rmdir(bundle_dir);
  rest_cleanup();
  stopService(service);
  return 0;
}
