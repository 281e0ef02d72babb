// Memory: the allocation layer every dynamic allocation of the program goes through.
//
// The global operators new and delete (all their sized, aligned and nothrow forms) and
// the C-style calls below forward to one process-wide table of hooks. The first
// allocation of the process takes a snapshot of the machine's and the process's memory
// figures and installs the default hooks, which allocate from the C runtime heap and
// count bytes and blocks. Sizes are always the heap's own measure of a block (its
// usable size), never the request.
//
// Failure: the C-style calls and the nothrow operators return null when memory runs
// out; the plain operator new throws std::bad_alloc, as the language requires of it.
//
// Thread-safety: the hook table is written once during single-threaded start-up and
// only read afterwards. The counting hooks may be called from every thread at once:
// the process's counters are kept per thread and summed by ReadCounters, so the totals
// are exact. The peaks are estimates (as the system never reads them back): a thread's
// peak bytes are exact, its peak blocks are taken whenever its live bytes reach a new
// high, and a high mark that several threads reach together may be missed by up to
// 64 KiB or 256 blocks a thread.
#ifndef VELL_BASE_MEMORY_H_
#define VELL_BASE_MEMORY_H_

#include <cstddef>
#include <cstdint>

namespace Vell::Memory {

using AllocateHook = void* (*)(size_t size, void* userWord);
using FreeHook = void (*)(void* block, void* userWord);
using ReallocateHook = void* (*)(void* block, size_t size, void* userWord);
using DuplicateHook = char* (*)(const char* text, void* userWord);
using BlockSizeHook = size_t (*)(void* block, void* userWord);

// A null slot means the C runtime is called directly.
struct AllocatorHooks {
  AllocateHook allocate = nullptr;
  FreeHook free = nullptr;
  ReallocateHook reallocate = nullptr;
  DuplicateHook duplicate = nullptr;
  BlockSizeHook blockSize = nullptr;
  void* userWord = nullptr;
};

// The counter block of the counting hooks. The first six fields are the counters; the
// live figures are what the peaks are taken from (signed: a block allocated before the
// hooks were installed may be freed through them).
struct CounterBlock {
  uint64_t peakBytes = 0;
  uint64_t peakBlocks = 0;
  uint64_t bytesAllocated = 0;
  uint64_t blocksAllocated = 0;  // allocate, reallocate and duplicate calls, failed ones too
  uint64_t bytesFreed = 0;
  uint64_t blocksFreed = 0;  // frees of non-null blocks and reallocate calls
  int64_t liveBytes = 0;
  int64_t liveBlocks = 0;
};

// A consistent reading of a counter block.
struct Counters {
  uint64_t peakBytes = 0;
  uint64_t peakBlocks = 0;
  uint64_t bytesAllocated = 0;
  uint64_t blocksAllocated = 0;
  uint64_t bytesFreed = 0;
  uint64_t blocksFreed = 0;
};

// The start-up snapshot: 18 figures, indices as the enumeration names them. Figures
// the system has no counterpart for stay 0.
enum StartupStat : uint32_t {
  kMemoryLoadPercent = 0,
  kTotalPhysical = 1,
  kAvailablePhysical = 2,
  kTotalPageFile = 3,
  kAvailablePageFile = 4,
  kTotalVirtual = 5,
  kAvailableVirtual = 6,
  kAvailableExtendedVirtual = 7,
  kPageFaultCount = 8,
  kPeakWorkingSetSize = 9,
  kWorkingSetSize = 10,
  kQuotaPeakPagedPoolUsage = 11,
  kQuotaPagedPoolUsage = 12,
  kQuotaPeakNonPagedPoolUsage = 13,
  kQuotaNonPagedPoolUsage = 14,
  kPagefileUsage = 15,
  kPeakPagefileUsage = 16,
  kPrivateUsage = 17,
  kStartupStatCount = 18,
};

// Allocation entry points. Each runs InitializeOnFirstUse when the layer is not yet
// initialised (Free, Realloc and BlockSize do not: they only see blocks that exist).
void* Allocate(size_t size);
// count * size zero bytes; null when the product does not fit in a size_t.
void* Malloc(size_t count, size_t size);
void Free(void* block);
void* Realloc(void* block, size_t size);
size_t BlockSize(void* block);
// A heap copy of a NUL-terminated text through the duplicate hook; null for null.
char* StrDup(const char* text);

// Stores the six values (allocate and free last) and returns true.
bool SetAllocatorHooks(AllocateHook allocate, FreeHook free, ReallocateHook reallocate,
                       DuplicateHook duplicate, BlockSizeHook blockSize, void* userWord);
AllocatorHooks GetAllocatorHooks();

bool IsInitialized();
// Sets the initialisation flag, takes the snapshot and installs the counting hooks.
void InitializeOnFirstUse();
// Zeroes the process's counters and installs the counting hooks over them.
void InstallCountingHooks();
// Fills the start-up snapshot from the system's figures.
void CaptureStartupMemoryStats();
// The start-up snapshot (kStartupStatCount values).
const uint64_t* StartupMemoryStats();

// The counting hooks. userWord is the CounterBlock they count into; tests may hand
// them a block of their own.
void* CountingAllocate(size_t size, void* userWord);
void CountingFree(void* block, void* userWord);
void* CountingReallocate(void* block, size_t size, void* userWord);
char* CountingDuplicate(const char* text, void* userWord);
size_t CountingBlockSize(void* block, void* userWord);

// The counter block the installed counting hooks use (null before installation).
CounterBlock* ProcessCounterBlock();
// Reads a counter block. For the process's block this adds up every thread's share;
// it never allocates.
Counters ReadCounters(const CounterBlock* block);
// ReadCounters(ProcessCounterBlock()), or all zeros before installation.
Counters ReadProcessCounters();

// The C runtime's own functions, bypassing the hook table.
void* CrtMalloc(size_t size);
void CrtFree(void* block);
void* CrtRealloc(void* block, size_t size);
size_t CrtMsize(void* block);
char* CrtStrdup(const char* text);

}  // namespace Vell::Memory

#endif  // VELL_BASE_MEMORY_H_
