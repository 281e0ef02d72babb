// Firing events to the registry's listeners and subscribers.
#include <list>
#include <utility>

#include "binding/BindingConverter.h"
#include "binding/BindingRegistry.h"
#include "binding/BindingResult.h"

namespace Vell {

// The payload is converted once and that one value goes to everyone. A null event, or a payload
// that fails to convert, reaches neither listeners nor subscribers.
void BindingRegistry::FireEvent(const BindingEventEntry* event, const void* nativePayload, uint32_t subscriber) {
  if (event == nullptr) return;
  BindingResult value;
  BindingConverter::StructToValue(this, value, nativePayload, event->payloadType);
  if (value.Succeeded()) FireEventValue(event, value, subscriber);
}

// Listeners run first and receive the subscriber number unfiltered. Subscribers are called from a
// copy of their list, so one removed while the event is being delivered can still get this call.
void BindingRegistry::FireEventValue(const BindingEventEntry* event, const BindingProperty& value,
                                     uint32_t subscriber) {
  if (event == nullptr) return;
  for (BindingEventListener* listener : listeners_) listener->OnBindingEvent(event, value, subscriber);
  std::list<BindingSubscription> subscriptions;
  {
    MutexLock hold(subscriptionMutex_);
    auto found = subscriptions_.find(event->name);
    if (found == subscriptions_.end()) return;
    subscriptions = found->second;
  }
  // Callbacks run unlocked so that they may subscribe, unsubscribe or fire in turn.
  for (const BindingSubscription& subscription : subscriptions) {
    // Zero addresses every subscription of the event; 7, for example, reaches just those added
    // under id 7.
    if (subscriber == 0 || subscriber == subscription.subscriberId) subscription.callback(value);
  }
}

// Appending makes callbacks run in the order they were added. An id may be added twice and is then
// called twice.
void BindingRegistry::AddSubscription(const std::string& eventName, uint32_t subscriberId,
                                      std::function<void(const BindingProperty&)> callback) {
  MutexLock hold(subscriptionMutex_);
  subscriptions_[eventName].push_back({subscriberId, std::move(callback)});
}

void BindingRegistry::RemoveSubscriptions(const std::string& eventName, uint32_t subscriberId) {
  std::list<BindingSubscription> removed;  // destroyed after the mutex is released
  MutexLock hold(subscriptionMutex_);
  auto found = subscriptions_.find(eventName);
  if (found == subscriptions_.end()) return;
  std::list<BindingSubscription>& list = found->second;
  for (auto it = list.begin(); it != list.end();) {
    // Splicing carries the iterator over into the other list, so the successor must be taken
    // first.
    auto next = std::next(it);
    if (it->subscriberId == subscriberId) removed.splice(removed.end(), list, it);
    it = next;
  }
  if (list.empty()) subscriptions_.erase(found);
}

}  // namespace Vell
