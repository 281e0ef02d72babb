// Event: a signal that threads wait for, with the Win32 event's rules.
//
// A manual-reset event stays signalled once set and releases every waiter; an
// auto-reset event releases one waiter and returns to non-signalled as it does. An
// Event is shared by reference count (Create hands out a std::shared_ptr); it is
// destroyed with the last reference, which must not happen while a thread still waits
// on it.
//
// Thread-safety: Set and Wait may be called from any thread at any time.
#pragma once

#include <cstdint>
#include <memory>

namespace Vell {

class Event {
 public:
  // Wait results, as callers compare them.
  static constexpr uint32_t kSignalled = 0;
  static constexpr uint32_t kTimedOut = 258;
  static constexpr uint32_t kFailed = 0xFFFFFFFFu;
  // A time-out that never runs out.
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

  // A new event; an empty pointer when the system refuses one.
  static std::shared_ptr<Event> Create(bool manualReset, bool initialState);

  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Signals the event. False when the system failed.
  bool Set();

  // Waits up to timeoutMs milliseconds (kInfinite: without limit) for the event:
  // kSignalled, kTimedOut or kFailed.
  uint32_t Wait(uint32_t timeoutMs);

  struct State;

 private:
  explicit Event(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace Vell
