// NativeThread: the operating system's threads as base/Thread.h needs them.
//
// A NativeThread is one started system thread. It can be waited for with a time-out
// by any number of threads at once, and it is reaped by the first wait that sees it
// end. Dropping the last reference to a thread that was never reaped detaches it: the
// thread runs on and releases its own resources when it ends. Ownership is shared so
// that a waiter keeps the record alive while another thread lets go of it.
//
// Thread ids are the kernel's ids of the threads (as "#T" in log lines prints them);
// 0 is never a valid id. Names are at most 15 characters, the kernel's limit.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Vell::Platform {

// A time-out value that never runs out.
inline constexpr uint32_t kInfiniteWait = 0xFFFFFFFFu;

// The id that names the calling thread in SetThreadName.
inline constexpr uint32_t kCurrentThreadId = 0xFFFFFFFFu;

class NativeThread {
 public:
  using Entry = void (*)(void* argument);

  enum class WaitResult { Ended, TimedOut, InvalidHandle, Failed };

  // Starts entry(argument) on a new thread that names itself `name` (SetThreadName)
  // before it publishes its id and runs the entry; null when the system refuses. It
  // returns without waiting for the new thread to run.
  static std::shared_ptr<NativeThread> Start(Entry entry, void* argument, const char* name);

  ~NativeThread();
  NativeThread(const NativeThread&) = delete;
  NativeThread& operator=(const NativeThread&) = delete;

  // Waits up to timeoutMs milliseconds (kInfiniteWait: without limit) for the thread to
  // end. Ended is also the answer for a thread that an earlier wait saw end.
  WaitResult Wait(uint32_t timeoutMs);

  // The thread's id, published once the thread has named itself; waits for that.
  uint32_t ThreadId() const;

  struct State;

 private:
  explicit NativeThread(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The kernel id of the calling thread.
uint32_t CurrentThreadId();

// Names a thread of this process, the calling one for kCurrentThreadId. Names longer
// than 15 characters are cut to 15. False when the system refused.
bool SetThreadName(uint32_t threadId, const char* name);

// Reads the name of a thread of this process into buffer (at least 16 bytes). False
// when the thread is unknown.
bool GetThreadName(uint32_t threadId, char* buffer, uint32_t size);

}  // namespace Vell::Platform
