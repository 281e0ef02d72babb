#include "base/Thread.h"

#include <cstring>
#include <new>

#include "base/platform/NativeThread.h"

namespace Vell {

ThreadName::ThreadName(const char* text) {
  if (text != nullptr && std::strlen(text) < sizeof(shortName)) {
    std::memcpy(shortName, text, std::strlen(text) + 1);
  }
}

std::unique_ptr<Thread> Thread::Create(Entry entry, void* argument, const ThreadName& name) {
  std::shared_ptr<Platform::NativeThread> handle = Platform::NativeThread::Start(entry, argument, name.Text());
  if (handle == nullptr) return nullptr;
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

uint32_t GetCurrentThreadId() { return Platform::CurrentThreadId(); }

}  // namespace Vell
