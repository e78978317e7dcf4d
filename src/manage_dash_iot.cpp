#include "manage_dash_iot.h"

#include <cjson/cJSON.h>

#include <charconv>
#include <memory>
#include <string>

#include "account_management.h"
#include "authorization.h"
#include "authorization_token.h"
#include "component_catalog.h"
#include "data_api.h"
#include "device_management.h"
#include "json_holder.h"
#include "log.h"
#include "rule_management.h"
#include "test_util.h"

namespace skyrelay {
namespace {

// The limits the service keeps the sensor's values within, in its unit.
constexpr double SENSOR_MIN_VALUE = -150.0;
constexpr double SENSOR_MAX_VALUE = 150.0;

constexpr int HTTP_OK = 200;
constexpr int HTTP_CREATED = 201;
constexpr int HTTP_CONFLICT = 409;

// The reading in full decimal, a minus sign for negative values, no padding.
std::string readingText(int value) {
  std::string text(static_cast<std::size_t>(contacifre(value) + (value < 0 ? 1 : 0)), '\0');
  std::to_chars(text.data(), text.data() + text.size(), value);
  return text;
}

// The envelope's "code" in words, for the log: what the service answered, or that nothing came back.
std::string answered(const std::optional<std::string>& envelope) {
  if (!envelope) {
    return "refused by the library";
  }
  const telora::detail::JsonPtr root(cJSON_Parse(envelope->c_str()));
  const cJSON* code = cJSON_GetObjectItem(root.get(), "code");
  if (!cJSON_IsNumber(code)) {
    return "an answer without a code";
  }
  return code->valueint == 0 ? "no answer" : "code " + std::to_string(code->valueint);
}

// True when the envelope has the code; otherwise the step's failure is noted for the log.
bool expect(const std::optional<std::string>& envelope, int code, const char* step) {
  if (checkResponseValue(envelope, code)) {
    return true;
  }
  log::problem(std::string(step) + ": " + answered(envelope));
  return false;
}

}  // namespace

bool ConnectionCloud(TextArg username, TextArg password, TextArg id, TextArg gateway, TextArg name) {
  {
    const log::Step step("log-in");
    if (!expect(telora::getUserJwtToken(username, password), HTTP_OK, "log-in")) {
      return false;
    }
  }
  // The log-in refreshes the device's account only on a board that holds one. A fresh board has none, and
  // device creation and activation would then name no account: it takes the user's first.
  if (!telora::configurations.data_account_id) {
    const log::Step step("account");
    telora::storeDataAccountIdInfo();
  }
  // The creation's answer is not examined: a device that exists already is no reason to stop, and it is
  // what every start but the first finds, so it is information, not a warning.
  if (const auto device = telora::createDeviceCreationObject(id, gateway, name)) {
    std::string said;
    {
      const log::Step step("device creation");
      log::Gather creation;
      if (checkResponseValue(telora::createADevice(device.get()), HTTP_CREATED)) {
        log::info("device " + std::string(id.value_or("")) + " created in the cloud");
      }
      said = creation.take();
    }
    if (said.find("exists already") != std::string::npos) {
      log::info("device " + std::string(id.value_or("")) + " exists already in the cloud");
    } else if (!said.empty()) {
      log::problem(said);
    }
  }
  return checkDeviceActivated(id);
}

bool checkDeviceActivated(TextArg boardDeviceId) {
  if (telora::isDeviceActivated()) {
    return true;
  }
  std::optional<std::string> renewed;
  std::optional<std::string> code;
  {
    const log::Step step("activation code");
    renewed = telora::renewActivationCode();
    code = getActivationCode(renewed);
  }
  if (!code) {
    log::problem("activation code: " + answered(renewed));
  }
  const log::Step step("activation");
  // Without a device id there is nothing for the plain activation to name (the creation was refused, as it
  // is for a device that exists already): the board names itself.
  const bool byBoardId = !telora::configurations.device_id && boardDeviceId;
  if (!expect(byBoardId ? telora::activateADevice2(code, boardDeviceId) : telora::activateADevice(code), HTTP_CREATED,
              "activation")) {
    return false;
  }
  log::info("device " + telora::configurations.device_id.value_or("") + " activated");
  return true;
}

bool AddSensorComponent(TextArg cmp_name, TextArg cmp_version, TextArg cmp_nameversion, TextArg cmp_type,
                        TextArg cmp_datatype, TextArg cmp_format, TextArg cmp_unit, TextArg cmp_display,
                        int& errorAddSensorComponent) {
  const std::string sensor(cmp_name.value_or(""));
  if (telora::isSensorRegistered(cmp_name)) {
    log::info("sensor " + sensor + " is registered already");
    return true;
  }
  const auto entry = telora::createComponentCatalogObject(cmp_name, cmp_version, cmp_type, cmp_datatype, cmp_format,
                                                          cmp_unit, cmp_display);
  if (!entry) {
    errorAddSensorComponent = 1;
    return false;
  }
  telora::addMinValue(entry.get(), SENSOR_MIN_VALUE);
  telora::addMaxValue(entry.get(), SENSOR_MAX_VALUE);
  telora::addCommandString(entry.get(), std::nullopt);
  // The catalog is the account's: another board, or this one after losing its sensor cache, may have made
  // the entry already, and the service then answers that it exists.
  std::optional<std::string> catalogued;
  {
    const log::Step step("catalog entry");
    catalogued = telora::createAnComponentCatalog(entry.get());
  }
  if (!checkResponseValue(catalogued, HTTP_CREATED) && !(catalogued && checkResponseValue(catalogued, HTTP_CONFLICT))) {
    log::problem("catalog entry " + std::string(cmp_nameversion.value_or("")) + ": " + answered(catalogued));
    errorAddSensorComponent = 1;
    return false;
  }
  const log::Step step("device component");
  if (!expect(telora::addComponent(cmp_name, cmp_nameversion), HTTP_CREATED, "device component")) {
    errorAddSensorComponent = 2;
    return false;
  }
  log::info("sensor " + sensor + " registered on the device");
  return true;
}

bool SendDataToCloud(TextArg name_sensor, int value) {
  return checkResponseValue(telora::submitData(name_sensor, readingText(value)), HTTP_CREATED);
}

bool SendDataToCloudAt(TextArg name_sensor, int value, std::int64_t time_ms) {
  return checkResponseValue(telora::submitDataAt(name_sensor, readingText(value), time_ms), HTTP_CREATED);
}

int contacifre(int value) {
  // The magnitude is taken unsigned, so the most negative value has one too.
  auto magnitude = static_cast<unsigned int>(value);
  if (value < 0) {
    magnitude = 0U - magnitude;
  }
  int digits = 1;
  while (magnitude >= 10U) {
    magnitude /= 10U;
    ++digits;
  }
  return digits;
}

bool Addrules(TextArg name, TextArg description, TextArg priority, TextArg type, TextArg status, TextArg resetType,
              TextArg objtype, TextArg objtarget, TextArg populationId, TextArg componentDataType,
              TextArg componentTypeNumber, TextArg keyname, TextArg keyvalue, TextArg ConditionType,
              TextArg ConditionValues, TextArg ConditionOperator, TextArg chooseOperator) {
  const auto rule = telora::createRuleObject();
  const auto action = telora::createRuleActionObject();
  const auto condition = telora::createRuleConditionValuesObject();
  if (!rule || !action || !condition) {
    return false;
  }
  telora::setRuleName(rule.get(), name);
  telora::setRuleDescription(rule.get(), description);
  telora::setRulePriority(rule.get(), priority);
  telora::setRuleType(rule.get(), type);
  telora::setRuleStatus(rule.get(), status);
  telora::setRuleResetType(rule.get(), resetType);

  telora::setRuleActionObjType(action.get(), objtype);
  telora::addRuleActionObjTarget(action.get(), objtarget);
  telora::setRuleActions(rule.get(), action);

  telora::addRulePopulationId(rule.get(), populationId);

  telora::addConditionComponent(condition.get(), componentDataType, componentTypeNumber);
  telora::addConditionComponent(condition.get(), keyname, keyvalue);
  telora::setConditionType(condition.get(), ConditionType);
  telora::addConditionValues(condition.get(), ConditionValues);
  telora::setConditionOperator(condition.get(), ConditionOperator);

  telora::setRuleConditionOp(rule.get(), chooseOperator);
  telora::addRuleConditionValues(rule.get(), condition);

  // Without an envelope the library has said why; the workflow adds nothing of its own.
  const std::optional<std::string> created = telora::createAnRule(rule.get());
  return created && checkResponseValue(created, HTTP_CREATED);
}

}  // namespace skyrelay
