// WriteFolderRelease: makes the release of a folder as the content servers hold it,
// streaming, for trees of any size: the release tool (vell_make_release) runs it.
//
// Every file, folder and symbolic link below the folder goes into the release, in the
// byte order of their install-relative paths; executable files stay executable. Each
// file is cut into fixed chunks of `chunkSize` bytes (the last one shorter), the cut
// that a repair makes with chunking parameter set 0 of min = average = max = chunkSize;
// each chunk is named by its chunk ID, each distinct chunk stored once, zstd-compressed,
// in bundles of at most maxChunksPerBundle chunks in the order files first use them.
// The output is exactly what ReleaseWriter (ReleaseWriter.h) makes of the same files
// added in that order: <output>/bundles/<bundle ID>.bundle and
// <output>/manifests/<release ID>.manifest.
//
// Streaming: the files are read in blocks of whole chunks by the worker threads (one a
// core unless `threads` says otherwise), which hash and compress them; a block's chunks
// are written to their bundle file as soon as every block before it is done, so at most
// maxBytesInFlight bytes of blocks are read and not yet written, whatever the tree's
// size and however many chunks a bundle holds. What stays in memory besides is the
// manifest's tables: a few dozen bytes a chunk. A bundle is written as
// "<bundle>.partial" and renamed to its name once whole.
//
// Thread-safety: a call owns its threads and joins them before it returns.
#pragma once

#include <cstdint>
#include <string>

#include "base/MaybeType.h"
#include "base/PatchFileSystem.h"
#include "tools/release/ReleaseWriter.h"

namespace Vell::Releases {

struct FolderReleaseOptions {
  uint32_t chunkSize = 64 * 1024;  // 32 bytes to 8 MiB
  uint32_t maxChunksPerBundle = 64;
  uint8_t chunkingVersion = 3;
  uint64_t firstBundleId = 1;
  int compressionLevel = 3;
  uint32_t threads = 0;  // 0: the hardware threads
  uint64_t maxBytesInFlight = 256ull << 20;
  uint64_t blockBytes = 4ull << 20;  // a block is this many bytes of whole chunks (one chunk at least)
};

struct FolderRelease {
  std::string manifestPath;  // below the output folder: "manifests/<release ID>.manifest"
  uint64_t releaseId = 0;
  uint64_t files = 0;
  uint64_t chunks = 0;   // distinct
  uint64_t bundles = 0;
  uint64_t bytes = 0;    // of the files
};

// Failures name the path and the operation: a folder that cannot be listed, a file that
// cannot be read (or changed size while it was read), an output that cannot be written,
// invalid options.
MaybeType<Failure, FolderRelease> WriteFolderRelease(const FolderReleaseOptions& options, const std::string& folder,
                                                     const std::string& output,
                                                     const ManifestFileOptions& fileOptions = {});
// The same through `fileSystem` (which the worker threads read through at once) instead of
// the system's files as they are.
MaybeType<Failure, FolderRelease> WriteFolderRelease(PatchFileSystem& fileSystem, const FolderReleaseOptions& options,
                                                     const std::string& folder, const std::string& output,
                                                     const ManifestFileOptions& fileOptions = {});

}  // namespace Vell::Releases
