// Asynchronous operations: a registered call that answers at once with a 32-bit token
// and finishes later. The registry keeps every operation (binding/BindingRegistry.h);
// clients ask for its state and result, cancel it or delete it by its token.
//
// Ownership: the registry's live map owns each operation until its housekeeping destroys
// it. Everything else holds a BindingAsyncOperationRef, a counted reference; the
// registry's visible map holds one for as long as clients may query the operation.
// Dropping a reference only lowers the count: housekeeping destroys an operation once
// the count is 0, so a holder of a reference can always use the operation. Every
// reference must be dropped before the registry is destroyed.
//
// Thread-safety: state, count and time stamp are atomic; the cancel callback and the
// result are guarded by the operation's own mutex. An operation may be used from any
// thread while a reference to it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "base/Mutex.h"
#include "binding/BindingResult.h"

namespace Vell {

struct BindingEventEntry;

enum BindingAsyncState : uint32_t {
  kAsyncNone = 0,  // "Invalid state"
  kAsyncRunning = 1,
  kAsyncCancelling = 2,
  kAsyncCancelled = 3,
  kAsyncSucceeded = 4,
  kAsyncFailed = 5,
};

class BindingAsyncOperation {
 public:
  using CancelCallback = std::function<void(uint32_t token)>;

  BindingAsyncOperation(uint32_t token, uint32_t subscriber, const BindingEventEntry* cancelEvent,
                        CancelCallback cancelCallback, int64_t timeStamp);
  BindingAsyncOperation(const BindingAsyncOperation&) = delete;
  BindingAsyncOperation& operator=(const BindingAsyncOperation&) = delete;

  uint32_t Token() const { return token_; }
  // The subscriber (connection) that started the operation: its events go to it alone,
  // and it is the owner against which a caller's access to the token can be checked.
  uint32_t Subscriber() const { return subscriber_; }
  // The authenticated user whose call started the operation (BindingAsyncCaller); empty
  // for an anonymous caller. Only that user may query, cancel or delete it.
  const std::string& Owner() const { return owner_; }
  uint32_t State() const { return state_.load(); }
  // Monotonic nanoseconds (base/platform/Clock.h): the start, then the completion time.
  int64_t TimeStamp() const { return timeStamp_.load(); }
  // The event fired when the operation ends as cancelled without its runner.
  const BindingEventEntry* CancelEvent() const { return cancelEvent_; }

  // A copy of the stored result; meaningful once the state is Succeeded or Failed.
  BindingResult Result() const;
  // Ends the operation with `state` (Cancelled, Succeeded or Failed): stores the result,
  // then the time stamp (now), then the state. Firing the function's success, failure
  // or cancel event to the subscriber is the runner's part.
  void Finish(BindingAsyncState state, BindingResult result);

 private:
  friend class BindingRegistry;
  friend class BindingAsyncOperationRef;

  const uint32_t token_;
  const uint32_t subscriber_;
  std::string owner_;  // written before the operation is published, then read-only
  std::atomic<uint32_t> state_{kAsyncRunning};
  std::atomic<uint32_t> references_{0};
  const BindingEventEntry* cancelEvent_;  // reset by BindingRegistry::Clear under its async mutex
  std::atomic<int64_t> timeStamp_;
  mutable Mutex mutex_;
  CancelCallback cancelCallback_ GUARDED_BY(mutex_);
  BindingResult result_ GUARDED_BY(mutex_);
};

// A counted reference to an operation; empty when default-made or when a lookup found
// nothing.
class BindingAsyncOperationRef {
 public:
  BindingAsyncOperationRef() = default;
  // Takes a new reference to `operation` (null gives an empty reference).
  explicit BindingAsyncOperationRef(BindingAsyncOperation* operation);
  BindingAsyncOperationRef(const BindingAsyncOperationRef& other) : BindingAsyncOperationRef(other.operation_) {}
  BindingAsyncOperationRef(BindingAsyncOperationRef&& other) noexcept : operation_(other.operation_) {
    other.operation_ = nullptr;
  }
  BindingAsyncOperationRef& operator=(BindingAsyncOperationRef other) noexcept {
    std::swap(operation_, other.operation_);
    return *this;
  }
  ~BindingAsyncOperationRef() { Reset(); }

  void Reset();
  explicit operator bool() const { return operation_ != nullptr; }
  BindingAsyncOperation* operator->() const { return operation_; }
  BindingAsyncOperation* Get() const { return operation_; }

 private:
  BindingAsyncOperation* operation_ = nullptr;
};

// Names the user on whose behalf the current thread runs a call, for as long as it lives:
// operations started meanwhile record that user as their owner. Scopes nest; a thread
// with none runs for the anonymous user (the empty name).
class BindingAsyncCaller {
 public:
  explicit BindingAsyncCaller(const std::string& user);
  ~BindingAsyncCaller();
  BindingAsyncCaller(const BindingAsyncCaller&) = delete;
  BindingAsyncCaller& operator=(const BindingAsyncCaller&) = delete;

  static const std::string& Current();

 private:
  const std::string* previous_;
};

// The event names of an asynchronous function: "On<base>Success", "On<base>Failure" and
// "On<base>Cancel", the base being the function name without a final "Async" and with
// every "." removed.
struct BindingAsyncEventNames {
  std::string success;
  std::string failure;
  std::string cancel;
};
BindingAsyncEventNames MakeAsyncEventNames(const std::string& functionName);

}  // namespace Vell
