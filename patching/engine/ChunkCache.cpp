/*
 * Stores chunks by ID and finds them again through one of two indexes: file mode maps an ID to an
 * offset and length, memory mode to the bytes themselves. Whether file_ holds a valid handle picks
 * the mode in Add, Read and the destructor, and only the constructor sets it. Both modes share
 * used_, which is the next write offset in the file and the total weighed against the capacity in
 * memory.
 */
#include "patching/engine/ChunkCache.h"

#include <cstring>
#include <utility>

#include "patching/progress/PatchErrors.h"

namespace Vell {

namespace {

Failure WrongLength(uint64_t chunkId, uint32_t cachedSize, uint32_t size) {
  return Failure(PatchErrors::InvalidArgument,
                 "Chunk {chunkId@hex} was cached with {cachedSize} bytes, not {size}", chunkId,
                 cachedSize, size);
}

}  // namespace

ChunkCache::ChunkCache(const Options& options, PatchLogger logger, PatchFileSystem* fileSystem)
    : directory_(options.directory),
      capacity_(options.capacity),
      logger_(std::move(logger)),
      fileSystem_(fileSystem) {
  auto file = fileSystem_->CreateTemporaryFile(directory_);
  if (file.Succeeded()) {
    file_ = file.TakeValue();
    // Only the open handle reaches the file from now on: its name goes at once, so a
    // process that is killed leaves nothing behind in the folder. A name that stays is
    // deleted at the end.
    if (fileSystem_->Delete(file_.path).Succeeded()) file_.path.clear();
  } else {
    logger_.Warn(file.TakeFailure().AddContext("Error creating chunk cache file"));
  }
}

ChunkCache::~ChunkCache() {
  if (InFileMode()) {
    // Closed before the name is deleted, as some platforms refuse to delete an open file.
    fileSystem_->Close(file_.handle);
    if (file_.path.empty()) return;
    auto deleted = fileSystem_->Delete(file_.path);
    if (deleted.Failed()) {
      logger_.Warn(deleted.TakeFailure().AddContext("Couldn't delete cache file {path}", file_.path));
    }
  }
}

MaybeType<Failure, void> ChunkCache::Add(uint64_t chunkId, const void* data, uint32_t size) {
  if (InFileMode()) {
    if (fileIndex_.contains(chunkId)) return Ok();
    // The index entry and used_ follow only a successful write, so after a failed one the next
    // chunk is written at the same offset.
    auto written = fileSystem_->Write(file_.handle, used_, data, size);
    if (written.Failed()) return written;
    fileIndex_.emplace(chunkId, FileEntry{used_, size});
  } else {
    if (memoryIndex_.contains(chunkId)) return Ok();
    // Filling the capacity exactly is allowed: with a capacity of 100 and 60 bytes held, 40 more
    // fit and 41 are refused.
    if (capacity_ != 0 && (used_ + size > capacity_)) {
      return Failure(PatchErrors::Unspecified,
                     "In-memory chunk cache reached maximum size of {capacity} bytes", capacity_);
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    memoryIndex_.emplace(chunkId, std::vector<uint8_t>(bytes, bytes + size));
  }
  used_ += size;
  return Ok();
}

MaybeType<Failure, void> ChunkCache::Read(uint64_t chunkId, void* destination, uint32_t size) {
  if (InFileMode()) {
    const auto found = fileIndex_.find(chunkId);
    if (found == fileIndex_.end()) return Failure(PatchErrors::CorruptData, "Chunk not found");
    if (found->second.size != size) return WrongLength(chunkId, found->second.size, size);
    return fileSystem_->Read(file_.handle, found->second.offset, destination, size);
  }
  const auto found = memoryIndex_.find(chunkId);
  if (found == memoryIndex_.end()) return Failure(PatchErrors::CorruptData, "Chunk not found");
  if (found->second.size() != size) {
    return WrongLength(chunkId, static_cast<uint32_t>(found->second.size()), size);
  }
  // An empty vector may give a null data pointer, which memcpy must not get even for zero bytes.
  if (size != 0) std::memcpy(destination, found->second.data(), size);
  return Ok();
}

}  // namespace Vell
