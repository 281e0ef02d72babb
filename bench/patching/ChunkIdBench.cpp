// Chunk IDs of version 3 (SHA-256 of the block, then 32 iterations of PBKDF2-HMAC-SHA256
// over the digest) against a plain SHA-256 pass of OpenSSL over the same block: the
// derivation is the only extra work, so the ratio shows what it costs. Blocks of 64 KiB
// and 1 MiB, the sizes chunks have.
//
// Two peers: the one-shot EVP_Digest with EVP_sha256(), the plain pass a caller writes,
// and the same digest through a fetched algorithm and a reused context, the fastest plain
// pass OpenSSL 3 offers. A third path computes the same ID with OpenSSL's own
// PKCS5_PBKDF2_HMAC after that pass, the alternative to our derivation over prepared
// HMAC states. The paths run in alternating stretches inside one benchmark so
// that all see the same machine load, and each stretch is timed in the thread's
// processor time, which other work on a busy machine does not inflate. The reported time
// is ours; the counters give each peer's time divided by ours (1.0 = as fast as the
// plain pass; higher is faster).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "bench/ThreadClock.h"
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
  // About 10 ms per stretch, far above the processor clock's resolution.
  const int rounds = static_cast<int>(1 + (64 << 20) / block.size() / 8);
  double ours = 0, oneShot = 0, reused = 0, library = 0;
  for (auto _ : state) {
    const double start = Vell::Bench::ThreadCpuSeconds();
    for (int i = 0; i < rounds; ++i) {
      benchmark::DoNotOptimize(Vell::ComputeChunkId(block.data(), size, 3));
    }
    const double afterOurs = Vell::Bench::ThreadCpuSeconds();
    for (int i = 0; i < rounds; ++i) {
      EVP_Digest(block.data(), block.size(), digest, nullptr, EVP_sha256(), nullptr);
      benchmark::DoNotOptimize(digest[0]);
    }
    const double afterOneShot = Vell::Bench::ThreadCpuSeconds();
    for (int i = 0; i < rounds; ++i) {
      EVP_DigestInit_ex(context, sha256, nullptr);
      EVP_DigestUpdate(context, block.data(), block.size());
      EVP_DigestFinal_ex(context, digest, nullptr);
      benchmark::DoNotOptimize(digest[0]);
    }
    const double afterReused = Vell::Bench::ThreadCpuSeconds();
    for (int i = 0; i < rounds; ++i) {
      EVP_DigestInit_ex(context, sha256, nullptr);
      EVP_DigestUpdate(context, block.data(), block.size());
      EVP_DigestFinal_ex(context, digest, nullptr);
      unsigned char id[8];
      PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(digest), 32, nullptr, 0, 32, sha256,
                        sizeof id, id);
      benchmark::DoNotOptimize(id[0]);
    }
    const double end = Vell::Bench::ThreadCpuSeconds();
    ours += afterOurs - start;
    oneShot += afterOneShot - afterOurs;
    reused += afterReused - afterOneShot;
    library += end - afterReused;
    state.SetIterationTime(afterOurs - start);
  }
  EVP_MD_CTX_free(context);
  EVP_MD_free(sha256);
  const double bytes = static_cast<double>(block.size()) * rounds * state.iterations();
  state.counters["ours_MBps"] = bytes / ours / 1e6;
  state.counters["vs_sha256_one_shot"] = oneShot / ours;
  state.counters["vs_sha256_reused_context"] = reused / ours;
  state.counters["pkcs5_variant_vs_sha256_reused"] = reused / library;
}

BENCHMARK(ChunkIdVersion3AgainstSha256)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->UseManualTime()
    ->Iterations(20)
    ->Repetitions(5)
    ->DisplayAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
