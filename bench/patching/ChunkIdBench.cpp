// Chunk IDs of version 3 (SHA-256 of the block, then 32 iterations of PBKDF2-HMAC-SHA256
// over the digest) against a plain SHA-256 pass of OpenSSL over the same block: the
// derivation is the only extra work, so the ratio shows what it costs. Blocks of 64 KiB
// and 1 MiB, the sizes chunks have. Targets: at least 0.9 (64 KiB) and 0.95 (1 MiB) of the
// speed of the one-shot EVP_Digest with EVP_sha256(), the plain pass a caller writes.
//
// Also shown: the same digest through a fetched algorithm and a reused context, the
// fastest plain pass OpenSSL 3 offers, and the same ID computed with OpenSSL's own
// PKCS5_PBKDF2_HMAC after that pass, the alternative to our derivation over prepared
// HMAC states.
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/support/Comparison.h"
#include "patching/formats/ChunkId.h"

namespace {

std::vector<uint8_t> Block(size_t size) {
  std::vector<uint8_t> data(size);
  uint32_t state = 12345;
  for (uint8_t& byte : data) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>(state >> 24);
  }
  return data;
}

void ChunkIdVersion3AgainstSha256(benchmark::State& state) {
  const std::vector<uint8_t> block = Block(static_cast<size_t>(state.range(0)));
  const uint32_t size = static_cast<uint32_t>(block.size());
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  const auto reusedDigest = [&] {
    EVP_DigestInit_ex(context, sha256, nullptr);
    EVP_DigestUpdate(context, block.data(), block.size());
    EVP_DigestFinal_ex(context, digest, nullptr);
  };
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "chunk ID version 3 of " + std::to_string(block.size() >> 10) + " KiB");
    comparison
        .Ours("ours", [&](VellBench::Turn&) { benchmark::DoNotOptimize(Vell::ComputeChunkId(block.data(), size, 3)); })
        .Peer("SHA-256 one-shot",
              [&](VellBench::Turn&) {
                EVP_Digest(block.data(), block.size(), digest, nullptr, EVP_sha256(), nullptr);
                benchmark::DoNotOptimize(digest[0]);
              })
        .Peer("SHA-256 reused context",
              [&](VellBench::Turn&) {
                reusedDigest();
                benchmark::DoNotOptimize(digest[0]);
              })
        .Peer("SHA-256 and PKCS5_PBKDF2_HMAC",
              [&](VellBench::Turn&) {
                reusedDigest();
                unsigned char id[8];
                PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(digest), 32, nullptr, 0, 32, sha256, sizeof id, id);
                benchmark::DoNotOptimize(id[0]);
              })
        .SpeedAtLeast("ours", "SHA-256 one-shot", block.size() >= (1u << 20) ? 0.95 : 0.9)
        .Speed("ours", "SHA-256 reused context")
        .Speed("ours", "SHA-256 and PKCS5_PBKDF2_HMAC")
        .Run();
  }
  EVP_MD_CTX_free(context);
  EVP_MD_free(sha256);
}

VELL_COMPARISON(ChunkIdVersion3AgainstSha256, benchmark::kMicrosecond)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace

VELL_BENCHMARK_MAIN();
