#include "records.h"

#include "json_record.h"

namespace telora_cli {

namespace {

using telora::OptionalText;

template <class Draft>
using Members = std::vector<Member<Draft>>;

// Builders that take their texts at creation get them through a draft first.
struct DeviceDraft {
  OptionalText device_id, gateway_id, device_name;
  telora::StringList tags;
  OptionalText latitude, longitude, height;
  telora::KeyValueParams attributes;
};

const Members<DeviceDraft>& deviceMembers() {
  static const Members<DeviceDraft> members = {
      {"device_id", JsonType::Text, "the device's id (creation only; update sends none)",
       [](DeviceDraft& d, const cJSON* v, const JsonPlace&) { d.device_id = textOf(v); }},
      {"gateway_id", JsonType::Text, "id of the gateway the device belongs to",
       [](DeviceDraft& d, const cJSON* v, const JsonPlace&) { d.gateway_id = textOf(v); }},
      {"device_name", JsonType::Text, "the device's name",
       [](DeviceDraft& d, const cJSON* v, const JsonPlace&) { d.device_name = textOf(v); }},
      {"tags", JsonType::TextArray, "tags, in order",
       [](DeviceDraft& d, const cJSON* v, const JsonPlace&) { d.tags = textsOf(v); }},
      {"latitude", JsonType::NumberOrText, "location: latitude (with longitude)",
       [](DeviceDraft& d, const cJSON* v, const JsonPlace&) { d.latitude = numberTextOf(v); }},
      {"longitude", JsonType::NumberOrText, "location: longitude (with latitude)",
       [](DeviceDraft& d, const cJSON* v, const JsonPlace&) { d.longitude = numberTextOf(v); }},
      {"height", JsonType::NumberOrText, "location: height (optional)",
       [](DeviceDraft& d, const cJSON* v, const JsonPlace&) { d.height = numberTextOf(v); }},
      {"attributes", JsonType::TextObject, "name/value attributes, in order",
       [](DeviceDraft& d, const cJSON* v, const JsonPlace&) { d.attributes = pairsOf(v); }},
  };
  return members;
}

// A record that could not be had is out of memory; the library has said so.
template <class Record>
std::unique_ptr<Record> made(std::unique_ptr<Record> record) {
  if (!record) throw UsageError("out of memory");
  return record;
}

}  // namespace

const std::vector<RecordMemberHelp>& deviceRecordHelp() {
  static const std::vector<RecordMemberHelp> help = helpOf(deviceMembers());
  return help;
}

std::unique_ptr<telora::DeviceCreationObj> deviceRecord(const std::string& text, const std::string& source) {
  const JsonPlace place{source, {}};
  const JsonTree tree = parseRecord(text, place);
  DeviceDraft draft;
  readMembers(draft, tree.get(), deviceMembers(), place);
  // The builder sets a location only from both coordinates; one alone would vanish without a word.
  if (draft.latitude.has_value() != draft.longitude.has_value() || (draft.height && !draft.latitude)) {
    place.fail("gives a location without both \"latitude\" and \"longitude\"");
  }
  auto device = made(telora::createDeviceCreationObject(draft.device_id, draft.gateway_id, draft.device_name));
  for (const std::string& tag : draft.tags) telora::addTagInfo(device.get(), tag);
  if (draft.latitude) telora::addLocInfo(device.get(), draft.latitude, draft.longitude, draft.height);
  for (const telora::KeyValue& attribute : draft.attributes) {
    telora::addAttributesInfo(device.get(), attribute.name, attribute.value);
  }
  return device;
}

}  // namespace telora_cli
