/*
 * Delivers chunks into the caller's buffers. A source with a placer gets the call passed straight
 * on; otherwise the chunks are fetched as strings, and a continuation on each checks the length,
 * copies the bytes and ends a second future, the one the caller holds.
 */
#include "patching/download/ChunkSource.h"

#include <cstring>

#include "patching/progress/PatchErrors.h"

namespace Vell {

ChunkSource::Futures ChunkSource::Place(const ReleaseManifest* manifest, const std::vector<uint64_t>& chunkIds,
                                        uint8_t priority, const std::vector<uint8_t*>& destinations) const {
  if (place_) return place_(manifest, chunkIds, priority, destinations);
  Futures fetched = fetch_(manifest, chunkIds, priority);
  Futures placed;
  placed.reserve(fetched.size());
  for (size_t i = 0; i < fetched.size(); ++i) {
    Promise<std::string> done = Promise<std::string>::MakeState();
    placed.push_back(done.GetFuture());
    if (!fetched[i].IsValid()) {
      done.SetFailure(Failure(PatchErrors::InvalidArgument, "The chunk source gave no result"));
      continue;
    }
    const ReleaseManifest::ChunkIndexEntry* entry =
        manifest != nullptr && i < chunkIds.size() ? manifest->FindChunk(chunkIds[i]) : nullptr;
    // An ID the manifest lacks gives size 0, so bytes fetched for it fail the length check below
    // instead of being copied.
    const uint32_t size = entry != nullptr ? entry->chunk->uncompressed_size() : 0;
    uint8_t* destination = i < destinations.size() ? destinations[i] : nullptr;
    // Captures by value, because it may run after Place has returned.
    fetched[i].Then([done, destination, size](MaybeType<Failure, std::string> result) {
      if (result.Failed()) {
        done.SetFailure(result.TakeFailure());
      } else if (destination == nullptr || result->size() != size) {
        done.SetFailure(Failure(PatchErrors::InvalidArgument,
                                "Invalid downloaded chunk uncompressed size of {size} bytes",
                                static_cast<uint32_t>(result->size())));
      } else {
        std::memcpy(destination, result->data(), size);
        done.SetValue(std::string());
      }
    });
  }
  return placed;
}

}  // namespace Vell
