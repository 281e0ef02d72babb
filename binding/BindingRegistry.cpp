/*
 * Keeps the maps of named functions, types and events, and creates, finds, copies and removes
 * their entries. Creation fills an entry first and takes the API mutex only to file it, so lookups
 * never meet a half-built header. Removal works the other way round: an entry leaves its map under
 * the mutex and is deleted after the mutex is released. Changes to the function map also raise a
 * version number, which lets readers keep a cached copy until it differs. Teardown builds on the
 * same removal steps.
 */
#include "binding/BindingRegistry.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace Vell {
namespace {

// A minimum handed to each map's constructor; the maps still grow as entries arrive.
constexpr size_t kFirstBuckets = 8;

uint32_t Fnv1a(const unsigned char* bytes, size_t length) {
  uint32_t hash = 0x811c9dc5u;
  for (size_t i = 0; i < length; ++i) {
    hash ^= bytes[i];
    // Unsigned multiplication wraps modulo 2^32, which the hash relies on. Empty input never gets
    // here and returns the starting value.
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

size_t BindingNameHash::operator()(const std::string& name) const {
  return Fnv1a(reinterpret_cast<const unsigned char*>(name.data()), name.size());
}

size_t BindingIdHash::operator()(uint32_t id) const {
  // Shifting fixes the byte order whatever the machine's own is: 0x1BE7EF8E is hashed as 8E, EF,
  // E7, 1B.
  const unsigned char bytes[4] = {static_cast<unsigned char>(id), static_cast<unsigned char>(id >> 8),
                                  static_cast<unsigned char>(id >> 16), static_cast<unsigned char>(id >> 24)};
  return Fnv1a(bytes, sizeof bytes);
}

BindingTypeRef BindingTypeRef::FromTypeEntry(const BindingTypeEntry* entry) {
  // The entry must not be null, since isEnum is read through it.
  return {entry->isEnum ? Binding::kNativeEnum : Binding::kNativeStruct, Binding::kNativeNone, entry};
}

BindingRegistry::BindingRegistry()
    : functions_(kFirstBuckets),
      events_(kFirstBuckets),
      types_(kFirstBuckets),
      typesById_(kFirstBuckets),
      liveOperations_(kFirstBuckets),
      visibleOperations_(kFirstBuckets),
      subscriptions_(kFirstBuckets) {}

BindingRegistry::~BindingRegistry() {
  Clear();
  // The registry owns its entries whether or not the builtins were ever registered.
  for (auto& [name, entry] : events_) delete entry;
  ClearTypes();
  ClearFunctions();
  // The visible references go first: they point into the operations.
  visibleOperations_.clear();
  for (auto& [token, operation] : liveOperations_) delete operation;
}

void BindingRegistry::AddEventListener(BindingEventListener* listener) { listeners_.push_back(listener); }

void BindingRegistry::RemoveEventListener(BindingEventListener* listener) {
  // std::remove moves the kept listeners forward and returns the new end; erase then cuts the
  // tail. For an absent listener that range is empty.
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

BindingFunctionEntry* BindingRegistry::FindFunction(const std::string& name) const {
  MutexLock hold(apiMutex_);
  auto found = functions_.find(name);
  // The mutex covers the lookup only. It is released on return, so it does not keep the entry
  // alive for the caller.
  return found == functions_.end() ? nullptr : found->second;
}

BindingEventEntry* BindingRegistry::FindEvent(const std::string& name) const {
  MutexLock hold(apiMutex_);
  auto found = events_.find(name);
  return found == events_.end() ? nullptr : found->second;
}

BindingTypeEntry* BindingRegistry::FindType(const std::string& name) const {
  MutexLock hold(apiMutex_);
  auto found = types_.find(name);
  return found == types_.end() ? nullptr : found->second;
}

BindingTypeEntry* BindingRegistry::FindTypeById(const BindingTypeKey& key) const {
  MutexLock hold(apiMutex_);
  // The search uses the id's value, not the key's address, so two key objects with equal ids reach
  // the same entry.
  auto found = typesById_.find(key.Id());
  return found == typesById_.end() ? nullptr : found->second;
}

BindingRegistry::FunctionMap BindingRegistry::CopyFunctions() const {
  MutexLock hold(apiMutex_);
  return functions_;
}

BindingRegistry::EventMap BindingRegistry::CopyEvents() const {
  MutexLock hold(apiMutex_);
  return events_;
}

BindingRegistry::TypeMap BindingRegistry::CopyTypes() const {
  MutexLock hold(apiMutex_);
  return types_;
}

uint32_t BindingRegistry::CopyFunctionsIfChanged(uint32_t knownVersion, FunctionMap& cache) const {
  MutexLock hold(apiMutex_);
  // Version and map are read under one lock, so the returned number matches the copy. With a cache
  // at version 3 and the registry at 5, the map is copied and 5 returned; passing 5 next time
  // leaves the cache alone.
  if (knownVersion != functionVersion_) cache = functions_;
  return functionVersion_;
}

BindingFunctionEntry* BindingRegistry::CreateFunction(const char* name, uint32_t argumentCount,
                                                      bool detached) {
  auto* entry = new BindingFunctionEntry;
  entry->name = name == nullptr ? "" : name;
  entry->arguments.resize(argumentCount);
  entry->registry = this;
  // A detached entry still points back at this registry, but neither the map nor the version
  // changes.
  if (detached) return entry;
  MutexLock hold(apiMutex_);
  functions_[entry->name] = entry;
  ++functionVersion_;
  return entry;
}

BindingTypeEntry* BindingRegistry::CreateType(uint32_t size, const char* name, const BindingTypeKey& key,
                                              bool isEnum) {
  auto* entry = new BindingTypeEntry;
  entry->size = size;
  entry->isEnum = isEnum ? 1 : 0;
  entry->name = name == nullptr ? "" : name;
  entry->typeId = key.Id();
  // The entry keeps the key's address rather than a copy, so the key must outlive the entry.
  entry->key = &key;
  entry->registry = this;
  MutexLock hold(apiMutex_);
  types_[entry->name] = entry;
  if (key.Id() != kContextTypeId) typesById_[key.Id()] = entry;
  return entry;
}

BindingEventEntry* BindingRegistry::CreateEvent(const char* name, const BindingTypeEntry* payloadType) {
  auto* entry = new BindingEventEntry;
  entry->name = name == nullptr ? "" : name;
  entry->payloadType = payloadType;
  MutexLock hold(apiMutex_);
  events_[entry->name] = entry;
  return entry;
}

BindingTypeBuilder BindingRegistry::RegisterType(uint32_t size, const char* name, const BindingTypeKey& key,
                                                 bool isEnum) {
  // A null name is looked up as the empty string, the same name CreateType would file it under.
  BindingTypeEntry* existing = FindType(name == nullptr ? "" : name);
  // With a taken name, the size, key and isEnum passed in are ignored and the existing entry stays
  // as it was.
  if (existing != nullptr) return BindingTypeBuilder(this, existing, true);
  return BindingTypeBuilder(this, CreateType(size, name, key, isEnum), false);
}

BindingEventBuilder BindingRegistry::RegisterEvent(const char* name, const BindingTypeEntry* payloadType) {
  BindingEventEntry* existing = FindEvent(name == nullptr ? "" : name);
  if (existing != nullptr) return BindingEventBuilder(existing, true);
  return BindingEventBuilder(CreateEvent(name, payloadType), false);
}

void BindingRegistry::UnregisterFunction(BindingFunctionEntry* entry) {
  {
    MutexLock hold(apiMutex_);
    auto found = functions_.find(entry->name);
    // Comparing the pointer as well as the name protects another entry filed under the same name,
    // for instance when `entry` is detached. The version rises either way.
    if (found != functions_.end() && found->second == entry) functions_.erase(found);
    ++functionVersion_;
  }
  // The handler's destructor is outside code: it runs with no registry mutex held.
  FunctionEntryRemoved(entry);
  delete entry;
}

void BindingRegistry::UnregisterEvent(const char* name) {
  // Declared outside the locked block so that the entry is destroyed only after the mutex is
  // released.
  std::unique_ptr<BindingEventEntry> removed;
  {
    MutexLock hold(apiMutex_);
    auto found = events_.find(name == nullptr ? "" : name);
    if (found == events_.end()) return;
    removed.reset(found->second);
    events_.erase(found);
  }
}

void BindingRegistry::ClearFunctions() {
  // Entries are gathered first because the loop below erases from the map and must release the
  // mutex around each deletion.
  std::vector<BindingFunctionEntry*> entries;
  {
    MutexLock hold(apiMutex_);
    for (auto& [name, entry] : functions_) entries.push_back(entry);
  }
  for (BindingFunctionEntry* entry : entries) {
    bool present;
    {
      MutexLock hold(apiMutex_);
      auto found = functions_.find(entry->name);
      present = found != functions_.end() && found->second == entry;
      if (present) {
        functions_.erase(found);
        // Raised once per function removed: clearing three functions from version 7 ends at 10.
        ++functionVersion_;
      }
    }
    if (present) {
      FunctionEntryRemoved(entry);
      delete entry;
    }
  }
}

void BindingRegistry::ClearTypes() {
  std::vector<BindingTypeEntry*> entries;
  {
    MutexLock hold(apiMutex_);
    for (auto& [name, entry] : types_) entries.push_back(entry);
  }
  for (BindingTypeEntry* entry : entries) {
    bool present;
    {
      MutexLock hold(apiMutex_);
      auto found = types_.find(entry->name);
      present = found != types_.end() && found->second == entry;
      if (present) {
        types_.erase(found);
        auto byId = typesById_.find(entry->typeId);
        // The id slot may belong to a later type with the same id, or be absent as for the context
        // type, so it is erased only when it holds this entry.
        if (byId != typesById_.end() && byId->second == entry) typesById_.erase(byId);
      }
    }
    // Deleting the entry deletes its fields' converters, in field order.
    if (present) delete entry;
  }
}

void BindingRegistry::Clear() {
  if (!builtinsRegistered_) return;
  // The old subscriptions end after the mutex is released: their callbacks' captures
  // are outside code.
  SubscriptionMap old(kFirstBuckets);
  {
    MutexLock hold(subscriptionMutex_);
    // `old` lives until Clear returns, so the callbacks are destroyed after the events, types and
    // functions are gone.
    subscriptions_.swap(old);
  }
  // Names are copied because UnregisterEvent takes the API mutex itself and erases from the map.
  std::vector<std::string> eventNames;
  {
    MutexLock hold(apiMutex_);
    for (auto& [name, entry] : events_) eventNames.push_back(name);
  }
  {
    // Housekeeping must not fire a cancel event, or convert its payload, once they are gone.
    MutexLock hold(asyncMutex_);
    for (auto& [token, operation] : liveOperations_) operation->cancelEvent_ = nullptr;
  }
  // Events go before types because their entries hold pointers to the payload types that
  // ClearTypes deletes.
  for (const std::string& name : eventNames) UnregisterEvent(name.c_str());
  ClearTypes();
  ClearFunctions();
  builtinsRegistered_ = 0;
}

void BindingRegistry::MarkFunctionsChanged() {
  MutexLock hold(apiMutex_);
  ++functionVersion_;
}

namespace Binding {

const char* EnumValueName(const BindingTypeKey* type, int32_t value, const BindingRegistry& registry) {
  if (type == nullptr) return nullptr;
  const BindingTypeEntry* entry = registry.FindTypeById(*type);
  if (entry == nullptr) return nullptr;
  for (const auto& [name, enumerator] : entry->enumerators) {
    // The loop binds by reference, so the returned text belongs to the type's entry and lasts no
    // longer than that entry. Callers that need it longer copy it, as WriteEnumNameOrValue does.
    if (enumerator.value == value) return name.c_str();
  }
  return nullptr;
}

}  // namespace Binding
}  // namespace Vell
