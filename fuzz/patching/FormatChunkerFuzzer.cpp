// Arbitrary bytes as a file that a format-aware chunker cuts: the first byte picks the
// format id, the rest is the file, read from memory. Beyond not crashing, a cut that
// succeeds must report chunks that cover the file in order without gaps, and no chunker
// may read outside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/Mutex.h"
#include "patching/formats/PatchChunker.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  const uint8_t formatId = data[0] % 9;
  const uint8_t* file = data + 1;
  const uint64_t fileSize = size - 1;

  Vell::PatchChunker::Options options;
  // Encrypted PAK indexes decrypt with this key; the SHA-1 check refuses most inputs,
  // which is the path worth fuzzing.
  options.key.assign(32, 0x5C);
  Vell::PatchChunker chunker(options, {2, 32, 64, 256});
  std::vector<Vell::PatchDatabase::ChunkRecord> records;
  Vell::Mutex mutex;
  bool stop = false;
  Vell::PatchChunker::OnChunkFound found(Vell::PatchLogger(), 1, fileSize, records, mutex, &stop);
  auto cut = chunker.Chunk(
      fileSize, formatId,
      [&](uint8_t* destination, uint64_t offset, uint32_t count) -> Vell::MaybeType<Vell::Failure, void> {
        Check(offset <= fileSize && fileSize - offset >= count);
        std::memcpy(destination, file + offset, count);
        return Vell::Ok();
      },
      found);
  if (cut.Failed()) {
    // Only format errors (code 0) are expected; a code 13 means chunks out of order.
    Check(cut.GetFailure().GetCode() == 0);
    return 0;
  }
  uint64_t end = 0;
  for (const auto& record : records) end = record.offset + record.size;
  Check(end == fileSize);
  return 0;
}
