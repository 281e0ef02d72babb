// ChunkSource: where the patcher's flows get chunk bytes from.
//
// A chunk source takes a release manifest, a list of chunk IDs and a priority (every
// caller passes 0) and returns at once one future per ID, in the order of the IDs; each
// future ends with that chunk's bytes or its own failure, so a source never fails as a
// whole. The chunk downloader offers two sources (decompressed and verified chunks, or
// their compressed bytes as stored in the bundles, ChunkDownloader.h); a seed downloader
// serves what its folder of bundles holds and passes the rest to the source behind it
// (SeedDownloader.h). A run chains them: the seed folders first, the network last.
//
// Place asks for decoded chunks to be written straight to where the caller wants them
// (the plan executor's slice buffers): destination i receives chunk i's uncompressed
// bytes, and its future ends with an empty string once they are there and proven. The
// IDs of one Place call must differ. The sources of the chunk downloader and of the
// seed downloaders decode into the destinations themselves; a source made from a plain
// function fetches the bytes and copies them.
//
// Each returned future is the caller's alone: ResultFuture::Get moves the result out.
// Sources may be called from any thread; what the futures' continuations run on is the
// source's business (its worker or service thread, or the calling thread for results
// known at once). A destination must stay valid until its future has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/Promise.h"
#include "patching/formats/ReleaseManifest.h"

namespace Vell {

class ChunkSource {
 public:
  using Futures = std::vector<ResultFuture<std::string>>;
  using Fetch = std::function<Futures(const ReleaseManifest* manifest, const std::vector<uint64_t>& chunkIds,
                                      uint8_t priority)>;
  using Placer = std::function<Futures(const ReleaseManifest* manifest, const std::vector<uint64_t>& chunkIds,
                                       uint8_t priority, const std::vector<uint8_t*>& destinations)>;

  ChunkSource() = default;
  // A source that only fetches; Place copies what it fetches.
  template <typename F>
    requires std::is_constructible_v<Fetch, F>
  ChunkSource(F fetch) : fetch_(std::move(fetch)) {}  // NOLINT: a plain function is a source
  ChunkSource(Fetch fetch, Placer place) : fetch_(std::move(fetch)), place_(std::move(place)) {}

  explicit operator bool() const { return static_cast<bool>(fetch_); }

  Futures operator()(const ReleaseManifest* manifest, const std::vector<uint64_t>& chunkIds,
                     uint8_t priority) const {
    return fetch_(manifest, chunkIds, priority);
  }

  // `destinations` has one entry per ID, each room for the chunk's uncompressed size.
  Futures Place(const ReleaseManifest* manifest, const std::vector<uint64_t>& chunkIds, uint8_t priority,
                const std::vector<uint8_t*>& destinations) const;

 private:
  Fetch fetch_;
  Placer place_;
};

}  // namespace Vell
