/*
 * Decides how many threads a pool gets and launches them, handing a refused size or a failed
 * launch back as a Failure.
 */
#include "patching/download/WorkerPools.h"

#include <algorithm>

#include "base/platform/HardwareThreads.h"
#include "patching/progress/PatchErrors.h"

namespace Vell {

MaybeType<Failure, uint32_t> CountWorkers(const PoolSize& size) {
  // A fixed count ignores both maximum and the hardware: {12, 8} gives 12 workers even on 4
  // hardware threads.
  if (size.count != 0) return uint32_t{size.count};
  if (size.maximum == 0) {
    return Failure(PatchErrors::InvalidArgument,
                   "A worker pool of automatic size needs a maximum of at least one thread");
  }
  const uint32_t hardware = Platform::GetHardwareThreadCount();
  // Left to the minimum below, an unknown count of 0 would give a pool without workers.
  if (hardware == 0) return uint32_t{1};
  return std::min<uint32_t>(size.maximum, hardware);
}

MaybeType<Failure, void> StartWorkers(uint32_t count, const char* name,
                                      const std::function<void()>& body,
                                      std::vector<std::unique_ptr<Thread>>& threads) {
  for (uint32_t i = 0; i < count; ++i) {
    MaybeType<Failure, std::unique_ptr<Thread>> started = LaunchThread(ThreadName(name), body);
    if (started.Failed()) return started.TakeFailure();
    threads.push_back(started.TakeValue());
  }
  return Ok();
}

}  // namespace Vell
