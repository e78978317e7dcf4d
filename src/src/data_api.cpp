#include "data_api.h"

#include <new>

#include "device_management.h"
#include "util.h"

namespace telora {
namespace {

using detail::jsonQuoted;
using detail::reportError;

bool isNumberOrAbsent(TextArg text) { return !text || detail::isJsonNumberText(*text); }

// Seconds to the body's milliseconds; false when the product does not fit.
bool toMilliseconds(long long seconds, long long& milliseconds) {
  return !__builtin_mul_overflow(seconds, 1000LL, &milliseconds);
}

std::optional<std::string> retrieve(const RetrieveData* retrieveObj, OptionalText bearer) {
  if (!bearer) {
    return std::nullopt;
  }
  if (retrieveObj == nullptr || retrieveObj->deviceList.empty()) {
    reportError("retrieveData::Device ID cannot be NULL");
    return std::nullopt;
  }
  if (retrieveObj->componentId.empty()) {
    reportError("retrieveData::Component ID cannot be NULL");
    return std::nullopt;
  }
  long long from = 0;
  long long to = 0;
  if (!toMilliseconds(retrieveObj->fromMillis, from) || !toMilliseconds(retrieveObj->toMillis, to)) {
    reportError("retrieveData::Time window out of range");
    return std::nullopt;
  }
  std::string body =
      "{\"from\":" + std::to_string(from) + ",\"to\":" + std::to_string(to) + ",\"targetFilter\":{\"deviceList\":[";
  for (std::size_t i = 0; i < retrieveObj->deviceList.size(); ++i) {
    body += i > 0 ? "," : "";
    body += jsonQuoted(retrieveObj->deviceList[i]);
  }
  body += "]},\"metrics\":[";
  for (std::size_t i = 0; i < retrieveObj->componentId.size(); ++i) {
    body += i > 0 ? "," : "";
    body += "{\"id\":" + jsonQuoted(retrieveObj->componentId[i]) + ",\"op\":\"none\"}";
  }
  body += "]}";

  detail::Request request;
  request.operation = "retrieveData";
  request.method = detail::Method::Post;
  request.url_template = &Configurations::retrieve_data;
  request.bearer = std::move(bearer);
  request.body = std::move(body);
  return detail::perform(request);
}

}  // namespace

std::int64_t getCurrentTimeInSeconds() { return detail::nowMicroseconds() / 1000000; }

std::optional<std::string> submitData(TextArg cname, TextArg value) {
  // Name and value are checked before the token, so they are reported even on a board without one.
  if (!cname) {
    reportError("submitData::Component Name cannot be NULL");
    return std::nullopt;
  }
  if (!value) {
    reportError("submitData::Value cannot be NULL");
    return std::nullopt;
  }
  return submitDataWithLoc(cname, value, std::nullopt, std::nullopt, std::nullopt);
}

std::optional<std::string> submitDataWithLoc(TextArg cname, TextArg value, TextArg latitude, TextArg longitude,
                                             TextArg height) {
  detail::Request request;
  request.operation = "submitData";
  request.bearer = detail::deviceBearer("submitData");
  if (!request.bearer) {
    return std::nullopt;
  }
  if (!cname) {
    reportError("submitData::Component Name cannot be NULL");
    return std::nullopt;
  }
  const OptionalText cid = getSensorComponentId(cname);
  if (!cid) {
    reportError("submitData::Component is not registered");
    return std::nullopt;
  }
  if (!value) {
    reportError("submitData::Value cannot be NULL");
    return std::nullopt;
  }
  if (!configurations.data_account_id) {
    reportError("submitData::Account is NULL. Device appears to be unactivated");
    return std::nullopt;
  }
  const bool with_location = latitude && longitude;
  // Coordinates go into the body without quotes: only JSON numbers may.
  if (with_location && !(isNumberOrAbsent(latitude) && isNumberOrAbsent(longitude) && isNumberOrAbsent(height))) {
    reportError("submitData::Location must be JSON numbers");
    return std::nullopt;
  }
  const std::string on = std::to_string(getCurrentTimeInSeconds() * 1000);
  std::string body = "{\"on\":" + on + ",\"accountId\":" + jsonQuoted(*configurations.data_account_id) +
                     ",\"data\":[{\"componentId\":" + jsonQuoted(*cid) + ",\"on\":" + on;
  if (with_location) {
    body += ",\"loc\":[";
    body += *latitude;
    body += ",";
    body += *longitude;
    if (height) {
      body += ",";
      body += *height;
    }
    body += "]";
  }
  body += ",\"value\":" + jsonQuoted(*value) + "}]}";

  request.method = detail::Method::Post;
  request.url_template = &Configurations::submit_data;
  request.body = std::move(body);
  return detail::perform(request);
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
  if (retrieveObj != nullptr && id) {
    retrieveObj->deviceList.emplace_back(*id);
  }
  return retrieveObj;
}

RetrieveData* addSensorId(RetrieveData* retrieveObj, TextArg id) {
  if (retrieveObj != nullptr && id) {
    retrieveObj->componentId.emplace_back(*id);
  }
  return retrieveObj;
}

RetrieveData* addSensorName(RetrieveData* retrieveObj, TextArg sensorName) {
  return addSensorId(retrieveObj, getSensorComponentId(sensorName));
}

std::optional<std::string> retrieveData(const RetrieveData* retrieveObj) {
  return retrieve(retrieveObj, detail::userBearer("retrieveData"));
}

std::optional<std::string> retrieveData2(const RetrieveData* retrieveObj) {
  return retrieve(retrieveObj, detail::deviceBearer("retrieveData", "Device Token not available"));
}

}  // namespace telora
