// The dashboard: a page at "/" that shows the boards, their readings and the alerts, built on the REST routes.
#pragma once

#include <cstddef>

namespace httplib {
class Server;
}

namespace devcloud {

// One page file built into the binary (see dashboard/embed.cmake).
struct DashboardFile {
  const char* name;  // file name under devcloud/dashboard/
  const unsigned char* data;
  std::size_t size;
};
extern const DashboardFile kDashboardFiles[];
extern const std::size_t kDashboardFileCount;

// Registers the page, its files and the charting library (read at each request from the file its package
// installs, so an upgraded package is served without a rebuild). Must come before any catch-all GET route.
void addDashboardRoutes(httplib::Server& server);

}  // namespace devcloud
