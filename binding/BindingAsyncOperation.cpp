// Asynchronous operations and the registry's bookkeeping of them.
#include "binding/BindingAsyncOperation.h"

#include <utility>
#include <vector>

#include "base/StringPrintf.h"
#include "base/platform/Clock.h"
#include "binding/BindingBuiltinTypes.h"
#include "binding/BindingConverter.h"
#include "binding/BindingRegistry.h"

namespace Vell {

// A new operation is already in the running state with a reference count of 0. Housekeeping would
// treat it as abandoned, so StartAsyncOperation gives it its first reference before releasing the
// async mutex.
BindingAsyncOperation::BindingAsyncOperation(uint32_t token, uint32_t subscriber,
                                             const BindingEventEntry* cancelEvent, CancelCallback cancelCallback,
                                             int64_t timeStamp)
    : token_(token),
      subscriber_(subscriber),
      cancelEvent_(cancelEvent),
      timeStamp_(timeStamp),
      cancelCallback_(std::move(cancelCallback)) {}

// Copies under the mutex, since Finish may be replacing the result on another thread.
BindingResult BindingAsyncOperation::Result() const {
  MutexLock hold(mutex_);
  return result_;
}

void BindingAsyncOperation::Finish(BindingAsyncState state, BindingResult result) {
  {
    MutexLock hold(mutex_);
    result_ = std::move(result);
  }
  // The state is stored last, so a thread that sees a final state also finds the matching result
  // and time stamp. The new time stamp restarts the period during which clients may query the
  // operation.
  timeStamp_.store(Clock::QueryCounter());
  // Stored unconditionally: an operation in the cancelling state can still end as succeeded or
  // failed.
  state_.store(state);
}

BindingAsyncOperationRef::BindingAsyncOperationRef(BindingAsyncOperation* operation) : operation_(operation) {
  // The operation must be kept alive while the count rises, either by the registry's async mutex
  // or by another reference, as when one is copied.
  if (operation_ != nullptr) operation_->references_.fetch_add(1);
}

void BindingAsyncOperationRef::Reset() {
  if (operation_ != nullptr) operation_->references_.fetch_sub(1);
  // Clearing the pointer makes a second Reset, or the destructor after it, do nothing.
  operation_ = nullptr;
}

namespace {
// Points at the string given to the innermost scope and does not copy it, so that string must
// outlive the scope.
thread_local const std::string* gAsyncCaller = nullptr;
}  // namespace

BindingAsyncCaller::BindingAsyncCaller(const std::string& user) : previous_(gAsyncCaller) { gAsyncCaller = &user; }

// Restores what the constructor saved, so scopes must end on their own thread and in reverse
// order.
BindingAsyncCaller::~BindingAsyncCaller() { gAsyncCaller = previous_; }

const std::string& BindingAsyncCaller::Current() {
  static const std::string kAnonymous;
  return gAsyncCaller != nullptr ? *gAsyncCaller : kAnonymous;
}

// For example "Files.LoadAsync" loses its suffix to become "Files.Load", then its dot, and yields
// "OnFilesLoadSuccess" and its siblings. One suffix at most is removed, and a function named just
// "Async" has an empty base.
BindingAsyncEventNames MakeAsyncEventNames(const std::string& functionName) {
  static const std::string kSuffix = "Async";
  std::string base = functionName;
  if (base.size() >= kSuffix.size() && base.compare(base.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    base.resize(base.size() - kSuffix.size());
  }
  std::erase(base, '.');
  return {StringPrintf("On%1Success", base), StringPrintf("On%1Failure", base), StringPrintf("On%1Cancel", base)};
}

BindingAsyncOperationRef BindingRegistry::StartAsyncOperation(uint32_t subscriber, const BindingEventEntry* cancelEvent,
                                                              BindingAsyncOperation::CancelCallback cancelCallback) {
  MutexLock hold(asyncMutex_);
  // Tokens count up, skipping 0 and any still held by a live operation after a wrap.
  uint32_t token = lastAsyncToken_;
  // After 0xFFFFFFFF the increment gives 0, which is skipped, so 1 is tried next. Checking the
  // live map also covers visible operations, because the visible map's reference keeps them in it.
  do {
    ++token;
  } while (token == 0 || liveOperations_.count(token) != 0);
  lastAsyncToken_ = token;
  auto* operation = new BindingAsyncOperation(token, subscriber, cancelEvent, std::move(cancelCallback),
                                              Clock::QueryCounter());
  operation->owner_ = BindingAsyncCaller::Current();
  liveOperations_[token] = operation;
  // This reference keeps the operation alive even if the caller drops the returned one at once.
  visibleOperations_.emplace(token, BindingAsyncOperationRef(operation));
  return BindingAsyncOperationRef(operation);
}

BindingAsyncOperationRef BindingRegistry::FindLiveAsyncOperation(uint32_t token) const {
  MutexLock hold(asyncMutex_);
  auto found = liveOperations_.find(token);
  // The reference is taken while the mutex is still held, so housekeeping cannot destroy the
  // operation between lookup and count.
  return BindingAsyncOperationRef(found == liveOperations_.end() ? nullptr : found->second);
}

void BindingRegistry::CancelAsyncOperation(uint32_t token) {
  BindingAsyncOperationRef operation = FindLiveAsyncOperation(token);
  if (!operation) return;
  // Only one caller can move the state from running to cancelling, so the callback runs at most
  // once, and a finished operation is left alone.
  uint32_t running = kAsyncRunning;
  if (!operation->state_.compare_exchange_strong(running, kAsyncCancelling)) return;
  BindingAsyncOperation::CancelCallback callback;
  {
    MutexLock hold(operation->mutex_);
    callback = operation->cancelCallback_;
  }
  // Called on a copy with no lock held, so the callback may itself call Finish, which takes the
  // operation's mutex.
  if (callback) callback(token);
}

BindingAsyncOperationRef BindingRegistry::FindAsyncOperation(uint32_t token) const {
  MutexLock hold(asyncMutex_);
  auto found = visibleOperations_.find(token);
  return found == visibleOperations_.end() ? BindingAsyncOperationRef() : found->second;
}

void BindingRegistry::RemoveAsyncOperation(uint32_t token) {
  MutexLock hold(asyncMutex_);
  // Only ends the clients' view. A runner that still holds a reference carries on; if nobody holds
  // one, the next housekeeping pass cancels and destroys the operation.
  visibleOperations_.erase(token);
}

void BindingRegistry::ProcessAsyncOperations() { ProcessAsyncOperationsAt(Clock::QueryCounter()); }

void BindingRegistry::ProcessAsyncOperationsAt(int64_t now) {
  const int64_t limit = now - kAsyncVisibleNanoseconds;
  std::vector<BindingAsyncOperation*> unreachable;
  {
    MutexLock hold(asyncMutex_);
    // Age alone counts, so an operation that is still running also disappears from view once its
    // start is older than the limit. Expiring comes before the sweep below, so an operation whose
    // last reference goes here is collected in the same pass.
    std::erase_if(visibleOperations_, [limit](const auto& item) { return item.second->TimeStamp() < limit; });
    // References are taken only under this mutex, from the visible map or the live map,
    // so a count of 0 seen here stays 0 once the operation leaves the live map.
    for (auto it = liveOperations_.begin(); it != liveOperations_.end();) {
      if (it->second->references_.load() == 0) {
        unreachable.push_back(it->second);
        it = liveOperations_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Handled after the mutex is released, so event delivery and the destructors do not run under
  // it.
  for (BindingAsyncOperation* operation : unreachable) {
    const uint32_t state = operation->State();
    // No reference is left, so no runner can finish this operation any more; the registry ends it
    // as cancelled and tells its subscriber. If the payload does not convert, the event is skipped
    // but the operation is still destroyed.
    if (state == kAsyncRunning || state == kAsyncCancelling) {
      operation->state_.store(kAsyncCancelled);
      const BindingEventEntry* event = operation->cancelEvent_;
      if (event != nullptr) {
        BindingAsyncCancelEvent payload;
        payload.asyncToken = operation->token_;
        BindingResult value;
        BindingConverter::StructToValue(this, value, &payload, event->payloadType);
        if (value.Succeeded()) FireEventValue(event, value, operation->subscriber_);
      }
    }
    delete operation;
  }
}

}  // namespace Vell
