// BindingRegistry: the catalogue of the native API a process exposes.
//
// It holds named functions (each with a handler that calls native code), named types
// (structures and enumerations laid over native memory, also found by their type id)
// and named events, and it is the base part of every remoting server, which reads the
// catalogue to dispatch calls, describe itself and deliver events. The registry owns
// every entry in its maps; an entry pointer stays valid until the entry is unregistered
// or the registry is cleared, which the server does only while no call runs.
//
// Besides the catalogue it fires events to its listeners and subscribers, and it keeps
// the asynchronous operations (binding/BindingAsyncOperation.h) that clients query by
// token; the server's loop runs their housekeeping at least once a second.
//
// Thread-safety: registration, lookups and copies may come from any thread. Three
// independent mutexes guard the maps and the function version (API), the asynchronous
// operations, and the subscriptions; no operation holds two of them, and none holds one
// while it runs a listener, subscriber, handler, cancel callback or converter (deleting
// one included). Lookups hand out raw entry pointers; copies are taken whole under the
// mutex so that a reader can iterate without it. Listeners are added and removed only
// while no event is fired (server start and shutdown).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/Mutex.h"
#include "binding/BindingAsyncOperation.h"
#include "binding/BindingBuilders.h"
#include "binding/BindingRegistryEntries.h"
#include "binding/BindingTypeKeys.h"

namespace Vell {

struct BindingFullEventHelp;
struct BindingFullFunctionHelp;
struct BindingFullTypeHelp;

// Values of BindingHelpFormat, the forms in which the registry describes itself.
enum BindingHelpFormat : uint32_t {
  kHelpFull = 1,     // value trees shaped like the builtin help structures
  kHelpEpytext = 2,  // epytext text per entry (binding/Epytext.h)
};

// FNV-1a over the bytes of a name, or over the four little-endian bytes of an id.
struct BindingNameHash {
  size_t operator()(const std::string& name) const;
};
struct BindingIdHash {
  size_t operator()(uint32_t id) const;
};

class BindingRegistry {
 public:
  using FunctionMap = std::unordered_map<std::string, BindingFunctionEntry*, BindingNameHash>;
  using EventMap = std::unordered_map<std::string, BindingEventEntry*, BindingNameHash>;
  using TypeMap = std::unordered_map<std::string, BindingTypeEntry*, BindingNameHash>;
  using TypeIdMap = std::unordered_map<uint32_t, BindingTypeEntry*, BindingIdHash>;
  using SubscriptionMap =
      std::unordered_map<std::string, std::list<BindingSubscription>, BindingNameHash>;

  BindingRegistry();
  // Clears, then deletes whatever entries are left (also when the builtins were never
  // registered, where Clear does nothing).
  virtual ~BindingRegistry();
  BindingRegistry(const BindingRegistry&) = delete;
  BindingRegistry& operator=(const BindingRegistry&) = delete;

  // Appends the listener (it may be added more than once); not owned.
  void AddEventListener(BindingEventListener* listener);
  // Removes every occurrence; the others keep their order.
  void RemoveEventListener(BindingEventListener* listener);
  const std::vector<BindingEventListener*>& EventListeners() const { return listeners_; }

  // Null when absent.
  BindingFunctionEntry* FindFunction(const std::string& name) const;
  BindingEventEntry* FindEvent(const std::string& name) const;
  BindingTypeEntry* FindType(const std::string& name) const;
  BindingTypeEntry* FindTypeById(const BindingTypeKey& key) const;
  static BindingTypeEntry* FindTypeByIdFree(const BindingTypeKey& key, const BindingRegistry& registry) {
    return registry.FindTypeById(key);
  }

  FunctionMap CopyFunctions() const;
  EventMap CopyEvents() const;
  TypeMap CopyTypes() const;
  // The current function version; when `knownVersion` differs from it, `cache` is first
  // replaced by a copy of the function map. Callers keep the version for the next call.
  uint32_t CopyFunctionsIfChanged(uint32_t knownVersion, FunctionMap& cache) const;

  // A new entry with `argumentCount` empty argument records. A detached entry is not
  // inserted and belongs to the caller (delete it); otherwise the map points at it under
  // its name (replacing, not deleting, an entry of the same name) and the function
  // version changes.
  BindingFunctionEntry* CreateFunction(const char* name, uint32_t argumentCount, bool detached);
  // A new type entry under its name and, unless it is the remoting call context's key,
  // under its id.
  BindingTypeEntry* CreateType(uint32_t size, const char* name, const BindingTypeKey& key, bool isEnum);
  BindingEventEntry* CreateEvent(const char* name, const BindingTypeEntry* payloadType);

  // Removes the function, changes the version, and deletes the entry with its handler.
  void UnregisterFunction(BindingFunctionEntry* entry);
  // Removes and deletes the event of that name; an absent name does nothing.
  void UnregisterEvent(const char* name);
  void ClearFunctions();
  void ClearTypes();
  // Only once the builtins were registered: empties the subscriptions and removes every
  // event, type and function, then clears the builtins flag. Asynchronous operations
  // outlive it but lose their cancel events, which no longer exist.
  void Clear();

  // Changes the function version so that every cached copy is refreshed.
  virtual void MarkFunctionsChanged();
  bool BuiltinsRegistered() const { return builtinsRegistered_ != 0; }

  // The id of the remoting call context's key, whose type is found by name only.
  static constexpr uint32_t kContextTypeId = 0x1BE7EF8E;

  // ---- Typed registration (binding/BindingBuilders.h) ----

  // A builder on a new type entry; failed, on the existing entry, when the name is taken.
  BindingTypeBuilder RegisterType(uint32_t size, const char* name, const BindingTypeKey& key, bool isEnum);
  // The same for events; `payloadType` is the structure that is fired.
  BindingEventBuilder RegisterEvent(const char* name, const BindingTypeEntry* payloadType);
  // Binds a native callable under `name` with a handler that decodes its arguments and
  // encodes its result; defined in binding/BindingTypedRegistration.h, which registering
  // code includes. A taken name gives a failed builder and drops `callable`.
  template <typename Sig>
  BindingFunctionBuilder RegisterFunction(const char* name, std::function<Sig> callable, bool detached = false);
  // The entry registered under T's key; null when T is not registered.
  template <typename T>
  static BindingTypeEntry* TypeEntryOf(const BindingRegistry& registry) {
    return registry.FindTypeById(BindingTypeKeyOf<T>());
  }

  // ---- Events ----

  // Converts the native payload with the event's payload type and delivers it; a payload
  // that does not convert is dropped without a message.
  void FireEvent(const BindingEventEntry* event, const void* nativePayload, uint32_t subscriber);
  // Hands the value to every listener (with `subscriber` passed on), then to the
  // subscriptions of the event's name: all of them when `subscriber` is 0, else only
  // those of that id. Runs on the firing thread with no registry mutex held.
  void FireEventValue(const BindingEventEntry* event, const BindingProperty& value, uint32_t subscriber);
  void AddSubscription(const std::string& eventName, uint32_t subscriberId,
                       std::function<void(const BindingProperty&)> callback);
  // Removes every subscription of that id to the event.
  void RemoveSubscriptions(const std::string& eventName, uint32_t subscriberId);

  // ---- Asynchronous operations (binding/BindingAsyncOperation.h) ----

  // How long after its time stamp an operation stays visible to clients.
  static constexpr int64_t kAsyncVisibleNanoseconds = 300000000000;

  // Tracks a new Running operation under a fresh token, stamped now, in the live map and
  // (with one reference) in the visible map. The returned reference is the runner's:
  // while it is held the operation is never destroyed.
  BindingAsyncOperationRef StartAsyncOperation(uint32_t subscriber, const BindingEventEntry* cancelEvent,
                                               BindingAsyncOperation::CancelCallback cancelCallback);
  // Moves a Running operation to Cancelling and calls its cancel callback once; any
  // other state, or an unknown token, is ignored.
  void CancelAsyncOperation(uint32_t token);
  // A new reference to a visible operation; empty when the token is not visible.
  BindingAsyncOperationRef FindAsyncOperation(uint32_t token) const;
  // Takes the operation out of the visible map; an unknown token does nothing.
  void RemoveAsyncOperation(uint32_t token);
  // Housekeeping, once per pass of the server's loop: hides operations stamped more than
  // kAsyncVisibleNanoseconds ago, then destroys those nobody refers to; one still Running
  // or Cancelling becomes Cancelled first and its cancel event goes to its subscriber.
  void ProcessAsyncOperations();
  // The same pass at the monotonic time `now` (nanoseconds).
  void ProcessAsyncOperationsAt(int64_t now);

  // ---- Builtin types and self-description (binding/BindingBuiltinTypes.h) ----

  // Clears the registry, registers the builtin types and the "OnCallback" event, and
  // sets BuiltinsRegistered.
  void RegisterBuiltins();
  // The help types, then the asynchronous and event payload types; types that exist
  // already are left as they are.
  void RegisterBuiltinTypes();
  void RegisterHelpTypes();
  static void MakeFunctionHelp(BindingFullFunctionHelp& help, const BindingFunctionEntry& function);
  static void MakeEnumTypeHelp(BindingFullTypeHelp& help, const BindingTypeEntry& type);
  static void MakeStructTypeHelp(BindingFullTypeHelp& help, const BindingTypeEntry& type);
  static void MakeEventHelp(BindingFullEventHelp& help, const BindingEventEntry& event);
  // Format kHelpFull appends one element to `out`; kHelpEpytext sets out[entry name] to
  // the entry's epytext; any other format adds nothing.
  void DescribeFunction(BindingProperty& out, const BindingFunctionEntry* function, uint32_t format);
  void DescribeType(BindingProperty& out, const BindingTypeEntry* type, uint32_t format);
  void DescribeEvent(BindingProperty& out, const BindingEventEntry* event, uint32_t format);
  // The members "functions", "types" and "events", each described in byte-wise order of
  // the entries' names.
  void DescribeApi(BindingProperty& out, const std::vector<const BindingFunctionEntry*>& functions,
                   const std::vector<const BindingTypeEntry*>& types,
                   const std::vector<const BindingEventEntry*>& events, uint32_t format);

 protected:
  void SetBuiltinsRegistered(bool registered) { builtinsRegistered_ = registered ? 1 : 0; }
  // Called for a function entry that has left the map and is about to be deleted
  // (UnregisterFunction, ClearFunctions), with no registry mutex held, so that a derived
  // registry drops what it keeps under the entry's address before the address can be
  // reused. The registry's own destructor reaches only this empty base version.
  virtual void FunctionEntryRemoved(const BindingFunctionEntry* /*entry*/) {}

 private:
  using LiveOperationMap = std::unordered_map<uint32_t, BindingAsyncOperation*, BindingIdHash>;
  using VisibleOperationMap = std::unordered_map<uint32_t, BindingAsyncOperationRef, BindingIdHash>;

  // A temporary reference to a live operation, so that it cannot be destroyed while the
  // caller uses it outside the async mutex.
  BindingAsyncOperationRef FindLiveAsyncOperation(uint32_t token) const;

  std::vector<BindingEventListener*> listeners_;
  mutable Mutex apiMutex_;
  uint32_t functionVersion_ GUARDED_BY(apiMutex_) = 0;
  FunctionMap functions_ GUARDED_BY(apiMutex_);
  EventMap events_ GUARDED_BY(apiMutex_);
  TypeMap types_ GUARDED_BY(apiMutex_);
  TypeIdMap typesById_ GUARDED_BY(apiMutex_);
  mutable Mutex asyncMutex_;
  LiveOperationMap liveOperations_ GUARDED_BY(asyncMutex_);  // owns the operations
  VisibleOperationMap visibleOperations_ GUARDED_BY(asyncMutex_);
  uint32_t lastAsyncToken_ GUARDED_BY(asyncMutex_) = 0;
  Mutex subscriptionMutex_;
  SubscriptionMap subscriptions_ GUARDED_BY(subscriptionMutex_);
  uint8_t builtinsRegistered_ = 0;
};

namespace Binding {

// The name of the first enumerator, in name order, of the enumeration registered under
// `type` whose value is `value`; null when the type is not registered or has no such
// enumerator (callers then show the number).
const char* EnumValueName(const BindingTypeKey* type, int32_t value, const BindingRegistry& registry);

}  // namespace Binding
}  // namespace Vell
