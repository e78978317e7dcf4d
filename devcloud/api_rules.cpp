// The component catalog, rules and the alerts that rules raise.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "api.h"
#include "crypto.h"

namespace devcloud {
namespace {

// The device handlers define a function of the same name; both sit in unnamed namespaces, so they
// do not clash at link time.
const std::string& accountOf(const Call& call) { return call.param("data_account_id"); }

// The two names serve different readers: kind selects the documents in the store, while what
// appears in the message, as in "No catalog entry x".
Json loadDoc(Call& call, const char* kind, const std::string& id, const char* what) {
  auto document = call.store.getDoc(kind, accountOf(call), id);
  if (!document) throw ApiError(404, std::string("No ") + what + " " + id);
  return std::move(*document);
}

// The membership check and the listing share one transaction, and the reply goes out after it has
// ended. Catalog entries, rules and alerts are listed through here as stored.
void replyList(Call& call, const char* kind) {
  Json list = call.store.transaction([&] {
    requireMember(call);
    Json items = newArray();
    for (Json& item : call.store.listDocs(kind, accountOf(call))) cJSON_AddItemToArray(items.get(), item.release());
    return items;
  });
  call.reply(200, list.get());
}

void replyOne(Call& call, const char* kind, const std::string& id, const char* what) {
  Json item = call.store.transaction([&] {
    requireMember(call);
    return loadDoc(call, kind, id, what);
  });
  call.reply(200, item.get());
}

// The length test keeps a prefix from matching: "Act" would otherwise equal "Active" over its
// three characters. Letter case is ignored, so "ACTIVE" does match.
bool sameWord(const std::string& a, const char* b) {
  return a.size() == std::strlen(b) && strncasecmp(a.c_str(), b, a.size()) == 0;
}

// Catalog members besides the name and version, checked and copied into the entry.
void applyCatalogFields(const cJSON* body, cJSON* entry, bool creating) {
  for (const char* name : {"type", "dataType", "format", "measureunit", "display"}) {
    // On creation all five members are demanded; on update only those present in the body are
    // checked and written.
    if (creating || cJSON_GetObjectItemCaseSensitive(body, name)) setString(entry, name, requiredId(body, name));
  }
  for (const char* name : {"min", "max"}) {
    if (auto value = optionalNumber(body, name)) {
      // cJSON objects can hold two members of the same name and a lookup finds the first, so the
      // old limit is removed before the new one is added.
      cJSON_DeleteItemFromObjectCaseSensitive(entry, name);
      putNumber(entry, name, *value);
    }
  }
  // The limits are read from the merged entry, not from the body. With a stored "max" of 10, an
  // update that sends only "min" 20 is refused here, before the caller writes the entry back.
  const cJSON* min = cJSON_GetObjectItemCaseSensitive(entry, "min");
  const cJSON* max = cJSON_GetObjectItemCaseSensitive(entry, "max");
  if (min && max && min->valuedouble > max->valuedouble) throw ApiError(400, "\"min\" must not exceed \"max\"");
  if (const cJSON* command = optionalObject(body, "command")) {
    optionalString(command, "commandString");
    const cJSON* parameter = nullptr;
    // An absent "parameters" array gives a null parent, for which the loop does nothing, so a
    // command may have no parameters.
    cJSON_ArrayForEach(parameter, optionalArray(command, "parameters")) {
      requireObject(parameter);
      requiredString(parameter, "name");
      requiredString(parameter, "values");
    }
    setCopy(entry, "command", command);
  }
}

enum class Comparison { Greater, GreaterOrEqual, Less, LessOrEqual, Equal, NotEqual, Between, NotBetween };

// The comparison a condition's operator names; nullopt for one devcloud does not know.
std::optional<Comparison> comparisonOf(const std::string& op) {
  // checkRuleBody uses this to refuse unknown operators and conditionHolds uses it to evaluate, so
  // both accept the same spellings. A new comparison needs an entry here and a case in compare.
  if (op == ">") return Comparison::Greater;
  if (op == ">=") return Comparison::GreaterOrEqual;
  if (op == "<") return Comparison::Less;
  if (op == "<=") return Comparison::LessOrEqual;
  if (op == "=" || op == "==" || sameWord(op, "Equal")) return Comparison::Equal;
  if (op == "!=" || sameWord(op, "Not Equal")) return Comparison::NotEqual;
  if (sameWord(op, "Between")) return Comparison::Between;
  if (sameWord(op, "Not Between")) return Comparison::NotBetween;
  return std::nullopt;
}

// Checks a rule body against the shape the rule builder produces.
void checkRuleBody(const cJSON* body) {
  // The values are not used; the calls only check the type of whichever members are present.
  for (const char* name : {"description", "priority", "type", "status", "resetType"}) optionalString(body, name);
  const cJSON* action = nullptr;
  cJSON_ArrayForEach(action, optionalArray(body, "actions")) {
    requireObject(action);
    optionalString(action, "type");
    if (const cJSON* target = optionalArray(action, "target")) stringArray(target, "target");
  }
  if (const cJSON* population = optionalObject(body, "population")) {
    // evaluateRules reads this list for each submission to pick devices, and an empty one means
    // that the rule applies to every device.
    if (const cJSON* ids = optionalArray(population, "ids")) stringArray(ids, "ids");
    const cJSON* attributes = cJSON_GetObjectItemCaseSensitive(population, "attributes");
    if (attributes && !cJSON_IsNull(attributes) && !cJSON_IsString(attributes)) {
      throw ApiError(400, "Member \"attributes\" must be a string or null");
    }
  }
  if (const cJSON* conditions = optionalObject(body, "conditions")) {
    // A rule with an operator that is not known here would be stored and never fire.
    const auto joiner = optionalString(conditions, "operator");
    if (joiner && !sameWord(*joiner, "AND") && !sameWord(*joiner, "OR")) {
      throw ApiError(400, "Unknown conditions operator \"" + *joiner + "\" (AND or OR)");
    }
    const cJSON* condition = nullptr;
    cJSON_ArrayForEach(condition, optionalArray(conditions, "values")) {
      requireObject(condition);
      // conditionCovers turns each of these values into a std::string without a test, which needs
      // them to be strings already.
      if (const cJSON* component = optionalObject(condition, "component")) requireStringMembers(component, "component");
      optionalString(condition, "type");
      const auto op = optionalString(condition, "operator");
      if (op && !comparisonOf(*op)) {
        throw ApiError(400, "Unknown condition operator \"" + *op +
                                "\" (>, >=, <, <=, =, ==, !=, Equal, Not Equal, Between or Not Between)");
      }
      // Limits are kept as text, as in ["10","20"], and conditionHolds parses them into numbers
      // when it evaluates the rule.
      if (const cJSON* values = optionalArray(condition, "values")) stringArray(values, "values");
    }
  }
}

// A rule document: the body's members plus id, status and times.
Json ruleDocument(const cJSON* body, const std::string& id, const std::string& owner, long long created) {
  // The body is copied whole, so members that checkRuleBody does not look at are stored and
  // returned too. The four members removed next belong to the server: values sent by a client are
  // discarded before the real ones are added, which also avoids duplicate names.
  Json rule = copyJson(body);
  for (const char* name : {"id", "owner", "created", "updated"})
    cJSON_DeleteItemFromObjectCaseSensitive(rule.get(), name);
  putString(rule.get(), "id", id);
  // A rule without a status is active from the start. createDraftRule sets "Draft" beforehand, so
  // this default does not touch it.
  if (!cJSON_GetObjectItemCaseSensitive(rule.get(), "status")) putString(rule.get(), "status", "Active");
  putString(rule.get(), "owner", owner);
  // The creation time comes from the caller, so an update can carry the stored one over, while
  // "updated" is the current time.
  putNumber(rule.get(), "created", static_cast<double>(created));
  putNumber(rule.get(), "updated", static_cast<double>(nowMillis()));
  return rule;
}

std::string ruleName(const cJSON* body) { return requiredId(body, "name"); }

bool compare(double value, Comparison comparison, const std::vector<double>& limits) {
  // Every case below reads the first limit, so a condition without a usable limit does not hold,
  // not even for NotEqual.
  if (limits.empty()) return false;
  switch (comparison) {
    case Comparison::Greater:
      return value > limits[0];
    case Comparison::GreaterOrEqual:
      return value >= limits[0];
    case Comparison::Less:
      return value < limits[0];
    case Comparison::LessOrEqual:
      return value <= limits[0];
    // Equality is exact, but on parsed numbers rather than text: "21.50" and "21.5" give the same
    // double and are equal.
    case Comparison::Equal:
      return value == limits[0];
    case Comparison::NotEqual:
      return value != limits[0];
    // Both ends count as inside. With limits 10 and 20, the values 10 and 20 are between and 20.1
    // is not. The first limit is taken as the lower one, and with a single limit neither Between
    // nor NotBetween holds.
    case Comparison::Between:
      return limits.size() >= 2 && value >= limits[0] && value <= limits[1];
    case Comparison::NotBetween:
      return limits.size() >= 2 && (value < limits[0] || value > limits[1]);
  }
  return false;
}

// True when the condition's component pairs describe this component (pairs of other names do not select).
bool conditionCovers(const cJSON* condition, const cJSON* component, const std::string& cid) {
  const cJSON* pair = nullptr;
  // Every recognised pair has to match. With {"cid":"c1","name":"temp"} a component c1 named "hum"
  // is rejected, while a condition without any "component" member covers all components.
  cJSON_ArrayForEach(pair, cJSON_GetObjectItemCaseSensitive(condition, "component")) {
    const std::string key = pair->string;
    const std::string value = pair->valuestring;
    if ((key == "cid" || key == "componentId") && value != cid) return false;
    if (key == "name" && value != stringOf(cJSON_GetObjectItemCaseSensitive(component, "name")).value_or("")) {
      return false;
    }
  }
  return true;
}

// Holds as soon as one submitted value of a covered component satisfies the comparison. Only the
// values passed in count; earlier readings are not consulted.
bool conditionHolds(Call& call, const cJSON* condition,
                    const std::vector<std::pair<std::string, std::string>>& componentValues) {
  std::vector<double> limits;
  const cJSON* limit = nullptr;
  cJSON_ArrayForEach(limit, cJSON_GetObjectItemCaseSensitive(condition, "values")) {
    char* end = nullptr;
    const double parsed = std::strtod(limit->valuestring, &end);
    // The whole text has to be a number: "12abc" stops at "a" and is left out. strtod also accepts
    // "nan" and "inf", which the finite test removes.
    if (*end == '\0' && std::isfinite(parsed)) limits.push_back(parsed);
  }
  const auto comparison = comparisonOf(stringOf(cJSON_GetObjectItemCaseSensitive(condition, "operator")).value_or(""));
  // A condition without an operator reads as an empty string here, which names no comparison, so
  // it does not hold.
  if (!comparison) return false;
  for (const auto& [cid, text] : componentValues) {
    auto component = call.store.getDoc("component", call.param("data_account_id"), cid);
    // The component document is needed because a condition may select by name while a reading
    // carries only the id. Values of unknown components are passed over.
    if (!component || !conditionCovers(condition, component->get(), cid)) continue;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // A reading that is text rather than a number satisfies no comparison, so "on" does not count
    // as different from 5.
    if (*end == '\0' && std::isfinite(value) && compare(value, *comparison, limits)) return true;
  }
  return false;
}

// Shared by reset, status change and commenting. Loading, changing and storing happen in one
// transaction, so the change works on the current alert, and if it throws the write is not
// reached. The status argument is the HTTP status of the reply, not the state of the alert.
void changeAlert(Call& call, const std::function<void(cJSON*)>& change, int status) {
  Json alert = call.store.transaction([&] {
    requireMember(call);
    Json stored = loadDoc(call, "alert", call.param("alert_id"), "alert");
    change(stored.get());
    // The copy is taken while the temporary number is still alive, which lasts until the end of
    // this statement. newAlert writes no "updated", so the first change adds it and later ones
    // replace it.
    setCopy(stored.get(), "updated", Json(cJSON_CreateNumber(static_cast<double>(nowMillis()))).get());
    call.store.updateDoc("alert", accountOf(call), call.param("alert_id"), stored.get());
    return stored;
  });
  call.reply(status, alert.get());
}

// The rule's name and priority are copied into the alert, so an existing alert keeps them when the
// rule is edited later.
Json newAlert(const std::string& ruleId, const std::string& ruleName, const std::string& priority,
              const std::string& deviceId) {
  Json alert = newObject();
  putString(alert.get(), "alertId", newId());
  putString(alert.get(), "ruleId", ruleId);
  putString(alert.get(), "ruleName", ruleName);
  putString(alert.get(), "priority", priority);
  putString(alert.get(), "deviceId", deviceId);
  putString(alert.get(), "status", "New");
  putNumber(alert.get(), "triggered", static_cast<double>(nowMillis()));
  // commentAlert appends to this array without creating it, so each alert has to start with one,
  // even if empty.
  put(alert.get(), "comments", newArray());
  return alert;
}

// The account is a parameter because evaluateRules receives it as an argument. The document is
// stored under the alert's own "alertId", the id by which the alert handlers look it up.
void storeAlert(Call& call, const std::string& accountId, const cJSON* alert) {
  call.store.insertDoc("alert", accountId, *stringOf(cJSON_GetObjectItemCaseSensitive(alert, "alertId")), "", alert);
}

}  // namespace

void listCatalog(Call& call) { replyList(call, "catalog"); }

void getCatalogEntry(Call& call) { replyOne(call, "catalog", call.param("cmp_catalog_id"), "catalog entry"); }

void createCatalogEntry(Call& call) {
  Json body = call.json();
  requireObject(body.get());
  const std::string dimension = requiredId(body.get(), "dimension");
  const std::string version = requiredId(body.get(), "version");
  // Components name their type by this id, as in "temperatura.v1.0".
  const std::string id = dimension + ".v" + version;
  Json entry = newObject();
  putString(entry.get(), "id", id);
  putString(entry.get(), "dimension", dimension);
  putString(entry.get(), "version", version);
  // The fields are checked before the transaction opens, so an invalid entry is refused without
  // touching the store.
  applyCatalogFields(body.get(), entry.get(), true);
  call.store.transaction([&] {
    requireMember(call);
    if (!call.store.insertDoc("catalog", accountOf(call), id, "", entry.get())) {
      throw ApiError(409, "The catalog entry " + id + " exists already");
    }
  });
  call.reply(201, entry.get());
}

void updateCatalogEntry(Call& call) {
  Json body = call.json();
  requireObject(body.get());
  const std::string& id = call.param("cmp_catalog_id");
  Json entry = call.store.transaction([&] {
    requireMember(call);
    Json stored = loadDoc(call, "catalog", id, "catalog entry");
    // The entry's id is built from these two members, so changing them would leave the id out of
    // step. Sending the stored value again is accepted.
    for (const char* name : {"dimension", "version"}) {
      auto given = optionalString(body.get(), name);
      if (given && given != stringOf(cJSON_GetObjectItemCaseSensitive(stored.get(), name))) {
        throw ApiError(400, std::string("Member \"") + name + "\" of a catalog entry cannot change");
      }
    }
    applyCatalogFields(body.get(), stored.get(), false);
    call.store.updateDoc("catalog", accountOf(call), id, stored.get());
    return stored;
  });
  call.reply(200, entry.get());
}

void createRule(Call& call) {
  Json body = call.json();
  requireObject(body.get());
  ruleName(body.get());
  checkRuleBody(body.get());
  // The id is generated here and any "id" in the body is discarded, so a client cannot choose it
  // or overwrite an existing rule through creation.
  Json rule = ruleDocument(body.get(), newId(), call.caller.userId, nowMillis());
  call.store.transaction([&] {
    requireMember(call);
    call.store.insertDoc("rule", accountOf(call), *stringOf(cJSON_GetObjectItemCaseSensitive(rule.get(), "id")), "",
                         rule.get());
  });
  call.reply(201, rule.get());
}

void updateRule(Call& call) {
  Json body = call.json();
  requireObject(body.get());
  ruleName(body.get());
  checkRuleBody(body.get());
  const std::string& id = call.param("rule_id");
  Json rule = call.store.transaction([&] {
    requireMember(call);
    Json stored = loadDoc(call, "rule", id, "rule");
    const cJSON* created = cJSON_GetObjectItemCaseSensitive(stored.get(), "created");
    // The body replaces the whole rule; only the id and creation time carry over, and the owner
    // becomes the caller making the update. Members left out are dropped, and a missing status
    // becomes "Active", so updating a draft without sending its status activates it.
    Json replacement = ruleDocument(body.get(), id, call.caller.userId,
                                    cJSON_IsNumber(created) ? static_cast<long long>(created->valuedouble) : 0);
    call.store.updateDoc("rule", accountOf(call), id, replacement.get());
    return replacement;
  });
  call.reply(200, rule.get());
}

void listRules(Call& call) { replyList(call, "rule"); }

void getRule(Call& call) { replyOne(call, "rule", call.param("rule_id"), "rule"); }

void createDraftRule(Call& call) {
  Json body = call.json();
  requireObject(body.get());
  // Only the name is taken from the body. As nothing else is stored, checkRuleBody is not needed,
  // and the "Draft" status makes evaluateRules skip the rule.
  Json draft = newObject();
  putString(draft.get(), "name", ruleName(body.get()));
  putString(draft.get(), "status", "Draft");
  Json rule = ruleDocument(draft.get(), newId(), call.caller.userId, nowMillis());
  call.store.transaction([&] {
    requireMember(call);
    call.store.insertDoc("rule", accountOf(call), *stringOf(cJSON_GetObjectItemCaseSensitive(rule.get(), "id")), "",
                         rule.get());
  });
  call.reply(201, rule.get());
}

void updateRuleStatus(Call& call) {
  Json body = call.json();
  requireObject(body.get());
  const std::string status = requiredId(body.get(), "status");
  const std::string& id = call.param("rule_id");
  Json rule = call.store.transaction([&] {
    requireMember(call);
    Json stored = loadDoc(call, "rule", id, "rule");
    // Only "Active", in any letter case, lets evaluateRules consider the rule, so setting any
    // other word switches it off without changing its conditions.
    setString(stored.get(), "status", status);
    call.store.updateDoc("rule", accountOf(call), id, stored.get());
    return stored;
  });
  call.reply(200, rule.get());
}

void deleteDraftRule(Call& call) {
  const std::string& id = call.param("rule_id");
  call.store.transaction([&] {
    requireMember(call);
    Json stored = loadDoc(call, "rule", id, "rule");
    // The status is read in the same transaction as the delete, so the check applies to the rule
    // that is removed. A rule without a status reads as empty here and is refused.
    if (!sameWord(stringOf(cJSON_GetObjectItemCaseSensitive(stored.get(), "status")).value_or(""), "Draft")) {
      throw ApiError(409, "Only a draft rule can be deleted");
    }
    call.store.deleteDoc("rule", accountOf(call), id);
  });
  call.replyEmpty(204);
}

void createAlert(Call& call) {
  Json body = call.json();
  requireObject(body.get());
  const std::string ruleId = requiredId(body.get(), "ruleId");
  const std::string deviceId = requiredId(body.get(), "deviceId");
  requireSelfDevice(call, deviceId);
  Json alert = call.store.transaction([&] {
    requireMember(call);
    Json rule = loadDoc(call, "rule", ruleId, "rule");
    // Neither the rule nor the device is created on demand: both must exist in the account, or the
    // request ends in a 404.
    if (!call.store.getDoc("device", accountOf(call), deviceId)) throw ApiError(404, "No device " + deviceId);
    Json created = newAlert(ruleId, stringOf(cJSON_GetObjectItemCaseSensitive(rule.get(), "name")).value_or(""),
                            stringOf(cJSON_GetObjectItemCaseSensitive(rule.get(), "priority")).value_or(""), deviceId);
    if (auto message = optionalString(body.get(), "message")) putString(created.get(), "message", *message);
    // No search for an open alert is made here, so repeated requests add further alerts. Each of
    // them does count as open in evaluateRules, which then raises none of its own for that rule
    // and device.
    storeAlert(call, accountOf(call), created.get());
    return created;
  });
  call.reply(201, alert.get());
}

void listAlerts(Call& call) { replyList(call, "alert"); }

void getAlert(Call& call) { replyOne(call, "alert", call.param("alert_id"), "alert"); }

void resetAlert(Call& call) {
  // Closing also rearms the rule: evaluateRules ignores closed alerts, so the next matching
  // reading can raise a new one.
  changeAlert(
      call, [](cJSON* alert) { setString(alert, "status", "Closed"); }, 200);
}

void updateAlertStatus(Call& call) {
  const std::string& status = call.param("status_name");
  if (!sameWord(status, "New") && !sameWord(status, "Open") && !sameWord(status, "Closed")) {
    throw ApiError(400, "An alert status is New, Open or Closed");
  }
  // The URL may use any letter case, but one spelling is stored: "oPEN" becomes "Open".
  std::string word = status;
  for (std::size_t index = 0; index < word.size(); ++index) {
    // The casts to unsigned char are required because these functions are undefined for negative
    // values other than EOF, which a plain char can hold.
    word[index] = static_cast<char>(index == 0 ? std::toupper(static_cast<unsigned char>(word[index]))
                                               : std::tolower(static_cast<unsigned char>(word[index])));
  }
  changeAlert(
      call, [&](cJSON* alert) { setString(alert, "status", word); }, 200);
}

void commentAlert(Call& call) {
  Json body = call.json();
  if (!cJSON_IsArray(body.get()) || cJSON_GetArraySize(body.get()) == 0) {
    throw ApiError(400, "The body must be a non-empty array of comments");
  }
  const cJSON* comment = nullptr;
  // All comments are checked before the alert is loaded, so one bad entry in third place means
  // that the first two are not added either.
  cJSON_ArrayForEach(comment, body.get()) {
    requireObject(comment);
    requiredString(comment, "user");
    requiredString(comment, "text");
    optionalInteger(comment, "timestamp");
  }
  changeAlert(
      call,
      [&](cJSON* alert) {
        cJSON* comments = cJSON_GetObjectItemCaseSensitive(alert, "comments");
        // Each comment is duplicated because the body still owns the original. Linking the
        // original into the alert would change the next pointer this loop follows and let both
        // trees free the same node.
        cJSON_ArrayForEach(comment, body.get()) cJSON_AddItemToArray(comments, cJSON_Duplicate(comment, true));
      },
      201);
}

// Tests one submission against each active rule that targets the device and has conditions, and
// raises at most one alert per rule. Conditions see only the values passed in: an AND rule on
// temperature and humidity needs both in the same submission. It sends no reply and makes no
// membership check itself.
void evaluateRules(Call& call, const std::string& accountId, const std::string& deviceId,
                   const std::vector<std::pair<std::string, std::string>>& componentValues, long long timestamp) {
  // Submissions far outnumber changes to rules and alerts: both lists are read again only after a change.
  const auto alerts = call.store.sharedDocs("alert", accountId);
  const auto rules = call.store.sharedDocs("rule", accountId);
  // Each rule is visited once and stores at most one alert, so the alert list taken before the
  // loop does not need to show alerts added during it.
  for (const Json& rule : *rules) {
    if (!sameWord(stringOf(cJSON_GetObjectItemCaseSensitive(rule.get(), "status")).value_or(""), "Active")) continue;
    // A lookup in a null cJSON object returns null, so a rule without a population or conditions
    // passes through these chained reads without separate tests.
    const cJSON* population = cJSON_GetObjectItemCaseSensitive(rule.get(), "population");
    const auto ids = stringArray(cJSON_GetObjectItemCaseSensitive(population, "ids"), "ids");
    if (!ids.empty() && std::find(ids.begin(), ids.end(), deviceId) == ids.end()) continue;
    const cJSON* conditions = cJSON_GetObjectItemCaseSensitive(rule.get(), "conditions");
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(conditions, "values");
    // This guard is needed for AND, which starts out as true and would fire on every reading if
    // there were no conditions to disprove it.
    if (cJSON_GetArraySize(list) == 0) continue;
    // Only "AND" demands every condition; "OR" and a missing operator both fire on a single one.
    const bool all = sameWord(stringOf(cJSON_GetObjectItemCaseSensitive(conditions, "operator")).value_or(""), "AND");
    // The start value is neutral for the joiner. For results true and false, AND goes true, true,
    // false and does not fire, while OR goes false, true, true and does.
    bool fired = all;
    const cJSON* condition = nullptr;
    cJSON_ArrayForEach(condition, list) {
      const bool holds = conditionHolds(call, condition, componentValues);
      fired = all ? fired && holds : fired || holds;
    }
    if (!fired) continue;
    const std::string ruleId = *stringOf(cJSON_GetObjectItemCaseSensitive(rule.get(), "id"));
    // One open alert per rule and device: a reading every second must not flood the account.
    const bool open = std::any_of(alerts->begin(), alerts->end(), [&](const Json& alert) {
      return stringOf(cJSON_GetObjectItemCaseSensitive(alert.get(), "ruleId")) == ruleId &&
             stringOf(cJSON_GetObjectItemCaseSensitive(alert.get(), "deviceId")) == deviceId &&
             !sameWord(stringOf(cJSON_GetObjectItemCaseSensitive(alert.get(), "status")).value_or(""), "Closed");
    });
    if (open) continue;
    Json alert = newAlert(ruleId, stringOf(cJSON_GetObjectItemCaseSensitive(rule.get(), "name")).value_or(""),
                          stringOf(cJSON_GetObjectItemCaseSensitive(rule.get(), "priority")).value_or(""), deviceId);
    // newAlert stamps the current time, but here the alert should carry the time passed in with
    // the readings. The old member goes first, since a lookup would otherwise still find it.
    cJSON_DeleteItemFromObjectCaseSensitive(alert.get(), "triggered");
    putNumber(alert.get(), "triggered", static_cast<double>(timestamp));
    storeAlert(call, accountId, alert.get());
  }
}

}  // namespace devcloud
