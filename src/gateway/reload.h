// SIGHUP: the settings file read again while the gateway runs. What can change while running does so now
// (the broker link with a new connection, the cloud's credentials at the next log-in, the clock, the queue's
// flushes, the metrics file); what needs a restart keeps its running value, and the log names it. A file that
// cannot be used is refused with its reason, and everything stays as it was. The service manager is told
// RELOADING=1, then READY=1.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "backlog.h"
#include "clock.h"
#include "mqtt_link.h"
#include "settings.h"

namespace skyrelay {

// What a reload may change in the running gateway.
struct Running {
  Settings& settings;
  Backlog* backlog;  // null when readings are not kept
  TrustedClock& clock;
  std::unique_ptr<MqttLink>& broker;
  MqttLink::MessageCallback onMessage;  // the new broker link's, as the first one's
};

void reloadSettings(const Running& running);

// How often the settings ask the reading queue to be flushed; none: at every pass.
std::optional<std::chrono::steady_clock::duration> syncPeriod(const Settings& settings);

}  // namespace skyrelay
