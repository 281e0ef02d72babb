// Arbitrary bytes as the body of a multipart/byteranges answer to a request for three
// ranges. Beyond not crashing or reading outside its input, the reader must come to the
// same end however the body is cut into pieces: the same success or failure text, the
// same bytes in the ranges and the same counters; and it never counts more bytes as
// written than were requested.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "patching/download/RangeResponse.h"

namespace {

using Vell::PatchDownloader::CreateRangeResponse;
using Vell::PatchDownloader::RangeEntry;

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Outcome {
  std::string failure;
  std::string bytes;
  uint64_t written = 0;
  uint64_t payload = 0;
};

Outcome Read(const uint8_t* data, size_t size, size_t pieceSize) {
  std::string storage(4 + 10 + 3, '\0');
  uint8_t* base = reinterpret_cast<uint8_t*>(storage.data());
  const std::vector<RangeEntry> ranges = {{0, 4, base}, {10, 10, base + 4}, {100, 3, base + 14}};
  auto response = CreateRangeResponse({{"content-type", "multipart/byteranges; boundary=BND"}}, ranges);
  Check(response.Succeeded());
  Outcome outcome;
  for (size_t offset = 0; offset < size; offset += pieceSize) {
    const size_t length = size - offset < pieceSize ? size - offset : pieceSize;
    auto received = (*response)->Receive(data + offset, length);
    if (received.Failed()) {
      outcome.failure = received.GetFailure().GetMessage();
      break;
    }
  }
  outcome.bytes = storage;
  outcome.written = (*response)->written;
  outcome.payload = (*response)->payload;
  Check(outcome.written <= 17);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200000) return 0;
  const size_t pieceSize = 1 + data[0] % 64;
  const Outcome whole = Read(data + 1, size - 1, size);
  const Outcome pieces = Read(data + 1, size - 1, pieceSize);
  Check(whole.failure == pieces.failure);
  if (whole.failure.empty()) {
    Check(whole.bytes == pieces.bytes);
    Check(whole.written == pieces.written);
    Check(whole.payload == pieces.payload);
  }
  return 0;
}
