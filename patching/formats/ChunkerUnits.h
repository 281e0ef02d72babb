// ChunkerUnits: what the format-aware chunkers of PatchChunker share: handing a
// structural unit of a file to the generic chunker, and reading a header or table of it.
// Positions given to Cut are relative to the start of the range being cut. Pure helpers
// over the caller's context; safe wherever the context may be used.
#pragma once

#include <cstdint>
#include <vector>

#include "base/Failure.h"
#include "base/MaybeType.h"
#include "patching/formats/PatchChunker.h"

namespace Vell::ChunkerUnits {

// Cuts [begin + from, begin + to) with the generic chunker; an empty unit gives nothing.
inline MaybeType<Failure, void> Cut(const PatchChunker::Context& context, uint64_t begin,
                                    uint64_t from, uint64_t to) {
  if (from >= to) return Ok();
  return context.chunkRange(context, 0, begin + from, begin + to);
}

// `size` bytes of the file at the absolute `offset`. Callers bound `size` by what the
// file holds and by their format's own table limits before they ask.
inline MaybeType<Failure, std::vector<uint8_t>> ReadBytes(const PatchChunker::Context& context,
                                                          uint64_t offset, uint32_t size) {
  std::vector<uint8_t> bytes(size);
  if (size == 0) return bytes;  // an empty table: nothing to read, no buffer to pass
  auto read = context.readData(bytes.data(), offset, size);
  if (read.Failed()) return read.TakeFailure();
  return bytes;
}

}  // namespace Vell::ChunkerUnits
