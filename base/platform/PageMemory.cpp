#include "base/platform/PageMemory.h"

#include <malloc.h>
#include <sys/mman.h>

namespace Vell {
namespace {

class SystemPageMemory final : public PageMemory {
 public:
  void* Reserve(size_t size) override {
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return base == MAP_FAILED ? nullptr : base;
  }
  void Release(void* base, size_t size) override { munmap(base, size); }
  // Free pages inside the heap, not only at its top, go back (whatever trim threshold
  // the process set).
  void ReturnFreeHeapMemory() override { malloc_trim(0); }
};

}  // namespace

PageMemory& PageMemory::System() {
  // Never destroyed: the allocators that use it live until the process ends, and a
  // background thread of theirs may still give pages back while static objects go.
  static SystemPageMemory* const memory = new SystemPageMemory;
  return *memory;
}

}  // namespace Vell
