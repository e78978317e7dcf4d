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
using detail::reportError;
using detail::Request;

// Without an id the URL would keep its placeholder and could only ever name the wrong entry.
bool idGiven(const char* operation, TextArg cmp_id) {
  if (!cmp_id) {
    reportError("%s::Component Catalog ID cannot be NULL", operation);
  }
  return cmp_id.has_value();
}

// An actuator is useless without the parameters its commands take; the command string alone is not enough.
bool actuatorHasParameters(const ComponentCatalog& entry) {
  if (entry.type == "actuator" && entry.parameters.empty()) {
    reportError("Command Parameters are mandatory for component catalog type \"actuator\"");
    return false;
  }
  return true;
}

// The limits go into the body as JSON numbers, which have no infinity and no NaN.
bool limitsAreFinite(const ComponentCatalog& entry, const char* operation) {
  if ((entry.isMinPresent && !std::isfinite(entry.minvalue)) ||
      (entry.isMaxPresent && !std::isfinite(entry.maxvalue))) {
    reportError("%s::Minimum and maximum must be finite numbers", operation);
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
  if (entry.isMinPresent) {
    body.key("min").fixed(entry.minvalue);
  }
  if (entry.isMaxPresent) {
    body.key("max").fixed(entry.maxvalue);
  }
  body.member("measureunit", entry.unit).member("display", entry.display);
  if (entry.command) {
    body.key("command").beginObject().key("parameters").beginArray();
    for (const ActuatorCommandParams& parameter : entry.parameters) {
      body.beginObject().key("name").text(parameter.name).key("values").text(parameter.value).endObject();
    }
    body.endArray().member("commandString", entry.command).endObject();
  }
  return body.endObject().take();
}

// Creation and update share one request: both headers, the entry's body.
std::optional<std::string> sendEntry(Request& request, const ComponentCatalog& entry, bool creation) {
  request.headers = HeaderOrder::ContentTypeThenAuthorization;
  request.body = catalogBody(entry, creation);
  return detail::perform(request);
}

}  // namespace

std::unique_ptr<ComponentCatalog> createComponentCatalogObject(TextArg cmp_name, TextArg cmp_version, TextArg cmp_type,
                                                               TextArg cmp_datatype, TextArg cmp_format,
                                                               TextArg cmp_unit, TextArg cmp_display) {
  try {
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
    cmpCatalogObject->parameters.push_back({std::string(*cmd_name), std::string(*cmd_value)});
  }
  return cmpCatalogObject;
}

std::optional<std::string> listAllComponentCatalogs() {
  Request request;
  request.operation = "listAllComponentCatalogs";
  request.bearer = detail::userBearer(request.operation);
  if (!request.bearer) {
    return std::nullopt;
  }
  request.url_template = &Configurations::list_components;
  request.headers = HeaderOrder::AuthorizationOnly;
  return detail::perform(request);
}

std::optional<std::string> getComponentCatalogDetails(TextArg cmp_id) {
  Request request;
  request.operation = "getComponentCatalogDetails";
  request.bearer = detail::userBearer(request.operation);
  if (!request.bearer || !idGiven("getComponentCatalogDetails", cmp_id)) {
    return std::nullopt;
  }
  const KeyValueParams params{{"cmp_catalog_id", std::string(*cmp_id)}};
  request.url_template = &Configurations::get_component_details;
  request.headers = HeaderOrder::AuthorizationOnly;
  request.params = &params;
  return detail::perform(request);
}

std::optional<std::string> createAnComponentCatalog(const ComponentCatalog* cmpCatalogObject) {
  Request request;
  request.operation = "createAnComponentCatalog";
  request.bearer = detail::userBearer(request.operation);
  if (!request.bearer) {
    return std::nullopt;
  }
  if (cmpCatalogObject == nullptr) {
    reportError("createAnComponentCatalog::Component Catalog object cannot be NULL");
    return std::nullopt;
  }
  const ComponentCatalog& entry = *cmpCatalogObject;
  if (!entry.name || !entry.version || !entry.type || !entry.datatype || !entry.format || !entry.unit ||
      !entry.display) {
    reportError("Mandatory field missing to create component catalog");
    return std::nullopt;
  }
  if (!actuatorHasParameters(entry) || !limitsAreFinite(entry, "createAnComponentCatalog")) {
    return std::nullopt;
  }
  request.method = Method::Post;
  request.url_template = &Configurations::create_an_cmp_catalog;
  return sendEntry(request, entry, true);
}

std::optional<std::string> updateAnComponentCatalog(const ComponentCatalog* cmpCatalogObject, TextArg cmp_id) {
  Request request;
  request.operation = "updateAnComponentCatalog";
  request.bearer = detail::userBearer(request.operation);
  if (!request.bearer) {
    return std::nullopt;
  }
  if (cmpCatalogObject == nullptr) {
    reportError("updateAnComponentCatalog::Component Catalog object cannot be NULL");
    return std::nullopt;
  }
  // The record is checked before its id goes into the URL.
  if (!actuatorHasParameters(*cmpCatalogObject) || !idGiven("updateAnComponentCatalog", cmp_id) ||
      !limitsAreFinite(*cmpCatalogObject, "updateAnComponentCatalog")) {
    return std::nullopt;
  }
  const KeyValueParams params{{"cmp_catalog_id", std::string(*cmp_id)}};
  request.method = Method::Put;
  request.url_template = &Configurations::update_an_cmp_catalog;
  request.params = &params;
  return sendEntry(request, *cmpCatalogObject, false);
}

}  // namespace telora
