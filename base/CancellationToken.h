// CancellationToken: the flag with which long-running work is asked to stop.
//
// The owner of the work keeps the token; any thread may call Cancel() while workers poll
// IsCancelled() between steps. The flag goes from clear to set once and never back.
// Cancellation is advisory: nothing waits for the workers to notice it. Operations take
// a `const CancellationToken*`; a null pointer means the operation cannot be cancelled.
#pragma once

#include <atomic>

namespace Vell {

class CancellationToken {
 public:
  CancellationToken() { cancelled_.store(false); }
  CancellationToken(const CancellationToken&) = delete;
  CancellationToken& operator=(const CancellationToken&) = delete;

  // Sets the flag; returns its previous value (false on the first call only).
  bool Cancel() { return cancelled_.exchange(true); }
  bool IsCancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_;
};

}  // namespace Vell
