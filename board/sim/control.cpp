/*
 * Turns the text of a JSON control file into a Control that sets up the simulated board, or into
 * an error message for the user. parseControl has cJSON build the tree, then hands each top-level
 * member to readMember, which picks a converter by name. The converters check type and range
 * before storing anything and throw ControlError on the first problem. parseControl catches that
 * and returns its message in place of a result.
 */
#include "control.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace board::sim {

// The device names accepted as keys under "fail"; readFailures rejects others, apart from
// "gpio_direction".
const std::vector<std::string> DEVICE_NAMES = {"button", "led", "temperature", "lcd", "gpio"};

namespace {

using JsonHolder = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// A problem found while reading the file; it names the member so the user can find it.
struct ControlError {
  // parseControl returns this text unchanged. The struct does not derive from std::exception, so a
  // handler for that type would miss it.
  std::string message;
};

int temperatureFrom(const cJSON* item) {
  if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble)) {
    throw ControlError{"\"temperature\" must be a number or a list of numbers"};
  }
  // The sensor reports whole degrees, dropping the fraction.
  const double degrees = std::trunc(item->valuedouble);
  // Converting a double that int cannot hold is undefined, so the range is checked before the
  // cast. Truncation comes first and goes towards zero: 21.9 gives 21 and -3.7 gives -3.
  if (degrees < std::numeric_limits<int>::min() || degrees > std::numeric_limits<int>::max()) {
    throw ControlError{"\"temperature\" is out of range"};
  }
  return static_cast<int>(degrees);
}

bool pressFrom(const cJSON* item) {
  if (cJSON_IsBool(item)) {
    return cJSON_IsTrue(item);
  }
  if (cJSON_IsNumber(item) && (item->valuedouble == 0 || item->valuedouble == 1)) {
    return item->valuedouble == 1;
  }
  throw ControlError{"\"button\" must be true, false, 0, 1 or a list of them"};
}

// A member that is one value or a non-empty list of values, each turned into T by `convert`.
template <typename T, typename Convert>
std::vector<T> valueOrList(const cJSON* member, Convert convert, const char* name) {
  std::vector<T> values;
  if (!cJSON_IsArray(member)) {
    values.push_back(convert(member));
    return values;
  }
  // A nested list reaches convert as an array, which both converters reject.
  for (const cJSON* entry = member->child; entry != nullptr; entry = entry->next) {
    values.push_back(convert(entry));
  }
  if (values.empty()) {
    throw ControlError{std::string("\"") + name + "\" must not be an empty list"};
  }
  return values;
}

int platformTypeFrom(const cJSON* member) {
  // The 1e9 limit keeps the cast within int and also stops infinity, which equals its own
  // truncation. 2.0 passes, 2.5 does not.
  if (!cJSON_IsNumber(member) || member->valuedouble != std::trunc(member->valuedouble) ||
      std::fabs(member->valuedouble) > 1e9) {
    throw ControlError{"\"platform_type\" must be a whole number"};
  }
  return static_cast<int>(member->valuedouble);
}

OpenFailure failureFrom(const cJSON* how, const std::string& device) {
  // Null for anything but a string, and a std::string must not be built from null.
  const char* text = cJSON_GetStringValue(how);
  const std::string value = text == nullptr ? "" : text;
  if (value == "throw") {
    return OpenFailure::Throw;
  }
  if (value == "missing") {
    return OpenFailure::Missing;
  }
  throw ControlError{"\"fail\": \"" + device + "\" must be \"throw\" or \"missing\""};
}

void readFailures(const cJSON* member, Control& control) {
  if (!cJSON_IsObject(member)) {
    throw ControlError{"\"fail\" must be an object of device names"};
  }
  for (const cJSON* entry = member->child; entry != nullptr; entry = entry->next) {
    const std::string device = entry->string;
    // Tested before the lookup because this key is not a device name: it takes a boolean and sets
    // its own flag.
    if (device == "gpio_direction") {
      if (!cJSON_IsBool(entry)) {
        throw ControlError{"\"fail\": \"gpio_direction\" must be true or false"};
      }
      control.gpioDirectionFails = cJSON_IsTrue(entry);
    } else if (std::find(DEVICE_NAMES.begin(), DEVICE_NAMES.end(), device) != DEVICE_NAMES.end()) {
      control.failingDevices[device] = failureFrom(entry, device);
    } else {
      throw ControlError{"\"fail\": unknown device \"" + device + "\""};
    }
  }
}

// A repeated "temperature", "button" or "platform_type" replaces the earlier value, while a second
// "fail" adds to the first and overwrites only the keys it repeats.
void readMember(const cJSON* member, Control& control) {
  const std::string name = member->string;
  if (name == "temperature") {
    control.temperatures = valueOrList<int>(member, temperatureFrom, "temperature");
  } else if (name == "button") {
    control.buttonPresses = valueOrList<bool>(member, pressFrom, "button");
  } else if (name == "platform_type") {
    control.platformType = platformTypeFrom(member);
  } else if (name == "fail") {
    readFailures(member, control);
  } else {
    throw ControlError{"unknown member \"" + name + "\""};
  }
}

}  // namespace

ControlParse parseControl(std::string_view text) {
  const char* end = nullptr;
  JsonHolder root(cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, false), cJSON_Delete);
  if (!root) {
    const auto offset = end == nullptr ? 0 : end - text.data();
    return {std::nullopt, "not valid JSON near byte " + std::to_string(offset)};
  }
  if (!cJSON_IsObject(root.get())) {
    return {std::nullopt, "must be a JSON object"};
  }
  // The parser stops at the object's closing brace; a stray brace or a second object after it would
  // otherwise drop the members that follow without a word.
  const auto trailing = text.find_first_not_of(" \t\r\n", static_cast<std::size_t>(end - text.data()));
  // For {"button":1}} the object ends after 12 bytes, so the stray brace is reported near byte 12.
  if (trailing != std::string_view::npos) {
    return {std::nullopt, "unexpected text after the object near byte " + std::to_string(trailing)};
  }
  // Filled locally, so an error halfway discards the members already read.
  Control control;
  try {
    for (const cJSON* member = root->child; member != nullptr; member = member->next) {
      readMember(member, control);
    }
  } catch (const ControlError& error) {
    return {std::nullopt, error.message};
  }
  return {control, {}};
}

}  // namespace board::sim
