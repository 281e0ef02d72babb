#include "base/platform/PageMemory.h"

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
};

}  // namespace

PageMemory& PageMemory::System() {
  static SystemPageMemory memory;
  return memory;
}

}  // namespace Vell
