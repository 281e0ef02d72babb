/*
 * Reads and tunes the glibc heap through mallinfo2 and mallopt.
 */
#include "base/platform/HeapFigures.h"

#include <malloc.h>

namespace Vell::Platform {

size_t HeapBytesInUse() {
  struct mallinfo2 info = mallinfo2();
  // uordblks leaves out separately mapped blocks; hblkhd adds them.
  return info.uordblks + info.hblkhd;
}

void KeepFreedHeapMemory(size_t mapAbove, size_t trimAbove) {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(mapAbove));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(trimAbove));
}

}  // namespace Vell::Platform
