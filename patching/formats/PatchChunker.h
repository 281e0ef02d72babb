// PatchChunker: cuts one file into content chunks the way the content servers cut the
// same bytes, so that the chunk IDs computed from an install match its manifest's.
//
// A file is cut by the chunker that its format id (the manifest file's `type`) selects
// in a registry; format-aware chunkers read the file's structure and hand each
// structural unit to the generic content-defined chunker, which finds boundaries with a
// gear rolling hash. Every chunk found reaches the caller's onChunkFound in file order,
// gap-free, with its chunk ID (patching/formats/ChunkId.h).
//
// The generic chunker reads through one buffer of exactly maximumSize bytes owned by the
// object and searches for boundaries in what the buffer holds; the boundaries depend on
// that buffering (see ChunkGeneric), so the buffer size and refill rule are part of the
// format. Chunking parameters must pass CheckParameters: an object built with others
// refuses to cut.
//
// One object cuts one file on one thread; objects share nothing, so several threads may
// each cut their own file. The registry and key are copied in at construction. Static
// members are pure and safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/Failure.h"
#include "base/MaybeType.h"
#include "base/Mutex.h"
#include "patching/formats/PatchDatabase.h"
#include "patching/progress/PatchLogger.h"

namespace Vell {

class PatchChunker {
 public:
  struct ChunkingParameters {
    uint8_t version = 3;  // the chunk ID computation, 1 to 3
    uint32_t minimumSize = 0;
    uint32_t averageSize = 0;  // where the boundary test switches to the stricter mask
    uint32_t maximumSize = 0;
  };

  // Fills `destination` with exactly `size` bytes of the file from `offset`, or fails.
  using ReadData = std::function<MaybeType<Failure, void>(uint8_t* destination, uint64_t offset,
                                                          uint32_t size)>;
  // Receives one chunk; a failure stops the cut and is returned unchanged.
  using ChunkFound =
      std::function<MaybeType<Failure, void>(uint64_t chunkId, uint64_t offset, uint32_t size)>;

  struct Context;
  // Runs the chunker of a format id over [begin, end) of the file.
  using ChunkRange = std::function<MaybeType<Failure, void>(const Context& context, uint8_t formatId,
                                                            uint64_t begin, uint64_t end)>;

  // What every chunker receives; a plain value, copied where a chunker needs its own.
  struct Context {
    ChunkingParameters parameters;
    ReadData readData;
    ChunkFound onChunkFound;
    ChunkRange chunkRange;
    std::vector<uint8_t> key;  // for keyed formats (PAK); empty otherwise
  };

  // Cuts [begin, end) (absolute file offsets), reporting chunks only through
  // context.onChunkFound, in ascending, gap-free order covering the whole range.
  using ChunkerFunction =
      std::function<MaybeType<Failure, void>(const Context& context, uint64_t begin, uint64_t end)>;

  // 32-bit FNV-1a over the id's one byte.
  struct FormatIdHash {
    size_t operator()(uint8_t formatId) const {
      return static_cast<uint32_t>((formatId ^ 2166136261u) * 16777619u);
    }
  };
  // Format id → chunker. Ids without an entry (0 among them) use the generic chunker.
  using Registry = std::unordered_map<uint8_t, ChunkerFunction, FormatIdHash>;

  struct Options {
    std::vector<uint8_t> key;
    Registry registry = CreateRegistry();
  };

  // The rechunker's chunk-found callback for one file: checks that chunks come in order,
  // gap-free and inside the file, appends each as a chunk record, logs
  // "rechunker.chunk_found" and ends the cut with "Cancelled" once the stop flag (read
  // under `stopMutex`) is set. Copies share their state, so a copy made by a format
  // chunker's context keeps counting where the original left off. The records, mutex and
  // flag must outlive every copy.
  class OnChunkFound {
   public:
    OnChunkFound(PatchLogger logger, uint64_t pathId, uint64_t fileSize,
                 std::vector<PatchDatabase::ChunkRecord>& records, Mutex& stopMutex,
                 const bool* stopFlag);

    MaybeType<Failure, void> operator()(uint64_t chunkId, uint64_t offset, uint32_t size) const;

   private:
    struct State {
      PatchLogger logger;
      uint64_t pathId;
      uint64_t fileSize;
      uint64_t expectedOffset = 0;
      std::vector<PatchDatabase::ChunkRecord>* records;
      Mutex* stopMutex;
      const bool* stopFlag PT_GUARDED_BY(stopMutex);
    };
    std::shared_ptr<State> state_;
  };

  // The registry of the format chunkers: 1 PAK, 2 WAD, 3 PE, 4 and 5 the generic chunker
  // through ChunkWithFallback, 6 Unity archive, 7 RIFF, 8 sound bank.
  static Registry CreateRegistry();

  // Code 13 "Invalid chunking version {version}" unless the version is 1 to 3; code 13
  // "Invalid chunking parameters" unless 32 <= minimumSize <= averageSize <= maximumSize
  // <= 8 MiB.
  static MaybeType<Failure, void> CheckParameters(const ChunkingParameters& parameters);

  // Allocates the buffer of parameters.maximumSize bytes when the parameters are valid.
  PatchChunker(const Options& options, const ChunkingParameters& parameters);
  ~PatchChunker();
  PatchChunker(const PatchChunker&) = delete;
  PatchChunker& operator=(const PatchChunker&) = delete;

  // Cuts a whole file of `fileSize` bytes with the chunker of `formatId`.
  MaybeType<Failure, void> Chunk(uint64_t fileSize, uint8_t formatId, ReadData readData,
                                 ChunkFound onChunkFound);
  // The registered chunker of `formatId` over [begin, end), else ChunkGeneric.
  MaybeType<Failure, void> Dispatch(const Context& context, uint8_t formatId, uint64_t begin,
                                    uint64_t end);
  // The content-defined chunker over [begin, end): fills the buffer up to maximumSize
  // bytes or the end of the range, cuts what FindGearBoundary finds in what the buffer
  // holds, and when the bytes left in hand hold no boundary, are fewer than maximumSize
  // and the range goes on, moves them to the front and reads more.
  MaybeType<Failure, void> ChunkGeneric(const Context& context, uint64_t begin, uint64_t end);

  // The length of the chunk that starts at `data`, of at most `length` bytes. Never
  // fails. `parameters` must pass CheckParameters.
  static MaybeType<Failure, uint32_t> FindGearBoundary(const uint8_t* data, uint64_t length,
                                                       const ChunkingParameters& parameters);
  // The same as a plain value, for the inner loop.
  static uint32_t FindGearBoundaryLength(const uint8_t* data, uint64_t length,
                                         const ChunkingParameters& parameters);
  // Mask A (b − 2 low bits) and mask B (b + 2 low bits), b = floor(log2(averageSize)).
  static uint32_t SmallMask(uint32_t averageSize);
  static uint32_t LargeMask(uint32_t averageSize);
  static const uint32_t kGearTable[256];

  // Hands the whole range to the generic chunker through context.chunkRange.
  static MaybeType<Failure, void> ChunkWithFallback(const Context& context, uint64_t begin,
                                                    uint64_t end);

  // Format-aware chunkers: each cuts the file's structural units (headers, tables,
  // embedded entries, the gaps between them) and hands every unit to the generic chunker
  // through context.chunkRange with format id 0. Format errors have code 0.
  static MaybeType<Failure, void> ChunkPe(const Context& context, uint64_t begin, uint64_t end);
  static MaybeType<Failure, void> ChunkRiff(const Context& context, uint64_t begin, uint64_t end);
  static MaybeType<Failure, void> ChunkWwiseSoundBank(const Context& context, uint64_t begin,
                                                      uint64_t end);
  struct WwiseEntry {
    uint32_t id = 0;
    uint32_t offset = 0;  // from the start of the DATA section's data
    uint32_t size = 0;
  };
  // The DATA section [dataBegin, dataEnd) of a sound bank; `entries` sorted by offset.
  static MaybeType<Failure, void> ChunkWwiseData(const Context& context,
                                                 const std::vector<WwiseEntry>& entries,
                                                 uint64_t dataBegin, uint64_t dataEnd);
  static MaybeType<Failure, void> ChunkWad(const Context& context, uint64_t begin, uint64_t end);
  // Needs context.key (at least 32 bytes, AES-256) when the archive's index is encrypted.
  static MaybeType<Failure, void> ChunkPak(const Context& context, uint64_t begin, uint64_t end);
  static MaybeType<Failure, void> ChunkUnityArchive(const Context& context, uint64_t begin,
                                                    uint64_t end);
  // The NUL-terminated string at the absolute offset, never reading at or past `end`.
  static MaybeType<Failure, std::string> ReadBoundedString(const ReadData& readData,
                                                           uint64_t offset, uint64_t end);

 private:
  std::vector<uint8_t> key_;
  Registry registry_;
  ChunkingParameters parameters_;
  std::unique_ptr<uint8_t[]> buffer_;  // maximumSize bytes; null when the parameters are invalid
};

}  // namespace Vell
