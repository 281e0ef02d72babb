/*
 * Reads signed archives and serves their files as memory streams. Mount has a WadFile check and
 * decode its entry table, then gives it the stream; Exists and Open turn a path into a key and
 * search the mounted tables in mount order. The set's lock guards the list of archives, while each
 * archive's own lock guards its stream position, so entries are read and unpacked without holding
 * up the set. An entry's bytes must match the digest in its table before they are used.
 */
#include "ui/WadFile.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "base/Memory.h"

namespace Vell {

namespace {

// Frees a block of the allocation layer unless it was handed on.
struct BlockHolder {
  void* block = nullptr;
  ~BlockHolder() { Memory::Free(block); }
  void* Release() {
    void* b = block;
    block = nullptr;
    return b;
  }
};

// Checks an RSA PKCS#1 v1.5 signature with SHA-256 over the raw table bytes. A missing key or any
// failing OpenSSL step counts as not valid, and `signature` must hold Wad::kSignatureSize bytes.
bool VerifyTable(EVP_PKEY* key, const uint8_t* table, size_t size, const uint8_t* signature) {
  if (key == nullptr) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return false;
  bool valid = false;
  EVP_PKEY_CTX* keyContext = nullptr;
  // keyContext belongs to the digest context and is freed with it, so it gets no free of its own.
  if (EVP_DigestVerifyInit(context, &keyContext, EVP_sha256(), nullptr, key) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) == 1) {
    // An empty table is signed too; the digest of no bytes needs a valid pointer.
    static const uint8_t kNothing = 0;
    valid = EVP_DigestVerify(context, signature, Wad::kSignatureSize, size > 0 ? table : &kNothing,
                             size) == 1;
  }
  EVP_MD_CTX_free(context);
  return valid;
}

}  // namespace

WadFile::WadFile(CorruptionCallback onCorruption) : onCorruption_(std::move(onCorruption)) {}

WadFile::~WadFile() = default;

// Runs before Attach and fills entries_ only once the signature over the whole table has passed,
// so a refused archive has no entries to find. The reads are sequential and expect the stream at
// the start of the archive.
bool WadFile::ReadTable(FileSystem::Stream& stream, EVP_PKEY* publicKey) {
  // Field by field, in file order, as the format was always read.
  uint8_t magic0 = 0, magic1 = 0, major = 0, minor = 0;
  if (stream.Read(&magic0, 1) != 1 || stream.Read(&magic1, 1) != 1 || stream.Read(&major, 1) != 1 ||
      stream.Read(&minor, 1) != 1) {
    return false;
  }
  if (magic0 != Wad::kMagic0 || magic1 != Wad::kMagic1 || major > Wad::kMaxMajorVersion) return false;
  uint8_t signature[Wad::kSignatureSize];
  uint8_t checksum[8];
  uint8_t countBytes[4];
  if (stream.Read(signature, sizeof(signature)) != sizeof(signature) ||
      stream.Read(checksum, sizeof(checksum)) != sizeof(checksum) ||
      stream.Read(countBytes, sizeof(countBytes)) != sizeof(countBytes)) {
    return false;
  }
  const uint64_t count = Wad::ReadLe32(countBytes);
  // The count is not signed: a table that cannot be in the archive is refused before
  // anything is allocated for it.
  streamSize_ = stream.GetSize();
  // Computed in 64 bits, so a large 32-bit count cannot wrap to a small table size and pass the
  // test below.
  const uint64_t tableSize = count * Wad::kEntrySize;
  if (Wad::kHeaderSize + tableSize > streamSize_) return false;

  std::vector<uint8_t> table(static_cast<size_t>(tableSize));
  if (tableSize > 0 && stream.Read(table.data(), tableSize) != tableSize) return false;
  if (!VerifyTable(publicKey, table.data(), table.size(), signature)) return false;

  entries_.resize(static_cast<size_t>(count));
  for (size_t i = 0; i < entries_.size(); ++i) {
    entries_[i] = Wad::DecodeEntry(table.data() + i * Wad::kEntrySize);
  }
  return true;
}

// memory_ points into the buffer of the stream held here, so it is valid only as long as stream_
// is. It stays null for other kinds of stream, which makes ReadEntry go through ReadAt.
void WadFile::Attach(std::unique_ptr<FileSystem::Stream> stream, const AString& name) {
  stream_ = std::move(stream);
  if (auto* memory = dynamic_cast<FileSystem::MemoryFile*>(stream_.get())) memory_ = memory->Data();
  name_.Assign(name);
}

// The binary search relies on entries_ being in ascending pathKey order, which is the order of the
// table in the file. Of entries with equal keys it gives the first.
const Wad::Entry* WadFile::Find(uint64_t key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Wad::Entry& entry, uint64_t k) { return entry.pathKey < k; });
  if (it == entries_.end() || it->pathKey != key) return nullptr;
  return &*it;
}

bool WadFile::ReadAt(uint64_t offset, void* destination, uint32_t count) {
  // Seek and read form one step under the lock; otherwise another thread could move the shared
  // position between them.
  MutexLock hold(lock_);
  if (!stream_->Seek(offset)) return false;
  return stream_->Read(destination, count) == count;
}

// Compares only the first Wad::kDigestPrefixSize bytes of the SHA-256, as the table stores no
// more. The callback also runs when the digest could not be computed.
bool WadFile::DigestMatches(const Wad::Entry& entry, const void* bytes, size_t count) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool computed = EVP_Digest(bytes, count, digest, &length, EVP_sha256(), nullptr) == 1;
  if (computed && std::memcmp(digest, entry.digest, Wad::kDigestPrefixSize) == 0) return true;
  if (onCorruption_) onCorruption_(name_, entry.pathKey);
  return false;
}

std::unique_ptr<FileSystem::MemoryFile> WadFile::ReadEntry(const Wad::Entry& entry) {
  if (entry.type != Wad::kTypeStored && entry.type != Wad::kTypeZstd) return nullptr;
  const uint32_t readSize = entry.type == Wad::kTypeStored ? entry.size : entry.storedSize;
  // The entry table is signed but its numbers still decide allocations: bound them by
  // the archive and by the largest entry we accept before allocating anything.
  if (entry.size > Wad::kMaxEntrySize || readSize > Wad::kMaxEntrySize) return nullptr;
  // The sum is widened to 64 bits: in 32 bits, an offset of 0xFFFFFFF0 plus 0x20 would wrap to
  // 0x10 and pass.
  if (static_cast<uint64_t>(entry.offset) + readSize > streamSize_) return nullptr;

  // The bytes to check: in place when the archive is in memory, else read into a block.
  BlockHolder input;
  const uint8_t* bytes = memory_ != nullptr ? memory_ + entry.offset : nullptr;
  if (bytes == nullptr) {
    // At least one byte is requested, so that a null block means failure and not an empty entry.
    input.block = Memory::Allocate(readSize > 0 ? readSize : 1);
    if (input.block == nullptr || !ReadAt(entry.offset, input.block, readSize)) return nullptr;
    bytes = static_cast<const uint8_t*>(input.block);
  }
  // The digest covers the bytes as they lie in the archive, so compressed data is checked before
  // zstd sees it.
  if (!DigestMatches(entry, bytes, readSize)) return nullptr;

  // zstd reports an unknown size or a broken header as huge values near 2^64, which cannot equal
  // the entry's size, so such frames are refused here too.
  if (entry.type == Wad::kTypeZstd && ZSTD_getFrameContentSize(bytes, readSize) != entry.size) return nullptr;
  BlockHolder output;
  output.block = Memory::Allocate(entry.size > 0 ? entry.size : 1);
  if (output.block == nullptr) return nullptr;
  if (entry.type == Wad::kTypeStored) {
    // Stored data is copied even from an archive in memory, so the returned file outlives an
    // unmount.
    if (entry.size > 0) std::memcpy(output.block, bytes, entry.size);
  } else {
    const size_t produced = ZSTD_decompress(output.block, entry.size, bytes, readSize);
    if (ZSTD_isError(produced) || produced != entry.size) return nullptr;
  }
  // Release empties the holder, whose destructor would otherwise free the block the file now uses.
  return std::make_unique<FileSystem::MemoryFile>(output.Release(), entry.size, true);
}

WadFileSet::WadFileSet(const uint8_t* publicKeyDer, size_t size) {
  if (publicKeyDer != nullptr && size > 0) {
    // d2i_PUBKEY advances the pointer it is given, hence the copy. If it cannot parse the key,
    // publicKey_ is null and every Mount fails at the signature check.
    const unsigned char* cursor = publicKeyDer;
    publicKey_ = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(size));
  }
}

WadFileSet::~WadFileSet() {
  UnmountAll();
  EVP_PKEY_free(publicKey_);
}

// The stream is taken by reference and moved from only on success; after a failure the caller
// still owns it, though its position may have moved.
bool WadFileSet::Mount(const AString& name, std::unique_ptr<FileSystem::Stream>& stream,
                       WadFile::CorruptionCallback onCorruption) {
  MutexLock hold(lock_);
  if (!stream) return false;
  auto archive = std::make_shared<WadFile>(std::move(onCorruption));
  if (!archive->ReadTable(*stream, publicKey_)) return false;
  archive->Attach(std::move(stream), name);
  archives_.push_back(std::move(archive));
  return true;
}

// Looks at the tables only, so a file may exist here and still fail to open when its bytes do not
// pass the checks.
bool WadFileSet::Exists(const AString& path) {
  const uint64_t key = WadFile::PathKey(path);
  MutexLock hold(lock_);
  for (const auto& archive : archives_) {
    if (archive->Find(key) != nullptr) return true;
  }
  return false;
}

// Copies the shared pointers under the lock and reads after releasing it, so an archive unmounted
// meanwhile stays alive until this call ends. If two archives hold the path and the first copy
// fails its digest, the second is returned.
std::unique_ptr<FileSystem::MemoryFile> WadFileSet::Open(const AString& path) {
  const uint64_t key = WadFile::PathKey(path);
  // The archives that hold the file, in mount order; an entry lives as long as its archive.
  std::vector<std::pair<std::shared_ptr<WadFile>, const Wad::Entry*>> holders;
  {
    MutexLock hold(lock_);
    for (const auto& archive : archives_) {
      if (const Wad::Entry* entry = archive->Find(key)) holders.emplace_back(archive, entry);
    }
  }
  for (const auto& [archive, entry] : holders) {
    if (auto file = archive->ReadEntry(*entry)) return file;
  }
  return nullptr;
}

// Removes the first archive of that name; another one mounted under the same name stays.
bool WadFileSet::Unmount(const AString& name) {
  MutexLock hold(lock_);
  for (auto it = archives_.begin(); it != archives_.end(); ++it) {
    if ((*it)->GetName().Equals(name)) {
      archives_.erase(it);
      return true;
    }
  }
  return false;
}

void WadFileSet::UnmountAll() {
  MutexLock hold(lock_);
  archives_.clear();
}

}  // namespace Vell
