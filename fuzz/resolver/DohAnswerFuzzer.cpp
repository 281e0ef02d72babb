// Bodies of DNS-over-HTTPS answers come from remote servers: whatever they hold, the
// reader returns addresses of the asked family or a failure.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/platform/IpAddress.h"
#include "patching/download/PatchResolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  for (uint16_t type : {uint16_t{1}, uint16_t{28}}) {
    Vell::PatchResolver::Result result = Vell::PatchResolver::ParseDohAnswer(body, type);
    if (result.Failed()) continue;
    const int family = type == 1 ? Vell::Net::kAddressFamilyIPv4 : Vell::Net::kAddressFamilyIPv6;
    for (const std::string& address : *result) {
      if (!Vell::Net::IsAddressText(address, family)) __builtin_trap();
    }
  }
  return 0;
}
