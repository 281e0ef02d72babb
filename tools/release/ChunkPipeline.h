// CutFiles: the chunks of a list of files, cut by content, named and compressed on
// worker threads, and handed to the caller in order (file by file, each file's chunks in
// file order), for the release tool's streaming writer (FolderRelease.h).
//
// Every file is cut as a repair cuts it on disk: by PatchChunker with the chunking
// parameters given (the generic content-defined chunker, format 0), which also names
// each chunk by its chunk ID; the bytes compressed are the very bytes the chunker named.
//
// Memory: blocks that are cut and not yet taken by the caller hold at most about
// maxBytesInFlight bytes; besides, each worker holds three maximum chunks and half a
// megabyte of the file it cuts, the compressed frames of a block and a chunk, and its
// compression context.
//
// A run cancelled (`cancel`) stops: each cut at its next chunk, the caller's thread before
// the next block it would hand on; CutFiles then fails with kCutInterrupted.
//
// Thread-safety: a call owns its threads and joins them before it returns; onChunk is
// called on the caller's thread, never while a lock is held.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/CancellationToken.h"
#include "base/MaybeType.h"
#include "base/PatchFileSystem.h"
#include "patching/formats/PatchChunker.h"

namespace Vell::Releases {

struct CutFile {
  std::string path;  // as the file system takes it
  uint64_t size = 0;  // the bytes to cut, from the start; 0: no chunks (a link, an empty file)
};

struct CutChunk {
  uint64_t id = 0;
  uint32_t uncompressedSize = 0;
  std::string_view compressed;  // one zstd frame, there for the call that hands the chunk on
};

struct CutOptions {
  PatchChunker::ChunkingParameters parameters;  // must pass PatchChunker::CheckParameters
  int compressionLevel = 3;
  uint32_t threads = 1;  // at least 1
  uint64_t maxBytesInFlight = 8ull << 20;
  uint64_t blockBytes = 256ull << 10;
  const CancellationToken* cancel = nullptr;  // null: the cut runs to its end
};

inline constexpr char kCutInterrupted[] = "Interrupted";

// Receives chunk after chunk, `file` its file's index. A failure ends the call with that
// failure.
using OnCutChunk = std::function<MaybeType<Failure, void>(uint32_t file, const CutChunk& chunk)>;

// Cuts every file of `files` and hands each chunk to onChunk, in order. Fails with the
// first failure in that order: a file that cannot be opened or read ("Cannot read
// {path}"), one that changed while it was read (its size, taken on the open file, is not
// the size given, or its size, modification or change time differs after the cut from
// before it: "Cannot release {path}: it changed while it was read"), a chunk that cannot
// be compressed, the cancellation, or onChunk's own; chunks before it have reached
// onChunk, none after it.
MaybeType<Failure, void> CutFiles(PatchFileSystem& fileSystem, const std::vector<CutFile>& files,
                                  const CutOptions& options, const OnCutChunk& onChunk);

}  // namespace Vell::Releases
