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
// The file is written once and read from the page cache by everyone. Ours and the
// SHA-256 pass take turns inside each iteration and are timed in the thread's
// processor time; against casync both sides are timed on the wall clock (casync runs
// as a child process), with casync's processor time reported beside it.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/ThreadClock.h"
#include "patching/formats/PatchChunker.h"
#include "patching/formats/PosixPatchFileSystem.h"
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
  double ours = 0, peer = 0;
  size_t chunks = 0;
  for (auto _ : state) {
    const double start = Vell::Bench::ThreadCpuSeconds();
    chunks = Rechunk(file);
    const double afterOurs = Vell::Bench::ThreadCpuSeconds();
    Sha256Pass(file, context, sha256);
    const double end = Vell::Bench::ThreadCpuSeconds();
    ours += afterOurs - start;
    peer += end - afterOurs;
    state.SetIterationTime(afterOurs - start);
  }
  EVP_MD_CTX_free(context);
  EVP_MD_free(sha256);
  const double bytes = static_cast<double>(kFileSize) * state.iterations();
  state.counters["ours_MBps"] = bytes / ours / 1e6;
  state.counters["sha256_MBps"] = bytes / peer / 1e6;
  state.counters["speed_vs_sha256"] = peer / ours;  // target >= 0.85
  state.counters["chunks"] = static_cast<double>(chunks);
}

void FindGearBoundaryAlone(benchmark::State& state) {
  const size_t size = 256u << 20;
  std::unique_ptr<uint8_t[]> data(new uint8_t[size]);
  uint64_t seed = 7;
  Fill(data.get(), size, seed);
  double seconds = 0;
  uint64_t hashed = 0;
  for (auto _ : state) {
    const double start = Vell::Bench::ThreadCpuSeconds();
    uint64_t position = 0;
    uint64_t scanned = 0;
    while (position < size) {
      const uint32_t length = PatchChunker::FindGearBoundaryLength(data.get() + position, size - position, kParameters);
      if (length > kParameters.minimumSize) scanned += length - kParameters.minimumSize + 32;
      position += length;
    }
    const double end = Vell::Bench::ThreadCpuSeconds();
    seconds += end - start;
    hashed += scanned;
    state.SetIterationTime(end - start);
  }
  state.counters["cut_GBps"] = static_cast<double>(size) * state.iterations() / seconds / 1e9;  // target >= 1.5
  state.counters["hashed_GBps"] = static_cast<double>(hashed) / seconds / 1e9;
}

double ChildrenCpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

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
  // Listed folders first, their contents after: delete in reverse.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) (void)fileSystem.Delete(path + "/" + *it);
  (void)fileSystem.Delete(path);
}

void RechunkAgainstCasyncMake(benchmark::State& state) {
  BenchFile& file = File();
  const std::string store = file.folder.Path("store");
  const std::string index = file.folder.Path("file.caibx");
  double ours = 0, peer = 0, peerCpu = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    Rechunk(file);
    const Clock::time_point afterOurs = Clock::now();
    const double cpuBefore = ChildrenCpuSeconds();
    const int64_t status = Vell::Testing::RunProgram(
        {"casync", "make", "--store=" + store, "--chunk-size=16384:65536:262144", index, file.path},
        600000);
    const Clock::time_point end = Clock::now();
    peerCpu += ChildrenCpuSeconds() - cpuBefore;
    if (status != 0) {
      state.SkipWithError("casync make failed (scripts/deps.sh bench installs it)");
      break;
    }
    // A fresh store each time: casync skips chunks its store holds already.
    state.PauseTiming();
    RemoveTree(file.fileSystem, store);
    (void)file.fileSystem.Delete(index);
    state.ResumeTiming();
    const double oursSeconds = std::chrono::duration<double>(afterOurs - start).count();
    ours += oursSeconds;
    peer += std::chrono::duration<double>(end - afterOurs).count();
    state.SetIterationTime(oursSeconds);
  }
  if (ours == 0) return;
  const double bytes = static_cast<double>(kFileSize) * state.iterations();
  state.counters["ours_MBps"] = bytes / ours / 1e6;
  state.counters["casync_MBps"] = bytes / peer / 1e6;
  state.counters["casync_cpu_MBps"] = bytes / peerCpu / 1e6;
  state.counters["speed_vs_casync"] = peer / ours;  // target >= 3
}

BENCHMARK(FindGearBoundaryAlone)->UseManualTime()->Iterations(4)->Repetitions(5)->ReportAggregatesOnly(false);
BENCHMARK(RechunkAgainstSha256)->UseManualTime()->Iterations(2)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(RechunkAgainstCasyncMake)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
