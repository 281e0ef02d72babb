/*
 * Answers the processor count from one process-wide atomic, asking sysconf afresh on each call
 * while no override is stored.
 */
#include "base/platform/HardwareThreads.h"

#include <unistd.h>

#include <atomic>

namespace Vell::Platform {
namespace {

// Above every 32-bit count: no override.
constexpr int64_t kNoOverride = -1;
std::atomic<int64_t> overrideCount{kNoOverride};

}  // namespace

uint32_t GetHardwareThreadCount() {
  const int64_t forced = overrideCount.load(std::memory_order_acquire);
  if (forced != kNoOverride) return static_cast<uint32_t>(forced);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, which the cast would turn into 4294967295 without this test.
  return online > 0 ? static_cast<uint32_t>(online) : 0;
}

void SetHardwareThreadCountOverride(uint32_t count) {
  overrideCount.store(count, std::memory_order_release);
}

void ClearHardwareThreadCountOverride() {
  overrideCount.store(kNoOverride, std::memory_order_release);
}

}  // namespace Vell::Platform
