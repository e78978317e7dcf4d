#include "device_management.h"

#include <algorithm>
#include <new>

#include "device_token.h"
#include "json_holder.h"
#include "json_text.h"
#include "net_uuid.h"
#include "record_setters.h"
#include "report.h"
#include "request.h"
#include "store_file.h"
#include "util.h"

namespace telora {

std::vector<SensorComp> sensorsList;

namespace {

using detail::BodyWriter;
using detail::HeaderOrder;
using detail::JsonPtr;
using detail::Method;
using detail::Operation;
using detail::OperationCall;
using detail::reportError;
using detail::stringMember;
using detail::Token;

constexpr Operation kListAllDevices{"listAllDevices", Method::Get, &Configurations::list_all_devices};
constexpr Operation kGetMyDeviceInfo{"getMyDeviceInfo", Method::Get, &Configurations::get_my_device_info,
                                     Token::Device};
constexpr Operation kListAllTagsForDevices{"listAllTagsForDevices", Method::Get,
                                           &Configurations::list_all_tags_for_devices};
constexpr Operation kListAllAttributesForDevices{"listAllAttributesForDevices", Method::Get,
                                                 &Configurations::list_all_attributes_for_devices};
constexpr Operation kGetOneDeviceInfo{"getOneDeviceInfo", Method::Get, &Configurations::get_device_info};
constexpr Operation kDeleteADevice{"deleteADevice", Method::Delete, &Configurations::delete_a_device};
constexpr Operation kCreateADevice{"createADevice", Method::Post, &Configurations::create_a_device, Token::User,
                                   HeaderOrder::AuthorizationThenContentType};
constexpr Operation kUpdateADevice{"updateADevice", Method::Put, &Configurations::update_a_device};
constexpr Operation kActivateADevice{"activateADevice", Method::Put, &Configurations::activate_a_device};
// Both activations report under one name; this one needs no token.
constexpr Operation kActivateADevice2{"activateADevice", Method::Put, &Configurations::activate_a_device2, Token::None,
                                      HeaderOrder::ContentTypeOnly};
constexpr Operation kAddComponent{"addComponent", Method::Post, &Configurations::add_a_component, Token::Device};
constexpr Operation kDeleteComponent{"deleteComponent", Method::Delete, &Configurations::delete_a_component};

constexpr char kLocationNotNumbers[] = "Location must be JSON numbers";

// ---- devices ------------------------------------------------------------------------------------

// True when the record's location may go into a body: JSON numbers only, since they are written
// without quotes. A record without a complete location has nothing to check.
bool locationIsValid(const DeviceCreationObj& device) {
  return detail::isJsonLocation(device.latitude, device.longitude, device.height);
}

// The device body: identity members, then tags, location and attributes when present. Creation sends
// the device id; an update does not, and leaves out a gateway or name it was not given.
std::string deviceBody(const DeviceCreationObj& device, bool with_device_id) {
  BodyWriter body;
  body.beginObject();
  if (with_device_id) {
    body.member("deviceId", device.device_id);
  }
  body.member("gatewayId", device.gateway_id).member("name", device.device_name);
  if (!device.tags.empty()) {
    body.key("tags").textArray(device.tags);
  }
  // The coordinates were checked to be JSON numbers, so they go in as written.
  if (device.latitude && device.longitude) {
    body.key("loc").beginArray().raw(*device.latitude).raw(*device.longitude);
    if (device.height) {
      body.raw(*device.height);
    }
    body.endArray();
  }
  if (!device.attributes.empty()) {
    body.key("attributes").beginObject();
    for (const KeyValue& attribute : device.attributes) {
      body.key(attribute.name).text(attribute.value);
    }
    body.endObject();
  }
  return body.endObject().take();
}

std::string activationBody(std::string_view activation_code) {
  return BodyWriter().beginObject().member("activationCode", activation_code).endObject().take();
}

// The registration of a component under the id the board chose for it.
std::string componentBody(std::string_view cid, std::string_view name, std::string_view type) {
  return BodyWriter().beginObject().member("cid", cid).member("name", name).member("type", type).endObject().take();
}

// The component's name and type, checked under the name the component's registration had before.
bool componentGiven(TextArg cmp_name, TextArg cmp_type) {
  if (!cmp_name) {
    reportError("createAComponent::Component Name cannot be NULL");
    return false;
  }
  if (!cmp_type) {
    reportError("createAComponent::Component Type cannot be NULL");
    return false;
  }
  return true;
}

// The checks both activations share, before anything else.
bool activationMayProceed(TextArg activation_code) {
  if (configurations.deviceToken) {
    reportError("activateADevice::Device appears to be already activated. Could not proceed");
    return false;
  }
  if (!activation_code) {
    reportError("activateADevice::Activation Code cannot be NULL");
    return false;
  }
  return true;
}

// ---- sensor component cache ---------------------------------------------------------------------

std::string cachePath() { return detail::storeFilePath(SENSOR_LIST_FILE_NAME); }

cJSON* componentObject(const SensorComp& component) {
  cJSON* object = cJSON_CreateObject();
  cJSON_AddStringToObject(object, "cid", component.cid.c_str());
  cJSON_AddStringToObject(object, "name", component.name.c_str());
  cJSON_AddStringToObject(object, "type", component.type.c_str());
  return object;
}

// The element's cid, name and type, or nullopt with the name of the first that is missing or not a string.
std::optional<SensorComp> componentOf(const cJSON* element, const char** bad_member = nullptr) {
  SensorComp component;
  std::string SensorComp::*fields[] = {&SensorComp::cid, &SensorComp::name, &SensorComp::type};
  const char* names[] = {"cid", "name", "type"};
  for (int i = 0; i < 3; ++i) {
    OptionalText value = stringMember(element, names[i]);
    if (!value) {
      if (bad_member != nullptr) {
        *bad_member = names[i];
      }
      return std::nullopt;
    }
    component.*fields[i] = std::move(*value);
  }
  return component;
}

// True when parseComponentsList would load every element of the parsed file.
bool cacheLoadsWhole(const cJSON* root) {
  if (!isJsonArray(root)) {
    return false;
  }
  // What componentOf takes, looked at without copying the texts out.
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, root) {
    for (const char* name : {"cid", "name", "type"}) {
      if (!isJsonString(cJSON_GetObjectItem(element, name))) {
        return false;
      }
    }
  }
  return true;
}

// Writes the given components, in order, as the whole cache file: a list of components loads whole.
bool writeCache(const std::vector<SensorComp>& components) {
  return detail::writeStoreText(cachePath(), detail::sensorListText(components), cacheLoadsWhole, true);
}

std::vector<SensorComp>::iterator findByName(std::string_view name) {
  return std::find_if(sensorsList.begin(), sensorsList.end(),
                      [name](const SensorComp& component) { return component.name == name; });
}

// The components the cache file holds now, to be extended; null when the file holds something else
// (reported). An unreadable file gives an empty array, and elements the loader would stop on are left
// out: the writer moves the old file aside, so they stay there to be looked at.
JsonPtr cacheFileForAppend(const std::string& path) {
  const std::optional<std::string> text = detail::readWholeFile(path);
  if (!text) {
    return JsonPtr(cJSON_CreateArray());
  }
  JsonPtr existing = detail::parseOrReport(*text, "Error before: ");
  if (!existing) {
    return JsonPtr(cJSON_CreateArray());
  }
  if (!isJsonArray(existing.get())) {
    reportError("Invalid JSON format for %s file", path.c_str());
    existing.reset();
    return existing;
  }
  if (cacheLoadsWhole(existing.get())) {
    return existing;
  }
  JsonPtr loadable(cJSON_CreateArray());
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, existing.get()) {
    if (const std::optional<SensorComp> component = componentOf(element)) {
      cJSON_AddItemToArray(loadable.get(), componentObject(*component));
    }
  }
  return loadable;
}

}  // namespace

std::unique_ptr<DeviceCreationObj> createDeviceCreationObject(TextArg device_id, TextArg gateway_id,
                                                              TextArg device_name) {
  try {
    auto device = std::make_unique<DeviceCreationObj>();
    device->device_id = device_id;
    device->gateway_id = gateway_id;
    device->device_name = device_name;
    return device;
  } catch (const std::bad_alloc&) {
    reportError("createDeviceCreationObject::Could not allocate memory");
    return nullptr;
  }
}

DeviceCreationObj* addLocInfo(DeviceCreationObj* createDeviceObj, TextArg latitude, TextArg longitude, TextArg height) {
  if (createDeviceObj != nullptr && latitude && longitude) {
    createDeviceObj->latitude = latitude;
    createDeviceObj->longitude = longitude;
    if (height) {
      createDeviceObj->height = height;
    }
  }
  return createDeviceObj;
}

DeviceCreationObj* addTagInfo(DeviceCreationObj* createDeviceObj, TextArg tagName) {
  return detail::appendText(createDeviceObj, &DeviceCreationObj::tags, tagName);
}

DeviceCreationObj* addAttributesInfo(DeviceCreationObj* createDeviceObj, TextArg name, TextArg value) {
  addKeyValueParams(createDeviceObj != nullptr ? &createDeviceObj->attributes : nullptr, name, value);
  return createDeviceObj;
}

bool isDeviceActivated() { return configurations.device_id && configurations.deviceToken; }

std::optional<std::string> listAllDevices() { return OperationCall(kListAllDevices).send(); }

std::optional<std::string> getMyDeviceInfo() { return OperationCall(kGetMyDeviceInfo).send(); }

std::optional<std::string> listAllTagsForDevices() { return OperationCall(kListAllTagsForDevices).send(); }

std::optional<std::string> listAllAttributesForDevices() { return OperationCall(kListAllAttributesForDevices).send(); }

// A device named by the caller goes into the URL as "other_device_id".
std::optional<std::string> getOneDeviceInfo(TextArg device_id) {
  OperationCall call(kGetOneDeviceInfo);
  return call.id("other_device_id", device_id) ? call.send() : std::nullopt;
}

std::optional<std::string> deleteADevice(TextArg device_id) {
  OperationCall call(kDeleteADevice);
  return call.id("other_device_id", device_id) ? call.send() : std::nullopt;
}

std::optional<std::string> createADevice(const DeviceCreationObj* createDeviceObj) {
  OperationCall call(kCreateADevice);
  const DeviceCreationObj* device = createDeviceObj;
  if (!call.require(device != nullptr && device->device_id, "Device ID cannot be NULL") ||
      !call.require(device->gateway_id.has_value(), "Gateway ID cannot be NULL") ||
      !call.require(device->device_name.has_value(), "Device Name cannot be NULL") ||
      !call.require(locationIsValid(*device), kLocationNotNumbers)) {
    return std::nullopt;
  }
  return call.send(deviceBody(*device, true), [](const HttpResponse& response) {
    if (response.data) {
      storeDeviceID(*response.data);
    }
  });
}

std::optional<std::string> updateADevice(const DeviceCreationObj* createDeviceObj) {
  OperationCall call(kUpdateADevice);
  return call.require(createDeviceObj != nullptr, "Device object cannot be NULL") &&
                 call.require(locationIsValid(*createDeviceObj), kLocationNotNumbers)
             ? call.send(deviceBody(*createDeviceObj, false))
             : std::nullopt;
}

std::optional<std::string> activateADevice(TextArg activation_code) {
  if (!activationMayProceed(activation_code)) {
    return std::nullopt;
  }
  return OperationCall(kActivateADevice).send(activationBody(*activation_code), [](const HttpResponse& response) {
    if (response.data) {
      storeDeviceToken(*response.data);
    }
  });
}

std::optional<std::string> activateADevice2(TextArg activation_code, TextArg device_id) {
  if (!activationMayProceed(activation_code)) {
    return std::nullopt;
  }
  OperationCall call(kActivateADevice2);
  if (!call.id("deviceid", device_id)) {
    return std::nullopt;
  }
  const std::string id(*device_id);
  // The device id changes only together with a successful activation, so memory and file agree.
  return call.send(activationBody(*activation_code), [&id](const HttpResponse& response) {
    if (response.data) {
      detail::storeActivationAnswer(*response.data, id);
    }
  });
}

std::optional<std::string> addComponent(TextArg cmp_name, TextArg cmp_type) {
  OperationCall call(kAddComponent);
  if (!call.check([&] { return componentGiven(cmp_name, cmp_type); })) {
    return std::nullopt;
  }
  char cid[38];
  get_uuid_string(cid, sizeof cid);
  return call.send(componentBody(cid, *cmp_name, *cmp_type), [](const HttpResponse& response) {
    if (response.data) {
      storeComponent(*response.data);
    }
  });
}

std::optional<std::string> deleteComponent(TextArg sensor_name) {
  OperationCall call(kDeleteComponent);
  if (!call.require(sensor_name.has_value(), "Component Name cannot be NULL")) {
    return std::nullopt;
  }
  const std::string name(*sensor_name);
  // Without a cached cid the URL would keep its placeholder and could only name the wrong component.
  const OptionalText cid = getSensorComponentId(name);
  if (!call.require(cid.has_value(), "Component is not registered") || !call.id("cid", cid)) {
    return std::nullopt;
  }
  return call.send(std::nullopt, [&name](const HttpResponse& response) {
    if (response.code == 204) {
      removeSensorComponentFromCache(name);
    }
  });
}

void parseComponentsList() {
  sensorsList.clear();
  const std::string path = cachePath();
  std::string text;
  if (detail::readStoreFile(path, text) != detail::StoreLoad::Loaded) {
    return;
  }
  const JsonPtr root = detail::parseOrReport(text, "Error before: ");
  if (!root) {
    return;
  }
  if (!isJsonArray(root.get())) {
    reportError("Invalid JSON format for %s file", path.c_str());
    return;
  }
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, root.get()) {
    const char* bad_member = nullptr;
    std::optional<SensorComp> component = componentOf(element, &bad_member);
    if (!component) {
      reportError("Invalid JSON format for json property %s", bad_member);
      return;
    }
    cacheSensorList(std::move(component->cid), std::move(component->name), std::move(component->type));
  }
}

void cacheSensorList(std::string cid, std::string name, std::string type) {
  sensorsList.push_back({std::move(cid), std::move(name), std::move(type)});
}

void storeComponent(std::string_view response) {
  const std::optional<detail::AnswerMembers> answer =
      detail::AnswerMembers::of(response, "Ignoring invalid JSON response while token validation");
  if (!answer) {
    return;
  }
  OptionalText cid = answer->text("cid");
  OptionalText name = answer->text("name");
  OptionalText type = answer->text("type");
  if (!cid || !name || !type) {
    return;  // an error answer: nothing to cache
  }
  SensorComp component{std::move(*cid), std::move(*name), std::move(*type)};
  // The file is extended from its own content, so components it holds beyond memory stay in it.
  const std::string path = cachePath();
  if (!detail::pathExists(path)) {
    // A board's first component: nothing to extend, the new one is the whole list.
    std::vector<SensorComp> only;
    only.push_back(std::move(component));
    if (writeCache(only)) {
      sensorsList.push_back(std::move(only.front()));
    }
    return;
  }
  const JsonPtr components = cacheFileForAppend(path);
  if (!components) {
    return;
  }
  cJSON_AddItemToArray(components.get(), componentObject(component));
  if (!detail::writeStoreFile(path, components.get(), cacheLoadsWhole)) {
    return;
  }
  sensorsList.push_back(std::move(component));
}

bool isSensorRegistered(TextArg name) {
  if (!name) {
    reportError("isSensorRegistered::Component Name cannot be NULL");
    return false;
  }
  return findByName(*name) != sensorsList.end();
}

OptionalText getSensorComponentId(TextArg name) {
  if (!name) {
    reportError("getSensorComponentId::Component Name cannot be NULL");
    return std::nullopt;
  }
  const auto found = findByName(*name);
  if (found == sensorsList.end()) {
    return std::nullopt;
  }
  return found->cid;
}

bool storeSensorsFromList() { return writeCache(sensorsList); }

std::string detail::sensorListText(const std::vector<SensorComp>& components) {
  // What formatStoreLayout makes of the list's tree: the objects one after the other on the list's line,
  // their members one a line.
  const auto upToZero = [](const std::string& text) { return std::string_view(text.c_str()); };
  std::string text;
  text.reserve(2 + components.size() * 64);
  text += '[';
  for (std::size_t i = 0; i < components.size(); ++i) {
    const SensorComp& component = components[i];
    text += i == 0 ? "{\n    \"cid\": " : ", {\n    \"cid\": ";
    detail::appendQuoted(text, upToZero(component.cid));
    text += ",\n    \"name\": ";
    detail::appendQuoted(text, upToZero(component.name));
    text += ",\n    \"type\": ";
    detail::appendQuoted(text, upToZero(component.type));
    text += "\n  }";
  }
  text += ']';
  return text;
}

bool removeSensorComponentFromCache(TextArg name) {
  if (!name) {
    reportError("removeSensorComponentFromCache::Component Name cannot be NULL");
    return false;
  }
  const auto found = findByName(*name);
  if (found == sensorsList.end()) {
    return false;
  }
  // Memory changes only once the file does, so the two never disagree.
  std::vector<SensorComp> remaining;
  remaining.reserve(sensorsList.size() - 1);
  remaining.insert(remaining.end(), sensorsList.begin(), found);
  remaining.insert(remaining.end(), std::next(found), sensorsList.end());
  if (!writeCache(remaining)) {
    return false;
  }
  sensorsList = std::move(remaining);
  return true;
}

}  // namespace telora
