// Rules: a tree of builder records describing what the service watches and what it does, its JSON body,
// and the operations on the service's rules.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telora.h"

namespace telora {

// One action of a rule. Every text is a copy owned by the record.
struct CreateRuleActions {
  OptionalText type;
  StringList target;  // in the order added; sent only with a type
};
// The actions of a rule refer to the records themselves: a change to an action shows in the next body,
// and an action added twice is sent twice.
using CreateRuleActionsList = std::vector<std::shared_ptr<CreateRuleActions>>;

// One condition of a rule. Every text is a copy owned by the record.
struct CreateRuleConditionValues {
  KeyValueParams component;  // name/value pairs that identify the component, in the order added
  OptionalText type;
  StringList values;    // the comparison values, in the order added
  OptionalText opname;  // the comparison operator
};
// The conditions of a rule refer to the records themselves, as the actions do.
using CreateRuleConditionValuesList = std::vector<std::shared_ptr<CreateRuleConditionValues>>;

// The root of a rule tree. Every text is a copy owned by the record.
struct CreateRule {
  OptionalText name;
  OptionalText description;
  OptionalText priority;
  OptionalText type;
  OptionalText status;
  OptionalText resetType;
  CreateRuleActionsList actions;  // in the order added
  StringList population_ids;      // ids of the covered devices, in the order added
  OptionalText population_attributes;
  OptionalText opname;                   // joins the conditions
  CreateRuleConditionValuesList values;  // the conditions, in the order added
};

// The setters and adders below copy their texts and return the record they were given, so calls chain.
// A missing text or record is ignored; a setter called again replaces the earlier text.

// A new rule with nothing set, or null (reported) when memory runs out.
std::unique_ptr<CreateRule> createRuleObject();
CreateRule* setRuleName(CreateRule* createRuleObj, TextArg name);
CreateRule* setRuleDescription(CreateRule* createRuleObj, TextArg description);
CreateRule* setRulePriority(CreateRule* createRuleObj, TextArg priority);
CreateRule* setRuleType(CreateRule* createRuleObj, TextArg type);
CreateRule* setRuleStatus(CreateRule* createRuleObj, TextArg status);
CreateRule* setRuleResetType(CreateRule* createRuleObj, TextArg resetType);

// A new action with nothing set, shared by the rules it is added to; null (reported) when memory runs out.
std::shared_ptr<CreateRuleActions> createRuleActionObject();
CreateRuleActions* setRuleActionObjType(CreateRuleActions* createRuleActionObj, TextArg type);
// Appends a target to the action.
CreateRuleActions* addRuleActionObjTarget(CreateRuleActions* createRuleActionObj, TextArg target);
// Appends the action itself to the rule (never replaces an earlier one).
CreateRule* setRuleActions(CreateRule* createRuleObj, std::shared_ptr<CreateRuleActions> action);

// Appends a covered device id.
CreateRule* addRulePopulationId(CreateRule* createRuleObj, TextArg populationId);
// The population's attributes, sent as a text.
CreateRule* setRulePopulationAttributes(CreateRule* createRuleObj, TextArg attributes);

// A new condition with nothing set, shared by the rules it is added to; null (reported) when memory runs out.
std::shared_ptr<CreateRuleConditionValues> createRuleConditionValuesObject();
// Appends one name/value pair to the condition's component.
CreateRuleConditionValues* addConditionComponent(CreateRuleConditionValues* createRuleConditionValuesObj,
                                                 TextArg keyName, TextArg keyValue);
CreateRuleConditionValues* setConditionType(CreateRuleConditionValues* createRuleConditionValuesObj, TextArg type);
// Appends a comparison value.
CreateRuleConditionValues* addConditionValues(CreateRuleConditionValues* createRuleConditionValuesObj, TextArg value);
CreateRuleConditionValues* setConditionOperator(CreateRuleConditionValues* createRuleConditionValuesObj,
                                                TextArg opname);
// The operator that joins the rule's conditions.
CreateRule* setRuleConditionOp(CreateRule* createRuleObj, TextArg opname);
// Appends the condition itself to the rule.
CreateRule* addRuleConditionValues(CreateRule* createRuleObj,
                                   std::shared_ptr<CreateRuleConditionValues> createRuleConditionValuesObj);

// The rule's JSON body, as creation and update send it; the tree is only read.
std::string createRuleHttpRequestBody(const CreateRule& createRuleObj);

// The REST operations below (user token) return the service's answer as an envelope owned by the caller,
// or nullopt (reported) when a precondition fails and nothing was sent.

// Creates the rule the tree describes.
std::optional<std::string> createAnRule(const CreateRule* createRuleObj);
// Replaces a rule by the tree.
std::optional<std::string> updateAnRule(const CreateRule* createRuleObj, TextArg rule_id);
// The account's rules.
std::optional<std::string> getListOfRules();
// One rule by id.
std::optional<std::string> getOneRuleInformation(TextArg rule_id);
// Creates a draft rule that holds only its name.
std::optional<std::string> createARuleAsDraft(TextArg rule_name);
// Sets a rule's status word.
std::optional<std::string> updateStatusOfARule(TextArg rule_id, TextArg rule_status);
// Deletes a draft rule by id.
std::optional<std::string> deleteADraftRule(TextArg rule_id);

}  // namespace telora
