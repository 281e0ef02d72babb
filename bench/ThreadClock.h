// The calling thread's processor time, for benchmarks that time alternating stretches of
// our code and a peer's in one run: work elsewhere on a busy machine does not inflate it,
// while the thread's own system calls count.
#pragma once

#include <time.h>

namespace Vell::Bench {

inline double ThreadCpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace Vell::Bench
