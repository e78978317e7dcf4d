/*
 * Gives each library test a private working directory with freshly reset library state and, for
 * service tests, a recording server that the library is configured to talk to. The base set-up
 * runs first because config.json is written into the directory it makes; the server comes next
 * because its host and CA file go into that text, and telora_init runs last, with the file in
 * place. Tear-down cleans up the library while the server and directory still exist. The working
 * directory, the configurations object and the clock belong to the whole process, so tests sharing
 * a process must run one after another. The checking helpers compare the server's request log with
 * what a call should have sent.
 */
#include "fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "device_management.h"
#include "json_text.h"
#include "microsecond_clock.h"
#include "store_file.h"

namespace telora::testing {

std::optional<std::string> readFile(const std::string& path) { return detail::readWholeFile(path); }

// The stream's destructor flushes and closes the file on return, so a caller can let the library
// read it straight away.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
}

int fileMode(const std::string& path) {
  struct stat info {};
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky: a
  // regular file's 0100600 becomes 0600.
  return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

std::vector<std::string> libraryHeaders(const RecordedRequest& request) {
  std::vector<std::string> lines;
  for (const std::string& line : request.headers) {
    // Searching backwards from position 0 can match at the start of the line alone, so this is a
    // prefix test. It is case-sensitive.
    if (line.rfind("Content-Type", 0) == 0 || line.rfind("Authorization", 0) == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

void LibraryTest::SetUp() {
  // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable array
  // and not a pointer to a literal.
  char pattern[] = "/tmp/telora-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  dir_ = pattern;
  // Read before the change of directory, since TearDown needs the old location to return to.
  previous_dir_ = std::filesystem::current_path().string();
  std::filesystem::current_path(dir_);
  // These are globals that outlive a test, so values left by the previous one would otherwise show
  // up here.
  configurations = Configurations{};
  sensorsList.clear();
  detail::setMicrosecondClock(nullptr);
}

void LibraryTest::TearDown() {
  telora_cleanup();
  detail::setMicrosecondClock(nullptr);
  // Leave the directory before it is deleted, so that the process does not stand in a removed one.
  std::filesystem::current_path(previous_dir_);
  std::error_code ignored;
  // A test may have taken rights away from the directory, and its entries cannot be listed or
  // deleted without them. The error_code overloads keep a failed clean-up from throwing.
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(dir_, ignored);
}

std::map<std::string, std::string> defaultTemplates() {
  // Column 0 is the group and the rest are its keys. Shorter rows end at nullptr; the
  // device_management row fills all 13 columns and has no terminator, so the loop's bound on i is
  // what ends it. A longer row needs both numbers raised.
  static const char* const groups[][13] = {
      {"alert_management", "create_new_alert", "get_list_of_alerts", "get_alert_information", "reset_alert",
       "update_alert_status", "add_comment_to_alert", nullptr},
      {"account_management", "create_an_account", "get_account_information", "get_account_activation_code",
       "renew_account_activation", "update_an_account_name", "delete_an_account_name", "add_an_user_to_account",
       "get_user_associated_with_account", "update_user_associated_with_account", nullptr},
      {"authorization", "new_auth_token", "auth_token_info", "me_info", nullptr},
      {"cmpcatalog", "list_components", "get_component_details", "create_an_cmp_catalog", "update_an_cmp_catalog",
       nullptr},
      {"device_management", "list_all_devices", "get_device_info", "get_my_device_info", "create_a_device",
       "update_a_device", "activate_a_device", "activate_a_device2", "delete_a_device", "add_a_component",
       "delete_a_component", "list_all_tags_for_devices", "list_all_attributes_for_devices"},
      {"invitation_management", "get_list_of_invitation", "get_invitation_list_send_to_specific_user",
       "create_invitation", "delete_invitations", nullptr},
      {"data", "submit_data", "retrieve_data", nullptr},
      {"rule_management", "create_a_rule", "update_a_rule", "get_list_of_rules", "get_one_rule_info",
       "create_a_rule_as_draft", "update_status_of_a_rule", "delete_a_draft_rule", nullptr},
      {"user_management", "create_a_user", "get_user_information", "update_user_attributes",
       "accept_terms_and_conditions", "delete_a_user", "request_change_password", "change_password", nullptr},
  };
  std::map<std::string, std::string> templates;
  for (const auto& group : groups) {
    for (int i = 1; i < 13 && group[i] != nullptr; ++i) {
      // The group goes into the map key but not into the path: "data/submit_data" maps to
      // "/submit_data".
      templates[std::string(group[0]) + "/" + group[i]] = std::string("/") + group[i];
    }
  }
  // Without a slash in the key, configurationText writes these two directly under apipath.
  templates["advanced_data_inquiry"] = "/advanced_data_inquiry";
  templates["aggregated_report_interface"] = "/aggregated_report_interface";
  return templates;
}

// Sorted maps make the text the same on each run: ungrouped templates first, then one object per
// group. extra_members is pasted in unescaped after ca_file, so when not empty it must start with
// its own comma, as in ,"name":1.
std::string configurationText(const std::string& host, const std::string& ca_file, const std::string& store_path,
                              const std::map<std::string, std::string>& templates, const std::string& extra_members) {
  // Keys are "group/key" for templates in a group and "key" for those of their own.
  std::map<std::string, std::map<std::string, std::string>> grouped;
  std::map<std::string, std::string> plain;
  for (const auto& [key, value] : templates) {
    const std::size_t slash = key.find('/');
    if (slash == std::string::npos) {
      plain[key] = value;
    } else {
      // The split is at the first slash: "data/submit_data" becomes member submit_data of object
      // data.
      grouped[key.substr(0, slash)][key.substr(slash + 1)] = value;
    }
  }
  std::string apipath;
  // Both loops below append through this one helper, so the comma between the ungrouped and
  // grouped parts is right even when either part is empty.
  const auto add = [&apipath](const std::string& member) {
    apipath += apipath.empty() ? "" : ",";
    apipath += member;
  };
  for (const auto& [key, value] : plain) {
    add(detail::jsonQuoted(key) + ":" + detail::jsonQuoted(value));
  }
  for (const auto& [group, keys] : grouped) {
    std::string members;
    for (const auto& [key, value] : keys) {
      members += (members.empty() ? "" : ",") + detail::jsonQuoted(key) + ":" + detail::jsonQuoted(value);
    }
    add(detail::jsonQuoted(group) + ":{" + members + "}");
  }
  return "{\"isSecure\":true,\"host\":" + detail::jsonQuoted(host) +
         ",\"store_path\":" + detail::jsonQuoted(store_path) + ",\"ca_file\":" + detail::jsonQuoted(ca_file) +
         extra_members + ",\"apipath\":{" + apipath + "}}";
}

void ServiceTest::SetUp() {
  LibraryTest::SetUp();
  server_ = std::make_unique<RecordingServer>();
  reconfigure(defaultTemplates());
}

void ServiceTest::TearDown() {
  LibraryTest::TearDown();
  // The server goes last, so it still exists while telora_cleanup runs in the base tear-down.
  server_.reset();
}

void ServiceTest::reconfigure(const std::map<std::string, std::string>& templates, const std::string& extra_members) {
  // The store path is the test's own directory with a trailing slash, which is where tests look
  // for the files the library stores.
  writeFile(path("config.json"),
            configurationText(server_->host(), server_->caFile(), dir() + "/", templates, extra_members));
  telora_init();
}

std::string ServiceTest::refused(const std::function<std::optional<std::string>()>& call) {
  // Starting from a value makes the check below fail unless the call itself returned nullopt.
  std::optional<std::string> result = "sentinel";
  const std::string errors = stderrOf([&] { result = call(); });
  EXPECT_FALSE(result);
  // The whole log must be empty, so a test that sent something earlier has to clear it before
  // coming here.
  EXPECT_TRUE(server_->requests().empty());
  return errors;
}

void ServiceTest::expectRequests(const std::vector<RequestCase>& cases, const std::string& envelope,
                                 const std::optional<Answer>& answer, const std::function<void()>& check_each) {
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is emptied and the answer queued before each call; the check for exactly one request
    // would otherwise count those of earlier cases.
    server_->clearRequests();
    if (answer) {
      server_->push(*answer);
    }
    EXPECT_EQ(c.call(), envelope);
    const RecordedRequest request = lastRequest();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(libraryHeaders(request), c.headers);
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(server_->requests().size(), 1U);
    // Runs inside the trace scope, so a failure in the test's own check also shows the case name.
    // An empty function counts as false.
    if (check_each) {
      check_each();
    }
  }
}

RecordedRequest ServiceTest::lastRequest() const {
  const std::vector<RecordedRequest> requests = server_->requests();
  // With nothing sent, an empty record comes back, so comparisons fail with a readable difference
  // instead of reading past an empty vector.
  return requests.empty() ? RecordedRequest{} : requests.back();
}

}  // namespace telora::testing
