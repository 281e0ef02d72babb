// How files are cut and compressed side by side (see tools/release/ChunkPipeline.h).
//
// The cut of one file runs on one worker from its first byte to its last, since where a
// chunk ends depends on every byte before it in the file; the files are cut on the
// workers side by side. The worker that cuts a file compresses each chunk as it is cut,
// while its bytes are at hand (ChunkCompressor), and hands the chunks on in blocks of at
// least blockBytes bytes (or the rest of the file). Where other workers would otherwise
// wait, or the file is the one the caller takes next, a block of a file larger than a
// block gathers its chunks' bytes instead and is handed on for any worker to compress,
// the earliest block first, so that the compression of a single large file still spreads
// over every core (its cut and the naming of its chunks stay on one), at most a block a
// worker waiting so. The chunk bytes compressed are kept from the file's reads, never
// read twice.
//
// Memory: the blocks in flight (their frames, in storage of their size, and the bytes of
// blocks waiting to be compressed) are bounded by maxBytesInFlight: a cut that would go
// past it waits (compressing blocks while there are any), and no new file is started
// then, save the file the caller takes next, whose cut waits only for the room its own
// blocks take (the caller frees that as it takes them), never for the others. Besides,
// each worker holds its chunker's buffer (the maximum chunk size), its window on the file
// it cuts (twice the maximum chunk and half a megabyte), the frames of the block it
// compresses (a block and a chunk, compressed) and its compression context.

#include "tools/release/ChunkPipeline.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/Mutex.h"
#include "base/platform/FileImage.h"
#include "tools/release/ReleaseWriter.h"

namespace Vell::Releases {

namespace {

// A cut reads this much of a file ahead at least.
constexpr uint64_t kReadAhead = 256 << 10;

// Bytes in memory.
struct Storage {
  std::unique_ptr<uint8_t[]> bytes;
  uint64_t size = 0;
  uint64_t capacity = 0;

  uint8_t* data() const { return bytes.get(); }
  // Room for `wanted` bytes at least, the bytes held kept; storage that grows grows by a
  // quarter at least.
  void Reserve(uint64_t wanted) {
    if (wanted <= capacity) return;
    const uint64_t larger = capacity == 0 ? wanted : std::max(wanted, capacity + capacity / 4);
    std::unique_ptr<uint8_t[]> moved = std::make_unique_for_overwrite<uint8_t[]>(larger);
    if (size != 0) std::memcpy(moved.get(), bytes.get(), size);
    bytes = std::move(moved);
    capacity = larger;
  }
};

// The file being cut, read into a worker's window: the window holds the file's bytes
// from the first one still needed to the furthest byte read. The chunker reads the file
// from its start onward, each read where the last ended; every chunk it reports starts
// where the last ended, and its bytes are here, the very bytes it named. Bytes before
// the first one still needed (Keep) make room for those read next.
class FileWindow {
 public:
  FileWindow(PatchFileSystem& fileSystem, FileHandle handle, const std::string& path, uint64_t size, Storage& storage)
      : fileSystem_(fileSystem), handle_(handle), path_(path), size_(size), storage_(storage) {
    storage_.size = 0;
  }

  // The chunker's read callback.
  MaybeType<Failure, void> Read(uint8_t* destination, uint64_t offset, uint32_t size) {
    if (offset < cut_ || offset > End()) return ReadFile(destination, offset, size);  // apart from the bytes to cut
    if (offset + size > End()) {
      MaybeType<Failure, void> extended = Extend(offset + size);
      if (extended.Failed()) return extended;
    }
    std::memcpy(destination, At(offset), size);
    return Ok();
  }

  // Takes the chunk [offset, offset + size); false unless it starts where the last one
  // ended and its bytes were read.
  bool Take(uint64_t offset, uint32_t size) {
    if (offset != cut_ || size > End() - cut_) return false;
    cut_ += size;
    return true;
  }

  // The bytes from `offset` on, read and not given up.
  const uint8_t* At(uint64_t offset) const { return storage_.data() + (offset - base_); }
  // The end of the chunks taken.
  uint64_t Cut() const { return cut_; }
  // The bytes before `offset` (at most the end of the chunks taken) are needed no more.
  void Keep(uint64_t offset) { keep_ = offset; }

 private:
  uint64_t End() const { return base_ + storage_.size; }

  MaybeType<Failure, void> ReadFile(uint8_t* destination, uint64_t offset, uint64_t size) {
    MaybeType<Failure, void> read = fileSystem_.Read(handle_, offset, destination, size);
    if (read.Failed()) return read.TakeFailure().AddContext("Cannot read {path}", path_);
    return Ok();
  }

  // Reads on to `end` at least, and kReadAhead past what was read when the file has it;
  // the bytes given up make room first.
  MaybeType<Failure, void> Extend(uint64_t end) {
    const uint64_t from = End();
    const uint64_t target = std::max(end, std::min(size_, from + kReadAhead));
    if (target - base_ > storage_.capacity && keep_ > base_) {
      storage_.size = from - keep_;
      std::memmove(storage_.data(), At(keep_), storage_.size);
      base_ = keep_;
    }
    storage_.Reserve(target - base_);
    MaybeType<Failure, void> read = ReadFile(storage_.data() + storage_.size, from, target - from);
    if (read.Failed()) return read;
    storage_.size = target - base_;
    return Ok();
  }

  PatchFileSystem& fileSystem_;
  const FileHandle handle_;
  const std::string& path_;
  const uint64_t size_;
  Storage& storage_;
  uint64_t base_ = 0;  // the file offset of the storage's first byte
  uint64_t keep_ = 0;  // the first byte still needed
  uint64_t cut_ = 0;   // the end of the chunks taken
};

// Whole chunks of one file in a row: cut, compressed, then taken by the caller.
struct Block {
  uint32_t file = 0;
  uint64_t sequence = 0;  // among its file's blocks
  uint64_t bytes = 0;     // the chunks' uncompressed bytes
  uint64_t held = 0;      // the memory it holds while in flight, counted until it is taken
  // The chunks' bytes back to back, when the block is handed on to be compressed;
  // let go once compressed.
  Storage data;
  struct Piece {
    uint64_t id;
    uint32_t size;
    uint64_t frame = 0;  // where its frame starts in `frames`
    uint64_t frameSize = 0;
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
        if (!HasRoom()) work_.NotifyAll();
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
            state.blocks.erase(state.blocks.begin());
          }
        }
        if (!block) {
          if (cutFailure) return std::move(*cutFailure);
          break;
        }
        MaybeType<Failure, void> handed = Ok();
        if (block->failure) handed = std::move(*block->failure);
        for (size_t i = 0; i < block->chunks.size() && handed.Succeeded(); ++i) handed = onChunk(f, block->chunks[i]);
        const uint64_t held = block->held;
        block.reset();
        {
          MutexLock hold(mutex_);
          ChangeInFlight(f, 0, held);
        }
        if (handed.Failed()) return handed;
      }
    }
    return Ok();
  }

 private:
  struct FileState {
    std::vector<std::unique_ptr<Block>> blocks;  // handed on by the cut, not yet taken
    uint64_t held = 0;                           // the memory of those blocks
    bool cut = false;                            // the cut has ended: every block is in `blocks` or taken
    std::optional<Failure> failure;              // why the cut ended early
  };

  struct Worker {
    PatchChunker chunker;
    ChunkCompressor compressor;
    Storage window;  // the file being cut
    Storage frames;  // the frames of the block being compressed, until they are listed
  };

  bool Cancelled() const { return options_.cancel != nullptr && options_.cancel->IsCancelled(); }

  void Work() {
    Worker worker{PatchChunker(PatchChunker::Options(), options_.parameters),
                  ChunkCompressor(options_.compressionLevel), Storage(), Storage()};
    for (;;) {
      Block* block = nullptr;
      uint32_t file = 0;
      {
        MutexLock hold(mutex_);
        ++idle_;
        work_.Wait(mutex_, [this]() REQUIRES(mutex_) { return stopped_ || !waiting_.empty() || MayStartFile(); });
        --idle_;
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

  bool HasRoom() const REQUIRES(mutex_) { return inFlight_ < options_.maxBytesInFlight; }

  // Counts `more` bytes more in flight, and `fewer` fewer, of file `f`'s blocks. Workers
  // that wait for room are woken once there is room again, whatever made it.
  void ChangeInFlight(uint32_t f, uint64_t more, uint64_t fewer) REQUIRES(mutex_) {
    const bool full = !HasRoom();
    const bool frontFull = !MayCutOn(front_);
    inFlight_ = inFlight_ + more - fewer;
    states_[f].held = states_[f].held + more - fewer;
    if ((full && HasRoom()) || (frontFull && MayCutOn(front_))) work_.NotifyAll();
  }

  // A file may be started while the blocks in flight leave room, and the file the caller
  // takes next always.
  bool MayStartFile() const REQUIRES(mutex_) { return nextFile_ < files_.size() && (HasRoom() || nextFile_ == front_); }

  // The earliest block waiting to be compressed.
  Block* TakeWaiting() REQUIRES(mutex_) {
    Block* block = waiting_.begin()->second;
    waiting_.erase(waiting_.begin());
    return block;
  }

  // A cut may go on while the blocks in flight leave room, and the cut of the file the
  // caller takes while its own blocks do: the caller frees those as it takes them,
  // whatever else waits.
  bool MayCutOn(uint32_t f) const REQUIRES(mutex_) {
    return HasRoom() || (front_ == f && states_[f].held < options_.maxBytesInFlight);
  }

  // Whether the block the cut of file `f` begins now is to be handed on to other workers
  // to compress, rather than compressed by the cut chunk by chunk as it goes, where the
  // bytes are at hand: when a worker waits for work, or the file is the one the caller
  // waits for (any other worker that comes free then helps, a block each at most). A
  // file's only block is compressed where it is cut.
  bool HandOn(uint32_t f, uint64_t left) {
    if (left <= options_.blockBytes) return false;
    MutexLock hold(mutex_);
    return MayWait(f);
  }
  bool MayWait(uint32_t f) const REQUIRES(mutex_) {
    return waiting_.size() < idle_ || (f == front_ && waiting_.size() + 1 < options_.threads);
  }

  void Cut(Worker& worker, uint32_t f) {
    const CutFile& file = files_[f];
    std::optional<Failure> failure;
    if (file.size != 0 && Cancelled()) {
      failure = Failure(kCutInterrupted);
    } else if (file.size != 0) {
      MaybeType<Failure, FileHandle> opened = fileSystem_.OpenForReading(file.path);
      // The file as it is before the cut: the size listed, and times that the cut must
      // find again at its end (a write meanwhile would leave chunks of neither version).
      const Platform::FileImage::Identity before =
          opened.Failed() ? Platform::FileImage::Identity() : Platform::FileImage::IdentityOfOpen(*opened);
      if (opened.Failed()) {
        failure = opened.TakeFailure().AddContext("Cannot read {path}", file.path);
      } else if (!before.exists || before.size != file.size) {
        fileSystem_.Close(*opened);
        failure = Changed(file.path);
      } else {
        // The window holds what the chunker has read and not cut yet (a chunk at most) and
        // the read ahead; twice that, so that it makes room seldom.
        worker.window.Reserve(std::min(file.size, 2 * (uint64_t{options_.parameters.maximumSize} + kReadAhead)));
        FileWindow window(fileSystem_, *opened, file.path, file.size, worker.window);
        uint64_t sequence = 0;
        std::unique_ptr<Block> block = NewBlock(f, sequence, file.size);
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
              block->bytes += size;
              MaybeType<Failure, void> taken = Ok();
              if (block->data.bytes) {
                std::memcpy(block->data.data() + block->data.size, window.At(offset), size);
                block->data.size += size;
              } else {
                taken = CompressPiece(worker, *block, window.At(offset));
              }
              window.Keep(window.Cut());
              if (taken.Failed() || block->bytes < options_.blockBytes) return taken;
              Hand(worker, std::exchange(block, NewBlock(f, ++sequence, file.size - window.Cut())), false);
              return WaitForRoom(worker, f);
            });
        const bool changed = cut.Succeeded() && Platform::FileImage::IdentityOfOpen(*opened) != before;
        fileSystem_.Close(*opened);
        if (cut.Failed()) {
          failure = cut.TakeFailure();
        } else if (changed) {
          failure = Changed(file.path);
        } else if (!block->pieces.empty()) {
          Hand(worker, std::move(block), true);
        }
      }
    }
    MutexLock hold(mutex_);
    states_[f].cut = true;
    states_[f].failure = std::move(failure);
    if (f == front_) ready_.NotifyOne();
  }

  static Failure Changed(const std::string& path) {
    return Failure("Cannot release {path}: it changed while it was read (its size, modification or change time is "
                   "not what it was); release it once nothing writes to it",
                   path);
  }

  // An empty block of the `left` bytes of file `file` still to cut (or of as many as a
  // block holds: blockBytes and a chunk at most). One to be handed on (HandOn) gathers
  // its chunks' bytes in `data`. (The chunks' bytes are in the window only until the
  // next ones are read.)
  std::unique_ptr<Block> NewBlock(uint32_t file, uint64_t sequence, uint64_t left) {
    auto block = std::make_unique<Block>();
    block->file = file;
    block->sequence = sequence;
    if (HandOn(file, left)) block->data.Reserve(std::min(left, options_.blockBytes + options_.parameters.maximumSize));
    return block;
  }

  // Compresses the block's last piece, whose bytes are at `data`, into the worker's
  // frames.
  MaybeType<Failure, void> CompressPiece(Worker& worker, Block& block, const uint8_t* data) {
    Block::Piece& piece = block.pieces.back();
    Storage& frames = worker.frames;
    frames.Reserve(frames.size + ZSTD_compressBound(piece.size));
    const size_t made =
        worker.compressor.Compress(frames.data() + frames.size, frames.capacity - frames.size, data, piece.size);
    if (ZSTD_isError(made)) {
      return Failure("Cannot compress a chunk of {path}: {error}", files_[block.file].path, ZSTD_getErrorName(made));
    }
    piece.frame = frames.size;
    piece.frameSize = made;
    frames.size += made;
    return Ok();
  }

  // The chunks of a compressed block, as the caller takes them: the worker's frames go
  // with the block, in storage of their size while they wait for the caller.
  static void ListChunks(Worker& worker, Block& block) {
    block.frames.Reserve(worker.frames.size);
    if (worker.frames.size != 0) std::memcpy(block.frames.data(), worker.frames.data(), worker.frames.size);
    block.frames.size = worker.frames.size;
    worker.frames.size = 0;
    block.chunks.reserve(block.pieces.size());
    for (const Block::Piece& piece : block.pieces) {
      block.chunks.push_back({piece.id, piece.size,
                              std::string_view(reinterpret_cast<const char*>(block.frames.data()) + piece.frame,
                                               piece.frameSize)});
    }
    std::vector<Block::Piece>().swap(block.pieces);
  }

  // Puts a cut block among those the caller takes, counted in flight. A block compressed
  // as it was cut is ready; one gathered to be handed on waits for a worker, unless it is
  // its file's last or may no longer wait (HandOn): then the cut compresses it itself.
  void Hand(Worker& worker, std::unique_ptr<Block> block, bool last) {
    Block* handed = block.get();
    const bool gathered = static_cast<bool>(block->data.bytes);
    if (!gathered) ListChunks(worker, *block);
    block->held = block->data.capacity + block->frames.capacity;
    bool elsewhere = false;
    {
      MutexLock hold(mutex_);
      ChangeInFlight(block->file, block->held, 0);
      if (!gathered) {
        block->compressed = true;
        if (block->file == front_) ready_.NotifyOne();
      } else if (!last && MayWait(block->file)) {
        elsewhere = true;
        waiting_.emplace(std::make_pair(block->file, block->sequence), handed);
        work_.NotifyOne();  // whoever wakes takes a waiting block
      }
      states_[block->file].blocks.push_back(std::move(block));
    }
    if (gathered && !elsewhere) Compress(worker, *handed);
  }

  // Returns once the cut of file `f` may go on (MayCutOn), compressing waiting blocks,
  // the earliest first, until it may. Fails once the run has stopped.
  MaybeType<Failure, void> WaitForRoom(Worker& worker, uint32_t f) {
    for (;;) {
      Block* block = nullptr;
      {
        MutexLock hold(mutex_);
        ++idle_;
        work_.Wait(mutex_, [&]() REQUIRES(mutex_) { return stopped_ || MayCutOn(f) || !waiting_.empty(); });
        --idle_;
        if (stopped_) return Failure("The release was stopped");
        if (MayCutOn(f)) {
          // A block handed on may have woken this worker rather than one that takes it.
          if (!waiting_.empty()) work_.NotifyOne();
          return Ok();
        }
        block = TakeWaiting();
      }
      Compress(worker, *block);
    }
  }

  // Compresses a block handed on, from its gathered bytes.
  void Compress(Worker& worker, Block& block) {
    uint64_t bound = 0;
    for (const Block::Piece& piece : block.pieces) bound += ZSTD_compressBound(piece.size);
    Storage& frames = worker.frames;
    frames.Reserve(bound);
    const uint8_t* data = block.data.data();
    for (Block::Piece& piece : block.pieces) {
      const size_t made =
          worker.compressor.Compress(frames.data() + frames.size, frames.capacity - frames.size, data, piece.size);
      if (ZSTD_isError(made)) {
        block.failure = Failure("Cannot compress a chunk of {path}: {error}", files_[block.file].path,
                                ZSTD_getErrorName(made));
        block.pieces.resize(static_cast<size_t>(&piece - block.pieces.data()));
        break;
      }
      piece.frame = frames.size;
      piece.frameSize = made;
      frames.size += made;
      data += piece.size;
    }
    ListChunks(worker, block);
    const uint64_t gathered = block.data.capacity;
    block.data = Storage();
    MutexLock hold(mutex_);
    // The gathered bytes are let go; the frames are held until the caller takes them.
    ChangeInFlight(block.file, block.frames.capacity, gathered);
    block.held = block.frames.capacity;
    block.compressed = true;
    if (block.file == front_) ready_.NotifyOne();  // the caller waits for no other
  }

  PatchFileSystem& fileSystem_;
  const std::vector<CutFile>& files_;
  const CutOptions& options_;
  std::vector<std::thread> workers_;  // the caller's thread only

  Mutex mutex_;
  // Workers wait on work_ (a block to compress, room, their file taken next, the stop);
  // the caller on ready_ (a block of the file it takes compressed, or that file's cut
  // ended).
  ConditionVariable work_;
  ConditionVariable ready_;
  bool stopped_ GUARDED_BY(mutex_) = false;
  std::vector<FileState> states_ GUARDED_BY(mutex_);
  // Blocks to compress by (file, sequence): the first is the one the caller needs soonest.
  std::map<std::pair<uint32_t, uint64_t>, Block*> waiting_ GUARDED_BY(mutex_);
  uint32_t idle_ GUARDED_BY(mutex_) = 0;      // workers waiting for something to do
  uint32_t nextFile_ GUARDED_BY(mutex_) = 0;  // the next file to cut
  uint32_t front_ GUARDED_BY(mutex_) = 0;     // the file the caller takes
  uint64_t inFlight_ GUARDED_BY(mutex_) = 0;  // memory of blocks handed on and not yet taken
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
