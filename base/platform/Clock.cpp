/*
 * Reads the system's monotonic clock as a count of nanoseconds and derives from it the time since
 * a common origin and the readings of a stopwatch. Counter values are subtracted as int64 and
 * converted to double afterwards, so a large counter costs no precision.
 */
#include "base/platform/Clock.h"

#include <time.h>

#include <limits>

namespace Vell {
namespace {

constexpr int64_t kTicksPerSecond = 1000000000;
constexpr double kMillisecondsPerTick = 1000.0 / kTicksPerSecond;
constexpr double kSecondsPerTick = 1.0 / kTicksPerSecond;

}  // namespace

namespace Clock {

int64_t QueryFrequency() { return kTicksPerSecond; }

int64_t Frequency() { return kTicksPerSecond; }

int64_t QueryCounter() {
  timespec now;
  // CLOCK_MONOTONIC cannot fail with a valid clock id and address.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kTicksPerSecond + now.tv_nsec;
}

int64_t StartCounter() {
  // Initialised once even when threads race here, so all callers share one origin.
  static const int64_t origin = QueryCounter();
  return origin;
}

double NowMilliseconds() {
  // Fetched before the counter is read; in the other order the first call could give a slightly
  // negative time.
  int64_t origin = StartCounter();
  return static_cast<double>(QueryCounter() - origin) * kMillisecondsPerTick;
}

double NowSeconds() {
  int64_t origin = StartCounter();
  return static_cast<double>(QueryCounter() - origin) * kSecondsPerTick;
}

}  // namespace Clock

void Stopwatch::Start() {
  if (startTicks == 0) startTicks = Clock::QueryCounter();
}

// Adds the current run, if there is one, to the kept ticks: 1500000 kept and 1000000 running make
// 2.5 ms, returned as 2.
int32_t Stopwatch::ElapsedMilliseconds() const {
  double ticks = static_cast<double>(accumulatedTicks);
  if (startTicks != 0) ticks += static_cast<double>(Clock::QueryCounter() - startTicks);
  double milliseconds = ticks * 1000.0 / static_cast<double>(Clock::Frequency());
  // Converting an out-of-range double to int32 is undefined; hold at the limits.
  if (milliseconds >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (milliseconds <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(milliseconds);
}

}  // namespace Vell
