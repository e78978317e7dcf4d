// The gateway's side of the cloud: connecting the board (with retries), registering the temperature sensor,
// activating the device again when its credentials are gone, and the one road by which a reading reaches the
// library, taken by the sender thread and by the pass that sends its own reading alike.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "backlog.h"
#include "pace.h"
#include "screens.h"
#include "sender.h"
#include "settings.h"

namespace skyrelay {

// How many times the gateway tries to connect to the cloud before it gives up.
inline constexpr int LAST_CLOUD_ATTEMPT = 31;

// The one road of readings to the library: a reading on its own, with the millisecond time it was taken, or
// several in one request. True when the service answered 201.
bool submitReading(const QueuedReading& reading);
bool submitReadings(const std::vector<QueuedReading>& readings);

class Cloud {
 public:
  // The waits between steps are the pace's; every step shows on the screens.
  Cloud(const Settings& settings, Screens& screens, Pace pace) : settings_(settings), screens_(screens), pace_(pace) {}

  // The service's address as the library's configuration gives it.
  static std::string host();

  // Logs in, creates and activates the device: up to LAST_CLOUD_ATTEMPT attempts, 5 seconds apart, each on
  // the screen and in the service manager's status. False when it gave up or a stop was asked for.
  bool connect();

  // Registers the temperature sensor; on a refusal it says why on the screen and in the log.
  bool registerSensor();

  // True when the library holds the device's credentials, or got them again now.
  bool activated();

  // The pass's own delivery of its reading, stamped with the second it is sent: activated first. Why the
  // cloud refused it goes into `reasons`.
  Delivery sendNow(const std::string& component, const std::string& value, std::string& reasons);

  // The library as the sender calls it, on its thread. Why a send failed is kept for lastFailure().
  CloudCalls senderCalls();

  // Why the sender's latest request failed.
  std::string lastFailure();

 private:
  const Settings& settings_;
  Screens& screens_;
  Pace pace_;
  std::mutex failureMutex_;
  std::string lastFailure_;
  long reactivationAttempts_ = 0;  // since the credentials were found missing; on one thread at a time
};

}  // namespace skyrelay
