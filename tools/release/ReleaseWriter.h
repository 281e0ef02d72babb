// ReleaseWriter: makes releases for the release tool, tests and benchmarks: a release
// manifest file and the bundle files that hold its chunks, from a list of files and
// their contents.
//
// The writer cuts each file as a repair would cut it on disk (PatchChunker), with the
// chunking parameter set the file names and the chunker of its type (and its key), so a
// repaired install reproduces the manifest's chunks; set 0 defaults to chunkSize for all
// three sizes, which cuts fixed-size chunks (the last one shorter). It names every
// chunk by its chunk ID under the release's chunking version (patching/formats/ChunkId.h),
// stores each distinct chunk once, zstd-compressed, and fills bundles with the chunks in
// the order files first use them. Directories are made from the files' paths; directory
// 0 is the top of the install. The manifest body is laid out as readers require: chunk
// tables grouped by bundle, in bundle order. EncodeManifestFile frames any body, so a
// test can build a body of its own (with the generated builders of
// patching/formats/ReleaseManifestSchema_generated.h) and still get a well-formed file.
//
// A Release holds everything a test may need to check what a reader or a patch run made
// of it: the manifest file, its body and tables and release ID, every bundle file with
// the place of each chunk, and each file's IDs, path ID and chunks. A test that needs a
// variation edits `tables` and writes it again with WriteManifestBody and
// EncodeManifestFile.
//
// Files are numbered from 1 in the order they were added, directories in the order their
// paths first appear; bundle IDs count up from Options::firstBundleId. Everything is
// deterministic: the same input gives the same bytes. Not thread-safe; one owner.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct ZSTD_CCtx_s;

namespace Vell::Releases {

// How a manifest file is framed around its body.
struct ManifestFileOptions {
  // The private key whose RSA/SHA-256 signature closes the file; null leaves it unsigned.
  EVP_PKEY* signingKey = nullptr;
  uint8_t majorVersion = 2;
  uint8_t minorVersion = 0;
  // Bytes placed between the header and the compressed body (covered by the signature).
  std::string gap;
  // Of the body. Every update fetches the manifest whole: level 9 makes that of a
  // release of many files about a tenth smaller than level 3, for little time.
  int compressionLevel = 9;
};

// Every table of a manifest body as plain values, written exactly as given: nothing is
// checked, so tests can make bodies that no release would hold. Empty vectors and empty
// strings are left out of the body (readers take an absent field as empty).
struct ManifestTables {
  struct Chunk {
    uint64_t id = 0;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
  };
  struct Bundle {
    uint64_t id = 0;
    std::vector<Chunk> chunks;
  };
  struct Tag {
    uint8_t id = 0;
    std::string name;
  };
  struct File {
    uint64_t id = 0;
    uint64_t directoryId = 0;
    uint64_t size = 0;
    std::string name;
    uint64_t tagMask = 0;
    uint8_t exactTagMatch = 0;
    uint8_t stage = 0;
    std::vector<uint64_t> chunkIds;
    uint8_t permissions = 0;
    std::string symlinkTarget;
    uint16_t keyId = 0;
    uint16_t chunkingParameterSetId = 0;
    uint8_t type = 0;
  };
  struct Directory {
    uint64_t id = 0;
    uint64_t parentId = 0;
    std::string name;
  };
  struct Key {
    uint16_t id = 0;
    std::string data;
  };
  struct ChunkingParameterSet {
    uint16_t id = 0;
    uint8_t chunkingVersion = 0;
    uint32_t minChunkSize = 0;
    uint32_t chunkSize = 0;
    uint32_t maxChunkSize = 0;
  };

  std::vector<Bundle> bundles;
  std::vector<Tag> tags;
  std::vector<File> files;
  std::vector<Directory> directories;
  std::vector<Key> keys;
  std::vector<ChunkingParameterSet> chunkingParameterSets;
  // Readers find a chunk's bundle by where its table lies: each bundle's chunk tables
  // above those of the bundles before it. True writes them the other way round.
  bool misplaceChunkTables = false;
};

// The FlatBuffers body (root Vell::ManifestBody, no file identifier) of `tables`.
// The components of a release path, split at each '/' (empty ones kept).
std::vector<std::string> SplitPath(const std::string& path);

std::string WriteManifestBody(const ManifestTables& tables);

// The body compressed with zstd and framed: header (its manifest ID the XXH64 of `body`),
// gap, compressed body and, with a key, the signature.
std::string EncodeManifestFile(const std::string& body, const ManifestFileOptions& options = {});

// The same around a body compressed elsewhere; the header announces `uncompressedSize`
// and `manifestId` as given.
std::string FrameManifestFile(const std::string& compressedBody, uint32_t uncompressedSize,
                              uint64_t manifestId, const ManifestFileOptions& options = {});

// The RSA/SHA-256 (PKCS #1 v1.5) signature of `data` with the private key `key`.
std::string SignSha256(EVP_PKEY* key, const std::string& data);

// A release as the content servers would hold it.
struct Release {
  struct Chunk {
    uint64_t id = 0;
    uint64_t bundleId = 0;
    uint64_t offset = 0;  // of its compressed bytes in the bundle file
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
  };
  struct Bundle {
    uint64_t id = 0;
    std::vector<uint64_t> chunkIds;  // in stored order
    // The bundle file: the chunks' compressed bytes back to back, then the chunk table
    // and footer (patching/formats/Bundle.h).
    std::string file;
  };
  struct File {
    std::string path;
    uint64_t fileId = 0;
    uint64_t pathId = 0;  // XXH64 of the path
    std::vector<uint64_t> chunkIds;
  };

  std::string manifestFile;
  ManifestTables tables;
  std::string body;  // the decompressed FlatBuffers body of `tables`
  uint64_t releaseId = 0;
  std::vector<Bundle> bundles;
  std::map<uint64_t, Chunk> chunks;        // by chunk ID
  std::map<uint64_t, std::string> contents;  // uncompressed bytes by chunk ID
  std::vector<File> files;  // in the order they were added

  // The bundle file name the content servers use: 16 upper-case hex digits and ".bundle".
  static std::string BundleFileName(uint64_t bundleId);
};

// Compresses chunks as releases store them: each one zstd frame, made with the same
// parameters whatever the chunk's size (those zstd takes at the level for input of a
// size it is not told; the frame does not record the size, which the manifest does), so
// that one context serves every chunk without being laid out anew for each size, and
// reads the chunk where it lies. One thread uses a compressor at a time.
class ChunkCompressor {
 public:
  explicit ChunkCompressor(int level);
  ~ChunkCompressor();
  ChunkCompressor(const ChunkCompressor&) = delete;
  ChunkCompressor& operator=(const ChunkCompressor&) = delete;

  // The frame of the `size` bytes at `data` into `out`, which has room for
  // ZSTD_compressBound(size) bytes: its size, or a zstd error code (ZSTD_isError).
  size_t Compress(void* out, size_t room, const void* data, size_t size);

 private:
  ZSTD_CCtx_s* const context_;
  const int level_;
};

class ReleaseWriter {
 public:
  struct Options {
    // Set 0's three sizes unless a set 0 is added: every chunk but a file's last has
    // this size. At least 32 bytes and at most 8 MiB, as for every parameter set.
    uint32_t chunkSize = 64 * 1024;
    uint32_t maxChunksPerBundle = 64;
    uint8_t chunkingVersion = 3;
    uint64_t firstBundleId = 1;
    int compressionLevel = 3;  // of the chunks in the bundles
  };

  struct File {
    std::string path;  // install-relative, '/'-separated
    std::string content;  // ignored for a symbolic link
    std::string symlinkTarget;  // non-empty: the file is a symbolic link
    uint64_t tagMask = 0;
    bool exactTagMatch = false;
    uint8_t stage = 0;
    bool executable = false;
    uint16_t keyId = 0;
    uint16_t chunkingParameterSetId = 0;
    uint8_t type = 0;
  };

  ReleaseWriter() : ReleaseWriter(Options()) {}
  explicit ReleaseWriter(const Options& options) : options_(options) {}

  void AddFile(File file) { files_.push_back(std::move(file)); }
  // A plain file with default settings.
  void AddFile(const std::string& path, const std::string& content) {
    File file;
    file.path = path;
    file.content = content;
    AddFile(std::move(file));
  }
  void AddTag(uint8_t id, const std::string& name) { tags_.push_back({id, name}); }
  void AddKey(uint16_t id, const std::string& data) { keys_.push_back({id, data}); }
  // Set 0 is always written: with the sizes given here, or else with chunkSize for all
  // three sizes.
  void AddChunkingParameterSet(uint16_t id, uint32_t minChunkSize, uint32_t chunkSize,
                               uint32_t maxChunkSize) {
    sets_.push_back({id, minChunkSize, chunkSize, maxChunkSize});
  }

  Release Build(const ManifestFileOptions& fileOptions = {}) const;

 private:
  struct Tag {
    uint8_t id;
    std::string name;
  };
  struct Key {
    uint16_t id;
    std::string data;
  };
  struct ParameterSet {
    uint16_t id;
    uint32_t minChunkSize;
    uint32_t chunkSize;
    uint32_t maxChunkSize;
  };

  // The (offset, size) of each chunk of a file; aborts when its chunker refuses it.
  std::vector<std::pair<uint64_t, uint32_t>> CutFile(const File& file) const;

  Options options_;
  std::vector<File> files_;
  std::vector<Tag> tags_;
  std::vector<Key> keys_;
  std::vector<ParameterSet> sets_;
};

}  // namespace Vell::Releases
