// The gateway's exit statuses: each way it can end has its own, so a service manager (and an operator reading
// `systemctl status`) can tell a failure from a finished run, and one that needs a person from one that may
// be gone at the next start. The manual page and the unit's restart rules follow this list.
#pragma once

namespace skyrelay::exit_status {

// SKYRELAY_PASSES passes made, or --help or --version answered.
inline constexpr int EXIT_DONE = 0;
// An argument it does not know.
inline constexpr int EXIT_USAGE = 1;
// The settings file was refused.
inline constexpr int EXIT_BAD_SETTINGS = 2;
// The library's configuration is missing or names no cloud host.
inline constexpr int EXIT_NO_LIBRARY_CONFIGURATION = 3;
// A store file of the library cannot be read, or its directory not written, by this user.
inline constexpr int EXIT_STORES_NOT_ACCESSIBLE = 4;
// The broker could not be reached or did not answer the log-in.
inline constexpr int EXIT_BROKER_UNREACHABLE = 5;
// The broker refused the log-in (user name, password, client certificate).
inline constexpr int EXIT_BROKER_REFUSED = 6;
// The broker's certificate could not be verified against "mqtt_cafile" (another CA, another name).
inline constexpr int EXIT_BROKER_NOT_VERIFIED = 7;
// Every attempt to connect the board to the cloud failed.
inline constexpr int EXIT_CLOUD_GAVE_UP = 8;
// The temperature sensor could not be registered in the cloud.
inline constexpr int EXIT_SENSOR_NOT_REGISTERED = 9;
// A device of the board could not be opened.
inline constexpr int EXIT_NO_DEVICE = 99;

}  // namespace skyrelay::exit_status
