// Cost of the program's allocation path (operator new and delete through the counting
// hooks) against malloc and free called directly, for blocks of 16 to 256 bytes.
//
// Each round allocates a batch of blocks and then frees them, as a burst of container
// growth would. The two paths run in alternating stretches inside one benchmark so that
// both see the same machine load, and each stretch is timed in processor time, which a
// busy machine's other work does not inflate. The reported time is the counting
// path's; the counters give both paths' time per block and the ratio between them.
#include <benchmark/benchmark.h>

#include <ctime>
#include <cstdlib>
#include <new>

#include "base/Memory.h"

namespace {

constexpr int kBatch = 16;
// About a millisecond per stretch, well above the processor clock's resolution.
constexpr int kRoundsPerStretch = 4096;

double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

template <typename Allocate, typename Release>
double TimeStretch(size_t size, Allocate allocate, Release release) {
  void* blocks[kBatch];
  double start = CpuSeconds();
  for (int round = 0; round < kRoundsPerStretch; ++round) {
    for (void*& block : blocks) {
      block = allocate(size);
      benchmark::DoNotOptimize(block);
    }
    for (void* block : blocks) release(block);
    benchmark::ClobberMemory();
  }
  return CpuSeconds() - start;
}

template <typename Allocate, typename Release>
void CompareWithMalloc(benchmark::State& state, Allocate allocate, Release release) {
  const size_t size = static_cast<size_t>(state.range(0));
  double plainSeconds = 0;
  double countingSeconds = 0;
  for (auto _ : state) {
    plainSeconds += TimeStretch(size, [](size_t n) { return std::malloc(n); },
                                [](void* p) { std::free(p); });
    double counting = TimeStretch(size, allocate, release);
    countingSeconds += counting;
    state.SetIterationTime(counting);
  }
  const double blocks = static_cast<double>(state.iterations()) * kRoundsPerStretch * kBatch;
  state.counters["plain_ns"] = plainSeconds * 1e9 / blocks;
  state.counters["counting_ns"] = countingSeconds * 1e9 / blocks;
  state.counters["ratio"] = countingSeconds / plainSeconds;
}

void CountingNewDelete(benchmark::State& state) {
  CompareWithMalloc(
      state, [](size_t n) { return ::operator new(n); }, [](void* p) { ::operator delete(p); });
}

// The C-style entry points of the layer.
void CountingAllocateFree(benchmark::State& state) {
  CompareWithMalloc(
      state, [](size_t n) { return Vell::Memory::Allocate(n); },
      [](void* p) { Vell::Memory::Free(p); });
}

BENCHMARK(CountingNewDelete)->RangeMultiplier(2)->Range(16, 256)->UseManualTime();
BENCHMARK(CountingAllocateFree)->RangeMultiplier(2)->Range(16, 256)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
