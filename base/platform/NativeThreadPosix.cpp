/*
 * Runs system threads through pthreads and lets several callers wait for one of them. Start hands
 * a Launch to ThreadProc, which names the thread, publishes its id and then calls the entry. The
 * id lives in a PublishedId that both sides share, so either may go first. Wait joins under
 * waitLock and records success in reaped; the destructor detaches the thread if nobody has joined
 * it. Each thread is thus joined or detached once, which pthreads requires.
 */
#include "base/platform/NativeThread.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace Vell::Platform {

// The new thread's id, published by the thread itself; shared by the thread's record
// and its handle, which may be dropped before the thread runs.
struct PublishedId {
  std::atomic<uint32_t> value{0};
};

struct NativeThread::State {
  pthread_t thread{};
  std::shared_ptr<PublishedId> id;
  // Waiters take turns: a pthread may be joined by one caller only.
  std::timed_mutex waitLock;
  // Set once a join has succeeded. The pthread_t must not be used after that, so later waits
  // answer from this flag.
  bool reaped = false;
};

namespace {

// Allocated by the starter, freed by the new thread, so the starter need not wait for it.
struct Launch {
  NativeThread::Entry entry = nullptr;
  void* argument = nullptr;
  std::string name;
  std::shared_ptr<PublishedId> id;
};

void* ThreadProc(void* raw) {
  std::unique_ptr<Launch> launch(static_cast<Launch*>(raw));
  SetThreadName(kCurrentThreadId, launch->name.c_str());
  // The release store pairs with the acquire loads in ThreadId, so whoever sees the id also finds
  // the thread named.
  launch->id->value.store(CurrentThreadId(), std::memory_order_release);
  launch->id->value.notify_all();
  NativeThread::Entry entry = launch->entry;
  void* argument = launch->argument;
  // Frees the record before the entry runs, as the entry may go on for the life of the process.
  launch.reset();
  entry(argument);
  return nullptr;
}

NativeThread::WaitResult FromJoinError(int error) {
  if (error == 0) return NativeThread::WaitResult::Ended;
  // pthread_tryjoin_np answers EBUSY for a thread still running and pthread_timedjoin_np answers
  // ETIMEDOUT; for a waiter both mean the same.
  if (error == EBUSY || error == ETIMEDOUT) return NativeThread::WaitResult::TimedOut;
  if (error == EINVAL || error == ESRCH) return NativeThread::WaitResult::InvalidHandle;
  // For example EDEADLK, when a thread tries to join itself.
  return NativeThread::WaitResult::Failed;
}

// Joins within the time left, or only looks when none is left. pthread_timedjoin_np takes a point
// in time on the real-time clock, so the steady-clock remainder is added to that clock's present
// time.
int JoinWithin(pthread_t thread, std::chrono::steady_clock::duration left) {
  if (left <= std::chrono::steady_clock::duration::zero()) {
    return pthread_tryjoin_np(thread, nullptr);
  }
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  deadline.tv_sec += static_cast<time_t>(nanos / 1000000000);
  deadline.tv_nsec += static_cast<long>(nanos % 1000000000);
  // tv_nsec must stay below one second: 900000000 + 300000000 becomes one more second and
  // 200000000. Both parts were below a second, so one carry is enough.
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  return pthread_timedjoin_np(thread, nullptr, &deadline);
}

}  // namespace

NativeThread::NativeThread(std::unique_ptr<State> state) : state_(std::move(state)) {}

NativeThread::~NativeThread() {
  // Runs when the last reference goes, so no Wait can be using the state and the flag is read
  // without waitLock.
  if (!state_->reaped) pthread_detach(state_->thread);
}

std::shared_ptr<NativeThread> NativeThread::Start(Entry entry, void* argument, const char* name) {
  auto state = std::make_unique<State>();
  state->id = std::make_shared<PublishedId>();
  auto launch = std::make_unique<Launch>();
  launch->entry = entry;
  launch->argument = argument;
  launch->name = name == nullptr ? "" : name;
  launch->id = state->id;
  // On failure the launch and the state are freed here. No NativeThread exists yet, so nothing
  // detaches a thread that never started.
  if (pthread_create(&state->thread, nullptr, ThreadProc, launch.get()) != 0) return nullptr;
  // The new thread may already have deleted the record, so it must not be touched here; release
  // only lets go of the pointer.
  launch.release();  // the thread's now
  return std::shared_ptr<NativeThread>(new NativeThread(std::move(state)));
}

uint32_t NativeThread::ThreadId() const {
  std::atomic<uint32_t>& value = state_->id->value;
  uint32_t id = value.load(std::memory_order_acquire);
  // 0 stands for an id not yet published; the wait sleeps until ThreadProc stores one and
  // notifies.
  while (id == 0) {
    value.wait(0, std::memory_order_acquire);
    id = value.load(std::memory_order_acquire);
  }
  return id;
}

NativeThread::WaitResult NativeThread::Wait(uint32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  State& state = *state_;
  if (timeoutMs == kInfiniteWait) {
    // The lock is held for the whole join, so a timed waiter meanwhile runs out of time at the
    // lock.
    std::lock_guard<std::timed_mutex> hold(state.waitLock);
    if (state.reaped) return WaitResult::Ended;
    WaitResult result = FromJoinError(pthread_join(state.thread, nullptr));
    state.reaped = result == WaitResult::Ended;
    return result;
  }
  // One deadline covers both the lock and the join: of 100 ms, 60 spent waiting for the lock leave
  // 40 for the join.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::timed_mutex> hold(state.waitLock, std::defer_lock);
  if (!hold.try_lock_until(deadline)) return WaitResult::TimedOut;
  if (state.reaped) return WaitResult::Ended;
  WaitResult result = FromJoinError(JoinWithin(state.thread, deadline - Clock::now()));
  state.reaped = result == WaitResult::Ended;
  return result;
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

bool SetThreadName(uint32_t threadId, const char* name) {
  char shortName[16];
  std::snprintf(shortName, sizeof(shortName), "%s", name == nullptr ? "" : name);
  // kCurrentThreadId is no kernel id, so it must be caught before the path below is built from the
  // number.
  if (threadId == kCurrentThreadId || threadId == CurrentThreadId()) {
    return pthread_setname_np(pthread_self(), shortName) == 0;
  }
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/self/task/%u/comm", threadId);
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t length = std::strlen(shortName);
  bool written = write(fd, shortName, length) == static_cast<ssize_t>(length);
  close(fd);
  return written;
}

bool GetThreadName(uint32_t threadId, char* buffer, uint32_t size) {
  if (buffer == nullptr || size < 16) return false;
  if (threadId == kCurrentThreadId) threadId = CurrentThreadId();
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/self/task/%u/comm", threadId);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // One byte is kept back for the terminator, which therefore fits even when the read fills the
  // rest.
  ssize_t length = read(fd, buffer, size - 1);
  close(fd);
  if (length < 0) return false;
  while (length > 0 && buffer[length - 1] == '\n') --length;
  buffer[length] = '\0';
  return true;
}

}  // namespace Vell::Platform
