// The library configuration shipped for pointing a board at a service: devcloud's URL templates, and once
// its placeholders are filled in, a configuration the library loads whole.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "devcloud_harness.h"
#include "gateway_harness.h"
#include "telora.h"

namespace gateway_test {
namespace {

using devcloud_test::DevcloudProcess;
using devcloud_test::Json;
using devcloud_test::TemporaryDirectory;

// Only the first occurrence is replaced. A missing placeholder is reported as a failure that does
// not stop the test, and the text is returned unchanged, because std::string::replace throws when
// given npos as its position.
std::string replaced(std::string text, const std::string& placeholder, const std::string& value) {
  const std::size_t at = text.find(placeholder);
  EXPECT_NE(at, std::string::npos) << placeholder;
  return at == std::string::npos ? text : text.replace(at, placeholder.size(), value);
}

TEST(ConfigurationExample, HoldsDevcloudsTemplatesAndLoadsWholeOnceFilledIn) {
  const std::string example = readFile(CONFIG_EXAMPLE);
  const Json shipped(cJSON_Parse(example.c_str()));
  ASSERT_TRUE(cJSON_IsObject(shipped.get())) << CONFIG_EXAMPLE;
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(shipped.get(), "store_path")),
               "/var/lib/skyrelay/")
      << "the service unit's state directory";

  TemporaryDirectory directory;
  {
    // The process object lives only for this block, while the directory outlives it. What the run
    // left there, config.json and data/ca.pem, is all the test needs afterwards.
    DevcloudProcess devcloud(directory.path());
  }
  const Json served(cJSON_Parse(readFile(directory.path() + "/config.json").c_str()));
  // Member order does not matter to cJSON_Compare, but the case of names does, as the last
  // argument asks. It returns false for a null item, so an apipath missing on either side fails
  // the check.
  EXPECT_TRUE(cJSON_Compare(cJSON_GetObjectItemCaseSensitive(shipped.get(), "apipath"),
                            cJSON_GetObjectItemCaseSensitive(served.get(), "apipath"), true))
      << "the templates differ from devcloud's";

  // Filled in, the library loads it without a word: every template it reads is there.
  const std::string config = directory.path() + "/filled.json";
  writeFile(config, replaced(replaced(example, "CLOUD_HOST:PORT", "cloud.example.org:8443"),
                             "/etc/telora-lib/CLOUD_CA.pem", directory.path() + "/data/ca.pem"));
  // The library keeps its configuration in a global, so it is emptied first; otherwise a value
  // left by an earlier test could hide one that was not loaded.
  telora::configurations = telora::Configurations{};
  ::testing::internal::CaptureStderr();
  telora::parseConfiguration(config);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(telora::configurations.base_url, "cloud.example.org:8443");
  EXPECT_EQ(telora::configurations.ca_file, directory.path() + "/data/ca.pem");
  EXPECT_TRUE(telora::configurations.isSecure);
  // Placeholders in braces must come through the loader untouched, as they are filled in per
  // request.
  EXPECT_EQ(telora::configurations.submit_data, "/v1/api/accounts/{data_account_id}/devices/{device_id}/data");
  EXPECT_EQ(telora::configurations.change_password, "/v1/api/users/{email_id}/change_password");
  // The global is emptied again so that later tests in this program do not start with these
  // values.
  telora::configurations = telora::Configurations{};
}

}  // namespace
}  // namespace gateway_test
