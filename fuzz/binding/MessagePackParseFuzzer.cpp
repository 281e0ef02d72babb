// Reads arbitrary bytes as MessagePack; whatever reads must write and read back whole.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "binding/MessagePack.h"

// Compares trees through their encodings: the value parsed from the first encoding must encode to
// the same bytes again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t consumed = 0;
  Vell::BindingResult result = Vell::MessagePack::Parse(data, static_cast<uint32_t>(size), consumed);
  // Tested before success, so a failed parse is held to it too.
  if (consumed > size) std::abort();
  if (!result.Succeeded()) return 0;
  const std::vector<uint8_t> bytes = Vell::MessagePack::Serialize(result, nullptr, false);
  uint32_t again = 0;
  Vell::BindingResult back =
      Vell::MessagePack::Parse(bytes.data(), static_cast<uint32_t>(bytes.size()), again);
  // Unlike the input, the written bytes may leave no tail unread.
  if (!back.Succeeded() || again != bytes.size()) std::abort();
  if (Vell::MessagePack::Serialize(back, nullptr, false) != bytes) std::abort();
  return 0;
}
