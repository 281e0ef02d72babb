// WriteFolderRelease: makes the release of a folder as the content servers hold it,
// streaming the files' contents: the release tool (vell_make_release) runs it.
//
// Every file, folder and symbolic link below the folder goes into the release, in the
// byte order of their install-relative paths; executable files stay executable. Each file
// is cut by its content, as a repair cuts it on disk (chunking parameter set 0, whose
// sizes ChunkSizesOf derives from the options): an insertion or a deletion changes only
// the chunks around it. Each distinct chunk is stored once, zstd-compressed, in bundles.
// The output is exactly what ReleaseWriter (ReleaseWriter.h) makes of the same files added
// in that order with set 0 of the same sizes: <output>/bundles/<bundle ID>.bundle and
// <output>/manifests/<release ID>.manifest.
//
// Nothing is written before the whole input and the output path are checked (see the
// failures below). The output folder is held for the run (ReleaseOutput.h): one run at a
// time writes in it, a run that finds another there waits for it (saying so, through
// `notice`) up to `lockWait`, and a run that fails, or is cancelled (`cancel`), removes
// everything it made there and says what at the end of its failure; what killed runs left
// there is removed, or named through `notice`. A release never takes a name another
// holds, and a manifest already at the release's name is kept: the run succeeds only when
// it holds the same bytes. A run succeeds once its bundles and its manifest are whole, on
// the disk and at their names.
//
// The chunks read and not yet written hold about maxBytesInFlight bytes, whatever the
// tree's size; besides, about 1 KiB a file and 0.2 KiB a chunk stay in memory. A call owns
// its threads and joins them before it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/CancellationToken.h"
#include "base/MaybeType.h"
#include "base/PatchFileSystem.h"
#include "tools/release/ReleaseOutput.h"
#include "tools/release/ReleaseWriter.h"

namespace Vell::Releases {

inline constexpr uint64_t kAfterExistingBundles = 0;

struct FolderReleaseOptions {
  // The chunk sizes of chunking parameter set 0, which every file is cut with: chunkSize
  // is the mean chunk size asked, from which the set's sizes are derived (ChunkSizesOf);
  // with a minimum or maximum given, the three are the set's sizes as they are. Three
  // equal sizes cut fixed chunks (a file's last one shorter), as earlier releases were cut.
  uint32_t minChunkSize = 0;
  uint32_t chunkSize = 64 * 1024;
  uint32_t maxChunkSize = 0;
  uint32_t maxChunksPerBundle = 64;
  uint8_t chunkingVersion = 3;
  // The first bundle's ID; the others count up from it. kAfterExistingBundles: one past
  // the highest ID among the bundles in <output>/bundles (1 when there are none). No
  // release takes the largest ID, UINT64_MAX, so that one made after it by default finds
  // an ID: a release that could need it fails.
  uint64_t firstBundleId = 1;
  int compressionLevel = 3;
  uint32_t threads = 0;  // 0: the hardware threads
  // The most bytes in flight, and at most kBytesInFlightPerThread a worker thread.
  uint64_t maxBytesInFlight = 8ull << 20;
  static constexpr uint64_t kBytesInFlightPerThread = 1ull << 20;
  // The cut of a file hands its chunks on in blocks of this many bytes of whole chunks
  // at least (or the rest of the file).
  uint64_t blockBytes = 256ull << 10;
  // How long the run waits for another that holds the output folder; the lines that show
  // the wait (on the caller's thread); a token that ends the run, which then removes
  // what it made (null: none).
  std::chrono::seconds lockWait{600};
  std::function<void(const std::string& line)> notice;
  const CancellationToken* cancel = nullptr;
  // The calls that put the output on the disk (ReleaseOutput.h); null: the system's.
  OutputDisk* disk = nullptr;
};

// The sizes of a chunking parameter set: the minimum and maximum chunk, and the set's
// chunk size, where the chunker's cut test turns stricter (PatchChunker.h).
struct ChunkSizes {
  uint32_t minimum = 0;
  uint32_t average = 0;
  uint32_t maximum = 0;
};

// The sizes set 0 gets. Derived from a mean chunk size (32 bytes to 8 MiB, the bounds of
// every parameter set): the chunks of a file come out that large on average, each but a
// file's last from a third or a half of it to four times it at most, within those bounds
// (a mean of less than 64 bytes comes out larger, one of 8 MiB is a fixed cut). The set's
// chunk size is its maximum, so that one cut test holds from the minimum to the maximum,
// and its mask makes a cut every power of two up to two thirds of the mean; the minimum
// makes up the rest. A set an earlier build recorded means to the chunker what it meant.
ChunkSizes ChunkSizesOf(const FolderReleaseOptions& options);

struct FolderRelease {
  std::string manifestPath;  // below the output folder: "manifests/<release ID>.manifest"
  uint64_t releaseId = 0;
  uint64_t files = 0;
  uint64_t chunks = 0;   // distinct
  uint64_t bundles = 0;
  uint64_t firstBundleId = 0;  // of the bundles written; 0 when there are none
  uint64_t bytes = 0;    // of the files
};

// Failures name the path and the operation: a folder that cannot be listed (or is no
// folder), what a patch run would not install, a file that cannot be read (or changed
// after it was listed or while it was read), a bundle name already taken, bundle IDs past the largest
// 64-bit number, an output that cannot be written (or lies inside the folder), an output
// folder another run kept past `lockWait`, invalid options; "Interrupted" when `cancel`
// ended the run. A failure after the first write ends with what the run removed.
//
// What a patch run would not install, refused naming its path: a name the patcher refuses
// (CheckInstallName), a link whose target is absolute or climbs out of the folder
// (CheckInstallLinkTarget), a path deeper than a manifest may nest, anything that is
// neither file, folder nor link (a pipe, a socket, a device; never opened), and an empty
// folder (an install holds a folder only for what it holds: patch makes no empty folder,
// and takes one it finds for no part of the install), the folder released too (a release
// of nothing would empty every install it updates). An output folder inside the folder
// released is met by identity while the folder is listed, wherever it lies below it (its
// bundles and manifests would become part of the next release).
MaybeType<Failure, FolderRelease> WriteFolderRelease(const FolderReleaseOptions& options, const std::string& folder,
                                                     const std::string& output,
                                                     const ManifestFileOptions& fileOptions = {});
// The same through `fileSystem` (which the worker threads read through at once) instead of
// the system's files as they are.
MaybeType<Failure, FolderRelease> WriteFolderRelease(PatchFileSystem& fileSystem, const FolderReleaseOptions& options,
                                                     const std::string& folder, const std::string& output,
                                                     const ManifestFileOptions& fileOptions = {});

}  // namespace Vell::Releases
