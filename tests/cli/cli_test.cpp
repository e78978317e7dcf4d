// The telora command's table, argument checks, JSON records and output, without a service.
#include "cli.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "records.h"

namespace {

using telora_cli::Command;
using telora_cli::UsageError;

// Every REST operation the library's public headers declare: the functions returning an envelope. The
// internal headers (request pattern, files, texts) are the library's own.
std::set<std::string> declaredOperations() {
  std::set<std::string> names;
  const std::regex declaration(R"(std::optional<std::string>\s+(\w+)\s*\()");
  std::stringstream headers(TELORA_PUBLIC_HEADERS);
  for (std::string header; std::getline(headers, header, ':');) {
    std::ifstream file(header);
    std::stringstream text;
    text << file.rdbuf();
    const std::string source = text.str();
    for (std::sregex_iterator match(source.begin(), source.end(), declaration), end; match != end; ++match) {
      names.insert((*match)[1]);
    }
  }
  return names;
}

TEST(CommandTable, EveryOperationOfTheHeadersHasItsCommand) {
  const std::set<std::string> operations = declaredOperations();
  ASSERT_GE(operations.size(), 50u) << "the headers were not read";
  for (const std::string& operation : operations) {
    bool found = false;
    for (const Command& command : telora_cli::commands()) found = found || command.function == operation;
    EXPECT_TRUE(found) << operation << " has no telora command";
  }
}

// Names are derived from the library's functions, so two rows of one function, or a name given by hand,
// could meet: every name and alias reaches one command.
TEST(CommandTable, NamesAndAliasesAreUnique) {
  std::set<std::string_view> seen;
  for (const Command& command : telora_cli::commands()) {
    EXPECT_TRUE(seen.insert(command.name).second) << command.name << " twice";
    for (std::string_view alias : command.aliases) EXPECT_TRUE(seen.insert(alias).second) << alias << " twice";
    EXPECT_FALSE(command.summary.empty()) << command.name;
  }
  EXPECT_EQ(telora_cli::kebabCase("activateADevice2"), "activate-a-device2");
  EXPECT_EQ(telora_cli::findCommand("activate-a-device2")->function, "activateADevice2");
  EXPECT_EQ(telora_cli::findCommand("get-user-jwt-token"), telora_cli::findCommand("login"));
}

// Help, completion and the manual come from the same rows.
TEST(CommandTable, HelpCompletionAndManualNameEveryCommand) {
  const std::string overview = telora_cli::overviewHelp();
  const std::string completion = telora_cli::bashCompletion();
  const std::string manual = telora_cli::manualCommands();
  for (const Command& command : telora_cli::commands()) {
    const std::string name(command.name);
    EXPECT_NE(overview.find("  " + name), std::string::npos) << name;
    EXPECT_NE(completion.find(" " + name), std::string::npos) << name;
    std::string roffName;
    for (char c : name) roffName += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(manual.find(".B " + roffName), std::string::npos) << name;
  }
}

// ---- arguments

struct ArgumentCase {
  const char* command;
  std::vector<std::string> arguments;
  const char* message;  // a part of the usage error; nullptr when the line is accepted
};

TEST(Arguments, UsageErrorsNameWhatIsWrong) {
  const std::vector<ArgumentCase> cases = {
      {"get-one-device-info", {}, "missing DEVICE_ID"},
      {"list-all-devices", {"extra"}, "unexpected argument 'extra'"},
      {"list-all-devices", {"--verbose"}, "unknown option --verbose"},
      {"create-a-device", {}, "needs --json FILE"},
      {"create-a-device", {"--json"}, "--json needs a value (FILE)"},
      {"create-a-device", {"--json", "a", "--json", "b"}, "--json is given twice"},
      {"add-an-user-to-account", {"u1", "--admin=yes"}, "--admin takes no value"},
      {"retrieve-data", {"yesterday", "1"}, "FROM must be a whole number, not 'yesterday'"},
      {"retrieve-data", {"1", "99999999999999999999"}, "TO must be a whole number"},
      {"retrieve-data", {"1", " 2"}, "TO must be a whole number"},
      {"accept-terms-and-conditions", {"yes"}, "ACCEPT must be true or false, not 'yes'"},
      {"submit-data-with-loc", {"t", "1", "-33.9", "-70.6", "-2"}, nullptr},
      {"retrieve-data", {"-3600", "0", "--device=d1", "--device", "d2"}, nullptr},
      {"get-one-device-info", {"--", "--odd-id"}, nullptr},
  };
  for (const ArgumentCase& c : cases) {
    const Command* command = telora_cli::findCommand(c.command);
    ASSERT_NE(command, nullptr) << c.command;
    bool pretty = false, dataOnly = false;
    if (c.message == nullptr) {
      EXPECT_NO_THROW(telora_cli::parseArguments(*command, c.arguments, pretty, dataOnly)) << c.command;
      continue;
    }
    try {
      telora_cli::parseArguments(*command, c.arguments, pretty, dataOnly);
      ADD_FAILURE() << c.command << " accepted a wrong line";
    } catch (const UsageError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find("usage: telora " + std::string(c.command)), std::string::npos)
          << c.command << ": the usage line is missing";
    }
  }
}

TEST(Arguments, ValuesKeepTheirOrderAndGlobalOptionsAreTakenAnywhere) {
  bool pretty = false, dataOnly = false;
  const auto args =
      telora_cli::parseArguments(*telora_cli::findCommand("retrieve-data"),
                                 {"-3600", "--pretty", "0", "--sensor", "b", "--sensor=a", "--data"}, pretty, dataOnly);
  EXPECT_EQ(args.positionals, (std::vector<std::string>{"-3600", "0"}));
  EXPECT_EQ(args.repeated("--sensor"), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(pretty);
  EXPECT_TRUE(dataOnly);
  EXPECT_EQ(args.integer("FROM", args.positional(0)), -3600);
}

// ---- JSON records

struct RecordCase {
  const char* what;
  std::function<void(const std::string&)> read;
  const char* json;
  const char* message;
};

void device(const std::string& text) { telora_cli::deviceRecord(text, "device.json"); }
void rule(const std::string& text) { telora_cli::ruleRecord(text, "device.json"); }
void report(const std::string& text) { telora_cli::reportRecord(text, "device.json"); }
void inquiry(const std::string& text) { telora_cli::inquiryRecord(text, "device.json"); }
void readings(const std::string& text) { telora_cli::readingsRecord(text, "device.json"); }
void attributes(const std::string& text) { telora_cli::attributesRecord(text, "device.json"); }
void account(const std::string& text) { telora_cli::accountRecord(text, "device.json"); }
void catalog(const std::string& text) { telora_cli::catalogRecord(text, "device.json"); }

TEST(JsonRecords, RefusalsNameTheMember) {
  const std::vector<RecordCase> cases = {
      {"unknown member", device, R"({"device_id":"d1","tag":["a"]})",
       "device.json: member \"tag\" is unknown; the members are device_id, gateway_id, device_name, tags,"},
      {"mistyped member", device, R"({"tags":"a"})", "member \"tags\" must be an array of texts"},
      {"array with a number", device, R"({"tags":["a",1]})", "member \"tags\" must be an array of texts"},
      {"given twice", device, R"({"device_id":"a","device_id":"b"})", "member \"device_id\" is given twice"},
      {"half a location", device, R"({"latitude":45.1})", "without both \"latitude\" and \"longitude\""},
      {"syntax error", device, "{\n  \"device_id\": \"a\",\n  oops\n}", "is not valid JSON near line 3,"},
      {"text after the object", device, R"({"device_id":"a"} {})", "is not valid JSON"},
      {"not an object", device, R"(["a"])", "device.json: must hold one JSON object"},
      {"nested unknown", rule, R"({"actions":[{"type":"mail","targets":["x"]}]})",
       "member \"actions[0].targets\" is unknown; the members are type, target"},
      {"nested mistyped", rule, R"({"values":[{"values":["1"]},{"values":"1"}]})",
       "member \"values[1].values\" must be an array of texts"},
      {"beyond 32 bits", report, R"({"limit":3000000000})", "member \"limit\" must be an integer from -2147483648"},
      {"a fraction for an integer", inquiry, R"({"componentRowLimit":1.5})",
       "member \"componentRowLimit\" must be an integer"},
      {"filter without a name", inquiry, R"({"valueFilter":[{"filterValues":["1"]}]})",
       "member \"valueFilter[0]\" needs \"filterName\""},
      {"boolean as text", inquiry, R"({"countOnly":"true"})", "member \"countOnly\" must be true or false"},
      {"reading without time", readings, R"([{"component":"t","value":"1"}])",
       "member \"[0]\" needs \"component\", \"value\" and \"time_ms\""},
      {"readings not an array", readings, R"({"component":"t"})", "must hold one JSON array of objects"},
      {"attribute not a text", attributes, R"({"a":"1","b":2})", "member \"b\" must be a text"},
      {"account setting as text", account, R"({"new_name":"n","exec_interval":"120"})",
       "member \"exec_interval\" must be an integer"},
      // Members the builders would take but the body would never carry.
      {"target without type", rule, R"({"actions":[{"type":"mail"},{"target":["a@b"]}]})",
       "member \"actions[1]\" gives \"target\" without \"type\""},
      {"parameters without command", catalog, R"({"type":"actuator","parameters":{"on":"1"}})",
       "device.json: gives \"parameters\" without \"command\""},
      {"zero character in a text", device, "{\"device_name\":\n \"lab\\u0000oratory\"}",
       "holds \\u0000 at line 2, column 6"},
      {"zero character in a name", device, R"({"device_id\u0000x":"a"})", "holds \\u0000"},
  };
  for (const RecordCase& c : cases) {
    try {
      c.read(c.json);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const UsageError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.what << ": " << error.what();
    }
  }
}

TEST(JsonRecords, SourcesThatCannotBeReadAreNamed) {
  const std::string directory = ::testing::TempDir();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {directory, "cannot read " + directory + ": it is a directory"},
      {directory + "/no-such-record.json", "no-such-record.json: No such file or directory"},
  };
  for (const auto& [source, message] : cases) {
    try {
      telora_cli::readJsonSource(source);
      ADD_FAILURE() << source << ": read";
    } catch (const UsageError& error) {
      EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
    }
  }
  // An escaped backslash before "u0000" is no zero character.
  EXPECT_EQ(telora_cli::deviceRecord(R"({"device_name":"a\\u0000"})", "-")->device_name, "a\\u0000");
}

TEST(JsonRecords, MembersReachTheBuilders) {
  const auto d = telora_cli::deviceRecord(
      R"({"device_id":"d1","gateway_id":"g1","device_name":"lab","tags":["t2","t1"],"latitude":45.1,)"
      R"("longitude":"-9.20","height":0.5,"attributes":{"k":"v","a":"b"}})",
      "-");
  EXPECT_EQ(d->device_id, "d1");
  EXPECT_EQ(d->gateway_id, "g1");
  EXPECT_EQ(d->device_name, "lab");
  EXPECT_EQ(d->tags, (telora::StringList{"t2", "t1"}));
  EXPECT_EQ(d->latitude, "45.1");    // a number as it reads back
  EXPECT_EQ(d->longitude, "-9.20");  // a text as written
  EXPECT_EQ(d->height, "0.5");
  ASSERT_EQ(d->attributes.size(), 2u);
  EXPECT_EQ(d->attributes[1].name, "a");

  const auto c = telora_cli::catalogRecord(
      R"({"name":"temp","version":"1.0","type":"actuator","minvalue":-40,"command":"set","parameters":{"on":"1","off":"0"}})",
      "-");
  EXPECT_TRUE(c->isMinPresent);
  EXPECT_EQ(c->minvalue, -40.0);
  EXPECT_FALSE(c->isMaxPresent);
  ASSERT_EQ(c->parameters.size(), 2u);
  EXPECT_EQ(c->parameters[0].name, "on");
  EXPECT_EQ(c->command, "set");

  const auto r =
      telora_cli::ruleRecord(R"({"name":"warm","actions":[{"type":"mail","target":["a@b"]}],"opname":"OR",)"
                             R"("values":[{"component":{"name":"temperatura"},"values":["30"],"opname":">"}]})",
                             "-");
  ASSERT_EQ(r->actions.size(), 1u);
  EXPECT_EQ(r->actions[0]->target, (telora::StringList{"a@b"}));
  ASSERT_EQ(r->values.size(), 1u);
  EXPECT_EQ(r->values[0]->component[0].value, "temperatura");
  EXPECT_EQ(r->values[0]->opname, ">");

  const auto q = telora_cli::inquiryRecord(
      R"({"startTimestamp":1500000000000,"valueFilter":[{"filterName":"a"},{"filterName":"b","filterValues":["1"]}]})",
      "-");
  EXPECT_EQ(q->startTimestamp, 1500000000000);
  ASSERT_TRUE(q->valueFilter && q->valueFilter->next);
  EXPECT_EQ(q->valueFilter->next->filterValues, (telora::StringList{"1"}));

  const auto a = telora_cli::accountRecord(R"({"new_name":"lab","data_retention":30})", "-");
  EXPECT_EQ(a->new_name, "lab");
  EXPECT_EQ(a->data_retention, 30);
  EXPECT_EQ(a->exec_interval, 120);  // the builder's default stays

  const auto batch = telora_cli::readingsRecord(R"([{"component":"t","value":"1","time_ms":5},{"component":"t",)"
                                                R"("value":"2","time_ms":6}])",
                                                "-");
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[1].time_ms, 6);
}

// ---- output

TEST(Output, ExitStatusAndRendering) {
  const std::vector<std::pair<std::string, int>> statuses = {
      {R"({"code":200,"data":null})", 0}, {R"({"code":201,"data":{}})", 0}, {R"({"code":299,"data":1})", 0},
      {R"({"code":404,"data":"x"})", 1},  {R"({"code":302,"data":null})", 1}, {R"({"code":0,"data":null})", 3},
      {"{}", 1},
  };
  for (const auto& [envelope, status] : statuses) EXPECT_EQ(telora_cli::exitStatusOf(envelope), status) << envelope;

  const std::string envelope = R"({"code":200,"data":{"a":[1,"x\ty"],"e":{},"n":[]}})";
  EXPECT_EQ(telora_cli::renderEnvelope(envelope, false, false), envelope + "\n");
  EXPECT_EQ(telora_cli::renderEnvelope(envelope, false, true), R"({"a":[1,"x\ty"],"e":{},"n":[]})"
                                                               "\n");
  EXPECT_EQ(telora_cli::renderEnvelope(envelope, true, true),
            "{\n  \"a\": [\n    1,\n    \"x\\ty\"\n  ],\n  \"e\": {},\n  \"n\": []\n}\n");
}

TEST(Output, VerboseLinesHoldMethodUrlStatusAndTimeOnly) {
  struct Case {
    const char* method;
    const char* url;
    long code;
    long long milliseconds;
    const char* line;
  };
  const Case cases[] = {
      {"GET", "https://127.0.0.1:8443/v1/api/accounts/a1/devices", 200, 12,
       "GET https://127.0.0.1:8443/v1/api/accounts/a1/devices 200 12 ms"},
      {"POST", "https://127.0.0.1:1/v1/api/auth/token", 0, 3, "POST https://127.0.0.1:1/v1/api/auth/token 0 (no answer) 3 ms"},
      // Credentials in the authority never reach the terminal; an @ later in the path is only a path.
      {"PUT", "https://me:secret@cloud.example/v1/api/users/a@b/terms", 404, 0,
       "PUT https://cloud.example/v1/api/users/a@b/terms 404 0 ms"},
      {"DELETE", "https://cloud.example/v1/api/invites/a@b", 204, 7, "DELETE https://cloud.example/v1/api/invites/a@b 204 7 ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(telora_cli::requestLine(c.method, c.url, c.code, c.milliseconds), c.line);
}

}  // namespace
