// Rechunking: cutting a 1 GiB file from disk into chunks with version 3 IDs, as a
// repair does (PatchChunker with the generic chunker, sizes 16 KiB / 64 KiB / 256 KiB,
// reads through the patch file system), in one run against:
//   - a plain EVP SHA-256 pass over the same file, read the same way in 1 MiB blocks:
//     the least any content check of the file costs (target: ours at least 0.85 of its
//     speed);
//   - `casync make` of the same file into a fresh local store with the same minimum,
//     average and maximum chunk sizes (target: ours at least 3 times as fast). casync
//     also compresses every chunk (zstd, its default) and writes it to its store, work
//     a repair does not do; it is the nearest content-defined chunking tool packaged.
// A third benchmark times FindGearBoundary alone over 256 MiB in memory (target: at
// least 1.5 GB/s of data cut per core); it also reports the bytes actually hashed per
// second, since the first minimum − 32 bytes of every chunk are skipped.
//
// The file is written once and read from the page cache by everyone. Contenders take
// turns of one call each (bench/support/Comparison.h); ours and the SHA-256 pass are
// timed in processor time, ours and casync on the wall clock (casync runs as a child
// process; removing its store between turns is left out of the timed span).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/Comparison.h"
#include "patching/formats/PatchChunker.h"
#include "base/PosixPatchFileSystem.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryFolder.h"

namespace {

using Vell::PatchChunker;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kFileSize = uint64_t{1} << 30;
constexpr uint32_t kReadBlock = 1 << 20;
const PatchChunker::ChunkingParameters kParameters{3, 16384, 65536, 262144};

void Fill(uint8_t* data, size_t size, uint64_t& state) {
  for (size_t i = 0; i < size; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    data[i] = static_cast<uint8_t>(state >> 56);
  }
}

struct BenchFile {
  Vell::Testing::ScopedTemporaryFolder folder{"rechunk-bench"};
  Vell::PosixPatchFileSystem fileSystem;
  std::string path = folder.Path("file.bin");
  Vell::FileHandle handle = Vell::kInvalidFileHandle;

  BenchFile() {
    auto opened = fileSystem.OpenForWriting(path);
    if (opened.Failed()) std::abort();
    handle = *opened;
    std::vector<uint8_t> block(8 << 20);
    uint64_t state = 42;
    for (uint64_t offset = 0; offset < kFileSize; offset += block.size()) {
      Fill(block.data(), block.size(), state);
      if (fileSystem.Write(handle, offset, block.data(), block.size()).Failed()) std::abort();
    }
  }
  ~BenchFile() { fileSystem.Close(handle); }
};

BenchFile& File() {
  static BenchFile* file = new BenchFile();
  return *file;
}

size_t Rechunk(BenchFile& file) {
  PatchChunker chunker(PatchChunker::Options(), kParameters);
  std::vector<Vell::PatchDatabase::ChunkRecord> records;
  records.reserve(kFileSize / 16384);
  auto cut = chunker.Chunk(
      kFileSize, 0,
      [&file](uint8_t* destination, uint64_t offset, uint32_t size) {
        return file.fileSystem.Read(file.handle, offset, destination, size);
      },
      [&records](uint64_t chunkId, uint64_t offset, uint32_t size) -> Vell::MaybeType<Vell::Failure, void> {
        records.push_back({1, offset, chunkId, size});
        return Vell::Ok();
      });
  if (cut.Failed()) std::abort();
  return records.size();
}

void Sha256Pass(BenchFile& file, EVP_MD_CTX* context, const EVP_MD* sha256) {
  static std::vector<uint8_t> block(kReadBlock);
  EVP_DigestInit_ex(context, sha256, nullptr);
  for (uint64_t offset = 0; offset < kFileSize; offset += kReadBlock) {
    if (file.fileSystem.Read(file.handle, offset, block.data(), kReadBlock).Failed()) std::abort();
    EVP_DigestUpdate(context, block.data(), kReadBlock);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  EVP_DigestFinal_ex(context, digest, nullptr);
  benchmark::DoNotOptimize(digest[0]);
}

void RechunkAgainstSha256(benchmark::State& state) {
  BenchFile& file = File();
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "1 GiB file rechunked with version 3 IDs");
    comparison.CallsPerTurn(1)
        .Ours("ours", [&](VellBench::Turn&) { benchmark::DoNotOptimize(Rechunk(file)); })
        .Peer("EVP SHA-256 pass", [&](VellBench::Turn&) { Sha256Pass(file, context, sha256); })
        .SpeedAtLeast("ours", "EVP SHA-256 pass", 0.85)
        .Run();
  }
  EVP_MD_CTX_free(context);
  EVP_MD_free(sha256);
}
VELL_COMPARISON(RechunkAgainstSha256, benchmark::kMillisecond);

void FindGearBoundaryAlone(benchmark::State& state) {
  const size_t size = 256u << 20;
  std::unique_ptr<uint8_t[]> data(new uint8_t[size]);
  uint64_t seed = 7;
  Fill(data.get(), size, seed);
  uint64_t hashed = 0;
  auto scan = [&] {
    uint64_t position = 0;
    hashed = 0;
    while (position < size) {
      const uint32_t length =
          PatchChunker::FindGearBoundaryLength(data.get() + position, size - position, kParameters);
      if (length > kParameters.minimumSize) hashed += length - kParameters.minimumSize + 32;
      position += length;
    }
  };
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "FindGearBoundary over 256 MiB");
    comparison.Ours("ours", [&](VellBench::Turn&) { scan(); }).Run();
    const double seconds = comparison.MedianSeconds("ours");
    if (seconds <= 0) continue;
    const double cut = static_cast<double>(size) / seconds / 1e9;
    VellBench::Figure("FindGearBoundary over 256 MiB", "GB/s cut per core", cut, "at least 1.5", cut >= 1.5);
    VellBench::Figure("FindGearBoundary over 256 MiB", "GB/s hashed per core (the first min - 32 bytes of a chunk are skipped)",
                      static_cast<double>(hashed) / seconds / 1e9, "shown", true);
  }
}
VELL_COMPARISON(FindGearBoundaryAlone, benchmark::kMillisecond);

void RemoveTree(Vell::PosixPatchFileSystem& fileSystem, const std::string& path) {
  std::vector<std::string> entries;
  auto listed = fileSystem.ListDirectory(
      path,
      [&entries](Vell::PatchFileSystem::DirectoryEntry& entry) -> Vell::MaybeType<Vell::Failure, void> {
        entries.push_back(entry.path);
        return Vell::Ok();
      },
      true);
  if (listed.Failed()) return;
  // A folder is listed before what it holds: delete in reverse.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) (void)fileSystem.Delete(path + "/" + *it);
  (void)fileSystem.Delete(path);
}

void RechunkAgainstCasyncMake(benchmark::State& state) {
  BenchFile& file = File();
  const std::string store = file.folder.Path("store");
  const std::string index = file.folder.Path("file.caibx");
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "1 GiB file cut with 16/64/256 KiB chunks", VellBench::Clock::kWall);
    comparison.CallsPerTurn(1)
        .Ours("ours", [&](VellBench::Turn&) { benchmark::DoNotOptimize(Rechunk(file)); })
        .Peer("casync make",
              [&](VellBench::Turn& turn) {
                const int64_t status = Vell::Testing::RunProgram(
                    {"casync", "make", "--store=" + store, "--chunk-size=16384:65536:262144", index, file.path},
                    600000);
                if (status != 0) state.SkipWithError("casync make failed (scripts/deps.sh bench installs it)");
                // A fresh store for every turn: casync skips chunks its store holds.
                turn.Pause();
                RemoveTree(file.fileSystem, store);
                (void)file.fileSystem.Delete(index);
                turn.Resume();
              })
        .SpeedAtLeast("ours", "casync make", 3)
        .Run();
  }
}
VELL_COMPARISON(RechunkAgainstCasyncMake, benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return VellBench::Main(argc, argv, {.pinToOneCore = false}); }
