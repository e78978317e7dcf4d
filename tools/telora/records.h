// The records that commands read as one JSON object (--json FILE), each mapped member by member to the
// library's builder functions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "device_management.h"

namespace telora_cli {

// A device for create-a-device and update-a-device.
const std::vector<RecordMemberHelp>& deviceRecordHelp();
std::unique_ptr<telora::DeviceCreationObj> deviceRecord(const std::string& text, const std::string& source);

}  // namespace telora_cli
