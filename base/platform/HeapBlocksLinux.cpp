#include "base/platform/HeapBlocks.h"

#include <malloc.h>

#include <cstdlib>

extern "C" void* __libc_malloc(size_t size);

namespace Vell::Platform {

bool gHeapHeadersReadable = false;

size_t HeapUsableSize(void* block) { return block ? malloc_usable_size(block) : 0; }

namespace {

bool SanitizerHeap() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(hwaddress_sanitizer) || \
    __has_feature(memory_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace

void PrepareHeapBlockSize() {
  gHeapHeadersReadable = false;
  // A heap preloaded in place of the C library's has headers of its own.
  // Read through volatile pointers: the compiler would take two distinct names for two
  // distinct functions.
  void* (*volatile active)(size_t) = &malloc;
  void* (*volatile own)(size_t) = &__libc_malloc;
  if (SanitizerHeap() || active != own) return;

  // Sizes around the heap's bins and one above its mapping threshold.
  static const size_t kProbeSizes[] = {1, 8, 24, 25, 40, 100, 1000, 4096, 70000, 300000};
  bool agree = true;
  for (size_t size : kProbeSizes) {
    void* block = malloc(size);
    if (!block) return;
    gHeapHeadersReadable = true;
    size_t fromHeader = LiveHeapBlockSize(block);
    gHeapHeadersReadable = false;
    if (fromHeader != malloc_usable_size(block) || fromHeader < size) agree = false;
    free(block);
  }
  gHeapHeadersReadable = agree;
}

}  // namespace Vell::Platform
