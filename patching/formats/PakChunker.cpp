// The PAK archive chunker: each stored entry runs from its record's data offset to the
// next record's, and the index with the footer forms the last unit. The index may be
// encrypted with AES-256 in ECB mode; its key comes from the release manifest, and the
// SHA-1 of the decrypted index in the footer tells a wrong key from a corrupt archive.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/ByteOrder.h"
#include "patching/formats/ChunkerUnits.h"
#include "patching/formats/PatchChunker.h"

namespace Vell {

namespace {

constexpr uint32_t kLongFooterSize = 189;
constexpr uint32_t kShortFooterSize = 61;
constexpr uint32_t kMagic = 0x5A6F12E1;
constexpr uint64_t kLargestIndex = 67108864;
constexpr uint32_t kKeySize = 32;
constexpr uint32_t kCipherBlock = 16;
constexpr uint32_t kHashSize = 20;

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// Decrypts every block of `index` in place; false when the cipher cannot be set up.
bool DecryptIndex(std::vector<uint8_t>& index, const uint8_t* key) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> cipher(EVP_CIPHER_CTX_new());
  if (!cipher || EVP_DecryptInit(cipher.get(), EVP_aes_256_ecb(), key, nullptr) != 1) return false;
  // The index is a whole number of blocks without padding: nothing is held back for a
  // final call.
  EVP_CIPHER_CTX_set_padding(cipher.get(), 0);
  int written = 0;
  if (index.empty()) return true;
  return EVP_DecryptUpdate(cipher.get(), index.data(), &written, index.data(),
                           static_cast<int>(index.size())) == 1 &&
         static_cast<size_t>(written) == index.size();
}

// Each record's data offset, in index order, from the plain index.
MaybeType<Failure, std::vector<uint64_t>> ReadRecordOffsets(const std::vector<uint8_t>& index,
                                                            uint32_t version,
                                                            uint64_t indexOffset) {
  using ByteOrder::LoadLe32;
  using ByteOrder::LoadLe64;
  const uint64_t size = index.size();
  if (size < 4) return Failure("Invalid PAK file index");
  const uint64_t mountLength = LoadLe32(index.data());
  if (size < mountLength + 8) return Failure("Invalid PAK file index");
  const uint32_t count = LoadLe32(index.data() + 4 + mountLength);
  uint64_t position = mountLength + 8;
  const uint64_t recordSize = version < 8 ? 48 : 45;
  std::vector<uint64_t> offsets;
  for (uint32_t record = 0; record < count; ++record) {
    auto take = [&](uint64_t bytes) {
      if (size - position < bytes) return false;
      position += bytes;
      return true;
    };
    if (!take(4)) return Failure("Truncated PAK file index record {record}", record);
    const uint64_t nameLength = LoadLe32(index.data() + position - 4);
    if (!take(nameLength) || !take(recordSize)) {
      return Failure("Truncated PAK file index record {record}", record);
    }
    const uint8_t* fields = index.data() + position - recordSize;
    const uint64_t dataOffset = LoadLe64(fields);
    const bool compressed = version < 8 ? LoadLe32(fields + 24) != 0 : fields[24] != 0;
    if (compressed) {
      if (!take(4)) return Failure("Truncated PAK file index record {record}", record);
      const uint64_t blocks = LoadLe32(index.data() + position - 4);
      if (!take(blocks * 16)) return Failure("Truncated PAK file index record {record}", record);
    }
    if (!take(5)) return Failure("Truncated PAK file index record {record}", record);
    if ((record == 0 && dataOffset != 0) || dataOffset > indexOffset) {
      return Failure("Invalid offset in PAK file index record {record}", record);
    }
    offsets.push_back(dataOffset);
  }
  return offsets;
}

}  // namespace

MaybeType<Failure, void> PatchChunker::ChunkPak(const Context& context, uint64_t begin,
                                                uint64_t end) {
  using ByteOrder::LoadLe32;
  using ByteOrder::LoadLe64;
  const uint64_t length = end > begin ? end - begin : 0;
  if (length < kLongFooterSize) return Failure("Truncated PAK file of size {size}", length);
  uint8_t tail[kLongFooterSize];
  auto read = context.readData(tail, end - kLongFooterSize, kLongFooterSize);
  if (read.Failed()) return read;
  const uint8_t* footer = tail;
  if (LoadLe32(footer + 17) != kMagic) {
    footer = tail + kLongFooterSize - kShortFooterSize;
    if (LoadLe32(footer + 17) != kMagic) return Failure("Invalid PAK file identifier");
  }
  const uint32_t version = LoadLe32(footer + 21);
  if (version < 3 || version > 8) return Failure("Unsupported PAK file version {version}", version);
  const bool encrypted = version >= 4 && footer[16] != 0;
  if (encrypted && context.key.empty()) return Failure("PAK file key wasn't provided");
  const uint64_t indexOffset = LoadLe64(footer + 25);
  const uint64_t indexSize = LoadLe64(footer + 33);
  if (indexOffset > length) return Failure("Invalid index offset");
  if (indexSize > length - indexOffset) return Failure("Invalid index size");
  if (indexSize > kLargestIndex) return Failure("PAK file index too large at {size} bytes", indexSize);

  auto index = ChunkerUnits::ReadBytes(context, begin + indexOffset, static_cast<uint32_t>(indexSize));
  if (index.Failed()) return index.TakeFailure();
  if (encrypted) {
    if (context.key.size() < kKeySize) {
      return Failure("Invalid PAK {size}-byte key", static_cast<uint32_t>(context.key.size()));
    }
    if (indexSize % kCipherBlock != 0) return Failure("Invalid PAK file index of size {size}", indexSize);
    uint8_t digest[EVP_MAX_MD_SIZE];
    if (!DecryptIndex(*index, context.key.data()) ||
        EVP_Digest(index->data(), index->size(), digest, nullptr, EVP_sha1(), nullptr) != 1 ||
        std::memcmp(digest, footer + 41, kHashSize) != 0) {
      return Failure("Incorrect PAK file key");
    }
  }
  auto offsets = ReadRecordOffsets(*index, version, indexOffset);
  if (offsets.Failed()) return offsets.TakeFailure();
  std::vector<uint64_t>& starts = *offsets;
  std::stable_sort(starts.begin(), starts.end());
  // Without records nothing claims the bytes before the index; they still form a unit,
  // so the cut covers the whole archive.
  if (starts.empty()) starts.push_back(0);
  for (size_t k = 0; k < starts.size(); ++k) {
    const uint64_t next = k + 1 < starts.size() ? starts[k + 1] : indexOffset;
    auto cut = ChunkerUnits::Cut(context, begin, starts[k], next);
    if (cut.Failed()) return cut;
  }
  return ChunkerUnits::Cut(context, begin, indexOffset, length);
}

}  // namespace Vell
