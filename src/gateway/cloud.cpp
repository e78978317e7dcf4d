/*
 * Connects the device to the cloud, registers its sensor and delivers readings, turning failures
 * into reasons for the log or the caller. sendNow and the callbacks from senderCalls both end in
 * submitReading or submitReadings, where created judges the answer. A log::Gather is opened before
 * a step that may fail, and because takes the reasons from it afterwards. lastFailure_ is shared
 * between threads under failureMutex_; reactivationAttempts_ has no lock and relies on activated
 * running on one thread at a time.
 */
#include "cloud.h"

#include <cjson/cJSON.h>
#include <systemd/sd-daemon.h>

#include <memory>

#include "data_api.h"
#include "device_management.h"
#include "log.h"
#include "manage_dash_iot.h"
#include "presence.h"
#include "stop_signals.h"
#include "telora.h"
#include "test_util.h"

namespace skyrelay {
namespace {

// The temperature sensor: its component name (also its catalog entry's name and the readings' MQTT topic)
// and its catalog entry.
constexpr const char* SENSOR_NAME = SENSOR_TOPIC;
constexpr char SENSOR_VERSION[] = "1.0";
constexpr char SENSOR_CATALOG_ID[] = "temperatura.v1.0";
constexpr char SENSOR_TYPE[] = "sensor";
constexpr char SENSOR_DATA_TYPE[] = "Number";
constexpr char SENSOR_FORMAT[] = "float";
constexpr char SENSOR_UNIT[] = "Degrees Celsius";
constexpr char SENSOR_DISPLAY[] = "timeSeries";

constexpr int HTTP_CREATED = 201;

// Takes the reasons out of the gather, so ask once for each failure. The fallback keeps the log
// line from ending in nothing.
std::string because(log::Gather& gather) {
  const std::string reasons = gather.take();
  return reasons.empty() ? "no reason given" : reasons;
}

// Whether the cloud took the readings (201). When it answered something else, its own words join the
// step's reasons: the status, and the "message" member of its answer where there is one. A request that got
// no answer has said why already.
bool created(const std::optional<std::string>& envelope) {
  if (checkResponseValue(envelope, HTTP_CREATED)) {
    return true;
  }
  // Freed on every return path. A missing envelope or text that is not JSON gives a null root,
  // which the cJSON lookups pass on as null, so the function ends at the check of the code.
  const std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(envelope ? cJSON_Parse(envelope->c_str()) : nullptr,
                                                             &cJSON_Delete);
  const cJSON* code = cJSON_GetObjectItem(root.get(), "code");
  if (!cJSON_IsNumber(code) || code->valueint == 0) {
    return false;
  }
  const cJSON* data = cJSON_GetObjectItem(root.get(), "data");
  // The message is optional: a 403 with "expired" gives "the cloud answered 403: expired", and
  // without a usable message the status stands alone.
  const cJSON* message = cJSON_IsObject(data) ? cJSON_GetObjectItem(data, "message") : nullptr;
  std::string answered = "the cloud answered " + std::to_string(code->valueint);
  if (cJSON_IsString(message) && message->valuestring[0] != '\0') {
    // The text comes from the server, so its control bytes are escaped before it joins the log.
    answered += ": " + escapeControlBytes(message->valuestring);
  }
  log::problem(answered);
  return false;
}

}  // namespace

bool submitReading(const QueuedReading& reading) {
  // The step lives until the function returns, so what created reports still falls within it.
  const log::Step step("sending the reading");
  return created(telora::submitDataAt(reading.component, reading.value, reading.time_ms));
}

// One request has one verdict: the whole list counts as taken or refused, while each reading keeps
// its own time.
bool submitReadings(const std::vector<QueuedReading>& readings) {
  const log::Step step("sending the readings");
  telora::ReadingList list;
  list.reserve(readings.size());
  for (const QueuedReading& queued : readings) {
    list.push_back({queued.component, queued.value, queued.time_ms});
  }
  return created(telora::submitDataBatch(list));
}

// Without a base URL only the protocol part is left.
std::string Cloud::host() {
  return std::string(telora::configurations.isSecure ? telora::HTTPS_PROTOCOL : telora::HTTP_PROTOCOL) +
         telora::configurations.base_url.value_or("");
}

// The loop ends in one of three ways: connected, last attempt used up, or stop asked for. With 31
// attempts there are 30 waits, 150 s in all at an unscaled pace.
bool Cloud::connect() {
  for (int attempt = 1;; ++attempt) {
    screens_.connecting(attempt);
    // The first argument 0 keeps the notification socket in the environment for later calls.
    // Outside a service manager the call does nothing.
    sd_notify(0, ("STATUS=connecting to the cloud, attempt " + std::to_string(attempt) + " of " +
                  std::to_string(LAST_CLOUD_ATTEMPT))
                     .c_str());
    {
      // The inner block ends the gather before the wait, so each attempt reports only its own
      // reasons.
      log::Gather gather;
      if (ConnectionCloud(settings_.cloudUser, settings_.cloudPassword, settings_.deviceId, settings_.gatewayId,
                          settings_.deviceName)) {
        log::info("connected to the cloud as " + settings_.cloudUser);
        return true;
      }
      log::warning("cloud attempt " + std::to_string(attempt) + " of " + std::to_string(LAST_CLOUD_ATTEMPT) +
                   " failed at " + host() + ": " + because(gather));
    }
    // Tested before the wait, so the last failure is reported at once.
    if (attempt >= LAST_CLOUD_ATTEMPT) {
      screens_.gaveUpConnecting();
      log::error("giving up after " + std::to_string(LAST_CLOUD_ATTEMPT) + " attempts to reach the cloud");
      return false;
    }
    sleepUnlessStopped(pace_.scaled(std::chrono::seconds(5)));
    // A stop leaves here without the give-up screen or the error line, since the cloud was not
    // given up on.
    if (stopping()) {
      return false;
    }
  }
}

// The pauses, 1 s after success and 10 s after a refusal, hold the result on the screen before the
// caller goes on.
bool Cloud::registerSensor() {
  int error = 0;
  log::Gather gather;
  const bool registered = AddSensorComponent(SENSOR_NAME, SENSOR_VERSION, SENSOR_CATALOG_ID, SENSOR_TYPE,
                                             SENSOR_DATA_TYPE, SENSOR_FORMAT, SENSOR_UNIT, SENSOR_DISPLAY, error);
  screens_.clear();
  if (registered) {
    screens_.sensorActive();
    sleepUnlessStopped(pace_.scaled(std::chrono::seconds(1)));
    return true;
  }
  // AddSensorComponent tells through error which part failed: 1 is the catalog entry, any other
  // value is reported as the device component.
  log::error(std::string("cannot register the sensor ") + SENSOR_NAME + " (" +
             (error == 1 ? "catalog entry" : "device component") + "): " + because(gather) + "; giving up");
  screens_.sensorRefused(error);
  sleepUnlessStopped(pace_.scaled(std::chrono::seconds(10)));
  return false;
}

bool Cloud::activated() {
  if (telora::isDeviceActivated()) {
    return true;
  }
  // Tried again with every reading while it fails: the first failure is said with its reason, the rest only
  // in the count when it succeeds.
  log::Gather gather;
  // The old value is tested and then raised, so only the first attempt of a spell warns here, and
  // afterwards the counter includes the present attempt. Two failures and then a success log
  // "after 3 attempts".
  if (reactivationAttempts_++ == 0) {
    log::warning("the library holds no device credentials: activating the device again");
  }
  if (checkDeviceActivated(settings_.deviceId)) {
    log::info("device re-activated" + (reactivationAttempts_ > 1
                                           ? " after " + std::to_string(reactivationAttempts_) + " attempts"
                                           : std::string()));
    // Back to zero, so that the next loss of credentials is announced afresh.
    reactivationAttempts_ = 0;
    return true;
  }
  const std::string reasons = because(gather);  // taken, so the attempts after the first stay quiet
  if (reactivationAttempts_ == 1) {
    log::warning("re-activation attempt 1 failed at " + host() + ": " + reasons + "; trying again with every reading");
  }
  return false;
}

// reasons is written only when the result is Refused; in the other cases the caller's text is left
// as it was.
Delivery Cloud::sendNow(const std::string& component, const std::string& value, std::string& reasons) {
  log::Gather gather;
  if (!activated()) {
    return Delivery::NotActivated;
  }
  QueuedReading reading;
  reading.component = component;
  reading.value = value;
  reading.time_ms = telora::getCurrentTimeInSeconds() * 1000;
  if (submitReading(reading)) {
    return Delivery::Accepted;
  }
  reasons = because(gather);
  return Delivery::Refused;
}

// Each reading goes with the millisecond time of its pass, so a copy sent again later is the same point.
CloudCalls Cloud::senderCalls() {
  // The submit call is an argument, so it has finished before this body runs and the gather
  // already holds its reasons. A success leaves lastFailure_ alone, so the text may belong to an
  // earlier request.
  const auto noted = [this](log::Gather& gather, bool sent) {
    if (!sent) {
      const std::lock_guard<std::mutex> lock(failureMutex_);
      lastFailure_ = because(gather);
    }
    return sent;
  };
  // The callbacks hold a pointer to this Cloud, which must outlive them.
  return {[this] { return activated(); },
          [noted](const QueuedReading& reading) {
            log::Gather gather;
            return noted(gather, submitReading(reading));
          },
          [noted](const std::vector<QueuedReading>& batch) {
            log::Gather gather;
            return noted(gather, submitReadings(batch));
          }};
}

// Returns a copy made under the lock, so a later failure on the sender's thread cannot change the
// text in the caller's hands.
std::string Cloud::lastFailure() {
  const std::lock_guard<std::mutex> lock(failureMutex_);
  return lastFailure_.empty() ? "no reason given" : lastFailure_;
}

}  // namespace skyrelay
