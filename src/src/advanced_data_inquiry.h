// The advanced data inquiry: stored measurements asked for under many conditions at once, and the
// attribute filters it shares with the aggregated report.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telora.h"

namespace telora {

// One attribute name with the values it may take. Filters are shared, never copied: a record or list that
// holds a filter refers to it, so values added to it later show in every request built after that.
struct AttributeFilter {
  std::string filterName;
  StringList filterValues;  // in the order added; may be empty
  // The next filter of a value-filter chain, set only by addValueFilter. Wherever a filter is written
  // into a filter list's object, the filters chained behind it are written too. The chain belongs to the
  // filters, not to a record: a filter linked behind the tail of one record's chain shows in every record
  // and list holding a filter of that chain.
  std::shared_ptr<AttributeFilter> next;
};

// Filters in the order added; one filter may stand in several lists and records.
using AttributeFilterList = std::vector<std::shared_ptr<AttributeFilter>>;

// One inquiry. Every text is a copy owned by the record; filters are shared with the caller.
struct AdvancedDataInquiry {
  StringList gatewayIds;
  StringList deviceIds;
  StringList componentIds;
  std::int64_t startTimestamp = 0;  // "from", in the unit the service expects
  std::int64_t endTimestamp = 0;    // "to"
  StringList returnedMeasureAttributes;
  bool showMeasureLocation = false;
  AttributeFilterList devCompAttributeFilter;
  AttributeFilterList measurementAttributeFilter;
  // The head of the value-filter chain. Only the head goes into "valueFilter"; the filters behind it
  // reach a request through a filter list holding a filter of the chain.
  std::shared_ptr<AttributeFilter> valueFilter;
  std::int32_t componentRowLimit = 0;  // 0 sends no limit
  bool countOnly = false;
  KeyValueParams sort;  // field name and sort value, in the order added
};

// A new, empty record, or null (reported) when memory runs out.
std::unique_ptr<AdvancedDataInquiry> createAdvancedDataInquiryObject();

// The builders append or set one field and return the record they were given; a missing text or filter
// is ignored, and a null record is returned as it is.
AdvancedDataInquiry* addGatewayIds(AdvancedDataInquiry* advancedDataInquiryObject, TextArg gatewayId);
AdvancedDataInquiry* addDeviceIds(AdvancedDataInquiry* advancedDataInquiryObject, TextArg deviceId);
AdvancedDataInquiry* addComponentIds(AdvancedDataInquiry* advancedDataInquiryObject, TextArg componentId);
AdvancedDataInquiry* setStartTimestamp(AdvancedDataInquiry* advancedDataInquiryObject, std::int64_t startTimestamp);
AdvancedDataInquiry* setEndTimestamp(AdvancedDataInquiry* advancedDataInquiryObject, std::int64_t endTimestamp);
AdvancedDataInquiry* addReturnedMeasureAttributes(AdvancedDataInquiry* advancedDataInquiryObject, TextArg attribute);
AdvancedDataInquiry* setShowMeasureLocation(AdvancedDataInquiry* advancedDataInquiryObject, bool measureLocation);
AdvancedDataInquiry* addDevCompAttributeFilter(AdvancedDataInquiry* advancedDataInquiryObject,
                                               std::shared_ptr<AttributeFilter> attributeFilter);
AdvancedDataInquiry* addMeasurementAttributeFilter(AdvancedDataInquiry* advancedDataInquiryObject,
                                                   std::shared_ptr<AttributeFilter> attributeFilter);
// Makes the filter the head of the value-filter chain, or links it behind the chain's last filter. A
// filter whose own chain already meets the record's chain is refused ("addValueFilter::Filter already in
// the chain") and the record is left unchanged: linking it would close a loop.
AdvancedDataInquiry* addValueFilter(AdvancedDataInquiry* advancedDataInquiryObject,
                                    std::shared_ptr<AttributeFilter> attributeFilter);
AdvancedDataInquiry* setComponentRowLimit(AdvancedDataInquiry* advancedDataInquiryObject,
                                          std::int32_t componentRowLimit);
AdvancedDataInquiry* setCountOnly(AdvancedDataInquiry* advancedDataInquiryObject, bool countOnly);
AdvancedDataInquiry* addSortInfo(AdvancedDataInquiry* advancedDataInquiryObject, TextArg name, TextArg value);

// A new filter holding a copy of the name, with no values and no chain; null (reported) without a name or
// when memory runs out. The caller and every record it is added to share it.
std::shared_ptr<AttributeFilter> createAttributeFilterObject(TextArg filterName);
// Appends a copy of the value and returns the filter; null, with nothing done, without a filter. A
// missing value is ignored.
AttributeFilter* addAttributeFilterValues(AttributeFilter* attributeFilter, TextArg filterValue);

// Sends the inquiry (user token) and returns the service's answer as an envelope owned by the caller, or
// nullopt (reported) when nothing was sent. The record is only read, so it may be sent again.
std::optional<std::string> advancedDataInquiry(const AdvancedDataInquiry* advancedDataInquiryObject);

namespace detail {
class BodyWriter;
// The object of a filter list: for each filter in order, it and the filters chained behind it, each as
// its name and the array of its values. A chain is left at a filter already written in it.
void writeFilterObject(BodyWriter& body, const AttributeFilterList& filters);
// The sort criteria: an array of one-member objects, name to value.
void writeSort(BodyWriter& body, const KeyValueParams& sort);
// The member "name": true, with the one space after the colon the service's own bodies carry.
void writeSpacedTrue(BodyWriter& body, std::string_view name);
}  // namespace detail

}  // namespace telora
