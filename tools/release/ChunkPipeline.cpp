#include "tools/release/ChunkPipeline.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/Mutex.h"

namespace Vell::Releases {

namespace {

// A window reads this much of a file at least, so a cut makes one read a megabyte.
constexpr uint64_t kReadAhead = 1 << 20;

struct CompressionContextDeleter {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
using CompressionContext = std::unique_ptr<ZSTD_CCtx, CompressionContextDeleter>;

// Memory a worker keeps from file to file.
struct Storage {
  std::unique_ptr<uint8_t[]> bytes;
  uint64_t capacity = 0;
};

// The bytes of the file being cut that the chunker has read and not yet cut off as
// chunks: from the start of the next chunk to the furthest byte read, in the worker's
// storage. The chunker reads the file from its start onward, each read where the last
// ended; every chunk it reports starts where the last ended, and its bytes are still
// here, the very bytes it named.
class FileWindow {
 public:
  FileWindow(PatchFileSystem& fileSystem, FileHandle handle, const std::string& path, uint64_t size, Storage& storage)
      : fileSystem_(fileSystem), handle_(handle), path_(path), size_(size), storage_(storage) {}

  // The chunker's read callback.
  MaybeType<Failure, void> Read(uint8_t* destination, uint64_t offset, uint32_t size) {
    if (offset < start_ || offset > end_) return ReadFile(destination, offset, size);  // apart from the cut's bytes
    if (offset + size > end_) {
      MaybeType<Failure, void> extended = Extend(offset + size);
      if (extended.Failed()) return extended;
    }
    std::memcpy(destination, storage_.bytes.get() + head_ + (offset - start_), size);
    return Ok();
  }

  // The bytes of the chunk [offset, offset + size), which the window then lets go of;
  // valid until the next Read. Null when the window does not hold them.
  const uint8_t* Take(uint64_t offset, uint32_t size) {
    if (offset != start_ || size > end_ - start_) return nullptr;
    const uint8_t* bytes = storage_.bytes.get() + head_;
    head_ += size;
    start_ += size;
    return bytes;
  }

 private:
  MaybeType<Failure, void> ReadFile(uint8_t* destination, uint64_t offset, uint64_t size) {
    MaybeType<Failure, void> read = fileSystem_.Read(handle_, offset, destination, size);
    if (read.Failed()) return read.TakeFailure().AddContext("Cannot read {path}", path_);
    return Ok();
  }

  // Reads on to `end` at least (a megabyte more when the file has it).
  MaybeType<Failure, void> Extend(uint64_t end) {
    const uint64_t target = std::max(end, std::min(size_, end_ + kReadAhead));
    const uint64_t held = end_ - start_;
    const uint64_t needed = target - start_;
    if (head_ + needed > storage_.capacity) {
      if (needed > storage_.capacity) {
        const uint64_t capacity = std::max(needed, 2 * storage_.capacity);
        std::unique_ptr<uint8_t[]> larger = std::make_unique_for_overwrite<uint8_t[]>(capacity);
        if (held != 0) std::memcpy(larger.get(), storage_.bytes.get() + head_, held);
        storage_.bytes = std::move(larger);
        storage_.capacity = capacity;
      } else if (held != 0) {
        std::memmove(storage_.bytes.get(), storage_.bytes.get() + head_, held);
      }
      head_ = 0;
    }
    MaybeType<Failure, void> read = ReadFile(storage_.bytes.get() + head_ + held, end_, target - end_);
    if (read.Failed()) return read;
    end_ = target;
    return Ok();
  }

  PatchFileSystem& fileSystem_;
  const FileHandle handle_;
  const std::string& path_;
  const uint64_t size_;
  Storage& storage_;
  uint64_t head_ = 0;   // where the byte at start_ lies in the storage
  uint64_t start_ = 0;  // the file's bytes held: [start_, end_)
  uint64_t end_ = 0;
};

// Whole chunks of one file in a row: cut, then compressed, then taken by the caller.
struct Block {
  uint32_t file = 0;
  uint64_t sequence = 0;  // among its file's blocks
  uint64_t bytes = 0;     // uncompressed, counted in flight until the block is taken
  std::string data;       // the chunks' bytes back to back; let go once compressed
  struct Piece {
    uint64_t id;
    uint32_t size;
  };
  std::vector<Piece> pieces;
  // Made by the worker that compresses the block, read by the caller once `compressed`
  // (under the pipeline's lock) says so.
  std::vector<CutChunk> chunks;
  std::optional<Failure> failure;
  bool compressed = false;  // guarded by the pipeline's mutex
};

class Pipeline {
 public:
  Pipeline(PatchFileSystem& fileSystem, const std::vector<CutFile>& files, const CutOptions& options)
      : fileSystem_(fileSystem), files_(files), options_(options), states_(files.size()) {}

  ~Pipeline() {
    {
      MutexLock hold(mutex_);
      stopped_ = true;
      work_.NotifyAll();
    }
    for (std::thread& worker : workers_) worker.join();
  }

  MaybeType<Failure, void> Run(const OnCutChunk& onChunk) {
    for (uint32_t t = 0; t < std::max<uint32_t>(1, options_.threads); ++t) {
      workers_.emplace_back([this] { Work(); });
    }
    for (uint32_t f = 0; f < files_.size(); ++f) {
      {
        MutexLock hold(mutex_);
        front_ = f;
        // A cut of this file may be waiting for room, or the file for its start.
        if (inFlight_ >= options_.maxBytesInFlight) work_.NotifyAll();
      }
      for (;;) {
        std::unique_ptr<Block> block;
        std::optional<Failure> cutFailure;
        {
          MutexLock hold(mutex_);
          FileState& state = states_[f];
          ready_.Wait(mutex_, [&state]() REQUIRES(mutex_) {
            return state.blocks.empty() ? state.cut : state.blocks.front()->compressed;
          });
          if (state.blocks.empty()) {
            cutFailure = std::move(state.failure);
          } else {
            block = std::move(state.blocks.front());
            state.blocks.pop_front();
          }
        }
        if (!block) {
          if (cutFailure) return std::move(*cutFailure);
          break;
        }
        MaybeType<Failure, void> handed = Ok();
        if (block->failure) handed = std::move(*block->failure);
        for (size_t i = 0; i < block->chunks.size() && handed.Succeeded(); ++i) handed = onChunk(f, block->chunks[i]);
        {
          MutexLock hold(mutex_);
          if (inFlight_ >= options_.maxBytesInFlight) work_.NotifyAll();  // room for those waiting for it
          inFlight_ -= block->bytes;
        }
        if (handed.Failed()) return handed;
      }
    }
    return Ok();
  }

 private:
  struct FileState {
    std::deque<std::unique_ptr<Block>> blocks;  // handed on by the cut, not yet taken
    bool cut = false;                           // the cut has ended: every block is in `blocks` or taken
    std::optional<Failure> failure;             // why the cut ended early
  };

  struct Worker {
    PatchChunker chunker;
    CompressionContext context;
    Storage window;
    Storage compressed;  // a chunk compressed, before its copy goes into the block
  };

  void Work() {
    Worker worker{PatchChunker(PatchChunker::Options(), options_.parameters), CompressionContext(ZSTD_createCCtx()), {},
                  {}};
    for (;;) {
      Block* block = nullptr;
      uint32_t file = 0;
      {
        MutexLock hold(mutex_);
        work_.Wait(mutex_, [this]() REQUIRES(mutex_) { return stopped_ || !waiting_.empty() || MayStartFile(); });
        if (stopped_) return;
        if (!waiting_.empty()) {
          block = TakeWaiting();
        } else {
          file = nextFile_++;
        }
      }
      if (block != nullptr) {
        Compress(worker, *block);
      } else {
        Cut(worker, file);
      }
    }
  }

  // A file may be started while the blocks in flight leave room, and the file the caller
  // takes next always.
  bool MayStartFile() const REQUIRES(mutex_) {
    return nextFile_ < files_.size() && (inFlight_ < options_.maxBytesInFlight || nextFile_ == front_);
  }

  // The earliest block waiting to be compressed.
  Block* TakeWaiting() REQUIRES(mutex_) {
    Block* block = waiting_.begin()->second;
    waiting_.erase(waiting_.begin());
    return block;
  }

  void Cut(Worker& worker, uint32_t f) {
    const CutFile& file = files_[f];
    std::optional<Failure> failure;
    if (file.size != 0) {
      MaybeType<Failure, FileHandle> opened = fileSystem_.OpenForReading(file.path);
      if (opened.Failed()) {
        failure = opened.TakeFailure().AddContext("Cannot read {path}", file.path);
      } else {
        FileWindow window(fileSystem_, *opened, file.path, file.size, worker.window);
        uint64_t sequence = 0;
        // A block's bytes are reserved whole: its last chunk ends blockBytes and a
        // chunk at most after its start, or at the end of the file.
        const uint64_t most = options_.blockBytes + options_.parameters.maximumSize;
        std::unique_ptr<Block> block = NewBlock(f, 0, std::min(most, file.size));
        MaybeType<Failure, void> cut = worker.chunker.Chunk(
            file.size, 0,
            [&window](uint8_t* destination, uint64_t offset, uint32_t size) {
              return window.Read(destination, offset, size);
            },
            [&](uint64_t id, uint64_t offset, uint32_t size) -> MaybeType<Failure, void> {
              const uint8_t* bytes = window.Take(offset, size);
              if (bytes == nullptr) {
                return Failure("Cannot cut {path}: the chunk at {offset} is not where the last one ended", file.path,
                               offset);
              }
              block->data.append(reinterpret_cast<const char*>(bytes), size);
              block->pieces.push_back({id, size});
              if (block->data.size() < options_.blockBytes) return Ok();
              Hand(std::exchange(block, NewBlock(f, ++sequence, std::min(most, file.size - (offset + size)))));
              return WaitForRoom(worker, f);
            });
        fileSystem_.Close(*opened);
        if (cut.Failed()) {
          failure = cut.TakeFailure();
        } else if (!block->pieces.empty()) {
          Hand(std::move(block));
        }
      }
    }
    MutexLock hold(mutex_);
    states_[f].cut = true;
    states_[f].failure = std::move(failure);
    ready_.NotifyOne();
  }

  // An empty block for `bytes` bytes, in the storage of one compressed earlier when there is one.
  std::unique_ptr<Block> NewBlock(uint32_t file, uint64_t sequence, uint64_t bytes) {
    auto block = std::make_unique<Block>();
    block->file = file;
    block->sequence = sequence;
    {
      MutexLock hold(mutex_);
      if (!spare_.empty()) {
        block->data = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    block->data.reserve(bytes);
    return block;
  }

  // Puts a cut block among those waiting to be compressed and counts it in flight.
  void Hand(std::unique_ptr<Block> block) {
    block->bytes = block->data.size();
    MutexLock hold(mutex_);
    inFlight_ += block->bytes;
    waiting_.emplace(std::make_pair(block->file, block->sequence), block.get());
    states_[block->file].blocks.push_back(std::move(block));
    work_.NotifyOne();  // whoever wakes takes a waiting block
  }

  // Returns once the blocks in flight leave room, compressing waiting blocks meanwhile;
  // at once for the file the caller takes, with no block waiting. Fails once the run has
  // stopped.
  MaybeType<Failure, void> WaitForRoom(Worker& worker, uint32_t f) {
    for (;;) {
      Block* block = nullptr;
      {
        MutexLock hold(mutex_);
        work_.Wait(mutex_, [&]() REQUIRES(mutex_) {
          return stopped_ || inFlight_ <= options_.maxBytesInFlight || !waiting_.empty() || front_ == f;
        });
        if (stopped_) return Failure("The release was stopped");
        if (inFlight_ <= options_.maxBytesInFlight || waiting_.empty()) return Ok();
        block = TakeWaiting();
      }
      Compress(worker, *block);
    }
  }

  void Compress(Worker& worker, Block& block) {
    const uint8_t* data = reinterpret_cast<const uint8_t*>(block.data.data());
    block.chunks.reserve(block.pieces.size());
    for (const Block::Piece& piece : block.pieces) {
      const uint64_t bound = ZSTD_compressBound(piece.size);
      if (worker.compressed.capacity < bound) {
        worker.compressed.bytes = std::make_unique_for_overwrite<uint8_t[]>(bound);
        worker.compressed.capacity = bound;
      }
      const size_t made = ZSTD_compressCCtx(worker.context.get(), worker.compressed.bytes.get(), bound, data,
                                            piece.size, options_.compressionLevel);
      if (ZSTD_isError(made)) {
        block.failure = Failure("Cannot compress a chunk of {path}: {error}", files_[block.file].path,
                                ZSTD_getErrorName(made));
        break;
      }
      CutChunk chunk;
      chunk.id = piece.id;
      chunk.uncompressedSize = piece.size;
      chunk.compressed.assign(reinterpret_cast<const char*>(worker.compressed.bytes.get()), made);
      block.chunks.push_back(std::move(chunk));
      data += piece.size;
    }
    std::vector<Block::Piece>().swap(block.pieces);
    MutexLock hold(mutex_);
    // The block's bytes serve a block to come; as many as the workers fill at once are kept.
    if (spare_.size() < 2 * workers_.size()) {
      block.data.clear();
      spare_.push_back(std::move(block.data));
    }
    std::string().swap(block.data);
    block.compressed = true;
    ready_.NotifyOne();
  }

  PatchFileSystem& fileSystem_;
  const std::vector<CutFile>& files_;
  const CutOptions& options_;
  std::vector<std::thread> workers_;  // the caller's thread only

  Mutex mutex_;
  // Workers wait on work_ (a block to compress, room, their file taken next, the stop);
  // the caller on ready_ (a block compressed, a cut ended).
  ConditionVariable work_;
  ConditionVariable ready_;
  bool stopped_ GUARDED_BY(mutex_) = false;
  std::vector<FileState> states_ GUARDED_BY(mutex_);
  // Blocks to compress by (file, sequence): the first is the one the caller needs soonest.
  std::map<std::pair<uint32_t, uint64_t>, Block*> waiting_ GUARDED_BY(mutex_);
  uint32_t nextFile_ GUARDED_BY(mutex_) = 0;  // the next file to cut
  uint32_t front_ GUARDED_BY(mutex_) = 0;     // the file the caller takes
  uint64_t inFlight_ GUARDED_BY(mutex_) = 0;  // bytes of blocks handed on and not yet taken
  std::vector<std::string> spare_ GUARDED_BY(mutex_);  // storage of compressed blocks, for blocks to come
};

}  // namespace

MaybeType<Failure, void> CutFiles(PatchFileSystem& fileSystem, const std::vector<CutFile>& files,
                                  const CutOptions& options, const OnCutChunk& onChunk) {
  MaybeType<Failure, void> valid = PatchChunker::CheckParameters(options.parameters);
  if (valid.Failed()) return valid;
  Pipeline pipeline(fileSystem, files, options);
  return pipeline.Run(onChunk);
}

}  // namespace Vell::Releases
