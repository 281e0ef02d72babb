/*
 * Turns the first SIGINT or SIGTERM into a cancelled token, and later into the process's own end
 * by that signal. The handler and the normal code share two atomics, the token and the caught
 * number.
 */
#include "base/platform/StopSignals.h"

#include <signal.h>

#include <atomic>
#include <cstdio>

namespace Vell::Platform {

namespace {

std::atomic<CancellationToken*> gToken{nullptr};
std::atomic<int> gCaught{0};

static_assert(std::atomic<CancellationToken*>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "the signal handler stores only to lock-free atomics");

void OnStopSignal(int signal) {
  int none = 0;
  // The exchange succeeds only while the number is 0, so SIGINT followed by SIGTERM stays SIGINT.
  gCaught.compare_exchange_strong(none, signal);
  if (CancellationToken* token = gToken.load()) token->Cancel();
}

}  // namespace

void CancelOnStopSignals(CancellationToken& token) {
  // Stored before the handlers are installed, so a signal that comes at once finds its token.
  gToken.store(&token);
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int CaughtStopSignal() { return gCaught.load(); }

void EndByCaughtStopSignal() {
  const int caught = gCaught.load();
  if (caught == 0) return;
  // Death by a signal skips the usual flush of stdio streams at exit.
  std::fflush(nullptr);
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(caught, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, caught);
  // A blocked signal would stay pending, and raise would return with the process still running.
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(caught);
}

}  // namespace Vell::Platform
