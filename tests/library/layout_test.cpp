// The library's tables against each other and its layering, read from the shipped configuration and the
// library's own sources: every URL template of the configuration has one key in the template table and an
// operation that sends it, and the frame includes none of the families but the stores telora_init loads.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "json_holder.h"
#include "telora.h"
#include "url_templates.h"

namespace telora::testing {
namespace {

// "group/key" for a template in a group, "key" for one of its own.
std::string templateName(const std::string& group, const std::string& key) {
  return group.empty() ? key : group + "/" + key;
}

// Every template of the configuration file's "apipath".
std::vector<std::string> configurationTemplates(const std::string& path) {
  const std::optional<std::string> text = readFile(path);
  EXPECT_TRUE(text) << path;
  const detail::JsonPtr root(cJSON_Parse(text.value_or("").c_str()));
  const cJSON* apipath = cJSON_GetObjectItemCaseSensitive(root.get(), "apipath");
  EXPECT_TRUE(cJSON_IsObject(apipath)) << path;
  std::vector<std::string> names;
  for (const cJSON* member = apipath != nullptr ? apipath->child : nullptr; member != nullptr; member = member->next) {
    if (cJSON_IsString(member)) {
      names.push_back(member->string);
    }
    for (const cJSON* key = cJSON_IsObject(member) ? member->child : nullptr; key != nullptr; key = key->next) {
      EXPECT_TRUE(cJSON_IsString(key)) << templateName(member->string, key->string);
      names.push_back(templateName(member->string, key->string));
    }
  }
  return names;
}

// The template table: each template's name, and the name of the field it loads into (a key's own name).
std::map<std::string, int> tableTemplates(std::map<std::string, std::string>& field_of) {
  std::map<std::string, int> count;
  std::vector<OptionalText Configurations::*> fields;
  const auto fresh = [&fields](OptionalText Configurations::*field) {
    const bool unseen = std::find(fields.begin(), fields.end(), field) == fields.end();
    fields.push_back(field);
    return unseen;
  };
  for (const detail::ApiPathMember& member : detail::apiPathMembers()) {
    if (member.field != nullptr) {
      ++count[member.name];
      field_of[member.name] = member.name;
      EXPECT_TRUE(fresh(member.field)) << member.name << " loads into a field another loads into";
    }
    for (const detail::TemplateKey& key : member.keys) {
      ++count[templateName(member.name, key.name)];
      field_of[templateName(member.name, key.name)] = key.name;
      EXPECT_TRUE(fresh(key.field)) << key.name << " loads into a field another loads into";
    }
  }
  return count;
}

std::vector<std::filesystem::path> librarySources(const char* extension) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(LIBRARY_SOURCE_DIR)) {
    if (entry.path().extension() == extension) {
      paths.push_back(entry.path());
    }
  }
  return paths;
}

// The template field of every `Operation` row of the library, with how many rows name it.
std::map<std::string, int> operationFields() {
  static const std::regex row(
      R"((?:detail::)?Operation\s+\w+\s*\{\s*"[^"]*"\s*,\s*(?:detail::)?Method::\w+\s*,\s*&Configurations::(\w+))");
  std::map<std::string, int> fields;
  for (const std::filesystem::path& source : librarySources(".cpp")) {
    const std::string text = readFile(source.string()).value_or("");
    for (std::sregex_iterator match(text.begin(), text.end(), row), end; match != end; ++match) {
      ++fields[(*match)[1].str()];
    }
  }
  return fields;
}

// Three templates the configuration must hold that no operation sends: the library creates no alert, asks
// for no "me" document and changes no user's role through the account group's last key.
const std::set<std::string> kLoadedButSentByNone = {"create_new_alert", "me_info",
                                                    "update_user_associated_with_account"};

TEST(UrlTemplates, EachOfTheConfigurationHasOneKeyInTheTableAndAnOperationAndTheReverse) {
  const std::vector<std::string> configured = configurationTemplates(CONFIG_EXAMPLE);
  std::map<std::string, std::string> field_of;
  const std::map<std::string, int> table = tableTemplates(field_of);
  const std::map<std::string, int> operations = operationFields();
  ASSERT_FALSE(configured.empty());
  ASSERT_GE(operations.size(), 50U) << "the rows were not found in " << LIBRARY_SOURCE_DIR;

  for (const std::string& name : configured) {
    EXPECT_EQ(table.count(name) != 0 ? table.at(name) : 0, 1) << name << ": keys in the template table";
    const auto field = field_of.find(name);
    if (field == field_of.end()) {
      continue;
    }
    EXPECT_NE(operations.count(field->second) != 0, kLoadedButSentByNone.count(field->second) != 0)
        << name << (operations.count(field->second) != 0 ? " is sent by an Operation row after all"
                                                          : " is sent by no Operation row");
  }
  const std::set<std::string> in_configuration(configured.begin(), configured.end());
  EXPECT_EQ(in_configuration.size(), configured.size()) << "a template stands twice in the configuration";
  std::set<std::string> table_fields;
  for (const auto& [name, count] : table) {
    EXPECT_EQ(in_configuration.count(name), 1U) << name << " is in the table but not in the configuration";
    table_fields.insert(field_of[name]);
  }
  for (const auto& [field, rows] : operations) {
    EXPECT_EQ(table_fields.count(field), 1U) << "an Operation row sends " << field << ", which no key loads";
  }
}

// The local headers a source includes.
std::set<std::string> includesOf(const std::filesystem::path& source) {
  static const std::regex include(R"(#include\s+"([^"]+)\")");
  const std::string text = readFile(source.string()).value_or("");
  std::set<std::string> headers;
  for (std::sregex_iterator match(text.begin(), text.end(), include), end; match != end; ++match) {
    headers.insert((*match)[1].str());
  }
  return headers;
}

TEST(Layering, TheFrameIncludesNoFamilyButTheStoresTeloraInitLoads) {
  // A family: a header whose source holds Operation rows, or one of the two credential stores.
  std::set<std::string> families = {"authorization_token.h", "device_token.h"};
  for (const std::filesystem::path& source : librarySources(".cpp")) {
    if (readFile(source.string()).value_or("").find("Operation k") != std::string::npos) {
      families.insert(source.stem().string() + ".h");
    }
  }
  ASSERT_GE(families.size(), 10U);
  // telora_init loads the user token, the device's credentials and the sensor cache.
  const std::map<std::string, std::set<std::string>> allowed = {
      {"telora.cpp", {"authorization_token.h", "device_token.h", "device_management.h"}},
      {"report.cpp", {}},
      {"rest.cpp", {}}};
  for (const auto& [frame, may] : allowed) {
    for (const std::string& header : includesOf(std::filesystem::path(LIBRARY_SOURCE_DIR) / frame)) {
      EXPECT_TRUE(families.count(header) == 0 || may.count(header) != 0) << frame << " includes " << header;
    }
  }
}

}  // namespace
}  // namespace telora::testing
