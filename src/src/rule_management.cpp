/*
 * Turns a tree of builder records into the JSON of a rule and sends it, or a smaller body or none,
 * to the service. Callers first make empty records, fill them through setters that return the
 * record they were given, and hang actions and conditions on a rule by shared pointer. Nothing is
 * serialized until creation or update is called, and the tree is then read as it stands at that
 * moment. Each operation builds its own OperationCall, passes its preconditions through that
 * object, and reaches send only when they hold; otherwise it yields nullopt.
 */
#include "rule_management.h"

#include <algorithm>
#include <new>

#include "json_text.h"
#include "record_setters.h"
#include "report.h"
#include "request.h"

namespace telora {
namespace {

using detail::BodyWriter;
using detail::Method;
using detail::Operation;
using detail::OperationCall;
using detail::reportError;

// Every operation on rules sends both headers, also without a body; one with a rule id names it in the URL.
constexpr Operation kCreateAnRule{"createAnRule", Method::Post, &Configurations::create_a_rule};
constexpr Operation kUpdateAnRule{"updateAnRule", Method::Put, &Configurations::update_a_rule};
constexpr Operation kGetListOfRules{"getListOfRules", Method::Get, &Configurations::get_list_of_rules};
constexpr Operation kGetOneRuleInformation{"getOneRuleInformation", Method::Get, &Configurations::get_one_rule_info};
constexpr Operation kCreateARuleAsDraft{"createARuleAsDraft", Method::Put, &Configurations::create_a_rule_as_draft};
constexpr Operation kUpdateStatusOfARule{"updateStatusOfARule", Method::Put, &Configurations::update_status_of_a_rule};
constexpr Operation kDeleteADraftRule{"deleteADraftRule", Method::Delete, &Configurations::delete_a_draft_rule};

// Shared by creation, update and the status change, so the message does not tell which argument
// was missing.
constexpr char kMandatoryParameters[] = "Mandatory parameters cannot be NULL";

// Allocation is the builders' one failure; it is reported and the caller gets null.
template <typename Holder>
Holder allocate(const char* operation, Holder (*make)()) {
  // Only bad_alloc is caught here; an exception of another type would pass through to the caller.
  try {
    return make();
  } catch (const std::bad_alloc&) {
    reportError("%s::Could not allocate memory", operation);
    // Holder is a unique_ptr for the rule and a shared_ptr for actions and conditions; nullptr
    // converts to an empty one of either.
    return nullptr;
  }
}

// The lists are open to the caller, who may put an empty holder into one; it stands for no record, and a
// list of nothing else is not written at all.
template <typename Record>
bool holdsARecord(const std::vector<std::shared_ptr<Record>>& list) {
  // An empty list gives false as well, so {} and {null, null} both leave the key out, while {null,
  // a} writes an array holding only a.
  return std::any_of(list.begin(), list.end(), [](const std::shared_ptr<Record>& record) { return record != nullptr; });
}

// An action without a type still takes its place in the array: targets "x" and "y" with no type
// set come out as an empty object.
void writeAction(BodyWriter& body, const CreateRuleActions& action) {
  body.beginObject();
  // Targets mean nothing without the type of action that reaches them.
  if (action.type) {
    body.member("type", action.type);
    if (!action.target.empty()) {
      body.key("target").textArray(action.target);
    }
  }
  body.endObject();
}

// The component pairs become members of a nested object, in list order, with each pair's name as
// the key. The component and values keys are left out when their lists are empty, so a condition
// never carries an empty object or array for them.
void writeCondition(BodyWriter& body, const CreateRuleConditionValues& condition) {
  body.beginObject();
  if (!condition.component.empty()) {
    body.key("component").beginObject();
    for (const KeyValue& pair : condition.component) {
      body.key(pair.name).text(pair.value);
    }
    body.endObject();
  }
  body.member("type", condition.type);
  if (!condition.values.empty()) {
    body.key("values").textArray(condition.values);
  }
  body.member("operator", condition.opname).endObject();
}

}  // namespace

std::unique_ptr<CreateRule> createRuleObject() {
  // The unary plus turns the captureless lambda into a function pointer; without it the compiler
  // could not deduce Holder from the argument.
  return allocate(
      "createRuleObject", +[] { return std::make_unique<CreateRule>(); });
}

CreateRule* setRuleName(CreateRule* createRuleObj, TextArg name) {
  // The member pointer selects the field the shared helper fills; the other text setters differ
  // only in that pointer and the record type.
  return detail::setText(createRuleObj, &CreateRule::name, name);
}

CreateRule* setRuleDescription(CreateRule* createRuleObj, TextArg description) {
  return detail::setText(createRuleObj, &CreateRule::description, description);
}

CreateRule* setRulePriority(CreateRule* createRuleObj, TextArg priority) {
  return detail::setText(createRuleObj, &CreateRule::priority, priority);
}

CreateRule* setRuleType(CreateRule* createRuleObj, TextArg type) {
  return detail::setText(createRuleObj, &CreateRule::type, type);
}

CreateRule* setRuleStatus(CreateRule* createRuleObj, TextArg status) {
  return detail::setText(createRuleObj, &CreateRule::status, status);
}

CreateRule* setRuleResetType(CreateRule* createRuleObj, TextArg resetType) {
  return detail::setText(createRuleObj, &CreateRule::resetType, resetType);
}

std::shared_ptr<CreateRuleActions> createRuleActionObject() {
  return allocate(
      "createRuleActionObject", +[] { return std::make_shared<CreateRuleActions>(); });
}

CreateRuleActions* setRuleActionObjType(CreateRuleActions* createRuleActionObj, TextArg type) {
  return detail::setText(createRuleActionObj, &CreateRuleActions::type, type);
}

CreateRuleActions* addRuleActionObjTarget(CreateRuleActions* createRuleActionObj, TextArg target) {
  return detail::appendText(createRuleActionObj, &CreateRuleActions::target, target);
}

CreateRule* setRuleActions(CreateRule* createRuleObj, std::shared_ptr<CreateRuleActions> action) {
  // A null action is dropped here, but the rule is still returned, so a chain goes on after a
  // failed allocation of the action.
  if (createRuleObj != nullptr && action) {
    // The move transfers the pointer, not the record: a caller that kept its own copy still refers
    // to the action now in the rule.
    createRuleObj->actions.push_back(std::move(action));
  }
  return createRuleObj;
}

CreateRule* addRulePopulationId(CreateRule* createRuleObj, TextArg populationId) {
  return detail::appendText(createRuleObj, &CreateRule::population_ids, populationId);
}

CreateRule* setRulePopulationAttributes(CreateRule* createRuleObj, TextArg attributes) {
  return detail::setText(createRuleObj, &CreateRule::population_attributes, attributes);
}

std::shared_ptr<CreateRuleConditionValues> createRuleConditionValuesObject() {
  return allocate(
      "createRuleConditionValuesObject", +[] { return std::make_shared<CreateRuleConditionValues>(); });
}

CreateRuleConditionValues* addConditionComponent(CreateRuleConditionValues* createRuleConditionValuesObj,
                                                 TextArg keyName, TextArg keyValue) {
  // The address of component is taken only from a condition that exists; for a missing one a null
  // list is passed instead.
  addKeyValueParams(createRuleConditionValuesObj != nullptr ? &createRuleConditionValuesObj->component : nullptr,
                    keyName, keyValue);
  return createRuleConditionValuesObj;
}

CreateRuleConditionValues* setConditionType(CreateRuleConditionValues* createRuleConditionValuesObj, TextArg type) {
  return detail::setText(createRuleConditionValuesObj, &CreateRuleConditionValues::type, type);
}

CreateRuleConditionValues* addConditionValues(CreateRuleConditionValues* createRuleConditionValuesObj, TextArg value) {
  return detail::appendText(createRuleConditionValuesObj, &CreateRuleConditionValues::values, value);
}

CreateRuleConditionValues* setConditionOperator(CreateRuleConditionValues* createRuleConditionValuesObj,
                                                TextArg opname) {
  return detail::setText(createRuleConditionValuesObj, &CreateRuleConditionValues::opname, opname);
}

CreateRule* setRuleConditionOp(CreateRule* createRuleObj, TextArg opname) {
  return detail::setText(createRuleObj, &CreateRule::opname, opname);
}

CreateRule* addRuleConditionValues(CreateRule* createRuleObj,
                                   std::shared_ptr<CreateRuleConditionValues> createRuleConditionValuesObj) {
  // As with actions, a null condition leaves the list unchanged and the call still returns the
  // rule.
  if (createRuleObj != nullptr && createRuleConditionValuesObj) {
    createRuleObj->values.push_back(std::move(createRuleConditionValuesObj));
  }
  return createRuleObj;
}

std::string createRuleHttpRequestBody(const CreateRule& createRuleObj) {
  const CreateRule& rule = createRuleObj;
  BodyWriter body;
  body.beginObject()
      .member("name", rule.name)
      .member("description", rule.description)
      .member("priority", rule.priority)
      .member("type", rule.type)
      .member("status", rule.status)
      .member("resetType", rule.resetType);
  if (holdsARecord(rule.actions)) {
    body.key("actions").beginArray();
    for (const auto& action : rule.actions) {
      // Needed although holdsARecord passed: it promises one record in the list, not that all
      // entries are set, and the next line dereferences.
      if (action) {
        writeAction(body, *action);
      }
    }
    body.endArray();
  }
  // Unlike actions, population is written even when nothing was set: with no ids and no attributes
  // it is an object whose one member is attributes, with the value null.
  body.key("population").beginObject();
  if (!rule.population_ids.empty()) {
    body.key("ids").textArray(rule.population_ids);
  }
  body.key("attributes");
  if (rule.population_attributes) {
    body.text(*rule.population_attributes);
  } else {
    body.null();
  }
  body.endObject();
  // The conditions object is also opened unconditionally; only its values array depends on there
  // being a record.
  body.key("conditions").beginObject().member("operator", rule.opname);
  if (holdsARecord(rule.values)) {
    body.key("values").beginArray();
    for (const auto& condition : rule.values) {
      if (condition) {
        writeCondition(body, *condition);
      }
    }
    body.endArray();
  }
  // The first endObject closes conditions, the second the rule itself; take comes last because the
  // text is complete only then.
  return body.endObject().endObject().take();
}

std::optional<std::string> createAnRule(const CreateRule* createRuleObj) {
  OperationCall call(kCreateAnRule);
  // The tree is dereferenced only in the branch taken after the null check has passed.
  return call.require(createRuleObj != nullptr, kMandatoryParameters)
             ? call.send(createRuleHttpRequestBody(*createRuleObj))
             : std::nullopt;
}

std::optional<std::string> updateAnRule(const CreateRule* createRuleObj, TextArg rule_id) {
  OperationCall call(kUpdateAnRule);
  // The tree is checked before the id goes into the URL.
  return call.require(createRuleObj != nullptr, kMandatoryParameters) && call.id("rule_id", rule_id)
             ? call.send(createRuleHttpRequestBody(*createRuleObj))
             : std::nullopt;
}

std::optional<std::string> getListOfRules() { return OperationCall(kGetListOfRules).send(); }

std::optional<std::string> getOneRuleInformation(TextArg rule_id) {
  OperationCall call(kGetOneRuleInformation);
  // The id has to be accepted before send, since it becomes part of the URL.
  return call.id("rule_id", rule_id) ? call.send() : std::nullopt;
}

std::optional<std::string> createARuleAsDraft(TextArg rule_name) {
  OperationCall call(kCreateARuleAsDraft);
  // Only a missing name is refused; an empty one passes this check. A name of "Night" makes a body
  // with the single member name.
  return call.require(rule_name.has_value(), "Rule Name parameter is mandatory and cannot be NULL")
             ? call.send(BodyWriter().beginObject().member("name", *rule_name).endObject().take())
             : std::nullopt;
}

std::optional<std::string> updateStatusOfARule(TextArg rule_id, TextArg rule_status) {
  OperationCall call(kUpdateStatusOfARule);
  // An id that names no rule of its own (empty or a dot segment) is as missing as no id.
  return call.require(rule_id && rule_status && detail::isUsableSegment(*rule_id), kMandatoryParameters) &&
                 call.id("rule_id", rule_id)
             ? call.send(BodyWriter().beginObject().member("status", *rule_status).endObject().take())
             : std::nullopt;
}

std::optional<std::string> deleteADraftRule(TextArg rule_id) {
  OperationCall call(kDeleteADraftRule);
  // Only the id is checked before sending; whether it names a draft is not looked at here.
  return call.id("rule_id", rule_id) ? call.send() : std::nullopt;
}

}  // namespace telora
