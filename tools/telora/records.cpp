/*
 * Turns JSON texts into the records that the library's calls take. Apart from attributesRecord,
 * whose names are free, the functions ending in Record walk the members through a table of names,
 * types and apply functions, and return a finished record or throw a UsageError naming the spot.
 * Rules, inquiries and reports are written straight into the library's object. Devices, catalog
 * entries, accounts, filters and readings fill a draft first, because creation wants values up
 * front or members have to be checked together. The same tables feed the functions ending in
 * RecordHelp, so help and parser know the same names.
 */
#include "records.h"

#include <cstdint>
#include <limits>

#include "json_record.h"

namespace telora_cli {

namespace {

using telora::OptionalText;

// One table serves one kind of object: its order is the order in help and in the message for an
// unknown member, while values are applied in the order of the text.
template <class Draft>
using Members = std::vector<Member<Draft>>;

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
// integerOf narrows these two to plus and minus 2^53, so they mean no limit beyond that of a
// double.
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

std::int32_t int32Of(const cJSON* value, const JsonPlace& place) {
  // The range is checked before the cast, so 2147483648 fails with a message instead of wrapping
  // to a negative number.
  return static_cast<std::int32_t>(integerOf(value, place, kInt32Min, kInt32Max));
}
std::int64_t int64Of(const cJSON* value, const JsonPlace& place) {
  return integerOf(value, place, kInt64Min, kInt64Max);
}
bool booleanOf(const cJSON* value) { return cJSON_IsTrue(value) != 0; }

// A record that could not be had is out of memory; the library has said so.
template <class Pointer>
Pointer made(Pointer record) {
  if (!record) throw UsageError("out of memory");
  return record;
}

// Calls each(item, place) for every element of an array of objects.
template <class Each>
void forEachObject(const cJSON* array, const JsonPlace& place, Each each) {
  // The index follows the item for the sake of the path only: the second object of "actions" is
  // reported as "actions[1]". An empty array makes no call.
  std::size_t index = 0;
  for (const cJSON* item = array->child; item != nullptr; item = item->next, ++index) each(item, place.element(index));
}

// Reads the whole text as the draft's object.
template <class Draft>
void readTop(Draft& draft, const std::string& text, const JsonPlace& place, const Members<Draft>& members) {
  // The tree has to outlive readMembers, whose apply functions read texts that belong to it.
  const JsonTree tree = parseRecord(text, place);
  readMembers(draft, tree.get(), members, place);
}

// ---- device

// Builders that take their texts at creation get them through a draft first.
struct DeviceDraft {
  // An OptionalText without a value marks a member that the record left out, which differs from a
  // member given as an empty text.
  OptionalText device_id, gateway_id, device_name;
  telora::StringList tags;
  OptionalText latitude, longitude, height;
  telora::KeyValueParams attributes;
};

const Members<DeviceDraft>& deviceMembers() {
  // Built once, on the first call, and shared by parsing and help. The lambdas capture nothing,
  // which is what lets them turn into the plain function pointers of Member.
  static const Members<DeviceDraft> members = {
      {"device_id", JsonType::Text, "the device's id (creation only; update sends none)",
       [](DeviceDraft& d, const cJSON* v, const JsonPlace&) { d.device_id = textOf(v); }},
      {"gateway_id", JsonType::Text, "id of the gateway the device belongs to",
       [](DeviceDraft& d, const cJSON* v, const JsonPlace&) { d.gateway_id = textOf(v); }},
      {"device_name", JsonType::Text, "the device's name",
       [](DeviceDraft& d, const cJSON* v, const JsonPlace&) { d.device_name = textOf(v); }},
      {"tags", JsonType::TextArray, "tags, in order",
       [](DeviceDraft& d, const cJSON* v, const JsonPlace&) { d.tags = textsOf(v); }},
      {"latitude", JsonType::NumberOrText, "location: latitude (with longitude)",
       [](DeviceDraft& d, const cJSON* v, const JsonPlace&) { d.latitude = numberTextOf(v); }},
      {"longitude", JsonType::NumberOrText, "location: longitude (with latitude)",
       [](DeviceDraft& d, const cJSON* v, const JsonPlace&) { d.longitude = numberTextOf(v); }},
      {"height", JsonType::NumberOrText, "location: height (optional)",
       [](DeviceDraft& d, const cJSON* v, const JsonPlace&) { d.height = numberTextOf(v); }},
      {"attributes", JsonType::TextObject, "name/value attributes, in order",
       [](DeviceDraft& d, const cJSON* v, const JsonPlace&) { d.attributes = pairsOf(v); }},
  };
  return members;
}

// ---- catalog entry

struct CatalogDraft {
  OptionalText name, version, type, datatype, format, unit, display, command;
  // Optional, so that a given 0 is kept apart from no limit at all: {"minvalue": 0} sets a
  // minimum.
  std::optional<double> minvalue, maxvalue;
  // No optional here: an empty object counts the same as a missing member, so {"parameters": {}}
  // is accepted without a command.
  telora::KeyValueParams parameters;
};

const Members<CatalogDraft>& catalogMembers() {
  // Number takes JSON numbers only, so {"minvalue": "5"} fails, unlike a device's latitude, which
  // may be a text.
  static const Members<CatalogDraft> members = {
      {"name", JsonType::Text, "the component type's name (creation only)",
       [](CatalogDraft& d, const cJSON* v, const JsonPlace&) { d.name = textOf(v); }},
      {"version", JsonType::Text, "its version, such as \"1.0\" (creation only)",
       [](CatalogDraft& d, const cJSON* v, const JsonPlace&) { d.version = textOf(v); }},
      {"type", JsonType::Text, "\"sensor\" or \"actuator\" (which needs parameters)",
       [](CatalogDraft& d, const cJSON* v, const JsonPlace&) { d.type = textOf(v); }},
      {"datatype", JsonType::Text, "the values' data type, such as \"Number\"",
       [](CatalogDraft& d, const cJSON* v, const JsonPlace&) { d.datatype = textOf(v); }},
      {"format", JsonType::Text, "the values' format, such as \"float\"",
       [](CatalogDraft& d, const cJSON* v, const JsonPlace&) { d.format = textOf(v); }},
      {"minvalue", JsonType::Number, "the smallest value",
       [](CatalogDraft& d, const cJSON* v, const JsonPlace&) { d.minvalue = v->valuedouble; }},
      {"maxvalue", JsonType::Number, "the largest value",
       [](CatalogDraft& d, const cJSON* v, const JsonPlace&) { d.maxvalue = v->valuedouble; }},
      {"unit", JsonType::Text, "unit of measure, such as \"Degrees Celsius\"",
       [](CatalogDraft& d, const cJSON* v, const JsonPlace&) { d.unit = textOf(v); }},
      {"display", JsonType::Text, "how the values are shown, such as \"timeSeries\"",
       [](CatalogDraft& d, const cJSON* v, const JsonPlace&) { d.display = textOf(v); }},
      {"command", JsonType::Text, "an actuator's command string",
       [](CatalogDraft& d, const cJSON* v, const JsonPlace&) { d.command = textOf(v); }},
      {"parameters", JsonType::TextObject, "an actuator's command parameters, name to value, in order (with command)",
       [](CatalogDraft& d, const cJSON* v, const JsonPlace&) { d.parameters = pairsOf(v); }},
  };
  return members;
}

// ---- rule

const Members<telora::CreateRuleActions>& actionMembers() {
  // Applied straight to the action object. The help texts are empty because this table is not
  // passed to helpOf; the "actions" entry of the rule describes the shape instead.
  static const Members<telora::CreateRuleActions> members = {
      {"type", JsonType::Text, "",
       [](telora::CreateRuleActions& a, const cJSON* v, const JsonPlace&) {
         telora::setRuleActionObjType(&a, textOf(v));
       }},
      {"target", JsonType::TextArray, "",
       [](telora::CreateRuleActions& a, const cJSON* v, const JsonPlace&) {
         for (const std::string& target : textsOf(v)) telora::addRuleActionObjTarget(&a, target);
       }},
  };
  return members;
}

const Members<telora::CreateRuleConditionValues>& conditionMembers() {
  using Condition = telora::CreateRuleConditionValues;
  // The word "values" occurs at two levels of a rule: outside it is the list of conditions, in
  // here a list of texts inside one condition, as in values[0].values.
  static const Members<Condition> members = {
      {"component", JsonType::TextObject, "",
       [](Condition& c, const cJSON* v, const JsonPlace&) {
         // Names inside "component" are free, so readMembers does not check them: a name given
         // twice is added twice, in the order of the text.
         for (const telora::KeyValue& pair : pairsOf(v)) telora::addConditionComponent(&c, pair.name, pair.value);
       }},
      {"type", JsonType::Text, "",
       [](Condition& c, const cJSON* v, const JsonPlace&) { telora::setConditionType(&c, textOf(v)); }},
      {"values", JsonType::TextArray, "",
       [](Condition& c, const cJSON* v, const JsonPlace&) {
         for (const std::string& value : textsOf(v)) telora::addConditionValues(&c, value);
       }},
      {"opname", JsonType::Text, "",
       [](Condition& c, const cJSON* v, const JsonPlace&) { telora::setConditionOperator(&c, textOf(v)); }},
  };
  return members;
}

const Members<telora::CreateRule>& ruleMembers() {
  using Rule = telora::CreateRule;
  static const Members<Rule> members = {
      {"name", JsonType::Text, "the rule's name",
       [](Rule& r, const cJSON* v, const JsonPlace&) { telora::setRuleName(&r, textOf(v)); }},
      {"description", JsonType::Text, "",
       [](Rule& r, const cJSON* v, const JsonPlace&) { telora::setRuleDescription(&r, textOf(v)); }},
      {"priority", JsonType::Text, "such as \"Low\"",
       [](Rule& r, const cJSON* v, const JsonPlace&) { telora::setRulePriority(&r, textOf(v)); }},
      {"type", JsonType::Text, "such as \"Regular\"",
       [](Rule& r, const cJSON* v, const JsonPlace&) { telora::setRuleType(&r, textOf(v)); }},
      {"status", JsonType::Text, "such as \"Active\"",
       [](Rule& r, const cJSON* v, const JsonPlace&) { telora::setRuleStatus(&r, textOf(v)); }},
      {"resetType", JsonType::Text, "such as \"Automatic\"",
       [](Rule& r, const cJSON* v, const JsonPlace&) { telora::setRuleResetType(&r, textOf(v)); }},
      {"actions", JsonType::ObjectArray, "each {\"type\": text, \"target\": [texts]}",
       [](Rule& r, const cJSON* v, const JsonPlace& place) {
         // The path grows on the way down: a wrong type in the second action is reported at
         // "actions[1].type". The rule may be captured by reference, as the lambda is used only
         // while forEachObject runs.
         forEachObject(v, place, [&r](const cJSON* item, const JsonPlace& here) {
           auto action = made(telora::createRuleActionObject());
           readMembers(*action, item, actionMembers(), here);
           // A rule sends an action's targets only with its type.
           if (!action->type && !action->target.empty()) here.fail("gives \"target\" without \"type\"");
           // The action joins the rule only after its members are read and checked together; the
           // check cannot come earlier, since "type" may follow "target" in the text.
           telora::setRuleActions(&r, action);
         });
       }},
      {"population_ids", JsonType::TextArray, "ids of the devices the rule covers",
       [](Rule& r, const cJSON* v, const JsonPlace&) {
         for (const std::string& id : textsOf(v)) telora::addRulePopulationId(&r, id);
       }},
      {"population_attributes", JsonType::Text, "the population's attributes",
       [](Rule& r, const cJSON* v, const JsonPlace&) { telora::setRulePopulationAttributes(&r, textOf(v)); }},
      {"opname", JsonType::Text, "the operator joining the conditions, such as \"OR\"",
       [](Rule& r, const cJSON* v, const JsonPlace&) { telora::setRuleConditionOp(&r, textOf(v)); }},
      {"values", JsonType::ObjectArray,
       "the conditions, each {\"component\": {name: text}, \"type\": text, \"values\": [texts], \"opname\": text}",
       [](Rule& r, const cJSON* v, const JsonPlace& place) {
         // Works like the actions, but with no check across members: a condition may leave out any
         // of its four members and is still handed over.
         forEachObject(v, place, [&r](const cJSON* item, const JsonPlace& here) {
           auto condition = made(telora::createRuleConditionValuesObject());
           readMembers(*condition, item, conditionMembers(), here);
           telora::addRuleConditionValues(&r, condition);
         });
       }},
  };
  return members;
}

// ---- attribute filters of inquiries and reports

struct FilterDraft {
  // A draft is needed because the filter's name goes in at creation, while the text may give
  // "filterValues" before "filterName".
  OptionalText filterName;
  telora::StringList filterValues;
};

const Members<FilterDraft>& filterMembers() {
  static const Members<FilterDraft> members = {
      {"filterName", JsonType::Text, "",
       [](FilterDraft& f, const cJSON* v, const JsonPlace&) { f.filterName = textOf(v); }},
      {"filterValues", JsonType::TextArray, "",
       [](FilterDraft& f, const cJSON* v, const JsonPlace&) { f.filterValues = textsOf(v); }},
  };
  return members;
}

// Each element of an array of filter objects, made by the filter builders and handed to add().
template <class Add>
void readFilters(const cJSON* array, const JsonPlace& place, Add add) {
  // The add function decides which list receives the filters, so one reader serves inquiries and
  // reports alike. Each element gets a draft of its own, so no name or value carries over to the
  // next.
  forEachObject(array, place, [&add](const cJSON* item, const JsonPlace& here) {
    FilterDraft draft;
    readMembers(draft, item, filterMembers(), here);
    // The values may be missing or empty, but the name has to be given. A second value filter
    // without one fails as member "valueFilter[1]".
    if (!draft.filterName) here.fail("needs \"filterName\"");
    auto filter = made(telora::createAttributeFilterObject(draft.filterName));
    for (const std::string& value : draft.filterValues) telora::addAttributeFilterValues(filter.get(), value);
    add(filter);
  });
}

// The tables' help entries are string views into this array, so it has to live as long as they do,
// which a constant at namespace scope does.
constexpr char kFilterHelp[] = "filters, each {\"filterName\": text, \"filterValues\": [texts]}";

const Members<telora::AdvancedDataInquiry>& inquiryMembers() {
  using Inquiry = telora::AdvancedDataInquiry;
  // Lists are added entry by entry, single values are set once. A member left out makes no call,
  // so the object keeps what its creation gave it.
  static const Members<Inquiry> members = {
      {"gatewayIds", JsonType::TextArray, "",
       [](Inquiry& q, const cJSON* v, const JsonPlace&) {
         for (const std::string& id : textsOf(v)) telora::addGatewayIds(&q, id);
       }},
      {"deviceIds", JsonType::TextArray, "",
       [](Inquiry& q, const cJSON* v, const JsonPlace&) {
         for (const std::string& id : textsOf(v)) telora::addDeviceIds(&q, id);
       }},
      {"componentIds", JsonType::TextArray, "",
       [](Inquiry& q, const cJSON* v, const JsonPlace&) {
         for (const std::string& id : textsOf(v)) telora::addComponentIds(&q, id);
       }},
      {"startTimestamp", JsonType::Integer, "start of the window (milliseconds)",
       [](Inquiry& q, const cJSON* v, const JsonPlace& p) { telora::setStartTimestamp(&q, int64Of(v, p)); }},
      {"endTimestamp", JsonType::Integer, "end of the window (milliseconds)",
       [](Inquiry& q, const cJSON* v, const JsonPlace& p) { telora::setEndTimestamp(&q, int64Of(v, p)); }},
      {"returnedMeasureAttributes", JsonType::TextArray, "",
       [](Inquiry& q, const cJSON* v, const JsonPlace&) {
         for (const std::string& attribute : textsOf(v)) telora::addReturnedMeasureAttributes(&q, attribute);
       }},
      {"showMeasureLocation", JsonType::Boolean, "",
       [](Inquiry& q, const cJSON* v, const JsonPlace&) { telora::setShowMeasureLocation(&q, booleanOf(v)); }},
      {"devCompAttributeFilter", JsonType::ObjectArray, kFilterHelp,
       [](Inquiry& q, const cJSON* v, const JsonPlace& p) {
         // The three filter members of an inquiry share readFilters and differ only in the call
         // made here for each finished filter.
         readFilters(v, p, [&q](const auto& filter) { telora::addDevCompAttributeFilter(&q, filter); });
       }},
      {"measurementAttributeFilter", JsonType::ObjectArray, kFilterHelp,
       [](Inquiry& q, const cJSON* v, const JsonPlace& p) {
         readFilters(v, p, [&q](const auto& filter) { telora::addMeasurementAttributeFilter(&q, filter); });
       }},
      {"valueFilter", JsonType::ObjectArray, "value filters, chained in order",
       [](Inquiry& q, const cJSON* v, const JsonPlace& p) {
         readFilters(v, p, [&q](const auto& filter) { telora::addValueFilter(&q, filter); });
       }},
      {"componentRowLimit", JsonType::Integer, "rows per component (0: no limit)",
       [](Inquiry& q, const cJSON* v, const JsonPlace& p) { telora::setComponentRowLimit(&q, int32Of(v, p)); }},
      {"countOnly", JsonType::Boolean, "",
       [](Inquiry& q, const cJSON* v, const JsonPlace&) { telora::setCountOnly(&q, booleanOf(v)); }},
      {"sort", JsonType::TextObject, "sort criteria, field name to sort value, in order",
       [](Inquiry& q, const cJSON* v, const JsonPlace&) {
         // Order counts: {"b": "x", "a": "y"} adds b first and a second, because pairsOf follows
         // the text and does not sort by name.
         for (const telora::KeyValue& pair : pairsOf(v)) telora::addSortInfo(&q, pair.name, pair.value);
       }},
  };
  return members;
}

const Members<telora::AggregatedReportInterface>& reportMembers() {
  using Report = telora::AggregatedReportInterface;
  // Several members have the same JSON name as in an inquiry, such as "deviceIds", but the tables
  // stay apart because they write to different types through different calls, here
  // addReportDeviceIds instead of addDeviceIds.
  static const Members<Report> members = {
      {"startTimestamp", JsonType::Integer, "start of the window (milliseconds)",
       [](Report& r, const cJSON* v, const JsonPlace& p) { telora::setReportStartTimestamp(&r, int64Of(v, p)); }},
      {"endTimestamp", JsonType::Integer, "end of the window (milliseconds)",
       [](Report& r, const cJSON* v, const JsonPlace& p) { telora::setReportEndTimestamp(&r, int64Of(v, p)); }},
      {"aggregationMethods", JsonType::TextArray, "such as [\"average\", \"max\"]",
       [](Report& r, const cJSON* v, const JsonPlace&) {
         for (const std::string& method : textsOf(v)) telora::addAggregationMethods(&r, method);
       }},
      {"dimensions", JsonType::TextArray, "",
       [](Report& r, const cJSON* v, const JsonPlace&) {
         for (const std::string& dimension : textsOf(v)) telora::addDimensions(&r, dimension);
       }},
      {"offset", JsonType::Integer, "index of the first row",
       [](Report& r, const cJSON* v, const JsonPlace& p) { telora::setOffset(&r, int32Of(v, p)); }},
      {"limit", JsonType::Integer, "number of rows (always sent: 0 asks for none)",
       [](Report& r, const cJSON* v, const JsonPlace& p) { telora::setLimit(&r, int32Of(v, p)); }},
      {"countOnly", JsonType::Boolean, "",
       [](Report& r, const cJSON* v, const JsonPlace&) { telora::setReportCountOnly(&r, booleanOf(v)); }},
      {"outputType", JsonType::Text, "",
       [](Report& r, const cJSON* v, const JsonPlace&) { telora::setOutputType(&r, textOf(v)); }},
      {"gatewayIds", JsonType::TextArray, "",
       [](Report& r, const cJSON* v, const JsonPlace&) {
         for (const std::string& id : textsOf(v)) telora::addReportGatewayIds(&r, id);
       }},
      {"deviceIds", JsonType::TextArray, "",
       [](Report& r, const cJSON* v, const JsonPlace&) {
         for (const std::string& id : textsOf(v)) telora::addReportDeviceIds(&r, id);
       }},
      {"componentIds", JsonType::TextArray, "",
       [](Report& r, const cJSON* v, const JsonPlace&) {
         for (const std::string& id : textsOf(v)) telora::addReportComponentIds(&r, id);
       }},
      {"sort", JsonType::TextObject, "sort criteria, field name to sort value, in order",
       [](Report& r, const cJSON* v, const JsonPlace&) {
         for (const telora::KeyValue& pair : pairsOf(v)) telora::addReportSortInfo(&r, pair.name, pair.value);
       }},
      {"filters", JsonType::ObjectArray, kFilterHelp,
       [](Report& r, const cJSON* v, const JsonPlace& p) {
         readFilters(v, p, [&r](const auto& filter) { telora::addFilters(&r, filter); });
       }},
  };
  return members;
}

// ---- account settings

struct AccountDraft {
  OptionalText new_name;
  // The optional around the list keeps two cases apart: without "attributes" the setter is not
  // called, with {} it is called with an empty list.
  std::optional<telora::KeyValueParams> attributes;
  // A 0 given in the record is a value like the others, so each number needs the optional to show
  // whether it was given.
  std::optional<std::int32_t> healthTimePeriod, exec_interval, base_line_exec_interval, cd_model_frequency,
      cd_execution_frequency, data_retention;
};

const Members<AccountDraft>& accountMembers() {
  // The defaults in the help are words only: a number that is left out is not filled in here, and
  // its setter is not called.
  static const Members<AccountDraft> members = {
      {"new_name", JsonType::Text, "the account's name (required)",
       [](AccountDraft& a, const cJSON* v, const JsonPlace&) { a.new_name = textOf(v); }},
      {"attributes", JsonType::TextObject, "free attributes, name to value",
       [](AccountDraft& a, const cJSON* v, const JsonPlace&) { a.attributes = pairsOf(v); }},
      {"healthTimePeriod", JsonType::Integer, "seconds (default 86400)",
       [](AccountDraft& a, const cJSON* v, const JsonPlace& p) { a.healthTimePeriod = int32Of(v, p); }},
      {"exec_interval", JsonType::Integer, "seconds (default 120)",
       [](AccountDraft& a, const cJSON* v, const JsonPlace& p) { a.exec_interval = int32Of(v, p); }},
      {"base_line_exec_interval", JsonType::Integer, "seconds (default 86400)",
       [](AccountDraft& a, const cJSON* v, const JsonPlace& p) { a.base_line_exec_interval = int32Of(v, p); }},
      {"cd_model_frequency", JsonType::Integer, "seconds (default 604800)",
       [](AccountDraft& a, const cJSON* v, const JsonPlace& p) { a.cd_model_frequency = int32Of(v, p); }},
      {"cd_execution_frequency", JsonType::Integer, "seconds (default 600)",
       [](AccountDraft& a, const cJSON* v, const JsonPlace& p) { a.cd_execution_frequency = int32Of(v, p); }},
      {"data_retention", JsonType::Integer, "(default 0)",
       [](AccountDraft& a, const cJSON* v, const JsonPlace& p) { a.data_retention = int32Of(v, p); }},
  };
  return members;
}

// ---- readings of a batch

struct ReadingDraft {
  // All three are needed in the end; the optionals let readingsRecord see a missing one, and a
  // time of 0 still counts as given.
  OptionalText component, value;
  std::optional<std::int64_t> time_ms;
};

const Members<ReadingDraft>& readingMembers() {
  // "value" is text only: "21.5" passes, while 21.5 without quotes fails with "must be a text".
  static const Members<ReadingDraft> members = {
      {"component", JsonType::Text, "a registered sensor's name",
       [](ReadingDraft& r, const cJSON* v, const JsonPlace&) { r.component = textOf(v); }},
      {"value", JsonType::Text, "the value, as text",
       [](ReadingDraft& r, const cJSON* v, const JsonPlace&) { r.value = textOf(v); }},
      {"time_ms", JsonType::Integer, "when it was taken, in milliseconds since 1970-01-01 00:00 UTC",
       [](ReadingDraft& r, const cJSON* v, const JsonPlace& p) { r.time_ms = int64Of(v, p); }},
  };
  return members;
}

}  // namespace

const std::vector<RecordMemberHelp>& deviceRecordHelp() {
  // Built from the same table the parser uses and kept for the rest of the run, so the returned
  // reference stays valid.
  static const std::vector<RecordMemberHelp> help = helpOf(deviceMembers());
  return help;
}

std::unique_ptr<telora::DeviceCreationObj> deviceRecord(const std::string& text, const std::string& source) {
  // The empty path stands for the top object, so a failure of the whole record names the source
  // alone.
  const JsonPlace place{source, {}};
  DeviceDraft draft;
  readTop(draft, text, place, deviceMembers());
  // The builder sets a location only from both coordinates; one alone would vanish without a word.
  if (draft.latitude.has_value() != draft.longitude.has_value() || (draft.height && !draft.latitude)) {
    // A latitude or longitude alone fails the first half of the test. A height alone is caught by
    // the second half, because there both coordinates are missing and so agree. With none of the
    // three there is no location and no error.
    place.fail("gives a location without both \"latitude\" and \"longitude\"");
  }
  auto device = made(telora::createDeviceCreationObject(draft.device_id, draft.gateway_id, draft.device_name));
  for (const std::string& tag : draft.tags) telora::addTagInfo(device.get(), tag);
  // Looking at the latitude is enough, as the check above has made sure that the longitude is
  // there too. The height may still be without a value.
  if (draft.latitude) telora::addLocInfo(device.get(), draft.latitude, draft.longitude, draft.height);
  for (const telora::KeyValue& attribute : draft.attributes) {
    telora::addAttributesInfo(device.get(), attribute.name, attribute.value);
  }
  return device;
}

const std::vector<RecordMemberHelp>& catalogRecordHelp() {
  static const std::vector<RecordMemberHelp> help = helpOf(catalogMembers());
  return help;
}

std::unique_ptr<telora::ComponentCatalog> catalogRecord(const std::string& text, const std::string& source) {
  CatalogDraft draft;
  const JsonPlace place{source, {}};
  // Fills the draft completely before the test on parameters, as "parameters" may come before
  // "command" in the text.
  readTop(draft, text, place, catalogMembers());
  // The parameters are sent inside the command; without one they would vanish without a word.
  if (!draft.parameters.empty() && !draft.command) place.fail("gives \"parameters\" without \"command\"");
  auto entry = made(telora::createComponentCatalogObject(draft.name, draft.version, draft.type, draft.datatype,
                                                         draft.format, draft.unit, draft.display));
  // Tests whether a value is held, not whether it is nonzero, so a minimum of 0 is set.
  if (draft.minvalue) telora::addMinValue(entry.get(), *draft.minvalue);
  if (draft.maxvalue) telora::addMaxValue(entry.get(), *draft.maxvalue);
  if (draft.command) telora::addCommandString(entry.get(), draft.command);
  // Has something to add only when a command is set, since parameters without one have failed
  // above.
  for (const telora::KeyValue& parameter : draft.parameters) {
    telora::addCommandParams(entry.get(), parameter.name, parameter.value);
  }
  return entry;
}

const std::vector<RecordMemberHelp>& ruleRecordHelp() {
  static const std::vector<RecordMemberHelp> help = helpOf(ruleMembers());
  return help;
}

std::unique_ptr<telora::CreateRule> ruleRecord(const std::string& text, const std::string& source) {
  // The rule exists before the text is parsed, as the members write into it directly. If parsing
  // or a member fails, the exception destroys the partly filled rule on the way out.
  auto rule = made(telora::createRuleObject());
  readTop(*rule, text, {source, {}}, ruleMembers());
  return rule;
}

const std::vector<RecordMemberHelp>& inquiryRecordHelp() {
  static const std::vector<RecordMemberHelp> help = helpOf(inquiryMembers());
  return help;
}

std::unique_ptr<telora::AdvancedDataInquiry> inquiryRecord(const std::string& text, const std::string& source) {
  auto inquiry = made(telora::createAdvancedDataInquiryObject());
  readTop(*inquiry, text, {source, {}}, inquiryMembers());
  return inquiry;
}

const std::vector<RecordMemberHelp>& reportRecordHelp() {
  static const std::vector<RecordMemberHelp> help = helpOf(reportMembers());
  return help;
}

std::unique_ptr<telora::AggregatedReportInterface> reportRecord(const std::string& text, const std::string& source) {
  auto report = made(telora::createAggregatedReportInterface());
  readTop(*report, text, {source, {}}, reportMembers());
  return report;
}

const std::vector<RecordMemberHelp>& accountRecordHelp() {
  static const std::vector<RecordMemberHelp> help = helpOf(accountMembers());
  return help;
}

std::unique_ptr<telora::UpdateUserAccount> accountRecord(const std::string& text, const std::string& source) {
  AccountDraft draft;
  readTop(draft, text, {source, {}}, accountMembers());
  auto account = made(telora::createUpdateUserAccountObject(draft.new_name));
  // Borrowed for the setters; account keeps the ownership and is what gets returned.
  telora::UpdateUserAccount* record = account.get();
  if (draft.attributes) {
    // The setter gets a shared list of constant pairs, so the draft's list is copied into one that
    // does not depend on the draft's lifetime.
    telora::setUpdateAccountAttributes(record, std::make_shared<const telora::KeyValueParams>(*draft.attributes));
  }
  // From here on a setter is called only for a number the text gave: {"data_retention": 0} reaches
  // its setter, a missing member does not.
  if (draft.healthTimePeriod) telora::setUpdateAccountHealthTimePeriod(record, *draft.healthTimePeriod);
  if (draft.exec_interval) telora::setUpdateAccountExecInterval(record, *draft.exec_interval);
  if (draft.base_line_exec_interval)
    telora::setUpdateAccountBaseLineExecInterval(record, *draft.base_line_exec_interval);
  if (draft.cd_model_frequency) telora::setUpdateAccountCdModelFrequency(record, *draft.cd_model_frequency);
  if (draft.cd_execution_frequency) telora::setUpdateAccountCdExecutionFrequency(record, *draft.cd_execution_frequency);
  if (draft.data_retention) telora::setUpdateAccountDataRetention(record, *draft.data_retention);
  return account;
}

const std::vector<RecordMemberHelp>& readingRecordHelp() {
  static const std::vector<RecordMemberHelp> help = helpOf(readingMembers());
  return help;
}

telora::ReadingList readingsRecord(const std::string& text, const std::string& source) {
  const JsonPlace place{source, {}};
  const JsonTree tree = parseRecord(text, place, true);
  telora::ReadingList readings;
  // The top path is empty, so the third reading fails as member "[2]". An empty array gives an
  // empty list, not an error.
  forEachObject(tree.get(), place, [&readings](const cJSON* item, const JsonPlace& here) {
    // New for each reading; a shared draft would let a missing value pass with the one from the
    // reading before.
    ReadingDraft draft;
    readMembers(draft, item, readingMembers(), here);
    if (!draft.component || !draft.value || !draft.time_ms) here.fail("needs \"component\", \"value\" and \"time_ms\"");
    // The three values can be read here because the line above has refused a reading with a gap.
    // One bad reading fails the whole text, so no partial list is returned.
    readings.push_back({*draft.component, *draft.value, *draft.time_ms});
  });
  return readings;
}

telora::KeyValueParams attributesRecord(const std::string& text, const std::string& source) {
  const JsonPlace place{source, {}};
  const JsonTree tree = parseRecord(text, place);
  // Attribute names are free, so there is no member table and no test for unknown or repeated
  // names. Each value is checked by itself, because hasType with TextObject would only tell that
  // some value is wrong, not which.
  for (const cJSON* item = tree->child; item != nullptr; item = item->next) {
    if (!cJSON_IsString(item)) place.member(item->string).fail("must be a text");
  }
  // pairsOf reads each value as a text without looking at its type, so it has to wait until the
  // loop has passed them all.
  return pairsOf(tree.get());
}

}  // namespace telora_cli
