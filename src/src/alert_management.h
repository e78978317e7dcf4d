// Alerts: what the service raised when a rule fired, and what a user does with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "telora.h"

namespace telora {

// The REST operations below (user token) return the service's answer as an envelope owned by the caller,
// or nullopt (reported) when a precondition fails and nothing was sent.

// The account's alerts.
std::optional<std::string> getListOfAlerts();
// One alert by id.
std::optional<std::string> getAlertInformation(TextArg alertId);
// Resets an alert (no body).
std::optional<std::string> resetAlert(TextArg alertId);
// Sets an alert's status; the status travels in the URL, so the template must have its {status_name}.
std::optional<std::string> updateAlertStatus(TextArg alertId, TextArg status_name);
// Adds a comment by a user at a time of the caller's unit.
std::optional<std::string> addCommentToAlert(TextArg alertId, TextArg user, std::int64_t timestamp, TextArg comment);

}  // namespace telora
