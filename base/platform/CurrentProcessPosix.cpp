/*
 * Answers questions about the running process with POSIX calls and reads the standard input
 * against a deadline.
 */
#include "base/platform/CurrentProcess.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace Vell::Platform {

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(getpid()); }

bool StandardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

bool StandardInputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

InputReadResult ReadStandardInput(std::string& out, size_t maxBytes, uint32_t timeoutMs,
                                  const std::string& terminator) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  out.clear();
  char buffer[512];
  for (;;) {
    // The whole text is searched because a terminator may be split over two reads. This comes
    // before the size test, so a text that ends exactly at `maxBytes` still counts as terminated.
    if (!terminator.empty() && out.find(terminator) != std::string::npos) return InputReadResult::kTerminated;
    if (out.size() >= maxBytes) return InputReadResult::kTooLong;
    // Rounded up: 0.4 ms left becomes 1, where rounding down would report the time as up too
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return InputReadResult::kTimedOut;
    struct pollfd entry = {STDIN_FILENO, POLLIN, 0};
    // Capped so that the value fits an int; 150000 ms are waited as 60000, 60000 and 30000.
    const int ready = poll(&entry, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return InputReadResult::kFailed;
    }
    if (ready == 0) continue;
    // A pipe whose writer has gone may still hold data, so a hang-up goes on to read, which
    // returns the rest or 0.
    if ((entry.revents & (POLLIN | POLLHUP)) == 0) return InputReadResult::kFailed;
    const ssize_t n = read(STDIN_FILENO, buffer, std::min(sizeof buffer, maxBytes - out.size()));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return InputReadResult::kFailed;
    }
    if (n == 0) return InputReadResult::kEnded;
    out.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace Vell::Platform
