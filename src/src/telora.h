// telora: client library for the cloud service's REST interface.
// Shared records, constants and the library frame (start-up, tear-down, configuration, URL templates).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telora {

inline constexpr char VERSION[] = "telora 0.1.0";
inline constexpr char VERSION_SHORT[] = "0.1.0";

inline constexpr char HTTP_PROTOCOL[] = "http://";
inline constexpr char HTTPS_PROTOCOL[] = "https://";
inline constexpr char HEADER_CONTENT_TYPE_NAME[] = "Content-Type";
inline constexpr char HEADER_CONTENT_TYPE_JSON[] = "application/json";
inline constexpr char HEADER_AUTHORIZATION[] = "Authorization";
inline constexpr char HEADER_AUTHORIZATION_BEARER[] = "Bearer ";
inline constexpr char CURRENT_DIR[] = "./";
inline constexpr char DEFAULT_CONFIG_DIR[] = "/etc/telora-lib/";
inline constexpr char CONFIGURATION_FILE_NAME[] = "config.json";
inline constexpr char AUTHORIZATION_FILE_NAME[] = "authorization.json";
inline constexpr char DEVICE_CONFIG_FILE_NAME[] = "device_config.json";
inline constexpr char SENSOR_LIST_FILE_NAME[] = "sensor-list.json";
// Historical body sizes of the service's requests. Bodies are built in growing strings, so these are no
// limits; they remain for callers that size their own buffers by them.
inline constexpr std::size_t BODY_SIZE_MIN = 1024;
inline constexpr std::size_t BODY_SIZE_MED = 4096;
inline constexpr std::size_t BODY_SIZE_MAX = 12288;

// Defaults of the optional transport settings, in seconds.
inline constexpr long DEFAULT_CONNECT_TIMEOUT = 15;
inline constexpr long DEFAULT_STALL_TIMEOUT = 30;
inline constexpr long DEFAULT_REQUEST_TIMEOUT = 120;

using OptionalText = std::optional<std::string>;
using TextArg = std::optional<std::string_view>;
using StringList = std::vector<std::string>;

// One name/value pair of a KeyValueParams list.
struct KeyValue {
  std::string name;
  std::string value;
};

// Name/value pairs in the order they were added: URL placeholder values, attributes, sort criteria.
// Names need not be unique; lookups take the first match.
using KeyValueParams = std::vector<KeyValue>;

// The library's process-wide settings, URL templates, tokens and ids. Every text is owned by the record;
// an unset text is std::nullopt.
struct Configurations {
  bool isSecure = false;
  OptionalText base_url;
  OptionalText data_account_id;
  OptionalText data_account_name;
  OptionalText device_id;
  OptionalText advanced_data_inquiry;
  OptionalText aggregated_report_interface;
  OptionalText create_an_account;
  OptionalText get_account_information;
  OptionalText get_account_activation_code;
  OptionalText renew_account_activation;
  OptionalText update_an_account_name;
  OptionalText delete_an_account_name;
  OptionalText add_an_user_to_account;
  OptionalText get_user_associated_with_account;
  OptionalText update_user_associated_with_account;
  OptionalText authorization_key;
  OptionalText authorization_key_expiry;
  OptionalText user_account_id;
  OptionalText new_auth_token;
  OptionalText auth_token_info;
  OptionalText me_info;
  OptionalText create_new_alert;
  OptionalText get_list_of_alerts;
  OptionalText get_alert_information;
  OptionalText reset_alert;
  OptionalText update_alert_status;
  OptionalText add_comment_to_alert;
  OptionalText list_components;
  OptionalText get_component_details;
  OptionalText create_an_cmp_catalog;
  OptionalText update_an_cmp_catalog;
  OptionalText list_all_devices;
  OptionalText get_device_info;
  OptionalText get_my_device_info;
  OptionalText create_a_device;
  OptionalText update_a_device;
  OptionalText activate_a_device;
  OptionalText activate_a_device2;
  OptionalText delete_a_device;
  OptionalText add_a_component;
  OptionalText delete_a_component;
  OptionalText deviceToken;
  OptionalText list_all_tags_for_devices;
  OptionalText list_all_attributes_for_devices;
  OptionalText get_list_of_invitation;
  OptionalText get_invitation_list_send_to_specific_user;
  OptionalText create_invitation;
  OptionalText delete_invitations;
  OptionalText submit_data;
  OptionalText retrieve_data;
  OptionalText create_a_rule;
  OptionalText update_a_rule;
  OptionalText get_list_of_rules;
  OptionalText get_one_rule_info;
  OptionalText create_a_rule_as_draft;
  OptionalText update_status_of_a_rule;
  OptionalText delete_a_draft_rule;
  OptionalText create_a_user;
  OptionalText get_user_information;
  OptionalText update_user_attributes;
  OptionalText accept_terms_and_conditions;
  OptionalText delete_a_user;
  OptionalText request_change_password;
  OptionalText change_password;
  OptionalText store_path;
  // Transport settings (optional configuration keys).
  OptionalText ca_file;                            // PEM bundle trusted alone, instead of the system's
  long connect_timeout = DEFAULT_CONNECT_TIMEOUT;  // seconds to establish a connection
  long stall_timeout = DEFAULT_STALL_TIMEOUT;      // seconds without progress before a transfer is abandoned
  long request_timeout = DEFAULT_REQUEST_TIMEOUT;  // seconds one request may take in all, redirects included
};

// The one instance, filled by telora_init and the stores.
extern Configurations configurations;

struct HttpResponse;

// Loads the configuration ("./config.json", else "/etc/telora-lib/config.json") and the three stores, and
// starts the HTTP layer once. Calling it again reloads configuration and stores.
void telora_init();
// Stops the HTTP layer if it is started; configurations and the sensor cache stay as they are.
void telora_cleanup();
// A copy of the library's full version text.
std::string telora_get_version();
// Where the library's messages go: each is one line, control characters escaped, without its line break;
// the handler may be called on whichever thread calls the library. Null, the default, writes them on
// standard error.
using MessageHandler = void (*)(std::string_view message);
void telora_set_message_handler(MessageHandler handler);
// True if the file can be opened for reading.
bool isFileExists(std::string_view filePath);

// "Bearer " followed by the user token, or nullopt without a user token.
OptionalText getConfigAuthorizationToken();
// "Bearer " followed by the device token, or nullopt without a device token.
OptionalText getDeviceAuthorizationToken();

// The response envelope {"code":<status>,"data":<body as JSON, else as a string, else null>}, printed
// without whitespace; "{}" for a missing response.
std::string createHttpResponseJson(const HttpResponse* response);

// A new one-pair list holding copies of both texts, or null if either is missing.
std::unique_ptr<KeyValueParams> createKeyValueParams(TextArg key, TextArg value);
// Appends a copy of the pair at the tail; does nothing if a text or the list is missing.
void addKeyValueParams(KeyValueParams* params, TextArg key, TextArg value);

// Fills configurations from the configuration file; stops at the first missing or mistyped key.
void parseConfiguration(std::string_view config_file_path);
// Builds scheme + url_prepend + the template with its placeholders filled (values percent-encoded as one
// path segment). On success stores the URL in full_url and returns true; on failure reports and returns
// false, leaving full_url untouched.
bool prepareUrl(std::string& full_url, TextArg url_prepend, TextArg url_append, const KeyValueParams* urlParams);

namespace detail {
// prepareUrl on behalf of an operation. A placeholder value that is empty, "." or ".." is refused with
// "<operation>::<Thing> ID cannot be NULL": the server would resolve such a segment to the collection above.
bool prepareOperationUrl(std::string& full_url, TextArg url_prepend, TextArg url_append, const KeyValueParams* params,
                         std::string_view operation);
// The same URL appended to url, which may already have room for it; on failure url holds part of it.
bool appendOperationUrl(std::string& url, TextArg url_prepend, TextArg url_append, const KeyValueParams* params,
                        std::string_view operation);
// What a placeholder names in messages ("Alert ID" for alert_id); the name itself when it is not one of
// the known ones.
std::string placeholderThing(std::string_view name);
}  // namespace detail

}  // namespace telora
