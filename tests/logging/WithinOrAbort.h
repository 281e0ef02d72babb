// Deadlock guard for tests: runs a body and gives up on the whole test binary when it
// does not end in time, since a deadlock would otherwise hang until the test runner's own
// time-out.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace Vell::Testing {

template <typename Body>
void WithinOrAbort(std::chrono::seconds limit, const char* what, Body body) {
  auto run = std::async(std::launch::async, body);
  if (run.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not finish: deadlock\n", what);
    std::abort();
  }
  run.get();
}

}  // namespace Vell::Testing
