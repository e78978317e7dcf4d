/*
 * Builds catalog records in memory and turns them into REST calls that list, read, create and
 * update component catalog entries. A caller makes a record, fills in optional limits, command and
 * parameters through the add functions, then passes it to creation or update. Those two check the
 * record first, and only then is catalogBody run to produce the JSON that the OperationCall sends.
 * The add functions accept any limit; whether it can be sent is decided at the call. No state is
 * kept here between calls: everything lives in the caller's record.
 */
#include "component_catalog.h"

#include <cmath>
#include <new>

#include "json_text.h"
#include "report.h"
#include "request.h"

namespace telora {
namespace {

using detail::BodyWriter;
using detail::HeaderOrder;
using detail::Method;
using detail::Operation;
using detail::OperationCall;
using detail::reportError;

// The reads send no Content-Type; creation and update send both headers and the entry's body.
constexpr Operation kListAllComponentCatalogs{"listAllComponentCatalogs", Method::Get, &Configurations::list_components,
                                              detail::Token::User, HeaderOrder::AuthorizationOnly};
constexpr Operation kGetComponentCatalogDetails{"getComponentCatalogDetails", Method::Get,
                                                &Configurations::get_component_details, detail::Token::User,
                                                HeaderOrder::AuthorizationOnly};
constexpr Operation kCreateAnComponentCatalog{"createAnComponentCatalog", Method::Post,
                                              &Configurations::create_an_cmp_catalog};
constexpr Operation kUpdateAnComponentCatalog{"updateAnComponentCatalog", Method::Put,
                                              &Configurations::update_an_cmp_catalog};

// Shared by creation and update, so both refuse a null record or an unusable limit with the same
// text.
constexpr char kObjectMissing[] = "Component Catalog object cannot be NULL";
constexpr char kLimitsNotFinite[] = "Minimum and maximum must be finite numbers";

// An actuator is useless without the parameters its commands take; the command string alone is not enough.
bool actuatorHasParameters(const ComponentCatalog& entry) {
  // The match is exact and case-sensitive. A record with no type compares unequal and passes, so
  // an update that leaves the type out is not held to this rule.
  if (entry.type == "actuator" && entry.parameters.empty()) {
    reportError("Command Parameters are mandatory for component catalog type \"actuator\"");
    return false;
  }
  return true;
}

// The limits go into the body as JSON numbers, which have no infinity and no NaN.
bool limitsAreFinite(const ComponentCatalog& entry) {
  // A limit that was never set is skipped, so only values that would reach the body can refuse the
  // call.
  return (!entry.isMinPresent || std::isfinite(entry.minvalue)) &&
         (!entry.isMaxPresent || std::isfinite(entry.maxvalue));
}

// Creation needs every member that names and describes the entry.
bool hasMandatoryFields(const ComponentCatalog& entry) {
  // Tests presence, not content: an empty text counts as given. The limits, the command and its
  // parameters are optional here.
  if (!entry.name || !entry.version || !entry.type || !entry.datatype || !entry.format || !entry.unit ||
      !entry.display) {
    reportError("Mandatory field missing to create component catalog");
    return false;
  }
  return true;
}

// The entry's body. Creation names the entry ("dimension", "version"); an update names it in the URL and
// sends only what is set. Members keep one fixed order; the limits have six decimals.
std::string catalogBody(const ComponentCatalog& entry, bool creation) {
  BodyWriter body;
  body.beginObject();
  if (creation) {
    body.member("dimension", entry.name).member("version", entry.version);
  }
  body.member("type", entry.type).member("dataType", entry.datatype).member("format", entry.format);
  // The flag decides, not the value, so a minimum explicitly set to 0 is still sent, while the
  // untouched default of 0.0 is not.
  if (entry.isMinPresent) {
    body.key("min").fixed(entry.minvalue);
  }
  if (entry.isMaxPresent) {
    body.key("max").fixed(entry.maxvalue);
  }
  body.member("measureunit", entry.unit).member("display", entry.display);
  // Parameters travel only inside the command object, so they are sent only when a command string
  // is set. A command without parameters gives an empty array.
  if (entry.command) {
    body.key("command").beginObject().key("parameters").beginArray();
    for (const ActuatorCommandParams& parameter : entry.parameters) {
      // The record's single value goes out under the plural key: name "speed" with value "10"
      // becomes {"name":"speed","values":"10"}.
      body.beginObject().key("name").text(parameter.name).key("values").text(parameter.value).endObject();
    }
    body.endArray().member("commandString", entry.command).endObject();
  }
  return body.endObject().take();
}

}  // namespace

std::unique_ptr<ComponentCatalog> createComponentCatalogObject(TextArg cmp_name, TextArg cmp_version, TextArg cmp_type,
                                                               TextArg cmp_datatype, TextArg cmp_format,
                                                               TextArg cmp_unit, TextArg cmp_display) {
  try {
    // Both the record and the text copies below can run out of memory, so all of them stay inside
    // the try; the unique_ptr frees a half-filled record on the way out.
    auto entry = std::make_unique<ComponentCatalog>();
    entry->name = cmp_name;
    entry->version = cmp_version;
    entry->type = cmp_type;
    entry->datatype = cmp_datatype;
    entry->format = cmp_format;
    entry->unit = cmp_unit;
    entry->display = cmp_display;
    return entry;
  } catch (const std::bad_alloc&) {
    reportError("createComponentCatalogObject::Could not allocate memory");
    return nullptr;
  }
}

// Hands back the pointer it was given, null included, so calls can be nested; ownership stays with
// the caller. A second call replaces the earlier limit.
ComponentCatalog* addMinValue(ComponentCatalog* cmpCatalogObject, double cmp_minvalue) {
  if (cmpCatalogObject != nullptr) {
    cmpCatalogObject->minvalue = cmp_minvalue;
    cmpCatalogObject->isMinPresent = true;
  }
  return cmpCatalogObject;
}

ComponentCatalog* addMaxValue(ComponentCatalog* cmpCatalogObject, double cmp_maxvalue) {
  if (cmpCatalogObject != nullptr) {
    cmpCatalogObject->maxvalue = cmp_maxvalue;
    cmpCatalogObject->isMaxPresent = true;
  }
  return cmpCatalogObject;
}

ComponentCatalog* addCommandString(ComponentCatalog* cmpCatalogObject, TextArg cmp_command) {
  if (cmpCatalogObject != nullptr) {
    cmpCatalogObject->command = cmp_command;
  }
  return cmpCatalogObject;
}

ComponentCatalog* addCommandParams(ComponentCatalog* cmpCatalogObject, TextArg cmd_name, TextArg cmd_value) {
  if (cmpCatalogObject != nullptr && cmd_name && cmd_value) {
    // Parameters are not compared with those already present, so adding the same name twice sends
    // it twice.
    cmpCatalogObject->parameters.push_back({std::string(*cmd_name), std::string(*cmd_value)});
  }
  return cmpCatalogObject;
}

std::optional<std::string> listAllComponentCatalogs() { return OperationCall(kListAllComponentCatalogs).send(); }

std::optional<std::string> getComponentCatalogDetails(TextArg cmp_id) {
  OperationCall call(kGetComponentCatalogDetails);
  return call.id("cmp_catalog_id", cmp_id) ? call.send() : std::nullopt;
}

std::optional<std::string> createAnComponentCatalog(const ComponentCatalog* cmpCatalogObject) {
  OperationCall call(kCreateAnComponentCatalog);
  // The null check must stay first: every later operand dereferences the record, and && stops at
  // the first failure. The mandatory fields come before the actuator rule, so the type is known to
  // be set when that rule reads it.
  return call.require(cmpCatalogObject != nullptr, kObjectMissing) &&
                 call.check([&] { return hasMandatoryFields(*cmpCatalogObject); }) &&
                 call.check([&] { return actuatorHasParameters(*cmpCatalogObject); }) &&
                 call.require(limitsAreFinite(*cmpCatalogObject), kLimitsNotFinite)
             ? call.send(catalogBody(*cmpCatalogObject, true))
             : std::nullopt;
}

// Has no mandatory-field check, because a partial record is a valid update: one with only display
// set to "Temp" sends {"display":"Temp"}.
std::optional<std::string> updateAnComponentCatalog(const ComponentCatalog* cmpCatalogObject, TextArg cmp_id) {
  OperationCall call(kUpdateAnComponentCatalog);
  // The record is checked before its id goes into the URL.
  return call.require(cmpCatalogObject != nullptr, kObjectMissing) &&
                 call.check([&] { return actuatorHasParameters(*cmpCatalogObject); }) &&
                 call.id("cmp_catalog_id", cmp_id) && call.require(limitsAreFinite(*cmpCatalogObject), kLimitsNotFinite)
             ? call.send(catalogBody(*cmpCatalogObject, false))
             : std::nullopt;
}

}  // namespace telora
