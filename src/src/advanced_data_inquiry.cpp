/*
 * Collects the criteria of a data query in an AdvancedDataInquiry record and posts them as one
 * JSON body. The add and set functions fill the record, and advancedDataInquiry checks it and has
 * inquiryBody serialize it; optional members left at their empty, zero or false value are omitted.
 * Filters are shared objects that can also be linked through next, so the code walks them with
 * chainOf, which stops at a repeated filter. The writers in the detail namespace produce the
 * filter, sort and flag forms of the body.
 */
#include "advanced_data_inquiry.h"

#include <algorithm>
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
using detail::reportError;

constexpr detail::Operation kAdvancedDataInquiry{"advancedDataInquiry", detail::Method::Post,
                                                 &Configurations::advanced_data_inquiry};

// The pointer to member selects which filter list grows. The record comes back unchanged when
// either argument is null, so calls can be nested without testing each step. The list shares the
// filter with the caller, so values added to it later still reach the body.
AdvancedDataInquiry* appendFilter(AdvancedDataInquiry* record, AttributeFilterList AdvancedDataInquiry::*list,
                                  std::shared_ptr<AttributeFilter> filter) {
  if (record != nullptr && filter) {
    (record->*list).push_back(std::move(filter));
  }
  return record;
}

// An empty list leaves the whole member out instead of writing an empty array.
void writeTextArrayMember(BodyWriter& body, std::string_view name, const StringList& values) {
  if (!values.empty()) {
    body.key(name).textArray(values);
  }
}

// The filters of a chain in order, each once: a chain closed into a loop by hand still ends.
std::vector<AttributeFilter*> chainOf(AttributeFilter* head) {
  // The pointers do not own the filters, so the result is valid only while the head is kept alive
  // and the links stay as they are. A null head gives an empty result.
  std::vector<AttributeFilter*> chain;
  for (AttributeFilter* filter = head; filter != nullptr; filter = filter->next.get()) {
    // Each filter is compared by address with those already collected. Links running first,
    // second, third and back to second give first, second, third, and the walk ends there. The
    // cost grows with the square of the length, which suits short chains.
    if (std::find(chain.begin(), chain.end(), filter) != chain.end()) {
      break;
    }
    chain.push_back(filter);
  }
  return chain;
}

// The filter and the filters chained behind it, each written as its name and values.
void writeChain(BodyWriter& body, AttributeFilter* head) {
  // Writes members only, so the caller must have opened an object. A filter without values still
  // gets its key, unlike the plain lists handled by writeTextArrayMember.
  for (const AttributeFilter* filter : chainOf(head)) {
    body.key(filter->filterName).textArray(filter->filterValues);
  }
}

std::string inquiryBody(const AdvancedDataInquiry& inquiry) {
  BodyWriter body;
  body.beginObject();
  writeTextArrayMember(body, "gatewayIds", inquiry.gatewayIds);
  writeTextArrayMember(body, "deviceIds", inquiry.deviceIds);
  writeTextArrayMember(body, "componentIds", inquiry.componentIds);
  // Both bounds are written unconditionally, so a record whose timestamps were never set sends the
  // values it was created with.
  body.numberMember("from", inquiry.startTimestamp).numberMember("to", inquiry.endTimestamp);
  writeTextArrayMember(body, "returnedMeasureAttributes", inquiry.returnedMeasureAttributes);
  if (inquiry.showMeasureLocation) {
    detail::writeSpacedTrue(body, "showMeasureLocation");
  }
  // Zero stands for no limit given and leaves the member out; any other value, negative ones
  // included, is sent as it is.
  if (inquiry.componentRowLimit != 0) {
    body.numberMember("componentRowLimit", inquiry.componentRowLimit);
  }
  if (!inquiry.sort.empty()) {
    detail::writeSort(body.key("sort"), inquiry.sort);
  }
  if (inquiry.countOnly) {
    detail::writeSpacedTrue(body, "countOnly");
  }
  if (!inquiry.devCompAttributeFilter.empty()) {
    detail::writeFilterObject(body.key("devCompAttributeFilter"), inquiry.devCompAttributeFilter);
  }
  if (!inquiry.measurementAttributeFilter.empty()) {
    detail::writeFilterObject(body.key("measurementAttributeFilter"), inquiry.measurementAttributeFilter);
  }
  if (inquiry.valueFilter) {
    // The head alone: the filters linked behind it are not part of this member.
    body.key("valueFilter")
        .beginObject()
        .key(inquiry.valueFilter->filterName)
        .textArray(inquiry.valueFilter->filterValues)
        .endObject();
  }
  return body.endObject().take();
}

}  // namespace

namespace detail {

// Chains are flattened into a single object: two listed filters, the first with one linked behind
// it, give three keys side by side. Repeats are dropped only within one chain, so a filter listed
// twice is written twice. inquiryBody calls this above its definition, so the declaration must
// stay in an included header.
void writeFilterObject(BodyWriter& body, const AttributeFilterList& filters) {
  body.beginObject();
  for (const std::shared_ptr<AttributeFilter>& filter : filters) {
    writeChain(body, filter.get());
  }
  body.endObject();
}

// Each criterion becomes an object of its own inside an array, which keeps the order they were
// added in: temp/asc then time/desc gives [{"temp":"asc"},{"time":"desc"}].
void writeSort(BodyWriter& body, const KeyValueParams& sort) {
  body.beginArray();
  for (const KeyValue& criterion : sort) {
    body.beginObject().member(criterion.name, criterion.value).endObject();
  }
  body.endArray();
}

// The space before the value is part of the raw text, giving "countOnly": true. There is no form
// for false; callers skip the member instead.
void writeSpacedTrue(BodyWriter& body, std::string_view name) { body.key(name).raw(" true"); }

}  // namespace detail

std::unique_ptr<AdvancedDataInquiry> createAdvancedDataInquiryObject() {
  try {
    return std::make_unique<AdvancedDataInquiry>();
  } catch (const std::bad_alloc&) {
    reportError("createAdvancedDataInquiryObject::Could not allocate memory");
    return nullptr;
  }
}

// The member pointer alone decides which list receives the id, and inquiryBody writes each list
// under its own key. A wrong pointer here would compile and send the id as another kind.
AdvancedDataInquiry* addGatewayIds(AdvancedDataInquiry* advancedDataInquiryObject, TextArg gatewayId) {
  return detail::appendText(advancedDataInquiryObject, &AdvancedDataInquiry::gatewayIds, gatewayId);
}

AdvancedDataInquiry* addDeviceIds(AdvancedDataInquiry* advancedDataInquiryObject, TextArg deviceId) {
  return detail::appendText(advancedDataInquiryObject, &AdvancedDataInquiry::deviceIds, deviceId);
}

AdvancedDataInquiry* addComponentIds(AdvancedDataInquiry* advancedDataInquiryObject, TextArg componentId) {
  return detail::appendText(advancedDataInquiryObject, &AdvancedDataInquiry::componentIds, componentId);
}

// Sent as "from"; the end timestamp goes out as "to".
AdvancedDataInquiry* setStartTimestamp(AdvancedDataInquiry* advancedDataInquiryObject, std::int64_t startTimestamp) {
  return detail::setValue(advancedDataInquiryObject, &AdvancedDataInquiry::startTimestamp, startTimestamp);
}

AdvancedDataInquiry* setEndTimestamp(AdvancedDataInquiry* advancedDataInquiryObject, std::int64_t endTimestamp) {
  return detail::setValue(advancedDataInquiryObject, &AdvancedDataInquiry::endTimestamp, endTimestamp);
}

AdvancedDataInquiry* addReturnedMeasureAttributes(AdvancedDataInquiry* advancedDataInquiryObject, TextArg attribute) {
  return detail::appendText(advancedDataInquiryObject, &AdvancedDataInquiry::returnedMeasureAttributes, attribute);
}

// Passing false removes the member from the body again; it is not sent as false.
AdvancedDataInquiry* setShowMeasureLocation(AdvancedDataInquiry* advancedDataInquiryObject, bool measureLocation) {
  return detail::setValue(advancedDataInquiryObject, &AdvancedDataInquiry::showMeasureLocation, measureLocation);
}

AdvancedDataInquiry* addDevCompAttributeFilter(AdvancedDataInquiry* advancedDataInquiryObject,
                                               std::shared_ptr<AttributeFilter> attributeFilter) {
  return appendFilter(advancedDataInquiryObject, &AdvancedDataInquiry::devCompAttributeFilter,
                      std::move(attributeFilter));
}

AdvancedDataInquiry* addMeasurementAttributeFilter(AdvancedDataInquiry* advancedDataInquiryObject,
                                                   std::shared_ptr<AttributeFilter> attributeFilter) {
  return appendFilter(advancedDataInquiryObject, &AdvancedDataInquiry::measurementAttributeFilter,
                      std::move(attributeFilter));
}

AdvancedDataInquiry* addValueFilter(AdvancedDataInquiry* advancedDataInquiryObject,
                                    std::shared_ptr<AttributeFilter> attributeFilter) {
  if (advancedDataInquiryObject == nullptr || !attributeFilter) {
    return advancedDataInquiryObject;
  }
  // A reference, so the assignment below sets the record's own head and not a copy.
  std::shared_ptr<AttributeFilter>& head = advancedDataInquiryObject->valueFilter;
  if (!head) {
    head = std::move(attributeFilter);
    return advancedDataInquiryObject;
  }
  // Linking a filter whose chain meets the record's chain would close a loop that every later walk
  // follows for ever.
  const std::vector<AttributeFilter*> chain = chainOf(head.get());
  // Every filter of the incoming chain is tested, not just its head. If the record holds first and
  // second, and the new filter already links to second, appending it would make second lead to new
  // and back to second. Such a chain is refused and the record stays as it was.
  for (const AttributeFilter* filter : chainOf(attributeFilter.get())) {
    if (std::find(chain.begin(), chain.end(), filter) != chain.end()) {
      reportError("addValueFilter::Filter already in the chain");
      return advancedDataInquiryObject;
    }
  }
  // The chain cannot be empty here because the head is set, so back() is valid. Appending at the
  // tail keeps the first filter added as the head, the one inquiryBody writes.
  AttributeFilter* tail = chain.back();
  tail->next = std::move(attributeFilter);
  return advancedDataInquiryObject;
}

AdvancedDataInquiry* setComponentRowLimit(AdvancedDataInquiry* advancedDataInquiryObject,
                                          std::int32_t componentRowLimit) {
  return detail::setValue(advancedDataInquiryObject, &AdvancedDataInquiry::componentRowLimit, componentRowLimit);
}

AdvancedDataInquiry* setCountOnly(AdvancedDataInquiry* advancedDataInquiryObject, bool countOnly) {
  return detail::setValue(advancedDataInquiryObject, &AdvancedDataInquiry::countOnly, countOnly);
}

AdvancedDataInquiry* addSortInfo(AdvancedDataInquiry* advancedDataInquiryObject, TextArg name, TextArg value) {
  // Both halves are needed; if either is missing, nothing is added and nothing is reported.
  if (advancedDataInquiryObject != nullptr && name && value) {
    advancedDataInquiryObject->sort.push_back({std::string(*name), std::string(*value)});
  }
  return advancedDataInquiryObject;
}

// Returns shared ownership because a filter can sit in a record's lists and behind another
// filter's next at once. Only a missing name is refused. The try block also covers copying the
// name.
std::shared_ptr<AttributeFilter> createAttributeFilterObject(TextArg filterName) {
  if (!filterName) {
    reportError("createAttributeFilterObject::Filter name cannot be NULL");
    return nullptr;
  }
  try {
    auto filter = std::make_shared<AttributeFilter>();
    filter->filterName.assign(*filterName);
    return filter;
  } catch (const std::bad_alloc&) {
    reportError("createAttributeFilterObject::Could not allocate memory");
    return nullptr;
  }
}

// Works on a filter already handed to a record too, since the record holds the same object.
AttributeFilter* addAttributeFilterValues(AttributeFilter* attributeFilter, TextArg filterValue) {
  return detail::appendText(attributeFilter, &AttributeFilter::filterValues, filterValue);
}

std::optional<std::string> advancedDataInquiry(const AdvancedDataInquiry* advancedDataInquiryObject) {
  OperationCall call(kAdvancedDataInquiry);
  // The conditional keeps inquiryBody from dereferencing a null record. The record is only read,
  // so it can be changed and sent again.
  return call.require(advancedDataInquiryObject != nullptr, "AdvancedDataInquiry object cannot be NULL")
             ? call.send(inquiryBody(*advancedDataInquiryObject))
             : std::nullopt;
}

}  // namespace telora
