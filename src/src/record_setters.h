// The builders' setters and adders, written once for every record. Not part of the public API.
#pragma once

#include "telora.h"

namespace telora::detail {

// A copy of the text appended to one of the record's lists, a field set; a missing record or text changes
// nothing, and the record is returned so that calls chain.
template <typename Record>
Record* appendText(Record* record, StringList Record::*list, TextArg text) {
  if (record != nullptr && text) {
    (record->*list).emplace_back(*text);
  }
  return record;
}
template <typename Record>
Record* setText(Record* record, OptionalText Record::*field, TextArg text) {
  if (record != nullptr && text) {
    record->*field = std::string(*text);
  }
  return record;
}
template <typename Record, typename Value>
Record* setValue(Record* record, Value Record::*field, Value value) {
  if (record != nullptr) {
    record->*field = value;
  }
  return record;
}

}  // namespace telora::detail
