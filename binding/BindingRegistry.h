// BindingRegistry: the catalogue of the native API a process exposes.
//
// It holds named functions (each with a handler that calls native code), named types
// (structures and enumerations laid over native memory, also found by their type id)
// and named events, and it is the base part of every remoting server, which reads the
// catalogue to dispatch calls, describe itself and deliver events. The registry owns
// every entry in its maps; an entry pointer stays valid until the entry is unregistered
// or the registry is cleared, which the server does only while no call runs.
//
// Thread-safety: registration, lookups and copies may come from any thread. Three
// independent mutexes guard the maps and the function version (API), the asynchronous
// operations, and the subscriptions; no operation holds two of them, and none holds one
// while it runs a listener, subscriber, handler or converter (deleting one included).
// Lookups hand out raw entry pointers; copies are taken whole under the mutex so that a
// reader can iterate without it. Listeners are added and removed only while no event is
// fired (server start and shutdown).
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "binding/BindingRegistryEntries.h"

namespace Vell {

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
  // event, type and function, then clears the builtins flag.
  void Clear();

  // Changes the function version so that every cached copy is refreshed.
  virtual void MarkFunctionsChanged();
  bool BuiltinsRegistered() const { return builtinsRegistered_ != 0; }

  // The id of the remoting call context's key, whose type is found by name only.
  static constexpr uint32_t kContextTypeId = 0x1BE7EF8E;

 protected:
  void SetBuiltinsRegistered(bool registered) { builtinsRegistered_ = registered ? 1 : 0; }

 private:
  std::vector<BindingEventListener*> listeners_;
  uint32_t functionVersion_ = 0;
  FunctionMap functions_;
  EventMap events_;
  TypeMap types_;
  TypeIdMap typesById_;
  mutable std::mutex apiMutex_;  // guards the version and the four maps above
  SubscriptionMap subscriptions_;
  std::mutex subscriptionMutex_;
  uint8_t builtinsRegistered_ = 0;
};

namespace Binding {

// The name of the first enumerator, in name order, of the enumeration registered under
// `type` whose value is `value`; null when the type is not registered or has no such
// enumerator (callers then show the number).
const char* EnumValueName(const BindingTypeKey* type, int32_t value, const BindingRegistry& registry);

}  // namespace Binding
}  // namespace Vell
