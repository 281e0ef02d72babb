#include "base/platform/LargeBuffers.h"

#include <sys/mman.h>

namespace Vell::LargeBuffers {
namespace {

constexpr size_t kPageSize = 4096;
constexpr size_t kHugePageSize = size_t{2} << 20;

size_t RoundUp(size_t value, size_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

uint8_t* Allocate(size_t size) {
  if (size == 0 || size > SIZE_MAX - 2 * kHugePageSize) return nullptr;
  const size_t length = RoundUp(size, kPageSize);
  // Map a huge page more than needed, then give back what lies before the first 2 MiB
  // boundary and after the buffer.
  const size_t mapped = length + kHugePageSize;
  void* base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(base);
  const uintptr_t aligned = RoundUp(start, kHugePageSize);
  if (aligned > start) munmap(base, aligned - start);
  const uintptr_t end = start + mapped;
  if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  // Advice only: a system without huge pages refuses it, and the buffer stays as it is.
  (void)madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<uint8_t*>(aligned);
}

void Free(uint8_t* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  munmap(buffer, RoundUp(size, kPageSize));
}

}  // namespace Vell::LargeBuffers
