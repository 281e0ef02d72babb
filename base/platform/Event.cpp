/*
 * Builds a waitable flag from a pthread mutex and condition variable. Set raises the flag under
 * the mutex and wakes waiters; Wait sleeps until the flag is up or its deadline passes. The flag,
 * not the wake-up, carries the signal, so a Set that finds nobody waiting is kept for a later
 * Wait.
 */
#include "base/platform/Event.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <new>

namespace Vell {

struct Event::State {
  pthread_mutex_t mutex;
  pthread_cond_t condition;
  bool manualReset = false;
  bool signalled = false;
};

namespace {

// The absolute CLOCK_MONOTONIC time `timeoutMs` from now.
timespec DeadlineAfter(uint32_t timeoutMs) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeoutMs / 1000;
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  // Both parts are below one second, so a single carry is enough. With 700,000,000 ns on the
  // clock, 2500 ms gives 2 s and 1,200,000,000 ns, which becomes 3 s and 200,000,000 ns.
  // pthread_cond_timedwait rejects a nanosecond field of a full second or more.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

}  // namespace

std::shared_ptr<Event> Event::Create(bool manualReset, bool initialState) {
  std::unique_ptr<State> state(new (std::nothrow) State);
  if (!state) return nullptr;
  if (pthread_mutex_init(&state->mutex, nullptr) != 0) return nullptr;
  pthread_condattr_t attributes;
  bool made = pthread_condattr_init(&attributes) == 0;
  // Time-outs are measured on the monotonic clock, so changing the wall clock does not
  // stretch or cut them.
  made = made && pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
         pthread_cond_init(&state->condition, &attributes) == 0;
  pthread_condattr_destroy(&attributes);
  if (!made) {
    pthread_mutex_destroy(&state->mutex);
    return nullptr;
  }
  state->manualReset = manualReset;
  state->signalled = initialState;
  Event* event = new (std::nothrow) Event(nullptr);
  // Freeing State releases only its memory, so until an Event owns it the pthread objects must be
  // destroyed by hand.
  if (event == nullptr) {
    pthread_cond_destroy(&state->condition);
    pthread_mutex_destroy(&state->mutex);
    return nullptr;
  }
  event->state_ = std::move(state);
  return std::shared_ptr<Event>(event);
}

Event::Event(std::unique_ptr<State> state) : state_(std::move(state)) {}

Event::~Event() {
  if (!state_) return;
  pthread_cond_destroy(&state_->condition);
  pthread_mutex_destroy(&state_->mutex);
}

bool Event::Set() {
  if (pthread_mutex_lock(&state_->mutex) != 0) return false;
  state_->signalled = true;
  int result = state_->manualReset ? pthread_cond_broadcast(&state_->condition)
                                   : pthread_cond_signal(&state_->condition);
  pthread_mutex_unlock(&state_->mutex);
  return result == 0;
}

uint32_t Event::Wait(uint32_t timeoutMs) {
  if (pthread_mutex_lock(&state_->mutex) != 0) return kFailed;
  uint32_t result = kSignalled;
  timespec deadline = timeoutMs == kInfinite ? timespec{} : DeadlineAfter(timeoutMs);
  // A wake-up proves nothing by itself: it may be spurious, or another thread may already have
  // taken an auto-reset signal.
  while (!state_->signalled) {
    int error = timeoutMs == kInfinite
                    ? pthread_cond_wait(&state_->condition, &state_->mutex)
                    : pthread_cond_timedwait(&state_->condition, &state_->mutex, &deadline);
    if (error == ETIMEDOUT) {
      result = kTimedOut;
      break;
    }
    if (error != 0) {
      result = kFailed;
      break;
    }
  }
  // Taking the signal before unlocking lets one Set release just one auto-reset waiter. Two Sets
  // with no Wait between them count as one.
  if (result == kSignalled && !state_->manualReset) state_->signalled = false;
  pthread_mutex_unlock(&state_->mutex);
  return result;
}

}  // namespace Vell
