// Thread: a joinable native thread with a name, started with an entry function and
// one argument; and thread names, which label threads for debuggers and tools.
//
// Thread::Create hands out the only owner of the thread object. The thread ends when
// its entry function returns. Join or JoinFor reports how the wait ended as a
// JoinResult; a thread that was joined keeps its object valid until the owner destroys
// it. Destroying the object of a running thread does not wait: the thread finishes on
// its own. Every long-lived thread is named, and names itself before any other work.
//
// LiveThreadNames lists the threads Create started whose entry function has not
// returned: a thread is listed from before Create returns, and is gone from the list
// before a Join of it returns, which the kernel's own thread list does not promise.
//
// Thread-safety: Join and JoinFor may be called from several threads at once; the
// first one that sees the thread end reaps it. Destruction must not race with calls on
// the same object.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/Mutex.h"

namespace Vell {

namespace Platform {
class NativeThread;
}

// A thread's name: up to 15 characters in a fixed buffer, so that naming a thread
// needs no heap memory, or a longer text that takes precedence when it is set.
struct ThreadName {
  char shortName[16] = {};
  std::string longName;

  ThreadName() = default;
  // Keeps a text of up to 15 characters; a longer one leaves the name empty.
  explicit ThreadName(const char* text);

  const char* Text() const { return longName.empty() ? shortName : longName.c_str(); }
};

class Thread {
 public:
  using Entry = void (*)(void* argument);

  enum JoinResult : int32_t {
    Joined = 0,         // the thread has ended and was reaped
    TimedOut = 1,       // the wait ran out first
    InvalidHandle = 2,  // nothing to wait for, for example after an earlier Joined
    SelfJoin = 3,       // the caller is the thread itself; nothing was waited for
    Failed = 4,         // any other failure of the wait
  };

  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

  // Starts entry(argument) on a new thread called `name`; null when it was not started.
  static std::unique_ptr<Thread> Create(Entry entry, void* argument, const ThreadName& name);

  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  JoinResult Join() { return JoinFor(kInfinite); }
  JoinResult JoinFor(uint32_t timeoutMs);

  // The kernel id of the thread; 0 once it was joined. Create does not wait for the new
  // thread to run; this waits, if need be, until the thread has published its id.
  uint32_t GetThreadId() const;
  const ThreadName& GetName() const { return name_; }

 private:
  Thread(std::shared_ptr<Platform::NativeThread> handle, const ThreadName& name);

  mutable Mutex lock_;
  std::shared_ptr<Platform::NativeThread> handle_ GUARDED_BY(lock_);  // null once joined
  ThreadName name_;
};

// The names given to Create of the threads whose entry function is still running (or has
// yet to start), in the order they were started.
std::vector<std::string> LiveThreadNames();

// The id that names the calling thread in SetThreadName.
inline constexpr uint32_t kCurrentThread = 0xFFFFFFFFu;

// Names a thread for debuggers and tools; kCurrentThread names the calling thread.
void SetThreadName(uint32_t threadId, const char* name);
void SetCurrentThreadName(const ThreadName& name);

// The kernel id of the calling thread.
uint32_t GetCurrentThreadId();

}  // namespace Vell
