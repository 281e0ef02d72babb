// PatchPlanner: turns what an install's patch database says is on disk and what a release
// manifest says should be there into a PatchPlan (PatchPlan.h).
//
// CreatePlan selects the target files (those of the install tags), the files to write
// (those that also match the update tags and whose stage is at most maxStage, ordered by
// stage), the database files to delete (no target, or a target of the other kind:
// regular file against symbolic link) and the directories that only they used. It then
// simulates the executor's order (deletions, then files in order, slices in ascending
// offset, every slice's chunks read before it is written) and keeps, at every step, where
// each chunk has a copy: existing copies that nothing has overwritten yet and the copies
// that earlier slices placed. Each chunk of a slice is copied from the best such place
// (in the same file, lowest offset first; else the file with the lowest path ID), or
// downloaded when no copy ever existed, or taken from the chunk cache when its copies are
// gone or its download has not been placed yet. Chunks already in place are not written.
//
// Planning reads only the database and the manifest: it opens no file, downloads nothing,
// writes nothing and logs nothing, and trusts the database (checking it against the disk
// is the verification's job). The same inputs always give the same plan. Time and
// memory are close to linear in the number of files and chunks.
//
// Threads: CreatePlan runs on the calling thread. It reads the database through its
// enumerations (the database serialises its own statements) and the manifest read-only.
// The returned plan points into the manifest, which must outlive it.
#pragma once

#include <xxhash.h>

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/MaybeType.h"
#include "patching/engine/ChunkLocationTable.h"
#include "patching/engine/PatchPlan.h"
#include "patching/formats/KeyBuckets.h"
#include "patching/formats/PatchDatabase.h"
#include "patching/formats/ReleaseManifest.h"
#include "patching/progress/PatchLogger.h"

namespace Vell {

class PatchPlanner {
 public:
  struct Options {
    // The most bytes one slice may cover; 0: no limit.
    uint64_t sliceSize = 64ull << 20;
    // Files of a higher stage are not written.
    uint8_t maxStage = 255;
  };

  // A chunk row of an existing file. The size lets a chunk found in place be passed over
  // without looking it up in the manifest.
  struct ExistingChunk {
    uint64_t offset = 0;
    uint64_t chunkId = 0;
    uint32_t size = 0;
  };

  // A database file that a target of the same kind replaces or keeps.
  struct ExistingFile {
    uint64_t size = 0;
    std::vector<ExistingChunk> chunks;  // ascending offset
    std::string symlinkTarget;  // empty for a regular file
    bool executable = false;  // bit 0 of the row's permissions
  };

  // Plans the update of the install that `database` describes to `manifest` (both
  // non-null; read only during the call) for `installTags`, writing only the files of
  // `updateTags` (a subset of the install tags; tag names the manifest does not know
  // count as no tag). Success with a null plan: the install already matches. Failures:
  // InvalidArgument for update tags outside the install tags and for a chunk larger than
  // a non-zero slice size, code 0 for two files of one path, CorruptData for a file chunk
  // the manifest does not list, and the database's failures, each with its context.
  static MaybeType<Failure, std::unique_ptr<PatchPlan>> CreatePlan(
      const Options& options, const PatchLogger& logger, PatchDatabase* database,
      const ReleaseManifest* manifest, const std::set<std::string>& installTags,
      const std::set<std::string>& updateTags);

  PatchPlanner(const PatchPlanner&) = delete;
  PatchPlanner& operator=(const PatchPlanner&) = delete;
  ~PatchPlanner();

 private:
  using ChunkList = std::vector<std::pair<const ManifestChunk*, uint64_t>>;  // chunk, offset

  PatchPlanner(const Options& options, const PatchLogger& logger, PatchDatabase* database,
               const ReleaseManifest* manifest, const std::set<std::string>& installTags,
               const std::set<std::string>& updateTags);

  MaybeType<Failure, std::unique_ptr<PatchPlan>> GeneratePlan();
  MaybeType<Failure, std::vector<ReleaseManifest::FileIndexEntry>> FindTargetFiles();
  void RecordDirectories(uint64_t directoryId);
  MaybeType<Failure, void> FindSourceFiles(PatchPlan& plan);
  MaybeType<Failure, void> FindExistingChunks();
  // The no-work value (the empty Failure) when the file needs nothing.
  MaybeType<Failure, PatchPlan::FilePlan> PlanSlices(PatchPlan& plan,
                                                     const ReleaseManifest::FileIndexEntry& target);
  MaybeType<Failure, ChunkList> FindChunksToWrite(const ManifestFile* file,
                                                  const ExistingFile* existing) const;
  PatchPlan::Slice MakeSlice(PatchPlan& plan, uint64_t pathId, const ExistingFile* existing,
                             const ChunkList& chunks, size_t first, size_t last, uint64_t start,
                             uint64_t end);
  void AddChunkSource(PatchPlan& plan, uint64_t pathId, PatchPlan::Slice& slice,
                      const ManifestChunk* chunk);
  void AddChunkLocation(uint64_t chunkId, uint64_t pathId, uint64_t offset);
  void RemoveChunkLocation(uint64_t chunkId, uint64_t pathId, uint64_t offset);

  // A chunk row of the database, sorted by chunk ID for the look-ups of the simulation.
  struct ExistingLocation {
    uint64_t chunkId = 0;
    uint64_t pathId = 0;
    uint64_t offset = 0;
    bool deleted = false;  // a row of a file the plan deletes: the ID existed, no copy
    bool gone = false;  // a copy that the simulation has overwritten or cut off
  };
  using ExistingRange = std::pair<ExistingLocation*, ExistingLocation*>;
  void IndexExistingLocations(uint64_t differing, size_t rows);
  // The rows of `chunkId`: those of kept files first, by path ID and offset, then those
  // of deleted files.
  ExistingRange FindExisting(uint64_t chunkId);
  // The best copy among the rows that are not gone, or null.
  const ExistingLocation* BestExisting(ExistingRange range, uint64_t pathId) const;

  struct HashStateFree {
    void operator()(XXH64_state_t* state) const { XXH64_freeState(state); }
  };

  Options options_;
  PatchLogger logger_;
  PatchDatabase* database_;
  const ReleaseManifest* manifest_;
  std::set<std::string> installTags_;
  std::set<std::string> updateTags_;
  std::unique_ptr<XXH64_state_t, HashStateFree> hashState_;
  // Keyed by path ID, which is a hash already; only looked up, never walked in order.
  std::unordered_map<uint64_t, const ManifestFile*> targetFiles_;
  std::unordered_set<uint64_t> targetDirectories_;
  std::unordered_map<uint64_t, ExistingFile> existingFiles_;
  // The database's chunk rows, sorted once: what the install holds before the plan runs.
  // Every chunk ID of the database is here, so it also answers whether a copy existed.
  std::vector<ExistingLocation> existingLocations_;
  BucketDirectory existingDirectory_;
  std::vector<uint64_t> deletedChunkIds_;  // the rows of deleted files
  // The copies the plan's slices place, and the scheduled and cached chunks as flags:
  // only chunks the plan writes get an entry, so the table stays small.
  ChunkLocationTable chunks_;
};

}  // namespace Vell
