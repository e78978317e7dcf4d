// Devices and the board's sensor components, with the local cache of registered components
// ("sensor-list.json").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telora.h"

namespace telora {

// The description of a device for creation and update. Every text is a copy owned by the record.
struct DeviceCreationObj {
  OptionalText device_id;  // sent by creation only
  OptionalText gateway_id;
  OptionalText device_name;
  StringList tags;        // in the order added
  OptionalText latitude;  // location, each a JSON number as the caller wrote it
  OptionalText longitude;
  OptionalText height;        // optional
  KeyValueParams attributes;  // in the order added; names need not be unique
};

// A new record holding copies of the given texts, or null (reported) when memory runs out.
std::unique_ptr<DeviceCreationObj> createDeviceCreationObject(TextArg device_id, TextArg gateway_id,
                                                              TextArg device_name);
// Sets the location when latitude and longitude are both given (height only when given).
DeviceCreationObj* addLocInfo(DeviceCreationObj* createDeviceObj, TextArg latitude, TextArg longitude, TextArg height);
// Appends a tag; a missing text is ignored.
DeviceCreationObj* addTagInfo(DeviceCreationObj* createDeviceObj, TextArg tagName);
// Appends an attribute; a missing name or value is ignored.
DeviceCreationObj* addAttributesInfo(DeviceCreationObj* createDeviceObj, TextArg name, TextArg value);

// True when the board holds both its device id and its device token. Asks nobody.
bool isDeviceActivated();

// The REST operations below return the service's answer as an envelope owned by the caller, or nullopt
// (reported) when a precondition fails and nothing was sent.

// All devices of the user's account (user token).
std::optional<std::string> listAllDevices();
// This device, read with the device token.
std::optional<std::string> getMyDeviceInfo();
// One device by id (user token).
std::optional<std::string> getOneDeviceInfo(TextArg device_id);
// Creates the device; a "created" answer stores the new device id and clears the device token.
std::optional<std::string> createADevice(const DeviceCreationObj* createDeviceObj);
// Updates the device from the record (its device id is not sent).
std::optional<std::string> updateADevice(const DeviceCreationObj* createDeviceObj);
// Activates this device with an account's activation code; the answer's token and account are stored.
std::optional<std::string> activateADevice(TextArg activation_code);
// Activates the named device with the activation code alone (no user token); on success the device id,
// token and account are stored.
std::optional<std::string> activateADevice2(TextArg activation_code, TextArg device_id);
// Deletes a device by id (user token).
std::optional<std::string> deleteADevice(TextArg device_id);
// Tags used by the account's devices.
std::optional<std::string> listAllTagsForDevices();
// Attributes used by the account's devices.
std::optional<std::string> listAllAttributesForDevices();

// Registers a sensor as a component of this device (device token) and caches the answer.
std::optional<std::string> addComponent(TextArg cmp_name, TextArg cmp_type);
// Deletes a cached component by sensor name (user token); a 204 answer removes it from the cache.
std::optional<std::string> deleteComponent(TextArg sensor_name);

// One registered sensor component.
struct SensorComp {
  std::string cid;   // the component id, as the service confirmed it
  std::string name;  // the sensor's name, the lookup key (letter case counts)
  std::string type;  // the component type (a catalog entry)
};

// The cached components in registration order, the order of the cache file.
extern std::vector<SensorComp> sensorsList;

// Reloads the cache from the file; without a file the cache is empty and no file is created.
void parseComponentsList();
// Appends a component to the cache in memory only.
void cacheSensorList(std::string cid, std::string name, std::string type);
// Caches the component of a registration answer body: appended to the file's own list, then to memory.
void storeComponent(std::string_view response);
// True if a cached component has this name.
bool isSensorRegistered(TextArg name);
// The cid of the first cached component with this name, or nullopt.
OptionalText getSensorComponentId(TextArg name);
// Rewrites the cache file from the cache in memory. True when written.
bool storeSensorsFromList();
// Removes the first component with this name from memory and file; false if none matched or the file
// could not be rewritten (the cache then stays as it was).
bool removeSensorComponentFromCache(TextArg name);

namespace detail {
// The cache file's text for the components: the store layout of their list, written directly (each text up
// to its first zero byte, as a cJSON string holds it).
std::string sensorListText(const std::vector<SensorComp>& components);
}  // namespace detail

}  // namespace telora
