// ReleaseManifest: one release of a product, read from its signed manifest file.
//
// A manifest file is a 28-byte header ("VMAN", versions, the signed flag, where the body
// lies, the manifest ID and the body's size), a zstd-compressed FlatBuffers body whose
// root is Vell::ManifestBody (patching/formats/ReleaseManifestSchema.fbs) and, when the
// signed flag is set, an RSA/SHA-256 signature over everything before it. The release ID
// is the manifest ID: XXH64 (seed 0) of the decompressed body.
//
// ParseData turns an untrusted byte image into a manifest or a CorruptData failure: the
// header is checked, the signature verified, the body decompressed into one buffer of
// exactly the announced size, its hash compared with the manifest ID, the whole body run
// through the FlatBuffers verifier, and the tables read into sorted indexes. Beyond the
// readers' consistency checks, every file and directory name must be a safe install
// name, directory chains must end within kMaxDirectoryDepth levels, and symbolic link
// targets must stay inside the install, so every path this manifest yields is safe to
// join to an install folder.
//
// Trust: a manifest is accepted only with a verified signature, unless the options
// carry no public key and say allowUnsignedManifests (tests and developer tools). The
// FlatBuffers verifier always runs; skipVerification drops only the readers' consistency
// checks, and only for a manifest whose signature was verified.
//
// Ownership and threads: the object owns the body; every table pointer, index entry and
// range handed out points into it and stays valid while the object lives. After
// ParseData nothing changes it, so any number of threads may look things up at once.
// ComputePathId writes only the hash state its caller passes in.
#pragma once

#include <openssl/evp.h>
#include <xxhash.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/MaybeType.h"
#include "patching/formats/KeyBuckets.h"
#include "patching/formats/ReleaseManifestSchema_generated.h"

namespace Vell {

// The fewest bits of the RSA key that signs release manifests, and so of the public key
// that checks them: the release tool signs, and the patch command and the build take
// keys, of this size or more only.
inline constexpr int kMinimumManifestKeyBits = 2048;

// The manifest settings a run or the launcher loads manifests with (the loader in
// patching/download/ManifestLoader.h holds them).
struct ManifestSettings {
  EVP_PKEY* publicKey = nullptr;  // not owned; RSA, verifies the signature
  uint64_t maxSize = 64ull << 20;  // largest body, and in ReadFile file, in bytes; 0: none
  bool skipVerification = false;  // skip the readers' consistency checks of signed manifests
  // Without a public key, accept manifests without checking any signature. Only tests
  // and developer tools set it; otherwise a missing key refuses every manifest.
  bool allowUnsignedManifests = false;
};

class ReleaseManifest {
 public:
  static constexpr uint32_t kHeaderSize = 28;
  // The deepest directory chain a manifest may hold; the path walks stop there too.
  static constexpr uint32_t kMaxDirectoryDepth = 256;
  // The largest sizes a chunk listing may give.
  static constexpr uint32_t kMaxCompressedChunkSize = 8421376;    // 8 MiB + 32 KiB
  static constexpr uint32_t kMaxUncompressedChunkSize = 8388608;  // 8 MiB

  struct Options {
    EVP_PKEY* publicKey = nullptr;  // not owned
    uint64_t maxSize = 64ull << 20;
    uint32_t maxVerifierDepth = 64;
    uint32_t maxVerifierTables = 4000000000u;
    bool skipVerification = false;
    bool allowUnsignedManifests = false;

    // The defaults with the settings' key, limit and switches.
    static Options FromSettings(const ManifestSettings& settings);
  };

  // The 28 header bytes as read (little-endian on disk).
  struct Header {
    char magic[4] = {};  // "VMAN"
    uint8_t majorVersion = 0;  // 0 or 2
    uint8_t minorVersion = 0;
    uint8_t reserved = 0;
    uint8_t isSigned = 0;  // non-zero: a signature follows the compressed body
    uint32_t bodyOffset = 0;
    uint32_t compressedSize = 0;
    uint64_t manifestId = 0;  // XXH64 of the decompressed body: the release ID
    uint32_t uncompressedSize = 0;
  };

  struct FileIndexEntry {
    uint64_t id;
    const ManifestFile* file;
  };
  struct ChunkIndexEntry {
    uint64_t id;
    const ManifestChunk* chunk;
  };
  // Where a chunk's bytes lie: its bundle and their offset in the bundle file.
  struct ChunkLocation {
    const ManifestBundle* bundle = nullptr;
    uint64_t offset = 0;
  };

  // A begin and end over one vector of the body; empty when the vector is absent.
  template <typename Iterator>
  struct Range {
    Iterator first;
    Iterator last;
    Iterator begin() const { return first; }
    Iterator end() const { return last; }
    bool empty() const { return first == last; }
    size_t size() const { return static_cast<size_t>(last - first); }
  };
  using FileIterator = flatbuffers::Vector<flatbuffers::Offset<ManifestFile>>::const_iterator;
  using BundleIterator = flatbuffers::Vector<flatbuffers::Offset<ManifestBundle>>::const_iterator;
  using ChunkIdIterator = flatbuffers::Vector<uint64_t>::const_iterator;

  // Parses the image `data` (`size` bytes, read only during the call). Failures are
  // CorruptData (10) with the format's texts; a null `data` is InvalidArgument (13).
  static MaybeType<Failure, std::unique_ptr<ReleaseManifest>> ParseData(const Options& options,
                                                                         const void* data,
                                                                         uint64_t size);

  ReleaseManifest(const ReleaseManifest&) = delete;
  ReleaseManifest& operator=(const ReleaseManifest&) = delete;
  ~ReleaseManifest();

  const Options& GetOptions() const { return options_; }
  const Header& GetHeader() const { return header_; }
  uint64_t GetManifestId() const { return header_.manifestId; }
  const ManifestBody* GetRoot() const { return root_; }
  const uint8_t* GetBody() const { return body_.get(); }
  uint64_t GetBodySize() const { return header_.uncompressedSize; }

  // Lookups by ID; null when the ID is not listed.
  const FileIndexEntry* FindFile(uint64_t fileId) const;
  const ManifestBundle* FindBundle(uint64_t bundleId) const;
  const ChunkIndexEntry* FindChunk(uint64_t chunkId) const;
  // The bundle that holds the chunk's first listing (the one FindChunk returns).
  const ManifestBundle* FindBundleOfChunk(uint64_t chunkId) const;
  // The bundle and offset of the chunk's first listing, from a table made on the first
  // call (one pass over the bundles), so each call is a lookup; null when the chunk is
  // not listed. GetBundleDataSize: the bytes of all the bundle's chunks, where its
  // chunk table begins in the bundle file.
  const ChunkLocation* FindChunkLocation(uint64_t chunkId) const;
  uint64_t GetBundleDataSize(const ManifestBundle* bundle) const;
  const ManifestDirectory* FindDirectory(uint64_t directoryId) const;
  const ManifestKey* FindKey(uint16_t keyId) const;
  const ManifestChunkingParameterSet* FindChunkingParameterSet(uint16_t setId) const;

  // The sorted indexes.
  const std::vector<FileIndexEntry>& GetFileIndex() const { return fileIndex_; }
  const std::vector<ChunkIndexEntry>& GetChunkIndex() const { return chunkIndex_; }
  const std::vector<const ManifestBundle*>& GetBundleIndex() const { return bundleIndex_; }

  // The body's files and bundles in stored order, and a file's chunk IDs (empty for an
  // unknown file).
  Range<FileIterator> GetFiles() const;
  Range<BundleIterator> GetBundles() const;
  Range<ChunkIdIterator> GetFileChunkIds(uint64_t fileId) const;

  // The install-relative path of a file: its directories' names and its own joined with
  // "/"; empty for an unknown file.
  std::string GetFilePath(uint64_t fileId) const;
  std::string GetFilePath(const ManifestFile* file) const;
  // Appends the path of a directory ("a/b"); nothing for an unknown directory.
  void AppendDirectoryPathText(uint64_t directoryId, std::string& path) const;
  // XXH64 (seed 0) of the file's path, computed on the caller's state without building
  // the text: equal to XXH64 of GetFilePath.
  uint64_t ComputePathId(const ManifestFile* file, XXH64_state_t* state) const;
  // Feeds a directory's path ("a/b") into `state`.
  void AppendDirectoryPath(uint64_t directoryId, XXH64_state_t* state) const;
  // Whether a file belongs to an install with tag mask `installTags`.
  static bool FileMatchesTags(const ManifestFile* file, uint64_t installTags);
  // The tag mask of a set of tag names: bit id - 1 for every name the manifest's tag
  // table knows with an id from 1 to 64; other names set nothing.
  uint64_t GetTagMask(const std::set<std::string>& tagNames) const;

  // Checks the body's structure with the FlatBuffers verifier.
  static bool VerifyBody(const ManifestBody* root, flatbuffers::Verifier& verifier);

 private:
  explicit ReleaseManifest(const Options& options);

  MaybeType<Failure, void> Parse(const uint8_t* data, uint64_t size);
  // The header of the image, checked against its size, and its signature (Parse).
  MaybeType<Failure, void> ReadSignedHeader(const uint8_t* data, uint64_t size);
  // The body the header announced, decompressed and checked (Parse).
  MaybeType<Failure, void> ReadBody(const uint8_t* data);
  MaybeType<Failure, void> VerifySignature(const uint8_t* data, const uint8_t* end);
  MaybeType<Failure, void> ReadBundles();
  MaybeType<Failure, void> ReadTags();
  MaybeType<Failure, void> ReadKeys();
  MaybeType<Failure, void> ReadChunkingParameterSets();
  MaybeType<Failure, void> ReadFiles();
  MaybeType<Failure, void> ReadDirectories();
  MaybeType<Failure, void> CheckInstallPaths();

  // The directory chain of `directoryId`, lowest first, in `chain` (at most
  // kMaxDirectoryDepth entries); returns how many were found.
  uint32_t CollectDirectoryChain(uint64_t directoryId, const ManifestDirectory** chain) const;

  // Whether the readers check consistency: not when skipping was asked for and the
  // signature was verified.
  bool Checking() const { return !skipChecks_; }

  Options options_;
  Header header_;
  std::unique_ptr<uint8_t[]> body_;
  const ManifestBody* root_ = nullptr;
  bool skipChecks_ = false;

  std::vector<FileIndexEntry> fileIndex_;
  std::vector<const ManifestBundle*> bundleIndex_;
  std::vector<ChunkIndexEntry> chunkIndex_;
  BucketDirectory chunkDirectory_;  // finds a chunk ID in chunkIndex_ in one step
  std::vector<const ManifestDirectory*> directoryIndex_;
  std::vector<const ManifestTag*> tagIndex_;
  std::vector<const ManifestKey*> keyIndex_;
  std::vector<const ManifestChunkingParameterSet*> chunkingParameterSetIndex_;

  // Made by the first FindChunkLocation or GetBundleDataSize.
  void BuildLocations() const;
  mutable std::once_flag locationsBuilt_;
  mutable std::vector<ChunkLocation> chunkLocations_;  // parallel to chunkIndex_
  mutable std::unordered_map<const ManifestBundle*, uint64_t> bundleDataSizes_;
};

}  // namespace Vell
