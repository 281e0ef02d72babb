// PatchPlan: what an update does to an install, as the planner (PatchPlanner.h) made it
// from the install's patch database and a release manifest.
//
// The executor first deletes `deletedFiles` (by path ID) and `deletedDirectories` (in
// list order, each only when empty), then writes `files` one after another, each file's
// slices in ascending offset. A slice is a run of chunks that lie back to back in the
// target file; the executor reads every chunk of a slice before it writes the slice, so a
// source may lie in the region that the same slice overwrites. A chunk comes from the
// slice's `sources` entry its ChunkRef names, or, without one, from the chunk cache when
// an earlier step cached it and otherwise from its download. `downloadChunks` lists each
// chunk to download once, in the order the plan first needs it; `cachedChunks` names the
// chunks to keep in the chunk cache when they are downloaded or placed, and before their
// old copies are overwritten, truncated or deleted.
//
// Ownership and threads: the plan owns its vectors and sets; the manifest file and chunk
// pointers point into the release manifest it was made from, which must outlive it. The
// executor treats a plan as read-only; a plan is a plain value without locking.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/MaybeType.h"
#include "patching/formats/ReleaseManifest.h"

namespace Vell {

// Removes a file (or, with `isFolder`, an empty folder) at the install-relative `path` from
// the install folder, for the executor and the repairs, where the rule allows it, judged
// on the very folders the removal goes through (patching/engine/InstallFolderClaim.h):
// true when it went or nothing was there; false when it stays where it is, and only its
// rows go; a failure when the removal failed. Empty: the file system's Delete removes
// every one.
using RemovalGuard = std::function<MaybeType<Failure, bool>(const std::string& path, bool isFolder)>;

// Renames the copy `copy` of an install's file over that file (`path`; both full paths in
// one folder) where the rule allows its removal, judged and renamed in the very folder
// that holds both: true when the copy took the file's place; false when the file stays
// (so does the copy); a failure when the rename failed. Empty: the file system's Rename
// puts every copy in place.
using ReplacementGuard = std::function<MaybeType<Failure, bool>(const std::string& copy, const std::string& path)>;

struct PatchPlan {
  // The ChunkRef source index of a chunk without an existing copy to read.
  static constexpr uint32_t kNoSource = 0xFFFFFFFFu;

  // Where a copy of a chunk lies: a file of the install (the one being written or any
  // other) and the byte offset of the copy in it.
  struct ChunkLocation {
    uint64_t pathId = 0;
    uint64_t offset = 0;

    bool operator==(const ChunkLocation&) const = default;
  };

  struct ChunkRef {
    const ManifestChunk* chunk = nullptr;  // not owned
    uint32_t sourceIndex = kNoSource;  // into the slice's sources
  };

  struct Slice {
    uint64_t offset = 0;  // of the first byte the slice covers in the target file
    uint64_t size = 0;  // the sum of its chunks' uncompressed sizes
    std::vector<ChunkRef> chunks;  // in file order, back to back from `offset`
    std::vector<ChunkLocation> sources;  // one per chunk copied from an existing copy
  };

  struct FilePlan {
    uint64_t pathId = 0;
    const ManifestFile* file = nullptr;  // not owned
    // Disjoint, in ascending offset. Empty: only the length, the permission flag or the
    // link is to be set, or an empty file or a link is to be created.
    std::vector<Slice> slices;
    // The file is never written where it lies (a program may be running from it): its
    // new bytes are made in a copy beside it that is then renamed over it
    // (PatchExecutor.h). The slices are the same as for a file written in place.
    bool replaceWhole = false;
  };

  std::vector<uint64_t> deletedFiles;  // path IDs, by ascending path text
  std::vector<std::string> deletedDirectories;  // install-relative, ascending byte order
  std::vector<FilePlan> files;  // in target order: ascending stage, then manifest order
  std::vector<uint64_t> downloadChunks;  // each once, in order of first need
  std::unordered_set<uint64_t> cachedChunks;

  // The bytes the plan writes into the install's files: the sum of its slices.
  uint64_t BytesWritten() const {
    uint64_t bytes = 0;
    for (const FilePlan& file : files) {
      for (const Slice& slice : file.slices) bytes += slice.size;
    }
    return bytes;
  }
};

}  // namespace Vell
