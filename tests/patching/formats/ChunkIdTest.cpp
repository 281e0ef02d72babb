/*
 * Checks ComputeChunkId and Pbkdf2HmacSha256 against OpenSSL's one-shot functions, so the expected
 * values do not come from the code under test. Bytes makes repeatable input, OneShotDigestId and
 * OneShotVersion3 work out the ID it should get, and LittleEndian turns the leading eight bytes of
 * a result into the number compared. Constants for a few fixed inputs stand beside these
 * comparisons, so a mistake in the helpers would show too.
 */
#include "patching/formats/ChunkId.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace Vell {
namespace {

// Shifts byte 7 in first and byte 0 last, so byte 7 is the most significant whatever the machine's
// own byte order. The caller must hold at least eight bytes.
uint64_t LittleEndian(const unsigned char* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// Only the first eight bytes of the digest count: one that starts e3 b0 c4 42 98 fc 1c 14 gives
// 0x141cfc9842c4b0e3.
uint64_t OneShotDigestId(const EVP_MD* md, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, nullptr, md, nullptr), 1);
  return LittleEndian(digest);
}

// The SHA-256 digest of the data is the PBKDF2 password, with no salt, 32 iterations and 8 bytes
// of output. The digest may hold zero bytes, so its length is passed explicitly.
uint64_t OneShotVersion3(const std::string& data) {
  unsigned char password[32];
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), password, nullptr, EVP_sha256(), nullptr), 1);
  unsigned char derived[8];
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password), sizeof password, nullptr, 0,
                              32, EVP_sha256(), sizeof derived, derived),
            1);
  return LittleEndian(derived);
}

std::string Bytes(size_t size, uint8_t seed) {
  std::string data(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& c : data) {
    state = state * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    c = static_cast<char>(state >> 24);
  }
  return data;
}

TEST(ComputeChunkId, VersionsMatchOpenSslsOneShotDigests) {
  // 55 bytes are the most that fit one 64-byte SHA-256 block with the padding (55 + 1 + 8 = 64),
  // and 64 bytes need a second block. The length 65537 does not fit 16 bits.
  for (size_t size : {size_t{0}, size_t{1}, size_t{55}, size_t{64}, size_t{65537}}) {
    const std::string data = Bytes(size, static_cast<uint8_t>(size));
    const uint64_t v1 = ComputeChunkId(data.data(), static_cast<uint32_t>(size), 1);
    const uint64_t v2 = ComputeChunkId(data.data(), static_cast<uint32_t>(size), 2);
    const uint64_t v3 = ComputeChunkId(data.data(), static_cast<uint32_t>(size), 3);
    EXPECT_EQ(v1, OneShotDigestId(EVP_sha512(), data)) << size;
    EXPECT_EQ(v2, OneShotDigestId(EVP_sha256(), data)) << size;
    EXPECT_EQ(v3, OneShotVersion3(data)) << size;
    EXPECT_NE(v3, v2) << size;
  }
  // The empty chunk, from the well-known digests of nothing.
  EXPECT_EQ(ComputeChunkId(nullptr, 0, 2), 0x141cfc9842c4b0e3ull);  // e3b0c442 98fc1c14 ...
  EXPECT_EQ(ComputeChunkId(nullptr, 0, 1), 0xbdb8ef7e35e183cfull);  // cf83e135 7eefb8bd ...
}

TEST(ComputeChunkId, UnknownVersionsGiveZero) {
  const std::string data = Bytes(100, 7);
  for (int version : {0, 4, 5, 128, 255}) {
    EXPECT_EQ(ComputeChunkId(data.data(), 100, static_cast<uint8_t>(version)), 0u) << version;
  }
}

TEST(ComputeChunkId, TextFormShowsByteSevenFirst) {
  const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  char text[17];
  std::snprintf(text, sizeof text, "%016llX",
                static_cast<unsigned long long>(LittleEndian(bytes)));
  EXPECT_STREQ(text, "0807060504030201");
}

TEST(ComputeChunkId, ThreadsComputeTheSameIdsAtOnce) {
  const std::string data = Bytes(4096, 3);
  const uint64_t expected = OneShotVersion3(data);
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while the thread runs. Each thread writes only its
    // own element of mismatches, so no lock is needed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (ComputeChunkId(data.data(), 4096, 3) != expected) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(Pbkdf2HmacSha256, MatchesOpenSslForLongPasswordsSaltsAndOutputs) {
  struct Case {
    std::string password;
    std::string salt;
    uint32_t iterations;
    uint32_t outputLength;
  };
  // HMAC-SHA-256 takes a password of up to 64 bytes as it is and hashes a longer one first, hence
  // 64 beside 65. Output comes in 32-byte blocks: 80 bytes are two blocks and 16 bytes of a third.
  const Case cases[] = {
      {"passwd", "salt", 1, 64},
      {"password", "salt", 2, 32},
      {Bytes(64, 1), "", 32, 8},
      {Bytes(65, 2), "NaCl", 3, 33},    // hashed key, a second partial block
      {Bytes(200, 3), Bytes(100, 4), 1000, 80},
      {"", "", 1, 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> ours(c.outputLength), theirs(c.outputLength);
    Pbkdf2HmacSha256(reinterpret_cast<const uint8_t*>(c.password.data()),
                     static_cast<uint32_t>(c.password.size()),
                     c.salt.empty() ? nullptr : reinterpret_cast<const uint8_t*>(c.salt.data()),
                     static_cast<uint32_t>(c.salt.size()), c.iterations, ours.data(),
                     c.outputLength);
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(c.password.data(), static_cast<int>(c.password.size()),
                                reinterpret_cast<const unsigned char*>(c.salt.data()),
                                static_cast<int>(c.salt.size()), static_cast<int>(c.iterations),
                                EVP_sha256(), static_cast<int>(c.outputLength), theirs.data()),
              1);
    EXPECT_EQ(ours, theirs) << c.password.size() << "/" << c.iterations << "/" << c.outputLength;
  }
  // The published vector for ("passwd", "salt", 1 iteration): 55 ac 04 6e ...
  uint8_t first[4];
  Pbkdf2HmacSha256(reinterpret_cast<const uint8_t*>("passwd"), 6,
                   reinterpret_cast<const uint8_t*>("salt"), 4, 1, first, sizeof first);
  EXPECT_EQ(first[0], 0x55);
  EXPECT_EQ(first[1], 0xac);
  EXPECT_EQ(first[2], 0x04);
  EXPECT_EQ(first[3], 0x6e);
  // Iteration count 0 counts as 1.
  uint8_t zero[8], one[8];
  Pbkdf2HmacSha256(first, 4, nullptr, 0, 0, zero, 8);
  Pbkdf2HmacSha256(first, 4, nullptr, 0, 1, one, 8);
  EXPECT_EQ(std::vector<uint8_t>(zero, zero + 8), std::vector<uint8_t>(one, one + 8));
}

}  // namespace
}  // namespace Vell
