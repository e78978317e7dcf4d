// The configuration loader and URL templates.
#include <gtest/gtest.h>

#include "fixture.h"
#include "telora.h"

namespace telora::testing {
namespace {

// Checks how a JSON file becomes the global configurations and how URL templates are filled from
// them. load writes a text to a file, parses it and returns what went to stderr, so an empty
// result means no complaint; withMember makes faulty texts by editing a complete one. A load that
// stops early leaves later members as they were, which one test relies on and others avoid by
// assigning a new Configurations. The tests after that call prepareUrl, first over a table of
// templates, then for missing arguments and the scheme.
class ConfigurationTest : public LibraryTest {
 protected:
  std::string load(const std::string& text) {
    writeFile(path("config.json"), text);
    return stderrOf([&] { parseConfiguration(path("config.json")); });
  }
  // The full test configuration with one member's value replaced (or removed when value is empty).
  static std::string withMember(const std::string& member, const std::string& value) {
    std::string text = configurationText("h.example", "/ca.pem", "/stores/");
    const std::string key = "\"" + member + "\":";
    // Searching with quotes and colon keeps the name from matching inside a longer one. The text
    // must have no space before the colon.
    const std::size_t at = text.find(key);
    EXPECT_NE(at, std::string::npos) << member;
    // A plain value ends at the next comma or closing brace, so it must contain neither.
    std::size_t end = text.find_first_of(",}", at + key.size());
    if (text[at + key.size()] == '{') {
      // A group ends after its first closing brace, so its templates must hold no placeholders.
      end = text.find('}', at) + 1;
    }
    if (value.empty()) {
      // Take the member out with one of its commas.
      return text.erase(text[at - 1] == ',' ? at - 1 : at, end - at + 1);
    }
    return text.replace(at + key.size(), end - at - key.size(), value);
  }
};

TEST_F(ConfigurationTest, LoadsEveryTemplateOfACompleteFile) {
  EXPECT_EQ(load(configurationText("h.example", "/ca.pem", "/stores/")), "");
  EXPECT_TRUE(configurations.isSecure);
  EXPECT_EQ(configurations.base_url, "h.example");
  EXPECT_EQ(configurations.store_path, "/stores/");
  EXPECT_EQ(configurations.ca_file, "/ca.pem");
  EXPECT_EQ(configurations.create_new_alert, "/create_new_alert");
  EXPECT_EQ(configurations.advanced_data_inquiry, "/advanced_data_inquiry");
  EXPECT_EQ(configurations.list_all_attributes_for_devices, "/list_all_attributes_for_devices");
  EXPECT_EQ(configurations.change_password, "/change_password");
  EXPECT_EQ(configurations.connect_timeout, DEFAULT_CONNECT_TIMEOUT);
  EXPECT_EQ(configurations.stall_timeout, DEFAULT_STALL_TIMEOUT);
  EXPECT_EQ(configurations.request_timeout, DEFAULT_REQUEST_TIMEOUT);
}

// Even the string "true" and the number 1 end the load before the host and the templates are read.
// The empty value stands for a missing member.
TEST_F(ConfigurationTest, IsSecureMustBeTheLiteralTrue) {
  for (const std::string value : {"false", "\"true\"", "1", ""}) {
    // A fresh object, so that values from an earlier pass cannot hide what this load left unset.
    configurations = Configurations{};
    EXPECT_EQ(load(withMember("isSecure", value)), "Invalid JSON format for json property isSecure\n") << value;
    EXPECT_FALSE(configurations.isSecure);
    EXPECT_FALSE(configurations.base_url);
    EXPECT_FALSE(configurations.create_new_alert);
  }
}

// Unlike isSecure, a missing or non-text store_path is neither reported nor fatal, and the
// templates are still loaded.
TEST_F(ConfigurationTest, StorePathFallsBackToTheCurrentDirectory) {
  for (const std::string value : {"", "5"}) {
    configurations = Configurations{};
    EXPECT_EQ(load(withMember("store_path", value)), "") << value;
    EXPECT_EQ(configurations.store_path, "./");
    EXPECT_EQ(configurations.change_password, "/change_password");
  }
}

TEST_F(ConfigurationTest, StopsAtTheFirstMissingTemplate) {
  // Planted to tell untouched from cleared: the load stops at me_info, so this later member must
  // keep its old value while earlier ones have new values.
  configurations.list_components = "kept from before";
  EXPECT_EQ(load(withMember("me_info", "")), "Invalid JSON format for json property me_info\n");
  EXPECT_EQ(configurations.create_new_alert, "/create_new_alert");
  EXPECT_EQ(configurations.aggregated_report_interface, "/aggregated_report_interface");
  EXPECT_EQ(configurations.auth_token_info, "/auth_token_info");
  EXPECT_EQ(configurations.list_components, "kept from before");
  EXPECT_FALSE(configurations.list_all_devices);
  EXPECT_FALSE(configurations.change_password);
}

TEST_F(ConfigurationTest, NamesTheGroupWhenAGroupIsNotAnObject) {
  EXPECT_EQ(load(withMember("cmpcatalog", "\"/x\"")), "Invalid JSON format for json property cmpcatalog\n");
  EXPECT_EQ(configurations.me_info, "/me_info");
  EXPECT_FALSE(configurations.list_components);
}

TEST_F(ConfigurationTest, KeysIgnoreLetterCase) {
  std::string text = configurationText("h.example", "/ca.pem", "/s/");
  // The counts 6 and 9 include the quotes around the names.
  text.replace(text.find("\"host\""), 6, "\"HOST\"");
  text.replace(text.find("\"me_info\""), 9, "\"Me_Info\"");
  EXPECT_EQ(load(text), "");
  EXPECT_EQ(configurations.base_url, "h.example");
  EXPECT_EQ(configurations.me_info, "/me_info");
}

TEST_F(ConfigurationTest, ReportsFilesThatCannotBeUsed) {
  EXPECT_EQ(stderrOf([&] { parseConfiguration(path("absent.json")); }),
            "Error can't open file " + path("absent.json") + "\n");
  // The brackets show the text that was left where parsing stopped.
  EXPECT_EQ(load("{\"isSecure\": tru"), "Error before: [tru]\n");
  // This is valid JSON, but the top level has to be an object.
  EXPECT_EQ(load("[1]"), "Invalid JSON format for " + path("config.json") + " file\n");
  EXPECT_FALSE(configurations.isSecure);
}

TEST_F(ConfigurationTest, TransportSettingsAreOptionalAndCheckedForType) {
  std::string text =
      configurationText("h", "/ca.pem", "/s/", defaultTemplates(), ",\"connect_timeout\":3,\"stall_timeout\":\"soon\"");
  // An unusable optional setting is reported and replaced by its default, and the valid
  // connect_timeout next to it still counts.
  EXPECT_EQ(load(text), "Invalid value for json property stall_timeout: using the default of 30 seconds\n");
  EXPECT_EQ(configurations.connect_timeout, 3);
  EXPECT_EQ(configurations.stall_timeout, DEFAULT_STALL_TIMEOUT);

  EXPECT_EQ(load(withMember("ca_file", "7")),
            "Invalid value for json property ca_file: using the system's certificate authorities\n");
  EXPECT_FALSE(configurations.ca_file);
  // The 3 from the first load is gone: a file without this member restores the default.
  EXPECT_EQ(configurations.connect_timeout, DEFAULT_CONNECT_TIMEOUT);
}

TEST_F(ConfigurationTest, TheRequestDeadlineIsLoadedAndCheckedForRange) {
  struct Case {
    const char* value;
    long expected;
    bool reported;
  };
  // The limit of 86400 seconds, one day, is itself accepted, while 86401, 0 and negative numbers
  // fall back to the default. A null is reported as a wrong value, whereas a missing member is
  // not.
  const Case cases[] = {{"5", 5, false},
                        {"86400", 86400, false},
                        {"0", DEFAULT_REQUEST_TIMEOUT, true},
                        {"-3", DEFAULT_REQUEST_TIMEOUT, true},
                        {"86401", DEFAULT_REQUEST_TIMEOUT, true},
                        {"\"60\"", DEFAULT_REQUEST_TIMEOUT, true},
                        {"null", DEFAULT_REQUEST_TIMEOUT, true}};
  for (const Case& c : cases) {
    // Differs from each expected result, so the load must have written the value checked below.
    configurations.request_timeout = 7;
    const std::string text =
        configurationText("h", "/ca.pem", "/s/", defaultTemplates(), std::string(",\"request_timeout\":") + c.value);
    EXPECT_EQ(load(text),
              c.reported ? "Invalid value for json property request_timeout: using the default of 120 seconds\n" : "")
        << c.value;
    EXPECT_EQ(configurations.request_timeout, c.expected) << c.value;
  }
  configurations.request_timeout = 7;
  EXPECT_EQ(load(configurationText("h", "/ca.pem", "/s/")), "");
  EXPECT_EQ(configurations.request_timeout, DEFAULT_REQUEST_TIMEOUT);
}

TEST_F(ConfigurationTest, InitPrefersTheLocalFileEvenWhenItIsBroken) {
  writeFile(path("config.json"), "not json");
  const std::string errors = stderrOf([] { telora_init(); });
  // rfind at position 0 tests how the text starts, so further messages may follow. The absence of
  // /etc/ shows that a broken local file does not send the search on to a system-wide one.
  EXPECT_EQ(errors.rfind("Error before: [not json]\n", 0), 0U) << errors;
  EXPECT_EQ(errors.find("/etc/"), std::string::npos);
  EXPECT_FALSE(configurations.base_url);
}

// ---- prepareUrl ---------------------------------------------------------------------------------

struct UrlCase {
  const char* name;
  const char* url_template;
  // Whether the call gets the parameter list or a null pointer.
  bool with_list;
  const char* expected;  // nullptr: the call fails
  // Expected stderr text without its line break; nullptr means that nothing is written.
  const char* message;
};

// Uses WithParamInterface because TestWithParam would add a second ::testing::Test base beside the
// one from LibraryTest.
class PrepareUrlTest : public LibraryTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(PrepareUrlTest, FillsPlaceholders) {
  const UrlCase& c = GetParam();
  configurations.isSecure = true;
  configurations.data_account_id = "acc-1";
  // rule_id is added twice, and the first value must win. Its slash, space and braces are
  // percent-encoded, giving r%2F7%20%7Bx%7D.
  std::unique_ptr<KeyValueParams> params = createKeyValueParams("rule_id", "r/7 {x}");
  // device_id is a built-in name filled from the configurations, where it is unset; the list must
  // not stand in for it.
  addKeyValueParams(params.get(), "device_id", "from-list");
  addKeyValueParams(params.get(), "rule_id", "second");
  addKeyValueParams(params.get(), "plain", "AZaz09-._~");
  // Lets the failing rows show that the output is left as it was.
  std::string url = "untouched";
  bool ok = false;
  const std::string errors =
      stderrOf([&] { ok = prepareUrl(url, "h.example:8443", c.url_template, c.with_list ? params.get() : nullptr); });
  EXPECT_EQ(errors, c.message ? std::string(c.message) + "\n" : "");
  if (c.expected == nullptr) {
    EXPECT_FALSE(ok);
    EXPECT_EQ(url, "untouched");
  } else {
    EXPECT_TRUE(ok);
    EXPECT_EQ(url, c.expected);
  }
}

// An unset built-in name fails the call, while an unknown, empty or unclosed name stays in the URL
// with its braces.
INSTANTIATE_TEST_SUITE_P(
    Templates, PrepareUrlTest,
    ::testing::Values(
        UrlCase{"NoPlaceholder", "/v1/devices", false, "https://h.example:8443/v1/devices", nullptr},
        UrlCase{"BuiltIn", "/a/{data_account_id}/d", false, "https://h.example:8443/a/acc-1/d", nullptr},
        UrlCase{"DeviceIdUnset", "/d/{device_id}", true, nullptr, "Device ID not Found"},
        UrlCase{"UserIdUnset", "/u/{user_account_id}", false, nullptr, "User Account ID not Found"},
        UrlCase{"ListDoesNotReplaceBuiltIn", "/{device_id}", true, nullptr, "Device ID not Found"},
        UrlCase{"FirstListValueEncoded", "/r/{rule_id}", true, "https://h.example:8443/r/r%2F7%20%7Bx%7D", nullptr},
        UrlCase{"UnreservedVerbatim", "/p/{plain}", true, "https://h.example:8443/p/AZaz09-._~", nullptr},
        UrlCase{"NoListKeepsPlaceholder", "/r/{rule_id}", false, "https://h.example:8443/r/{rule_id}", nullptr},
        UrlCase{"UnknownNameKept", "/x/{nobody}/y", true, "https://h.example:8443/x/{nobody}/y", nullptr},
        UrlCase{"AdjacentAndAtTheEdges", "{plain}{data_account_id}{plain}", true,
                "https://h.example:8443AZaz09-._~acc-1AZaz09-._~", nullptr},
        UrlCase{"UnclosedBraceIsText", "/a/{data_account_id}/{open", false, "https://h.example:8443/a/acc-1/{open",
                nullptr},
        UrlCase{"EmptyName", "/a/{}", true, "https://h.example:8443/a/{}", nullptr}),
    [](const ::testing::TestParamInfo<UrlCase>& info) { return std::string(info.param.name); });

TEST_F(LibraryTest, PrepareUrlNeedsHostAndTemplateAndFollowsTheScheme) {
  std::string url;
  EXPECT_EQ(stderrOf([&] { EXPECT_FALSE(prepareUrl(url, std::nullopt, "/x", nullptr)); }),
            "prepareUrl: Parameter cannot be NULL\n");
  EXPECT_EQ(stderrOf([&] { EXPECT_FALSE(prepareUrl(url, "h", std::nullopt, nullptr)); }),
            "prepareUrl: Parameter cannot be NULL\n");
  // Host and template are joined as they stand, so one of them has to bring the slash. The scheme
  // is http because isSecure was not set here.
  EXPECT_TRUE(prepareUrl(url, "h/", "x", nullptr));
  EXPECT_EQ(url, "http://h/x");
}

}  // namespace
}  // namespace telora::testing
