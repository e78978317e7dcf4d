// The command table: one row per library operation, named after it in kebab-case. Help, the bash
// completion and the manual are all written from these rows.
#include <cjson/cJSON.h>

#include <memory>

#include "account_management.h"
#include "advanced_data_inquiry.h"
#include "aggregated_report_interface.h"
#include "alert_management.h"
#include "authorization.h"
#include "authorization_token.h"
#include "cli.h"
#include "component_catalog.h"
#include "data_api.h"
#include "device_management.h"
#include "invitation_management.h"
#include "json_holder.h"
#include "records.h"
#include "rule_management.h"
#include "telora.h"
#include "user_management.h"

namespace telora_cli {

namespace {

using telora::OptionalText;

Param positional(std::string_view name, std::string_view help, ValueType type = ValueType::Text) {
  return {name, ParamKind::Positional, {}, help, type};
}
Param optionalPositional(std::string_view name, std::string_view help) {
  return {name, ParamKind::OptionalPositional, {}, help};
}
Param option(std::string_view name, std::string_view value, std::string_view help) {
  return {name, ParamKind::Option, value, help};
}
Param repeated(std::string_view name, std::string_view value, std::string_view help) {
  return {name, ParamKind::RepeatedOption, value, help};
}
Param flag(std::string_view name, std::string_view help) { return {name, ParamKind::Flag, {}, help}; }
Param jsonRecord(std::string_view what) { return {"--json", ParamKind::Json, "FILE", what}; }

// Where --json reads from, as messages name it.
std::string sourceName(const std::string& source) { return source == "-" ? "standard input" : source; }

template <class Make>
auto fromJson(const Args& args, Make make) {
  const std::string source = *args.option("--json");
  return make(readJsonSource(source), sourceName(source));
}

// A JSON string literal of a text.
std::string quoted(const std::string& text) {
  const telora::detail::JsonPtr item(cJSON_CreateString(text.c_str()));
  const telora::detail::JsonPrinted printed(item ? cJSON_PrintUnformatted(item.get()) : nullptr);
  if (!printed) throw std::bad_alloc();
  return printed.get();
}

Result envelope(std::optional<std::string> answer) { return Result::of(std::move(answer)); }

// retrieve-data and retrieve-data2: the window from the arguments, devices, components and sensors from
// the options. Without --device the board's own device is asked for.
std::unique_ptr<telora::RetrieveData> retrievalOf(const Args& args) {
  const long long from = args.integer("FROM", args.positional(0));
  const long long to = args.integer("TO", args.positional(1));
  auto record = telora::createRetrieveDataObject(from, to);
  if (!record) throw UsageError("out of memory");
  std::vector<std::string> devices = args.repeated("--device");
  if (devices.empty() && telora::configurations.device_id) devices.push_back(*telora::configurations.device_id);
  for (const std::string& device : devices) telora::addDeviceId(record.get(), device);
  for (const std::string& component : args.repeated("--component")) telora::addSensorId(record.get(), component);
  for (const std::string& sensor : args.repeated("--sensor")) {
    if (!telora::isSensorRegistered(sensor))
      throw UsageError("sensor \"" + sensor + "\" is not registered on this board");
    telora::addSensorName(record.get(), sensor);
  }
  return record;
}

const std::vector<Param> kRetrievalParams = {
    positional("FROM", "start of the window, in seconds since 1970-01-01 00:00 UTC", ValueType::Integer),
    positional("TO", "end of the window, in seconds", ValueType::Integer),
    repeated("--device", "ID", "a device id (default: this board's device)"),
    repeated("--component", "CID", "a component id"),
    repeated("--sensor", "NAME", "a sensor registered on this board, by name"),
};

std::vector<Command> buildTable() {
  std::vector<Command> table;
  auto add = [&table](Command command) { table.push_back(std::move(command)); };

  // ---- session
  add({"login",
       "getUserJwtToken",
       "session",
       {positional("EMAIL", "the user's e-mail address")},
       "log in; the user token is kept in the stores",
       "The password is read from the terminal without echo, or as the first line of standard input when that "
       "is not a terminal. It is never taken as an argument.",
       {"get-user-jwt-token"},
       {},
       [](const Args& args) {
         const Secret password = readSecret("Password: ");
         return envelope(telora::getUserJwtToken(args.positional(0), password.text()));
       }});
  add({"get-user-jwt-token-info",
       "getUserJwtTokenInfo",
       "session",
       {},
       "what the user token stands for: expiry, user id, accounts",
       {},
       {},
       {},
       [](const Args&) { return envelope(telora::getUserJwtTokenInfo()); }});

  add({"store-data-account-id-info",
       "storeDataAccountIdInfo",
       "session",
       {},
       "take the logged-in user's first account as this board's account",
       "A fresh board holds no account, and the device operations need one. Prints the account taken; "
       "the exit status is 2 when none could be taken (the reason on standard error).",
       {},
       {},
       [](const Args&) {
         telora::storeDataAccountIdInfo();
         const auto& id = telora::configurations.data_account_id;
         const auto& name = telora::configurations.data_account_name;
         if (!id) return Result::localAnswer({}, 2);
         return Result::localAnswer(
             "{\"data_account_id\":" + quoted(*id) + ",\"data_account_name\":" + quoted(name.value_or("")) + "}\n", 0);
       }});

  // ---- devices
  add({"list-all-devices", "listAllDevices", "devices", {}, "every device of the account", {}, {}, {}, [](const Args&) {
         return envelope(telora::listAllDevices());
       }});
  add({"get-my-device-info",
       "getMyDeviceInfo",
       "devices",
       {},
       "this board's device, read with its device token",
       {},
       {},
       {},
       [](const Args&) { return envelope(telora::getMyDeviceInfo()); }});
  add({"get-one-device-info",
       "getOneDeviceInfo",
       "devices",
       {positional("DEVICE_ID", "the device's id")},
       "one device by id",
       {},
       {},
       {},
       [](const Args& args) { return envelope(telora::getOneDeviceInfo(args.positional(0))); }});
  add({"create-a-device",
       "createADevice",
       "devices",
       {jsonRecord("the device")},
       "create this board's device; its id is kept in the stores",
       {},
       {},
       deviceRecordHelp(),
       [](const Args& args) {
         const auto device = fromJson(args, deviceRecord);
         return envelope(telora::createADevice(device.get()));
       }});
  add({"update-a-device",
       "updateADevice",
       "devices",
       {jsonRecord("the device")},
       "update this board's device (device_id is not sent)",
       {},
       {},
       deviceRecordHelp(),
       [](const Args& args) {
         const auto device = fromJson(args, deviceRecord);
         return envelope(telora::updateADevice(device.get()));
       }});
  add({"activate-a-device",
       "activateADevice",
       "devices",
       {positional("ACTIVATION_CODE", "the account's activation code")},
       "activate this board's device; its token and account are kept in the stores",
       {},
       {},
       {},
       [](const Args& args) { return envelope(telora::activateADevice(args.positional(0))); }});
  add({"activate-a-device2",
       "activateADevice2",
       "devices",
       {positional("ACTIVATION_CODE", "the account's activation code"), positional("DEVICE_ID", "the device's id")},
       "activate a device by id with the activation code alone (no log-in)",
       {},
       {},
       {},
       [](const Args& args) { return envelope(telora::activateADevice2(args.positional(0), args.positional(1))); }});
  add({"delete-a-device",
       "deleteADevice",
       "devices",
       {positional("DEVICE_ID", "the device's id")},
       "delete a device by id",
       {},
       {},
       {},
       [](const Args& args) { return envelope(telora::deleteADevice(args.positional(0))); }});
  add({"list-all-tags-for-devices",
       "listAllTagsForDevices",
       "devices",
       {},
       "tags used by the account's devices",
       {},
       {},
       {},
       [](const Args&) { return envelope(telora::listAllTagsForDevices()); }});
  add({"list-all-attributes-for-devices",
       "listAllAttributesForDevices",
       "devices",
       {},
       "attributes used by the account's devices",
       {},
       {},
       {},
       [](const Args&) { return envelope(telora::listAllAttributesForDevices()); }});
  add({"is-device-activated",
       "isDeviceActivated",
       "devices",
       {},
       "whether the stores hold this board's device id and token (asks nobody)",
       "Prints true or false; the exit status is 0 when activated, 1 when not.",
       {},
       {},
       [](const Args&) {
         const bool activated = telora::isDeviceActivated();
         return Result::localAnswer(activated ? "true\n" : "false\n", activated ? 0 : 1);
       }});

  // ---- components of this board
  add({"add-component",
       "addComponent",
       "components",
       {positional("NAME", "the sensor's name"), positional("TYPE", "its component type, a catalog entry")},
       "register a sensor of this board as a component; it is kept in the stores",
       {},
       {},
       {},
       [](const Args& args) { return envelope(telora::addComponent(args.positional(0), args.positional(1))); }});
  add({"delete-component",
       "deleteComponent",
       "components",
       {positional("NAME", "the sensor's name")},
       "delete a registered sensor's component",
       {},
       {},
       {},
       [](const Args& args) { return envelope(telora::deleteComponent(args.positional(0))); }});

  // ---- measurements
  add({"submit-data",
       "submitData",
       "data",
       {positional("NAME", "a registered sensor's name"), positional("VALUE", "the value, as text")},
       "send one value of a sensor, stamped with the current time",
       {},
       {},
       {},
       [](const Args& args) { return envelope(telora::submitData(args.positional(0), args.positional(1))); }});
  add({"submit-data-with-loc",
       "submitDataWithLoc",
       "data",
       {positional("NAME", "a registered sensor's name"), positional("VALUE", "the value, as text"),
        positional("LATITUDE", "a number"), positional("LONGITUDE", "a number"),
        optionalPositional("HEIGHT", "a number")},
       "send one value with the place it was measured",
       {},
       {},
       {},
       [](const Args& args) {
         return envelope(telora::submitDataWithLoc(args.positional(0), args.positional(1), args.positional(2),
                                                   args.positional(3), args.optionalPositional(4)));
       }});
  add({"submit-data-at",
       "submitDataAt",
       "data",
       {positional("NAME", "a registered sensor's name"), positional("VALUE", "the value, as text"),
        positional("TIME_MS", "when it was taken, in milliseconds since 1970-01-01 00:00 UTC", ValueType::Integer)},
       "send one value with the time it was taken",
       {},
       {},
       {},
       [](const Args& args) {
         return envelope(
             telora::submitDataAt(args.positional(0), args.positional(1), args.integer("TIME_MS", args.positional(2))));
       }});
  add({"submit-data-batch",
       "submitDataBatch",
       "data",
       {jsonRecord("the readings: a JSON array of objects")},
       "send many readings in one request, each with its own time",
       {},
       {},
       readingRecordHelp(),
       [](const Args& args) { return envelope(telora::submitDataBatch(fromJson(args, readingsRecord))); }});
  add({"retrieve-data",
       "retrieveData",
       "data",
       kRetrievalParams,
       "read measurements of a time window back (user token)",
       {},
       {},
       {},
       [](const Args& args) {
         const auto record = retrievalOf(args);
         return envelope(telora::retrieveData(record.get()));
       }});
  add({"retrieve-data2",
       "retrieveData2",
       "data",
       kRetrievalParams,
       "read measurements back with the device token",
       {},
       {},
       {},
       [](const Args& args) {
         const auto record = retrievalOf(args);
         return envelope(telora::retrieveData2(record.get()));
       }});

  // ---- component catalog
  add({"list-all-component-catalogs",
       "listAllComponentCatalogs",
       "catalog",
       {},
       "the whole component catalog",
       {},
       {},
       {},
       [](const Args&) { return envelope(telora::listAllComponentCatalogs()); }});
  add({"get-component-catalog-details",
       "getComponentCatalogDetails",
       "catalog",
       {positional("CMP_ID", "the entry's id, such as temperature.v1.0")},
       "one catalog entry",
       {},
       {},
       {},
       [](const Args& args) { return envelope(telora::getComponentCatalogDetails(args.positional(0))); }});
  add({"create-an-component-catalog",
       "createAnComponentCatalog",
       "catalog",
       {jsonRecord("the catalog entry")},
       "create a catalog entry",
       {},
       {},
       catalogRecordHelp(),
       [](const Args& args) {
         const auto entry = fromJson(args, catalogRecord);
         return envelope(telora::createAnComponentCatalog(entry.get()));
       }});
  add({"update-an-component-catalog",
       "updateAnComponentCatalog",
       "catalog",
       {positional("CMP_ID", "the entry's id"), jsonRecord("the catalog entry")},
       "update a catalog entry (name and version are not sent)",
       {},
       {},
       catalogRecordHelp(),
       [](const Args& args) {
         const auto entry = fromJson(args, catalogRecord);
         return envelope(telora::updateAnComponentCatalog(entry.get(), args.positional(0)));
       }});

  // ---- rules
  add({"create-an-rule",
       "createAnRule",
       "rules",
       {jsonRecord("the rule")},
       "create a rule",
       {},
       {},
       ruleRecordHelp(),
       [](const Args& args) {
         const auto rule = fromJson(args, ruleRecord);
         return envelope(telora::createAnRule(rule.get()));
       }});
  add({"update-an-rule",
       "updateAnRule",
       "rules",
       {positional("RULE_ID", "the rule's id"), jsonRecord("the rule")},
       "replace a rule",
       {},
       {},
       ruleRecordHelp(),
       [](const Args& args) {
         const auto rule = fromJson(args, ruleRecord);
         return envelope(telora::updateAnRule(rule.get(), args.positional(0)));
       }});
  add({"get-list-of-rules", "getListOfRules", "rules", {}, "the account's rules", {}, {}, {}, [](const Args&) {
         return envelope(telora::getListOfRules());
       }});
  add({"get-one-rule-information",
       "getOneRuleInformation",
       "rules",
       {positional("RULE_ID", "the rule's id")},
       "one rule",
       {},
       {},
       {},
       [](const Args& args) { return envelope(telora::getOneRuleInformation(args.positional(0))); }});
  add({"create-a-rule-as-draft",
       "createARuleAsDraft",
       "rules",
       {positional("RULE_NAME", "the draft's name")},
       "create a draft rule that holds only its name",
       {},
       {},
       {},
       [](const Args& args) { return envelope(telora::createARuleAsDraft(args.positional(0))); }});
  add({"update-status-of-a-rule",
       "updateStatusOfARule",
       "rules",
       {positional("RULE_ID", "the rule's id"), positional("STATUS", "such as Active, Archived, OnHold")},
       "set a rule's status",
       {},
       {},
       {},
       [](const Args& args) { return envelope(telora::updateStatusOfARule(args.positional(0), args.positional(1))); }});
  add({"delete-a-draft-rule",
       "deleteADraftRule",
       "rules",
       {positional("RULE_ID", "the draft's id")},
       "delete a draft rule",
       {},
       {},
       {},
       [](const Args& args) { return envelope(telora::deleteADraftRule(args.positional(0))); }});
  add({"create-rule-http-request-body",
       "createRuleHttpRequestBody",
       "rules",
       {jsonRecord("the rule")},
       "print the body create-an-rule would send, without sending it",
       {},
       {},
       ruleRecordHelp(),
       [](const Args& args) {
         const auto rule = fromJson(args, ruleRecord);
         return Result::localAnswer(telora::createRuleHttpRequestBody(*rule) + "\n", 0);
       },
       false});

  // ---- alerts
  add({"get-list-of-alerts", "getListOfAlerts", "alerts", {}, "the account's alerts", {}, {}, {}, [](const Args&) {
         return envelope(telora::getListOfAlerts());
       }});
  add({"get-alert-information",
       "getAlertInformation",
       "alerts",
       {positional("ALERT_ID", "the alert's id")},
       "one alert",
       {},
       {},
       {},
       [](const Args& args) { return envelope(telora::getAlertInformation(args.positional(0))); }});
  add({"reset-alert",
       "resetAlert",
       "alerts",
       {positional("ALERT_ID", "the alert's id")},
       "reset an alert",
       {},
       {},
       {},
       [](const Args& args) { return envelope(telora::resetAlert(args.positional(0))); }});
  add({"update-alert-status",
       "updateAlertStatus",
       "alerts",
       {positional("ALERT_ID", "the alert's id"), positional("STATUS", "such as Open, Closed")},
       "set an alert's status",
       {},
       {},
       {},
       [](const Args& args) { return envelope(telora::updateAlertStatus(args.positional(0), args.positional(1))); }});
  add({"add-comment-to-alert",
       "addCommentToAlert",
       "alerts",
       {positional("ALERT_ID", "the alert's id"), positional("USER", "who comments"),
        positional("TIMESTAMP", "when, a whole number (milliseconds since 1970-01-01 00:00 UTC)", ValueType::Integer),
        positional("COMMENT", "the comment")},
       "comment on an alert",
       {},
       {},
       {},
       [](const Args& args) {
         return envelope(telora::addCommentToAlert(args.positional(0), args.positional(1),
                                                   args.integer("TIMESTAMP", args.positional(2)), args.positional(3)));
       }});

  // ---- data queries
  add({"advanced-data-inquiry",
       "advancedDataInquiry",
       "queries",
       {jsonRecord("the inquiry")},
       "stored measurements under many conditions at once",
       {},
       {},
       inquiryRecordHelp(),
       [](const Args& args) {
         const auto inquiry = fromJson(args, inquiryRecord);
         return envelope(telora::advancedDataInquiry(inquiry.get()));
       }});
  add({"aggregated-report-interface",
       "aggregatedReportInterface",
       "queries",
       {jsonRecord("the report")},
       "measurements aggregated over a window",
       {},
       {},
       reportRecordHelp(),
       [](const Args& args) {
         const auto report = fromJson(args, reportRecord);
         return envelope(telora::aggregatedReportInterface(report.get()));
       }});

  // ---- accounts
  add({"create-an-account",
       "createAnAccount",
       "accounts",
       {positional("NAME", "the account's name")},
       "create an account; it becomes this board's account",
       {},
       {},
       {},
       [](const Args& args) { return envelope(telora::createAnAccount(args.positional(0))); }});
  add({"get-account-information",
       "getAccountInformation",
       "accounts",
       {},
       "this board's account",
       {},
       {},
       {},
       [](const Args&) { return envelope(telora::getAccountInformation()); }});
  add({"get-account-activation-code",
       "getAccountActivationCode",
       "accounts",
       {},
       "the account's current activation code",
       {},
       {},
       {},
       [](const Args&) { return envelope(telora::getAccountActivationCode()); }});
  add({"renew-activation-code",
       "renewActivationCode",
       "accounts",
       {},
       "a new activation code for the account",
       {},
       {},
       {},
       [](const Args&) { return envelope(telora::renewActivationCode()); }});
  add({"update-an-account",
       "updateAnAccount",
       "accounts",
       {jsonRecord("the account's name and settings")},
       "set the account's name and settings",
       {},
       {},
       accountRecordHelp(),
       [](const Args& args) {
         const auto account = fromJson(args, accountRecord);
         return envelope(telora::updateAnAccount(account.get()));
       }});
  add({"delete-an-account", "deleteAnAccount", "accounts", {}, "delete the account", {}, {}, {}, [](const Args&) {
         return envelope(telora::deleteAnAccount());
       }});
  add({"get-user-associated-with-account",
       "getUserAssociatedWithAccount",
       "accounts",
       {},
       "the users of the account",
       {},
       {},
       {},
       [](const Args&) { return envelope(telora::getUserAssociatedWithAccount()); }});
  add({"add-an-user-to-account",
       "addAnUserToAccount",
       "accounts",
       {positional("USER_ID", "the user's id"), option("--account-id", "ID", "the account (default: this board's)"),
        flag("--admin", "the role admin (default: user)")},
       "give a user a role in an account",
       {},
       {},
       {},
       [](const Args& args) {
         return envelope(
             telora::addAnUserToAccount(args.option("--account-id"), args.positional(0), args.flag("--admin")));
       }});

  // ---- users
  add({"create-an-user",
       "createAnUser",
       "users",
       {positional("EMAIL", "the new user's e-mail address"),
        flag("--accept-terms", "accept the terms and conditions")},
       "create a user (no log-in needed)",
       "The password is read from the terminal without echo (asked twice), or as the first line of standard "
       "input.",
       {},
       {},
       [](const Args& args) {
         const Secret password = readSecret("Password: ", true);
         return envelope(telora::createAnUser(args.positional(0), password.text(), args.flag("--accept-terms")));
       }});
  add({"get-user-information",
       "getUserInformation",
       "users",
       {option("--user-id", "ID", "the user (default: the logged-in one)")},
       "a user",
       {},
       {},
       {},
       [](const Args& args) { return envelope(telora::getUserInformation(args.option("--user-id"))); }});
  add({"update-user-attributes",
       "updateUserAttributes",
       "users",
       {option("--user-id", "ID", "the user (default: the logged-in one)"),
        jsonRecord("the attributes: one object of text members, name to value")},
       "set a user's attributes",
       {},
       {},
       {},
       [](const Args& args) {
         const telora::KeyValueParams attributes = fromJson(args, attributesRecord);
         return envelope(telora::updateUserAttributes(args.option("--user-id"), &attributes));
       }});
  add({"accept-terms-and-conditions",
       "acceptTermsAndConditions",
       "users",
       {positional("ACCEPT", "true or false", ValueType::Boolean),
        option("--user-id", "ID", "the user (default: the logged-in one)")},
       "record whether the user accepts the terms and conditions",
       {},
       {},
       {},
       [](const Args& args) {
         return envelope(
             telora::acceptTermsAndConditions(args.option("--user-id"), args.boolean("ACCEPT", args.positional(0))));
       }});
  add({"delete-a-user",
       "deleteAUser",
       "users",
       {option("--user-id", "ID", "the user (default: the logged-in one)")},
       "delete a user",
       {},
       {},
       {},
       [](const Args& args) { return envelope(telora::deleteAUser(args.option("--user-id"))); }});
  add({"request-change-password",
       "requestChangePassword",
       "users",
       {positional("EMAIL", "the user's address")},
       "start a password reset; the service mails a reset token",
       {},
       {},
       {},
       [](const Args& args) { return envelope(telora::requestChangePassword(args.positional(0))); }});
  add({"update-forgot-password",
       "updateForgotPassword",
       "users",
       {positional("TOKEN", "the mailed reset token")},
       "complete a password reset",
       "The new password is read from the terminal without echo (asked twice), or as the first line of standard "
       "input.",
       {},
       {},
       [](const Args& args) {
         const Secret password = readSecret("New password: ", true);
         return envelope(telora::updateForgotPassword(args.positional(0), password.text()));
       }});
  add({"change-password",
       "changePassword",
       "users",
       {positional("EMAIL", "the user's address")},
       "change a user's password",
       "The current and the new password are read from the terminal without echo, or as the first two lines "
       "of standard input.",
       {},
       {},
       [](const Args& args) {
         const Secret current = readSecret("Current password: ");
         const Secret replacement = readSecret("New password: ", true);
         return envelope(telora::changePassword(args.positional(0), current.text(), replacement.text()));
       }});

  // ---- invitations
  add({"get-list-of-invitation",
       "getListOfInvitation",
       "invitations",
       {},
       "all invitations of the account",
       {},
       {},
       {},
       [](const Args&) { return envelope(telora::getListOfInvitation()); }});
  add({"get-invitation-list-send-to-specific-user",
       "getInvitationListSendToSpecificUser",
       "invitations",
       {positional("EMAIL", "the invited address")},
       "the invitations sent to one address",
       {},
       {},
       {},
       [](const Args& args) { return envelope(telora::getInvitationListSendToSpecificUser(args.positional(0))); }});
  add({"create-invitation",
       "createInvitation",
       "invitations",
       {positional("EMAIL", "the address to invite")},
       "invite an address to the account",
       {},
       {},
       {},
       [](const Args& args) { return envelope(telora::createInvitation(args.positional(0))); }});
  add({"delete-invitation",
       "deleteInvitation",
       "invitations",
       {positional("EMAIL", "the invited address")},
       "delete the invitations of one address",
       {},
       {},
       {},
       [](const Args& args) { return envelope(telora::deleteInvitation(args.positional(0))); }});

  // ---- telora itself
  auto local = [&add](Command command) {
    command.needsLibrary = false;
    add(std::move(command));
  };
  local(
      {"help",
       {},
       "telora",
       {optionalPositional("COMMAND", "a command"), flag("--man-commands", "the command list in roff, for the manual")},
       "every command, or one in full",
       {},
       {},
       {},
       [](const Args& args) {
         if (args.flag("--man-commands")) return Result::localAnswer(manualCommands(), 0);
         const auto name = args.optionalPositional(0);
         if (!name) return Result::localAnswer(overviewHelp(), 0);
         const Command* command = findCommand(*name);
         if (command == nullptr) throw UsageError("unknown command '" + *name + "'; telora help lists them");
         return Result::localAnswer(commandHelp(*command), 0);
       }});
  local({"completion",
         {},
         "telora",
         {positional("SHELL", "bash")},
         "the shell completion script",
         "Load it with: source <(telora completion bash)",
         {},
         {},
         [](const Args& args) {
           if (args.positional(0) != "bash") throw UsageError("completion is written for bash only");
           return Result::localAnswer(bashCompletion(), 0);
         }});
  local({"version", "telora_get_version", "telora", {}, "the library's version", {}, {}, {}, [](const Args&) {
           return Result::localAnswer(telora::telora_get_version() + "\n", 0);
         }});
  return table;
}

}  // namespace

const std::vector<Command>& commands() {
  static const std::vector<Command> table = buildTable();
  return table;
}

const Command* findCommand(std::string_view name) {
  for (const Command& command : commands()) {
    if (command.name == name) return &command;
    for (std::string_view alias : command.aliases) {
      if (alias == name) return &command;
    }
  }
  return nullptr;
}

std::string kebabCase(std::string_view camelCase) {
  std::string kebab;
  for (char c : camelCase) {
    if (c >= 'A' && c <= 'Z') {
      if (!kebab.empty()) kebab += '-';
      kebab += static_cast<char>(c - 'A' + 'a');
    } else {
      kebab += c;
    }
  }
  return kebab;
}

}  // namespace telora_cli
