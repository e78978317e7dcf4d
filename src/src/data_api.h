// Measurements: submitting readings as the device and reading them back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telora.h"

namespace telora {

// One retrieval request. The window is in seconds since 1970-01-01 00:00 UTC, whatever the names say.
struct RetrieveData {
  long long fromMillis = 0;
  long long toMillis = 0;
  StringList deviceList;   // device ids, in the order added
  StringList componentId;  // component ids, in the order added
};

// The current calendar time in whole seconds since 1970-01-01 00:00 UTC.
std::int64_t getCurrentTimeInSeconds();

// Submits one value of a cached sensor, stamped with the current time, as the device. Returns the
// envelope (owned by the caller) or nullopt (reported) when a precondition fails and nothing was sent.
std::optional<std::string> submitData(TextArg cname, TextArg value);
// As submitData, with a location (latitude, longitude and optional height, each a JSON number as written)
// when latitude and longitude are both given.
std::optional<std::string> submitDataWithLoc(TextArg cname, TextArg value, TextArg latitude, TextArg longitude,
                                             TextArg height);

// One reading of a batch: the sensor's name, the value text and the millisecond time it was taken.
struct Reading {
  std::string component;
  std::string value;
  std::int64_t time_ms = 0;
};
using ReadingList = std::vector<Reading>;

// As submitData, stamped with the given time in milliseconds instead of the current one, so a reading sent
// late (or again) keeps the time it was taken.
std::optional<std::string> submitDataAt(TextArg cname, TextArg value, std::int64_t time_ms);
// Submits several readings in one request, each with its own time, in list order; the body's outer "on"
// is the last reading's time. The same checks as submitData, for every reading: a sensor that is not
// cached refuses the whole batch, naming it. An empty list is refused.
std::optional<std::string> submitDataBatch(const ReadingList& readings);

// A new record for the window with both lists empty, or null (reported) when memory runs out.
std::unique_ptr<RetrieveData> createRetrieveDataObject(long long fromMillis, long long toMillis);
// Appends a device id; a missing id is ignored.
RetrieveData* addDeviceId(RetrieveData* retrieveObj, TextArg id);
// Appends a component id; a missing id is ignored.
RetrieveData* addSensorId(RetrieveData* retrieveObj, TextArg id);
// Appends the cached component id of a sensor; nothing for a sensor that is not cached.
RetrieveData* addSensorName(RetrieveData* retrieveObj, TextArg sensorName);
// Reads the measurements of the record's window, devices and components with the user token.
std::optional<std::string> retrieveData(const RetrieveData* retrieveObj);
// The same request with the device token.
std::optional<std::string> retrieveData2(const RetrieveData* retrieveObj);

}  // namespace telora
