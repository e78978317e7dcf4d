// The records that commands read as one JSON object (--json FILE), each mapped member by member to the
// library's builder functions. The members are the records' own field names.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "account_management.h"
#include "advanced_data_inquiry.h"
#include "aggregated_report_interface.h"
#include "cli.h"
#include "component_catalog.h"
#include "data_api.h"
#include "device_management.h"
#include "rule_management.h"

namespace telora_cli {

// Each reader takes the JSON text and the name of where it came from (for messages); the help lists
// the members with their types.
const std::vector<RecordMemberHelp>& deviceRecordHelp();
std::unique_ptr<telora::DeviceCreationObj> deviceRecord(const std::string& text, const std::string& source);

const std::vector<RecordMemberHelp>& catalogRecordHelp();
std::unique_ptr<telora::ComponentCatalog> catalogRecord(const std::string& text, const std::string& source);

const std::vector<RecordMemberHelp>& ruleRecordHelp();
std::unique_ptr<telora::CreateRule> ruleRecord(const std::string& text, const std::string& source);

const std::vector<RecordMemberHelp>& inquiryRecordHelp();
std::unique_ptr<telora::AdvancedDataInquiry> inquiryRecord(const std::string& text, const std::string& source);

const std::vector<RecordMemberHelp>& reportRecordHelp();
std::unique_ptr<telora::AggregatedReportInterface> reportRecord(const std::string& text, const std::string& source);

const std::vector<RecordMemberHelp>& accountRecordHelp();
std::unique_ptr<telora::UpdateUserAccount> accountRecord(const std::string& text, const std::string& source);

// A JSON array of readings, each {"component", "value", "time_ms"}.
const std::vector<RecordMemberHelp>& readingRecordHelp();
telora::ReadingList readingsRecord(const std::string& text, const std::string& source);

// A JSON object of text members: name/value pairs in order (user attributes).
telora::KeyValueParams attributesRecord(const std::string& text, const std::string& source);

}  // namespace telora_cli
