// Bundle files: many compressed chunks back to back in one file, as content servers
// serve them and as seed folders keep them.
//
// A bundle of N chunks whose compressed sizes add up to D bytes is D + 16 N + 20 bytes
// long: the chunks' bytes exactly as stored (one zstd frame each), then the chunk
// table (N ChunkEntry records of 16 bytes), then the 20-byte Footer; all integers are
// little-endian. Chunk i lies at the sum of the compressed sizes of entries 0 to i - 1,
// so a reader that knows the chunk list (from the table or from the release manifest)
// can fetch any run of consecutive chunks as one byte range. Content servers name a
// bundle "%016llX.bundle" after its ID (FileName).
//
// ReadFooter checks a bundle's footer and table with two reads and never touches the
// data; Write assembles a bundle in memory from delivered chunks and stores it with one
// write. FindLocalBundles indexes the bundles of a folder (chunk ID -> where it lies)
// and ReadChunks reads one run of consecutive chunks from one of them. Files are reached
// only through the PatchFileSystem given. A local bundle is always reopened under the
// name it was found with, which need not be the canonical one ("ff.bundle" holds bundle
// 255 as well as "00000000000000FF.bundle" does).
//
// Everything here is a free function over values the caller owns; calls on distinct
// values may run on any threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/CancellationToken.h"
#include "base/MaybeType.h"
#include "base/Promise.h"
#include "base/PatchFileSystem.h"
#include "patching/formats/RetryWithBackoff.h"
#include "patching/progress/PatchLogger.h"

namespace Vell::Bundle {

inline constexpr uint32_t kEntrySize = 16;
inline constexpr uint32_t kFooterSize = 20;
inline constexpr uint8_t kMajorVersion = 1;
inline constexpr uint8_t kMinorVersion = 0;
inline constexpr char kMagic[4] = {'V', 'B', 'U', 'N'};

// One entry of the chunk table, in file order.
struct ChunkEntry {
  uint64_t chunkId = 0;           // never 0
  uint32_t uncompressedSize = 0;  // never 0
  uint32_t compressedSize = 0;    // bytes in the data area; never 0

  bool operator==(const ChunkEntry&) const = default;
};

// The last 20 bytes of a bundle file.
struct Footer {
  uint64_t bundleId = 0;
  uint32_t chunkCount = 0;
  uint8_t majorVersion = 0;
  uint8_t minorVersion = 0;
  char magic[4] = {};
};

// "%016llX.bundle": 16 upper-case hexadecimal digits of the ID and ".bundle".
std::string FileName(uint64_t bundleId);

// What follows a bundle's data: the chunk table of `entries` and the footer (version
// 1.0, "VBUN"), 16 N + 20 bytes.
std::string EncodeTrailer(uint64_t bundleId, const std::vector<ChunkEntry>& entries);

// Checks an open bundle file of `fileSize` bytes (at least kFooterSize) and returns its
// chunk table. Failures (code 0; the caller gives them theirs): a read under "Error
// reading bundle footer" or "Error reading chunk entries", "Invalid bundle footer
// magic", "Unsupported bundle format version {major}.{minor}" (major above 1),
// "Truncated bundle" (the table does not fit), "Invalid chunk in bundle" (a zero ID or
// size), "Truncated chunk in bundle" (the sizes overrun the data area). A data area
// longer than the table needs is accepted; the footer's ID is not compared with any
// name.
MaybeType<Failure, std::vector<ChunkEntry>> ReadFooter(PatchFileSystem& fileSystem,
                                                       FileHandle handle, uint64_t fileSize);

// A bundle about to be written: its entries and, for each, the future that delivers
// the chunk's compressed bytes.
struct Layout {
  uint64_t bundleId = 0;
  uint32_t size = 0;  // of the whole file: D + 16 N + 20
  std::vector<ChunkEntry> entries;
  std::vector<ResultFuture<std::string>> chunks;
};

// Waits for every chunk of `layout` (looking at `token` every 100 ms), assembles the
// file in memory and stores it at `path` in one write, replacing any file there (the
// delete and the open retried as `retry` says). Nothing is written unless every chunk
// arrived with its compressed size. Emits "seeder.bundle_written" through `eventLogger`.
// Failures: code 13 "Invalid bundle layout" (sizes that do not add up) and "Invalid
// downloaded chunk compressed size of {size} bytes"; a chunk's own failure under "Error
// downloading chunk"; Cancelled; the file steps under "Error deleting file" and "Error
// creating file"; the write's failure unchanged.
MaybeType<Failure, void> Write(PatchFileSystem& fileSystem, const RetryOptions& retry,
                               const PatchLogger& eventLogger, const std::string& path,
                               Layout& layout, const CancellationToken* token);

// Where a chunk lies in a local bundle: the index of the file in LocalBundles::files,
// the chunk's table entry and the offset of its bytes in that file.
struct LocalChunk {
  uint64_t bundleId = 0;
  uint32_t file = 0;
  ChunkEntry entry;
  uint64_t offset = 0;
};

// The index of a folder of bundles.
struct LocalBundles {
  std::unordered_map<uint64_t, LocalChunk> chunks;  // by chunk ID
  std::vector<std::string> files;                   // names as found, relative to the folder
};

// Indexes the bundle files of `folder` (not its subfolders): files named
// "<hexadecimal ID>.bundle" of 20 bytes to `maxLocalBundleSize`, whose footer and table
// read correctly; chunks larger than the manifest limits are left out, and a chunk in
// several bundles is taken from the first file listed. A missing folder (or one whose
// existence cannot be learnt) gives an empty index. A file that cannot be opened or read
// is skipped with a warning through `logger` ("Error opening bundle {filename}", "Error
// reading bundle {filename}" with CorruptData). Fails only when the listing does ("Error
// listing directory") or `token` (may be null) is cancelled.
MaybeType<Failure, LocalBundles> FindLocalBundles(const PatchLogger& logger,
                                                  PatchFileSystem& fileSystem,
                                                  const std::string& folder,
                                                  uint64_t maxLocalBundleSize,
                                                  const CancellationToken* token);

// One contiguous read of consecutive chunks from one local bundle file.
struct Read {
  uint64_t bundleId = 0;
  uint32_t file = 0;  // index into LocalBundles::files
  uint64_t offset = 0;
  uint32_t size = 0;  // the sum of the entries' compressed sizes
  std::vector<ChunkEntry> entries;
};

// Reads `read` from the bundle file at `path` in one positional read into one block of
// `read.size` bytes (ReadRun), or cuts that into one buffer per entry (each its
// compressed size, ReadChunks). Emits
// "seed_downloader.seeded_read_completed" through `eventLogger`. Failures: "Error
// opening bundle {filename}", "Error reading from bundle", and code 13 "Invalid bundle
// read" when the entries do not add up to the size.
MaybeType<Failure, std::shared_ptr<uint8_t[]>> ReadRun(PatchFileSystem& fileSystem, const PatchLogger& eventLogger,
                                                       const std::string& path, const Read& read);
MaybeType<Failure, std::vector<std::string>> ReadChunks(PatchFileSystem& fileSystem,
                                                        const PatchLogger& eventLogger,
                                                        const std::string& path,
                                                        const Read& read);

}  // namespace Vell::Bundle
