#include "telora.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "authorization_token.h"
#include "device_management.h"
#include "device_token.h"
#include "rest.h"
#include "util.h"

namespace telora {

Configurations configurations;

namespace {

bool isInitialized = false;

using detail::isUsableSegment;
using detail::JsonPtr;
using detail::reportError;

// ---- configuration file -------------------------------------------------------------------------

struct TemplateKey {
  const char* name;
  OptionalText Configurations::*field;
};

// A member of "apipath": a group of templates, or (without keys) a template of its own.
struct ApiPathMember {
  const char* name;
  std::vector<TemplateKey> keys;
  OptionalText Configurations::*field = nullptr;
};

#define TEMPLATE_KEY(field) \
  TemplateKey { #field, &Configurations::field }

// The members of "apipath" in the order they are read and checked.
const std::vector<ApiPathMember>& apiPathMembers() {
  static const std::vector<ApiPathMember> members = {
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

bool reportInvalidProperty(const char* name) {
  reportError("Invalid JSON format for json property %s", name);
  return false;
}

// Copies a string member into the field; false (reported) when it is missing or not a string.
bool loadTemplate(const cJSON* parent, const char* name, OptionalText Configurations::*field) {
  const cJSON* item = cJSON_GetObjectItem(parent, name);
  if (!isJsonString(item)) {
    return reportInvalidProperty(name);
  }
  configurations.*field = item->valuestring;
  return true;
}

bool loadApiPath(const cJSON* apipath) {
  for (const ApiPathMember& member : apiPathMembers()) {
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
  if (!isJsonNumber(item) || !(item->valuedouble >= 1) || item->valuedouble > 86400) {
    reportError("Invalid value for json property %s: using the default of %ld seconds", name, fallback);
    return fallback;
  }
  return static_cast<long>(item->valuedouble);
}

// The optional transport settings: a missing key gives the default, a mistyped one is reported.
void loadTransportSettings(const cJSON* root) {
  const cJSON* ca_file = cJSON_GetObjectItem(root, "ca_file");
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

bool loadConfiguration(const cJSON* root) {
  if (!isJsonBooleanTrue(cJSON_GetObjectItem(root, "isSecure"))) {
    return reportInvalidProperty("isSecure");
  }
  configurations.isSecure = true;
  if (!loadTemplate(root, "host", &Configurations::base_url)) {
    return false;
  }
  const cJSON* store_path = cJSON_GetObjectItem(root, "store_path");
  configurations.store_path = isJsonString(store_path) ? std::string(store_path->valuestring) : CURRENT_DIR;
  loadTransportSettings(root);
  const cJSON* apipath = cJSON_GetObjectItem(root, "apipath");
  if (!isJsonObject(apipath)) {
    return reportInvalidProperty("apipath");
  }
  return loadApiPath(apipath);
}

// ---- URLs ---------------------------------------------------------------------------------------

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Appends the value percent-encoded as one path segment, so it can never change the path around it.
void appendPathSegment(std::string& path, std::string_view value) {
  static const char hex[] = "0123456789ABCDEF";
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      path += ch;
    } else {
      path += '%';
      path += hex[c >> 4];
      path += hex[c & 0x0F];
    }
  }
}

struct BuiltInPlaceholder {
  std::string_view name;
  OptionalText Configurations::*field;
  const char* missing_message;
};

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
  if (isUsableSegment(value)) {
    appendPathSegment(path, value);
    return true;
  }
  std::string thing(name);
  for (const PlaceholderThing& known : kPlaceholderThings) {
    if (known.name == name) {
      thing = known.thing;
      break;
    }
  }
  reportError("%.*s::%s cannot be NULL", static_cast<int>(operation.size()), operation.data(), thing.c_str());
  return false;
}

// Fills one placeholder into path; false (reported) when a built-in one has no value or a value is unusable.
bool appendPlaceholder(std::string& path, std::string_view name, const KeyValueParams* params,
                       std::string_view operation) {
  for (const BuiltInPlaceholder& builtin : kBuiltInPlaceholders) {
    if (name == builtin.name) {
      const OptionalText& value = configurations.*builtin.field;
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

// ---- store files --------------------------------------------------------------------------------

bool writeAll(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

void syncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// A store file that its loader would not take whole is never overwritten silently: it is renamed aside
// so whatever it held can still be looked at. False if that fails.
bool moveAsideIfUnloadable(const std::string& path, const detail::StoreCheck& loads_whole) {
  const std::optional<std::string> existing = detail::readWholeFile(path);
  if (!existing && !detail::pathExists(path)) {
    return true;
  }
  if (existing) {
    JsonPtr parsed(cJSON_ParseWithOpts(existing->c_str(), nullptr, 0));
    if (parsed && loads_whole(parsed.get())) {
      return true;
    }
  }
  // An earlier copy moved aside in the same second keeps its name: the new one gets a number.
  const std::string stem = path + ".corrupt-" + std::to_string(static_cast<long long>(std::time(nullptr)));
  std::string aside = stem;
  for (int n = 1; detail::pathExists(aside); ++n) {
    aside = stem + "-" + std::to_string(n);
  }
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    reportError("Could not move unreadable %s aside", path.c_str());
    return false;
  }
  reportError("Moved unreadable %s aside to %s", path.c_str(), aside.c_str());
  return true;
}

// The suffix mkostemp puts in place of "XXXXXX": six letters or digits.
constexpr std::string_view kTemporaryInfix = ".tmp-";
constexpr std::size_t kTemporarySuffixLength = 6;

bool isTemporaryOf(std::string_view entry, std::string_view file_name) {
  if (entry.size() != file_name.size() + kTemporaryInfix.size() + kTemporarySuffixLength ||
      entry.substr(0, file_name.size()) != file_name ||
      entry.substr(file_name.size(), kTemporaryInfix.size()) != kTemporaryInfix) {
    return false;
  }
  for (const char c : entry.substr(entry.size() - kTemporarySuffixLength)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// Removes the temporary file when no write holds it: every write keeps an exclusive lock on its temporary
// file until it is renamed into place, and a process that dies loses its locks, so an unlocked one is a
// leftover. A write in progress in another process sharing the store directory keeps its file. The lock is
// held until the name is gone, so a write that locks the file later finds it removed and makes another.
void removeIfAbandoned(const std::string& temporary) {
  const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    return;
  }
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::unlink(temporary.c_str());
  }
  ::close(fd);
}

// Removes the temporary files (they may hold tokens) that writes of this store left behind when they
// were cut short, and nothing else.
void removeInterruptedWrites(const std::string& path) {
  const std::string directory = directoryOf(path);
  const std::string file_name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) {
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    if (!isTemporaryOf(entry->d_name, file_name)) {
      continue;
    }
    removeIfAbandoned(directory + "/" + entry->d_name);
  }
  ::closedir(listing);
}

// A new temporary file for a write of path, locked. Between its creation and the lock, a load in another
// process may take it for a leftover and remove it: then the lock is on a file without a name, and a new
// one is made. -1 when none can be made.
int lockedTemporaryFile(const std::string& path, std::string& temporary) {
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    temporary = path + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // created with mode 0600
    if (fd < 0) {
      return -1;
    }
    struct stat info {};
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &info) == 0 && info.st_nlink > 0) {
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

bool replaceFileAtomically(const std::string& path, const std::string& text) {
  std::string temporary;
  // Held until the file is renamed into place: the clean-up at load leaves it alone.
  const int fd = lockedTemporaryFile(path, temporary);
  if (fd < 0) {
    return false;
  }
  // Renamed while still locked: once closed and unlocked, a load elsewhere would take it for a leftover.
  const bool replaced = writeAll(fd, text) && ::fsync(fd) == 0 && std::rename(temporary.c_str(), path.c_str()) == 0;
  if (!replaced) {
    ::unlink(temporary.c_str());
  }
  ::close(fd);  // written and synced already: an error of close changes nothing in the file
  if (replaced) {
    syncDirectory(directoryOf(path));
  }
  return replaced;
}

detail::MicrosecondClock active_clock = nullptr;

// ---- requests -----------------------------------------------------------------------------------

bool appendHeaders(detail::HeaderOrder order, const OptionalText& bearer, HeaderList& headers) {
  using detail::HeaderOrder;
  const auto contentType = [&] {
    return appendHttpHeader(headers, HEADER_CONTENT_TYPE_NAME, HEADER_CONTENT_TYPE_JSON);
  };
  const auto authorization = [&] { return !bearer || appendHttpHeader(headers, HEADER_AUTHORIZATION, *bearer); };
  switch (order) {
    case HeaderOrder::ContentTypeOnly:
      return contentType();
    case HeaderOrder::AuthorizationOnly:
      return authorization();
    case HeaderOrder::AuthorizationThenContentType:
      return authorization() && contentType();
    case HeaderOrder::ContentTypeThenAuthorization:
      break;
  }
  return contentType() && authorization();
}

OptionalText bearerOf(const OptionalText& token) {
  if (!token) {
    return std::nullopt;
  }
  std::string value;
  value.reserve(sizeof(HEADER_AUTHORIZATION_BEARER) + token->size());
  value += HEADER_AUTHORIZATION_BEARER;
  value += *token;
  return value;
}

}  // namespace

// ---- frame --------------------------------------------------------------------------------------

void telora_init() {
  const std::string local_config = std::string(CURRENT_DIR) + CONFIGURATION_FILE_NAME;
  const std::string config_path =
      isFileExists(local_config) ? local_config : std::string(DEFAULT_CONFIG_DIR) + CONFIGURATION_FILE_NAME;
  parseConfiguration(config_path);
  parseAuthorizationToken();
  parseDeviceToken();
  parseComponentsList();
  if (isInitialized) {
    return;
  }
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
  const std::string path(filePath);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return false;
  }
  std::fclose(file);
  return true;
}

OptionalText getConfigAuthorizationToken() { return bearerOf(configurations.authorization_key); }

OptionalText getDeviceAuthorizationToken() { return bearerOf(configurations.deviceToken); }

std::string createHttpResponseJson(const HttpResponse* response) {
  if (response == nullptr) {
    return "{}";
  }
  JsonPtr envelope(cJSON_CreateObject());
  cJSON_AddNumberToObject(envelope.get(), "code", static_cast<double>(response->code));
  if (!response->data) {
    cJSON_AddNullToObject(envelope.get(), "data");
  } else if (cJSON* body = cJSON_ParseWithOpts(response->data->c_str(), nullptr, 0)) {
    cJSON_AddItemToObject(envelope.get(), "data", body);
  } else {
    cJSON_AddStringToObject(envelope.get(), "data", response->data->c_str());
  }
  std::unique_ptr<char, decltype(&cJSON_free)> printed(cJSON_PrintUnformatted(envelope.get()), cJSON_free);
  return printed ? std::string(printed.get()) : std::string("{}");
}

std::unique_ptr<KeyValueParams> createKeyValueParams(TextArg key, TextArg value) {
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
  const std::optional<std::string> text = detail::readWholeFile(path);
  if (!text) {
    reportError("Error can't open file %s", path.c_str());
    return;
  }
  const JsonPtr root = detail::parseOrReport(*text, "Error before: ");
  if (!root) {
    return;
  }
  if (!isJsonObject(root.get())) {
    reportError("Invalid JSON format for %s file", path.c_str());
    return;
  }
  loadConfiguration(root.get());
}

bool detail::prepareOperationUrl(std::string& full_url, TextArg url_prepend, TextArg url_append,
                                 const KeyValueParams* params, std::string_view operation) {
  if (!url_prepend || !url_append) {
    reportError("prepareUrl: Parameter cannot be NULL");
    return false;
  }
  const std::string_view pattern = *url_append;
  std::string path;
  path.reserve(pattern.size() + 64);
  std::size_t position = 0;
  for (;;) {
    const std::size_t open = pattern.find('{', position);
    const std::size_t close = open == std::string_view::npos ? open : pattern.find('}', open + 1);
    if (close == std::string_view::npos) {
      break;  // no further placeholder; a "{" without "}" is ordinary text
    }
    path.append(pattern.substr(position, open - position));
    if (!appendPlaceholder(path, pattern.substr(open + 1, close - open - 1), params, operation)) {
      return false;
    }
    position = close + 1;
  }
  path.append(pattern.substr(position));

  std::string url = configurations.isSecure ? HTTPS_PROTOCOL : HTTP_PROTOCOL;
  url.append(*url_prepend);
  url.append(path);
  full_url = std::move(url);
  return true;
}

bool prepareUrl(std::string& full_url, TextArg url_prepend, TextArg url_append, const KeyValueParams* urlParams) {
  return detail::prepareOperationUrl(full_url, url_prepend, url_append, urlParams, "prepareUrl");
}

namespace {
std::atomic<MessageHandler> messageHandler{nullptr};
}  // namespace

void telora_set_message_handler(MessageHandler handler) { messageHandler = handler; }

// ---- internal helpers ---------------------------------------------------------------------------

namespace detail {

void reportError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line(length > 0 ? static_cast<std::size_t>(length) : 0U, '\0');
  if (length > 0) {
    std::vsnprintf(line.data(), line.size() + 1, format, args);
  }
  va_end(args);
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
  }
  // Messages quote texts from files and from the service: their control characters are escaped, so a
  // message stays one line and cannot drive the terminal.
  static const char hex[] = "0123456789abcdef";
  std::string safe;
  safe.reserve(line.size() + 1);
  for (const char ch : line) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      safe += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      safe += "\\x";
      safe += hex[c >> 4];
      safe += hex[c & 0x0F];
    } else {
      safe += ch;
    }
  }
  if (const MessageHandler handler = messageHandler) {
    handler(safe);
    return;
  }
  safe += '\n';
  std::fwrite(safe.data(), 1, safe.size(), stderr);
}

JsonPtr parseOrReport(const std::string& text, const char* prefix) {
  const char* error_at = nullptr;
  JsonPtr parsed(cJSON_ParseWithOpts(text.c_str(), &error_at, 0));
  if (!parsed) {
    reportError("%s[%s]", prefix, error_at != nullptr ? error_at : "");
  }
  return parsed;
}

std::optional<std::string> stringMember(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItem(object, name);
  if (!isJsonString(item)) {
    return std::nullopt;
  }
  return std::string(item->valuestring);
}

std::string jsonQuoted(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char ch : text) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20) {
          out += "\\u00";
          out += hex[(ch >> 4) & 0x0F];
          out += hex[ch & 0x0F];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

void BodyWriter::separate() {
  if (needs_comma_) {
    out_ += ',';
  }
}

BodyWriter& BodyWriter::beginObject() {
  separate();
  out_ += '{';
  needs_comma_ = false;
  return *this;
}

BodyWriter& BodyWriter::endObject() {
  out_ += '}';
  needs_comma_ = true;
  return *this;
}

BodyWriter& BodyWriter::beginArray() {
  separate();
  out_ += '[';
  needs_comma_ = false;
  return *this;
}

BodyWriter& BodyWriter::endArray() {
  out_ += ']';
  needs_comma_ = true;
  return *this;
}

BodyWriter& BodyWriter::key(std::string_view name) {
  separate();
  out_ += jsonQuoted(name);
  out_ += ':';
  needs_comma_ = false;
  return *this;
}

BodyWriter& BodyWriter::text(std::string_view value) { return raw(jsonQuoted(value)); }

BodyWriter& BodyWriter::number(std::int64_t value) {
  char digits[24];
  const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
  return raw(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

BodyWriter& BodyWriter::fixed(double value, int decimals) {
  // Wide enough for any finite double in fixed notation with the decimals asked for.
  char digits[400];
  const auto result = std::to_chars(std::begin(digits), std::end(digits), value, std::chars_format::fixed, decimals);
  if (result.ec != std::errc()) {
    return raw("0");
  }
  return raw(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

BodyWriter& BodyWriter::boolean(bool value) { return raw(value ? "true" : "false"); }

BodyWriter& BodyWriter::null() { return raw("null"); }

BodyWriter& BodyWriter::raw(std::string_view fragment) {
  separate();
  out_.append(fragment);
  needs_comma_ = true;
  return *this;
}

BodyWriter& BodyWriter::textArray(const StringList& values) {
  beginArray();
  for (const std::string& value : values) {
    text(value);
  }
  return endArray();
}

std::string BodyWriter::take() {
  std::string body = std::move(out_);
  out_.clear();
  needs_comma_ = false;
  return body;
}

bool isJsonNumberText(std::string_view text) {
  // JSON's number grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      ++i;
    }
    return i > start;
  };
  if (i < text.size() && text[i] == '-') {
    ++i;
  }
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) {
      return false;
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      ++i;
    }
    if (!digits()) {
      return false;
    }
  }
  return i == text.size();
}

bool isUsableSegment(std::string_view value) { return !value.empty() && value != "." && value != ".."; }

bool isValidUtf8(std::string_view text) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The sequence length and the range its second byte must lie in: narrower than 80..BF exactly where
    // a wider range would admit an overlong form, a surrogate (ED A0..BF) or a code point above U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;  // a continuation byte, C0/C1 (overlong) or F5..FF
    }
    if (text.size() - i < length || byte(i + 1) < low || byte(i + 1) > high) {
      return false;
    }
    for (std::size_t k = 2; k < length; ++k) {
      if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

bool isHeaderSafeToken(std::string_view token) {
  for (const char ch : token) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::nullopt;
  }
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

bool pathExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 || errno != ENOENT;
}

StoreLoad readStoreFile(const std::string& path, std::string& text) {
  removeInterruptedWrites(path);
  std::optional<std::string> content = readWholeFile(path);
  if (content) {
    text = std::move(*content);
    return StoreLoad::Loaded;
  }
  if (!pathExists(path)) {
    return StoreLoad::Missing;
  }
  reportError("Error can't open file %s", path.c_str());
  return StoreLoad::Failed;
}

std::string storeFilePath(const char* file_name) {
  std::string path = configurations.store_path.value_or(CURRENT_DIR);
  path += file_name;
  return path;
}

std::string formatStoreLayout(const cJSON* root) {
  std::unique_ptr<char, decltype(&cJSON_free)> printed(cJSON_Print(root), cJSON_free);
  std::string layout;
  if (!printed) {
    return layout;
  }
  // cJSON escapes every tab inside strings, so each tab it prints is layout: after a key's colon it
  // becomes one space, as indentation two.
  char previous = '\0';
  for (const char* c = printed.get(); *c != '\0'; ++c) {
    if (*c == '\t') {
      layout += previous == ':' ? " " : "  ";
    } else {
      layout += *c;
    }
    previous = *c;
  }
  return layout;
}

bool writeStoreFile(const std::string& path, const cJSON* root, const StoreCheck& loads_whole) {
  const std::string text = formatStoreLayout(root);
  if (text.empty() || !moveAsideIfUnloadable(path, loads_whole) || !replaceFileAtomically(path, text)) {
    reportError("Error can't open file %s", path.c_str());
    return false;
  }
  return true;
}

namespace {

enum class MemberLoad { Text, False, Invalid, UnsafeToken };

MemberLoad memberLoad(const cJSON* item, const StoreMember& member) {
  if (isJsonString(item)) {
    return member.is_token && !isHeaderSafeToken(item->valuestring) ? MemberLoad::UnsafeToken : MemberLoad::Text;
  }
  return isJsonBooleanFalse(item) ? MemberLoad::False : MemberLoad::Invalid;
}

}  // namespace

StoreLoad loadCredentialStore(const std::string& path, const StoreMembers& members) {
  std::string text;
  if (const StoreLoad read = readStoreFile(path, text); read != StoreLoad::Loaded) {
    return read;
  }
  const JsonPtr root = parseOrReport(text, "Error before: ");
  if (!root) {
    return StoreLoad::Failed;
  }
  if (!isJsonObject(root.get())) {
    reportError("Invalid JSON format for %s file", path.c_str());
    return StoreLoad::Failed;
  }
  for (const StoreMember& member : members) {
    const cJSON* item = cJSON_GetObjectItem(root.get(), member.name);
    switch (memberLoad(item, member)) {
      case MemberLoad::Text:
        configurations.*member.field = item->valuestring;
        break;
      case MemberLoad::False:
        (configurations.*member.field).reset();
        break;
      case MemberLoad::UnsafeToken:
        // It would go into every later request's Authorization line as it is.
        reportError("Refusing %s in %s: a token cannot hold a control character", item->string, path.c_str());
        return StoreLoad::Failed;
      case MemberLoad::Invalid:
        // Name the member as the file spells it, or as it was looked for when it is missing.
        reportError("Invalid JSON format for json property %s", item != nullptr ? item->string : member.name);
        return StoreLoad::Failed;
    }
  }
  return StoreLoad::Loaded;
}

bool credentialStoreLoadsWhole(const cJSON* root, const StoreMembers& members) {
  if (!isJsonObject(root)) {
    return false;
  }
  for (const StoreMember& member : members) {
    const MemberLoad load = memberLoad(cJSON_GetObjectItem(root, member.name), member);
    if (load != MemberLoad::Text && load != MemberLoad::False) {
      return false;
    }
  }
  return true;
}

JsonPtr credentialObject(std::initializer_list<std::pair<const char*, TextArg>> members) {
  JsonPtr object(cJSON_CreateObject());
  for (const auto& [name, value] : members) {
    if (value) {
      const std::string text(*value);
      cJSON_AddStringToObject(object.get(), name, text.c_str());
    } else {
      cJSON_AddFalseToObject(object.get(), name);
    }
  }
  return object;
}

std::int64_t systemMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void setMicrosecondClock(MicrosecondClock clock) { active_clock = clock; }

std::int64_t nowMicroseconds() { return active_clock != nullptr ? active_clock() : systemMicroseconds(); }

OptionalText userBearer(std::string_view operation) {
  OptionalText bearer = getConfigAuthorizationToken();
  if (!bearer) {
    reportError("%.*s::Authorization Token not available", static_cast<int>(operation.size()), operation.data());
  }
  return bearer;
}

OptionalText deviceBearer(std::string_view operation, std::string_view message) {
  OptionalText bearer = getDeviceAuthorizationToken();
  if (!bearer) {
    reportError("%.*s::%.*s", static_cast<int>(operation.size()), operation.data(), static_cast<int>(message.size()),
                message.data());
  }
  return bearer;
}

std::optional<Request> userRequest(std::string_view operation, Method method, UrlTemplate url_template) {
  OptionalText bearer = userBearer(operation);
  if (!bearer) {
    return std::nullopt;
  }
  Request request;
  request.operation = operation;
  request.method = method;
  request.url_template = url_template;
  request.bearer = std::move(bearer);
  return request;
}

std::optional<std::string> perform(const Request& request, const AfterResponse& after) {
  if (request.body && !isValidUtf8(*request.body)) {
    reportError("%.*s::Text is not valid UTF-8", static_cast<int>(request.operation.size()), request.operation.data());
    return std::nullopt;
  }
  std::string url;
  if (!prepareOperationUrl(url, configurations.base_url, configurations.*request.url_template, request.params,
                           request.operation)) {
    return std::nullopt;
  }
  HeaderList headers;
  if (!appendHeaders(request.headers, request.bearer, headers)) {
    return std::nullopt;  // reported; a request without its headers is not sent
  }
  HttpResponse response;
  switch (request.method) {
    case Method::Get:
      doHttpGet(url, headers.get(), &response);
      break;
    case Method::Post:
      doHttpPost(url, headers.get(), request.body, &response);
      break;
    case Method::Put:
      doHttpPut(url, headers.get(), request.body, &response);
      break;
    case Method::Delete:
      doHttpDelete(url, headers.get(), &response);
      break;
  }
  if (after) {
    after(response);
  }
  return createHttpResponseJson(&response);
}

}  // namespace detail
}  // namespace telora
