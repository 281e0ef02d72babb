#include "base/Memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "base/Atomic.h"
#include "base/Mutex.h"
#include "base/platform/HeapBlocks.h"
#include "base/platform/MemoryFigures.h"

// The heap is called through the global offset table rather than through a linkage
// stub: one jump less on every allocation and free (g++; clang has no such attribute).
#if __has_attribute(noplt)
extern "C" void* malloc(size_t size) noexcept __attribute__((noplt));
extern "C" void free(void* block) noexcept __attribute__((noplt));
#endif

namespace Vell::Memory {

namespace {

std::atomic<bool> gInitialized{false};

// The hook table. Allocate and free are stored last (with release) so that a reader
// that sees them sees the rest of the table.
std::atomic<AllocateHook> gAllocate{nullptr};
std::atomic<FreeHook> gFree{nullptr};
std::atomic<ReallocateHook> gReallocate{nullptr};
std::atomic<DuplicateHook> gDuplicate{nullptr};
std::atomic<BlockSizeHook> gBlockSize{nullptr};
std::atomic<void*> gUserWord{nullptr};

// True while the table holds the counting hooks over the process's counter block and
// block sizes can be read from the heap's headers; the entry points then run the hooks
// in place, sparing the indirect call.
std::atomic<bool> gCountingInPlace{false};

uint64_t gStartupStats[kStartupStatCount];

CounterBlock gProcessBlock;
std::atomic<CounterBlock*> gCounterPointer{nullptr};

// The process's counters are kept per thread: one shared counter updated by every
// allocation would cost a locked instruction each time and make the hooks several
// times slower than the heap itself. Each thread counts into its own share, which
// only it writes; readers add up the shares of the live threads and the counter
// block, into which a share is folded when its thread ends.
//
// For the peaks a share also keeps the highest level its thread's own live bytes
// (allocated less freed) have reached since it last published its figures into the
// block, the live blocks at that moment, and the levels at that publication. Each
// allocation compares the live bytes with their high mark; only a new high looks
// further (the live blocks, and whether the change since the last publication has
// grown past a limit). Frees look only every kFreesPerCheck frees whether the change
// has fallen past the limit, so that a thread that frees what others allocated still
// publishes. A share also publishes when its thread reads the counters and when its
// thread ends.
//
// The limits double as the share's state: they start at zero, so that a thread's first
// count publishes and thereby registers the share, and after the thread has ended they
// make every count publish, which folds it straight into the block.
constexpr int64_t kPublishBytes = 64 * 1024;
constexpr int64_t kPublishBlocks = 256;
constexpr uint64_t kFreesPerCheck = 64;

struct ThreadShare {
  // Written only by the owning thread; read by readers under gSharesLock.
  uint64_t bytesAllocated;
  uint64_t blocksAllocated;
  uint64_t bytesFreed;
  uint64_t blocksFreed;
  // Owner only.
  int64_t highBytes;
  int64_t highBlocks;
  int64_t publishBytesAbove;
  int64_t publishBlocksAbove;
  uint64_t checkAtBlocksFreed;
  int64_t publishedBytes;
  int64_t publishedBlocks;
  ThreadShare* next;
  bool registered;
  bool ended;
};

// Zero-initialised thread storage: reaching it costs no more than a global.
thread_local constinit ThreadShare tShare{};

constinit Mutex gSharesLock;
ThreadShare* gShares GUARDED_BY(gSharesLock) = nullptr;

inline void RaisePeak(uint64_t* peak, int64_t live) {
  if (live > 0) Atomic::RaiseTo64(peak, static_cast<uint64_t>(live));
}

inline void AddLive(CounterBlock* block, int64_t bytes, int64_t blocks, int64_t peakBytes,
                    int64_t peakBlocks) {
  int64_t bytesBefore = std::atomic_ref<int64_t>(block->liveBytes)
                            .fetch_add(bytes, std::memory_order_relaxed);
  int64_t blocksBefore = std::atomic_ref<int64_t>(block->liveBlocks)
                             .fetch_add(blocks, std::memory_order_relaxed);
  RaisePeak(&block->peakBytes, bytesBefore + peakBytes);
  RaisePeak(&block->peakBlocks, blocksBefore + peakBlocks);
}

inline int64_t LiveBytes(const ThreadShare& share) {
  return static_cast<int64_t>(share.bytesAllocated - share.bytesFreed);
}
inline int64_t LiveBlocks(const ThreadShare& share) {
  return static_cast<int64_t>(share.blocksAllocated - share.blocksFreed);
}

void Publish(ThreadShare& share) {
  int64_t liveBytes = LiveBytes(share);
  int64_t liveBlocks = LiveBlocks(share);
  int64_t highBytes = share.highBytes > liveBytes ? share.highBytes : liveBytes;
  int64_t highBlocks = share.highBlocks > liveBlocks ? share.highBlocks : liveBlocks;
  AddLive(&gProcessBlock, liveBytes - share.publishedBytes, liveBlocks - share.publishedBlocks,
          highBytes - share.publishedBytes, highBlocks - share.publishedBlocks);
  share.publishedBytes = share.highBytes = liveBytes;
  share.publishedBlocks = share.highBlocks = liveBlocks;
  if (share.registered) {
    share.publishBytesAbove = liveBytes + kPublishBytes;
    share.publishBlocksAbove = liveBlocks + kPublishBlocks;
  }
}

// Moves the share's totals into the block, after publishing what is pending. Caller
// holds gSharesLock or owns a share that readers no longer see.
void FoldIntoBlock(ThreadShare& share) {
  Publish(share);
  Atomic::Add64(&gProcessBlock.bytesAllocated, share.bytesAllocated);
  Atomic::Add64(&gProcessBlock.blocksAllocated, share.blocksAllocated);
  Atomic::Add64(&gProcessBlock.bytesFreed, share.bytesFreed);
  Atomic::Add64(&gProcessBlock.blocksFreed, share.blocksFreed);
  share.bytesAllocated = share.blocksAllocated = share.bytesFreed = share.blocksFreed = 0;
  share.publishedBytes = share.publishedBlocks = 0;
}

// From now on every count of the thread goes to the slow path, which folds it.
void MarkEnded(ThreadShare& share) {
  share.ended = true;
  share.highBytes = INT64_MIN;
  share.publishBytesAbove = share.publishBlocksAbove = INT64_MIN;
  share.checkAtBlocksFreed = 0;
}

void EndShare() {
  ThreadShare& share = tShare;
  {
    MutexLock lock(gSharesLock);
    for (ThreadShare** link = &gShares; *link; link = &(*link)->next) {
      if (*link == &share) {
        *link = share.next;
        break;
      }
    }
    FoldIntoBlock(share);
  }
  share.registered = false;
  MarkEnded(share);
}

struct ShareEnder {
  bool armed = false;
  ~ShareEnder() {
    if (armed) EndShare();
  }
};
thread_local ShareEnder tShareEnder;

// A count reached one of the share's limits.
[[gnu::noinline]] void ShareLimitReached() {
  ThreadShare& share = tShare;
  if (share.ended) {
    FoldIntoBlock(share);
    MarkEnded(share);
    return;
  }
  if (!share.registered) {
    {
      MutexLock lock(gSharesLock);
      share.next = gShares;
      gShares = &share;
    }
    share.registered = true;
    // Touching the thread-local ender registers its destructor for this thread.
    tShareEnder.armed = true;
  }
  Publish(share);
  share.checkAtBlocksFreed = share.blocksFreed + kFreesPerCheck;
}

[[gnu::noinline]] void ShareFreesChecked() {
  ThreadShare& share = tShare;
  if (!share.registered || share.ended ||
      LiveBytes(share) - share.publishedBytes <= -kPublishBytes ||
      LiveBlocks(share) - share.publishedBlocks <= -kPublishBlocks) {
    ShareLimitReached();
  } else {
    share.checkAtBlocksFreed = share.blocksFreed + kFreesPerCheck;
  }
}

// Stores a counter's new value (computed by its only writer) for readers to see.
inline void OwnerStore(uint64_t* counter, uint64_t value) { Atomic::Store64(counter, value); }

// Counts an allocation into the thread's share; true when a limit was reached, and the
// caller must then run ShareLimitReached.
[[gnu::always_inline]] inline bool ShareAllocation(uint64_t bytes) {
  ThreadShare& share = tShare;
  const uint64_t bytesAllocated = share.bytesAllocated + bytes;
  const uint64_t blocksAllocated = share.blocksAllocated + 1;
  OwnerStore(&share.bytesAllocated, bytesAllocated);
  OwnerStore(&share.blocksAllocated, blocksAllocated);
  const int64_t liveBytes = static_cast<int64_t>(bytesAllocated - share.bytesFreed);
  if (liveBytes > share.highBytes) {
    share.highBytes = liveBytes;
    const int64_t liveBlocks = static_cast<int64_t>(blocksAllocated - share.blocksFreed);
    if (liveBlocks > share.highBlocks) share.highBlocks = liveBlocks;
    return liveBytes >= share.publishBytesAbove || liveBlocks >= share.publishBlocksAbove;
  }
  return false;
}

// Counts a free into the thread's share; true when the frees are due to be checked, and
// the caller must then run ShareFreesChecked.
[[gnu::always_inline]] inline bool ShareFree(uint64_t bytes) {
  ThreadShare& share = tShare;
  const uint64_t blocksFreed = share.blocksFreed + 1;
  OwnerStore(&share.bytesFreed, share.bytesFreed + bytes);
  OwnerStore(&share.blocksFreed, blocksFreed);
  return blocksFreed >= share.checkAtBlocksFreed;
}

// The slow paths of the entry points, taking over the block so that the fast paths
// keep nothing across a call (no stack frame) and end in a tail call.
[[gnu::noinline]] void* ShareLimitReachedAfterAllocation(void* block) {
  ShareLimitReached();
  return block;
}

// A failed allocation counts as a block of no bytes.
[[gnu::noinline]] void CountFailedAllocation() {
  if (ShareAllocation(0)) ShareLimitReached();
}

[[gnu::noinline]] void FreeAfterFreesChecked(void* block) {
  ShareFreesChecked();
  std::free(block);
}

// Counting on a block of its own (not the process's): atomic updates of the block.
void BlockAllocation(CounterBlock* block, uint64_t bytes) {
  Atomic::Add64(&block->bytesAllocated, bytes);
  Atomic::Add64(&block->blocksAllocated, 1);
  AddLive(block, static_cast<int64_t>(bytes), 1, static_cast<int64_t>(bytes), 1);
}

void BlockFree(CounterBlock* block, uint64_t bytes) {
  Atomic::Add64(&block->bytesFreed, bytes);
  Atomic::Add64(&block->blocksFreed, 1);
  AddLive(block, -static_cast<int64_t>(bytes), -1, 0, 0);
}

inline void CountAllocation(CounterBlock* block, uint64_t bytes) {
  if (block == &gProcessBlock) {
    if (ShareAllocation(bytes)) [[unlikely]]
      ShareLimitReached();
  } else {
    BlockAllocation(block, bytes);
  }
}

inline void CountFree(CounterBlock* block, uint64_t bytes) {
  if (block == &gProcessBlock) {
    if (ShareFree(bytes)) [[unlikely]]
      ShareFreesChecked();
  } else {
    BlockFree(block, bytes);
  }
}

[[gnu::noinline]] void* AllocateThroughTable(size_t size) {
  // Hooks switched off: the C heap at once, as a program without the layer would call it.
  if (gAllocate.load(std::memory_order_acquire) == nullptr && gInitialized.load(std::memory_order_relaxed)) {
    return std::malloc(size);
  }
  if (!gInitialized.load(std::memory_order_relaxed)) InitializeOnFirstUse();
  if (gCountingInPlace.load(std::memory_order_acquire)) return CountingAllocate(size, &gProcessBlock);
  AllocateHook hook = gAllocate.load(std::memory_order_acquire);
  return hook ? hook(size, gUserWord.load(std::memory_order_relaxed)) : CrtMalloc(size);
}

[[gnu::noinline]] void FreeThroughTable(void* block) {
  FreeHook hook = gFree.load(std::memory_order_acquire);
  if (hook == nullptr) return std::free(block);
  hook(block, gUserWord.load(std::memory_order_relaxed));
}

// The entry points' fast path: the counting hooks run in place.
[[gnu::always_inline]] inline void* AllocateInline(size_t size) {
  if (!gCountingInPlace.load(std::memory_order_relaxed)) [[unlikely]]
    return AllocateThroughTable(size);
  void* block = std::malloc(size);
  if (!block) [[unlikely]] {
    CountFailedAllocation();
    return nullptr;
  }
  if (ShareAllocation(Platform::HeapBlockSizeFromHeader(block))) [[unlikely]]
    return ShareLimitReachedAfterAllocation(block);
  return block;
}

[[gnu::always_inline]] inline void FreeInline(void* block) {
  if (!gCountingInPlace.load(std::memory_order_relaxed)) [[unlikely]]
    return FreeThroughTable(block);
  if (!block) return;
  // Counted before the block goes, so that the call to the heap comes last.
  if (ShareFree(Platform::HeapBlockSizeFromHeader(block))) [[unlikely]]
    return FreeAfterFreesChecked(block);
  std::free(block);
}

}  // namespace

void* CrtMalloc(size_t size) { return std::malloc(size); }
void CrtFree(void* block) { std::free(block); }
void* CrtRealloc(void* block, size_t size) { return std::realloc(block, size); }
size_t CrtMsize(void* block) { return Platform::HeapUsableSize(block); }
char* CrtStrdup(const char* text) {
  if (!text) return nullptr;
  size_t length = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy) std::memcpy(copy, text, length + 1);
  return copy;
}

void* Allocate(size_t size) { return AllocateInline(size); }

void* Malloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* block = Allocate(count * size);
  if (block) std::memset(block, 0, count * size);
  return block;
}

void Free(void* block) { FreeInline(block); }

void* Realloc(void* block, size_t size) {
  ReallocateHook hook = gReallocate.load(std::memory_order_acquire);
  return hook ? hook(block, size, gUserWord.load(std::memory_order_relaxed))
              : CrtRealloc(block, size);
}

size_t BlockSize(void* block) {
  BlockSizeHook hook = gBlockSize.load(std::memory_order_acquire);
  return hook ? hook(block, gUserWord.load(std::memory_order_relaxed)) : CrtMsize(block);
}

char* StrDup(const char* text) {
  if (!text) return nullptr;
  if (!gInitialized.load(std::memory_order_relaxed)) InitializeOnFirstUse();
  DuplicateHook hook = gDuplicate.load(std::memory_order_acquire);
  return hook ? hook(text, gUserWord.load(std::memory_order_relaxed)) : CrtStrdup(text);
}

bool SetAllocatorHooks(AllocateHook allocate, FreeHook free, ReallocateHook reallocate,
                       DuplicateHook duplicate, BlockSizeHook blockSize, void* userWord) {
  gCountingInPlace.store(false, std::memory_order_release);
  gReallocate.store(reallocate, std::memory_order_release);
  gDuplicate.store(duplicate, std::memory_order_release);
  gBlockSize.store(blockSize, std::memory_order_release);
  gUserWord.store(userWord, std::memory_order_release);
  gAllocate.store(allocate, std::memory_order_release);
  gFree.store(free, std::memory_order_release);
  gCountingInPlace.store(allocate == &CountingAllocate && free == &CountingFree &&
                             userWord == &gProcessBlock && Platform::gHeapHeadersReadable,
                         std::memory_order_release);
  return true;
}

AllocatorHooks GetAllocatorHooks() {
  AllocatorHooks hooks;
  hooks.allocate = gAllocate.load(std::memory_order_acquire);
  hooks.free = gFree.load(std::memory_order_acquire);
  hooks.reallocate = gReallocate.load(std::memory_order_acquire);
  hooks.duplicate = gDuplicate.load(std::memory_order_acquire);
  hooks.blockSize = gBlockSize.load(std::memory_order_acquire);
  hooks.userWord = gUserWord.load(std::memory_order_acquire);
  return hooks;
}

bool IsInitialized() { return gInitialized.load(std::memory_order_relaxed); }

void InitializeOnFirstUse() {
  gInitialized.store(true, std::memory_order_relaxed);
  CaptureStartupMemoryStats();
  InstallCountingHooks();
}

void InstallCountingHooks() {
  {
    MutexLock lock(gSharesLock);
    gProcessBlock = CounterBlock{};
  }
  Platform::PrepareHeapBlockSize();
  SetAllocatorHooks(CountingAllocate, CountingFree, CountingReallocate, CountingDuplicate,
                    CountingBlockSize, &gProcessBlock);
  gCounterPointer.store(&gProcessBlock, std::memory_order_release);
}

void CaptureStartupMemoryStats() {
  Platform::SystemMemoryFigures system;
  Platform::ReadSystemMemoryFigures(&system);
  const uint64_t systemFigures[] = {system.loadPercent,      system.totalPhysical,
                                    system.availablePhysical, system.totalPageFile,
                                    system.availablePageFile, system.totalVirtual,
                                    system.availableVirtual,  0};
  // The kernel keeps no pool quotas; those four stay 0.
  Platform::ProcessMemoryFigures process;
  Platform::ReadProcessMemoryFigures(&process);
  const uint64_t processFigures[] = {process.pageFaults,
                                     process.peakResident,
                                     process.resident,
                                     0,
                                     0,
                                     0,
                                     0,
                                     process.pageFileUsage,
                                     process.peakPageFileUsage,
                                     process.privateUsage};
  static_assert(std::size(systemFigures) + std::size(processFigures) == kStartupStatCount);
  size_t index = 0;
  for (uint64_t figure : systemFigures) gStartupStats[index++] = figure;
  for (uint64_t figure : processFigures) gStartupStats[index++] = figure;
}

const uint64_t* StartupMemoryStats() { return gStartupStats; }

void* CountingAllocate(size_t size, void* userWord) {
  void* block = CrtMalloc(size);
  CountAllocation(static_cast<CounterBlock*>(userWord),
                  block ? Platform::LiveHeapBlockSize(block) : 0);
  return block;
}

void CountingFree(void* block, void* userWord) {
  if (!block) return;
  size_t bytes = Platform::LiveHeapBlockSize(block);
  CrtFree(block);
  CountFree(static_cast<CounterBlock*>(userWord), bytes);
}

void* CountingReallocate(void* block, size_t size, void* userWord) {
  auto* counters = static_cast<CounterBlock*>(userWord);
  size_t oldBytes = block ? Platform::LiveHeapBlockSize(block) : 0;
  void* moved = CrtRealloc(block, size);
  size_t newBytes = moved ? Platform::LiveHeapBlockSize(moved) : 0;
  // Counted as one free and one allocation, whatever the pointers.
  CountFree(counters, oldBytes);
  CountAllocation(counters, newBytes);
  return moved;
}

char* CountingDuplicate(const char* text, void* userWord) {
  char* copy = CrtStrdup(text);
  CountAllocation(static_cast<CounterBlock*>(userWord),
                  copy ? Platform::LiveHeapBlockSize(copy) : 0);
  return copy;
}

size_t CountingBlockSize(void* block, void*) { return CrtMsize(block); }

CounterBlock* ProcessCounterBlock() { return gCounterPointer.load(std::memory_order_acquire); }

Counters ReadCounters(const CounterBlock* block) {
  Counters counters;
  if (!block) return counters;
  if (block != &gProcessBlock) {
    counters.bytesAllocated = Atomic::Load64(&block->bytesAllocated);
    counters.blocksAllocated = Atomic::Load64(&block->blocksAllocated);
    counters.bytesFreed = Atomic::Load64(&block->bytesFreed);
    counters.blocksFreed = Atomic::Load64(&block->blocksFreed);
    counters.peakBytes = Atomic::Load64(&block->peakBytes);
    counters.peakBlocks = Atomic::Load64(&block->peakBlocks);
    return counters;
  }
  if (tShare.registered) Publish(tShare);
  MutexLock lock(gSharesLock);
  counters.bytesAllocated = Atomic::Load64(&gProcessBlock.bytesAllocated);
  counters.blocksAllocated = Atomic::Load64(&gProcessBlock.blocksAllocated);
  counters.bytesFreed = Atomic::Load64(&gProcessBlock.bytesFreed);
  counters.blocksFreed = Atomic::Load64(&gProcessBlock.blocksFreed);
  for (ThreadShare* share = gShares; share; share = share->next) {
    counters.bytesAllocated += Atomic::Load64(&share->bytesAllocated);
    counters.blocksAllocated += Atomic::Load64(&share->blocksAllocated);
    counters.bytesFreed += Atomic::Load64(&share->bytesFreed);
    counters.blocksFreed += Atomic::Load64(&share->blocksFreed);
  }
  // What is live now is a level the process has reached, whether or not every thread
  // has published its part of it yet.
  RaisePeak(&gProcessBlock.peakBytes,
            static_cast<int64_t>(counters.bytesAllocated - counters.bytesFreed));
  RaisePeak(&gProcessBlock.peakBlocks,
            static_cast<int64_t>(counters.blocksAllocated - counters.blocksFreed));
  counters.peakBytes = Atomic::Load64(&gProcessBlock.peakBytes);
  counters.peakBlocks = Atomic::Load64(&gProcessBlock.peakBlocks);
  return counters;
}

Counters ReadProcessCounters() { return ReadCounters(ProcessCounterBlock()); }

}  // namespace Vell::Memory

// The program's global operators new and delete. Every form forwards to the layer, so
// that the standard library's memory is counted with ours.
//
// The plain forms throw std::bad_alloc when memory runs out (after trying the installed
// new-handler, as the language asks of them); the nothrow forms return null. The
// aligned forms place the block inside a larger one from the layer and keep the larger
// block's address just in front of the aligned one, so that every block still comes
// from and returns to the one hook table; they are released by the aligned deletes,
// as the language requires of blocks from aligned new.

// Named on the link line of every program that links the base library: the operators
// live in a static archive, and an archive member that nothing names would be left
// out, silently leaving the C++ runtime's operators in place.
extern "C" void VellAllocationOperatorsAnchor() {}

namespace {

[[gnu::noinline]] void* RetryAllocation(std::size_t size) {
  // A zero-byte request must still give a unique block.
  if (size == 0) size = 1;
  for (;;) {
    if (void* block = Vell::Memory::Allocate(size)) return block;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

[[gnu::always_inline]] inline void* AllocateOrThrow(std::size_t size) {
  if (void* block = Vell::Memory::AllocateInline(size)) [[likely]]
    return block;
  return RetryAllocation(size);
}

void* AllocateOrNull(std::size_t size) noexcept {
  try {
    return AllocateOrThrow(size);
  } catch (...) {
    return nullptr;
  }
}

void* AllocateAlignedOrNull(std::size_t size, std::align_val_t alignment) noexcept {
  std::size_t align = static_cast<std::size_t>(alignment);
  if (align < alignof(void*)) align = alignof(void*);
  const std::size_t extra = align - 1 + sizeof(void*);
  if (size > SIZE_MAX - extra) return nullptr;
  void* raw = Vell::Memory::Allocate(size + extra);
  if (!raw) return nullptr;
  std::uintptr_t aligned = (reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*) + align - 1) &
                           ~static_cast<std::uintptr_t>(align - 1);
  reinterpret_cast<void**>(aligned)[-1] = raw;
  return reinterpret_cast<void*>(aligned);
}

void* AllocateAlignedOrThrow(std::size_t size, std::align_val_t alignment) {
  if (size == 0) size = 1;
  for (;;) {
    if (void* block = AllocateAlignedOrNull(size, alignment)) return block;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void* AllocateAlignedOrNullWithHandler(std::size_t size, std::align_val_t alignment) noexcept {
  try {
    return AllocateAlignedOrThrow(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

void FreeAligned(void* block) noexcept {
  Vell::Memory::Free(block ? static_cast<void**>(block)[-1] : nullptr);
}

}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size);
}

void* operator new(std::size_t size, std::align_val_t alignment) {
  return AllocateAlignedOrThrow(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return AllocateAlignedOrThrow(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment,
                   const std::nothrow_t&) noexcept {
  return AllocateAlignedOrNullWithHandler(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  return AllocateAlignedOrNullWithHandler(size, alignment);
}

void operator delete(void* block) noexcept { Vell::Memory::FreeInline(block); }
void operator delete[](void* block) noexcept { Vell::Memory::FreeInline(block); }
void operator delete(void* block, std::size_t) noexcept { Vell::Memory::FreeInline(block); }
void operator delete[](void* block, std::size_t) noexcept {
  Vell::Memory::FreeInline(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  Vell::Memory::FreeInline(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  Vell::Memory::FreeInline(block);
}

void operator delete(void* block, std::align_val_t) noexcept { FreeAligned(block); }
void operator delete[](void* block, std::align_val_t) noexcept { FreeAligned(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
  FreeAligned(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  FreeAligned(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  FreeAligned(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  FreeAligned(block);
}
