#include "tools/release/ChunkPipeline.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/Mutex.h"

namespace Vell::Releases {

namespace {

// A cut reads this much of a file ahead at least.
constexpr uint64_t kReadAhead = 256 << 10;

struct CompressionContextDeleter {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
using CompressionContext = std::unique_ptr<ZSTD_CCtx, CompressionContextDeleter>;

// Bytes in memory, whose storage serves again once they are done with.
struct Storage {
  std::unique_ptr<uint8_t[]> bytes;
  uint64_t size = 0;
  uint64_t capacity = 0;

  uint8_t* data() const { return bytes.get(); }
  // Room for `wanted` bytes at least, the bytes held kept.
  void Reserve(uint64_t wanted) {
    if (wanted <= capacity) return;
    const uint64_t larger = std::max(wanted, 2 * capacity);
    std::unique_ptr<uint8_t[]> moved = std::make_unique_for_overwrite<uint8_t[]>(larger);
    if (size != 0) std::memcpy(moved.get(), bytes.get(), size);
    bytes = std::move(moved);
    capacity = larger;
  }
};

// The file being cut, read into the storage of the block being filled: the storage holds
// the file's bytes from the block's first chunk to the furthest byte read. The chunker
// reads the file from its start onward, each read where the last ended; every chunk it
// reports starts where the last ended, and its bytes are here, the very bytes it named,
// so a block takes its chunks as they lie, and only the bytes read past its last chunk
// are copied, into the next block's storage.
class FileWindow {
 public:
  FileWindow(PatchFileSystem& fileSystem, FileHandle handle, const std::string& path, uint64_t size, Storage& storage)
      : fileSystem_(fileSystem), handle_(handle), path_(path), size_(size), storage_(&storage) {
    storage_->size = 0;
  }

  // The chunker's read callback.
  MaybeType<Failure, void> Read(uint8_t* destination, uint64_t offset, uint32_t size) {
    if (offset < cut_ || offset > End()) return ReadFile(destination, offset, size);  // apart from the bytes to cut
    if (offset + size > End()) {
      MaybeType<Failure, void> extended = Extend(offset + size);
      if (extended.Failed()) return extended;
    }
    std::memcpy(destination, storage_->data() + (offset - base_), size);
    return Ok();
  }

  // Takes the chunk [offset, offset + size) into the block; false unless it starts where
  // the last one ended and its bytes were read.
  bool Take(uint64_t offset, uint32_t size) {
    if (offset != cut_ || size > End() - cut_) return false;
    cut_ += size;
    return true;
  }

  // The bytes of the chunks the block has taken.
  uint64_t Taken() const { return cut_ - base_; }

  // Ends the block at its last chunk; the bytes read past it go on in `next`, the storage
  // of the next block, which must have room for them.
  void MoveOn(Storage& next) {
    const uint64_t ahead = End() - cut_;
    if (ahead != 0) std::memcpy(next.data(), storage_->data() + Taken(), ahead);
    next.size = ahead;
    storage_->size = Taken();
    storage_ = &next;
    base_ = cut_;
  }

  // Ends the last block at its last chunk.
  void Finish() { storage_->size = Taken(); }

 private:
  uint64_t End() const { return base_ + storage_->size; }

  MaybeType<Failure, void> ReadFile(uint8_t* destination, uint64_t offset, uint64_t size) {
    MaybeType<Failure, void> read = fileSystem_.Read(handle_, offset, destination, size);
    if (read.Failed()) return read.TakeFailure().AddContext("Cannot read {path}", path_);
    return Ok();
  }

  // Reads on to `end` at least, and kReadAhead past what was read when the file has it.
  MaybeType<Failure, void> Extend(uint64_t end) {
    const uint64_t from = End();
    const uint64_t target = std::max(end, std::min(size_, from + kReadAhead));
    storage_->Reserve(target - base_);
    MaybeType<Failure, void> read = ReadFile(storage_->data() + storage_->size, from, target - from);
    if (read.Failed()) return read;
    storage_->size = target - base_;
    return Ok();
  }

  PatchFileSystem& fileSystem_;
  const FileHandle handle_;
  const std::string& path_;
  const uint64_t size_;
  Storage* storage_;
  uint64_t base_ = 0;  // the file offset of the storage's first byte: the block's first chunk
  uint64_t cut_ = 0;   // the end of the chunks taken
};

// Whole chunks of one file in a row: cut, then compressed, then taken by the caller.
struct Block {
  uint32_t file = 0;
  uint64_t sequence = 0;  // among its file's blocks
  uint64_t bytes = 0;     // uncompressed, counted in flight until the block is taken
  Storage data;           // the chunks' bytes back to back; let go once compressed
  struct Piece {
    uint64_t id;
    uint32_t size;
  };
  std::vector<Piece> pieces;
  // Made by the worker that compresses the block, read by the caller once `compressed`
  // (under the pipeline's lock) says so: the chunks, each compressed into `frames`.
  Storage frames;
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
        if (Cancelled()) return Failure(kCutInterrupted);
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
          Keep(spareFrames_, std::move(block->frames));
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
  };

  bool Cancelled() const { return options_.cancel != nullptr && options_.cancel->IsCancelled(); }

  void Work() {
    Worker worker{PatchChunker(PatchChunker::Options(), options_.parameters), CompressionContext(ZSTD_createCCtx())};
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
    waitingBytes_ -= block->bytes;
    return block;
  }

  // A cut may go on while the blocks in flight leave room (always for the file the caller
  // takes next) and the blocks waiting to be compressed are no more than a block a
  // worker: cutting is quicker than compressing, and a cut that ran ahead would only
  // fill memory.
  bool MayCutOn(uint32_t f) const REQUIRES(mutex_) {
    return (inFlight_ <= options_.maxBytesInFlight || front_ == f) &&
           waitingBytes_ <= uint64_t{options_.threads} * options_.blockBytes;
  }

  void Cut(Worker& worker, uint32_t f) {
    const CutFile& file = files_[f];
    std::optional<Failure> failure;
    if (file.size != 0 && Cancelled()) {
      failure = Failure(kCutInterrupted);
    } else if (file.size != 0) {
      MaybeType<Failure, FileHandle> opened = fileSystem_.OpenForReading(file.path);
      if (opened.Failed()) {
        failure = opened.TakeFailure().AddContext("Cannot read {path}", file.path);
      } else {
        // The most a block's storage holds: its chunks (blockBytes and a chunk at most),
        // what the chunker has read past them (a chunk at most) and the read ahead.
        const uint64_t room = options_.blockBytes + 2 * uint64_t{options_.parameters.maximumSize} + kReadAhead;
        uint64_t sequence = 0;
        std::unique_ptr<Block> block = NewBlock(f, sequence, std::min(room, file.size));
        FileWindow window(fileSystem_, *opened, file.path, file.size, block->data);
        MaybeType<Failure, void> cut = worker.chunker.Chunk(
            file.size, 0,
            [&window](uint8_t* destination, uint64_t offset, uint32_t size) {
              return window.Read(destination, offset, size);
            },
            [&](uint64_t id, uint64_t offset, uint32_t size) -> MaybeType<Failure, void> {
              if (Cancelled()) return Failure(kCutInterrupted);
              if (!window.Take(offset, size)) {
                return Failure("Cannot cut {path}: the chunk at {offset} is not where the last one ended", file.path,
                               offset);
              }
              block->pieces.push_back({id, size});
              if (window.Taken() < options_.blockBytes) return Ok();
              std::unique_ptr<Block> next = NewBlock(f, ++sequence, std::min(room, file.size - (offset + size)));
              window.MoveOn(next->data);
              Hand(std::exchange(block, std::move(next)));
              return WaitForRoom(worker, f);
            });
        fileSystem_.Close(*opened);
        if (cut.Failed()) {
          failure = cut.TakeFailure();
        } else if (!block->pieces.empty()) {
          window.Finish();
          Hand(std::move(block));
        }
      }
    }
    MutexLock hold(mutex_);
    states_[f].cut = true;
    states_[f].failure = std::move(failure);
    ready_.NotifyOne();
  }

  // Keeps `storage` for a use to come, a storage a worker at most.
  void Keep(std::vector<Storage>& spare, Storage storage) REQUIRES(mutex_) {
    if (spare.size() >= options_.threads || storage.capacity == 0) return;
    storage.size = 0;
    spare.push_back(std::move(storage));
  }

  // An empty storage of `capacity` bytes at least: one kept for a block's bytes (or for
  // its frames), when there is one.
  Storage Reuse(bool frames, uint64_t capacity) {
    Storage storage;
    {
      MutexLock hold(mutex_);
      std::vector<Storage>& spare = frames ? spareFrames_ : spareData_;
      if (!spare.empty()) {
        storage = std::move(spare.back());
        spare.pop_back();
      }
    }
    storage.Reserve(capacity);
    return storage;
  }

  // An empty block whose storage holds `capacity` bytes at least.
  std::unique_ptr<Block> NewBlock(uint32_t file, uint64_t sequence, uint64_t capacity) {
    auto block = std::make_unique<Block>();
    block->file = file;
    block->sequence = sequence;
    block->data = Reuse(false, capacity);
    return block;
  }

  // Puts a cut block among those waiting to be compressed and counts it in flight.
  void Hand(std::unique_ptr<Block> block) {
    block->bytes = block->data.size;
    MutexLock hold(mutex_);
    inFlight_ += block->bytes;
    waitingBytes_ += block->bytes;
    waiting_.emplace(std::make_pair(block->file, block->sequence), block.get());
    states_[block->file].blocks.push_back(std::move(block));
    work_.NotifyOne();  // whoever wakes takes a waiting block
  }

  // Returns once the cut of file `f` may go on (MayCutOn), compressing waiting blocks,
  // the earliest first, until it may. Fails once the run has stopped.
  MaybeType<Failure, void> WaitForRoom(Worker& worker, uint32_t f) {
    for (;;) {
      Block* block = nullptr;
      {
        MutexLock hold(mutex_);
        work_.Wait(mutex_, [&]() REQUIRES(mutex_) { return stopped_ || MayCutOn(f) || !waiting_.empty(); });
        if (stopped_) return Failure("The release was stopped");
        if (MayCutOn(f)) return Ok();
        block = TakeWaiting();
      }
      Compress(worker, *block);
    }
  }

  void Compress(Worker& worker, Block& block) {
    uint64_t bound = 0;
    for (const Block::Piece& piece : block.pieces) bound += ZSTD_compressBound(piece.size);
    block.frames = Reuse(true, bound);
    block.chunks.reserve(block.pieces.size());
    const uint8_t* data = block.data.data();
    for (const Block::Piece& piece : block.pieces) {
      uint8_t* frame = block.frames.data() + block.frames.size;
      const size_t made = ZSTD_compressCCtx(worker.context.get(), frame, bound - block.frames.size, data, piece.size,
                                            options_.compressionLevel);
      if (ZSTD_isError(made)) {
        block.failure = Failure("Cannot compress a chunk of {path}: {error}", files_[block.file].path,
                                ZSTD_getErrorName(made));
        break;
      }
      block.chunks.push_back({piece.id, piece.size, std::string_view(reinterpret_cast<const char*>(frame), made)});
      block.frames.size += made;
      data += piece.size;
    }
    std::vector<Block::Piece>().swap(block.pieces);
    MutexLock hold(mutex_);
    Keep(spareData_, std::move(block.data));
    block.data = Storage();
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
  uint64_t waitingBytes_ GUARDED_BY(mutex_) = 0;  // of the blocks in waiting_
  uint32_t nextFile_ GUARDED_BY(mutex_) = 0;  // the next file to cut
  uint32_t front_ GUARDED_BY(mutex_) = 0;     // the file the caller takes
  uint64_t inFlight_ GUARDED_BY(mutex_) = 0;  // bytes of blocks handed on and not yet taken
  // Storage of blocks done with, for blocks to come: of their bytes, and of their frames.
  std::vector<Storage> spareData_ GUARDED_BY(mutex_);
  std::vector<Storage> spareFrames_ GUARDED_BY(mutex_);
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
