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
using detail::reportError;
using detail::Request;

// Allocation is the builders' one failure; it is reported and the caller gets null.
template <typename Holder>
Holder allocate(const char* operation, Holder (*make)()) {
  try {
    return make();
  } catch (const std::bad_alloc&) {
    reportError("%s::Could not allocate memory", operation);
    return nullptr;
  }
}

// The lists are open to the caller, who may put an empty holder into one; it stands for no record, and a
// list of nothing else is not written at all.
template <typename Record>
bool holdsARecord(const std::vector<std::shared_ptr<Record>>& list) {
  return std::any_of(list.begin(), list.end(), [](const std::shared_ptr<Record>& record) { return record != nullptr; });
}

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

// Every operation on rules sends both headers, also without a body; one with a rule id names it in the URL.
std::optional<std::string> send(Request& request, TextArg rule_id = std::nullopt) {
  KeyValueParams params;
  if (rule_id) {
    params.push_back({"rule_id", std::string(*rule_id)});
    request.params = &params;
  }
  return detail::perform(request);
}

// The user token's bearer for the operation, set on the request; false (reported) without one.
bool authorize(Request& request, const char* operation, Method method, detail::UrlTemplate url_template) {
  request.operation = operation;
  request.method = method;
  request.url_template = url_template;
  request.bearer = detail::userBearer(operation);
  return request.bearer.has_value();
}

// Without an id the URL would keep its placeholder and could only ever name the wrong rule.
bool ruleIdGiven(const Request& request, TextArg rule_id) {
  if (!rule_id) {
    reportError("%.*s::Rule ID cannot be NULL", static_cast<int>(request.operation.size()), request.operation.data());
  }
  return rule_id.has_value();
}

bool treeGiven(const Request& request, const CreateRule* createRuleObj) {
  if (createRuleObj == nullptr) {
    reportError("%.*s::Mandatory parameters cannot be NULL", static_cast<int>(request.operation.size()),
                request.operation.data());
  }
  return createRuleObj != nullptr;
}

}  // namespace

std::unique_ptr<CreateRule> createRuleObject() {
  return allocate(
      "createRuleObject", +[] { return std::make_unique<CreateRule>(); });
}

CreateRule* setRuleName(CreateRule* createRuleObj, TextArg name) {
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
  if (createRuleObj != nullptr && action) {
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
      if (action) {
        writeAction(body, *action);
      }
    }
    body.endArray();
  }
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
  return body.endObject().endObject().take();
}

std::optional<std::string> createAnRule(const CreateRule* createRuleObj) {
  Request request;
  if (!authorize(request, "createAnRule", Method::Post, &Configurations::create_a_rule) ||
      !treeGiven(request, createRuleObj)) {
    return std::nullopt;
  }
  request.body = createRuleHttpRequestBody(*createRuleObj);
  return send(request);
}

std::optional<std::string> updateAnRule(const CreateRule* createRuleObj, TextArg rule_id) {
  Request request;
  // The tree is checked before the id goes into the URL.
  if (!authorize(request, "updateAnRule", Method::Put, &Configurations::update_a_rule) ||
      !treeGiven(request, createRuleObj) || !ruleIdGiven(request, rule_id)) {
    return std::nullopt;
  }
  request.body = createRuleHttpRequestBody(*createRuleObj);
  return send(request, rule_id);
}

std::optional<std::string> getListOfRules() {
  Request request;
  if (!authorize(request, "getListOfRules", Method::Get, &Configurations::get_list_of_rules)) {
    return std::nullopt;
  }
  return send(request);
}

std::optional<std::string> getOneRuleInformation(TextArg rule_id) {
  Request request;
  if (!authorize(request, "getOneRuleInformation", Method::Get, &Configurations::get_one_rule_info) ||
      !ruleIdGiven(request, rule_id)) {
    return std::nullopt;
  }
  return send(request, rule_id);
}

std::optional<std::string> createARuleAsDraft(TextArg rule_name) {
  Request request;
  if (!authorize(request, "createARuleAsDraft", Method::Put, &Configurations::create_a_rule_as_draft)) {
    return std::nullopt;
  }
  if (!rule_name) {
    reportError("createARuleAsDraft::Rule Name parameter is mandatory and cannot be NULL");
    return std::nullopt;
  }
  request.body = BodyWriter().beginObject().member("name", *rule_name).endObject().take();
  return send(request);
}

std::optional<std::string> updateStatusOfARule(TextArg rule_id, TextArg rule_status) {
  Request request;
  if (!authorize(request, "updateStatusOfARule", Method::Put, &Configurations::update_status_of_a_rule)) {
    return std::nullopt;
  }
  // An id that names no rule of its own (empty or a dot segment) is as missing as no id.
  if (!rule_id || !rule_status || !detail::isUsableSegment(*rule_id)) {
    reportError("updateStatusOfARule::Mandatory parameters cannot be NULL");
    return std::nullopt;
  }
  request.body = BodyWriter().beginObject().member("status", *rule_status).endObject().take();
  return send(request, rule_id);
}

std::optional<std::string> deleteADraftRule(TextArg rule_id) {
  Request request;
  if (!authorize(request, "deleteADraftRule", Method::Delete, &Configurations::delete_a_draft_rule) ||
      !ruleIdGiven(request, rule_id)) {
    return std::nullopt;
  }
  return send(request, rule_id);
}

}  // namespace telora
