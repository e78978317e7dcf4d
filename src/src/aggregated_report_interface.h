// The aggregated report: measurements aggregated over a time window, along dimensions, filtered, sorted
// and paged. Its attribute filters are those of the advanced data inquiry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "advanced_data_inquiry.h"
#include "telora.h"

namespace telora {

// One report request. Every text is a copy owned by the record; filters are shared with the caller.
struct AggregatedReportInterface {
  std::int64_t startTimestamp = 0;  // "from", in the unit the service expects
  std::int64_t endTimestamp = 0;    // "to"
  StringList aggregationMethods;
  StringList dimensions;
  std::int32_t offset = 0;
  // "limit" is always sent, so a fresh record asks for 0 rows: the caller sets the limit it wants.
  std::int32_t limit = 0;
  bool countOnly = false;
  OptionalText outputType;
  StringList gatewayIds;
  StringList deviceIds;
  StringList componentIds;
  KeyValueParams sort;  // field name and sort value, in the order added
  // Each filter is written with the filters chained behind it (see AttributeFilter).
  AttributeFilterList filters;
};

// A new, empty record, or null (reported) when memory runs out.
std::unique_ptr<AggregatedReportInterface> createAggregatedReportInterface();

// The builders append or set one field and return the record they were given; a missing text or filter
// is ignored, and a null record is returned as it is.
AggregatedReportInterface* setReportStartTimestamp(AggregatedReportInterface* aggregatedReportInterfaceObject,
                                                   std::int64_t startTimestamp);
AggregatedReportInterface* setReportEndTimestamp(AggregatedReportInterface* aggregatedReportInterfaceObject,
                                                 std::int64_t endTimestamp);
AggregatedReportInterface* addAggregationMethods(AggregatedReportInterface* aggregatedReportInterfaceObject,
                                                 TextArg aggregation);
AggregatedReportInterface* addDimensions(AggregatedReportInterface* aggregatedReportInterfaceObject, TextArg dimension);
AggregatedReportInterface* setOffset(AggregatedReportInterface* aggregatedReportInterfaceObject, std::int32_t offset);
AggregatedReportInterface* setLimit(AggregatedReportInterface* aggregatedReportInterfaceObject, std::int32_t limit);
AggregatedReportInterface* setReportCountOnly(AggregatedReportInterface* aggregatedReportInterfaceObject,
                                              bool countOnly);
// Replaces any earlier output type.
AggregatedReportInterface* setOutputType(AggregatedReportInterface* aggregatedReportInterfaceObject,
                                         TextArg outputType);
AggregatedReportInterface* addReportDeviceIds(AggregatedReportInterface* aggregatedReportInterfaceObject,
                                              TextArg deviceId);
AggregatedReportInterface* addReportGatewayIds(AggregatedReportInterface* aggregatedReportInterfaceObject,
                                               TextArg gatewayId);
AggregatedReportInterface* addReportComponentIds(AggregatedReportInterface* aggregatedReportInterfaceObject,
                                                 TextArg componentId);
AggregatedReportInterface* addReportSortInfo(AggregatedReportInterface* aggregatedReportInterfaceObject, TextArg name,
                                             TextArg value);
AggregatedReportInterface* addFilters(AggregatedReportInterface* aggregatedReportInterfaceObject,
                                      std::shared_ptr<AttributeFilter> attributeFilter);

// Sends the report request (user token) and returns the service's answer as an envelope owned by the
// caller, or nullopt (reported) when nothing was sent. The record is only read, so it may be sent again.
std::optional<std::string> aggregatedReportInterface(const AggregatedReportInterface* aggregatedReportInterfaceObject);

}  // namespace telora
