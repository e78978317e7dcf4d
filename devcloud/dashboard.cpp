#include "dashboard.h"

#include <httplib.h>

#include <fstream>
#include <iterator>
#include <string>

namespace devcloud {

namespace {

// The page may load scripts, styles, images and data from devcloud itself only: no inline script or style,
// no plug-ins, no other base for relative links, no framing by another page, and the log-in form can never
// be sent anywhere by the browser itself (the script posts it).
const char* const kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'none'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

// Where Debian's libjs-chart.js put Chart.js, found when the build was configured; empty when it was not.
const char* const kChartLibrary = TELORA_CHART_JS;

const char* contentTypeOf(const std::string& name) {
  const auto dot = name.rfind('.');
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (extension == "html") return "text/html; charset=utf-8";
  if (extension == "js") return "text/javascript; charset=utf-8";
  if (extension == "css") return "text/css; charset=utf-8";
  if (extension == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

void secure(httplib::Response& response) {
  response.set_header("Content-Security-Policy", kPolicy);
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("Referrer-Policy", "no-referrer");
  // The page is small and changes with devcloud; a browser asks again rather than keeping an old copy.
  response.set_header("Cache-Control", "no-cache");
}

void serveFile(const DashboardFile& file, httplib::Response& response) {
  secure(response);
  response.set_content(reinterpret_cast<const char*>(file.data), file.size, contentTypeOf(file.name));
}

}  // namespace

void addDashboardRoutes(httplib::Server& server) {
  for (std::size_t index = 0; index < kDashboardFileCount; ++index) {
    const DashboardFile& file = kDashboardFiles[index];
    const std::string name = file.name;
    const std::string path = name == "index.html" ? "/" : "/dashboard/" + name;
    // The paths are literal; a dot in a file name must not match any character.
    std::string pattern;
    for (char c : path) {
      if (c == '.') pattern += '\\';
      pattern += c;
    }
    server.Get(pattern, [&file](const httplib::Request&, httplib::Response& response) { serveFile(file, response); });
  }
  server.Get(R"(/dashboard/chart\.js)", [](const httplib::Request&, httplib::Response& response) {
    secure(response);
    std::ifstream in(kChartLibrary, std::ios::binary);
    std::string library;
    if (in) library.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!*kChartLibrary || (!in && !in.eof())) {
      response.status = 404;
      response.set_content("The charting library is not installed here (Debian package libjs-chart.js)\n",
                           "text/plain; charset=utf-8");
      return;
    }
    response.set_content(library, contentTypeOf("chart.js"));
  });
}

}  // namespace devcloud
