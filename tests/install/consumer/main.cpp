// A program built against an installed telora: the headers as <telora/...>, the library and its
// dependencies linked through pkg-config or find_package(telora).
#include <telora/device_management.h>
#include <telora/rule_management.h>
#include <telora/telora.h>

#include <cstdio>

int main() {
  auto device = telora::createDeviceCreationObject("d1", "g1", "lab");
  telora::addTagInfo(device.get(), "t1");
  auto rule = telora::createRuleObject();
  telora::setRuleName(rule.get(), "warm");
  std::printf("%s %zu %s\n", telora::telora_get_version().c_str(), device->tags.size(),
              telora::createRuleHttpRequestBody(*rule).c_str());
  return device->tags.size() == 1 ? 0 : 1;
}
