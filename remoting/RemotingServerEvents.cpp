// RemotingServer's events and subscriptions (see remoting/RemotingServer.h): events fired
// in the registry are queued by the emitter, fanned out on the loop thread to the
// connections that subscribed (by reference count, never copied per subscriber), and
// handed to each connection's transport before its next turn; subscriptions are kept
// per event and per connection, and the subscription callback is told of each change.
//
// Ownership: an event record belongs to the queue until the loop takes it, then to the
// connections it is pending on (counted in `references`); the last one frees it, and a
// record that reaches nobody is freed at once.
//
// Threads and locks: OnBindingEvent runs on the emitting thread. The event queue and
// eventsOpen_ are guarded by eventMutex_; an emitter other than the loop waits on
// eventSpace_ while kMaxQueuedEvents records are queued, and the loop itself is never
// made to wait. The subscription map, the connections' subscriptions and their pending
// events belong to the loop thread and are not locked. The subscription callback is
// taken under subscriptionMutex_ and called on the loop thread with no lock held.
#include <algorithm>
#include <memory>
#include <utility>

#include "remoting/RemotingServer.h"

namespace Vell {

void RemotingServer::SetSubscriptionCallback(SubscriptionCallback callback) {
  auto installed = callback ? std::make_shared<const SubscriptionCallback>(std::move(callback)) : nullptr;
  std::shared_ptr<const SubscriptionCallback> replaced;  // freed after the lock is released
  MutexLock hold(subscriptionMutex_);
  replaced = std::exchange(subscriptionCallback_, std::move(installed));
}

void RemotingServer::OnBindingEvent(const BindingEventEntry* event, const BindingProperty& value,
                                    uint32_t subscriber) {
  if (!loopStarted_.load()) return;
  auto record = std::make_unique<RemotingEventRecord>();
  record->event = event;
  record->target = subscriber;
  record->queuedData.CopyFrom(value);
  // Only the loop empties the queue, so the loop itself cannot wait for room in it.
  const bool onLoop = GetCurrentThreadId() == loopThreadId_.load(std::memory_order_acquire);
  {
    MutexLock hold(eventMutex_);
    if (!onLoop) {
      eventSpace_.Wait(eventMutex_,
                       [this]() REQUIRES(eventMutex_) { return !eventsOpen_ || events_.size() < kMaxQueuedEvents; });
    }
    if (!eventsOpen_ || events_.size() >= kMaxQueuedEvents) return;
    events_.push_back(record.release());
  }
  Wake();
}

void RemotingServer::DistributeEvents() {
  std::deque<RemotingEventRecord*> records;
  {
    MutexLock hold(eventMutex_);
    records.swap(events_);
  }
  eventSpace_.NotifyAll();
  for (RemotingEventRecord* record : records) {
    std::vector<RemotingConnection*>& subscribers = subscribers_[record->event];
    if (!subscribers.empty()) {
      record->sendData.MoveFrom(record->queuedData);
      for (RemotingConnection* connection : subscribers) {
        if (record->target != 0 && connection->id != record->target) continue;
        if (connection->pendingEvents.size() >= kMaxQueuedEvents) continue;
        connection->pendingEvents.push_back(record);
        ++record->references;
      }
    }
    if (record->references == 0) delete record;
  }
}

void RemotingServer::ReleaseEventRecord(RemotingEventRecord* record) {
  if (--record->references == 0) delete record;
}

void RemotingServer::FlushEvents(RemotingTransport* transport) {
  RemotingConnection* connection = FindConnection(transport);
  if (connection == nullptr) return;
  DistributeEvents();
  if (connection->pendingEvents.empty()) return;
  std::vector<RemotingEventRecord*> pending;
  pending.swap(connection->pendingEvents);
  for (RemotingEventRecord* record : pending) {
    if (connection->transport->IsInputOpen()) connection->transport->DeliverEvent(record);
    ReleaseEventRecord(record);
  }
}

void RemotingServer::SubscribeConnection(RemotingTransport* transport, const BindingEventEntry* event) {
  RemotingConnection* connection = FindConnection(transport);
  if (connection == nullptr || event == nullptr) return;
  std::vector<RemotingConnection*>& subscribers = subscribers_[event];
  if (std::find(subscribers.begin(), subscribers.end(), connection) != subscribers.end()) return;
  subscribers.push_back(connection);
  connection->subscriptions.push_back(event);
  NotifySubscriptionChanged(event->name, connection->id, true);
}

void RemotingServer::UnsubscribeConnection(RemotingTransport* transport, const BindingEventEntry* event) {
  RemotingConnection* connection = FindConnection(transport);
  if (connection == nullptr || event == nullptr) return;
  auto list = subscribers_.find(event);
  if (list != subscribers_.end()) std::erase(list->second, connection);
  std::erase(connection->subscriptions, event);
  NotifySubscriptionChanged(event->name, connection->id, false);
}

void RemotingServer::NotifySubscriptionChanged(const std::string& eventName, uint32_t connectionId, bool subscribed) {
  std::shared_ptr<const SubscriptionCallback> callback;
  {
    MutexLock hold(subscriptionMutex_);
    callback = subscriptionCallback_;
  }
  if (callback != nullptr) (*callback)(*this, {eventName, connectionId, subscribed});
}

}  // namespace Vell
