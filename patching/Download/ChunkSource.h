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
// Each returned future is the caller's alone: ResultFuture::Get moves the result out.
// Sources may be called from any thread; what the futures' continuations run on is the
// source's business (its worker or service thread, or the calling thread for results
// known at once).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/Promise.h"
#include "patching/formats/ReleaseManifest.h"

namespace Vell {

using ChunkSource = std::function<std::vector<ResultFuture<std::string>>(
    const ReleaseManifest* manifest, const std::vector<uint64_t>& chunkIds, uint8_t priority)>;

}  // namespace Vell
