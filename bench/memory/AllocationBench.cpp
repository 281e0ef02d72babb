// Cost of the program's allocation path (operator new and delete through the counting
// hooks, and the C-style entry points of the layer) against malloc and free called
// directly, for blocks of 16 to 256 bytes. A call allocates a batch of blocks and then
// frees them, as a burst of container growth would.
//
// The third contender is operator new and delete with the hooks switched off, as every
// peer of the other benchmarks runs: what it costs beyond malloc and free is the share of
// our operators that peers still pay (an out-of-line call and a look at the empty hook
// table per block).
#include <cstdlib>
#include <new>

#include "base/Memory.h"
#include "bench/support/Comparison.h"

namespace {

constexpr int kBatch = 16;

template <typename Allocate, typename Release>
void Batch(size_t size, Allocate allocate, Release release) {
  void* blocks[kBatch];
  for (void*& block : blocks) {
    block = allocate(size);
    benchmark::DoNotOptimize(block);
  }
  for (void* block : blocks) release(block);
  benchmark::ClobberMemory();
}

void Allocation(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const auto plainNew = [](size_t n) { return ::operator new(n); };
  const auto plainDelete = [](void* p) { ::operator delete(p); };
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "allocation of " + std::to_string(size) + "-byte blocks");
    comparison
        .Ours("counting new/delete", [&](VellBench::Turn&) { Batch(size, plainNew, plainDelete); })
        .Ours("counting Allocate/Free",
              [&](VellBench::Turn&) {
                Batch(size, [](size_t n) { return Vell::Memory::Allocate(n); },
                      [](void* p) { Vell::Memory::Free(p); });
              })
        .Peer("malloc/free",
              [&](VellBench::Turn&) {
                Batch(size, [](size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); });
              })
        .Peer("new/delete, hooks off", [&](VellBench::Turn&) { Batch(size, plainNew, plainDelete); })
        .TimeAtMost("counting new/delete", "malloc/free", 1.3)
        .TimeAtMost("counting Allocate/Free", "malloc/free", 1.3)
        .Time("new/delete, hooks off", "malloc/free")
        .Run();
  }
}

VELL_COMPARISON(Allocation, benchmark::kNanosecond)->RangeMultiplier(2)->Range(16, 256);

}  // namespace

VELL_BENCHMARK_MAIN();
