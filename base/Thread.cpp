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

namespace {

// Allocated by the starting thread, freed by the new thread when its entry returns.
struct StartRecord {
  Thread::Entry entry;
  void* argument;
  ThreadName name;
};

void Run(void* raw) {
  StartRecord* record = static_cast<StartRecord*>(raw);
  SetThreadName(kCurrentThread, record->name.Text());
  record->entry(record->argument);
  delete record;
}

}  // namespace

std::unique_ptr<Thread> Thread::Create(Entry entry, void* argument, const ThreadName& name) {
  StartRecord* record = new (std::nothrow) StartRecord{entry, argument, name};
  if (record == nullptr) return nullptr;
  uint32_t threadId = 0;
  std::shared_ptr<Platform::NativeThread> handle =
      Platform::NativeThread::Start(Run, record, &threadId);
  if (handle == nullptr) {
    delete record;
    return nullptr;
  }
  // Without an object the handle is released here, which detaches the running thread.
  return std::unique_ptr<Thread>(new (std::nothrow) Thread(std::move(handle), threadId, name));
}

Thread::Thread(std::shared_ptr<Platform::NativeThread> handle, uint32_t threadId,
               const ThreadName& name)
    : handle_(std::move(handle)), threadId_(threadId), name_(name) {}

Thread::~Thread() {
  std::lock_guard<std::mutex> hold(lock_);
  handle_.reset();
  threadId_.store(0, std::memory_order_release);
}

Thread::JoinResult Thread::JoinFor(uint32_t timeoutMs) {
  const uint32_t self = Platform::CurrentThreadId();
  if (self == threadId_.load(std::memory_order_acquire)) return SelfJoin;

  std::shared_ptr<Platform::NativeThread> handle;
  {
    std::lock_guard<std::mutex> hold(lock_);
    handle = handle_;
  }
  if (handle == nullptr) return InvalidHandle;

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

  std::lock_guard<std::mutex> hold(lock_);
  // Another joiner may have seen the end first and closed the handle already.
  if (handle_ != handle) return InvalidHandle;
  handle_.reset();
  threadId_.store(0, std::memory_order_release);
  return Joined;
}

void SetThreadName(uint32_t threadId, const char* name) {
  Platform::SetThreadName(threadId == kCurrentThread ? Platform::kCurrentThreadId : threadId,
                          name);
}

void SetCurrentThreadName(const ThreadName& name) { SetThreadName(kCurrentThread, name.Text()); }

uint32_t GetCurrentThreadId() { return Platform::CurrentThreadId(); }

}  // namespace Vell
