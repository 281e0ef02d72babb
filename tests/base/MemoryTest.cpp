/*
 * Checks the program's replaced operator new and delete, the C-style calls beside them, the
 * counters both feed, and the parsers that read memory figures from the kernel's texts. Most
 * counting tests take a snapshot of the process's counters, do some work and compare the
 * difference, so whatever else allocates between the two snapshots is counted as well.
 * CountAllocationsFreesAndPeaks passes the hooks a counter block of its own instead, which lets it
 * check absolute numbers. Bytes are counted by the heap's measure of a block, not by the size
 * asked for, hence the many lower bounds.
 */
#include "base/Memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/HeapBlocks.h"
#include "base/platform/MemoryFigures.h"

// The out-of-memory cases below ask the heap for impossible sizes; the sanitizer's heap
// must answer them with null, as the C runtime's does, instead of stopping the test.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace Vell::Memory {
namespace {

// Opaque to the compiler, which otherwise rejects the impossible sizes outright.
volatile size_t gImpossibleSize = SIZE_MAX - 4096;

// The values are given by position, so their order must match that of the fields in Counters. The
// counts only grow, so their differences cannot wrap; for the two peaks the result is how far the
// peak rose, not the peak within the interval.
Counters Delta(const Counters& before, const Counters& after) {
  return {after.peakBytes - before.peakBytes,         after.peakBlocks - before.peakBlocks,
          after.bytesAllocated - before.bytesAllocated, after.blocksAllocated - before.blocksAllocated,
          after.bytesFreed - before.bytesFreed,         after.blocksFreed - before.blocksFreed};
}

TEST(AllocationHooks, FirstAllocationInstalledCountingHooksAndSnapshot) {
  // No set-up is needed: registering the tests already allocates through operator new before main
  // runs, so the hooks are in place by now.
  ASSERT_TRUE(IsInitialized());
  AllocatorHooks hooks = GetAllocatorHooks();
  EXPECT_EQ(hooks.allocate, &CountingAllocate);
  EXPECT_EQ(hooks.free, &CountingFree);
  EXPECT_EQ(hooks.reallocate, &CountingReallocate);
  EXPECT_EQ(hooks.duplicate, &CountingDuplicate);
  EXPECT_EQ(hooks.blockSize, &CountingBlockSize);
  EXPECT_EQ(hooks.userWord, ProcessCounterBlock());
  ASSERT_NE(ProcessCounterBlock(), nullptr);

  const uint64_t* stats = StartupMemoryStats();
  EXPECT_GT(stats[kTotalPhysical], 0u);
  EXPECT_LE(stats[kAvailablePhysical], stats[kTotalPhysical]);
  EXPECT_LE(stats[kMemoryLoadPercent], 100u);
  // Equality is allowed here because a machine without swap may have nothing to add to its
  // physical memory.
  EXPECT_GE(stats[kTotalPageFile], stats[kTotalPhysical]);
  EXPECT_GT(stats[kTotalVirtual], stats[kAvailableVirtual]);
  EXPECT_EQ(stats[kAvailableExtendedVirtual], 0u);
  EXPECT_GT(stats[kWorkingSetSize], 0u);
  EXPECT_GE(stats[kPeakWorkingSetSize], stats[kWorkingSetSize]);
  EXPECT_GT(stats[kPageFaultCount], 0u);
  EXPECT_EQ(stats[kQuotaPagedPoolUsage], 0u);
}

// Proves that the program's operators are the ones linked in: every form moves the
// process's counters by one block each way and by the heap's measure of the block.
TEST(AllocationHooks, EveryOperatorFormIsCounted) {
  // `release` takes the size so that sized and unsized deletes fit one table; the unsized forms
  // ignore it. The lambdas capture nothing, which is what lets them convert to plain function
  // pointers.
  struct Form {
    const char* name;
    void* (*allocate)(size_t);
    void (*release)(void*, size_t);
  };
  const Form forms[] = {
      {"new/delete", [](size_t n) { return ::operator new(n); },
       [](void* p, size_t) { ::operator delete(p); }},
      {"new[]/delete[]", [](size_t n) { return ::operator new[](n); },
       [](void* p, size_t) { ::operator delete[](p); }},
      {"sized delete", [](size_t n) { return ::operator new(n); },
       [](void* p, size_t n) { ::operator delete(p, n); }},
      {"nothrow", [](size_t n) { return ::operator new(n, std::nothrow); },
       [](void* p, size_t) { ::operator delete(p, std::nothrow); }},
      {"aligned 64", [](size_t n) { return ::operator new(n, std::align_val_t{64}); },
       [](void* p, size_t) { ::operator delete(p, std::align_val_t{64}); }},
      {"aligned sized[] 4096",
       [](size_t n) { return ::operator new[](n, std::align_val_t{4096}); },
       [](void* p, size_t n) { ::operator delete[](p, n, std::align_val_t{4096}); }},
      {"aligned nothrow 32",
       [](size_t n) { return ::operator new(n, std::align_val_t{32}, std::nothrow); },
       [](void* p, size_t) { ::operator delete(p, std::align_val_t{32}, std::nothrow); }},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    // Taken after SCOPED_TRACE, which may allocate for itself: the checks below expect exactly one
    // block between the snapshots.
    Counters before = ReadProcessCounters();
    void* block = form.allocate(100);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xAB, 100);
    Counters allocated = Delta(before, ReadProcessCounters());
    EXPECT_EQ(allocated.blocksAllocated, 1u);
    EXPECT_GE(allocated.bytesAllocated, 100u);
    EXPECT_EQ(allocated.blocksFreed, 0u);
    form.release(block, 100);
    Counters released = Delta(before, ReadProcessCounters());
    EXPECT_EQ(released.blocksFreed, 1u);
    // Both sides are the heap's measure of the same block, so they agree exactly, even for the
    // forms whose delete is told no size.
    EXPECT_EQ(released.bytesFreed, allocated.bytesAllocated);
  }
}

TEST(AllocationHooks, AlignedFormsHonourTheAlignment) {
  for (size_t alignment : {32u, 64u, 256u, 4096u}) {
    // 24 bytes is less than each alignment tried, so a size that happens to be a multiple of the
    // alignment cannot help.
    void* block = ::operator new(24, std::align_val_t{alignment});
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u) << alignment;
    ::operator delete(block, std::align_val_t{alignment});
  }
  struct alignas(128) Wide {
    char bytes[128];
  };
  // An alignment of 128 exceeds what plain operator new promises, so the compiler itself picks the
  // align_val_t form of new[] here.
  auto wide = std::make_unique<Wide[]>(3);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(wide.get()) % 128, 0u);
}

TEST(AllocationHooks, ThrowingNewThrowsAndNothrowFormsReturnNull) {
  const size_t impossible = gImpossibleSize;
  EXPECT_THROW((void)::operator new(impossible), std::bad_alloc);
  EXPECT_THROW((void)::operator new[](impossible), std::bad_alloc);
  EXPECT_THROW((void)::operator new(impossible, std::align_val_t{64}), std::bad_alloc);
  EXPECT_EQ(::operator new(impossible, std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](impossible, std::nothrow), nullptr);
  EXPECT_EQ(::operator new(impossible, std::align_val_t{64}, std::nothrow), nullptr);
  EXPECT_EQ(Allocate(impossible), nullptr);
  // The product is about 3 * 2^63, more than size_t can hold. Reduced modulo 2^64 it would still
  // be about 2^63, which no heap can supply.
  EXPECT_EQ(Malloc(gImpossibleSize / 2, 3), nullptr);
}

TEST(AllocationHooks, NewHandlerIsTriedBeforeGivingUp) {
  // Static because a new_handler is a plain function pointer, so the lambda cannot capture a
  // local. The separate reset matters when the test is run more than once in a process.
  static int calls = 0;
  calls = 0;
  std::new_handler previous = std::set_new_handler([] {
    // operator new calls the handler after each failure and tries again for as long as one is
    // installed. The first call returns and the retry fails; the second removes the handler, so
    // the next failure ends in null, with `calls` at 2. A handler that stayed installed here would
    // keep the loop going for ever.
    if (++calls == 2) std::set_new_handler(nullptr);
  });
  EXPECT_EQ(::operator new(gImpossibleSize, std::nothrow), nullptr);
  EXPECT_EQ(calls, 2);
  std::set_new_handler(previous);
}

TEST(AllocationHooks, MallocZeroFillsAndCStyleCallsAreCounted) {
  Counters before = ReadProcessCounters();
  auto* bytes = static_cast<unsigned char*>(Malloc(4, 3));
  ASSERT_NE(bytes, nullptr);
  EXPECT_GE(BlockSize(bytes), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(bytes[i], 0) << i;
  bytes = static_cast<unsigned char*>(Realloc(bytes, 4000));
  ASSERT_NE(bytes, nullptr);
  char* copy = StrDup("duplicate me");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "duplicate me");
  Free(copy);
  Free(bytes);
  Free(nullptr);
  Counters delta = Delta(before, ReadProcessCounters());
  EXPECT_EQ(delta.blocksAllocated, 3u);  // Malloc, Realloc, StrDup
  EXPECT_EQ(delta.blocksFreed, 3u);      // Realloc, two Frees; Free(nullptr) counts nothing
  EXPECT_EQ(delta.bytesAllocated, delta.bytesFreed);
}

TEST(AllocationHooks, StandardContainersAreCounted) {
  Counters before = ReadProcessCounters();
  {
    // The inner scope destroys the vector and its strings before the second snapshot, so that
    // allocations and frees can balance.
    std::vector<std::string> texts;
    for (int i = 0; i < 50; ++i) texts.emplace_back(100, 'x');
  }
  Counters delta = Delta(before, ReadProcessCounters());
  // 100 characters do not fit inside a std::string object, so each of the 50 strings owns a block;
  // the vector's own storage makes at least one more. The 101 bytes below are the characters and
  // the terminating null.
  EXPECT_GE(delta.blocksAllocated, 51u);
  EXPECT_EQ(delta.blocksAllocated, delta.blocksFreed);
  EXPECT_EQ(delta.bytesAllocated, delta.bytesFreed);
  EXPECT_GE(delta.bytesAllocated, 50u * 101u);
}

// The counting hooks on a counter block of the test's own, step by step.
TEST(CountingHooks, CountAllocationsFreesAndPeaks) {
  CounterBlock block;
  void* a = CountingAllocate(40, &block);
  void* b = CountingAllocate(40, &block);
  void* c = CountingAllocate(40, &block);
  // Measured while `a` is alive and used for all three blocks: the sums below rely on equal
  // requests getting blocks of equal measured size.
  const uint64_t size = Platform::HeapUsableSize(a);
  CountingFree(b, &block);
  Counters counters = ReadCounters(&block);
  EXPECT_EQ(counters.blocksAllocated, 3u);
  EXPECT_EQ(counters.blocksFreed, 1u);
  EXPECT_EQ(counters.peakBlocks, 3u);
  EXPECT_EQ(counters.bytesAllocated, 3 * size);
  EXPECT_EQ(counters.bytesFreed, size);
  // The counters are read after `b` was freed, so this also shows that a peak does not fall with
  // the live figure.
  EXPECT_EQ(counters.peakBytes, 3 * size);

  CountingFree(nullptr, &block);
  EXPECT_EQ(ReadCounters(&block).blocksFreed, 1u);

  // A reallocation counts one free and one allocation, by the measured sizes.
  void* grown = CountingReallocate(a, 5000, &block);
  ASSERT_NE(grown, nullptr);
  counters = ReadCounters(&block);
  EXPECT_EQ(counters.blocksAllocated, 4u);
  EXPECT_EQ(counters.blocksFreed, 2u);
  EXPECT_EQ(counters.bytesFreed, 2 * size);
  EXPECT_EQ(counters.bytesAllocated, 3 * size + Platform::HeapUsableSize(grown));

  // Reallocating null frees nothing measurable but still counts a free.
  void* fresh = CountingReallocate(nullptr, 10, &block);
  counters = ReadCounters(&block);
  EXPECT_EQ(counters.blocksFreed, 3u);
  EXPECT_EQ(counters.bytesFreed, 2 * size);
  // By the counters 5 - 3 = 2 blocks are live, although `c`, `grown` and `fresh` all exist: the
  // free counted for null hides one. The peak therefore stays at 3.
  EXPECT_EQ(counters.peakBlocks, 3u);

  // A failed allocation is a call, with no bytes.
  EXPECT_EQ(CountingAllocate(gImpossibleSize, &block), nullptr);
  counters = ReadCounters(&block);
  EXPECT_EQ(counters.blocksAllocated, 6u);

  char* copy = CountingDuplicate("abc", &block);
  EXPECT_STREQ(copy, "abc");
  EXPECT_EQ(ReadCounters(&block).blocksAllocated, 7u);
  EXPECT_EQ(CountingBlockSize(copy, &block), Platform::HeapUsableSize(copy));

  for (void* p : {grown, c, fresh, static_cast<void*>(copy)}) CountingFree(p, &block);
  counters = ReadCounters(&block);
  EXPECT_EQ(counters.bytesAllocated, counters.bytesFreed);
  // Frees: `b`, `a` by reallocation, the null one, and the four here, 7 in all. The allocations
  // are 7 too, because the failed one, never freed, offsets the free counted for null.
  EXPECT_EQ(counters.blocksFreed, 7u);
}

TEST(CountingHooks, ThreadsCountExactlyAndSharesOutliveTheirThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  Counters before = ReadProcessCounters();
  // The second round starts new threads after the first ones have ended, and the counters are read
  // only after the last join. What ended threads counted must therefore still be in the totals.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([] {
        std::vector<void*> blocks;
        for (int i = 0; i < kRounds; ++i) blocks.push_back(::operator new(16 + i % 200));
        for (void* block : blocks) ::operator delete(block);
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  Counters delta = Delta(before, ReadProcessCounters());
  // The threads' own bookkeeping (the vector, the thread state) comes on top.
  EXPECT_GE(delta.blocksAllocated, 2u * kThreads * kRounds);
  EXPECT_EQ(delta.blocksAllocated, delta.blocksFreed);
  EXPECT_EQ(delta.bytesAllocated, delta.bytesFreed);
  Counters now = ReadProcessCounters();
  // Each thread holds all of its kRounds blocks before it frees the first, so at least 3000 were
  // live at once.
  EXPECT_GE(now.peakBlocks, static_cast<uint64_t>(kRounds));
  EXPECT_GE(now.peakBytes, now.bytesAllocated - now.bytesFreed);
}

// One thread allocates, another frees: the freeing thread's part must reach the
// process's live figures, or every round would seem to add to the peak.
TEST(CountingHooks, PeakStaysTrueWhenOneThreadFreesWhatAnotherAllocated) {
  constexpr int kRounds = 20;
  constexpr int kBlocks = 1000;
  constexpr size_t kBlockSize = 1024;
  std::vector<void*> blocks;
  // The semaphores pass `blocks` back and forth, so only one thread touches it at a time and it
  // needs no mutex. `produce` starts at 1 to let the producer go first.
  std::binary_semaphore produce(1), consume(0);
  Counters before = ReadProcessCounters();
  std::thread producer([&] {
    for (int round = 0; round < kRounds; ++round) {
      produce.acquire();
      for (int i = 0; i < kBlocks; ++i) blocks.push_back(::operator new(kBlockSize));
      consume.release();
    }
  });
  std::thread consumer([&] {
    for (int round = 0; round < kRounds; ++round) {
      consume.acquire();
      for (void* block : blocks) ::operator delete(block);
      blocks.clear();
      produce.release();
    }
  });
  producer.join();
  consumer.join();
  Counters after = ReadProcessCounters();
  const uint64_t liveBefore = before.bytesAllocated - before.bytesFreed;
  // Allows 64 bytes of heap overhead for each block: 1000 * (1024 + 64) = 1,088,000 bytes.
  const uint64_t oneRound = kBlocks * (kBlockSize + 64);
  EXPECT_GE(after.peakBytes, liveBefore + kBlocks * kBlockSize);
  // The peak covers the whole life of the process, so an earlier test may have set it; hence the
  // max. Three rounds of slack are 3,264,000 bytes, far below the 20,480,000 that 20 rounds would
  // add up to if the frees went unseen.
  EXPECT_LT(after.peakBytes, std::max(before.peakBytes, liveBefore) + 3 * oneRound);
}

TEST(HeapBlocks, FastMeasureAgreesWithTheHeap) {
  for (size_t size : {1u, 17u, 64u, 255u, 1024u, 100000u, 1u << 20}) {
    void* block = CrtMalloc(size);
    ASSERT_NE(block, nullptr);
    // The two measures must match exactly: a block counted by one and freed by the other would
    // leave the byte totals apart.
    EXPECT_EQ(Platform::LiveHeapBlockSize(block), Platform::HeapUsableSize(block)) << size;
    EXPECT_GE(CrtMsize(block), size);
    CrtFree(block);
  }
}

TEST(MemoryFigures, ParsesTheKernelsTexts) {
  const char meminfo[] =
      "MemTotal:        1000000 kB\n"
      "MemFree:          100000 kB\n"
      "MemAvailable:     250000 kB\n"
      "SwapTotal:        500000 kB\n"
      "SwapFree:         400000 kB\n";
  Platform::SystemMemoryFigures system;
  ASSERT_TRUE(Platform::ParseMemInfo(meminfo, sizeof meminfo - 1, &system));
  EXPECT_EQ(system.totalPhysical, 1000000u * 1024);
  EXPECT_EQ(system.availablePhysical, 250000u * 1024);
  // The load comes from MemAvailable, not MemFree: (1000000 - 250000) / 1000000 is 75 percent,
  // where MemFree would give 90.
  EXPECT_EQ(system.loadPercent, 75u);
  EXPECT_EQ(system.totalPageFile, 1500000u * 1024);
  // Page file figures are memory plus swap: 250000 available + 400000 free swap = 650000, as
  // 1000000 + 500000 gave the total above.
  EXPECT_EQ(system.availablePageFile, 650000u * 1024);

  const char status[] =
      "Name:\tcat\nVmPeak:\t    9000 kB\nVmSize:\t    8000 kB\nVmHWM:\t     700 kB\n"
      "VmRSS:\t     600 kB\nRssAnon:\t     100 kB\nVmData:\t     300 kB\n"
      "VmStk:\t     132 kB\nVmSwap:\t       4 kB\n";
  Platform::ProcessMemoryFigures process;
  ASSERT_TRUE(Platform::ParseProcessStatus(status, sizeof status - 1, &process));
  EXPECT_EQ(process.peakResident, 700u * 1024);
  EXPECT_EQ(process.resident, 600u * 1024);
  // VmData 300 + VmStk 132. The private figure below is RssAnon 100 + VmSwap 4.
  EXPECT_EQ(process.pageFileUsage, 432u * 1024);
  EXPECT_EQ(process.peakPageFileUsage, 9000u * 1024);
  EXPECT_EQ(process.privateUsage, 104u * 1024);
  EXPECT_EQ(process.mappedSize, 8000u * 1024);

  // The program name holds a ')' of its own, so the fields must be counted from the last one. The
  // result is the minor faults, 120, plus the major faults, 3; the 0 between them counts the
  // children's minor faults.
  const char stat[] = "4242 (odd) name) S 1 4242 4242 0 -1 4194560 120 0 3 0 5 6\n";
  uint64_t faults = 0;
  ASSERT_TRUE(Platform::ParseProcessStatFaults(stat, sizeof stat - 1, &faults));
  EXPECT_EQ(faults, 123u);
}

TEST(MemoryFigures, RejectsTruncatedOrGarbledTexts) {
  // In order: no text, no MemAvailable, a label without a number, a number beyond 64 bits, and a
  // null character inside the given length where a line should end.
  const std::string cases[] = {
      "", "MemTotal: 1000 kB\n", "MemTotal:\nMemAvailable: 5 kB\n",
      "MemTotal: 99999999999999999999999 kB\nMemAvailable: 1 kB\n",
      std::string("MemTotal: 10 kB\0MemAvailable: 5 kB", 33)};
  for (const std::string& text : cases) {
    Platform::SystemMemoryFigures system;
    EXPECT_FALSE(Platform::ParseMemInfo(text.data(), text.size(), &system)) << text;
    // Holds even where MemTotal itself was readable, as in the second text: a failed parse leaves
    // no partial result.
    EXPECT_EQ(system.totalPhysical, 0u);
  }
  Platform::ProcessMemoryFigures process;
  EXPECT_FALSE(Platform::ParseProcessStatus("VmRSS: 5 kB", 11, &process));
  // Starts at 7 so that the check for 0 shows the parser clearing its result on failure. The last
  // text ends at the minor faults, with the major faults still to come.
  uint64_t faults = 7;
  for (const char* stat : {"", "12 (name", "12 (n) S 1 2 3", "12 (n) S 1 2 3 4 5 6 7"}) {
    EXPECT_FALSE(Platform::ParseProcessStatFaults(stat, std::strlen(stat), &faults)) << stat;
    EXPECT_EQ(faults, 0u);
  }
}

}  // namespace
}  // namespace Vell::Memory
