#include "data_api.h"

#include <new>

#include "device_management.h"
#include "json_text.h"
#include "microsecond_clock.h"
#include "record_setters.h"
#include "report.h"
#include "request.h"

namespace telora {
namespace {

using detail::Method;
using detail::Operation;
using detail::OperationCall;
using detail::reportError;
using detail::Token;

constexpr Operation kSubmitData{"submitData", Method::Post, &Configurations::submit_data, Token::Device};
constexpr Operation kRetrieveData{"retrieveData", Method::Post, &Configurations::retrieve_data};
// The device's own read of the readings reports under the same name.
constexpr Operation kRetrieveData2{"retrieveData",
                                   Method::Post,
                                   &Configurations::retrieve_data,
                                   Token::Device,
                                   detail::HeaderOrder::ContentTypeThenAuthorization,
                                   "Device Token not available"};

// Seconds to the body's milliseconds; false when the product does not fit.
bool toMilliseconds(long long seconds, long long& milliseconds) {
  return !__builtin_mul_overflow(seconds, 1000LL, &milliseconds);
}

// One reading about to be submitted. The texts are views into the caller's data.
struct Pending {
  std::string_view component;
  TextArg value;
  std::int64_t on;
  TextArg latitude;
  TextArg longitude;
  TextArg height;
};

bool hasLocation(const Pending& reading) { return reading.latitude && reading.longitude; }

// The submission body: the time, the account, then one entry per reading with its cached cid, its own
// time, its location when it has one, and its value as a quoted text.
std::string submissionBody(std::int64_t on, const std::vector<Pending>& readings, const StringList& cids) {
  detail::BodyWriter body;
  body.beginObject().numberMember("on", on).member("accountId", *configurations.data_account_id);
  body.key("data").beginArray();
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const Pending& reading = readings[i];
    body.beginObject().member("componentId", cids[i]).numberMember("on", reading.on);
    if (hasLocation(reading)) {
      body.key("loc").beginArray().raw(*reading.latitude).raw(*reading.longitude);
      if (reading.height) {
        body.raw(*reading.height);
      }
      body.endArray();
    }
    body.member("value", *reading.value).endObject();
  }
  return body.endArray().endObject().take();
}

// Every submission, of one reading or many: the checks in the order the service's clients know them,
// then one request whose outer "on" is the last reading's time. A sensor that is not cached refuses
// the whole batch; name_unknown names it in the message.
std::optional<std::string> submitReadings(OperationCall& call, const std::vector<Pending>& readings,
                                          bool name_unknown) {
  if (!call.require(!readings.empty(), "No readings to submit")) {
    return std::nullopt;
  }
  StringList cids;
  cids.reserve(readings.size());
  for (const Pending& reading : readings) {
    OptionalText cid = getSensorComponentId(reading.component);
    if (!cid) {
      call.require(false, name_unknown ? "Component is not registered: " + std::string(reading.component)
                                       : std::string("Component is not registered"));
      return std::nullopt;
    }
    if (!call.require(reading.value.has_value(), "Value cannot be NULL")) {
      return std::nullopt;
    }
    cids.push_back(std::move(*cid));
  }
  if (!call.require(configurations.data_account_id.has_value(), "Account is NULL. Device appears to be unactivated")) {
    return std::nullopt;
  }
  for (const Pending& reading : readings) {
    // Coordinates go into the body without quotes: only JSON numbers may.
    if (!call.require(detail::isJsonLocation(reading.latitude, reading.longitude, reading.height),
                      "Location must be JSON numbers")) {
      return std::nullopt;
    }
  }
  return call.send(submissionBody(readings.back().on, readings, cids));
}

// The readings of the record's devices and components in the window (milliseconds).
std::string retrievalBody(const RetrieveData& retrieveObj, long long from, long long to) {
  detail::BodyWriter body;
  body.beginObject().numberMember("from", from).numberMember("to", to);
  body.key("targetFilter").beginObject().key("deviceList").textArray(retrieveObj.deviceList).endObject();
  body.key("metrics").beginArray();
  for (const std::string& id : retrieveObj.componentId) {
    body.beginObject().member("id", id).member("op", "none").endObject();
  }
  return body.endArray().endObject().take();
}

// A submission's name and value, checked before the token so that they are reported even on a board
// without one; false after the message.
bool hasNameAndValue(TextArg cname, TextArg value) {
  if (!cname) {
    reportError("submitData::Component Name cannot be NULL");
    return false;
  }
  if (!value) {
    reportError("submitData::Value cannot be NULL");
    return false;
  }
  return true;
}

std::optional<std::string> retrieve(const Operation& operation, const RetrieveData* retrieveObj) {
  OperationCall call(operation);
  long long from = 0;
  long long to = 0;
  return call.require(retrieveObj != nullptr && !retrieveObj->deviceList.empty(), "Device ID cannot be NULL") &&
                 call.require(!retrieveObj->componentId.empty(), "Component ID cannot be NULL") &&
                 call.require(
                     toMilliseconds(retrieveObj->fromMillis, from) && toMilliseconds(retrieveObj->toMillis, to),
                     "Time window out of range")
             ? call.send(retrievalBody(*retrieveObj, from, to))
             : std::nullopt;
}

}  // namespace

std::int64_t getCurrentTimeInSeconds() { return detail::nowMicroseconds() / 1000000; }

std::optional<std::string> submitData(TextArg cname, TextArg value) {
  if (!hasNameAndValue(cname, value)) {
    return std::nullopt;
  }
  return submitDataWithLoc(cname, value, std::nullopt, std::nullopt, std::nullopt);
}

std::optional<std::string> submitDataWithLoc(TextArg cname, TextArg value, TextArg latitude, TextArg longitude,
                                             TextArg height) {
  OperationCall call(kSubmitData);
  if (!call.require(cname.has_value(), "Component Name cannot be NULL")) {
    return std::nullopt;
  }
  const std::int64_t on = getCurrentTimeInSeconds() * 1000;
  return submitReadings(call, {Pending{*cname, value, on, latitude, longitude, height}}, false);
}

std::unique_ptr<RetrieveData> createRetrieveDataObject(long long fromMillis, long long toMillis) {
  try {
    auto record = std::make_unique<RetrieveData>();
    record->fromMillis = fromMillis;
    record->toMillis = toMillis;
    return record;
  } catch (const std::bad_alloc&) {
    reportError("createRetrieveDataObject::Could not allocate memory");
    return nullptr;
  }
}

RetrieveData* addDeviceId(RetrieveData* retrieveObj, TextArg id) {
  return detail::appendText(retrieveObj, &RetrieveData::deviceList, id);
}

RetrieveData* addSensorId(RetrieveData* retrieveObj, TextArg id) {
  return detail::appendText(retrieveObj, &RetrieveData::componentId, id);
}

RetrieveData* addSensorName(RetrieveData* retrieveObj, TextArg sensorName) {
  return addSensorId(retrieveObj, getSensorComponentId(sensorName));
}

std::optional<std::string> retrieveData(const RetrieveData* retrieveObj) {
  return retrieve(kRetrieveData, retrieveObj);
}

std::optional<std::string> retrieveData2(const RetrieveData* retrieveObj) {
  return retrieve(kRetrieveData2, retrieveObj);
}

std::optional<std::string> submitDataAt(TextArg cname, TextArg value, std::int64_t time_ms) {
  if (!hasNameAndValue(cname, value)) {
    return std::nullopt;
  }
  OperationCall call(kSubmitData);
  return submitReadings(call, {Pending{*cname, value, time_ms, std::nullopt, std::nullopt, std::nullopt}}, false);
}

std::optional<std::string> submitDataBatch(const ReadingList& readings) {
  std::vector<Pending> pending;
  pending.reserve(readings.size());
  for (const Reading& reading : readings) {
    pending.push_back({reading.component, reading.value, reading.time_ms, std::nullopt, std::nullopt, std::nullopt});
  }
  OperationCall call(kSubmitData);
  return submitReadings(call, pending, true);
}

}  // namespace telora
