// Rule trees, their bodies and the rule operations, through the recording server.
#include <gtest/gtest.h>

#include "fixture.h"
#include "rule_management.h"

namespace telora::testing {
namespace {

// Pins down the JSON body that a tree of rule records turns into, and the requests and refusals of
// the operations that send such bodies. The RuleBody tests build trees through the setters and
// compare the text of createRuleHttpRequestBody directly, with no server involved. The RuleTest
// cases go through the fixture's scripted answers and depend on the URL templates and the token
// that SetUp puts into the shared configurations. The helpers action and workflowRule build trees
// used by both kinds of test, so a change to them shifts expected texts in several places.
class RuleTest : public ServiceTest {
 protected:
  // The base set-up runs first, because the templates and the token are then laid over what it
  // prepared.
  void SetUp() override {
    ServiceTest::SetUp();
    std::map<std::string, std::string> t = defaultTemplates();
    for (const char* key : {"update_a_rule", "get_one_rule_info", "delete_a_draft_rule"}) {
      // The key doubles as the last part of the path, so a recorded request shows which template
      // was used: update_a_rule with the id "r/1" becomes /rules/r%2F1/update_a_rule.
      t[std::string("rule_management/") + key] = std::string("/rules/{rule_id}/") + key;
    }
    t["rule_management/update_status_of_a_rule"] = "/rules/{rule_id}/status";
    reconfigure(t);
    // A token is held from the start, since the operations check for one before they look at their
    // parameters. The refusal test overrides it case by case.
    configurations.authorization_key = "user-token";
  }
};

// Returns shared ownership, so the same action can sit in a rule, even twice, and still be changed
// by the caller. A missing type is allowed: the targets are still added here, but the body then
// shows the action as {}.
std::shared_ptr<CreateRuleActions> action(TextArg type, std::initializer_list<const char*> targets) {
  std::shared_ptr<CreateRuleActions> made = createRuleActionObject();
  setRuleActionObjType(made.get(), type);
  for (const char* target : targets) {
    addRuleActionObjTarget(made.get(), target);
  }
  return made;
}

// The rule of the gateway's rule workflow: one action with one target, one device, and one condition on a
// component named by a data-type pair and a key pair.
std::unique_ptr<CreateRule> workflowRule() {
  auto rule = createRuleObject();
  // Each setter hands back the rule it was given, so the calls nest and run from the inside out:
  // name first, reset type last.
  setRuleResetType(
      setRuleStatus(setRuleType(setRulePriority(setRuleDescription(setRuleName(rule.get(), "hot"), "too warm"), "High"),
                                "Regular"),
                    "Active"),
      "Automatic");
  setRuleActions(rule.get(), action("mail", {"ops@example.org"}));
  addRulePopulationId(rule.get(), "d1");
  std::shared_ptr<CreateRuleConditionValues> condition = createRuleConditionValuesObject();
  // Both pairs end up in one component object, {"dataType":"Number","name":"temperatura"}, not in
  // two.
  addConditionComponent(condition.get(), "dataType", "Number");
  addConditionComponent(condition.get(), "name", "temperatura");
  // Values are appended to a list and stay texts, so a single "30" is written as "values":["30"].
  setConditionOperator(addConditionValues(setConditionType(condition.get(), "basic"), "30"), ">");
  // Two operators are in play: "OR" belongs to the rule's conditions as a whole and stands beside
  // their list, while ">" belongs to this one condition.
  addRuleConditionValues(setRuleConditionOp(rule.get(), "OR"), condition);
  return rule;
}

// Compares whole bodies as text, so member order, omitted members and escaping are all fixed by
// the expected strings.
TEST(RuleBody, Trees) {
  struct Case {
    const char* name;
    // A builder rather than a finished tree: the rule is made inside the loop, under the trace
    // that names its case.
    std::function<std::unique_ptr<CreateRule>()> build;
    const char* body;
  };
  // The first case gives the smallest body: unset texts and an empty action list leave no member
  // behind, but population, with its null attributes, and conditions are written even when nothing
  // was set.
  const Case cases[] = {
      {"nothing set", [] { return createRuleObject(); }, R"({"population":{"attributes":null},"conditions":{}})"},
      {"description only",
       [] {
         auto rule = createRuleObject();
         setRuleDescription(rule.get(), "d");
         return rule;
       },
       R"({"description":"d","population":{"attributes":null},"conditions":{}})"},
      {"worked example",
       [] {
         auto rule = createRuleObject();
         // Actions, like values and conditions, are appended to a list, so one action still gives
         // an array with one element.
         setRuleActions(setRuleName(rule.get(), "r"), action("t", {"a"}));
         addRulePopulationId(setRuleConditionOp(rule.get(), "o"), "p");
         auto condition = createRuleConditionValuesObject();
         addConditionComponent(condition.get(), "k", "v");
         setConditionOperator(addConditionValues(setConditionType(condition.get(), "c"), "1"), ">");
         addRuleConditionValues(rule.get(), condition);
         return rule;
       },
       R"({"name":"r","actions":[{"type":"t","target":["a"]}],"population":{"ids":["p"],"attributes":null},"conditions":{"operator":"o","values":[{"component":{"k":"v"},"type":"c","values":["1"],"operator":">"}]}})"},
      {"workflow rule", workflowRule,
       R"({"name":"hot","description":"too warm","priority":"High","type":"Regular","status":"Active","resetType":"Automatic","actions":[{"type":"mail","target":["ops@example.org"]}],"population":{"ids":["d1"],"attributes":null},"conditions":{"operator":"OR","values":[{"component":{"dataType":"Number","name":"temperatura"},"type":"basic","values":["30"],"operator":">"}]}})"},
      {"two actions, the same one twice, an untyped one drops its targets",
       [] {
         auto rule = createRuleObject();
         auto mail = action("mail", {"a", "b"});
         // Adding the same record twice is not collapsed: the body lists the mail action two
         // times.
         setRuleActions(setRuleActions(rule.get(), mail), mail);
         // Without a type the target "lost" is left out too, but the action keeps its place in the
         // array as {}.
         setRuleActions(rule.get(), action(std::nullopt, {"lost"}));
         return rule;
       },
       R"({"actions":[{"type":"mail","target":["a","b"]},{"type":"mail","target":["a","b"]},{}],"population":{"attributes":null},"conditions":{}})"},
      {"population with attributes as a text",
       [] {
         auto rule = createRuleObject();
         // The attributes are a text, not parsed JSON: {"x":1} appears as a quoted string with its
         // inner quotes escaped. The ids keep the order in which they were added.
         setRulePopulationAttributes(addRulePopulationId(addRulePopulationId(rule.get(), "p"), "q"), "{\"x\":1}");
         return rule;
       },
       R"({"population":{"ids":["p","q"],"attributes":"{\"x\":1}"},"conditions":{}})"},
      {"two conditions with component pairs",
       [] {
         auto rule = createRuleObject();
         auto first = createRuleConditionValuesObject();
         addConditionComponent(addConditionComponent(first.get(), "dataType", "Number"), "name", "temp");
         addConditionValues(addConditionValues(first.get(), "10"), "20");
         setConditionOperator(setConditionType(first.get(), "basic"), "between");
         auto second = createRuleConditionValuesObject();
         // This condition gets a component only, so its type, values and operator are absent from
         // the body instead of being null or empty.
         addConditionComponent(second.get(), "name", "hum");
         addRuleConditionValues(addRuleConditionValues(setRuleConditionOp(rule.get(), "AND"), first), second);
         return rule;
       },
       R"({"population":{"attributes":null},"conditions":{"operator":"AND","values":[{"component":{"dataType":"Number","name":"temp"},"type":"basic","values":["10","20"],"operator":"between"},{"component":{"name":"hum"}}]}})"},
      {"caller texts escaped, keys included",
       [] {
         auto rule = createRuleObject();
         setRuleName(rule.get(), "a\"b");
         auto condition = createRuleConditionValuesObject();
         // Unescaped, this key would end its own string and start a second one. The expected body
         // holds it as the single key k\",\"x.
         addConditionComponent(condition.get(), "k\",\"x", "v\\");
         addRuleConditionValues(rule.get(), condition);
         return rule;
       },
       R"({"name":"a\"b","population":{"attributes":null},"conditions":{"values":[{"component":{"k\",\"x":"v\\"}}]}})"},
      {"missing texts and records ignored, a setter replaces",
       [] {
         auto rule = createRuleObject();
         setRuleName(setRuleName(rule.get(), "old"), "new");
         // A missing text changes nothing, so "new" stays as the name. The inner call still
         // returns the rule, which keeps the chain going.
         setRuleName(setRuleType(rule.get(), std::nullopt), std::nullopt);
         setRuleActions(addRulePopulationId(rule.get(), std::nullopt), nullptr);
         addRuleConditionValues(rule.get(), nullptr);
         return rule;
       },
       R"({"name":"new","population":{"attributes":null},"conditions":{}})"},
      {"empty holders put straight into the lists are passed over",
       [] {
         auto rule = createRuleObject();
         // Pushing into the list directly goes round the setters, which ignore a null record, so
         // the code that writes the body has to skip empty holders itself.
         rule->actions.push_back(nullptr);
         setRuleActions(rule.get(), action("mail", {"a"}));
         rule->values.push_back(nullptr);
         return rule;
       },
       R"({"actions":[{"type":"mail","target":["a"]}],"population":{"attributes":null},"conditions":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<CreateRule> rule = c.build();
    // Stops before the dereference below if a builder gave back nothing.
    ASSERT_TRUE(rule);
    EXPECT_EQ(createRuleHttpRequestBody(*rule), c.body);
  }
}

// Two ownership rules in one tree: texts are copied when they are set, records are shared. A later
// change to the caller's string is not seen by the rule, but a later change to the action is.
TEST(RuleBody, SubRecordsAreSharedAndTextsCopied) {
  auto rule = createRuleObject();
  auto mail = action("mail", {"a"});
  std::string name = "r";
  setRuleActions(setRuleName(rule.get(), name), mail);
  name = "changed";
  // Added after the action was attached, yet "b" is expected in the body, because rule and caller
  // hold the same record.
  addRuleActionObjTarget(mail.get(), "b");
  mail.reset();  // the rule keeps its action alive
  EXPECT_EQ(
      createRuleHttpRequestBody(*rule),
      R"({"name":"r","actions":[{"type":"mail","target":["a","b"]}],"population":{"attributes":null},"conditions":{}})");
}

TEST_F(RuleTest, MethodsTargetsAndBodies) {
  // Built from a separate but equal tree. In the cases below the temporary rule lives until the
  // end of the full expression, so the raw pointer stays valid during the call.
  const std::string rule_body = createRuleHttpRequestBody(*workflowRule());
  // Every rule operation sends both headers, also without a body.
  const std::vector<RequestCase> cases{
      {"create", [] { return createAnRule(workflowRule().get()); }, "POST", "/create_a_rule", kBothHeaders, rule_body},
      {"update", [] { return updateAnRule(workflowRule().get(), "r/1"); }, "PUT", "/rules/r%2F1/update_a_rule",
       kBothHeaders, rule_body},
      {"list", [] { return getListOfRules(); }, "GET", "/get_list_of_rules", kBothHeaders, ""},
      {"one", [] { return getOneRuleInformation("r1"); }, "GET", "/rules/r1/get_one_rule_info", kBothHeaders, ""},
      {"draft", [] { return createARuleAsDraft("n"); }, "PUT", "/create_a_rule_as_draft", kBothHeaders,
       R"({"name":"n"})"},
      {"draft escaped", [] { return createARuleAsDraft("say \"hi\""); }, "PUT", "/create_a_rule_as_draft", kBothHeaders,
       R"({"name":"say \"hi\""})"},
      {"status", [] { return updateStatusOfARule("r1", "s"); }, "PUT", "/rules/r1/status", kBothHeaders,
       R"({"status":"s"})"},
      {"delete draft", [] { return deleteADraftRule("r1"); }, "DELETE", "/rules/r1/delete_a_draft_rule", kBothHeaders,
       ""},
  };
  // The cases share one answer and one expected result, so what differs between them is the
  // request: method, path, headers and body.
  expectRequests(cases, R"({"code":201,"data":{"id":"r1"}})", Answer::json(201, R"({"id":"r1"})"));
}

// Fixes the order of the checks as well as their messages, since several cases have more than one
// thing wrong and expect the first message only.
TEST_F(RuleTest, Refusals) {
  struct Case {
    bool token;
    Call call;
    const char* message;
  };
  // The cases without a token also pass missing arguments, which shows that the token is checked
  // first. The ids "." and ".." are refused like a missing id, as they would act as path steps
  // inside a URL.
  const Case cases[] = {
      {false, [] { return createAnRule(nullptr); }, "createAnRule::Authorization Token not available\n"},
      {false, [] { return updateAnRule(nullptr, std::nullopt); }, "updateAnRule::Authorization Token not available\n"},
      {false, [] { return getListOfRules(); }, "getListOfRules::Authorization Token not available\n"},
      {false, [] { return getOneRuleInformation(std::nullopt); },
       "getOneRuleInformation::Authorization Token not available\n"},
      {false, [] { return createARuleAsDraft(std::nullopt); },
       "createARuleAsDraft::Authorization Token not available\n"},
      {false, [] { return updateStatusOfARule(std::nullopt, std::nullopt); },
       "updateStatusOfARule::Authorization Token not available\n"},
      {false, [] { return deleteADraftRule(std::nullopt); }, "deleteADraftRule::Authorization Token not available\n"},
      {true, [] { return createAnRule(nullptr); }, "createAnRule::Mandatory parameters cannot be NULL\n"},
      {true, [] { return updateAnRule(nullptr, "r1"); }, "updateAnRule::Mandatory parameters cannot be NULL\n"},
      {true, [] { return updateAnRule(workflowRule().get(), std::nullopt); }, "updateAnRule::Rule ID cannot be NULL\n"},
      // The tree is checked before the id goes into the URL.
      {true, [] { return updateAnRule(nullptr, std::nullopt); }, "updateAnRule::Mandatory parameters cannot be NULL\n"},
      {true, [] { return updateAnRule(workflowRule().get(), ".."); }, "updateAnRule::Rule ID cannot be NULL\n"},
      {true, [] { return getOneRuleInformation("."); }, "getOneRuleInformation::Rule ID cannot be NULL\n"},
      {true, [] { return deleteADraftRule(".."); }, "deleteADraftRule::Rule ID cannot be NULL\n"},
      {true, [] { return updateStatusOfARule("", "s"); }, "updateStatusOfARule::Mandatory parameters cannot be NULL\n"},
      {true,
       [] {
         auto rule = createRuleObject();
         auto condition = createRuleConditionValuesObject();
         // The byte E9 on its own does not form a UTF-8 sequence. It sits in a component key, so
         // the refusal covers keys deep in the tree and not just the rule's own texts.
         addConditionComponent(condition.get(), "caf\xE9", "v");
         addRuleConditionValues(rule.get(), condition);
         return createAnRule(rule.get());
       },
       "createAnRule::Text is not valid UTF-8\n"},
      {true, [] { return getOneRuleInformation(std::nullopt); }, "getOneRuleInformation::Rule ID cannot be NULL\n"},
      {true, [] { return deleteADraftRule(std::nullopt); }, "deleteADraftRule::Rule ID cannot be NULL\n"},
      {true, [] { return createARuleAsDraft(std::nullopt); },
       "createARuleAsDraft::Rule Name parameter is mandatory and cannot be NULL\n"},
      {true, [] { return updateStatusOfARule("r1", std::nullopt); },
       "updateStatusOfARule::Mandatory parameters cannot be NULL\n"},
      {true, [] { return updateStatusOfARule(std::nullopt, "s"); },
       "updateStatusOfARule::Mandatory parameters cannot be NULL\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Set anew for each case, so no case depends on the token left by the one before.
    configurations.authorization_key = c.token ? OptionalText("user-token") : std::nullopt;
    EXPECT_EQ(refused(c.call), c.message);
  }
}

}  // namespace
}  // namespace telora::testing
