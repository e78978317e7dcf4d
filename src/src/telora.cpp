/*
 * Loads the library's settings into the process-wide configurations record, starts and stops the
 * HTTP layer, and turns URL templates into request URLs. telora_init picks one configuration file,
 * parses it, reloads the stores and then starts HTTP if it is not yet running. Loading walks a
 * table that ties JSON names to Configurations fields, so a new template needs a field and a table
 * entry but no parsing code. URL building copies a template and replaces each {name} from
 * configurations first, then from the caller's list. It depends on the loaded scheme and ids, so
 * the configuration has to be parsed first.
 */
#include "telora.h"

#include <array>
#include <cstdio>
#include <utility>
#include <vector>

#include "authorization_token.h"
#include "device_management.h"
#include "device_token.h"
#include "json_text.h"
#include "report.h"
#include "rest.h"
#include "store_file.h"
#include "url_templates.h"
#include "util.h"

namespace telora {

Configurations configurations;

namespace {

// Set only after rest_init has returned 0 and cleared by telora_cleanup. A failed start leaves it
// false, so the next telora_init tries again.
bool isInitialized = false;

using detail::ApiPathMember;
using detail::isUsableSegment;
using detail::JsonPtr;
using detail::reportError;
using detail::TemplateKey;

}  // namespace

// ---- configuration file -------------------------------------------------------------------------

#define TEMPLATE_KEY(field) \
  detail::TemplateKey { #field, &Configurations::field }

// The macro turns the field's name into the JSON key: TEMPLATE_KEY(reset_alert) becomes
// {"reset_alert", &Configurations::reset_alert}. Renaming such a field therefore also renames the
// key a configuration file must use. Entries with empty keys and a field of their own are strings
// placed directly under "apipath".
const std::vector<detail::ApiPathMember>& detail::apiPathMembers() {
  // A function-local static is built once, on the first call, so code running during static
  // initialization can use the table too.
  static const std::vector<detail::ApiPathMember> members = {
      {"alert_management",
       {TEMPLATE_KEY(create_new_alert), TEMPLATE_KEY(get_list_of_alerts), TEMPLATE_KEY(get_alert_information),
        TEMPLATE_KEY(reset_alert), TEMPLATE_KEY(update_alert_status), TEMPLATE_KEY(add_comment_to_alert)}},
      {"account_management",
       {TEMPLATE_KEY(create_an_account), TEMPLATE_KEY(get_account_information),
        TEMPLATE_KEY(get_account_activation_code), TEMPLATE_KEY(renew_account_activation),
        TEMPLATE_KEY(update_an_account_name), TEMPLATE_KEY(delete_an_account_name),
        TEMPLATE_KEY(add_an_user_to_account), TEMPLATE_KEY(get_user_associated_with_account),
        TEMPLATE_KEY(update_user_associated_with_account)}},
      {"advanced_data_inquiry", {}, &Configurations::advanced_data_inquiry},
      {"aggregated_report_interface", {}, &Configurations::aggregated_report_interface},
      {"authorization", {TEMPLATE_KEY(new_auth_token), TEMPLATE_KEY(auth_token_info), TEMPLATE_KEY(me_info)}},
      {"cmpcatalog",
       {TEMPLATE_KEY(list_components), TEMPLATE_KEY(get_component_details), TEMPLATE_KEY(create_an_cmp_catalog),
        TEMPLATE_KEY(update_an_cmp_catalog)}},
      {"device_management",
       {TEMPLATE_KEY(list_all_devices), TEMPLATE_KEY(get_device_info), TEMPLATE_KEY(get_my_device_info),
        TEMPLATE_KEY(create_a_device), TEMPLATE_KEY(update_a_device), TEMPLATE_KEY(activate_a_device),
        TEMPLATE_KEY(activate_a_device2), TEMPLATE_KEY(delete_a_device), TEMPLATE_KEY(add_a_component),
        TEMPLATE_KEY(delete_a_component), TEMPLATE_KEY(list_all_tags_for_devices),
        TEMPLATE_KEY(list_all_attributes_for_devices)}},
      {"invitation_management",
       {TEMPLATE_KEY(get_list_of_invitation), TEMPLATE_KEY(get_invitation_list_send_to_specific_user),
        TEMPLATE_KEY(create_invitation), TEMPLATE_KEY(delete_invitations)}},
      {"data", {TEMPLATE_KEY(submit_data), TEMPLATE_KEY(retrieve_data)}},
      {"rule_management",
       {TEMPLATE_KEY(create_a_rule), TEMPLATE_KEY(update_a_rule), TEMPLATE_KEY(get_list_of_rules),
        TEMPLATE_KEY(get_one_rule_info), TEMPLATE_KEY(create_a_rule_as_draft), TEMPLATE_KEY(update_status_of_a_rule),
        TEMPLATE_KEY(delete_a_draft_rule)}},
      {"user_management",
       {TEMPLATE_KEY(create_a_user), TEMPLATE_KEY(get_user_information), TEMPLATE_KEY(update_user_attributes),
        TEMPLATE_KEY(accept_terms_and_conditions), TEMPLATE_KEY(delete_a_user), TEMPLATE_KEY(request_change_password),
        TEMPLATE_KEY(change_password)}},
  };
  return members;
}

#undef TEMPLATE_KEY

namespace {

// The constant false lets a caller report and fail in a single return statement.
bool reportInvalidProperty(const char* name) {
  reportError("Invalid JSON format for json property %s", name);
  return false;
}

// Copies a string member into the field; false (reported) when it is missing or not a string.
bool loadTemplate(const cJSON* parent, const char* name, OptionalText Configurations::*field) {
  // cJSON gives null for an absent key, and the type test is false for null, so one check covers
  // both missing and mistyped members.
  const cJSON* item = cJSON_GetObjectItem(parent, name);
  if (!isJsonString(item)) {
    return reportInvalidProperty(name);
  }
  // The assignment copies the characters into the field's own string, so the field stays valid
  // after the JSON tree is freed.
  configurations.*field = item->valuestring;
  return true;
}

// Fields are written while the table is walked. If "reset_alert" is missing, the three templates
// listed before it already hold new values, while it and everything after it keep their old ones.
bool loadApiPath(const cJSON* apipath) {
  for (const ApiPathMember& member : detail::apiPathMembers()) {
    // A non-null field marks a template that is itself a string. It must skip the group lookup
    // below, which would reject it for not being an object.
    if (member.field != nullptr) {
      if (!loadTemplate(apipath, member.name, member.field)) {
        return false;
      }
      continue;
    }
    const cJSON* group = cJSON_GetObjectItem(apipath, member.name);
    if (!isJsonObject(group)) {
      return reportInvalidProperty(member.name);
    }
    for (const TemplateKey& key : member.keys) {
      if (!loadTemplate(group, key.name, key.field)) {
        return false;
      }
    }
  }
  return true;
}

// A positive number of seconds, or the default after a message when the key has another value.
long optionalSeconds(const cJSON* root, const char* name, long fallback) {
  const cJSON* item = cJSON_GetObjectItem(root, name);
  if (item == nullptr) {
    return fallback;
  }
  // The lower bound is written as a negated >= so that a NaN fails it as well. Checking the range
  // first also keeps the later cast to long within what the type can hold. For example, 0.5 and
  // 86401 give the default, and 86400 is still accepted.
  if (!isJsonNumber(item) || !(item->valuedouble >= 1) || item->valuedouble > 86400) {
    reportError("Invalid value for json property %s: using the default of %ld seconds", name, fallback);
    return fallback;
  }
  // The cast drops the fraction, so 1.9 becomes 1.
  return static_cast<long>(item->valuedouble);
}

// The optional transport settings: a missing key gives the default, a mistyped one is reported.
void loadTransportSettings(const cJSON* root) {
  const cJSON* ca_file = cJSON_GetObjectItem(root, "ca_file");
  // Cleared before the lookup, so a reload from a file without the key returns to the system's
  // authorities instead of keeping the earlier bundle.
  configurations.ca_file.reset();
  if (isJsonString(ca_file)) {
    configurations.ca_file = ca_file->valuestring;
  } else if (ca_file != nullptr) {
    reportError("Invalid value for json property ca_file: using the system's certificate authorities");
  }
  configurations.connect_timeout = optionalSeconds(root, "connect_timeout", DEFAULT_CONNECT_TIMEOUT);
  configurations.stall_timeout = optionalSeconds(root, "stall_timeout", DEFAULT_STALL_TIMEOUT);
  configurations.request_timeout = optionalSeconds(root, "request_timeout", DEFAULT_REQUEST_TIMEOUT);
}

// The order decides what a faulty file leaves behind: the store path and transport settings are
// stored before "apipath" is checked, so they take effect even when the templates are refused.
bool loadConfiguration(const cJSON* root) {
  // Only the JSON literal true passes. A missing key, false or the text "true" ends the load
  // before any field has been changed.
  if (!isJsonBooleanTrue(cJSON_GetObjectItem(root, "isSecure"))) {
    return reportInvalidProperty("isSecure");
  }
  configurations.isSecure = true;
  if (!loadTemplate(root, "host", &Configurations::base_url)) {
    return false;
  }
  const cJSON* store_path = cJSON_GetObjectItem(root, "store_path");
  // An absent or mistyped store_path becomes "./" without a message, unlike the transport
  // settings, which report a wrong type.
  configurations.store_path = isJsonString(store_path) ? std::string(store_path->valuestring) : CURRENT_DIR;
  loadTransportSettings(root);
  const cJSON* apipath = cJSON_GetObjectItem(root, "apipath");
  if (!isJsonObject(apipath)) {
    return reportInvalidProperty("apipath");
  }
  return loadApiPath(apipath);
}

// ---- URLs ---------------------------------------------------------------------------------------

// The bytes a path segment holds as they are: A-Z a-z 0-9 - . _ ~
constexpr std::array<bool, 256> kUnreserved = [] {
  std::array<bool, 256> table{};
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int c = 0; c < 256; ++c) {
    table[static_cast<std::size_t>(c)] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                         c == '-' || c == '.' || c == '_' || c == '~';
  }
  return table;
}();

// The unsigned parameter keeps the index within 0 to 255. A plain char may be negative for bytes
// from 0x80 up.
bool isUnreserved(unsigned char c) { return kUnreserved[c]; }

// Appends the value percent-encoded as one path segment, so it can never change the path around it. Runs
// of unreserved bytes (an ordinary id is one) are copied whole.
void appendPathSegment(std::string& path, std::string_view value) {
  static const char hex[] = "0123456789ABCDEF";
  std::size_t run = 0;  // the start of the bytes not yet copied, all unreserved
  // For "a b/c" the space at 1 copies "a" and adds "%20", the slash at 3 copies "b" and adds
  // "%2F", and the copy after the loop adds "c", giving "a%20b%2Fc".
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (isUnreserved(c)) {
      continue;
    }
    path.append(value.data() + run, i - run);
    // The high four bits pick the first digit and the low four the second: 0x2F gives '2' and 'F'.
    // The array has no terminating null, so its size is passed along with it.
    const char encoded[] = {'%', hex[c >> 4], hex[c & 0x0F]};
    path.append(encoded, sizeof encoded);
    run = i + 1;
  }
  path.append(value.data() + run, value.size() - run);
}

// A placeholder whose value comes from configurations, with the full message to report while that
// field is unset.
struct BuiltInPlaceholder {
  std::string_view name;
  OptionalText Configurations::*field;
  const char* missing_message;
};

// These names are looked up before the caller's list, so a pair named "device_id" passed by a
// caller is ignored. A template that addresses some other device needs another name, such as
// other_device_id.
constexpr BuiltInPlaceholder kBuiltInPlaceholders[] = {
    {"data_account_id", &Configurations::data_account_id, "Data Account ID not Found"},
    {"device_id", &Configurations::device_id, "Device ID not Found"},
    {"user_account_id", &Configurations::user_account_id, "User Account ID not Found"},
};

// What each placeholder names, as the refusal of an unusable value says it.
struct PlaceholderThing {
  std::string_view name;
  const char* thing;
};

// Names are compared exactly, letter case included, which is why alert_id and alertId both have an
// entry.
constexpr PlaceholderThing kPlaceholderThings[] = {
    {"data_account_id", "Account ID"},
    {"device_id", "Device ID"},
    {"user_account_id", "User ID"},
    {"other_device_id", "Device ID"},
    {"deviceid", "Device ID"},
    {"cid", "Component ID"},
    {"cmp_id", "Component Catalog ID"},
    {"cmp_catalog_id", "Component Catalog ID"},
    {"rule_id", "Rule ID"},
    {"alert_id", "Alert ID"},
    {"alertId", "Alert ID"},
    {"user_id", "User ID"},
    {"status_name", "Status Name"},
    {"email_id", "email"},
};

// Appends the value as one segment; false after "<operation>::<Thing> ID cannot be NULL" when unusable.
bool appendValue(std::string& path, std::string_view name, std::string_view value, std::string_view operation) {
  // The check has to come before the encoding: a dot is an unreserved byte, so "." and ".." would
  // pass through appendPathSegment unchanged.
  if (isUsableSegment(value)) {
    appendPathSegment(path, value);
    return true;
  }
  const std::string thing = detail::placeholderThing(name);
  // A string_view need not end in a null, so the operation is printed with an explicit length. An
  // empty alert_id in prepareUrl reports "prepareUrl::Alert ID cannot be NULL".
  reportError("%.*s::%s cannot be NULL", static_cast<int>(operation.size()), operation.data(), thing.c_str());
  return false;
}

// Fills one placeholder into path; false (reported) when a built-in one has no value or a value is unusable.
bool appendPlaceholder(std::string& path, std::string_view name, const KeyValueParams* params,
                       std::string_view operation) {
  for (const BuiltInPlaceholder& builtin : kBuiltInPlaceholders) {
    if (name == builtin.name) {
      const OptionalText& value = configurations.*builtin.field;
      // Unset and empty are told apart: an unset id gets its own message here, while an empty one
      // goes on to appendValue and is refused there under the operation's name.
      if (!value) {
        reportError("%s", builtin.missing_message);
        return false;
      }
      return appendValue(path, name, *value, operation);
    }
  }
  if (params != nullptr) {
    for (const KeyValue& pair : *params) {
      if (pair.name == name) {
        return appendValue(path, name, pair.value, operation);
      }
    }
  }
  // Nothing supplies it: the placeholder stays as written.
  path += '{';
  path += name;
  path += '}';
  return true;
}

}  // namespace

// ---- frame --------------------------------------------------------------------------------------

void telora_init() {
  // The working directory wins over the system-wide directory. The two files are not merged.
  const std::string local_config = std::string(CURRENT_DIR) + CONFIGURATION_FILE_NAME;
  const std::string config_path =
      isFileExists(local_config) ? local_config : std::string(DEFAULT_CONFIG_DIR) + CONFIGURATION_FILE_NAME;
  parseConfiguration(config_path);
  parseAuthorizationToken();
  parseDeviceToken();
  parseComponentsList();
  // The test stands after the parsing, so a repeated call still reloads everything and skips only
  // the HTTP start.
  if (isInitialized) {
    return;
  }
  // isSecure is handed over only at this start. A changed value reaches rest_init after
  // telora_cleanup and another telora_init.
  const int result = rest_init(configurations.isSecure);
  if (result != 0) {
    reportError("Unable to initialize CURL %d", result);
    return;
  }
  isInitialized = true;
}

void telora_cleanup() {
  if (!isInitialized) {
    return;
  }
  rest_cleanup();
  isInitialized = false;
}

std::string telora_get_version() { return VERSION; }

bool isFileExists(std::string_view filePath) {
  // fopen needs a null-terminated text, which a string_view does not promise.
  const std::string path(filePath);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return false;
  }
  std::fclose(file);
  return true;
}

std::unique_ptr<KeyValueParams> createKeyValueParams(TextArg key, TextArg value) {
  // Only a missing text is refused. An empty one is stored like any other value.
  if (!key || !value) {
    return nullptr;
  }
  auto params = std::make_unique<KeyValueParams>();
  params->push_back({std::string(*key), std::string(*value)});
  return params;
}

void addKeyValueParams(KeyValueParams* params, TextArg key, TextArg value) {
  if (params == nullptr || !key || !value) {
    return;
  }
  params->push_back({std::string(*key), std::string(*value)});
}

void parseConfiguration(std::string_view config_file_path) {
  const std::string path(config_file_path);
  // A failure to read or parse the file returns before any field is touched, so the previous
  // configuration stays in force.
  const std::optional<std::string> text = detail::readWholeFile(path);
  if (!text) {
    reportError("Error can't open file %s", path.c_str());
    return;
  }
  const JsonPtr root = detail::parseOrReport(*text, "Error before: ");
  if (!root) {
    return;
  }
  // Text such as [] or 3 is valid JSON but has no members to look up.
  if (!isJsonObject(root.get())) {
    reportError("Invalid JSON format for %s file", path.c_str());
    return;
  }
  // The result can be ignored because each failing path inside has already reported its reason.
  loadConfiguration(root.get());
}

bool detail::prepareOperationUrl(std::string& full_url, TextArg url_prepend, TextArg url_append,
                                 const KeyValueParams* params, std::string_view operation) {
  // The URL grows in a local string and is moved out only on success, which is what keeps full_url
  // unchanged after a failure.
  std::string url;
  if (!appendOperationUrl(url, url_prepend, url_append, params, operation)) {
    return false;
  }
  full_url = std::move(url);
  return true;
}

bool detail::appendOperationUrl(std::string& path, TextArg url_prepend, TextArg url_append,
                                const KeyValueParams* params, std::string_view operation) {
  if (!url_prepend || !url_append) {
    reportError("prepareUrl: Parameter cannot be NULL");
    return false;
  }
  const std::string_view pattern = *url_append;
  // The scheme and host first, then the path written straight after them.
  const std::string_view protocol = configurations.isSecure ? HTTPS_PROTOCOL : HTTP_PROTOCOL;
  // The extra 64 bytes leave room for filled-in values and save reallocations. This is no limit,
  // since the string still grows when values are longer.
  path.reserve(path.size() + protocol.size() + url_prepend->size() + pattern.size() + 64);
  path.append(protocol);
  path.append(*url_prepend);
  std::size_t position = 0;
  for (;;) {
    const std::size_t open = pattern.find('{', position);
    // Without a "{" the closing position also becomes npos, so the single test below ends the loop
    // in both cases.
    const std::size_t close = open == std::string_view::npos ? open : pattern.find('}', open + 1);
    if (close == std::string_view::npos) {
      break;  // no further placeholder; a "{" without "}" is ordinary text
    }
    // In "/v1/{alert_id}/x" open is 4 and close is 13: "/v1/" is copied, the eight characters from
    // 5 are the name, and the scan resumes at 14 with "/x".
    path.append(pattern.substr(position, open - position));
    if (!appendPlaceholder(path, pattern.substr(open + 1, close - open - 1), params, operation)) {
      return false;
    }
    position = close + 1;
  }
  // Template text is copied without encoding, so its own slashes and query characters keep their
  // meaning. If the template ends in a placeholder, position equals its size and substr gives an
  // empty text.
  path.append(pattern.substr(position));
  return true;
}

std::string detail::placeholderThing(std::string_view name) {
  for (const PlaceholderThing& known : kPlaceholderThings) {
    if (known.name == name) {
      return known.thing;
    }
  }
  return std::string(name);
}

bool prepareUrl(std::string& full_url, TextArg url_prepend, TextArg url_append, const KeyValueParams* urlParams) {
  return detail::prepareOperationUrl(full_url, url_prepend, url_append, urlParams, "prepareUrl");
}

}  // namespace telora
