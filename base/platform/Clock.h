// Monotonic clocks and a stopwatch.
//
// The counter is the system's monotonic clock in nanosecond ticks; it never goes back
// and does not follow changes of the wall-clock time. The origin of NowMilliseconds and
// NowSeconds is the counter's value at the first clock query of the process, so they
// tell the time since (about) start-up.
//
// All functions may be called from any thread. A Stopwatch is a plain value: one thread
// uses it at a time.
#pragma once

#include <cstdint>

namespace Vell {

namespace Clock {

// Counter ticks per second.
int64_t QueryFrequency();
int64_t Frequency();

// The counter now, in ticks.
int64_t QueryCounter();

// The counter's value at the first call of StartCounter, NowMilliseconds or
// NowSeconds: the origin of the two functions below.
int64_t StartCounter();

// Time since the origin.
double NowMilliseconds();
double NowSeconds();

}  // namespace Clock

// Measures elapsed time on the counter. A stopwatch that was never started shows only
// what its owner put in accumulatedTicks.
struct Stopwatch {
  int64_t startTicks = 0;        // the counter at Start; 0 = not started
  int64_t accumulatedTicks = 0;  // ticks of earlier runs, kept by the owner

  // Starts the stopwatch unless it runs already.
  void Start();

  // Elapsed milliseconds, truncated toward zero; held at the int32 limits rather than
  // wrapping after 24 days.
  int32_t ElapsedMilliseconds() const;
};

}  // namespace Vell
