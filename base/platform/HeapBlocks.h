// HeapBlocks: the C runtime heap's measure of a block (its usable size).
//
// HeapUsableSize asks the heap. LiveHeapBlockSize is the counting hooks' fast form for
// a block known to be allocated: once PrepareHeapBlockSize has found that the heap in
// use is the C library's own and that its block headers give the same answer as the
// heap, gHeapHeadersReadable is set and the size is read from the header in place of a
// library call (HeapBlockSizeFromHeader). Under an address sanitizer, whose heap keeps
// no such header, the fast form is never enabled.
//
// Thread-safety: PrepareHeapBlockSize runs once during start-up, before other threads
// exist; the size queries may be called from any thread.
#ifndef VELL_BASE_PLATFORM_HEAPBLOCKS_H_
#define VELL_BASE_PLATFORM_HEAPBLOCKS_H_

#include <cstddef>
#include <cstring>

namespace Vell::Platform {

// Usable size of a heap block; 0 for null.
size_t HeapUsableSize(void* block);

// Decides whether LiveHeapBlockSize may read block headers. Allocates and frees a few
// blocks straight from the C runtime.
void PrepareHeapBlockSize();

extern bool gHeapHeadersReadable;

// The size from the block's header; only when gHeapHeadersReadable is set.
inline size_t HeapBlockSizeFromHeader(void* block) {
  const char* headerAddress = static_cast<const char*>(block) - sizeof(size_t);
  // Hides from the compiler that the word lies outside the block it just saw the heap
  // hand out, which it would otherwise take for a read of uninitialised memory.
  __asm__("" : "+r"(headerAddress));
  size_t header;
  std::memcpy(&header, headerAddress, sizeof header);
  // The chunk size in the upper bits, less the header word; bit 1 marks a block mapped
  // on its own, which carries a second header word.
  return (header & ~size_t{7}) - sizeof(size_t) - (header & 2) * (sizeof(size_t) / 2);
}

inline size_t LiveHeapBlockSize(void* block) {
  return gHeapHeadersReadable ? HeapBlockSizeFromHeader(block) : HeapUsableSize(block);
}

}  // namespace Vell::Platform

#endif  // VELL_BASE_PLATFORM_HEAPBLOCKS_H_
