/*
 * Hashes chunk content down to a 64-bit number and implements the PBKDF2 derivation that one of
 * the chunking versions needs. The digest algorithms are fetched once for the process, while the
 * contexts they run in belong to each thread, so calls on different threads share no mutable
 * state. A derivation first absorbs the key into two saved states, then builds each output block
 * from HMACs that start from copies of those states. PrepareKey must therefore succeed before
 * Block or Hmac runs on the same contexts. Failures travel up as false and end as an ID of 0 or as
 * zeroed output.
 */
#include "patching/formats/ChunkId.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace Vell {

namespace {

constexpr size_t kSha256Size = 32;
constexpr size_t kHmacBlockSize = 64;
constexpr uint32_t kChunkIdIterations = 32;

// Digests fetched once: an implicit fetch by EVP_sha256() on every initialisation costs
// more than the compressions of a small HMAC.
struct Digests {
  Digests()
      : sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr)),
        sha512(EVP_MD_fetch(nullptr, "SHA512", nullptr)) {}
  ~Digests() {
    EVP_MD_free(sha256);
    EVP_MD_free(sha512);
  }
  EVP_MD* sha256;
  EVP_MD* sha512;
};

const Digests& GetDigests() {
  // Built by the first caller on any thread. A fetch that fails leaves a null pointer for the life
  // of the process, which is why users check for null before hashing.
  static const Digests digests;
  return digests;
}

// Each thread's digest contexts: the one a digest is computed in, and the HMAC's states
// after the inner and the outer key block.
struct Contexts {
  Contexts() : work(EVP_MD_CTX_new()), inner(EVP_MD_CTX_new()), outer(EVP_MD_CTX_new()) {}
  ~Contexts() {
    EVP_MD_CTX_free(work);
    EVP_MD_CTX_free(inner);
    EVP_MD_CTX_free(outer);
  }
  // The contexts are owned raw pointers, so a copy would free them twice.
  Contexts(const Contexts&) = delete;
  Contexts& operator=(const Contexts&) = delete;

  // Allocation happens once per thread and is not retried: if one context is missing, every later
  // ID on that thread is 0.
  bool Ready() const { return work != nullptr && inner != nullptr && outer != nullptr; }

  EVP_MD_CTX* work;
  EVP_MD_CTX* inner;
  EVP_MD_CTX* outer;
};

Contexts& ThreadContexts() {
  thread_local Contexts contexts;
  return contexts;
}

bool Digest(EVP_MD_CTX* context, const EVP_MD* md, const void* data, size_t size,
            unsigned char* out) {
  return md != nullptr && EVP_DigestInit_ex(context, md, nullptr) == 1 &&
         EVP_DigestUpdate(context, data, size) == 1 &&
         EVP_DigestFinal_ex(context, out, nullptr) == 1;
}

// HMAC of `message` (and `more`, when given) from the prepared key states: the inner
// digest continued with the message, then the outer digest continued with that.
bool Hmac(Contexts& contexts, const unsigned char* message, size_t size,
          const unsigned char* more, size_t moreSize, unsigned char* out) {
  // Working on a copy keeps the inner and outer states intact for the next call. `out` holds the
  // inner digest in between, so it needs 32 bytes even on failure.
  return EVP_MD_CTX_copy_ex(contexts.work, contexts.inner) == 1 &&
         EVP_DigestUpdate(contexts.work, message, size) == 1 &&
         (moreSize == 0 || EVP_DigestUpdate(contexts.work, more, moreSize) == 1) &&
         EVP_DigestFinal_ex(contexts.work, out, nullptr) == 1 &&
         EVP_MD_CTX_copy_ex(contexts.work, contexts.outer) == 1 &&
         EVP_DigestUpdate(contexts.work, out, kSha256Size) == 1 &&
         EVP_DigestFinal_ex(contexts.work, out, nullptr) == 1;
}

bool PrepareKey(Contexts& contexts, const EVP_MD* md, const uint8_t* password,
                uint32_t passwordLength) {
  // HMAC pads the key with zeros to one 64-byte block. A 65-byte password is hashed to 32 bytes
  // first, leaving 32 zeros; a 32-byte one is copied as it is.
  unsigned char key[kHmacBlockSize] = {};
  if (passwordLength > kHmacBlockSize) {
    if (!Digest(contexts.work, md, password, passwordLength, key)) return false;
  } else if (passwordLength > 0) {
    std::memcpy(key, password, passwordLength);
  }
  unsigned char pad[kHmacBlockSize];
  for (size_t i = 0; i < kHmacBlockSize; ++i) pad[i] = key[i] ^ 0x36;
  if (EVP_DigestInit_ex(contexts.inner, md, nullptr) != 1 ||
      EVP_DigestUpdate(contexts.inner, pad, sizeof pad) != 1) {
    return false;
  }
  for (size_t i = 0; i < kHmacBlockSize; ++i) pad[i] = key[i] ^ 0x5c;
  return EVP_DigestInit_ex(contexts.outer, md, nullptr) == 1 &&
         EVP_DigestUpdate(contexts.outer, pad, sizeof pad) == 1;
}

// T_i = U_1 xor ... xor U_c, with U_1 = HMAC(salt || i) and U_j = HMAC(U_(j-1)).
bool Block(Contexts& contexts, uint32_t blockIndex, const uint8_t* salt, uint32_t saltLength,
           uint32_t iterations, unsigned char* block) {
  // The block index is appended to the salt most significant byte first: block 1 adds 00 00 00 01.
  const unsigned char index[4] = {static_cast<unsigned char>(blockIndex >> 24),
                                  static_cast<unsigned char>(blockIndex >> 16),
                                  static_cast<unsigned char>(blockIndex >> 8),
                                  static_cast<unsigned char>(blockIndex)};
  unsigned char u[kSha256Size];
  if (!Hmac(contexts, salt, saltLength, index, sizeof index, u)) return false;
  std::memcpy(block, u, kSha256Size);
  // U_1 is already in `block`, so counts of 0 and 1 both skip the loop, and 32 runs it 31 times.
  for (uint32_t j = 2; j <= iterations; ++j) {
    // `u` can be both message and output because Hmac absorbs the message before it writes the
    // result.
    if (!Hmac(contexts, u, kSha256Size, nullptr, 0, u)) return false;
    for (size_t k = 0; k < kSha256Size; ++k) block[k] ^= u[k];
  }
  return true;
}

uint64_t LittleEndian64(const unsigned char* bytes) {
  uint64_t value = 0;
  // Starts at byte 7 so that byte 0 ends up lowest: 01 02 followed by six zeros gives 0x0201, or
  // 513.
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

void Pbkdf2HmacSha256(const uint8_t* password, uint32_t passwordLength, const uint8_t* salt,
                      uint32_t saltLength, uint32_t iterations, uint8_t* output,
                      uint32_t outputLength) {
  if (outputLength == 0) return;
  Contexts& contexts = ThreadContexts();
  const EVP_MD* md = GetDigests().sha256;
  bool ok = contexts.Ready() && md != nullptr && PrepareKey(contexts, md, password, passwordLength);
  // Rounds up, in 64 bits so that a length near the 32-bit limit cannot wrap. For 40 bytes, (40 +
  // 31) / 32 gives 2 blocks, and the second supplies only its first 8 bytes.
  const uint32_t blocks =
      static_cast<uint32_t>((uint64_t{outputLength} + kSha256Size - 1) / kSha256Size);
  for (uint32_t i = 1; ok && i <= blocks; ++i) {
    unsigned char block[kSha256Size];
    ok = Block(contexts, i, salt, saltLength, iterations, block);
    const size_t offset = size_t{i - 1} * kSha256Size;
    std::memcpy(output + offset, block, std::min<size_t>(kSha256Size, outputLength - offset));
  }
  // No result to fail with: a broken library gives zeros, which match no chunk.
  if (!ok) std::memset(output, 0, outputLength);
}

uint64_t ComputeChunkId(const void* data, uint32_t size, uint8_t chunkingVersion) {
  if (chunkingVersion < 1 || chunkingVersion > 3) return 0;
  Contexts& contexts = ThreadContexts();
  if (!contexts.Ready()) return 0;
  const Digests& digests = GetDigests();
  unsigned char digest[EVP_MAX_MD_SIZE];
  if (chunkingVersion == 1) {
    return Digest(contexts.work, digests.sha512, data, size, digest) ? LittleEndian64(digest) : 0;
  }
  if (!Digest(contexts.work, digests.sha256, data, size, digest)) return 0;
  if (chunkingVersion == 2) return LittleEndian64(digest);
  unsigned char derived[8];
  // This reuses the thread's `work` context, which is free again because the SHA-256 result
  // already lies in `digest`.
  Pbkdf2HmacSha256(digest, kSha256Size, nullptr, 0, kChunkIdIterations, derived, sizeof derived);
  return LittleEndian64(derived);
}

}  // namespace Vell
