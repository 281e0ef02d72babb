/*
 * Computes a plan of deletions, slices, copies and downloads by simulating the update in memory.
 * Target files and directories are collected first, then the database's files and chunk rows are
 * sorted against them, and finally each target is cut into slices. Existing copies live in a
 * sorted index whose rows are marked as they are lost, while copies placed by the plan live in a
 * separate table; both are consulted for every source. This state changes with each slice planned,
 * so files and slices must be handled in the order in which they will be executed.
 */
#include "patching/engine/PatchPlanner.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "patching/progress/PatchErrors.h"

namespace Vell {

namespace {

// An absent string and an empty one both become an empty view, so a manifest entry without a
// symlink target compares equal to a database row whose symlink text is empty.
std::string_view View(const flatbuffers::String* text) {
  return text == nullptr ? std::string_view() : std::string_view(text->data(), text->size());
}

// The seed must stay 0, like the reset in RecordDirectories: FindSourceFiles looks these one-shot
// hashes up among digests made there by streaming, and the two agree only for the same seed and
// the same bytes.
uint64_t HashText(std::string_view text) { return XXH64(text.data(), text.size(), 0); }

// The first existing chunk at or after `offset`.
std::vector<PatchPlanner::ExistingChunk>::const_iterator ExistingChunkAt(
    const std::vector<PatchPlanner::ExistingChunk>& chunks, uint64_t offset) {
  // Needs ascending offsets. With chunks at 0, 100 and 250, asking for 100 gives the second,
  // asking for 101 gives the third, and asking for 251 gives the end.
  return std::lower_bound(chunks.begin(), chunks.end(), offset,
                          [](const PatchPlanner::ExistingChunk& chunk, uint64_t value) {
                            return chunk.offset < value;
                          });
}

}  // namespace

PatchPlanner::PatchPlanner(const Options& options, const PatchLogger& logger,
                           PatchDatabase* database, const ReleaseManifest* manifest,
                           const std::set<std::string>& installTags,
                           const std::set<std::string>& updateTags)
    : options_(options),
      logger_(logger),
      database_(database),
      manifest_(manifest),
      installTags_(installTags),
      updateTags_(updateTags),
      hashState_(XXH64_createState()),
      chunks_(1024) {}

PatchPlanner::~PatchPlanner() = default;

MaybeType<Failure, std::unique_ptr<PatchPlan>> PatchPlanner::CreatePlan(
    const Options& options, const PatchLogger& logger, PatchDatabase* database,
    const ReleaseManifest* manifest, const std::set<std::string>& installTags,
    const std::set<std::string>& updateTags) {
  // One planner serves one plan: its indexes are altered by the simulation and are not reset, so a
  // second run on the same object would start from the wrong state.
  PatchPlanner planner(options, logger, database, manifest, installTags, updateTags);
  return planner.GeneratePlan();
}

MaybeType<Failure, std::unique_ptr<PatchPlan>> PatchPlanner::GeneratePlan() {
  auto plan = std::make_unique<PatchPlan>();

  // The order of these steps matters. FindSourceFiles compares the database with the targets
  // recorded here, and FindExistingChunks assigns rows to the files that FindSourceFiles kept.
  MaybeType<Failure, std::vector<ReleaseManifest::FileIndexEntry>> targets = FindTargetFiles();
  if (targets.Failed()) return targets.TakeFailure().AddContext("Error finding target files");

  MaybeType<Failure, void> sources = FindSourceFiles(*plan);
  if (sources.Succeeded()) sources = FindExistingChunks();
  if (sources.Failed()) return sources.TakeFailure().AddContext("Error finding source files");

  for (const ReleaseManifest::FileIndexEntry& target : targets.GetValue()) {
    MaybeType<Failure, PatchPlan::FilePlan> filePlan = PlanSlices(*plan, target);
    if (filePlan.Succeeded()) {
      // Files are planned one after another in stage order, because each one sees the copies that
      // the files before it placed or destroyed.
      plan->files.push_back(filePlan.TakeValue());
      continue;
    }
    Failure failure = filePlan.TakeFailure();
    if (!failure.HasMessage()) continue;  // nothing to do for this file
    return failure.AddContext("Error generating plan for file {path}",
                              std::string(View(target.file->name())));
  }

  if (plan->deletedFiles.empty() && plan->deletedDirectories.empty() && plan->files.empty()) {
    return std::unique_ptr<PatchPlan>();
  }
  return plan;
}

MaybeType<Failure, std::vector<ReleaseManifest::FileIndexEntry>> PatchPlanner::FindTargetFiles() {
  const uint64_t installMask = manifest_->GetTagMask(installTags_);
  const uint64_t updateMask = manifest_->GetTagMask(updateTags_);
  // Any update bit outside the install mask is an error. Install 0b011 with update 0b010 leaves 0
  // and passes; update 0b110 leaves 0b100 and fails.
  if ((updateMask & ~installMask) != 0) {
    return Failure(PatchErrors::InvalidArgument, "Update tags must be a subset of install tags");
  }

  std::vector<ReleaseManifest::FileIndexEntry> targets;
  targetFiles_.reserve(manifest_->GetFileIndex().size());
  existingFiles_.reserve(manifest_->GetFileIndex().size());
  for (const ManifestFile* file : manifest_->GetFiles()) {
    if (!ReleaseManifest::FileMatchesTags(file, installMask)) continue;
    const uint64_t pathId = manifest_->ComputePathId(file, hashState_.get());
    // Every file of the install tags is recorded, even one that will not be written. Otherwise
    // FindSourceFiles would take its database row for a leftover and delete it.
    if (!targetFiles_.emplace(pathId, file).second) {
      return Failure("Target file {fileId@hex} conflicts with another file for path {path}",
                     file->id(), manifest_->GetFilePath(file));
    }
    // A file held back by its tags or its stage stays in the target map, so its present copy is
    // kept and can still serve as a source.
    if (ReleaseManifest::FileMatchesTags(file, updateMask) && file->stage() <= options_.maxStage) {
      targets.push_back({file->id(), file});
    }
    RecordDirectories(file->directory_id());
  }
  // The sort has to be stable: files of one stage keep the manifest's order, which makes the plan,
  // and with it the choice of sources, repeatable.
  std::stable_sort(targets.begin(), targets.end(),
                   [](const ReleaseManifest::FileIndexEntry& a, const ReleaseManifest::FileIndexEntry& b) {
                     return a.file->stage() < b.file->stage();
                   });
  return targets;
}

void PatchPlanner::RecordDirectories(uint64_t directoryId) {
  // A directory already recorded has had its ancestors recorded with it.
  while (directoryId != 0) {
    const ManifestDirectory* directory = manifest_->FindDirectory(directoryId);
    if (directory == nullptr) return;
    // The hash state is shared with the path ID computations, so it is cleared before each
    // directory; otherwise the digest would depend on what was hashed before.
    XXH64_reset(hashState_.get(), 0);
    manifest_->AppendDirectoryPath(directoryId, hashState_.get());
    if (!targetDirectories_.insert(XXH64_digest(hashState_.get())).second) return;
    directoryId = directory->parent_id();
  }
}

MaybeType<Failure, void> PatchPlanner::FindSourceFiles(PatchPlan& plan) {
  // Path text -> the row's path ID, which is how the executor finds the row again.
  std::map<std::string, uint64_t> deleted;
  MaybeType<Failure, void> listed =
      database_->EnumerateFiles([&](const PatchDatabase::FileRecord& record) -> MaybeType<Failure, void> {
        const auto target = targetFiles_.find(record.pathId);
        if (target == targetFiles_.end()) {
          // The map orders the deletions by path, whatever order the database lists its rows in.
          deleted.emplace(record.path, record.pathId);
          return Ok();
        }
        const bool existingIsLink = !record.symlink.empty();
        const bool targetIsLink = !View(target->second->symlink_target()).empty();
        // A file that turns into a link, or a link into a file, is deleted and planned afresh. It
        // gets no entry among the existing files, so PlanSlices treats it as absent and its chunks
        // count as lost.
        if (existingIsLink != targetIsLink) {
          deleted.emplace(record.path, record.pathId);
          return Ok();
        }
        ExistingFile& existing = existingFiles_[record.pathId];
        const auto* chunkIds = target->second->chunk_ids();
        // The target's chunk count is only an estimate of how many rows the present file has; the
        // vector grows if there are more.
        existing.chunks.reserve(chunkIds == nullptr ? 0 : chunkIds->size());
        existing.size = record.size;
        existing.symlinkTarget = record.symlink;
        existing.executable = (record.permissions & 1u) != 0;
        return Ok();
      });
  if (listed.Failed()) return listed.TakeFailure().AddContext("Error enumerating files");

  std::set<std::string> directories;
  for (const auto& [path, pathId] : deleted) {
    plan.deletedFiles.push_back(pathId);
    // Walks upwards from each deleted file: for "a/b/c.txt" it tries "a/b", then "a". It can stop
    // at the first directory a target uses, since the ancestors of that one were recorded as used
    // too.
    std::string_view directory = path;
    for (;;) {
      const size_t slash = directory.rfind('/');
      if (slash == std::string_view::npos) break;
      directory = directory.substr(0, slash);
      if (targetDirectories_.count(HashText(directory)) != 0) break;
      // A directory met before has had its parents walked already.
      if (!directories.emplace(directory).second) break;
    }
  }
  // The set is in ascending order, so a parent such as "a" comes before "a/b".
  plan.deletedDirectories.assign(directories.begin(), directories.end());
  return Ok();
}

MaybeType<Failure, void> PatchPlanner::FindExistingChunks() {
  uint64_t currentPathId = 0;
  ExistingFile* current = nullptr;
  bool first = true;
  uint64_t firstChunkId = 0;
  uint64_t differing = 0;
  size_t rows = 0;
  MaybeType<Failure, void> listed =
      database_->EnumerateAllChunks([&](const PatchDatabase::ChunkRecord& record) -> MaybeType<Failure, void> {
        // The file is looked up once for each run of rows with the same path ID. The separate flag
        // is needed because 0, the initial value, could itself be a path ID.
        if (first || record.pathId != currentPathId) {
          if (first) firstChunkId = record.chunkId;
          first = false;
          currentPathId = record.pathId;
          const auto found = existingFiles_.find(record.pathId);
          current = found == existingFiles_.end() ? nullptr : &found->second;
        }
        // Collects the bits in which any chunk ID differs from the first one. IDs 0x10, 0x12 and
        // 0x14 give 0x02 | 0x04 = 0x06; bits left at 0 are the same in every row and cannot help
        // to sort them.
        differing |= record.chunkId ^ firstChunkId;
        ++rows;
        if (current != nullptr) {
          // Nothing here sorts these rows, so the enumeration must yield each file's chunks by
          // ascending offset: the binary search in ExistingChunkAt and the cursor in
          // FindChunksToWrite depend on it.
          current->chunks.push_back({record.offset, record.chunkId, record.size});
        } else {
          // Only the ID is kept. It offers no copy, but lets AddChunkSource tell a chunk that the
          // install once held from one it never had.
          deletedChunkIds_.push_back(record.chunkId);
        }
        return Ok();
      });
  if (listed.Failed()) return listed.TakeFailure().AddContext("Error enumerating chunks");
  IndexExistingLocations(differing, rows);
  return Ok();
}

void PatchPlanner::IndexExistingLocations(uint64_t differing, size_t rows) {
  // Rows arrive grouped by file: sorting them by chunk ID in one bucket pass costs far
  // less than millions of look-ups at random places of a table built row by row.
  const auto forEach = [this](auto&& visit) {
    // This walks a hash map, so rows of equal chunk ID arrive in no dependable order; the sort of
    // each run below is what makes the result repeatable.
    for (const auto& [pathId, file] : existingFiles_) {
      for (const ExistingChunk& chunk : file.chunks) visit(ExistingLocation{chunk.chunkId, pathId, chunk.offset, false, false});
    }
    for (const uint64_t chunkId : deletedChunkIds_) visit(ExistingLocation{chunkId, 0, 0, true, false});
  };
  existingDirectory_ = FillSortedByKey(existingLocations_, differing, rows, forEach,
                                       [](const ExistingLocation& row) { return row.chunkId; });
  deletedChunkIds_ = {};
  // A chunk held in several places has its rows ordered for the choice of a copy.
  const auto order = [](const ExistingLocation& a, const ExistingLocation& b) {
    // False sorts before true, which puts rows of kept files ahead of those of deleted ones.
    // FirstKeptAtOrAfter and BestExisting rely on that.
    return std::tie(a.deleted, a.pathId, a.offset) < std::tie(b.deleted, b.pathId, b.offset);
  };
  for (size_t begin = 0; begin < existingLocations_.size();) {
    size_t end = begin + 1;
    while (end < existingLocations_.size() && existingLocations_[end].chunkId == existingLocations_[begin].chunkId) ++end;
    // Only runs of equal IDs need this. For IDs 5, 5, 5, 9 the rows 0 to 2 are sorted and the
    // single row 3 is passed over.
    if (end - begin > 1) std::sort(existingLocations_.begin() + begin, existingLocations_.begin() + end, order);
    begin = end;
  }
}

PatchPlanner::ExistingRange PatchPlanner::FindExisting(uint64_t chunkId) {
  const auto keyOf = [](const ExistingLocation& row) { return row.chunkId; };
  const ExistingLocation* found = existingDirectory_.Find(existingLocations_, chunkId, keyOf);
  // A null range means that the database never listed the chunk. AddChunkSource tests for exactly
  // this, while a range whose rows are all gone is not null.
  if (found == nullptr) return {nullptr, nullptr};
  // The look-up returns a pointer to const; going through the index yields a mutable one, which
  // RemoveChunkLocation needs to mark rows.
  ExistingLocation* begin = existingLocations_.data() + (found - existingLocations_.data());
  ExistingLocation* const bucketEnd = existingLocations_.data() + existingDirectory_.BucketOf(chunkId)[1];
  // Other chunk IDs may share the bucket, so the range ends at the first row with a greater ID,
  // searched for no further than the bucket's end.
  ExistingLocation* const end = std::upper_bound(
      begin, bucketEnd, chunkId, [](uint64_t wanted, const ExistingLocation& row) { return wanted < row.chunkId; });
  return {begin, end};
}

namespace {

// The first row of a kept file at or after (pathId, offset): rows of kept files come
// first in a chunk's range, by path ID and offset.
template <typename Row>
Row* FirstKeptAtOrAfter(Row* begin, Row* end, uint64_t pathId, uint64_t offset) {
  return std::lower_bound(begin, end, std::make_pair(pathId, offset), [](const auto& row, const auto& wanted) {
    // The test for deleted rows keeps the range partitioned: they carry path ID 0 and would
    // otherwise compare as smaller although they stand at the end, which would mislead the binary
    // search.
    return !row.deleted && std::make_pair(row.pathId, row.offset) < wanted;
  });
}

}  // namespace

// With live copies at (path 3, offset 0), (7, 100) and (7, 400), a request for path 7 gets (7,
// 100). Once both copies in 7 are gone it gets (3, 0), the first live row in sort order.
const PatchPlanner::ExistingLocation* PatchPlanner::BestExisting(ExistingRange range, uint64_t pathId) const {
  // The lowest copy in the file itself, else the lowest copy of all.
  for (const ExistingLocation* row = FirstKeptAtOrAfter(range.first, range.second, pathId, 0);
       row != range.second && !row->deleted && row->pathId == pathId; ++row) {
    if (!row->gone) return row;
  }
  for (const ExistingLocation* row = range.first; row != range.second && !row->deleted; ++row) {
    if (!row->gone) return row;
  }
  return nullptr;
}

// Walks the target's chunks with a running offset and lists those that differ from what lies
// there. If the target is A (100 bytes), B (50), C (70) and the file holds A at 0, X at 100 and C
// at 150, only B at 100 is listed.
MaybeType<Failure, PatchPlanner::ChunkList> PatchPlanner::FindChunksToWrite(
    const ManifestFile* file, const ExistingFile* existing) const {
  ChunkList list;
  const auto* chunkIds = file->chunk_ids();
  if (chunkIds == nullptr) return list;
  // Both lists run in ascending offset, so one cursor over the existing chunks finds
  // every chunk that lies in place already.
  auto cursor = existing == nullptr ? std::vector<ExistingChunk>::const_iterator() : existing->chunks.begin();
  uint64_t offset = 0;
  for (const uint64_t chunkId : *chunkIds) {
    if (existing != nullptr) {
      while (cursor != existing->chunks.end() && cursor->offset < offset) ++cursor;
      if (cursor != existing->chunks.end() && cursor->offset == offset && cursor->chunkId == chunkId) {
        offset += cursor->size;  // in place already: the row's size is the chunk's
        continue;
      }
    }
    const ReleaseManifest::ChunkIndexEntry* found = manifest_->FindChunk(chunkId);
    if (found == nullptr) {
      return Failure(PatchErrors::CorruptData, "Chunk {chunkId@hex} is not listed in the manifest",
                     chunkId);
    }
    list.emplace_back(found->chunk, offset);
    offset += found->chunk->uncompressed_size();
  }
  return list;
}

// Groups the chunks to write into contiguous slices within the size limit. As a side effect it
// updates the simulated copies, so it must run once per file and in plan order.
MaybeType<Failure, PatchPlan::FilePlan> PatchPlanner::PlanSlices(
    PatchPlan& plan, const ReleaseManifest::FileIndexEntry& target) {
  const ManifestFile* file = target.file;
  const uint64_t pathId = manifest_->ComputePathId(file, hashState_.get());
  const auto found = existingFiles_.find(pathId);
  const ExistingFile* existing = found == existingFiles_.end() ? nullptr : &found->second;

  MaybeType<Failure, ChunkList> listed = FindChunksToWrite(file, existing);
  if (listed.Failed()) return listed.TakeFailure();
  const ChunkList& list = listed.GetValue();

  PatchPlan::FilePlan filePlan{pathId, file, {}};
  if (list.empty()) {
    // With no chunk to write, the file may still be missing, too long, or differ in its executable
    // flag or link target. It then gets a plan without slices; only a full match is reported as no
    // work.
    if (existing != nullptr && existing->size == file->size() &&
        existing->executable == (file->permissions() != 0) &&
        existing->symlinkTarget == View(file->symlink_target())) {
      return Failure();
    }
  } else {
    const uint64_t sliceSize = options_.sliceSize;
    // No limit is expressed as the largest value, so the same comparison below serves both cases.
    const uint64_t limit = sliceSize == 0 ? std::numeric_limits<uint64_t>::max() : sliceSize;
    uint64_t start = list.front().second;
    uint64_t end = start;
    size_t first = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      const auto& [chunk, offset] = list[i];
      const uint32_t size = chunk->uncompressed_size();
      // Refusing such a chunk here guarantees that each remaining one fits into a fresh slice, so
      // the split below never closes an empty one.
      if (sliceSize != 0 && size > sliceSize) {
        return Failure(PatchErrors::InvalidArgument,
                       "{size}-byte chunk {chunkId@hex} is larger than the slice size of {sliceSize} bytes",
                       size, chunk->id(), sliceSize);
      }
      // A slice ends at a gap, where chunks already lie in place, or when the next chunk would
      // exceed the limit. With a limit of 100 and three 40-byte chunks from offset 0, the third
      // finds 100 - 80 = 20 < 40 and starts a new slice at 80. Subtracting from the limit avoids
      // the overflow that adding the size could cause.
      if (end < offset || limit - (end - start) < size) {
        filePlan.slices.push_back(MakeSlice(plan, pathId, existing, list, first, i, start, end));
        start = end = offset;
        first = i;
      }
      end += size;
    }
    filePlan.slices.push_back(MakeSlice(plan, pathId, existing, list, first, list.size(), start, end));
  }

  // This comes after all slices of the file, so they may still copy from its old tail, whereas
  // files planned later may not.
  if (existing != nullptr && existing->size > file->size()) {
    // The truncation after the last slice cuts these copies off.
    for (auto chunk = ExistingChunkAt(existing->chunks, file->size()); chunk != existing->chunks.end(); ++chunk) {
      RemoveChunkLocation(chunk->chunkId, pathId, chunk->offset);
    }
  }
  return filePlan;
}

// Covers chunks [first, last) of the list and bytes [start, end) of the file. The three steps,
// choosing sources, dropping overwritten copies and adding the new ones, must keep this order.
PatchPlan::Slice PatchPlanner::MakeSlice(PatchPlan& plan, uint64_t pathId, const ExistingFile* existing,
                                         const ChunkList& chunks, size_t first, size_t last,
                                         uint64_t start, uint64_t end) {
  PatchPlan::Slice slice;
  slice.offset = start;
  slice.size = end - start;
  slice.chunks.reserve(last - first);
  // Sources are chosen before the slice's own region loses its old copies: the executor
  // reads every source of a slice before it writes the slice.
  for (size_t i = first; i < last; ++i) AddChunkSource(plan, pathId, slice, chunks[i].first);
  if (existing != nullptr) {
    for (auto chunk = ExistingChunkAt(existing->chunks, start);
         chunk != existing->chunks.end() && chunk->offset < end; ++chunk) {
      RemoveChunkLocation(chunk->chunkId, pathId, chunk->offset);
    }
  }
  // New copies are entered only after all sources of the slice are chosen, so no chunk can name a
  // place in its own slice as its source. A slice has no gaps, so adding up the sizes gives each
  // chunk's offset.
  uint64_t offset = start;
  for (size_t i = first; i < last; ++i) {
    AddChunkLocation(chunks[i].first->id(), pathId, offset);
    offset += chunks[i].first->uncompressed_size();
  }
  return slice;
}

void PatchPlanner::AddChunkSource(PatchPlan& plan, uint64_t pathId, PatchPlan::Slice& slice,
                                  const ManifestChunk* chunk) {
  // The entry starts without a source and stays so for a chunk that is downloaded or cached; only
  // the end of this method fills in an index.
  slice.chunks.push_back({chunk, PatchPlan::kNoSource});
  ChunkLocationTable::Entry& entry = chunks_.Get(chunk->id());
  // Once a chunk is assigned to the cache, later needs are left without a source too, even if a
  // slice has placed a copy since.
  if ((entry.flags & ChunkLocationTable::kCached) != 0) return;
  const ExistingRange existing = FindExisting(chunk->id());
  const ExistingLocation* before = BestExisting(existing, pathId);
  if (before == nullptr && !chunks_.HasLocations(entry)) {
    // A copy that existed but is gone by now, or a download that is planned but not yet
    // placed (a second need in one slice) or already overwritten: the cache keeps it.
    if (existing.first != nullptr || (entry.flags & ChunkLocationTable::kScheduled) != 0) {
      entry.flags |= ChunkLocationTable::kCached;
      plan.cachedChunks.insert(chunk->id());
    } else {
      entry.flags |= ChunkLocationTable::kScheduled;
      plan.downloadChunks.push_back(chunk->id());
    }
    return;
  }
  // The best of the copies that were there before and those that earlier slices placed:
  // one in the file itself first, lowest offset first; else the lowest path ID.
  PatchPlan::ChunkLocation best;
  if (before != nullptr) best = {before->pathId, before->offset};
  if (chunks_.HasLocations(entry)) {
    const PatchPlan::ChunkLocation placed = chunks_.Best(entry, pathId);
    const auto rank = [pathId](const PatchPlan::ChunkLocation& location) {
      // The file itself ranks as 0. When planning path 9, a placed copy at (9, 500) ranks (0, 500)
      // and beats an existing one at (4, 0), which ranks (4, 0).
      return std::make_pair(location.pathId == pathId ? 0 : location.pathId, location.offset);
    };
    if (before == nullptr || rank(placed) < rank(best)) best = placed;
  }
  // The index is taken before the push, so it names the element about to be added.
  slice.chunks.back().sourceIndex = static_cast<uint32_t>(slice.sources.size());
  slice.sources.push_back(best);
}

void PatchPlanner::AddChunkLocation(uint64_t chunkId, uint64_t pathId, uint64_t offset) {
  chunks_.Add(chunks_.Get(chunkId), {pathId, offset});
}

// A copy may be known to the database index, to the table of placed copies, or to neither, so both
// are tried and a miss is ignored.
void PatchPlanner::RemoveChunkLocation(uint64_t chunkId, uint64_t pathId, uint64_t offset) {
  const ExistingRange existing = FindExisting(chunkId);
  ExistingLocation* row = FirstKeptAtOrAfter(existing.first, existing.second, pathId, offset);
  // The row is marked, not erased: the range stays sorted, and AddChunkSource can still see that
  // the chunk once existed and use the cache in place of a download. For an unknown chunk both
  // ends are null and the first test stops the access.
  if (row != existing.second && !row->deleted && row->pathId == pathId && row->offset == offset) row->gone = true;
  // Uses Find where the other methods use Get, so that chunks the plan never writes do not gain an
  // entry merely by being overwritten.
  ChunkLocationTable::Entry* entry = chunks_.Find(chunkId);
  if (entry != nullptr) chunks_.Remove(*entry, {pathId, offset});
}

}  // namespace Vell
