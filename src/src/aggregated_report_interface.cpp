/*
 * Builds and sends one aggregated report request. The caller creates a record, fills it through
 * the builders, which hand the same pointer back so calls can be nested, and passes it to
 * aggregatedReportInterface, which turns it into a JSON body and posts it. Nothing is sent or
 * checked for consistency while the record is being filled. The attribute filters and the writers
 * for the filter and sort parts come from the advanced data inquiry.
 */
#include "aggregated_report_interface.h"

#include <new>
#include <utility>

#include "json_text.h"
#include "record_setters.h"
#include "report.h"
#include "request.h"

namespace telora {
namespace {

using detail::BodyWriter;
using detail::OperationCall;
using Report = AggregatedReportInterface;

// Names the Configurations field by pointer to member, so no configuration value is read when this
// constant is built. Token kind and header order are left to Operation's defaults.
constexpr detail::Operation kAggregatedReportInterface{"aggregatedReportInterface", detail::Method::Post,
                                                       &Configurations::aggregated_report_interface};

// An empty list leaves the member out altogether: with no dimensions added, the body has no
// "dimensions" key, not an empty array.
void writeTextArrayMember(BodyWriter& body, std::string_view name, const StringList& values) {
  if (!values.empty()) {
    body.key(name).textArray(values);
  }
}

std::string reportBody(const Report& report) {
  BodyWriter body;
  body.beginObject().numberMember("from", report.startTimestamp).numberMember("to", report.endTimestamp);
  writeTextArrayMember(body, "aggregationMethods", report.aggregationMethods);
  writeTextArrayMember(body, "dimensions", report.dimensions);
  // Written unconditionally, unlike the lists around them, so an offset or limit of 0 reaches the
  // service too.
  body.numberMember("offset", report.offset).numberMember("limit", report.limit);
  // Only true is written; setting the flag back to false drops the member from the next body.
  if (report.countOnly) {
    detail::writeSpacedTrue(body, "countOnly");
  }
  body.member("outputType", report.outputType);
  writeTextArrayMember(body, "deviceIds", report.deviceIds);
  writeTextArrayMember(body, "gatewayIds", report.gatewayIds);
  writeTextArrayMember(body, "componentIds", report.componentIds);
  // key() writes the name and returns the writer, so the helper must follow at once with the
  // value. Testing for empty first avoids a name with no criteria behind it.
  if (!report.sort.empty()) {
    detail::writeSort(body.key("sort"), report.sort);
  }
  if (!report.filters.empty()) {
    detail::writeFilterObject(body.key("filters"), report.filters);
  }
  return body.endObject().take();
}

}  // namespace

// The caller's unique_ptr owns the record, and the raw pointers the builders return are valid only
// as long as it lives. A null result may still be passed through the builders; the send then
// refuses it.
std::unique_ptr<AggregatedReportInterface> createAggregatedReportInterface() {
  try {
    return std::make_unique<AggregatedReportInterface>();
  } catch (const std::bad_alloc&) {
    detail::reportError("createAggregatedReportInterface::Could not allocate memory");
    return nullptr;
  }
}

Report* setReportStartTimestamp(Report* aggregatedReportInterfaceObject, std::int64_t startTimestamp) {
  return detail::setValue(aggregatedReportInterfaceObject, &Report::startTimestamp, startTimestamp);
}

Report* setReportEndTimestamp(Report* aggregatedReportInterfaceObject, std::int64_t endTimestamp) {
  return detail::setValue(aggregatedReportInterfaceObject, &Report::endTimestamp, endTimestamp);
}

Report* addAggregationMethods(Report* aggregatedReportInterfaceObject, TextArg aggregation) {
  return detail::appendText(aggregatedReportInterfaceObject, &Report::aggregationMethods, aggregation);
}

Report* addDimensions(Report* aggregatedReportInterfaceObject, TextArg dimension) {
  return detail::appendText(aggregatedReportInterfaceObject, &Report::dimensions, dimension);
}

Report* setOffset(Report* aggregatedReportInterfaceObject, std::int32_t offset) {
  return detail::setValue(aggregatedReportInterfaceObject, &Report::offset, offset);
}

Report* setLimit(Report* aggregatedReportInterfaceObject, std::int32_t limit) {
  return detail::setValue(aggregatedReportInterfaceObject, &Report::limit, limit);
}

Report* setReportCountOnly(Report* aggregatedReportInterfaceObject, bool countOnly) {
  return detail::setValue(aggregatedReportInterfaceObject, &Report::countOnly, countOnly);
}

Report* setOutputType(Report* aggregatedReportInterfaceObject, TextArg outputType) {
  return detail::setText(aggregatedReportInterfaceObject, &Report::outputType, outputType);
}

Report* addReportDeviceIds(Report* aggregatedReportInterfaceObject, TextArg deviceId) {
  return detail::appendText(aggregatedReportInterfaceObject, &Report::deviceIds, deviceId);
}

Report* addReportGatewayIds(Report* aggregatedReportInterfaceObject, TextArg gatewayId) {
  return detail::appendText(aggregatedReportInterfaceObject, &Report::gatewayIds, gatewayId);
}

Report* addReportComponentIds(Report* aggregatedReportInterfaceObject, TextArg componentId) {
  return detail::appendText(aggregatedReportInterfaceObject, &Report::componentIds, componentId);
}

Report* addReportSortInfo(Report* aggregatedReportInterfaceObject, TextArg name, TextArg value) {
  // A pair goes in whole or not at all: a name without a value adds nothing. Repeated names are
  // kept as separate entries.
  if (aggregatedReportInterfaceObject != nullptr && name && value) {
    aggregatedReportInterfaceObject->sort.push_back({std::string(*name), std::string(*value)});
  }
  return aggregatedReportInterfaceObject;
}

Report* addFilters(Report* aggregatedReportInterfaceObject, std::shared_ptr<AttributeFilter> attributeFilter) {
  if (aggregatedReportInterfaceObject != nullptr && attributeFilter) {
    // The pointer arrived by value, so moving it hands this reference to the list without touching
    // the count. Duplicates are not looked for.
    aggregatedReportInterfaceObject->filters.push_back(std::move(attributeFilter));
  }
  return aggregatedReportInterfaceObject;
}

std::optional<std::string> aggregatedReportInterface(const Report* aggregatedReportInterfaceObject) {
  OperationCall call(kAggregatedReportInterface);
  // The conditional evaluates one branch only, so the record is dereferenced just when the null
  // check has passed.
  return call.require(aggregatedReportInterfaceObject != nullptr, "AggregatedReportInterface object cannot be NULL")
             ? call.send(reportBody(*aggregatedReportInterfaceObject))
             : std::nullopt;
}

}  // namespace telora
