// The component catalog, through the recording server.
#include <gtest/gtest.h>

#include <limits>

#include "component_catalog.h"
#include "fixture.h"

namespace telora::testing {
namespace {

// Checks what the component catalog operations send for records built up step by step, and which
// records they refuse. A record starts with its descriptive texts; the add functions then set
// limits, command parameters and a command string on it and hand the record back, so calls can be
// nested before the result goes to a creation or an update. An owning pointer holds the record and
// has to outlive that call. Bodies are compared as exact text, so member order, number format and
// escaping all count.
class CatalogTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    std::map<std::string, std::string> t = defaultTemplates();
    t["cmpcatalog/get_component_details"] = "/cmpcatalog/{cmp_catalog_id}";
    t["cmpcatalog/update_an_cmp_catalog"] = "/cmpcatalog/{cmp_catalog_id}";
    reconfigure(t);
    configurations.authorization_key = "user-token";
  }
};

// The gateway's temperature sensor.
std::unique_ptr<ComponentCatalog> temperature() {
  // No limits and no command are set, so a test adds just the ones it is about.
  return createComponentCatalogObject("temperatura", "1.0", "sensor", "Number", "float", "Degrees Celsius",
                                      "timeSeries");
}

// Leaves out all texts but the type and the display, either of which may be missing too. An update
// skips what is absent, while a creation refuses the record.
std::unique_ptr<ComponentCatalog> partial(TextArg type, TextArg display) {
  return createComponentCatalogObject(std::nullopt, std::nullopt, type, std::nullopt, std::nullopt, std::nullopt,
                                      display);
}

TEST_F(CatalogTest, Bodies) {
  struct Case {
    const char* name;
    Call call;
    const char* body;
  };
  // Limits are written with six decimals, so 1e6 becomes 1000000.000000. A minimum of 0.0 is sent
  // although an unset one is left out: what counts is that it was set, not its value.
  const Case cases[] = {
      {"gateway sensor",
       [] {
         auto entry = temperature();
         return createAnComponentCatalog(addMaxValue(addMinValue(entry.get(), -150.0), 150.0));
       },
       R"({"dimension":"temperatura","version":"1.0","type":"sensor","dataType":"Number","format":"float","min":-150.000000,"max":150.000000,"measureunit":"Degrees Celsius","display":"timeSeries"})"},
      {"no limits, zero minimum", [] { return createAnComponentCatalog(addMinValue(temperature().get(), 0.0)); },
       R"({"dimension":"temperatura","version":"1.0","type":"sensor","dataType":"Number","format":"float","min":0.000000,"measureunit":"Degrees Celsius","display":"timeSeries"})"},
      {"sensor with command",
       [] {
         auto entry = temperature();
         // The inner call runs first, so a is added before b, and the body must list them in that
         // order.
         addCommandString(addCommandParams(addCommandParams(entry.get(), "a", "1"), "b", "2"), "go");
         return createAnComponentCatalog(entry.get());
       },
       R"({"dimension":"temperatura","version":"1.0","type":"sensor","dataType":"Number","format":"float","measureunit":"Degrees Celsius","display":"timeSeries","command":{"parameters":[{"name":"a","values":"1"},{"name":"b","values":"2"}],"commandString":"go"}})"},
      {"actuator with parameters, command removed",
       [] {
         auto entry = createComponentCatalogObject("led", "1.0", "actuator", "Boolean", "boolean", "none", "onoff");
         addCommandString(addCommandParams(entry.get(), "on", "1"), "switch");
         // Passing no text takes the command back: the body has no command member although a
         // parameter was added, and the actuator is still accepted.
         addCommandString(entry.get(), std::nullopt);
         return createAnComponentCatalog(entry.get());
       },
       R"({"dimension":"led","version":"1.0","type":"actuator","dataType":"Boolean","format":"boolean","measureunit":"none","display":"onoff"})"},
      {"escaped texts",
       [] {
         auto entry = createComponentCatalogObject("t\"1", "1.0", "sensor", "Number", "float", "C\\", "line\n");
         addCommandString(addCommandParams(entry.get(), "k\"", "v\t"), "\"go\"");
         return createAnComponentCatalog(entry.get());
       },
       R"({"dimension":"t\"1","version":"1.0","type":"sensor","dataType":"Number","format":"float","measureunit":"C\\","display":"line\n","command":{"parameters":[{"name":"k\"","values":"v\t"}],"commandString":"\"go\""}})"},
      {"update of the display only",
       [] { return updateAnComponentCatalog(partial(std::nullopt, "timeSeries").get(), "e1"); },
       R"({"display":"timeSeries"})"},
      {"update of nothing", [] { return updateAnComponentCatalog(partial(std::nullopt, std::nullopt).get(), "e1"); },
       "{}"},
      {"update with command first",
       [] {
         auto entry = partial(std::nullopt, std::nullopt);
         // With no parameter added, the command is sent with an empty array, not without that
         // member.
         return updateAnComponentCatalog(addCommandString(entry.get(), "go"), "e1");
       },
       R"({"command":{"parameters":[],"commandString":"go"}})"},
      {"update of everything",
       [] {
         // Dimension and version are set on this record but must not appear in the body; a
         // creation sends them, an update does not.
         auto entry = temperature();
         addMaxValue(addMinValue(entry.get(), -0.5), 1e6);
         addCommandString(addCommandParams(entry.get(), "a", "1"), "go");
         return updateAnComponentCatalog(entry.get(), "e1");
       },
       R"({"type":"sensor","dataType":"Number","format":"float","min":-0.500000,"max":1000000.000000,"measureunit":"Degrees Celsius","display":"timeSeries","command":{"parameters":[{"name":"a","values":"1"}],"commandString":"go"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous row's request, so that lastRequest cannot return a stale one.
    server().clearRequests();
    ASSERT_TRUE(c.call());
    EXPECT_EQ(lastRequest().body, c.body);
  }
}

TEST_F(CatalogTest, MethodsTargetsAndHeaders) {
  // The part that the creation and update bodies share. It has the closing brace but no opening
  // one, so the rows put either the dimension and version or a bare brace in front.
  const std::string entry =
      R"("type":"sensor","dataType":"Number","format":"float","measureunit":"Degrees Celsius","display":"timeSeries"})";
  const std::vector<RequestCase> cases{
      {"list", [] { return listAllComponentCatalogs(); }, "GET", "/list_components", kUserAuthorization, ""},
      {"details", [] { return getComponentCatalogDetails("temp/1.0 x"); }, "GET", "/cmpcatalog/temp%2F1.0%20x",
       kUserAuthorization, ""},
      {"creation", [] { return createAnComponentCatalog(temperature().get()); }, "POST", "/create_an_cmp_catalog",
       kBothHeaders, R"({"dimension":"temperatura","version":"1.0",)" + entry},
      {"update", [] { return updateAnComponentCatalog(temperature().get(), "temperatura.v1.0"); }, "PUT",
       "/cmpcatalog/temperatura.v1.0", kBothHeaders, "{" + entry},
  };
  expectRequests(cases, R"({"code":201,"data":{"id":"temperatura.v1.0"}})",
                 Answer::json(201, R"({"id":"temperatura.v1.0"})"));
}

TEST_F(CatalogTest, Refusals) {
  struct Case {
    bool token;
    Call call;
    const char* message;
  };
  // The minimum is a valid 0, so the maximum alone can cause the refusal. The value is captured by
  // copy because the returned lambda runs after withLimit has ended.
  const auto withLimit = [](double value) {
    return [value] {
      auto entry = temperature();
      return createAnComponentCatalog(addMaxValue(addMinValue(entry.get(), 0), value));
    };
  };
  // Takes the operation as a parameter so that creation and update meet the same record: an
  // actuator with a command string but no command parameters.
  const auto actuator = [](auto operation) {
    return [operation] {
      auto entry = createComponentCatalogObject("led", "1.0", "actuator", "Boolean", "boolean", "none", "onoff");
      return operation(addCommandString(entry.get(), "switch"));
    };
  };
  // The token is checked before the arguments, so the tokenless rows may pass null records and
  // missing ids. The messages for a missing mandatory field and for the actuator rule carry no
  // operation name, which is why creation and update share the actuator text.
  const Case cases[] = {
      {false, [] { return listAllComponentCatalogs(); },
       "listAllComponentCatalogs::Authorization Token not available\n"},
      {false, [] { return getComponentCatalogDetails(std::nullopt); },
       "getComponentCatalogDetails::Authorization Token not available\n"},
      {false, [] { return createAnComponentCatalog(nullptr); },
       "createAnComponentCatalog::Authorization Token not available\n"},
      {false, [] { return updateAnComponentCatalog(nullptr, std::nullopt); },
       "updateAnComponentCatalog::Authorization Token not available\n"},
      {true, [] { return createAnComponentCatalog(nullptr); },
       "createAnComponentCatalog::Component Catalog object cannot be NULL\n"},
      {true, [] { return updateAnComponentCatalog(nullptr, "e1"); },
       "updateAnComponentCatalog::Component Catalog object cannot be NULL\n"},
      {true, [] { return getComponentCatalogDetails(std::nullopt); },
       "getComponentCatalogDetails::Component Catalog ID cannot be NULL\n"},
      {true, [] { return updateAnComponentCatalog(temperature().get(), std::nullopt); },
       "updateAnComponentCatalog::Component Catalog ID cannot be NULL\n"},
      {true, [] { return createAnComponentCatalog(partial("sensor", "timeSeries").get()); },
       "Mandatory field missing to create component catalog\n"},
      {true,
       [] {
         // The byte \xFF never occurs in valid UTF-8. Placed in a parameter name, it shows that
         // the check reaches into the command.
         auto entry = temperature();
         return createAnComponentCatalog(addCommandString(addCommandParams(entry.get(), "\xFF", "1"), "go"));
       },
       "createAnComponentCatalog::Text is not valid UTF-8\n"},
      {true, actuator([](const ComponentCatalog* e) { return createAnComponentCatalog(e); }),
       "Command Parameters are mandatory for component catalog type \"actuator\"\n"},
      {true, actuator([](const ComponentCatalog* e) { return updateAnComponentCatalog(e, "e1"); }),
       "Command Parameters are mandatory for component catalog type \"actuator\"\n"},
      // The actuator rule looks at the record before the id is put into the URL.
      {true, actuator([](const ComponentCatalog* e) { return updateAnComponentCatalog(e, std::nullopt); }),
       "Command Parameters are mandatory for component catalog type \"actuator\"\n"},
      {true, [] { return getComponentCatalogDetails(".."); },
       "getComponentCatalogDetails::Component Catalog ID cannot be NULL\n"},
      {true, [] { return updateAnComponentCatalog(temperature().get(), ""); },
       "updateAnComponentCatalog::Component Catalog ID cannot be NULL\n"},
      {true, withLimit(std::numeric_limits<double>::infinity()),
       "createAnComponentCatalog::Minimum and maximum must be finite numbers\n"},
      {true, withLimit(std::numeric_limits<double>::quiet_NaN()),
       "createAnComponentCatalog::Minimum and maximum must be finite numbers\n"},
      {true,
       [] {
         // An update checks the limits as well, even when nothing else is set. JSON has no
         // notation for infinity or NaN, so such a limit could not be sent as a number.
         auto entry = partial(std::nullopt, std::nullopt);
         return updateAnComponentCatalog(addMinValue(entry.get(), -std::numeric_limits<double>::infinity()), "e1");
       },
       "updateAnComponentCatalog::Minimum and maximum must be finite numbers\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    configurations.authorization_key = c.token ? OptionalText("user-token") : std::nullopt;
    EXPECT_EQ(refused(c.call), c.message);
  }
}

TEST_F(CatalogTest, BuildersIgnoreAMissingRecordOrText) {
  // A null record comes back as null, so a nested chain can pass it on to the operation, which
  // then reports it.
  EXPECT_EQ(addMinValue(nullptr, 1), nullptr);
  EXPECT_EQ(addCommandParams(nullptr, "a", "1"), nullptr);
  auto entry = partial(std::nullopt, std::nullopt);
  // The inner call lacks the name and the outer one the value; both return the record and store
  // nothing.
  EXPECT_EQ(addCommandParams(addCommandParams(entry.get(), std::nullopt, "1"), "a", std::nullopt), entry.get());
  EXPECT_TRUE(entry->parameters.empty());
}

}  // namespace
}  // namespace telora::testing
