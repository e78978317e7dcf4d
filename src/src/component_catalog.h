// The component catalog: the component types (sensors, actuators) that devices may declare.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telora.h"

namespace telora {

// One parameter of an actuator's command.
struct ActuatorCommandParams {
  std::string name;
  std::string value;
};

// The description of one catalog entry for creation and update. Every text is a copy owned by the record.
struct ComponentCatalog {
  OptionalText name;     // sent as "dimension"; creation only
  OptionalText version;  // creation only
  OptionalText type;     // "actuator" requires command parameters
  OptionalText datatype;
  OptionalText format;
  bool isMinPresent = false;
  double minvalue = 0.0;
  bool isMaxPresent = false;
  double maxvalue = 0.0;
  OptionalText unit;
  OptionalText display;
  OptionalText command;                           // the actuator's command string
  std::vector<ActuatorCommandParams> parameters;  // in the order added
};

// A new record holding copies of the given texts (any may be missing), with no minimum, maximum, command
// or parameters; null (reported) when memory runs out.
std::unique_ptr<ComponentCatalog> createComponentCatalogObject(TextArg cmp_name, TextArg cmp_version, TextArg cmp_type,
                                                               TextArg cmp_datatype, TextArg cmp_format,
                                                               TextArg cmp_unit, TextArg cmp_display);
// Sets the minimum value.
ComponentCatalog* addMinValue(ComponentCatalog* cmpCatalogObject, double cmp_minvalue);
// Sets the maximum value.
ComponentCatalog* addMaxValue(ComponentCatalog* cmpCatalogObject, double cmp_maxvalue);
// Sets the command string; a missing text removes it.
ComponentCatalog* addCommandString(ComponentCatalog* cmpCatalogObject, TextArg cmp_command);
// Appends a command parameter; a missing name or value is ignored.
ComponentCatalog* addCommandParams(ComponentCatalog* cmpCatalogObject, TextArg cmd_name, TextArg cmd_value);

// The REST operations below (user token) return the service's answer as an envelope owned by the caller,
// or nullopt (reported) when a precondition fails and nothing was sent. The record is only read.

// The whole catalog.
std::optional<std::string> listAllComponentCatalogs();
// One catalog entry by id.
std::optional<std::string> getComponentCatalogDetails(TextArg cmp_id);
// Creates the entry the record describes; every text but the command is required.
std::optional<std::string> createAnComponentCatalog(const ComponentCatalog* cmpCatalogObject);
// Updates the entry with the record's set fields (name and version are not sent: the id names the entry).
std::optional<std::string> updateAnComponentCatalog(const ComponentCatalog* cmpCatalogObject, TextArg cmp_id);

}  // namespace telora
