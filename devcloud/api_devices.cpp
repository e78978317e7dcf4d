// Devices of an account, their activation and their components.
#include <map>
#include <set>

#include "api.h"
#include "crypto.h"

namespace devcloud {
namespace {

// Every handler here takes its account from the route through this, except activateDeviceWithCode,
// which finds the account from the code itself.
const std::string& accountOf(const Call& call) { return call.param("data_account_id"); }

// The device named by whichever device placeholder the route has.
const std::string& deviceOf(const Call& call) {
  // An empty "other_device_id" selects the fallback, so if both placeholders had a value this one
  // would win.
  const std::string& other = call.param("other_device_id");
  return other.empty() ? call.param("device_id") : other;
}

// A missing document becomes a 404 thrown out of the caller's transaction, so callers use the
// result without testing it. addComponent calls this for that check alone.
Json loadDevice(Call& call, const std::string& accountId, const std::string& deviceId) {
  auto device = call.store.getDoc("device", accountId, deviceId);
  if (!device) throw ApiError(404, "No device " + deviceId);
  return std::move(*device);
}

// The stored device with its components attached.
Json deviceView(Call& call, const std::string& accountId, Json device) {
  // The dereference relies on each stored device having a string "deviceId": newDevice writes it
  // and applyDeviceFields leaves it alone.
  const std::string deviceId = *stringOf(cJSON_GetObjectItemCaseSensitive(device.get(), "deviceId"));
  Json components = newArray();
  // release() hands each component to the array, which frees it together with the rest of the
  // view.
  for (Json& component : call.store.listDocs("component", accountId, deviceId)) {
    cJSON_AddItemToArray(components.get(), component.release());
  }
  put(device.get(), "components", std::move(components));
  // When the device was last heard of: the time of its newest reading, absent while it has sent none.
  auto newest =
      call.store.query("SELECT MAX(ts) FROM measurements WHERE account_id=? AND device_id=?", {accountId, deviceId});
  // MAX over no rows still yields one row, holding NULL, so the null test is what recognises a
  // device without readings.
  if (!newest.empty() && !newest[0].isNull(0)) {
    putNumber(device.get(), "lastSeen", static_cast<double>(newest[0].integer(0)));
  }
  return device;
}

// Copies the optional device members of a creation or update body into the stored device.
void applyDeviceFields(const cJSON* body, cJSON* device) {
  // A member missing from the body leaves the stored value alone, which lets creation and partial
  // update share this function. A body of {"name":"pump"} changes the name and keeps the gateway,
  // tags, location and attributes.
  for (const char* name : {"gatewayId", "name"}) {
    if (cJSON_GetObjectItemCaseSensitive(body, name)) setString(device, name, requiredId(body, name));
  }
  if (const cJSON* tags = optionalArray(body, "tags")) {
    // The returned vector is dropped: the call is there to check the elements before they are
    // stored, as listDeviceTags later reads them as strings.
    stringArray(tags, "tags");
    setCopy(device, "tags", tags);
  }
  if (const cJSON* location = optionalArray(body, "loc")) {
    requireLocation(location, "loc");
    setCopy(device, "loc", location);
  }
  if (const cJSON* attributes = optionalObject(body, "attributes")) {
    // listDeviceAttributes builds a std::string from each stored valuestring, which cJSON leaves
    // null for items that are not strings, so this check has to come before the copy.
    requireStringMembers(attributes, "attributes");
    setCopy(device, "attributes", attributes);
  }
}

// The gateway and the name start out equal to the device id. createDevice overwrites them from its
// body, while a device first seen through activation keeps them until an update.
Json newDevice(const std::string& accountId, const std::string& deviceId, const char* status) {
  Json device = newObject();
  putString(device.get(), "deviceId", deviceId);
  putString(device.get(), "gatewayId", deviceId);
  putString(device.get(), "name", deviceId);
  putString(device.get(), "status", status);
  put(device.get(), "tags", newArray());
  put(device.get(), "attributes", newObject());
  putString(device.get(), "domainId", accountId);
  putNumber(device.get(), "created", static_cast<double>(nowMillis()));
  return device;
}

// Checks the code against the account's current one, makes the device active (creating it when it is new),
// spends the code and answers the device's new token. Runs inside a transaction.
Json activate(Call& call, const std::string& accountId, const std::string& deviceId, const std::string& code) {
  auto rows = call.store.query("SELECT code_hash FROM accounts WHERE id=?", {accountId});
  const std::string digest = toHex(sha256(code));
  // An unknown account, an account without a current code and a wrong code get the same answer.
  // The order of the tests matters, because the row can be read only when there is one and its
  // text only when it is not NULL.
  if (rows.empty() || rows[0].isNull(0) || !constantTimeEqual(rows[0].text(0), digest)) {
    throw ApiError(400, "The activation code is not valid or has been used");
  }
  auto stored = call.store.getDoc("device", accountId, deviceId);
  // A known device changes in its status only, so its name, tags and other members survive a new
  // activation.
  if (stored) {
    setString(stored->get(), "status", "active");
    call.store.updateDoc("device", accountId, deviceId, stored->get());
  } else {
    // The temporary device lives until the end of the whole statement, so the pointer from get()
    // stays valid during the insert.
    call.store.insertDoc("device", accountId, deviceId, "", newDevice(accountId, deviceId, "active").get());
  }
  // A device holds one token at a time: activating again replaces the old one.
  call.store.run("DELETE FROM tokens WHERE kind='device' AND account_id=? AND device_id=?", {accountId, deviceId});
  // Clearing the hash is what makes a code work once: a second attempt finds NULL above and ends
  // in the 400.
  call.store.run("UPDATE accounts SET code=NULL, code_hash=NULL WHERE id=?", {accountId});
  // The token is issued after the DELETE, which matches on kind, account and device and would
  // otherwise cover the new token as well.
  const std::string token = issueToken(call, "device", "", accountId, deviceId, call.settings.deviceTokenSeconds);
  Json answer = newObject();
  putString(answer.get(), "deviceToken", token);
  putString(answer.get(), "domainId", accountId);
  putString(answer.get(), "deviceId", deviceId);
  return answer;
}

// Both activation handlers call this before opening their transaction, so a malformed body is
// refused without touching the store.
std::string activationCodeOf(const Call& call) {
  Json body = call.json();
  requireObject(body.get());
  return requiredString(body.get(), "activationCode");
}

}  // namespace

void listDevices(Call& call) {
  Json list = call.store.transaction([&] {
    requireMember(call);
    Json devices = newArray();
    for (Json& device : call.store.listDocs("device", accountOf(call))) {
      // Each view costs one component listing and one query for the newest reading, so an account
      // with 50 devices takes 100 reads on top of the device listing.
      cJSON_AddItemToArray(devices.get(), deviceView(call, accountOf(call), std::move(device)).release());
    }
    return devices;
  });
  call.reply(200, list.get());
}

void getDevice(Call& call) {
  Json device = call.store.transaction([&] {
    requireMember(call);
    requireSelfDevice(call, deviceOf(call));
    return deviceView(call, accountOf(call), loadDevice(call, accountOf(call), deviceOf(call)));
  });
  call.reply(200, device.get());
}

void createDevice(Call& call) {
  Json body = call.json();
  requireObject(body.get());
  const std::string deviceId = requiredId(body.get(), "deviceId");
  // applyDeviceFields treats both members as optional, so these two calls make them mandatory on
  // creation. Without them a missing name would silently become the device id.
  requiredId(body.get(), "gatewayId");
  requiredId(body.get(), "name");
  Json device = newDevice(accountOf(call), deviceId, "created");
  applyDeviceFields(body.get(), device.get());
  call.store.transaction([&] {
    requireMember(call);
    // A false result means the id is taken in this account, so no separate lookup is needed before
    // the insert.
    if (!call.store.insertDoc("device", accountOf(call), deviceId, "", device.get())) {
      throw ApiError(409, "Device " + deviceId + " exists already");
    }
  });
  // The answer is the document as stored, without the "components" and "lastSeen" members that
  // deviceView adds elsewhere.
  call.reply(201, device.get());
}

void updateDevice(Call& call) {
  Json body = call.json();
  requireObject(body.get());
  auto bodyId = optionalString(body.get(), "deviceId");
  // The URL decides which device changes. A "deviceId" in the body may repeat it but is not
  // applied, so a device cannot be renamed to another id this way.
  if (bodyId && *bodyId != deviceOf(call)) throw ApiError(400, "Member \"deviceId\" does not match the URL");
  Json device = call.store.transaction([&] {
    requireMember(call);
    Json stored = loadDevice(call, accountOf(call), deviceOf(call));
    applyDeviceFields(body.get(), stored.get());
    // Storing comes before deviceView, which adds components and "lastSeen" to the same object. In
    // the reverse order those derived members would be saved in the device document.
    call.store.updateDoc("device", accountOf(call), deviceOf(call), stored.get());
    return deviceView(call, accountOf(call), std::move(stored));
  });
  call.reply(200, device.get());
}

void activateDevice(Call& call) {
  const std::string code = activationCodeOf(call);
  Json answer = call.store.transaction([&] {
    requireMember(call);
    return activate(call, accountOf(call), deviceOf(call), code);
  });
  call.reply(201, answer.get());
}

void activateDeviceWithCode(Call& call) {
  const std::string code = activationCodeOf(call);
  Json answer = call.store.transaction([&] {
    // The route names no account, so the code's hash picks it, computed in the same way as in
    // activate. That function compares the hash again in the same transaction before spending the
    // code.
    auto rows = call.store.query("SELECT id FROM accounts WHERE code_hash=?", {toHex(sha256(code))});
    if (rows.empty()) throw ApiError(400, "The activation code is not valid or has been used");
    return activate(call, rows[0].text(0), call.param("deviceid"), code);
  });
  call.reply(201, answer.get());
}

void deleteDevice(Call& call) {
  call.store.transaction([&] {
    requireMember(call);
    const std::string& accountId = accountOf(call);
    const std::string& deviceId = deviceOf(call);
    // The device goes first, so an unknown id ends in a 404 before the deletes of its components,
    // readings and token are reached.
    if (!call.store.deleteDoc("device", accountId, deviceId)) throw ApiError(404, "No device " + deviceId);
    call.store.run("DELETE FROM docs WHERE kind='component' AND account_id=? AND parent=?", {accountId, deviceId});
    call.store.run("DELETE FROM measurements WHERE account_id=? AND device_id=?", {accountId, deviceId});
    call.store.run("DELETE FROM tokens WHERE kind='device' AND account_id=? AND device_id=?", {accountId, deviceId});
  });
  call.replyEmpty(204);
}

void addComponent(Call& call) {
  Json body = call.json();
  requireObject(body.get());
  Json component = newObject();
  // Only these three members are copied; anything else in the body is left out of the stored
  // component.
  for (const char* name : {"cid", "name", "type"}) putString(component.get(), name, requiredId(body.get(), name));
  const std::string cid = *stringOf(cJSON_GetObjectItemCaseSensitive(component.get(), "cid"));
  call.store.transaction([&] {
    requireMember(call);
    requireSelfDevice(call, deviceOf(call));
    // The result is dropped on purpose: a component must not be attached to a device that does not
    // exist.
    loadDevice(call, accountOf(call), deviceOf(call));
    if (!call.store.insertDoc("component", accountOf(call), cid, deviceOf(call), component.get())) {
      throw ApiError(409, "Component " + cid + " exists already");
    }
  });
  call.reply(201, component.get());
}

void deleteComponent(Call& call) {
  const std::string& cid = call.param("cid");
  call.store.transaction([&] {
    requireMember(call);
    // Matching the parent too means that a component of another device counts as not found, even
    // though its id exists in the account.
    if (call.store.run("DELETE FROM docs WHERE kind='component' AND account_id=? AND id=? AND parent=?",
                       {accountOf(call), cid, deviceOf(call)}) != 1) {
      throw ApiError(404, "No component " + cid + " on device " + deviceOf(call));
    }
    // Readings are matched by account and component id without the device. This runs only after
    // the row count above has shown that the component belonged to the named device.
    call.store.run("DELETE FROM measurements WHERE account_id=? AND cid=?", {accountOf(call), cid});
  });
  call.replyEmpty(204);
}

void listDeviceTags(Call& call) {
  Json list = call.store.transaction([&] {
    requireMember(call);
    // The set removes duplicates and sorts: devices tagged ["b","a"] and ["a"] give ["a","b"].
    std::set<std::string> tags;
    for (Json& device : call.store.listDocs("device", accountOf(call))) {
      for (const std::string& tag : stringArray(cJSON_GetObjectItemCaseSensitive(device.get(), "tags"), "tags")) {
        tags.insert(tag);
      }
    }
    Json result = newArray();
    for (const std::string& tag : tags) cJSON_AddItemToArray(result.get(), cJSON_CreateString(tag.c_str()));
    return result;
  });
  call.reply(200, list.get());
}

void listDeviceAttributes(Call& call) {
  Json result = call.store.transaction([&] {
    requireMember(call);
    // Maps each attribute name to its distinct values. Devices with {"room":"1"} and {"room":"2"}
    // give {"room":["1","2"]}, sorted by name and then by value.
    std::map<std::string, std::set<std::string>> attributes;
    for (Json& device : call.store.listDocs("device", accountOf(call))) {
      const cJSON* attribute = nullptr;
      // The loop runs zero times when a device has no "attributes" member, because the macro
      // accepts a null parent.
      cJSON_ArrayForEach(attribute, cJSON_GetObjectItemCaseSensitive(device.get(), "attributes")) {
        attributes[attribute->string].insert(attribute->valuestring);
      }
    }
    Json object = newObject();
    for (const auto& [name, values] : attributes) {
      Json list = newArray();
      for (const std::string& value : values) cJSON_AddItemToArray(list.get(), cJSON_CreateString(value.c_str()));
      put(object.get(), name.c_str(), std::move(list));
    }
    return object;
  });
  call.reply(200, result.get());
}

}  // namespace devcloud
