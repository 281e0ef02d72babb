#include "base/Thread.h"

#include <cstring>
#include <map>
#include <new>

#include "base/platform/NativeThread.h"

namespace Vell {

namespace {

// The threads whose entry function has not returned, by the order of their start. Never
// destroyed: a detached thread may end after the program's statics are gone.
struct LiveThreads {
  Mutex lock;
  uint64_t started GUARDED_BY(lock) = 0;
  std::map<uint64_t, std::string> names GUARDED_BY(lock);
};

LiveThreads& Live() {
  static LiveThreads* const live = new LiveThreads;
  return *live;
}

uint64_t AddLive(const char* name) {
  LiveThreads& live = Live();
  MutexLock hold(live.lock);
  const uint64_t key = ++live.started;
  live.names.emplace(key, name);
  return key;
}

void RemoveLive(uint64_t key) {
  LiveThreads& live = Live();
  MutexLock hold(live.lock);
  live.names.erase(key);
}

// Made by Create and freed by the new thread, which leaves the list as its entry returns.
struct Started {
  Thread::Entry entry = nullptr;
  void* argument = nullptr;
  uint64_t key = 0;
};

void StartedEntry(void* raw) {
  std::unique_ptr<Started> started(static_cast<Started*>(raw));
  started->entry(started->argument);
  RemoveLive(started->key);
}

}  // namespace

ThreadName::ThreadName(const char* text) {
  if (text != nullptr && std::strlen(text) < sizeof(shortName)) {
    std::memcpy(shortName, text, std::strlen(text) + 1);
  }
}

std::unique_ptr<Thread> Thread::Create(Entry entry, void* argument, const ThreadName& name) {
  auto started = std::make_unique<Started>();
  started->entry = entry;
  started->argument = argument;
  started->key = AddLive(name.Text());
  std::shared_ptr<Platform::NativeThread> handle =
      Platform::NativeThread::Start(&StartedEntry, started.get(), name.Text());
  if (handle == nullptr) {
    RemoveLive(started->key);
    return nullptr;
  }
  started.release();  // the thread's now
  // Without an object the handle is released here, which detaches the running thread.
  return std::unique_ptr<Thread>(new (std::nothrow) Thread(std::move(handle), name));
}

Thread::Thread(std::shared_ptr<Platform::NativeThread> handle, const ThreadName& name)
    : handle_(std::move(handle)), name_(name) {}

Thread::~Thread() {
  MutexLock hold(lock_);
  handle_.reset();
}

uint32_t Thread::GetThreadId() const {
  std::shared_ptr<Platform::NativeThread> handle;
  {
    MutexLock hold(lock_);
    handle = handle_;
  }
  return handle == nullptr ? 0 : handle->ThreadId();
}

Thread::JoinResult Thread::JoinFor(uint32_t timeoutMs) {
  std::shared_ptr<Platform::NativeThread> handle;
  {
    MutexLock hold(lock_);
    handle = handle_;
  }
  if (handle == nullptr) return InvalidHandle;
  if (Platform::CurrentThreadId() == handle->ThreadId()) return SelfJoin;

  switch (handle->Wait(timeoutMs)) {
    case Platform::NativeThread::WaitResult::Ended:
      break;
    case Platform::NativeThread::WaitResult::TimedOut:
      return TimedOut;
    case Platform::NativeThread::WaitResult::InvalidHandle:
      return InvalidHandle;
    case Platform::NativeThread::WaitResult::Failed:
      return Failed;
  }

  MutexLock hold(lock_);
  // Another joiner may have seen the end first and closed the handle already.
  if (handle_ != handle) return InvalidHandle;
  handle_.reset();
  return Joined;
}

void SetThreadName(uint32_t threadId, const char* name) {
  Platform::SetThreadName(threadId == kCurrentThread ? Platform::kCurrentThreadId : threadId,
                          name);
}

void SetCurrentThreadName(const ThreadName& name) { SetThreadName(kCurrentThread, name.Text()); }

std::vector<std::string> LiveThreadNames() {
  LiveThreads& live = Live();
  MutexLock hold(live.lock);
  std::vector<std::string> names;
  names.reserve(live.names.size());
  for (const auto& [key, name] : live.names) names.push_back(name);
  return names;
}

uint32_t GetCurrentThreadId() { return Platform::CurrentThreadId(); }

}  // namespace Vell
