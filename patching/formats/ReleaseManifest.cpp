/*
 * Turns the bytes of a release manifest into sorted indexes that point into one decompressed
 * FlatBuffers body, and answers look-ups on them. Parse checks the header and signature over the
 * raw bytes first, and then ReadBody decompresses, hashes and structurally verifies the body
 * before a fixed sequence of readers builds the indexes. Later readers look things up in the
 * indexes of earlier ones, so their order matters. What the look-ups return points into this
 * object's body or indexes and lives no longer than it does. Chunk locations are built once, on
 * first demand, from const methods.
 */
#include "patching/formats/ReleaseManifest.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/OpenSslUtilities.h"
#include "patching/formats/InstallPaths.h"
#include "patching/progress/PatchErrors.h"

namespace Vell {

namespace {

// The code the failures about a manifest's content carry. Parse also tests for it: only a header
// failure with this code may be restated as damage to a signed file.
constexpr int32_t kCorrupt = PatchErrors::CorruptData;

// Assembles the number byte by byte, lowest byte first, so neither the host's byte order nor the
// alignment of the pointer matters: 01 02 00 00 gives 0x0201, which is 513. The casts come before
// the shifts, because a byte promoted to int and shifted by 24 could reach the sign bit. The
// caller must have checked that four bytes are there.
uint32_t ReadUInt32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The low half comes first. The upper half is widened before its shift, since shifting a 32-bit
// value by 32 is undefined.
uint64_t ReadUInt64(const uint8_t* bytes) {
  return static_cast<uint64_t>(ReadUInt32(bytes)) |
         static_cast<uint64_t>(ReadUInt32(bytes + 4)) << 32;
}

// An absent string and an empty one both come out as an empty view, so callers need no null test.
// The view borrows the bytes of the body and must not outlive the manifest.
std::string_view View(const flatbuffers::String* text) {
  return text == nullptr ? std::string_view() : std::string_view(text->data(), text->size());
}

// First entry of a sorted index whose key is not below `key`, when its key is `key`.
template <typename Entry, typename Key, typename KeyOf>
const Entry* LowerBoundEqual(const std::vector<Entry>& index, Key key, KeyOf keyOf) {
  // The index must already be sorted by the same key, so look-ups work only after the reader that
  // fills the index has sorted it. Where several entries share a key, the first of them is found.
  auto it = std::lower_bound(index.begin(), index.end(), key,
                             [&](const Entry& entry, Key wanted) { return keyOf(entry) < wanted; });
  if (it == index.end() || keyOf(*it) != key) return nullptr;
  // The address of an element inside the vector, which holds only while the index is neither
  // changed nor moved.
  return &*it;
}

// Serves both OpenSSL context types through overloads, so that every early return frees its
// context.
struct EVPContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

// Whether `signature` is a signature the RSA key `key` made of some SHA-256 digest (PKCS
// #1 v1.5, as manifests are signed): the key's public operation recovers a well-formed
// digest from it. Another key's signature, or one whose bytes were changed, recovers
// noise. Leaves nothing on the thread's OpenSSL error queue.
bool IsSignatureOfKey(EVP_PKEY* key, const uint8_t* signature, size_t size) {
  // Creating the context may fail. The chain of conditions below tests it first and stops at the
  // first step that fails, so no later call sees a null context or one that is only half set up.
  std::unique_ptr<EVP_PKEY_CTX, EVPContextDeleter> context(EVP_PKEY_CTX_new(key, nullptr));
  // The buffer is as large as the key's output. A negative size reported for the key is taken as
  // 0, which leaves the buffer empty and makes the answer false instead of asking for a huge
  // allocation.
  std::vector<uint8_t> recovered(static_cast<size_t>(std::max(EVP_PKEY_get_size(key), 0)));
  size_t length = recovered.size();
  // With the digest type set, recovery checks the padding and the digest's type prefix and yields
  // the bare digest, which for SHA-256 is 32 bytes. The padding and the digest type have to be set
  // after the init call and before the recovery.
  const bool recovers = context != nullptr && !recovered.empty() &&
                        EVP_PKEY_verify_recover_init(context.get()) == 1 &&
                        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
                        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) == 1 &&
                        EVP_PKEY_verify_recover(context.get(), recovered.data(), &length, signature, size) == 1 &&
                        length == 32;
  ERR_clear_error();
  return recovers;
}

// Why a signature that does not verify fails, as far as the manifest's format tells: the
// key's own signature over other bytes (the signed bytes changed), a signature of another
// length than the key's (bytes cut off or added at the end, or a key of another size), or
// another key's (or changed signature bytes, which look the same).
std::string SignatureMismatchText(EVP_PKEY* key, const uint8_t* signature, uint64_t size) {
  // The deductions below rest on RSA PKCS #1 signatures having one fixed length and allowing the
  // digest to be recovered, so any other kind of key gets the general answer.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return "the manifest's signature does not match the public key";
  const int keySize = EVP_PKEY_get_size(key);
  // Length is judged before content: a 2048-bit key makes signatures of 256 bytes, so one of 250
  // bytes is explained here and never reaches the recovery step below.
  if (keySize > 0 && size != static_cast<uint64_t>(keySize)) {
    return "the " + std::to_string(EVP_PKEY_get_bits(key)) + "-bit public key's signatures are " +
           std::to_string(keySize) +
           " bytes, so the manifest was cut short or had bytes added after it was signed, or it was signed with a key "
           "of another size";
  }
  if (IsSignatureOfKey(key, signature, static_cast<size_t>(size))) {
    return "the manifest's bytes were changed after it was signed (damaged on the way or on the disk): its signature "
           "is the public key's, over other bytes";
  }
  return "the manifest was signed with another key than the public key (or its signature's bytes were changed)";
}

// Whether `size` bytes at `data` end with the key's own signature, as long as the key's
// signatures are, over other bytes than those before it: the file the key signed, with
// bytes of it changed since (its header's, say, which then tell of other sizes or of
// another format). False for a file whose signature verifies over what comes before it,
// which is the signed file as it was.
bool SignedBytesChanged(EVP_PKEY* key, const uint8_t* data, uint64_t size) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return false;
  const int keySize = EVP_PKEY_get_size(key);
  // At least one byte must come before the signature. This also keeps the subtraction in the next
  // line from pointing before the start of the data.
  if (keySize <= 0 || size <= static_cast<uint64_t>(keySize)) return false;
  // The signature is sought at the very end by the key's own length, without using any header
  // field, because the header may be what was changed. With a 256-byte signature in a file of 1000
  // bytes it starts at 744, and the 744 bytes before it are what it should cover.
  const uint8_t* signature = data + size - static_cast<uint64_t>(keySize);
  if (!IsSignatureOfKey(key, signature, static_cast<size_t>(keySize))) return false;
  std::unique_ptr<EVP_MD_CTX, EVPContextDeleter> context(EVP_MD_CTX_new());
  const bool verifies = context != nullptr &&
                        EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
                        EVP_DigestVerify(context.get(), signature, static_cast<size_t>(keySize), data,
                                         static_cast<size_t>(size) - static_cast<size_t>(keySize)) == 1;
  ERR_clear_error();
  return !verifies;
}

}  // namespace

// Copies the four settings a user may choose. The limits of the FlatBuffers verifier
// (maxVerifierDepth, maxVerifierTables) are not among them and keep the values a new Options
// starts with.
ReleaseManifest::Options ReleaseManifest::Options::FromSettings(const ManifestSettings& settings) {
  Options options;
  options.publicKey = settings.publicKey;
  options.maxSize = settings.maxSize;
  options.skipVerification = settings.skipVerification;
  options.allowUnsignedManifests = settings.allowUnsignedManifests;
  return options;
}

ReleaseManifest::ReleaseManifest(const Options& options) : options_(options) {}

ReleaseManifest::~ReleaseManifest() = default;

// Hands out a manifest only when every step of Parse succeeded; on a failure the partly filled
// object is destroyed here. The input is not kept: the header fields are copied and the body is
// decompressed into a buffer of the object's own, so the caller may release the data once this
// returns.
MaybeType<Failure, std::unique_ptr<ReleaseManifest>> ReleaseManifest::ParseData(
    const Options& options, const void* data, uint64_t size) {
  std::unique_ptr<ReleaseManifest> manifest(new ReleaseManifest(options));
  MaybeType<Failure, void> parsed = manifest->Parse(static_cast<const uint8_t*>(data), size);
  if (parsed.Failed()) return parsed.TakeFailure();
  return manifest;
}

// The size test must come before ReadSignedHeader, which reads fixed positions up to byte 27
// without asking again. Failures of ReadBody are returned as they are, since by then the signature
// has either been verified or was not required.
MaybeType<Failure, void> ReleaseManifest::Parse(const uint8_t* data, uint64_t size) {
  if (data == nullptr) return Failure(PatchErrors::InvalidArgument, "Argument data can't be null");
  if (size < kHeaderSize) return Failure(kCorrupt, "Truncated manifest header");
  MaybeType<Failure, void> header = ReadSignedHeader(data, size);
  if (header.Failed()) {
    // What the header says of a file the key signed and that was changed since is no
    // cause: the change is (a format, a size, a signature of another length it tells of).
    if (header.GetFailure().GetCode() != kCorrupt || !SignedBytesChanged(options_.publicKey, data, size)) {
      return header;
    }
    Failure damaged(kCorrupt,
                    "The manifest is damaged: bytes of it were changed after it was signed (on the way or on the "
                    "disk), since it ends with the public key's signature over other bytes");
    // The first finding is not lost: its fields are carried over and its message is kept as
    // headerCheck, so a log still shows which header check noticed the change.
    damaged.AddFields(header.GetFailure().GetFields());
    damaged.SetStringField("headerCheck", std::string(header.GetFailure().GetMessage()));
    return damaged;
  }
  return ReadBody(data);
}

// Fills header_ from fixed offsets and then tests the fields in an order where each test makes the
// next one's arithmetic valid. Nothing is decompressed or allocated for the body here, so a file
// whose required signature does not verify costs no more than a hash over its bytes.
MaybeType<Failure, void> ReleaseManifest::ReadSignedHeader(const uint8_t* data, uint64_t size) {
  std::memcpy(header_.magic, data, 4);
  header_.majorVersion = data[4];
  header_.minorVersion = data[5];
  header_.reserved = data[6];
  header_.isSigned = data[7];
  header_.bodyOffset = ReadUInt32(data + 8);
  header_.compressedSize = ReadUInt32(data + 12);
  header_.manifestId = ReadUInt64(data + 16);
  header_.uncompressedSize = ReadUInt32(data + 24);

  if (std::memcmp(header_.magic, "VMAN", 4) != 0) {
    return Failure(kCorrupt, "Invalid manifest header signature");
  }
  // Major versions 0 and 2 pass; 1 and everything from 3 up are refused. The minor version is only
  // reported, never tested.
  if (header_.majorVersion == 1 || header_.majorVersion > 2) {
    return Failure(kCorrupt, "Unsupported manifest version {major}.{minor}", header_.majorVersion,
                   header_.minorVersion);
  }
  // A body may start later than the header's end, and the bytes between are then covered by the
  // signature as well. The upper bound keeps the subtraction below from wrapping around.
  if (header_.bodyOffset < kHeaderSize || header_.bodyOffset > size) {
    return Failure(kCorrupt, "Invalid manifest body offset");
  }
  const uint64_t available = size - header_.bodyOffset;
  if (header_.compressedSize > available) return Failure(kCorrupt, "Truncated manifest body");
  // The verifier cannot take a buffer of 2 GiB or more; refusing it here also keeps a
  // hostile header from making us allocate that much when no limit is set.
  if ((options_.maxSize != 0 && header_.uncompressedSize > options_.maxSize) ||
      header_.uncompressedSize >= FLATBUFFERS_MAX_BUFFER_SIZE) {
    return Failure(kCorrupt, "Manifest too large at {size} bytes", header_.uncompressedSize);
  }
  // What follows the compressed body is the signature, and the isSigned flag must agree with it.
  // With 1000 bytes, a body offset of 40 and a compressed size of 704, 960 bytes are available and
  // the remaining 256 are the signature; an unsigned file would need a compressed size of exactly
  // 960.
  if (header_.isSigned == 0 && header_.compressedSize != available) {
    return Failure(kCorrupt, "Trailing data after manifest body");
  }
  if (header_.isSigned != 0 && header_.compressedSize == available) {
    return Failure(kCorrupt, "No signature data after manifest body");
  }

  // Called for unsigned manifests too, because whether one is acceptable depends on the options
  // and not on the header's own flag.
  return VerifySignature(data, data + size);
}

// Relies on ReadSignedHeader having bounded the offset and both sizes. The steps build on one
// another: decompress, compare the hash, verify the structure, and only then follow offsets inside
// the body to build the indexes.
MaybeType<Failure, void> ReleaseManifest::ReadBody(const uint8_t* data) {
  const uint32_t bodySize = header_.uncompressedSize;
  // The root and all indexes point into this buffer, so it must stay in place, unchanged, for as
  // long as the manifest is used. Array new gives it an alignment fit for the 64-bit fields that
  // are later read in place.
  body_.reset(new uint8_t[bodySize == 0 ? 1 : bodySize]);
  // The announced size is the capacity, so a body that would decompress to more is reported by
  // zstd as an error and is not written past the end.
  const size_t decompressed = ZSTD_decompress(body_.get(), bodySize, data + header_.bodyOffset,
                                              header_.compressedSize);
  if (ZSTD_isError(decompressed)) {
    return Failure(kCorrupt, "Error decompressing manifest body: {error}",
                   ZSTD_getErrorName(decompressed));
  }
  if (decompressed != bodySize) {
    // A short body would leave bytes of the buffer that nothing wrote.
    return Failure(kCorrupt, "Error decompressing manifest body: {error}",
                   "Body is shorter than its announced size");
  }

  // The manifest's ID is the XXH64 hash, with seed 0, of the uncompressed body, so damage shows
  // even where no signature is checked. In the message, the header's ID is the actual value and
  // the computed hash the expected one.
  const uint64_t computedId = XXH64(body_.get(), bodySize, 0);
  if (computedId != header_.manifestId) {
    return Failure(kCorrupt, "Invalid manifest ID {actual@hex}: Expected {expected@hex}",
                   header_.manifestId, computedId);
  }

  // The verifier guards every later read of the body, so it runs whatever the options
  // say; only the readers' consistency checks may be skipped, and only when a verified
  // signature vouches for the body.
  if (bodySize <= 4) return Failure(kCorrupt, "Error verifying manifest body");
  const uint32_t rootOffset = ReadUInt32(body_.get());
  // The offset is bounded before it is used, so root_ points inside the buffer even before the
  // verifier has looked at it: in a body of 100 bytes the largest offset accepted is 99.
  if (rootOffset == 0 || rootOffset >= 0x80000000u || rootOffset > bodySize - 1) {
    return Failure(kCorrupt, "Error verifying manifest body");
  }
  root_ = reinterpret_cast<const ManifestBody*>(body_.get() + rootOffset);
  flatbuffers::Verifier::Options verifierOptions;
  verifierOptions.max_depth = options_.maxVerifierDepth;
  verifierOptions.max_tables = options_.maxVerifierTables;
  flatbuffers::Verifier verifier(body_.get(), bodySize, verifierOptions);
  if (!VerifyBody(root_, verifier)) return Failure(kCorrupt, "Error verifying manifest body");

  // Tested whatever the options say. A manifest without files may pass, but one without a
  // directory entry does not.
  if (root_->directories() == nullptr || root_->directories()->size() == 0) {
    return Failure(kCorrupt, "Invalid directory count: {count}", uint32_t{0});
  }

  // ReadFiles needs the chunk, tag, key and parameter set indexes complete, and CheckInstallPaths
  // searches the sorted directory index. Moving either ahead of the readers it depends on would
  // make valid references look unresolved.
  for (auto reader : {&ReleaseManifest::ReadBundles, &ReleaseManifest::ReadTags,
                      &ReleaseManifest::ReadKeys, &ReleaseManifest::ReadChunkingParameterSets,
                      &ReleaseManifest::ReadFiles, &ReleaseManifest::ReadDirectories,
                      &ReleaseManifest::CheckInstallPaths}) {
    MaybeType<Failure, void> read = (this->*reader)();
    if (read.Failed()) return read;
  }
  return Ok();
}

MaybeType<Failure, void> ReleaseManifest::VerifySignature(const uint8_t* data, const uint8_t* end) {
  // Without a key, a signed manifest is treated like an unsigned one: accepted only where the
  // options allow unsigned manifests. skipChecks_ is not set on this path, so skipVerification has
  // no effect there.
  if (options_.publicKey == nullptr) {
    if (options_.allowUnsignedManifests) return Ok();
    return Failure(kCorrupt, "No public key to verify the manifest signature with");
  }
  if (header_.isSigned == 0) return Failure(kCorrupt, "No manifest signature found");

  // Errors left on this thread's queue by earlier work must not end up in our texts.
  ERR_clear_error();
  std::unique_ptr<EVP_MD_CTX, EVPContextDeleter> context(EVP_MD_CTX_new());
  if (context == nullptr ||
      EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, options_.publicKey) != 1) {
    return Failure(kCorrupt,
                   "Error initializing signature verification: EVP_DigestVerifyInit returned {error}",
                   std::string(OpenSslErrorFailure().GetMessage()));
  }
  // Widened to 64 bits before adding, since two 32-bit fields may sum to more than 32 bits hold.
  // The signed range runs from the first byte of the file, so the header, the body and any bytes
  // between them are all covered.
  const uint64_t signedSize = uint64_t{header_.bodyOffset} + header_.compressedSize;
  if (EVP_DigestVerifyUpdate(context.get(), data, signedSize) != 1) {
    return Failure(kCorrupt,
                   "Error performing signature verification: EVP_DigestVerifyUpdate returned {error}",
                   std::string(OpenSslErrorFailure().GetMessage()));
  }
  const uint8_t* signature = data + signedSize;
  const uint64_t signatureSize = static_cast<uint64_t>(end - signature);
  // Only 1 means that the signature matches; OpenSSL answers a mismatch or an error with 0 or a
  // negative number, and both count as a failure here.
  const int verified = EVP_DigestVerifyFinal(context.get(), signature, signatureSize);
  if (verified == 1) {
    // Set only after a signature has verified, so asking to skip verification drops the readers'
    // consistency checks for signed content alone. The signature, the hash, the structural check
    // and CheckInstallPaths still run.
    skipChecks_ = options_.skipVerification;
    return Ok();
  }
  // The library's reason (a bad padding, a number larger than the key's modulus, another
  // length) stays in a field for the log; the message says what it means for the manifest.
  const std::string error = OpenSslErrorFailure().GetMessage();
  return Failure(kCorrupt, "Invalid {size}-byte digital signature: {why}{openSslError!}", signatureSize,
                 SignatureMismatchText(options_.publicKey, signature, signatureSize), error);
}

// The table's own Verify must come first: only after it has confirmed that the offsets lie inside
// the buffer may the loop follow the file tables.
bool ReleaseManifest::VerifyBody(const ManifestBody* root, flatbuffers::Verifier& verifier) {
  if (root == nullptr || !root->Verify(verifier)) return false;
  // The verifier aligns a vector's length but not its elements: 64-bit chunk IDs must be
  // aligned to be read, as every builder lays them out.
  if (root->files() != nullptr) {
    for (const ManifestFile* file : *root->files()) {
      const auto* chunkIds = file->chunk_ids();
      if (chunkIds != nullptr && reinterpret_cast<uintptr_t>(chunkIds->Data()) % alignof(uint64_t) != 0) {
        return false;
      }
    }
  }
  return true;
}

// Indexes bundles by ID and chunks by ID, and checks how their tables lie in memory. The chunk IDs
// are gone through twice: the first pass counts them and gathers what the sort needs, the second
// places them.
MaybeType<Failure, void> ReleaseManifest::ReadBundles() {
  const auto* bundles = root_->bundles();
  if (bundles == nullptr) return Ok();
  bundleIndex_.reserve(bundles->size());

  // The highest chunk table of the bundles before this one: every chunk table of a
  // bundle must lie above it, which is what FindBundleOfChunk relies on.
  uintptr_t highestBefore = 0;
  uint64_t listings = 0;
  uint64_t firstId = 0;
  uint64_t differing = 0;
  for (const ManifestBundle* bundle : *bundles) {
    const auto* chunks = bundle->chunks();
    const uint32_t chunkCount = chunks == nullptr ? 0 : chunks->size();
    if (Checking()) {
      if (bundle->id() == 0) {
        return Failure(kCorrupt, "Invalid bundle header ID {bundleId@hex}", bundle->id());
      }
      if (chunkCount == 0) {
        return Failure(kCorrupt, "Invalid number of chunks for bundle {bundleId@hex}: {chunkCount}",
                       bundle->id(), chunkCount);
      }
    }
    bundleIndex_.push_back(bundle);
    if (chunkCount == 0) continue;

    uint64_t offset = 0;
    uintptr_t lowest = std::numeric_limits<uintptr_t>::max();
    uintptr_t highest = 0;
    for (const ManifestChunk* chunk : *chunks) {
      const uint64_t chunkId = chunk->id();
      if (listings++ == 0) firstId = chunkId;
      // Gathers the bits in which the IDs differ from the first one: IDs 0x12, 0x13 and 0x16 give
      // 0x01 | 0x04 = 0x05. This and the count above have to run even when checks are skipped,
      // because filling the index needs both.
      differing |= chunkId ^ firstId;
      if (!Checking()) continue;
      const uint32_t compressed = chunk->compressed_size();
      const uint32_t uncompressed = chunk->uncompressed_size();
      if (chunkId == 0) return Failure(kCorrupt, "Invalid chunk header ID {chunkId@hex}", chunkId);
      // Besides the limits of a single chunk, this keeps the sum of a bundle's compressed sizes
      // within 64 bits. BuildLocations adds the same sizes again without a test of its own.
      if (compressed == 0 || compressed > kMaxCompressedChunkSize ||
          offset > std::numeric_limits<uint64_t>::max() - compressed) {
        return Failure(kCorrupt, "Invalid compressed size {size} for chunk {chunkId@hex}",
                       compressed, chunkId);
      }
      if (uncompressed == 0 || uncompressed > kMaxUncompressedChunkSize) {
        return Failure(kCorrupt, "Invalid uncompressed size {size} for chunk {chunkId@hex}",
                       uncompressed, chunkId);
      }
      offset += compressed;
      const uintptr_t position = reinterpret_cast<uintptr_t>(chunk);
      lowest = std::min(lowest, position);
      highest = std::max(highest, position);
    }
    if (Checking()) {
      // Bundles must have their chunk tables in separate address ranges that rise in manifest
      // order, and the last chunk listed must be the highest of its bundle. Chunks before the last
      // may lie in any order. The first bundle compares against 0, which every real address
      // exceeds.
      if (lowest <= highestBefore ||
          reinterpret_cast<uintptr_t>(chunks->Get(chunkCount - 1)) != highest) {
        return Failure(kCorrupt, "Invalid chunk layout of bundle {bundleId@hex}", bundle->id());
      }
      highestBefore = highest;
    }
  }

  std::sort(bundleIndex_.begin(), bundleIndex_.end(),
            [](const ManifestBundle* a, const ManifestBundle* b) { return a->id() < b->id(); });
  if (Checking()) {
    // After the sort equal IDs are neighbours, so comparing each entry with the one before it
    // finds every duplicate.
    for (size_t i = 1; i < bundleIndex_.size(); ++i) {
      if (bundleIndex_[i - 1]->id() == bundleIndex_[i]->id()) {
        return Failure(kCorrupt, "Duplicate bundle header {bundleId@hex}", bundleIndex_[i]->id());
      }
    }
  }

  // Every listing goes straight to its place in the index; the sort is stable, so the
  // first of each run of one ID is the chunk's first listing, and the rest go.
  auto keyOf = [](const ChunkIndexEntry& entry) { return entry.id; };
  // Bundles are visited in manifest order and not through bundleIndex_, which is sorted by ID by
  // now. Listing one chunk in several bundles is allowed, and this order decides which listing
  // represents it.
  chunkDirectory_ = FillSortedByKey(
      chunkIndex_, differing, listings,
      [bundles](auto&& visit) {
        for (const ManifestBundle* bundle : *bundles) {
          if (bundle->chunks() == nullptr) continue;
          for (const ManifestChunk* chunk : *bundle->chunks()) visit(ChunkIndexEntry{chunk->id(), chunk});
        }
      },
      keyOf);
  const size_t before = chunkIndex_.size();
  chunkIndex_.erase(std::unique(chunkIndex_.begin(), chunkIndex_.end(),
                                [](const ChunkIndexEntry& a, const ChunkIndexEntry& b) {
                                  return a.id == b.id;
                                }),
                    chunkIndex_.end());
  // Removing repeated listings shifts the entries after them, so the bucket positions made for the
  // longer index no longer fit and are built anew.
  if (chunkIndex_.size() != before) chunkDirectory_.Build(chunkIndex_, chunkDirectory_.buckets, keyOf);
  return Ok();
}

MaybeType<Failure, void> ReleaseManifest::ReadTags() {
  const auto* tags = root_->tags();
  if (tags == nullptr) return Ok();
  tagIndex_.reserve(tags->size());
  std::unordered_set<std::string_view> names;
  uint64_t used = 0;
  for (const ManifestTag* tag : *tags) {
    if (Checking()) {
      const uint8_t id = tag->id();
      // Tag IDs double as bit positions: ID 1 is bit 0 and ID 64 is bit 63. The range is tested
      // before the shift below, because shifting a 64-bit value by 64 or more is undefined.
      if (id < 1 || id > 64) return Failure(kCorrupt, "Invalid tag header ID {id}", id);
      const uint64_t bit = uint64_t{1} << (id - 1);
      if ((used & bit) != 0) return Failure(kCorrupt, "Duplicate tag ID {id}", id);
      const std::string_view name = View(tag->name());
      // The set holds views of names inside the body, so nothing is copied. Names must be unique
      // because GetTagMask resolves tags by name.
      if (!names.insert(name).second) {
        return Failure(kCorrupt, "Duplicate tag name {name}", std::string(name));
      }
      used |= bit;
      if (name.empty()) return Failure(kCorrupt, "Invalid tag name");
    }
    tagIndex_.push_back(tag);
  }
  std::sort(tagIndex_.begin(), tagIndex_.end(),
            [](const ManifestTag* a, const ManifestTag* b) { return a->id() < b->id(); });
  return Ok();
}

MaybeType<Failure, void> ReleaseManifest::ReadKeys() {
  const auto* keys = root_->keys();
  if (keys == nullptr) return Ok();
  keyIndex_.reserve(keys->size());
  for (const ManifestKey* key : *keys) {
    if (Checking()) {
      // 0 is reserved: a file with key_id 0 refers to no key, and ReadFiles looks up none for it.
      if (key->id() == 0) return Failure(kCorrupt, "Invalid key header ID {id}", key->id());
      if (key->data() == nullptr || key->data()->size() == 0) {
        return Failure(kCorrupt, "Empty key {id}", key->id());
      }
    }
    keyIndex_.push_back(key);
  }
  std::sort(keyIndex_.begin(), keyIndex_.end(),
            [](const ManifestKey* a, const ManifestKey* b) { return a->id() < b->id(); });
  if (Checking()) {
    for (size_t i = 1; i < keyIndex_.size(); ++i) {
      if (keyIndex_[i - 1]->id() == keyIndex_[i]->id()) {
        return Failure(kCorrupt, "Duplicate key header {id}", keyIndex_[i]->id());
      }
    }
  }
  return Ok();
}

// Unlike the other tables, at least one parameter set must be present even when checks are
// skipped. Here ID 0 is not invalid but names the default set, which must exist and whose chunking
// version all other sets must share.
MaybeType<Failure, void> ReleaseManifest::ReadChunkingParameterSets() {
  const auto* sets = root_->chunking_parameter_sets();
  if (sets == nullptr || sets->size() == 0) {
    return Failure(kCorrupt, "Missing chunking parameter sets");
  }
  chunkingParameterSetIndex_.reserve(sets->size());
  for (const ManifestChunkingParameterSet* set : *sets) {
    if (Checking()) {
      if (set->chunking_version() == 0) {
        return Failure(kCorrupt, "Invalid chunking parameter set {id} version {version}", set->id(),
                       set->chunking_version());
      }
      if (set->min_chunk_size() == 0 || set->chunk_size() == 0 || set->max_chunk_size() == 0) {
        return Failure(kCorrupt, "Invalid chunking parameter set {id}", set->id());
      }
    }
    chunkingParameterSetIndex_.push_back(set);
  }
  std::sort(chunkingParameterSetIndex_.begin(), chunkingParameterSetIndex_.end(),
            [](const ManifestChunkingParameterSet* a, const ManifestChunkingParameterSet* b) {
              return a->id() < b->id();
            });
  if (Checking()) {
    for (size_t i = 1; i < chunkingParameterSetIndex_.size(); ++i) {
      if (chunkingParameterSetIndex_[i - 1]->id() == chunkingParameterSetIndex_[i]->id()) {
        return Failure(kCorrupt, "Duplicate chunking parameter set header {id}",
                       chunkingParameterSetIndex_[i]->id());
      }
    }
    // This look-up is a binary search, so it may run only after the sort above.
    const ManifestChunkingParameterSet* defaultSet = FindChunkingParameterSet(0);
    if (defaultSet == nullptr) return Failure(kCorrupt, "Missing default chunking parameter set");
    for (const ManifestChunkingParameterSet* set : chunkingParameterSetIndex_) {
      if (set->chunking_version() != defaultSet->chunking_version()) {
        return Failure(kCorrupt, "Inconsistent chunking parameter set {id} version {version}",
                       set->id(), set->chunking_version());
      }
    }
  }
  return Ok();
}

MaybeType<Failure, void> ReleaseManifest::ReadFiles() {
  const auto* files = root_->files();
  if (files == nullptr) return Ok();
  fileIndex_.reserve(files->size());

  uint64_t knownTags = 0;
  for (const ManifestTag* tag : tagIndex_) {
    // With checks skipped, ReadTags lets any tag ID through. The range test keeps the shift
    // defined for those too.
    if (tag->id() >= 1 && tag->id() <= 64) knownTags |= uint64_t{1} << (tag->id() - 1);
  }

  for (const ManifestFile* file : *files) {
    if (Checking()) {
      const uint64_t fileId = file->id();
      if (fileId == 0) return Failure(kCorrupt, "Invalid file header ID {fileId@hex}", fileId);
      if (file->key_id() != 0 && FindKey(file->key_id()) == nullptr) {
        return Failure(kCorrupt, "Invalid key ID {id} referenced by file {fileId@hex}",
                       file->key_id(), fileId);
      }
      if (FindChunkingParameterSet(file->chunking_parameter_set_id()) == nullptr) {
        return Failure(kCorrupt,
                       "Invalid chunking parameter set ID {id} referenced by file {fileId@hex}",
                       file->chunking_parameter_set_id(), fileId);
      }
      // Millions of look-ups land at random places of the index and the body: each block
      // of them asks for its memory ahead, so the misses overlap instead of queueing.
      uint64_t sum = 0;
      const auto* chunkIds = file->chunk_ids();
      // A file without a chunk list counts as having no chunks, so its announced size must then be
      // 0 to pass the comparison below.
      const uint32_t chunkCount = chunkIds == nullptr ? 0 : chunkIds->size();
      constexpr uint32_t kBlock = 16;
      const ChunkIndexEntry* found[kBlock];
      // Works in blocks of 16: 40 chunk IDs are handled as 0 to 15, 16 to 31 and 32 to 39. Adding
      // the block size cannot wrap, since a body below 2 GiB holds far fewer 8-byte IDs than 32
      // bits can count.
      for (uint32_t start = 0; start < chunkCount; start += kBlock) {
        const uint32_t end = std::min(chunkCount, start + kBlock);
        if (!chunkDirectory_.starts.empty()) {
          // Two rounds, because the second reads what the first has requested: the bucket start
          // has to be loaded before the address of the index entry it leads to is known.
          // Prefetches are only hints and do not change any result.
          for (uint32_t i = start; i < end; ++i) __builtin_prefetch(chunkDirectory_.BucketOf(chunkIds->Get(i)));
          for (uint32_t i = start; i < end; ++i) {
            __builtin_prefetch(chunkIndex_.data() + *chunkDirectory_.BucketOf(chunkIds->Get(i)));
          }
        }
        // All look-ups of the block come before the first use of a chunk table, so that the tables
        // requested here can arrive together before the next loop reads their sizes.
        for (uint32_t i = start; i < end; ++i) {
          found[i - start] = FindChunk(chunkIds->Get(i));
          if (found[i - start] != nullptr) __builtin_prefetch(found[i - start]->chunk);
        }
        for (uint32_t i = start; i < end; ++i) {
          if (found[i - start] == nullptr) {
            return Failure(kCorrupt, "Invalid chunk {chunkId@hex} referenced by file {fileId@hex}",
                           chunkIds->Get(i), fileId);
          }
          // The sum cannot overflow 64 bits: there are fewer than 2^32 chunks, and each size is
          // below 2^32.
          sum += found[i - start]->chunk->uncompressed_size();
        }
      }
      if (sum != file->size()) {
        return Failure(kCorrupt, "Inconsistent file chunk header sizes for file {fileId@hex}", fileId);
      }
      // What remains are the bits of tags the manifest does not define. With a mask of 1010 and
      // known tags 0010 in binary, 1000 remains; it has three trailing zeros, so the message names
      // tag 4. The count of trailing zeros is undefined for 0, which the test before it rules out.
      const uint64_t unknownTags = file->tag_mask() & ~knownTags;
      if (unknownTags != 0) {
        const uint8_t tagId = static_cast<uint8_t>(__builtin_ctzll(unknownTags) + 1);
        return Failure(kCorrupt, "Invalid tag {tagId} referenced by file {fileId@hex}", tagId, fileId);
      }
    }
    // The ID is stored beside the pointer, so sorting and searching by ID need not touch the file
    // tables in the body.
    fileIndex_.push_back({file->id(), file});
  }

  std::vector<FileIndexEntry> scratch;
  SortByKey(fileIndex_, scratch, [](const FileIndexEntry& entry) { return entry.id; });
  if (Checking()) {
    for (size_t i = 1; i < fileIndex_.size(); ++i) {
      if (fileIndex_[i - 1].id == fileIndex_[i].id) {
        return Failure(kCorrupt, "Duplicate file header {fileId@hex}", fileIndex_[i].id);
      }
    }
  }
  return Ok();
}

MaybeType<Failure, void> ReleaseManifest::ReadDirectories() {
  const auto* directories = root_->directories();
  if (directories == nullptr) return Ok();
  directoryIndex_.reserve(directories->size());
  // Only IDs are examined in this reader. Names and parent references wait for CheckInstallPaths,
  // since a parent may be listed after its child and can be resolved only once the whole index is
  // sorted.
  for (const ManifestDirectory* directory : *directories) directoryIndex_.push_back(directory);
  std::vector<const ManifestDirectory*> scratch;
  SortByKey(directoryIndex_, scratch, [](const ManifestDirectory* directory) { return directory->id(); });
  if (Checking()) {
    for (size_t i = 1; i < directoryIndex_.size(); ++i) {
      if (directoryIndex_[i - 1]->id() == directoryIndex_[i]->id()) {
        return Failure(kCorrupt, "Duplicate directory header {directoryId@hex}",
                       directoryIndex_[i]->id());
      }
    }
  }
  return Ok();
}

MaybeType<Failure, void> ReleaseManifest::CheckInstallPaths() {
  // Every path the manifest yields is joined to an install folder later, so its parts are
  // checked whatever skipVerification says: names are single safe components, every
  // directory reference resolves, chains end within kMaxDirectoryDepth levels (which also
  // ends a chain that loops), and link targets stay inside the install.
  const size_t count = directoryIndex_.size();
  // Gives a position instead of a table, because depths below runs parallel to directoryIndex_.
  // SIZE_MAX stands for an unknown ID and cannot collide with a real position.
  auto indexOf = [this](uint64_t directoryId) -> size_t {
    auto it = std::lower_bound(directoryIndex_.begin(), directoryIndex_.end(), directoryId,
                               [](const ManifestDirectory* d, uint64_t id) { return d->id() < id; });
    if (it == directoryIndex_.end() || (*it)->id() != directoryId) return SIZE_MAX;
    return static_cast<size_t>(it - directoryIndex_.begin());
  };

  // depths[i]: how many directories the chain of directory i holds, itself included; 0
  // while not known. Each chain is walked up to the first directory of known depth, so
  // every directory is walked once.
  // Directory 0 stands for the top of the install: no chain reaches it (a parent_id of 0
  // ends the chain), so its name and parent are never part of a path.
  for (const ManifestDirectory* directory : directoryIndex_) {
    if (directory->id() == 0) continue;
    MaybeType<Failure, void> name = CheckInstallName(View(directory->name()));
    if (name.Failed()) {
      // The cause given by the name check is kept, but its code is replaced, so that a bad name in
      // a manifest counts as corrupt data like the other content errors.
      return name.TakeFailure().WithCode(kCorrupt).AddContext("Invalid directory {directoryId@hex}",
                                                              directory->id());
    }
  }

  // depths[i]: how many directories the chain of directory i holds, itself included; 0
  // while not known. Each walk stops at the first directory of known depth, so every
  // directory is walked once.
  std::vector<uint32_t> depths(count, 0);
  std::vector<size_t> walk;
  for (size_t start = 0; start < count; ++start) {
    if (depths[start] != 0 || directoryIndex_[start]->id() == 0) continue;
    walk.clear();
    size_t current = start;
    uint32_t base = 0;
    for (;;) {
      walk.push_back(current);
      // A chain that loops never meets a known depth, since depths are written only after a walk
      // has ended. It is cut here once the walk holds one directory more than the limit, and the
      // test after the loop then refuses it.
      if (walk.size() > kMaxDirectoryDepth) break;
      const uint64_t parentId = directoryIndex_[current]->parent_id();
      if (parentId == 0) break;
      const size_t parent = indexOf(parentId);
      if (parent == SIZE_MAX) {
        return Failure(kCorrupt,
                       "Invalid parent directory {parentId@hex} referenced by directory {directoryId@hex}",
                       parentId, directoryIndex_[current]->id());
      }
      if (depths[parent] != 0) {
        base = depths[parent];
        break;
      }
      current = parent;
    }
    // Counts the directories walked plus those already known above them: stopping below a
    // directory of depth 3 after walking two gives a depth of 5 for the starting one.
    if (base + walk.size() > kMaxDirectoryDepth) {
      return Failure(kCorrupt, "Directory {directoryId@hex} is nested deeper than {limit} levels",
                     directoryIndex_[start]->id(), kMaxDirectoryDepth);
    }
    // The walk runs from the starting directory upwards, so it is numbered from its far end. For
    // a/b/c started at c, the walk is c, b, a and the depths become a = 1, b = 2, c = 3; with a
    // already known, only b and c are walked and base starts at 1.
    for (size_t i = walk.size(); i-- > 0;) depths[walk[i]] = ++base;
  }

  const auto* files = root_->files();
  if (files == nullptr) return Ok();
  for (const ManifestFile* file : *files) {
    MaybeType<Failure, void> name = CheckInstallName(View(file->name()));
    if (name.Failed()) {
      return name.TakeFailure().WithCode(kCorrupt).AddContext("Invalid file {fileId@hex}", file->id());
    }
    uint32_t depth = 0;
    if (file->directory_id() != 0) {
      const size_t directory = indexOf(file->directory_id());
      if (directory == SIZE_MAX) {
        return Failure(kCorrupt, "Invalid directory {directoryId@hex} referenced by file {fileId@hex}",
                       file->directory_id(), file->id());
      }
      // A file at the top keeps depth 0. The link target is judged against this number, which is
      // why all depths must be final before the files are gone through.
      depth = depths[directory];
    }
    const std::string_view target = View(file->symlink_target());
    // An empty or absent target marks an entry that is no symbolic link, so there is nothing to
    // check.
    if (!target.empty()) {
      MaybeType<Failure, void> link = CheckInstallLinkTarget(target, depth);
      if (link.Failed()) {
        return link.TakeFailure().WithCode(kCorrupt).AddContext(
            "Invalid symbolic link of file {fileId@hex}", file->id());
      }
    }
  }
  return Ok();
}

const ReleaseManifest::FileIndexEntry* ReleaseManifest::FindFile(uint64_t fileId) const {
  return LowerBoundEqual(fileIndex_, fileId, [](const FileIndexEntry& entry) { return entry.id; });
}

// The index holds pointers, so the search returns the address of a pointer, which is followed only
// when something was found. FindDirectory, FindKey and FindChunkingParameterSet do the same.
const ManifestBundle* ReleaseManifest::FindBundle(uint64_t bundleId) const {
  const ManifestBundle* const* entry =
      LowerBoundEqual(bundleIndex_, bundleId, [](const ManifestBundle* bundle) { return bundle->id(); });
  return entry == nullptr ? nullptr : *entry;
}

// Goes through the bucket directory instead of searching the whole index, so the directory must
// always match chunkIndex_ as it stands. The entry found also gives the position that
// chunkLocations_ shares.
const ReleaseManifest::ChunkIndexEntry* ReleaseManifest::FindChunk(uint64_t chunkId) const {
  return chunkDirectory_.Find(chunkIndex_, chunkId, [](const ChunkIndexEntry& entry) { return entry.id; });
}

// Computes where each chunk's compressed bytes start within its bundle and how many bytes each
// bundle holds. It fills members from a const method, so it must be reached only through the
// call_once guards of its two users, after parsing has finished.
void ReleaseManifest::BuildLocations() const {
  chunkLocations_.assign(chunkIndex_.size(), ChunkLocation());
  const auto* bundles = root_->bundles();
  if (bundles == nullptr) return;
  bundleDataSizes_.reserve(bundles->size());
  for (const ManifestBundle* bundle : *bundles) {
    uint64_t offset = 0;
    if (bundle->chunks() != nullptr) {
      for (const ManifestChunk* chunk : *bundle->chunks()) {
        const ChunkIndexEntry* entry = FindChunk(chunk->id());
        // Only the first listing is indexed; later ones of the same ID are left alone.
        if (entry != nullptr && entry->chunk == chunk) {
          // The entry's distance from the start of the index is its slot in the parallel array of
          // locations.
          chunkLocations_[static_cast<size_t>(entry - chunkIndex_.data())] = {bundle, offset};
        }
        // A chunk starts where the ones before it end: compressed sizes of 100, 250 and 50 give
        // offsets 0, 100 and 350 and a bundle size of 400. Repeated listings advance the offset
        // too, because they are part of this bundle's sequence.
        offset += chunk->compressed_size();
      }
    }
    bundleDataSizes_.emplace(bundle, offset);
  }
}

const ReleaseManifest::ChunkLocation* ReleaseManifest::FindChunkLocation(uint64_t chunkId) const {
  // Several threads may ask first at the same time: one builds while the others wait.
  // GetBundleDataSize shares the same flag, so the tables are built once for both.
  std::call_once(locationsBuilt_, [this] { BuildLocations(); });
  const ChunkIndexEntry* entry = FindChunk(chunkId);
  if (entry == nullptr) return nullptr;
  const ChunkLocation& location = chunkLocations_[static_cast<size_t>(entry - chunkIndex_.data())];
  return location.bundle == nullptr ? nullptr : &location;
}

uint64_t ReleaseManifest::GetBundleDataSize(const ManifestBundle* bundle) const {
  std::call_once(locationsBuilt_, [this] { BuildLocations(); });
  // The key is the address of the table, so the bundle must come from this manifest. A pointer it
  // does not know gives 0, the same as a bundle without chunks.
  const auto found = bundleDataSizes_.find(bundle);
  return found == bundleDataSizes_.end() ? 0 : found->second;
}

// Finds the bundle from the chunk table's address alone, without building the location tables. It
// relies on the layout ReadBundles checks, and yields the bundle of the chunk's first listing, the
// one the index keeps.
const ManifestBundle* ReleaseManifest::FindBundleOfChunk(uint64_t chunkId) const {
  const ChunkIndexEntry* entry = FindChunk(chunkId);
  if (entry == nullptr || root_->bundles() == nullptr) return nullptr;
  const auto* bundles = root_->bundles();
  const uintptr_t position = reinterpret_cast<uintptr_t>(entry->chunk);
  // The last chunk table of a bundle, or 0 for a bundle without chunks (only a manifest
  // read without its consistency checks can hold one).
  auto lastChunk = [](const ManifestBundle* bundle) -> uintptr_t {
    const auto* chunks = bundle->chunks();
    if (chunks == nullptr || chunks->size() == 0) return 0;
    return reinterpret_cast<uintptr_t>(chunks->Get(chunks->size() - 1));
  };
  uint32_t low = 0;
  uint32_t high = bundles->size();
  // Looks for the first bundle, in manifest order, whose last chunk lies at or above the wanted
  // position. With last chunks at 100, 200 and 300 and a chunk at 150, the middle bundle (200)
  // becomes the upper end, the first (100) is passed over, and the second bundle remains.
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    if (lastChunk(bundles->Get(middle)) < position) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low == bundles->size()) return nullptr;
  return FindBundle(bundles->Get(low)->id());
}

const ManifestDirectory* ReleaseManifest::FindDirectory(uint64_t directoryId) const {
  const ManifestDirectory* const* entry = LowerBoundEqual(
      directoryIndex_, directoryId, [](const ManifestDirectory* directory) { return directory->id(); });
  return entry == nullptr ? nullptr : *entry;
}

const ManifestKey* ReleaseManifest::FindKey(uint16_t keyId) const {
  const ManifestKey* const* entry =
      LowerBoundEqual(keyIndex_, keyId, [](const ManifestKey* key) { return key->id(); });
  return entry == nullptr ? nullptr : *entry;
}

const ManifestChunkingParameterSet* ReleaseManifest::FindChunkingParameterSet(uint16_t setId) const {
  const ManifestChunkingParameterSet* const* entry =
      LowerBoundEqual(chunkingParameterSetIndex_, setId,
                      [](const ManifestChunkingParameterSet* set) { return set->id(); });
  return entry == nullptr ? nullptr : *entry;
}

// Yields files in manifest order, not in the ID order of fileIndex_. A missing list gives an empty
// range.
ReleaseManifest::Range<ReleaseManifest::FileIterator> ReleaseManifest::GetFiles() const {
  const auto* files = root_->files();
  if (files == nullptr) return {};
  return {files->begin(), files->end()};
}

ReleaseManifest::Range<ReleaseManifest::BundleIterator> ReleaseManifest::GetBundles() const {
  const auto* bundles = root_->bundles();
  if (bundles == nullptr) return {};
  return {bundles->begin(), bundles->end()};
}

ReleaseManifest::Range<ReleaseManifest::ChunkIdIterator> ReleaseManifest::GetFileChunkIds(
    uint64_t fileId) const {
  const FileIndexEntry* entry = FindFile(fileId);
  // An unknown file and a file without chunks look the same to the caller: both give an empty
  // range. Otherwise the IDs come in the order in which the file lists them.
  if (entry == nullptr || entry->file->chunk_ids() == nullptr) return {};
  return {entry->file->chunk_ids()->begin(), entry->file->chunk_ids()->end()};
}

// Fills the array from the given directory upwards, so the topmost comes last: for a/b/c it holds
// c, b, a and returns 3. The array needs room for kMaxDirectoryDepth entries, and the count test
// keeps the writes within it whatever the parents say.
uint32_t ReleaseManifest::CollectDirectoryChain(uint64_t directoryId,
                                                const ManifestDirectory** chain) const {
  uint32_t count = 0;
  while (directoryId != 0 && count < kMaxDirectoryDepth) {
    const ManifestDirectory* directory = FindDirectory(directoryId);
    if (directory == nullptr) break;
    chain[count++] = directory;
    directoryId = directory->parent_id();
  }
  return count;
}

void ReleaseManifest::AppendDirectoryPathText(uint64_t directoryId, std::string& path) const {
  const ManifestDirectory* chain[kMaxDirectoryDepth];
  const uint32_t count = CollectDirectoryChain(directoryId, chain);
  // Runs backwards to put the topmost name first. No slash follows the last name, so callers add
  // the one that separates it from the file name.
  for (uint32_t i = count; i-- > 0;) {
    path.append(View(chain[i]->name()));
    if (i != 0) path.push_back('/');
  }
}

std::string ReleaseManifest::GetFilePath(uint64_t fileId) const {
  const FileIndexEntry* entry = FindFile(fileId);
  // An unknown ID gives an empty string, which no file of a parsed manifest has as its path, since
  // each file name passed CheckInstallName.
  return entry == nullptr ? std::string() : GetFilePath(entry->file);
}

std::string ReleaseManifest::GetFilePath(const ManifestFile* file) const {
  std::string path;
  if (file->directory_id() != 0) {
    AppendDirectoryPathText(file->directory_id(), path);
    path.push_back('/');
  }
  path.append(View(file->name()));
  return path;
}

// Feeds the hash the same bytes that AppendDirectoryPathText would append. The two must change
// together, or path IDs would no longer be the hash of the path text.
void ReleaseManifest::AppendDirectoryPath(uint64_t directoryId, XXH64_state_t* state) const {
  const ManifestDirectory* chain[kMaxDirectoryDepth];
  const uint32_t count = CollectDirectoryChain(directoryId, chain);
  for (uint32_t i = count; i-- > 0;) {
    const std::string_view name = View(chain[i]->name());
    XXH64_update(state, name.data(), name.size());
    if (i != 0) XXH64_update(state, "/", 1);
  }
}

// Equals XXH64 with seed 0 over the text GetFilePath returns, since hashing in pieces gives the
// same result as hashing the joined bytes, but needs no string. The caller's state is reset first,
// so one state can serve many files in turn, though not two threads at once.
uint64_t ReleaseManifest::ComputePathId(const ManifestFile* file, XXH64_state_t* state) const {
  XXH64_reset(state, 0);
  if (file->directory_id() != 0) {
    AppendDirectoryPath(file->directory_id(), state);
    XXH64_update(state, "/", 1);
  }
  const std::string_view name = View(file->name());
  XXH64_update(state, name.data(), name.size());
  return XXH64_digest(state);
}

// Names the manifest does not define are passed over and add no bit. With tags en as ID 3 and hd
// as ID 10, asking for both gives bits 2 and 9, or 0x204.
uint64_t ReleaseManifest::GetTagMask(const std::set<std::string>& tagNames) const {
  std::unordered_map<std::string_view, uint8_t> idsByName;
  idsByName.reserve(tagIndex_.size());
  for (const ManifestTag* tag : tagIndex_) idsByName.emplace(View(tag->name()), tag->id());
  uint64_t mask = 0;
  for (const std::string& name : tagNames) {
    const auto found = idsByName.find(name);
    if (found == idsByName.end()) continue;
    const uint8_t id = found->second;
    if (id >= 1 && id <= 64) mask |= uint64_t{1} << (id - 1);
  }
  return mask;
}

// A file normally belongs to an install when it has no tags or shares at least one. With exact
// matching the whole masks must be equal: for install tags 0110, a file tagged 0010 matches
// normally but not exactly, and an exact file without tags matches only an install without tags.
bool ReleaseManifest::FileMatchesTags(const ManifestFile* file, uint64_t installTags) {
  if (file->exact_tag_match() != 0) return file->tag_mask() == installTags;
  return file->tag_mask() == 0 || (file->tag_mask() & installTags) != 0;
}

}  // namespace Vell
