/*
 * Checks event delivery and the life of asynchronous operations through a BindingRegistry. The
 * fixture gives each test its own registry with one cancel event and a listener that records what
 * arrives. Tests start operations, keep their tokens, drop their references and then run the
 * housekeeping pass by hand, so timing is under their control except in the threaded test. Order
 * matters: a running operation is reported cancelled only once its outside references are gone and
 * a pass has run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "binding/BindingAsyncOperation.h"
#include "binding/BindingBuiltinTypes.h"
#include "binding/BindingRegistry.h"

namespace Vell {
namespace {

struct Delivery {
  std::string event;
  std::string value;
  uint32_t subscriber;
};

class RecordingListener : public BindingEventListener {
 public:
  void OnBindingEvent(const BindingEventEntry* event, const BindingProperty& value, uint32_t subscriber) override {
    // The token is kept as text and the event name as a copy, so a record does not depend on the
    // entry or the value after the call returns.
    deliveries.push_back({event->name, value.Find("asyncToken").ToString(), subscriber});
  }
  std::vector<Delivery> deliveries;
};

// A registry with the builtin types, so that event payloads convert.
class BindingEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before RegisterEvent: it clears events and types, so an event registered earlier
    // would be lost.
    registry_.RegisterBuiltins();
    registry_.AddEventListener(&listener_);
    cancelEvent_ = registry_.RegisterEvent("OnDownloadCancel", BindingRegistry::TypeEntryOf<BindingAsyncCancelEvent>(registry_))
                       .Entry();
  }
  // listener_ is declared after registry_ and so destroyed first; removing it here keeps the
  // registry from holding a pointer to a dead listener.
  void TearDown() override { registry_.RemoveEventListener(&listener_); }

  BindingRegistry registry_;
  RecordingListener listener_;
  const BindingEventEntry* cancelEvent_ = nullptr;
};

// Only the whole suffix "Async" is cut, so "Asyn" stays in the name, and "Async" alone leaves
// nothing between "On" and "Success". Dots go without changing case: "net.Fetch" gives
// "OnnetFetch".
TEST(BindingAsyncEventNamesTest, SuffixAndDotsAreDropped) {
  const struct {
    const char* function;
    const char* success;
    const char* failure;
    const char* cancel;
  } cases[] = {
      {"DownloadAsync", "OnDownloadSuccess", "OnDownloadFailure", "OnDownloadCancel"},
      {"net.Fetch", "OnnetFetchSuccess", "OnnetFetchFailure", "OnnetFetchCancel"},
      {"Async", "OnSuccess", "OnFailure", "OnCancel"},
      {"Asyn", "OnAsynSuccess", "OnAsynFailure", "OnAsynCancel"},
      {"a.b.RunAsync", "OnabRunSuccess", "OnabRunFailure", "OnabRunCancel"},
  };
  for (const auto& c : cases) {
    BindingAsyncEventNames names = MakeAsyncEventNames(c.function);
    EXPECT_EQ(names.success, c.success);
    EXPECT_EQ(names.failure, c.failure);
    EXPECT_EQ(names.cancel, c.cancel);
  }
}

TEST_F(BindingEventsTest, EventsReachEveryListenerAndTheAddressedSubscribers) {
  std::vector<uint32_t> received;
  // Id 7 subscribes twice on purpose: duplicates are kept, and callbacks run in the order they
  // were added.
  for (uint32_t id : {7u, 8u, 7u}) {
    registry_.AddSubscription("OnDownloadCancel", id, [&received, id](const BindingProperty&) { received.push_back(id); });
  }
  BindingProperty value;
  value["asyncToken"] = 12u;
  registry_.FireEventValue(cancelEvent_, value, 7);
  EXPECT_EQ(received, (std::vector<uint32_t>{7, 7}));
  ASSERT_EQ(listener_.deliveries.size(), 1u);
  EXPECT_EQ(listener_.deliveries[0].subscriber, 7u);

  received.clear();
  // Subscriber 0 addresses all subscriptions, where 7 above reached just the two with that id.
  registry_.FireEventValue(cancelEvent_, value, 0);
  EXPECT_EQ(received, (std::vector<uint32_t>{7, 8, 7}));

  registry_.RemoveSubscriptions("OnDownloadCancel", 7);
  received.clear();
  BindingAsyncCancelEvent payload;
  payload.asyncToken = 99;
  // Unlike FireEventValue, this takes the raw struct and converts it through the event's
  // registered type, so token 99 reaches the listener as "99".
  registry_.FireEvent(cancelEvent_, &payload, 0);
  EXPECT_EQ(received, (std::vector<uint32_t>{8}));
  EXPECT_EQ(listener_.deliveries.back().value, "99");
}

TEST_F(BindingEventsTest, SubscribersMayCallBackIntoTheRegistry) {
  int calls = 0;
  registry_.AddSubscription("OnDownloadCancel", 1, [&](const BindingProperty&) {
    ++calls;
    registry_.AddSubscription("OnDownloadCancel", 2, [&](const BindingProperty&) { ++calls; });
    EXPECT_NE(registry_.FindEvent("OnDownloadCancel"), nullptr);
  });
  registry_.FireEventValue(cancelEvent_, BindingProperty(), 0);
  EXPECT_EQ(calls, 1);  // the list was copied before the callbacks ran
  // Addressed to 2 so that only the nested subscription runs; firing to 0 would run the outer
  // callback again and add more than one call.
  registry_.FireEventValue(cancelEvent_, BindingProperty(), 2);
  EXPECT_EQ(calls, 2);
}

TEST_F(BindingEventsTest, APayloadThatDoesNotConvertIsDropped) {
  // With no type there is nothing to convert the payload by, so neither the subscriber nor the
  // listener hears of the event.
  BindingEventEntry* untyped = registry_.RegisterEvent("OnUntyped", nullptr).Entry();
  int calls = 0;
  registry_.AddSubscription("OnUntyped", 1, [&](const BindingProperty&) { ++calls; });
  BindingAsyncCancelEvent payload;
  registry_.FireEvent(untyped, &payload, 0);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(listener_.deliveries.empty());
}

TEST_F(BindingEventsTest, CancellingCallsTheCallbackOnceAndOnlyWhileRunning) {
  std::vector<uint32_t> cancelled;
  BindingAsyncOperationRef running =
      registry_.StartAsyncOperation(3, cancelEvent_, [&](uint32_t token) { cancelled.push_back(token); });
  BindingAsyncOperationRef finished =
      registry_.StartAsyncOperation(3, cancelEvent_, [&](uint32_t token) { cancelled.push_back(token); });
  EXPECT_NE(running->Token(), finished->Token());
  EXPECT_EQ(running->Subscriber(), 3u);
  finished->Finish(kAsyncSucceeded, BindingResult(BindingProperty() = "done"));

  registry_.CancelAsyncOperation(running->Token());
  // The first request has already moved the operation to kAsyncCancelling, so this one finds it no
  // longer running. A finished operation and an unknown token are ignored likewise.
  registry_.CancelAsyncOperation(running->Token());
  registry_.CancelAsyncOperation(finished->Token());
  registry_.CancelAsyncOperation(12345);
  EXPECT_EQ(cancelled, (std::vector<uint32_t>{running->Token()}));
  EXPECT_EQ(running->State(), kAsyncCancelling);
  EXPECT_EQ(finished->State(), kAsyncSucceeded);
  EXPECT_EQ(*registry_.FindAsyncOperation(finished->Token())->Result().GetString(nullptr), "done");
  EXPECT_FALSE(registry_.FindAsyncOperation(12345));
}

TEST_F(BindingEventsTest, OperationsStayVisibleUntilTheirAgeExceedsTheLimit) {
  BindingAsyncOperationRef atLimit = registry_.StartAsyncOperation(1, cancelEvent_, nullptr);
  BindingAsyncOperationRef older = registry_.StartAsyncOperation(1, cancelEvent_, nullptr);
  atLimit->Finish(kAsyncSucceeded, BindingResult());
  older->Finish(kAsyncFailed, BindingResult::FromError("no"));
  const uint32_t atLimitToken = atLimit->Token(), olderToken = older->Token();
  // The limit is inclusive. With stamps 100 and 105 and a limit L, this pass sees ages L and L - 5
  // and keeps both; the later one, at 106 + L, sees L + 6 and L + 1 and drops both.
  const int64_t now = atLimit->TimeStamp() + BindingRegistry::kAsyncVisibleNanoseconds;
  ASSERT_GE(older->TimeStamp(), atLimit->TimeStamp());
  const int64_t olderNow = older->TimeStamp() + BindingRegistry::kAsyncVisibleNanoseconds + 1;
  atLimit.Reset();
  older.Reset();

  registry_.ProcessAsyncOperationsAt(now);
  EXPECT_TRUE(registry_.FindAsyncOperation(atLimitToken));
  EXPECT_TRUE(registry_.FindAsyncOperation(olderToken));

  registry_.ProcessAsyncOperationsAt(olderNow);
  EXPECT_FALSE(registry_.FindAsyncOperation(atLimitToken));
  EXPECT_FALSE(registry_.FindAsyncOperation(olderToken));
  EXPECT_TRUE(listener_.deliveries.empty());  // finished operations go without an event
}

TEST_F(BindingEventsTest, AnAbandonedRunningOperationIsReportedCancelledOnceToItsSubscriber) {
  int callbacks = 0;
  BindingAsyncOperationRef operation = registry_.StartAsyncOperation(42, cancelEvent_, [&](uint32_t) { ++callbacks; });
  const uint32_t token = operation->Token();
  BindingAsyncOperationRef held = registry_.FindAsyncOperation(token);
  operation.Reset();
  // Removal hides the operation from lookup at once but does not end it; the reference in held
  // keeps it running.
  registry_.RemoveAsyncOperation(token);
  EXPECT_FALSE(registry_.FindAsyncOperation(token));

  registry_.ProcessAsyncOperations();
  EXPECT_TRUE(listener_.deliveries.empty());  // still referenced
  EXPECT_EQ(held->State(), kAsyncRunning);
  held.Reset();

  registry_.ProcessAsyncOperations();
  // A second pass must find nothing left to report, or the subscriber would hear of the same
  // cancellation twice.
  registry_.ProcessAsyncOperations();
  ASSERT_EQ(listener_.deliveries.size(), 1u);
  EXPECT_EQ(listener_.deliveries[0].event, "OnDownloadCancel");
  EXPECT_EQ(listener_.deliveries[0].subscriber, 42u);
  EXPECT_EQ(listener_.deliveries[0].value, std::to_string(token));
  registry_.CancelAsyncOperation(token);  // gone from the live map too
  EXPECT_EQ(callbacks, 0);
}

TEST_F(BindingEventsTest, AnOperationOutlivingAClearedRegistryEndsWithoutItsVanishedEvent) {
  BindingAsyncOperationRef operation = registry_.StartAsyncOperation(42, cancelEvent_, nullptr);
  const uint32_t token = operation->Token();
  // From here on the fixture's cancelEvent_ is stale and must not be used; the operation's own
  // pointer reads null instead.
  registry_.RegisterBuiltins();  // clears the events and types the operation knew
  EXPECT_EQ(operation->CancelEvent(), nullptr);
  registry_.RemoveAsyncOperation(token);
  operation.Reset();

  registry_.ProcessAsyncOperations();
  EXPECT_TRUE(listener_.deliveries.empty());
  EXPECT_FALSE(registry_.FindAsyncOperation(token));
}

TEST_F(BindingEventsTest, CancellingRacesHousekeepingSafely) {
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> lastToken{0};
  std::thread housekeeping([&] {
    while (!stop.load()) registry_.ProcessAsyncOperations();
  });
  std::thread canceller([&] {
    while (!stop.load()) registry_.CancelAsyncOperation(lastToken.load());
  });
  std::atomic<int> callbacks{0};
  for (int i = 0; i < 2000; ++i) {
    BindingAsyncOperationRef operation =
        registry_.StartAsyncOperation(5, cancelEvent_, [&](uint32_t) { callbacks.fetch_add(1); });
    // Published before the removal below, so the canceller can catch the operation while it is
    // still running.
    lastToken.store(operation->Token());
    registry_.RemoveAsyncOperation(operation->Token());
  }
  stop.store(true);
  // Both threads are joined before callbacks leaves scope and before deliveries, a plain vector
  // the housekeeping thread fills, is read here.
  housekeeping.join();
  canceller.join();
  // Picks up operations abandoned after the housekeeping thread's last pass. How many were
  // cancelled by request depends on timing, so only the total of events is checked.
  registry_.ProcessAsyncOperations();
  // Every operation ended cancelled, by a request or by the housekeeping.
  EXPECT_EQ(listener_.deliveries.size(), 2000u);
}

}  // namespace
}  // namespace Vell
