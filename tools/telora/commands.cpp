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

// The placeholder stays empty because a positional is shown by its name alone; synopsis() prints
// "FROM", not a name and a value. The views are stored uncopied, so the texts must be literals or
// live as long as the table.
Param positional(std::string_view name, std::string_view help, ValueType type = ValueType::Text) {
  return {name, ParamKind::Positional, {}, help, type};
}
// value is the placeholder: synopsis() shows "[--device ID]...", and parseArguments quotes it when
// the option comes without a value. Handlers read the collected values through Args::repeated().
Param repeated(std::string_view name, std::string_view value, std::string_view help) {
  return {name, ParamKind::RepeatedOption, value, help};
}

// Where --json reads from, as messages name it.
std::string sourceName(const std::string& source) { return source == "-" ? "standard input" : source; }

// Reads the --json source and hands its text to make, together with a name for error messages. The
// result has whatever type make returns, so one helper serves the different record readers.
template <class Make>
auto fromJson(const Args& args, Make make) {
  // Dereferenced without a test: parseArguments has already refused a command line that lacks a
  // Json parameter. A row that calls fromJson must therefore declare json().
  const std::string source = *args.option("--json");
  return make(readJsonSource(source), sourceName(source));
}

// A JSON string literal of a text.
std::string quoted(const std::string& text) {
  // cJSON does the escaping and adds the surrounding quotes, so a name such as a"b comes out as
  // "a\"b". Both cJSON calls give null when memory runs out, and the two cases meet in the single
  // test of printed.
  const telora::detail::JsonPtr item(cJSON_CreateString(text.c_str()));
  const telora::detail::JsonPrinted printed(item ? cJSON_PrintUnformatted(item.get()) : nullptr);
  if (!printed) throw std::bad_alloc();
  return printed.get();
}

// For handlers set with run() that still answer with a library envelope, such as those that read a
// password first. sends() does this wrapping by itself.
Result envelope(std::optional<std::string> answer) { return Result::of(std::move(answer)); }

// retrieve-data and retrieve-data2: the window from the arguments, devices, components and sensors from
// the options. Without --device the board's own device is asked for.
std::unique_ptr<telora::RetrieveData> retrievalOf(const Args& args) {
  // FROM and TO are positionals 0 and 1 because kRetrievalParams declares them first.
  // parseArguments has already checked both as integers; here they are converted, and the names
  // serve the error message.
  const long long from = args.integer("FROM", args.positional(0));
  const long long to = args.integer("TO", args.positional(1));
  auto record = telora::createRetrieveDataObject(from, to);
  if (!record) throw UsageError("out of memory");
  // A copy, since the default device may be added to it, while repeated() returns a const
  // reference that can be the shared empty list.
  std::vector<std::string> devices = args.repeated("--device");
  // The default steps in only when no --device was given. One --device is enough to leave this
  // board's device out, unless it is named as well. With neither an option nor a stored id, no
  // device is added.
  if (devices.empty() && telora::configurations.device_id) devices.push_back(*telora::configurations.device_id);
  for (const std::string& device : devices) telora::addDeviceId(record.get(), device);
  for (const std::string& component : args.repeated("--component")) telora::addSensorId(record.get(), component);
  for (const std::string& sensor : args.repeated("--sensor")) {
    // Checked before the name is added, so an unknown sensor ends the command with a usage error
    // that names it, and no request is made.
    if (!telora::isSensorRegistered(sensor))
      throw UsageError("sensor \"" + sensor + "\" is not registered on this board");
    telora::addSensorName(record.get(), sensor);
  }
  return record;
}

// Shared by both retrieval commands, so the positions retrievalOf() reads hold for both. This
// vector is built during static initialisation and buildTable() copies from it, so commands() must
// not be called from a static initialiser in another file.
const std::vector<Param> kRetrievalParams = {
    positional("FROM", "start of the window, in seconds since 1970-01-01 00:00 UTC", ValueType::Integer),
    positional("TO", "end of the window, in seconds", ValueType::Integer),
    repeated("--device", "ID", "a device id (default: this board's device)"),
    repeated("--component", "CID", "a component id"),
    repeated("--sensor", "NAME", "a sensor registered on this board, by name"),
};

// Writes the table one row at a time. A row is named after its library function in kebab case
// ("listAllDevices" is list-all-devices) unless it is named otherwise; the calls on a row set its parts in
// the order help shows them, and each returns the row.
class TableWriter {
 public:
  // A handle on one row of the table. The setters return the same Row by reference, so calls can
  // be chained on the temporary that cmd() or own() returns; it lives until the end of the
  // statement.
  class Row {
   public:
    // The row is kept as table and index, not as a reference to the Command: adding a row may
    // reallocate the vector and leave such a reference dangling. The table itself must outlive the
    // Row.
    Row(std::vector<Command>& table, std::size_t index) : table_(table), index_(index) {}

    Row& named(std::string_view name) {
      // Replaces the name derived from the function and leaves Command::function as it was. The
      // old name stops working unless it is added back with alias().
      command().name = std::string(name);
      return *this;
    }
    Row& alias(std::string_view name) {
      command().aliases.push_back(name);
      return *this;
    }
    Row& details(std::string_view text) {
      command().details = text;
      return *this;
    }
    Row& positional(std::string_view name, std::string_view help, ValueType type = ValueType::Text) {
      // The qualified name reaches the free function that builds the Param. Unqualified, the name
      // would find this member instead. The order of these calls fixes the index handlers pass to
      // Args::positional().
      return param(telora_cli::positional(name, help, type));
    }
    Row& optionalPositional(std::string_view name, std::string_view help) {
      // Must follow the row's required positionals: parseArguments looks for the value behind the
      // required ones it has counted so far.
      return param({name, ParamKind::OptionalPositional, {}, help});
    }
    Row& option(std::string_view name, std::string_view value, std::string_view help) {
      return param({name, ParamKind::Option, value, help});
    }
    Row& flag(std::string_view name, std::string_view help) { return param({name, ParamKind::Flag, {}, help}); }
    // --json FILE: one JSON object (or array) read from a file or standard input.
    Row& json(std::string_view what) { return param({"--json", ParamKind::Json, "FILE", what}); }
    Row& params(const std::vector<Param>& params) {
      // Copies the parameters after those already on the row, so a shared list can be combined
      // with parameters of the row's own.
      for (const Param& each : params) param(each);
      return *this;
    }
    // The members --json takes, as help lists them.
    Row& record(std::vector<RecordMemberHelp> members) {
      command().record = std::move(members);
      return *this;
    }
    // Runs anywhere, without the library's configuration and stores.
    Row& local() {
      command().needsLibrary = false;
      return *this;
    }
    Row& run(std::function<Result(const Args&)> run) {
      command().run = std::move(run);
      return *this;
    }
    // Prints the library's answer: the envelope, or nothing when it refused the request.
    Row& sends(std::optional<std::string> (*operation)()) {
      // Overload for library functions that take no arguments, which lets a row name the function
      // directly. The pointer is captured by value, and the parsed arguments are ignored.
      return run([operation](const Args&) { return Result::of(operation()); });
    }
    Row& sends(std::function<std::optional<std::string>(const Args&)> operation) {
      // Overload for operations that need the parsed arguments. A lambda taking Args does not
      // convert to the plain function pointer above, so the compiler picks this one. The operation
      // is moved into the stored handler, which then owns it.
      return run([operation = std::move(operation)](const Args& args) { return Result::of(operation(args)); });
    }

   private:
    // Looks the row up afresh on each use, which keeps the handle valid after the vector has
    // grown.
    Command& command() { return table_[index_]; }
    Row& param(const Param& param) {
      command().params.push_back(param);
      return *this;
    }
    std::vector<Command>& table_;
    std::size_t index_;
  };

  // The heading in help of the rows that follow.
  void group(std::string_view name) { group_ = name; }
  // A row that runs a library function.
  Row cmd(std::string_view function, std::string_view summary) {
    // own() copies the name into the Command, so the temporary string from kebabCase() may die at
    // the end of this statement.
    Row row = own(kebabCase(function), summary);
    // The new row is the last one at this point. function is stored as a view, so callers pass a
    // literal.
    table_.back().function = function;
    return row;
  }
  // A row of telora's own, with no library function behind it.
  Row own(std::string_view name, std::string_view summary) {
    Command command;
    command.name = std::string(name);
    // The heading is copied at the moment the row is added. A later group() call leaves earlier
    // rows alone, and rows added before the first call would have an empty heading.
    command.group = group_;
    command.summary = summary;
    table_.push_back(std::move(command));
    return Row(table_, table_.size() - 1);
  }
  // Moves the rows out, so this is the last call on a writer. Rows still held would refer to the
  // emptied table.
  std::vector<Command> take() { return std::move(table_); }

 private:
  std::vector<Command> table_;
  std::string_view group_;
};

// Logging in, and the board's account.
void sessionCommands(TableWriter& t) {
  t.group("session");
  t.cmd("getUserJwtToken", "log in; the user token is kept in the stores")
      .named("login")
      .positional("EMAIL", "the user's e-mail address")
      .details(
          "The password is read from the terminal without echo, or as the first line of standard input when that "
          "is not a terminal. It is never taken as an argument.")
      .alias("get-user-jwt-token")
      .run([](const Args& args) {
        const Secret password = readSecret("Password: ");
        return envelope(telora::getUserJwtToken(args.positional(0), password.text()));
      });
  t.cmd("getUserJwtTokenInfo", "what the user token stands for: expiry, user id, accounts")
      .sends(telora::getUserJwtTokenInfo);
  t.cmd("storeDataAccountIdInfo", "take the logged-in user's first account as this board's account")
      .details(
          "A fresh board holds no account, and the device operations need one. Prints the account taken; "
          "the exit status is 2 when none could be taken (the reason on standard error).")
      .run([](const Args&) {
        telora::storeDataAccountIdInfo();
        const auto& id = telora::configurations.data_account_id;
        const auto& name = telora::configurations.data_account_name;
        if (!id) return Result::localAnswer({}, 2);
        return Result::localAnswer(
            "{\"data_account_id\":" + quoted(*id) + ",\"data_account_name\":" + quoted(name.value_or("")) + "}\n", 0);
      });
}

// The account's devices and this board's own.
void deviceCommands(TableWriter& t) {
  t.group("devices");
  t.cmd("listAllDevices", "every device of the account").sends(telora::listAllDevices);
  t.cmd("getMyDeviceInfo", "this board's device, read with its device token").sends(telora::getMyDeviceInfo);
  t.cmd("getOneDeviceInfo", "one device by id").positional("DEVICE_ID", "the device's id").sends([](const Args& args) {
    return telora::getOneDeviceInfo(args.positional(0));
  });
  t.cmd("createADevice", "create this board's device; its id is kept in the stores")
      .json("the device")
      .record(deviceRecordHelp())
      .sends([](const Args& args) { return telora::createADevice(fromJson(args, deviceRecord).get()); });
  t.cmd("updateADevice", "update this board's device (device_id is not sent)")
      .json("the device")
      .record(deviceRecordHelp())
      .sends([](const Args& args) { return telora::updateADevice(fromJson(args, deviceRecord).get()); });
  t.cmd("activateADevice", "activate this board's device; its token and account are kept in the stores")
      .positional("ACTIVATION_CODE", "the account's activation code")
      .sends([](const Args& args) { return telora::activateADevice(args.positional(0)); });
  t.cmd("activateADevice2", "activate a device by id with the activation code alone (no log-in)")
      .positional("ACTIVATION_CODE", "the account's activation code")
      .positional("DEVICE_ID", "the device's id")
      .sends([](const Args& args) { return telora::activateADevice2(args.positional(0), args.positional(1)); });
  t.cmd("deleteADevice", "delete a device by id")
      .positional("DEVICE_ID", "the device's id")
      .sends([](const Args& args) { return telora::deleteADevice(args.positional(0)); });
  t.cmd("listAllTagsForDevices", "tags used by the account's devices").sends(telora::listAllTagsForDevices);
  t.cmd("listAllAttributesForDevices", "attributes used by the account's devices")
      .sends(telora::listAllAttributesForDevices);
  t.cmd("isDeviceActivated", "whether the stores hold this board's device id and token (asks nobody)")
      .details("Prints true or false; the exit status is 0 when activated, 1 when not.")
      .run([](const Args&) {
        const bool activated = telora::isDeviceActivated();
        return Result::localAnswer(activated ? "true\n" : "false\n", activated ? 0 : 1);
      });
}

// The components of this board.
void componentCommands(TableWriter& t) {
  t.group("components");
  t.cmd("addComponent", "register a sensor of this board as a component; it is kept in the stores")
      .positional("NAME", "the sensor's name")
      .positional("TYPE", "its component type, a catalog entry")
      .sends([](const Args& args) { return telora::addComponent(args.positional(0), args.positional(1)); });
  t.cmd("deleteComponent", "delete a registered sensor's component")
      .positional("NAME", "the sensor's name")
      .sends([](const Args& args) { return telora::deleteComponent(args.positional(0)); });
}

// Measurements.
void dataCommands(TableWriter& t) {
  t.group("data");
  t.cmd("submitData", "send one value of a sensor, stamped with the current time")
      .positional("NAME", "a registered sensor's name")
      .positional("VALUE", "the value, as text")
      .sends([](const Args& args) { return telora::submitData(args.positional(0), args.positional(1)); });
  t.cmd("submitDataWithLoc", "send one value with the place it was measured")
      .positional("NAME", "a registered sensor's name")
      .positional("VALUE", "the value, as text")
      .positional("LATITUDE", "a number")
      .positional("LONGITUDE", "a number")
      .optionalPositional("HEIGHT", "a number")
      .sends([](const Args& args) {
        return telora::submitDataWithLoc(args.positional(0), args.positional(1), args.positional(2), args.positional(3),
                                         args.optionalPositional(4));
      });
  t.cmd("submitDataAt", "send one value with the time it was taken")
      .positional("NAME", "a registered sensor's name")
      .positional("VALUE", "the value, as text")
      .positional("TIME_MS", "when it was taken, in milliseconds since 1970-01-01 00:00 UTC", ValueType::Integer)
      .sends([](const Args& args) {
        return telora::submitDataAt(args.positional(0), args.positional(1),
                                    args.integer("TIME_MS", args.positional(2)));
      });
  t.cmd("submitDataBatch", "send many readings in one request, each with its own time")
      .json("the readings: a JSON array of objects")
      .record(readingRecordHelp())
      .sends([](const Args& args) { return telora::submitDataBatch(fromJson(args, readingsRecord)); });
  t.cmd("retrieveData", "read measurements of a time window back (user token)")
      .params(kRetrievalParams)
      .sends([](const Args& args) { return telora::retrieveData(retrievalOf(args).get()); });
  t.cmd("retrieveData2", "read measurements back with the device token")
      .params(kRetrievalParams)
      .sends([](const Args& args) { return telora::retrieveData2(retrievalOf(args).get()); });
}

// The component catalog.
void catalogCommands(TableWriter& t) {
  t.group("catalog");
  t.cmd("listAllComponentCatalogs", "the whole component catalog").sends(telora::listAllComponentCatalogs);
  t.cmd("getComponentCatalogDetails", "one catalog entry")
      .positional("CMP_ID", "the entry's id, such as temperature.v1.0")
      .sends([](const Args& args) { return telora::getComponentCatalogDetails(args.positional(0)); });
  t.cmd("createAnComponentCatalog", "create a catalog entry")
      .json("the catalog entry")
      .record(catalogRecordHelp())
      .sends([](const Args& args) { return telora::createAnComponentCatalog(fromJson(args, catalogRecord).get()); });
  t.cmd("updateAnComponentCatalog", "update a catalog entry (name and version are not sent)")
      .positional("CMP_ID", "the entry's id")
      .json("the catalog entry")
      .record(catalogRecordHelp())
      .sends([](const Args& args) {
        return telora::updateAnComponentCatalog(fromJson(args, catalogRecord).get(), args.positional(0));
      });
}

// Rules.
void ruleCommands(TableWriter& t) {
  t.group("rules");
  t.cmd("createAnRule", "create a rule").json("the rule").record(ruleRecordHelp()).sends([](const Args& args) {
    return telora::createAnRule(fromJson(args, ruleRecord).get());
  });
  t.cmd("updateAnRule", "replace a rule")
      .positional("RULE_ID", "the rule's id")
      .json("the rule")
      .record(ruleRecordHelp())
      .sends(
          [](const Args& args) { return telora::updateAnRule(fromJson(args, ruleRecord).get(), args.positional(0)); });
  t.cmd("getListOfRules", "the account's rules").sends(telora::getListOfRules);
  t.cmd("getOneRuleInformation", "one rule").positional("RULE_ID", "the rule's id").sends([](const Args& args) {
    return telora::getOneRuleInformation(args.positional(0));
  });
  t.cmd("createARuleAsDraft", "create a draft rule that holds only its name")
      .positional("RULE_NAME", "the draft's name")
      .sends([](const Args& args) { return telora::createARuleAsDraft(args.positional(0)); });
  t.cmd("updateStatusOfARule", "set a rule's status")
      .positional("RULE_ID", "the rule's id")
      .positional("STATUS", "such as Active, Archived, OnHold")
      .sends([](const Args& args) { return telora::updateStatusOfARule(args.positional(0), args.positional(1)); });
  t.cmd("deleteADraftRule", "delete a draft rule").positional("RULE_ID", "the draft's id").sends([](const Args& args) {
    return telora::deleteADraftRule(args.positional(0));
  });
  t.cmd("createRuleHttpRequestBody", "print the body create-an-rule would send, without sending it")
      .json("the rule")
      .record(ruleRecordHelp())
      .local()
      .run([](const Args& args) {
        const auto rule = fromJson(args, ruleRecord);
        return Result::localAnswer(telora::createRuleHttpRequestBody(*rule) + "\n", 0);
      });
}

// Alerts.
void alertCommands(TableWriter& t) {
  t.group("alerts");
  t.cmd("getListOfAlerts", "the account's alerts").sends(telora::getListOfAlerts);
  t.cmd("getAlertInformation", "one alert").positional("ALERT_ID", "the alert's id").sends([](const Args& args) {
    return telora::getAlertInformation(args.positional(0));
  });
  t.cmd("resetAlert", "reset an alert").positional("ALERT_ID", "the alert's id").sends([](const Args& args) {
    return telora::resetAlert(args.positional(0));
  });
  t.cmd("updateAlertStatus", "set an alert's status")
      .positional("ALERT_ID", "the alert's id")
      .positional("STATUS", "such as Open, Closed")
      .sends([](const Args& args) { return telora::updateAlertStatus(args.positional(0), args.positional(1)); });
  t.cmd("addCommentToAlert", "comment on an alert")
      .positional("ALERT_ID", "the alert's id")
      .positional("USER", "who comments")
      .positional("TIMESTAMP", "when, a whole number (milliseconds since 1970-01-01 00:00 UTC)", ValueType::Integer)
      .positional("COMMENT", "the comment")
      .sends([](const Args& args) {
        return telora::addCommentToAlert(args.positional(0), args.positional(1),
                                         args.integer("TIMESTAMP", args.positional(2)), args.positional(3));
      });
}

// Queries over stored measurements.
void queryCommands(TableWriter& t) {
  t.group("queries");
  t.cmd("advancedDataInquiry", "stored measurements under many conditions at once")
      .json("the inquiry")
      .record(inquiryRecordHelp())
      .sends([](const Args& args) { return telora::advancedDataInquiry(fromJson(args, inquiryRecord).get()); });
  t.cmd("aggregatedReportInterface", "measurements aggregated over a window")
      .json("the report")
      .record(reportRecordHelp())
      .sends([](const Args& args) { return telora::aggregatedReportInterface(fromJson(args, reportRecord).get()); });
}

// The account and its users' roles.
void accountCommands(TableWriter& t) {
  t.group("accounts");
  t.cmd("createAnAccount", "create an account; it becomes this board's account")
      .positional("NAME", "the account's name")
      .sends([](const Args& args) { return telora::createAnAccount(args.positional(0)); });
  t.cmd("getAccountInformation", "this board's account").sends(telora::getAccountInformation);
  t.cmd("getAccountActivationCode", "the account's current activation code").sends(telora::getAccountActivationCode);
  t.cmd("renewActivationCode", "a new activation code for the account").sends(telora::renewActivationCode);
  t.cmd("updateAnAccount", "set the account's name and settings")
      .json("the account's name and settings")
      .record(accountRecordHelp())
      .sends([](const Args& args) { return telora::updateAnAccount(fromJson(args, accountRecord).get()); });
  t.cmd("deleteAnAccount", "delete the account").sends(telora::deleteAnAccount);
  t.cmd("getUserAssociatedWithAccount", "the users of the account").sends(telora::getUserAssociatedWithAccount);
  t.cmd("addAnUserToAccount", "give a user a role in an account")
      .positional("USER_ID", "the user's id")
      .option("--account-id", "ID", "the account (default: this board's)")
      .flag("--admin", "the role admin (default: user)")
      .sends([](const Args& args) {
        return telora::addAnUserToAccount(args.option("--account-id"), args.positional(0), args.flag("--admin"));
      });
}

// Users and their passwords.
void userCommands(TableWriter& t) {
  t.group("users");
  t.cmd("createAnUser", "create a user (no log-in needed)")
      .positional("EMAIL", "the new user's e-mail address")
      .flag("--accept-terms", "accept the terms and conditions")
      .details(
          "The password is read from the terminal without echo (asked twice), or as the first line of standard "
          "input.")
      .run([](const Args& args) {
        const Secret password = readSecret("Password: ", true);
        return envelope(telora::createAnUser(args.positional(0), password.text(), args.flag("--accept-terms")));
      });
  t.cmd("getUserInformation", "a user")
      .option("--user-id", "ID", "the user (default: the logged-in one)")
      .sends([](const Args& args) { return telora::getUserInformation(args.option("--user-id")); });
  t.cmd("updateUserAttributes", "set a user's attributes")
      .option("--user-id", "ID", "the user (default: the logged-in one)")
      .json("the attributes: one object of text members, name to value")
      .run([](const Args& args) {
        const telora::KeyValueParams attributes = fromJson(args, attributesRecord);
        return envelope(telora::updateUserAttributes(args.option("--user-id"), &attributes));
      });
  t.cmd("acceptTermsAndConditions", "record whether the user accepts the terms and conditions")
      .positional("ACCEPT", "true or false", ValueType::Boolean)
      .option("--user-id", "ID", "the user (default: the logged-in one)")
      .sends([](const Args& args) {
        return telora::acceptTermsAndConditions(args.option("--user-id"), args.boolean("ACCEPT", args.positional(0)));
      });
  t.cmd("deleteAUser", "delete a user")
      .option("--user-id", "ID", "the user (default: the logged-in one)")
      .sends([](const Args& args) { return telora::deleteAUser(args.option("--user-id")); });
  t.cmd("requestChangePassword", "start a password reset; the service mails a reset token")
      .positional("EMAIL", "the user's address")
      .sends([](const Args& args) { return telora::requestChangePassword(args.positional(0)); });
  t.cmd("updateForgotPassword", "complete a password reset")
      .positional("TOKEN", "the mailed reset token")
      .details(
          "The new password is read from the terminal without echo (asked twice), or as the first line of standard "
          "input.")
      .run([](const Args& args) {
        const Secret password = readSecret("New password: ", true);
        return envelope(telora::updateForgotPassword(args.positional(0), password.text()));
      });
  t.cmd("changePassword", "change a user's password")
      .positional("EMAIL", "the user's address")
      .details(
          "The current and the new password are read from the terminal without echo, or as the first two lines "
          "of standard input.")
      .run([](const Args& args) {
        const Secret current = readSecret("Current password: ");
        const Secret replacement = readSecret("New password: ", true);
        return envelope(telora::changePassword(args.positional(0), current.text(), replacement.text()));
      });
}

// Invitations to the account.
void invitationCommands(TableWriter& t) {
  t.group("invitations");
  t.cmd("getListOfInvitation", "all invitations of the account").sends(telora::getListOfInvitation);
  t.cmd("getInvitationListSendToSpecificUser", "the invitations sent to one address")
      .positional("EMAIL", "the invited address")
      .sends([](const Args& args) { return telora::getInvitationListSendToSpecificUser(args.positional(0)); });
  t.cmd("createInvitation", "invite an address to the account")
      .positional("EMAIL", "the address to invite")
      .sends([](const Args& args) { return telora::createInvitation(args.positional(0)); });
  t.cmd("deleteInvitation", "delete the invitations of one address")
      .positional("EMAIL", "the invited address")
      .sends([](const Args& args) { return telora::deleteInvitation(args.positional(0)); });
}

// telora's own: help, completion, version.
void teloraCommands(TableWriter& t) {
  t.group("telora");
  t.own("help", "every command, or one in full")
      .optionalPositional("COMMAND", "a command")
      .flag("--man-commands", "the command list in roff, for the manual")
      .local()
      .run([](const Args& args) {
        if (args.flag("--man-commands")) return Result::localAnswer(manualCommands(), 0);
        const auto name = args.optionalPositional(0);
        if (!name) return Result::localAnswer(overviewHelp(), 0);
        const Command* command = findCommand(*name);
        if (command == nullptr) throw UsageError("unknown command '" + *name + "'; telora help lists them");
        return Result::localAnswer(commandHelp(*command), 0);
      });
  t.own("completion", "the shell completion script")
      .positional("SHELL", "bash")
      .details("Load it with: source <(telora completion bash)")
      .local()
      .run([](const Args& args) {
        if (args.positional(0) != "bash") throw UsageError("completion is written for bash only");
        return Result::localAnswer(bashCompletion(), 0);
      });
  t.cmd("telora_get_version", "the library's version").named("version").local().run([](const Args&) {
    return Result::localAnswer(telora::telora_get_version() + "\n", 0);
  });
}

// The whole table, a group of commands at a time in the order help lists them.
std::vector<Command> buildTable() {
  TableWriter t;
  sessionCommands(t);
  deviceCommands(t);
  componentCommands(t);
  dataCommands(t);
  catalogCommands(t);
  ruleCommands(t);
  alertCommands(t);
  queryCommands(t);
  accountCommands(t);
  userCommands(t);
  invitationCommands(t);
  teloraCommands(t);
  return t.take();
}

}  // namespace

const std::vector<Command>& commands() {
  // Built on the first call and kept until the program ends. The pointers findCommand() returns
  // and the views in Args::command stay valid because the table is const and never grows
  // afterwards.
  static const std::vector<Command> table = buildTable();
  return table;
}

// Walks the rows in help order and tests a row's name before its aliases. The first match wins, so
// a name or alias used twice would hide the later row. The match is exact, including case.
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
      // No dash goes before a leading capital. Every other capital gets one, so single-letter
      // words split too: "createADevice" becomes "create-a-device". Digits stay attached, as in
      // "retrieve-data2".
      if (!kebab.empty()) kebab += '-';
      kebab += static_cast<char>(c - 'A' + 'a');
    } else {
      kebab += c;
    }
  }
  return kebab;
}

}  // namespace telora_cli
