// devcloud's own figures for Prometheus, served at GET /metrics when it is started with --metrics: requests
// by route and status with their durations, submissions and points stored, open connections, the sizes of
// the store's commit groups and the database's size. The counters are kept whether or not they are served;
// each costs an atomic add or a short lock per request.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace devcloud::metrics {

// A request was answered: its route's name (or "dashboard", "metrics", "none"), status and time in seconds.
void requestAnswered(std::string_view route, int status, double seconds);
// A submission was stored, with this many points that were new.
void submissionStored(std::size_t newPoints);
// A commit group of this many writes was committed.
void groupCommitted(std::size_t writes);

// The figures now, in Prometheus' text format, with the connections open now as the server counts them;
// the database's files are those of `databasePath`.
std::string text(const std::string& databasePath, std::size_t openConnections);

}  // namespace devcloud::metrics
