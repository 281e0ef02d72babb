// MemoryFigures: the machine's and the own process's memory figures, read from the
// kernel without allocating (the allocation layer takes them before its hooks exist).
//
// The figures follow the layout the start-up memory snapshot keeps: machine-wide
// physical memory, "page file" (physical memory plus swap, the pool that backs
// committed memory), the process's address space, and the process's fault count,
// resident set and private memory. A figure the kernel does not report stays 0.
//
// Thread-safety: every function may be called from any thread; the parsers are pure.
#ifndef VELL_BASE_PLATFORM_MEMORYFIGURES_H_
#define VELL_BASE_PLATFORM_MEMORYFIGURES_H_

#include <cstddef>
#include <cstdint>

namespace Vell::Platform {

struct SystemMemoryFigures {
  uint64_t loadPercent = 0;
  uint64_t totalPhysical = 0;
  uint64_t availablePhysical = 0;
  uint64_t totalPageFile = 0;      // physical memory plus swap
  uint64_t availablePageFile = 0;  // available physical memory plus free swap
  uint64_t totalVirtual = 0;       // the process's usable address space
  uint64_t availableVirtual = 0;   // that space less what the process has mapped
};

struct ProcessMemoryFigures {
  uint64_t pageFaults = 0;         // minor and major faults so far
  uint64_t peakResident = 0;       // peak resident set
  uint64_t resident = 0;           // resident set
  uint64_t pageFileUsage = 0;      // private data and stack mappings
  uint64_t peakPageFileUsage = 0;  // peak of the whole mapped size (no private peak kept)
  uint64_t privateUsage = 0;       // resident anonymous memory plus swapped-out memory
  uint64_t mappedSize = 0;         // the whole mapped size, for availableVirtual
};

// Each returns false and leaves zeros when the kernel's figures cannot be read.
bool ReadSystemMemoryFigures(SystemMemoryFigures* out);
bool ReadProcessMemoryFigures(ProcessMemoryFigures* out);

// Parsers of the kernel's texts, exposed for tests. "meminfo" and "status" are lists
// of "Name:  value kB" lines; "stat" is the one-line process record. Each returns
// false when a figure it needs is missing.
bool ParseMemInfo(const char* text, size_t length, SystemMemoryFigures* out);
bool ParseProcessStatus(const char* text, size_t length, ProcessMemoryFigures* out);
bool ParseProcessStatFaults(const char* text, size_t length, uint64_t* faults);

}  // namespace Vell::Platform

#endif  // VELL_BASE_PLATFORM_MEMORYFIGURES_H_
