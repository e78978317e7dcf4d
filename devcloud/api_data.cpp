// Measurements: submission, retrieval, the advanced inquiry and aggregated reports.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "api.h"
#include "metrics.h"

namespace devcloud {
namespace {

// One reading, either taken from a request by submitData or read back by loadWindow. Both fill it
// with a braced list in the order of these members, so a member added or moved here must be
// matched there and in the column list of loadWindow's query.
struct Measurement {
  std::string deviceId;
  std::string cid;
  long long ts = 0;
  std::string value;
  // Empty when the value's text does not read as a finite number. Such a reading is still stored
  // and counted, but it stays out of min, max, sum and average.
  std::optional<double> number;
  std::string location;    // JSON text or empty
  std::string attributes;  // JSON text or empty
};

// Devices and components of one account, for joining measurements with what they belong to.
struct AccountCatalog {
  // Ordered maps: the devices of an inquiry and the rows of an unsorted report come out in the
  // order of these ids, whatever order the points were read in.
  std::map<std::string, Json> devices;     // by device id
  std::map<std::string, Json> components;  // by cid
  std::map<std::string, std::string> deviceOfComponent;

  // Loads the account's devices and components whole. The handlers build it inside their store
  // read, next to loadWindow, so that points and the documents they are joined with come from one
  // read.
  AccountCatalog(Store& store, const std::string& accountId) {
    for (Json& device : store.listDocs("device", accountId)) {
      // The id is copied out as a string before the document is moved into the map, as the move
      // leaves nothing to read it from.
      const std::string id = *stringOf(cJSON_GetObjectItemCaseSensitive(device.get(), "deviceId"));
      devices.emplace(id, std::move(device));
    }
    for (const Row& row : store.query("SELECT id, parent, doc FROM docs WHERE kind='component' AND account_id=? "
                                      "ORDER BY rowid",
                                      {accountId})) {
      // The parent of a component's row is the id of its device. Both maps get their entry here,
      // so a cid found in components is also a key of deviceOfComponent; the queries below count
      // on that.
      deviceOfComponent[row.text(0)] = row.text(1);
      components.emplace(row.text(0), parseStored(row.text(2)));
    }
  }

  // A member that holds no text reads as the empty string, so answers show "" for a missing name
  // or gateway instead of failing.
  std::string text(const cJSON* document, const char* name) const {
    return stringOf(cJSON_GetObjectItemCaseSensitive(document, name)).value_or("");
  }

  // Every device of the account, for the queries that do not name devices themselves; their id
  // lists are applied later, by Selection::selects.
  std::vector<std::string> deviceIds() const {
    std::vector<std::string> ids;
    for (const auto& device : devices) ids.push_back(device.first);
    return ids;
  }
};

std::optional<double> numberOf(const std::string& text) {
  // An empty text needs its own test: strtod would convert nothing and leave the end pointer on
  // the terminating zero, and the text would pass as the number 0.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The whole text must be the number: "21.5" gives 21.5, while "21.5C" stops at the C and gives
  // nothing. "nan", "inf" and a text that overflows such as "1e999" are refused by the finite
  // test.
  if (*end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The window's measurements of the devices named, in time order; with receivedAfter, only those that the
// account's submissions after that one stored (submissions are numbered from 1). Those are few (what arrived
// since a poll), so they are found by their submission number, not by their time, which may lie anywhere in
// the window. A window is read device by device from the identity index, which leads with the device and
// then the time, and the parts are merged by time: an index of the account's points by time alone would be
// one more page for every submission to write.
std::vector<Measurement> loadWindow(Store& store, const std::string& accountId, const std::vector<std::string>& devices,
                                    long long from, long long to, long long receivedAfter = 0) {
  std::vector<Measurement> measurements;
  const std::string columns = "SELECT device_id, cid, ts, value, number, loc, attributes FROM measurements ";
  // The ids travel as one JSON array in a single parameter, which json_each unfolds in SQL. The
  // statement's text is therefore the same for one device or a thousand, and no id is pasted into
  // it.
  Json ids = newArray();
  for (const std::string& device : devices) cJSON_AddItemToArray(ids.get(), cJSON_CreateString(device.c_str()));
  const std::string idList = printJson(ids.get());
  const std::string named = "device_id IN (SELECT value FROM json_each(?)) ";
  // Both bounds of the window are included, and points of equal time follow in the order of their
  // ids. The two statements take their parameters in different orders: the submission number comes
  // before the id list in the first and is absent from the second. As submissions count from 1, a
  // receivedAfter of 0 leaves nothing out and takes the plain statement.
  const std::vector<Row> rows =
      receivedAfter > 0
          ? store.query(columns + "INDEXED BY measurements_by_receipt WHERE account_id=? AND received>? AND " + named +
                            "AND ts BETWEEN ? AND ? ORDER BY ts, id",
                        {accountId, receivedAfter, idList, from, to})
          : store.query(columns + "WHERE account_id=? AND " + named + "AND ts BETWEEN ? AND ? ORDER BY ts, id",
                        {accountId, idList, from, to});
  for (const Row& row : rows) {
    measurements.push_back(
        {row.text(0), row.text(1), row.integer(2), row.text(3), row.number(4), row.text(5), row.text(6)});
  }
  return measurements;
}

// A member that is absent and an empty array both give the empty set, which allowed() takes as no
// restriction.
std::set<std::string> idSet(const cJSON* body, const char* name) {
  const cJSON* array = optionalArray(body, name);
  auto values = array ? stringArray(array, name) : std::vector<std::string>{};
  return {values.begin(), values.end()};
}

bool allowed(const std::set<std::string>& filter, const std::string& value) {
  return filter.empty() || filter.count(value) > 0;
}

// A filter object {"name": ["value", ...], ...}, checked.
std::vector<std::pair<std::string, std::set<std::string>>> attributeFilters(const cJSON* body, const char* name) {
  // A list rather than a map: a name given twice stays as two filters, and both must pass. Without
  // the member the loop has nothing to walk and the empty list lets everything through.
  std::vector<std::pair<std::string, std::set<std::string>>> filters;
  const cJSON* object = optionalObject(body, name);
  const cJSON* member = nullptr;
  cJSON_ArrayForEach(member, object) {
    if (!cJSON_IsArray(member)) throw ApiError(400, std::string("Member \"") + name + "\" must hold arrays of strings");
    auto values = stringArray(member, name);
    // A name with an empty array is kept as a filter that accepts no value, so it selects nothing.
    // This differs from the id lists, where empty means no restriction.
    filters.emplace_back(member->string, std::set<std::string>(values.begin(), values.end()));
  }
  return filters;
}

// The values a device or component has for a filter name: tags, its own members, or a device attribute.
std::vector<std::string> propertyValues(const AccountCatalog& catalog, const cJSON* device, const cJSON* component,
                                        const std::string& name) {
  if (name == "Tags" || name == "tags") {
    return stringArray(cJSON_GetObjectItemCaseSensitive(device, "tags"), "tags");
  }
  // The flag says which document is read, true for the component and false for the device; the
  // text is the member's name there. "componentType" reads "type" of the component, "deviceName"
  // reads "name" of the device. These names win over a device attribute of the same name.
  static const std::map<std::string, std::pair<bool, const char*>> members = {
      {"deviceId", {false, "deviceId"}}, {"deviceName", {false, "name"}},   {"gatewayId", {false, "gatewayId"}},
      {"componentId", {true, "cid"}},    {"componentName", {true, "name"}}, {"componentType", {true, "type"}},
  };
  if (auto found = members.find(name); found != members.end()) {
    // A missing member yields one empty string here, so a filter that accepts "" finds devices
    // without a gateway. A missing attribute, below, yields no value at all and matches no filter.
    return {catalog.text(found->second.first ? component : device, found->second.second)};
  }
  auto value =
      stringOf(cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(device, "attributes"), name.c_str()));
  return value ? std::vector<std::string>{*value} : std::vector<std::string>{};
}

bool passesFilters(const std::vector<std::pair<std::string, std::set<std::string>>>& filters,
                   const std::function<std::vector<std::string>(const std::string&)>& valuesOf) {
  // Filters are joined by "and", the values within one by "or". With {"Tags": ["a", "b"],
  // "componentType": ["t"]}, a component of type t on a device tagged b passes, and one of type u
  // on the same device does not. A property without values fails its filter, since none_of is true
  // for an empty range.
  for (const auto& filter : filters) {
    const std::set<std::string>& accepted = filter.second;
    auto values = valuesOf(filter.first);
    if (std::none_of(values.begin(), values.end(), [&](const std::string& v) { return accepted.count(v) > 0; })) {
      return false;
    }
  }
  return true;
}

// What both query kinds select: a window, id lists and device/component attribute filters.
struct Selection {
  long long from = 0;
  long long to = 0;
  std::set<std::string> gatewayIds, deviceIds, componentIds;
  std::vector<std::pair<std::string, std::set<std::string>>> deviceFilters;

  bool selects(const AccountCatalog& catalog, const Measurement& measurement) const {
    auto device = catalog.devices.find(measurement.deviceId);
    auto component = catalog.components.find(measurement.cid);
    // Measurements whose device or component is not in the catalog are dropped. The handlers rely
    // on this when they later look up a component with at(), which would throw for an unknown cid.
    if (device == catalog.devices.end() || component == catalog.components.end()) return false;
    if (!allowed(deviceIds, measurement.deviceId) || !allowed(componentIds, measurement.cid) ||
        !allowed(gatewayIds, catalog.text(device->second.get(), "gatewayId"))) {
      return false;
    }
    return passesFilters(deviceFilters, [&](const std::string& name) {
      return propertyValues(catalog, device->second.get(), component->second.get(), name);
    });
  }
};

Selection readSelection(const cJSON* body, const char* filterMember) {
  Selection selection;
  // An absent bound counts as 0. A body with "from" 5 and no "to" is thus refused, as 5 is after
  // 0, and a body with neither bound selects just the time 0.
  selection.from = optionalInteger(body, "from").value_or(0);
  selection.to = optionalInteger(body, "to").value_or(0);
  if (selection.from > selection.to) throw ApiError(400, "\"from\" must not be after \"to\"");
  selection.gatewayIds = idSet(body, "gatewayIds");
  selection.deviceIds = idSet(body, "deviceIds");
  selection.componentIds = idSet(body, "componentIds");
  selection.deviceFilters = attributeFilters(body, filterMember);
  return selection;
}

// Sort criteria [{"field": "asc"|"desc"}], each field one of allowedFields.
std::vector<std::pair<std::string, bool>> sortCriteria(const cJSON* body, const std::set<std::string>& allowedFields) {
  // The order of the entries is their rank: a later field decides only between rows that the
  // earlier ones leave equal. The flag is true for descending.
  std::vector<std::pair<std::string, bool>> criteria;
  const cJSON* entry = nullptr;
  cJSON_ArrayForEach(entry, optionalArray(body, "sort")) {
    // The order of these tests matters: for an object the array size is its number of members, and
    // once that is known to be 1 there is a child to look at. The two lines after the check read
    // the child's name and text without testing again.
    if (!cJSON_IsObject(entry) || cJSON_GetArraySize(entry) != 1 || !cJSON_IsString(entry->child)) {
      throw ApiError(400, "Each \"sort\" entry must be one {\"field\":\"asc\"|\"desc\"}");
    }
    const std::string field = entry->child->string;
    const std::string order = entry->child->valuestring;
    if (!allowedFields.count(field)) throw ApiError(400, "Cannot sort by \"" + field + "\"");
    if (order != "asc" && order != "desc") throw ApiError(400, "A sort order is \"asc\" or \"desc\"");
    criteria.emplace_back(field, order == "desc");
  }
  return criteria;
}

long long nonNegative(const cJSON* body, const char* name) {
  // An absent member gives 0. The callers take that as no limit for "limit" and
  // "componentRowLimit", and as nothing skipped for "offset".
  const long long value = optionalInteger(body, name).value_or(0);
  if (value < 0) throw ApiError(400, std::string("Member \"") + name + "\" must not be negative");
  return value;
}

Json numberOrNull(std::optional<double> value) { return Json(value ? cJSON_CreateNumber(*value) : cJSON_CreateNull()); }

// A component whose catalog entry gives the data type "Number" takes only values that read as a number (the
// dashboard could never draw another, nor a rule compare it); one such value refuses the whole submission.
// Other data types, and types the catalog does not hold, take any text. A component the device does not have
// is left to the check that reports it. Called inside the submission's transaction.
void requireValuesOfTheirDataType(Store& store, const std::string& accountId, const std::string& deviceId,
                                  const std::vector<Measurement>& batch) {
  // Filled at the first reading of a component, so a batch of a hundred readings from one sensor
  // looks its documents up once. An entry without a name is remembered too and means that any text
  // is taken.
  std::map<std::string, std::optional<std::string>> numericName;  // cid -> its name when it takes numbers only
  for (const Measurement& m : batch) {
    auto known = numericName.find(m.cid);
    if (known == numericName.end()) {
      std::optional<std::string> name;
      const auto component = store.sharedDoc("component", accountId, m.cid);
      // A component that is unknown or sits on another device gives an empty document. No type is
      // found in it, so the reading passes here and submitData refuses it with the fitting
      // message.
      const Json parsed = component && component->parent == deviceId ? component->doc() : Json();
      const cJSON* doc = parsed.get();
      const std::optional<std::string> type = stringOf(cJSON_GetObjectItemCaseSensitive(doc, "type"));
      const auto entry = type ? store.sharedDoc("catalog", accountId, *type) : nullptr;
      if (entry && stringOf(cJSON_GetObjectItemCaseSensitive(entry->doc().get(), "dataType")) == "Number") {
        name = stringOf(cJSON_GetObjectItemCaseSensitive(doc, "name")).value_or(m.cid);
      }
      known = numericName.emplace(m.cid, std::move(name)).first;
    }
    // The test is on the text's meaning, not on its JSON type: the string "21.5" passes as the
    // number 21.5 does, because submitData derives both through numberOf.
    if (known->second && !m.number) {
      throw ApiError(400, "Component " + *known->second + " takes numbers (data type \"Number\"): \"" + m.value +
                              "\" is not one; nothing of this submission was stored");
    }
  }
}

}  // namespace

// The body is checked and turned into a batch before the transaction opens, so a malformed request
// never holds the store. What depends on stored data (membership, device, components, data types)
// is checked inside, together with the inserts it decides on.
void submitData(Call& call) {
  Json body = call.json();
  requireObject(body.get());
  const std::string& accountId = call.param("data_account_id");
  const std::string& deviceId = call.param("device_id");
  if (requiredString(body.get(), "accountId") != accountId) {
    throw ApiError(400, "Member \"accountId\" does not match the account of the URL");
  }
  // The time for readings that carry none of their own, in milliseconds. It is also the time
  // handed to the rules for the whole batch, even where single readings have other times.
  const long long batchTime = optionalInteger(body.get(), "on").value_or(nowMillis());
  const cJSON* data = requiredArray(body.get(), "data");
  if (cJSON_GetArraySize(data) == 0) throw ApiError(400, "Member \"data\" must not be empty");
  std::vector<Measurement> batch;
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, data) {
    requireObject(element);
    Measurement measurement{deviceId,
                            requiredId(element, "componentId"),
                            optionalInteger(element, "on").value_or(batchTime),
                            "",
                            std::nullopt,
                            "",
                            ""};
    const cJSON* value = cJSON_GetObjectItemCaseSensitive(element, "value");
    if (cJSON_IsString(value)) {
      measurement.value = value->valuestring;
    } else if (cJSON_IsNumber(value) && std::isfinite(value->valuedouble)) {
      // Numbers are kept as their printed text, so the table holds one form for both JSON types
      // and the line after the branches can derive the numeric column from it.
      measurement.value = printJson(value);
    } else if (cJSON_IsNumber(value)) {
      throw ApiError(400, "Member \"value\" is out of range");
    } else {
      throw ApiError(400, "Member \"value\" is required (a string or a number)");
    }
    measurement.number = numberOf(measurement.value);
    if (const cJSON* location = optionalArray(element, "loc")) {
      requireLocation(location, "loc");
      // Stored as text printed from the parsed tree, and left empty when the element has no
      // location. An empty text is written to the table as NULL further down.
      measurement.location = printJson(location);
    }
    if (const cJSON* attributes = optionalObject(element, "attributes")) {
      requireStringMembers(attributes, "attributes");
      measurement.attributes = printJson(attributes);
    }
    batch.push_back(std::move(measurement));
  }
  // Turns away a device token acting for another device before any transaction is opened. It
  // stands after the body's checks, so a malformed body is answered with 400 first.
  requireSelfDevice(call, deviceId);
  // Declared outside the transaction because the metrics call after it needs the final count.
  std::size_t newPoints = 0;
  call.store.transaction([&] {
    newPoints = 0;  // a transaction tried again counts again
    requireMember(call);
    // The documents come from the store's shared copies, which are read again after any change.
    if (!call.store.sharedDoc("device", accountId, deviceId)) throw ApiError(404, "No device " + deviceId);
    // The whole batch is tested before a submission number is drawn or a row inserted, so one
    // wrong value stops the submission before it has written anything.
    requireValuesOfTheirDataType(call.store, accountId, deviceId, batch);
    // Each submission of an account gets the next number, whatever the times of its readings, so a reader
    // can ask for what arrived since it last looked (a batch of late readings too).
    const long long received = call.store.nextSubmission(accountId);
    // Local to the transaction's body, so an attempt made again starts with an empty list and the
    // rules do not see a reading twice.
    std::vector<std::pair<std::string, std::string>> componentValues;
    for (const Measurement& m : batch) {
      const auto component = call.store.sharedDoc("component", accountId, m.cid);
      if (!component || component->parent != deviceId) {
        throw ApiError(400, "Component " + m.cid + " is not registered on device " + deviceId);
      }
      // A point is the same only when its time, value, location and attributes are all equal: a batch sent
      // again (its answer was lost, say) is stored once and reaches the rules once, while distinct values at
      // one time are all kept, in the order received, and each reaches the rules.
      const bool added =
          call.store.run(
              "INSERT INTO measurements(account_id, device_id, cid, ts, value, number, loc, attributes, received) "
              "VALUES(?,?,?,?,?,?,?,?,?) ON CONFLICT DO NOTHING",
              {accountId, deviceId, m.cid, m.ts, m.value, m.number ? SqlValue(*m.number) : SqlValue(nullptr),
               m.location.empty() ? SqlValue(nullptr) : SqlValue(m.location),
               m.attributes.empty() ? SqlValue(nullptr) : SqlValue(m.attributes), received}) == 1;
      // The insert reports one changed row for a new point and none for a point already stored. Of
      // three readings sent again with one new among them, just that one is counted and handed to
      // the rules.
      if (added) {
        componentValues.emplace_back(m.cid, m.value);
        ++newPoints;
      }
    }
    // Runs once for the batch and inside the transaction, after the points are in. A batch that
    // added nothing new skips it, so sending the same data again raises no alerts.
    if (!componentValues.empty()) evaluateRules(call, accountId, deviceId, componentValues, batchTime);
  });
  // Placed after the transaction, so attempts that were repeated or that threw leave no trace in
  // the figures.
  metrics::submissionStored(newPoints);
  Json answer = newObject();
  // Counts the readings received, including those already stored. A client that repeats a
  // submission because the answer was lost gets the same number as the first time.
  putNumber(answer.get(), "accepted", static_cast<double>(batch.size()));
  call.reply(201, answer.get());
}

void retrieveData(Call& call) {
  Json body = call.json();
  requireObject(body.get());
  const long long from = requiredInteger(body.get(), "from");
  const long long to = requiredInteger(body.get(), "to");
  if (from > to) throw ApiError(400, "\"from\" must not be after \"to\"");
  const cJSON* target = optionalObject(body.get(), "targetFilter");
  if (!target) throw ApiError(400, "Member \"targetFilter\" is required (an object)");
  const auto devices = stringArray(requiredArray(target, "deviceList"), "deviceList");
  if (devices.empty()) throw ApiError(400, "Member \"deviceList\" must not be empty");
  std::vector<std::string> metrics;
  const cJSON* metric = nullptr;
  cJSON_ArrayForEach(metric, requiredArray(body.get(), "metrics")) {
    requireObject(metric);
    metrics.push_back(requiredId(metric, "id"));
    const std::string op = optionalString(metric, "op").value_or("none");
    if (op != "none") throw ApiError(400, "Only the metric operation \"none\" is supported");
  }
  if (metrics.empty()) throw ApiError(400, "Member \"metrics\" must not be empty");
  // devcloud's own member, for its dashboard: only the points stored after the submission numbered so, and
  // the answer names the newest submission it covers ("lastReceived"), where the next such query starts.
  const std::optional<long long> receivedAfter = optionalInteger(body.get(), "receivedAfter");
  // An absent member and 0 select the same points, but just the given 0 puts "lastReceived" into
  // the answer. A poller can thus begin with 0, take everything, and go on from the number it is
  // told.
  if (receivedAfter && *receivedAfter < 0) throw ApiError(400, "Member \"receivedAfter\" must not be negative");
  // One foreign device in the list refuses the whole query of a device token, rather than leaving
  // that device out.
  for (const std::string& device : devices) requireSelfDevice(call, device);

  // Read beside the writer: a long window never holds up the submissions.
  Json answer = call.store.read([&] {
    requireMember(call);
    const std::string& accountId = call.param("data_account_id");
    AccountCatalog catalog(call.store, accountId);
    auto measurements = loadWindow(call.store, accountId, devices, from, to, receivedAfter.value_or(0));
    Json series = newArray();
    long long total = 0;
    for (const std::string& deviceId : devices) {
      for (const std::string& cid : metrics) {
        auto component = catalog.components.find(cid);
        // A pair whose component is unknown or belongs to another device is passed over without an
        // error. A component that matches but has no points in the window still gets its entry,
        // with an empty list. The lookup by cid cannot add a key, as the test before it has found
        // the component.
        if (component == catalog.components.end() || catalog.deviceOfComponent[cid] != deviceId) continue;
        Json points = newArray();
        // The measurements are in time order across all devices; picking one component's points
        // keeps that order.
        for (const Measurement& m : measurements) {
          if (m.deviceId != deviceId || m.cid != cid) continue;
          Json point = newObject();
          // JSON numbers are doubles here, which hold whole numbers exactly up to 2 to the power
          // 53, far beyond present times in milliseconds.
          putNumber(point.get(), "ts", static_cast<double>(m.ts));
          putString(point.get(), "value", m.value);
          // The array takes ownership of the node, so it is released from its Json; otherwise both
          // would free it. The same holds wherever a node is released into an array below.
          cJSON_AddItemToArray(points.get(), point.release());
          ++total;
        }
        Json entry = newObject();
        putString(entry.get(), "deviceId", deviceId);
        putString(entry.get(), "componentId", cid);
        putString(entry.get(), "componentName", catalog.text(component->second.get(), "name"));
        putString(entry.get(), "componentType", catalog.text(component->second.get(), "type"));
        put(entry.get(), "points", std::move(points));
        cJSON_AddItemToArray(series.get(), entry.release());
      }
    }
    Json result = newObject();
    putNumber(result.get(), "from", static_cast<double>(from));
    putNumber(result.get(), "to", static_cast<double>(to));
    putNumber(result.get(), "rowCount", static_cast<double>(total));
    put(result.get(), "series", std::move(series));
    if (receivedAfter) {
      // Asked within the same read as the points. Asked afterwards, it could name a submission
      // that arrived in between, and the next poll would start behind points nobody was given.
      putNumber(result.get(), "lastReceived", static_cast<double>(call.store.lastStoredSubmission(accountId)));
    }
    return result;
  });
  call.reply(200, answer.get());
}

void advancedInquiry(Call& call) {
  Json body = call.json();
  requireObject(body.get());
  const Selection selection = readSelection(body.get(), "devCompAttributeFilter");
  const auto measureFilters = attributeFilters(body.get(), "measurementAttributeFilter");
  const auto valueFilters = attributeFilters(body.get(), "valueFilter");
  for (const auto& filter : valueFilters) {
    // The callback that supplies values for this filter ignores the name and gives the measured
    // value, so any other name has to be refused here.
    if (filter.first != "value") throw ApiError(400, "\"valueFilter\" filters only on \"value\"");
  }
  const auto returned = [&] {
    const cJSON* array = optionalArray(body.get(), "returnedMeasureAttributes");
    return array ? stringArray(array, "returnedMeasureAttributes") : std::vector<std::string>{};
  }();
  const bool showLocation = optionalBool(body.get(), "showMeasureLocation").value_or(false);
  const bool countOnly = optionalBool(body.get(), "countOnly").value_or(false);
  // Applies to each component separately, not to the answer as a whole.
  const long long rowLimit = nonNegative(body.get(), "componentRowLimit");
  const auto sort = sortCriteria(body.get(), {"Timestamp", "timestamp", "Value", "value"});

  // Read beside the writer: a long window never holds up the submissions.
  Json answer = call.store.read([&] {
    requireMember(call);
    const std::string& accountId = call.param("data_account_id");
    AccountCatalog catalog(call.store, accountId);
    std::map<std::string, std::vector<Measurement>> byComponent;
    // Taken by non-const reference so that kept measurements can be moved out of the loaded list,
    // which lives until the loop ends.
    for (Measurement& m : loadWindow(call.store, accountId, catalog.deviceIds(), selection.from, selection.to)) {
      if (!selection.selects(catalog, m)) continue;
      // Parsed after the cheaper selection by ids and catalog, so text of points that are dropped
      // anyway is not parsed.
      Json attributes = m.attributes.empty() ? newObject() : parseStored(m.attributes);
      const bool kept =
          passesFilters(measureFilters,
                        [&](const std::string& name) {
                          auto value = stringOf(cJSON_GetObjectItemCaseSensitive(attributes.get(), name.c_str()));
                          return value ? std::vector<std::string>{*value} : std::vector<std::string>{};
                        }) &&
          passesFilters(valueFilters, [&](const std::string&) { return std::vector<std::string>{m.value}; });
      // The move must wait until both filter passes are done, as the second still reads the
      // measurement's value.
      if (kept) byComponent[m.cid].push_back(std::move(m));
    }
    long long rowCount = 0;
    std::map<std::string, Json> deviceEntries;
    for (auto& [cid, samples] : byComponent) {
      // Stable, so equal points, and all points when no sort is asked, stay in the time order they
      // were loaded in. A value that is not a number sorts as 0: the values 5, "on" and -3 in
      // descending order give 5, "on", -3.
      std::stable_sort(samples.begin(), samples.end(), [&](const Measurement& a, const Measurement& b) {
        for (const auto& [field, descending] : sort) {
          const bool byTime = field == "Timestamp" || field == "timestamp";
          const double left = byTime ? static_cast<double>(a.ts) : a.number.value_or(0);
          const double right = byTime ? static_cast<double>(b.ts) : b.number.value_or(0);
          if (left != right) return descending ? left > right : left < right;
        }
        return false;
      });
      // Cut after sorting, so the limit keeps the first in the requested order: "Value" descending
      // with a limit of 1 leaves the highest value. The count after it is of what remains:
      // components with 5 and 2 points under a limit of 3 add 3 and 2, together 5.
      if (rowLimit > 0 && static_cast<long long>(samples.size()) > rowLimit) samples.resize(rowLimit);
      rowCount += static_cast<long long>(samples.size());
      if (countOnly) continue;
      // The header and the rows are built by the same conditions in the same order: time, value,
      // the three coordinates if wanted, then the requested attributes. A column changed here must
      // change in the row loop too.
      Json header = newArray();
      for (const char* column : {"Timestamp", "Value"}) cJSON_AddItemToArray(header.get(), cJSON_CreateString(column));
      if (showLocation) {
        for (const char* column : {"Lat", "Lon", "Alt"}) cJSON_AddItemToArray(header.get(), cJSON_CreateString(column));
      }
      for (const std::string& name : returned) cJSON_AddItemToArray(header.get(), cJSON_CreateString(name.c_str()));
      Json rows = newArray();
      for (const Measurement& m : samples) {
        Json row = newArray();
        cJSON_AddItemToArray(row.get(), cJSON_CreateNumber(static_cast<double>(m.ts)));
        cJSON_AddItemToArray(row.get(), cJSON_CreateString(m.value.c_str()));
        if (showLocation) {
          Json location = m.location.empty() ? newArray() : parseStored(m.location);
          // Three cells are written whatever the location holds, with null for a coordinate it
          // lacks, so the attributes after them stay under their headings. Coordinates are
          // duplicated because the parsed location still owns its own nodes.
          for (int index = 0; index < 3; ++index) {
            const cJSON* coordinate = cJSON_GetArrayItem(location.get(), index);
            cJSON_AddItemToArray(row.get(), coordinate ? cJSON_Duplicate(coordinate, true) : cJSON_CreateNull());
          }
        }
        Json attributes = m.attributes.empty() ? newObject() : parseStored(m.attributes);
        for (const std::string& name : returned) {
          auto value = stringOf(cJSON_GetObjectItemCaseSensitive(attributes.get(), name.c_str()));
          // A measurement without the attribute gets null in its place, which keeps the later
          // columns aligned.
          cJSON_AddItemToArray(row.get(), value ? cJSON_CreateString(value->c_str()) : cJSON_CreateNull());
        }
        cJSON_AddItemToArray(rows.get(), row.release());
      }
      const cJSON* componentDoc = catalog.components.at(cid).get();
      Json component = newObject();
      putString(component.get(), "componentId", cid);
      putString(component.get(), "componentName", catalog.text(componentDoc, "name"));
      putString(component.get(), "componentType", catalog.text(componentDoc, "type"));
      put(component.get(), "samplesHeader", std::move(header));
      put(component.get(), "samples", std::move(rows));
      const std::string deviceId = catalog.deviceOfComponent.at(cid);
      Json& entry = deviceEntries[deviceId];
      // The map creates an empty entry at the first component of a device, which is then filled
      // once. Further components of the device find it ready and are just appended to its list.
      if (!entry) {
        const cJSON* deviceDoc = catalog.devices.at(deviceId).get();
        entry = newObject();
        putString(entry.get(), "deviceId", deviceId);
        putString(entry.get(), "deviceName", catalog.text(deviceDoc, "name"));
        putString(entry.get(), "gatewayId", catalog.text(deviceDoc, "gatewayId"));
        put(entry.get(), "components", newArray());
      }
      cJSON_AddItemToArray(cJSON_GetObjectItemCaseSensitive(entry.get(), "components"), component.release());
    }
    Json result = newObject();
    putString(result.get(), "msgType", "advancedDataInquiryResponse");
    putString(result.get(), "accountId", accountId);
    putNumber(result.get(), "startTimestamp", static_cast<double>(selection.from));
    putNumber(result.get(), "endTimestamp", static_cast<double>(selection.to));
    putNumber(result.get(), "rowCount", static_cast<double>(rowCount));
    if (!countOnly) {
      Json devices = newArray();
      for (auto& [id, entry] : deviceEntries) cJSON_AddItemToArray(devices.get(), entry.release());
      put(result.get(), "data", std::move(devices));
    }
    return result;
  });
  call.reply(200, answer.get());
}

void aggregatedReport(Call& call) {
  static const std::vector<std::string> kMethods = {"count", "min", "max", "average", "sum"};
  Json body = call.json();
  requireObject(body.get());
  const Selection selection = readSelection(body.get(), "filters");
  std::vector<std::string> methods = kMethods;
  if (const cJSON* requested = optionalArray(body.get(), "aggregationMethods")) {
    // An empty array means the same as none: all methods are reported, in the order of the list
    // above.
    if (cJSON_GetArraySize(requested) > 0) methods = stringArray(requested, "aggregationMethods");
    for (const std::string& method : methods) {
      if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) {
        throw ApiError(400, "Unknown aggregation method \"" + method + "\"");
      }
    }
  }
  const long long offset = nonNegative(body.get(), "offset");
  const long long limit = nonNegative(body.get(), "limit");
  const bool countOnly = optionalBool(body.get(), "countOnly").value_or(false);
  const std::string outputType = optionalString(body.get(), "outputType").value_or("json");
  if (outputType != "json") throw ApiError(400, "Only the output type \"json\" is supported");
  std::set<std::string> sortable(kMethods.begin(), kMethods.end());
  // Sorting accepts a method that was not requested. The rows then have no such member, so the
  // criterion decides nothing and the next one is used.
  sortable.insert({"deviceId", "componentId"});
  const auto sort = sortCriteria(body.get(), sortable);

  // Read beside the writer: a long window never holds up the submissions.
  Json answer = call.store.read([&] {
    requireMember(call);
    const std::string& accountId = call.param("data_account_id");
    AccountCatalog catalog(call.store, accountId);
    struct Totals {
      std::string deviceId;
      long long count = 0;
      // How many of the counted values were numbers; the average divides by this, not by the
      // count. The values "10", "on" and "20" give count 3, sum 30 and average 15.
      long long numeric = 0;
      // Infinity gives way to the first number seen, as does its negative for the maximum. Neither
      // start value reaches the answer, since both are reported only when there was a number.
      double min = std::numeric_limits<double>::infinity();
      double max = -std::numeric_limits<double>::infinity();
      double sum = 0;
    };
    std::map<std::string, Totals> totals;  // by cid
    for (const Measurement& m : loadWindow(call.store, accountId, catalog.deviceIds(), selection.from, selection.to)) {
      if (!selection.selects(catalog, m)) continue;
      Totals& t = totals[m.cid];
      t.deviceId = m.deviceId;
      ++t.count;
      if (!m.number) continue;
      ++t.numeric;
      t.min = std::min(t.min, *m.number);
      t.max = std::max(t.max, *m.number);
      t.sum += *m.number;
    }
    std::vector<Json> rows;
    // Components without a selected measurement have no totals and so no row; they are not listed
    // with a count of 0.
    for (const auto& [cid, t] : totals) {
      const cJSON* componentDoc = catalog.components.at(cid).get();
      const bool numeric = t.numeric > 0;
      Json row = newObject();
      putString(row.get(), "deviceId", t.deviceId);
      putString(row.get(), "componentId", cid);
      putString(row.get(), "componentName", catalog.text(componentDoc, "name"));
      putString(row.get(), "componentType", catalog.text(componentDoc, "type"));
      for (const std::string& method : methods) {
        std::optional<double> value;
        if (method == "count") value = static_cast<double>(t.count);
        if (method == "min" && numeric) value = t.min;
        if (method == "max" && numeric) value = t.max;
        if (method == "sum" && numeric) value = t.sum;
        if (method == "average" && numeric) value = t.sum / static_cast<double>(t.numeric);
        // A method without a result is written as null, so every row carries the same members. A
        // component that sent only text has a count, and null for the other methods.
        put(row.get(), method.c_str(), numberOrNull(value));
      }
      rows.push_back(std::move(row));
    }
    std::stable_sort(rows.begin(), rows.end(), [&](const Json& a, const Json& b) {
      for (const auto& [field, descending] : sort) {
        const cJSON* left = cJSON_GetObjectItemCaseSensitive(a.get(), field.c_str());
        const cJSON* right = cJSON_GetObjectItemCaseSensitive(b.get(), field.c_str());
        if (cJSON_IsString(left) && cJSON_IsString(right)) {
          // Ids are compared as text, byte by byte, so "d10" comes before "d9" in ascending order.
          const int order = std::string(left->valuestring).compare(right->valuestring);
          if (order != 0) return descending ? order > 0 : order < 0;
        } else if (cJSON_IsNumber(left) && cJSON_IsNumber(right) && left->valuedouble != right->valuedouble) {
          return descending ? left->valuedouble > right->valuedouble : left->valuedouble < right->valuedouble;
        }
      }
      return false;
    });
    Json result = newObject();
    putNumber(result.get(), "from", static_cast<double>(selection.from));
    putNumber(result.get(), "to", static_cast<double>(selection.to));
    // The number of all rows, before offset and limit are applied, so a caller reading page by
    // page knows how many there are in total.
    putNumber(result.get(), "rowCount", static_cast<double>(rows.size()));
    if (!countOnly) {
      Json data = newArray();
      // With 25 rows, an offset of 20 and a limit of 10, the indexes 20 to 24 are returned. An
      // offset past the end gives an empty array, and a limit of 0 runs to the last row.
      for (std::size_t index = static_cast<std::size_t>(offset);
           index < rows.size() && (limit == 0 || index < static_cast<std::size_t>(offset + limit)); ++index) {
        cJSON_AddItemToArray(data.get(), rows[index].release());
      }
      put(result.get(), "data", std::move(data));
    }
    return result;
  });
  call.reply(200, answer.get());
}

}  // namespace devcloud
