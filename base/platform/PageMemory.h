// PageMemory: whole pages of read-write memory taken straight from the operating system.
//
// Pools that carve their own blocks (the value trees' storage) ask for memory in large
// page-aligned pieces and give each piece back whole, so the operating system can reuse
// it at once. `System()` is the real source; tests hand their own implementation to the
// code under test to count reservations or to refuse them.
//
// The system instance is stateless and may be used from any thread.
#pragma once

#include <cstddef>

namespace Vell {

class PageMemory {
 public:
  virtual ~PageMemory() = default;

  // Reserves and commits `size` bytes (a multiple of 4096) of zero-filled read-write
  // memory aligned to at least 4096 bytes. Null when the system refuses.
  virtual void* Reserve(size_t size) = 0;
  // Gives back a piece that Reserve returned, with the size it was reserved with.
  virtual void Release(void* base, size_t size) = 0;
  // Asks the general heap to hand the free memory it still holds back to the system, for
  // a pool that has just given back a large amount after a quiet period (the pieces of
  // a large document that lived on the heap are free by then too). Costly: it walks the
  // heap. The base form does nothing.
  virtual void ReturnFreeHeapMemory() {}

  static PageMemory& System();
};

}  // namespace Vell
