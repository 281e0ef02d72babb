// ChunkCache: holds the chunks an update needs again after their only copy is gone (a
// downloaded chunk a later slice repeats, a chunk of a file about to be overwritten).
//
// The chunks go back to back into one temporary file when one can be created, and into
// memory, up to a capacity, when it cannot; the mode is fixed at construction. The
// file's name is deleted as soon as it is open, so that a process killed meanwhile leaves
// nothing behind; closing it at the destruction frees its bytes (a name that could not be
// deleted at once is deleted then). Nothing is ever evicted: the cache grows for the
// length of one update. Each chunk is stored once, with its length, and is read back only
// whole: a read of another length is refused, since it would hand the caller bytes of a
// neighbouring chunk or of nothing. Cached bytes are not hashed again.
//
// The cache has no lock: the plan executor creates, fills, reads and destroys it on its
// own thread. The file system must outlive the cache.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/Failure.h"
#include "base/MaybeType.h"
#include "base/PatchFileSystem.h"
#include "patching/progress/PatchLogger.h"

namespace Vell {

class ChunkCache {
 public:
  struct Options {
    std::string directory;  // for the temporary file; empty: the user's temporary folder
    uint64_t capacity = 134217728;  // bytes held in memory mode; 0: no limit
  };

  // Never fails: when the temporary file cannot be created the cache warns "Error
  // creating chunk cache file" and keeps its chunks in memory.
  ChunkCache(const Options& options, PatchLogger logger, PatchFileSystem* fileSystem);
  ~ChunkCache();
  ChunkCache(const ChunkCache&) = delete;
  ChunkCache& operator=(const ChunkCache&) = delete;

  // Stores `size` bytes under `chunkId`; an ID already held succeeds and changes nothing.
  // In memory mode an add that would pass the capacity fails with "In-memory chunk cache
  // reached maximum size of {capacity} bytes" and changes nothing; in file mode a failed
  // write is returned unchanged and records nothing.
  MaybeType<Failure, void> Add(uint64_t chunkId, const void* data, uint32_t size);
  // Copies the chunk to `destination`. An ID never added fails with code CorruptData and
  // "Chunk not found"; a size other than the one added with code InvalidArgument.
  MaybeType<Failure, void> Read(uint64_t chunkId, void* destination, uint32_t size);

  bool InFileMode() const { return file_.handle != kInvalidFileHandle; }
  // Bytes written to the file, or held in memory.
  uint64_t GetUsed() const { return used_; }
  // The temporary file's name while it has one: empty in memory mode, and in file mode
  // once the name is deleted, right after the file was opened.
  const std::string& GetFilePath() const { return file_.path; }

 private:
  struct FileEntry {
    uint64_t offset;
    uint32_t size;
  };

  std::string directory_;
  uint64_t capacity_;
  PatchLogger logger_;
  PatchFileSystem* fileSystem_;
  PatchFileSystem::TemporaryFile file_;
  uint64_t used_ = 0;
  std::unordered_map<uint64_t, FileEntry> fileIndex_;
  std::unordered_map<uint64_t, std::vector<uint8_t>> memoryIndex_;
};

}  // namespace Vell
