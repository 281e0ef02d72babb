// HeapFigures: the C runtime heap's own count of what it has handed out, and the setting
// that makes it keep freed memory for reuse.
//
// Benchmarks compare containers that allocate from the heap with storage that takes
// pages of its own; both need the heap's view of the bytes in use, and runs on virtual
// machines need freed memory kept rather than given back and faulted in again.
//
// Thread-safety: both may be called from any thread; KeepFreedHeapMemory is meant for
// start-up, before other threads allocate.
#ifndef VELL_BASE_PLATFORM_HEAPFIGURES_H_
#define VELL_BASE_PLATFORM_HEAPFIGURES_H_

#include <cstddef>

namespace Vell::Platform {

// Bytes in heap blocks now in use, blocks mapped on their own included.
size_t HeapBytesInUse();

// Blocks below `mapAbove` bytes come from the heap proper, and freed memory stays in the
// heap until `trimAbove` bytes of it are free at its top.
void KeepFreedHeapMemory(size_t mapAbove, size_t trimAbove);

}  // namespace Vell::Platform

#endif  // VELL_BASE_PLATFORM_HEAPFIGURES_H_
