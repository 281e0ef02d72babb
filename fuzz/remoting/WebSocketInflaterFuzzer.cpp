// Two compressed WebSocket messages of one connection, inflated as the server inflates
// them: the first byte picks the agreed window and context takeover, the second where
// the first message ends. Whatever the bytes, a message inflates within the limit or is
// refused, and a refused one leaves nothing behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "remoting/transports/WebSocketInflater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  constexpr uint32_t kLimit = 65536;
  Vell::WebSocketInflater inflater;
  inflater.Configure(8 + (data[0] & 7), (data[0] & 8) != 0);
  const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t split = rest.empty() ? 0 : data[1] * rest.size() / 255;
  for (const std::string& compressed : {rest.substr(0, split), rest.substr(split)}) {
    std::string message;
    const Vell::WebSocketInflater::Status status = inflater.Inflate(compressed, kLimit, message);
    if (status == Vell::WebSocketInflater::Status::kOk ? message.size() > kLimit : !message.empty()) std::abort();
    if (status != Vell::WebSocketInflater::Status::kOk) break;
  }
  return 0;
}
