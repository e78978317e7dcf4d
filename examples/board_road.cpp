// A board's road to the cloud, end to end: log in, take the user's first account for the board, create
// and activate the board as a device, register its temperature sensor, send readings from it and read
// them back. A second run finds everything in the stores and goes straight to the readings.
//
//   TELORA_PASSWORD=... board-road --user EMAIL --activation-code CODE [--device-id ID] [--readings N]
//                                  [--interval-ms MS]
// The password is read from the environment so that it never shows in a process list.
#include <cjson/cJSON.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "authorization.h"
#include "board/board.h"
#include "board/config.h"
#include "data_api.h"
#include "device_management.h"
#include "device_token.h"
#include "telora.h"

namespace {

// The registration check, the registration, the submitted readings and the final query share this
// name, so a changed name makes the next run register another sensor.
constexpr char kSensorName[] = "temperatura";
constexpr char kSensorType[] = "temperature.v1.0";

// The defaults hold for whatever the command line leaves out; the password comes from the
// environment alone.
struct Options {
  std::string user;
  std::string password;
  std::string activation_code;
  std::string device_id;
  int readings = 5;
  int interval_ms = 1000;
};

using JsonHolder = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// An absent envelope or invalid JSON gives an empty holder. cJSON's look-ups and type checks
// accept null, so callers can chain them and test only the final item.
JsonHolder parse(const std::optional<std::string>& envelope) {
  return JsonHolder(envelope ? cJSON_Parse(envelope->c_str()) : nullptr, cJSON_Delete);
}

// The HTTP status an envelope carries; 0 for no envelope or no answer.
int codeOf(const std::optional<std::string>& envelope) {
  // The holder needs a name that lives to the end of the function, because code points into its
  // tree.
  const JsonHolder parsed = parse(envelope);
  const cJSON* code = cJSON_GetObjectItem(parsed.get(), "code");
  return cJSON_IsNumber(code) ? code->valueint : 0;
}

// The result is false in every case, so a caller can report and give up in one return, or put the
// call after || as main does.
bool fail(const char* what, const std::optional<std::string>& envelope) {
  std::fprintf(stderr, "board-road: %s (%s)\n", what, envelope ? envelope->c_str() : "nothing sent");
  return false;
}

std::string hostName() {
  char name[256] = {};
  // The buffer starts zeroed and its last byte is withheld, so a name cut at 255 characters still
  // ends with a zero byte.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
    return "board";
  }
  return name;
}

bool parseOptions(int argc, char** argv, Options& options) {
  // Arguments are taken in pairs, option then value. A lone last argument is not looked at here;
  // the parity test after the loop catches it.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const char* value = argv[i + 1];
    if (option == "--user") {
      options.user = value;
    } else if (option == "--activation-code") {
      options.activation_code = value;
    } else if (option == "--device-id") {
      options.device_id = value;
    } else if (option == "--readings") {
      options.readings = std::atoi(value);
    } else if (option == "--interval-ms") {
      options.interval_ms = std::atoi(value);
    } else {
      return false;
    }
  }
  // The program name makes argc odd when the pairs are complete: two pairs give 5, while "--user
  // EMAIL --readings" gives 4 and is refused.
  if (argc % 2 == 0) {
    return false;
  }
  const char* password = std::getenv("TELORA_PASSWORD");
  options.password = password != nullptr ? password : "";
  if (options.device_id.empty()) {
    options.device_id = "board-" + hostName();
  }
  // The activation code is not required here, because a device that is already activated needs
  // none; createAndActivate asks for it.
  return !options.user.empty() && !options.password.empty() && options.readings >= 0 && options.interval_ms >= 0;
}

// A board that holds no account yet takes the first account of the logged-in user.
bool adoptFirstAccount() {
  const std::optional<std::string> info = telora::getUserJwtTokenInfo();
  const JsonHolder parsed = parse(info);
  // A missing level gives null, which passes through the remaining look-ups to the check below, so
  // an empty account list and a refused request end in the same message.
  const cJSON* payload = cJSON_GetObjectItem(cJSON_GetObjectItem(parsed.get(), "data"), "payload");
  const cJSON* first = cJSON_GetArrayItem(cJSON_GetObjectItem(payload, "accounts"), 0);
  const cJSON* id = cJSON_GetObjectItem(first, "id");
  const cJSON* name = cJSON_GetObjectItem(first, "name");
  if (!cJSON_IsString(id) || !cJSON_IsString(name)) {
    return fail("the user has no account for the board", info);
  }
  std::printf("account: %s (%s)\n", name->valuestring, id->valuestring);
  // The device id and token are passed as they stand, possibly absent, because the four values are
  // stored together. The id and name strings belong to parsed, which lives until the return.
  return telora::storeDeviceCredentials(telora::configurations.device_id, telora::configurations.deviceToken,
                                        id->valuestring, name->valuestring);
}

// Both steps judge success by what the library holds afterwards; the envelope only gives detail to
// the error message. A device id already held skips creation, so a run that stopped before
// activation can resume there.
bool createAndActivate(const Options& options) {
  if (!telora::configurations.device_id) {
    const auto device = telora::createDeviceCreationObject(options.device_id, options.device_id, "Sensor board");
    telora::addTagInfo(device.get(), "demo");
    const std::optional<std::string> created = telora::createADevice(device.get());
    if (!telora::configurations.device_id) {
      return fail("the device could not be created", created);
    }
    std::printf("device created: %s\n", telora::configurations.device_id->c_str());
  }
  // Asked only after creation, so a run without a code can still create the device before it
  // stops.
  if (options.activation_code.empty()) {
    std::fprintf(stderr, "board-road: the device is not activated and no --activation-code was given\n");
    return false;
  }
  const std::optional<std::string> activated = telora::activateADevice(options.activation_code);
  if (!telora::isDeviceActivated()) {
    return fail("the device could not be activated", activated);
  }
  std::printf("device activated\n");
  return true;
}

bool registerSensor() {
  const std::optional<std::string> added = telora::addComponent(kSensorName, kSensorType);
  // This check must stay ahead of the message below, which dereferences the component id.
  if (!telora::isSensorRegistered(kSensorName)) {
    return fail("the sensor could not be registered", added);
  }
  std::printf("sensor registered: %s -> %s\n", kSensorName, telora::getSensorComponentId(kSensorName)->c_str());
  return true;
}

bool sendReadings(const Options& options) {
  // The backend $TELORA_BOARD names ("simulated" for a try without the board), else the build's default.
  const board::BoardSettingsParse board_settings = board::parseBoardSettings(nullptr);
  if (!board_settings.config) {
    std::fprintf(stderr, "board-road: %s\n", board_settings.error.c_str());
    return 2;
  }
  const std::unique_ptr<board::Board> device_board = board::makeBoard(*board_settings.config);
  // The sensor is declared after the board that opened it, and so is destroyed before it.
  const auto sensor = board::openOrNull(
      [&] { return device_board->openTemperatureSensor(board::TEMPERATURE_ANALOG_PIN, board::TEMPERATURE_SCALE); });
  if (!sensor) {
    std::fprintf(stderr, "board-road: the temperature sensor could not be opened\n");
    return false;
  }
  // Taken before the first submission, so that the query's window starts no later than this run's
  // readings.
  const std::int64_t start = telora::getCurrentTimeInSeconds();
  int accepted = 0;
  for (int i = 0; i < options.readings; ++i) {
    const std::string value = std::to_string(sensor->value());
    const int code = codeOf(telora::submitData(kSensorName, value));
    // Only 201 counts as accepted. A code of 0, no usable answer, is printed as a cloud error and
    // the loop goes on.
    accepted += code == 201 ? 1 : 0;
    std::printf("reading %d: %s degrees -> %s (%d)\n", i + 1, value.c_str(), code == 201 ? "sent" : "cloud error",
                code);
    std::fflush(stdout);
    // The pause falls between readings only: 5 readings at 1000 ms wait 4 times.
    if (i + 1 < options.readings) {
      std::this_thread::sleep_for(std::chrono::milliseconds(options.interval_ms));
    }
  }
  // The window reaches one second past the present: with a start of 100 and a present time of 104
  // it runs from 100 to 105.
  const auto query = telora::createRetrieveDataObject(start, telora::getCurrentTimeInSeconds() + 1);
  telora::addSensorName(telora::addDeviceId(query.get(), telora::configurations.device_id), kSensorName);
  const std::optional<std::string> stored = telora::retrieveData(query.get());
  std::printf("stored in the cloud: %s\n", stored ? stored->c_str() : "(nothing)");
  // Only the accepted count decides; the data read back is printed but not judged. With 0 readings
  // asked for, 0 equals 0 and the result is true.
  return accepted == options.readings;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: TELORA_PASSWORD=... board-road --user EMAIL [--activation-code CODE] [--device-id ID]\n"
                 "                  [--readings N] [--interval-ms MS]\n");
    return 2;
  }
  telora::telora_init();
  const std::optional<std::string> login = telora::getUserJwtToken(options.user, options.password);
  // fail adds the message and yields false, so ok is simply whether the code was 200.
  bool ok = codeOf(login) == 200 || fail("the log-in was refused", login);
  if (ok) {
    std::printf("logged in as %s\n", options.user.c_str());
  }
  // Each step runs only if the earlier ones held and its result is not there yet. The order
  // matters: the account is stored before the device is created, and the sensor is registered on
  // an activated device.
  ok = ok && (telora::configurations.data_account_id || adoptFirstAccount());
  ok = ok && (telora::isDeviceActivated() || createAndActivate(options));
  ok = ok && (telora::isSensorRegistered(kSensorName) || registerSensor());
  ok = ok && sendReadings(options);
  // Failures travel through ok instead of returning early, so this clean-up runs after a failed
  // step too.
  telora::telora_cleanup();
  return ok ? 0 : 1;
}
