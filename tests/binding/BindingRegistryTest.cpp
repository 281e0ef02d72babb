/*
 * Checks how the registry creates, finds, copies and removes functions, types, events and
 * listeners. Functions carry a version number: a caller passes the version it last saw together
 * with its own map, and the map is refilled only if the registry has moved on. Handlers that count
 * their destructions show when entries let go of them, and a test with several threads runs
 * registration, copying and lookup against each other.
 */
#include "binding/BindingRegistry.h"

#include <gtest/gtest.h>

#include <thread>

#include "binding/BindingProperty.h"

namespace Vell {
namespace {

// Counts its destructions; on destruction it also looks its registry up, which would
// deadlock if the registry held its mutex while deleting a handler.
class CountingHandler : public BindingHandlerBase {
 public:
  CountingHandler(BindingFunctionEntry* entry, BindingRegistry* registry, int* destroyed)
      : BindingHandlerBase(entry, registry), destroyed_(destroyed) {}
  ~CountingHandler() override {
    ++*destroyed_;
    Registry()->FindFunction("anything");
  }
  void* DecodeArguments(BindingResult&, const BindingProperty*, uint32_t) override { return nullptr; }
  void Invoke(BindingResult&, void*, uint32_t) override {}
  void FreeArguments(void*) override {}
  const void* Callable() const override { return nullptr; }

 private:
  // Points at a counter in the test, which has to outlive the handler because the destructor
  // writes to it.
  int* destroyed_;
};

// The listener test compares addresses only, so the event callback can stay empty.
class RecordingListener : public BindingEventListener {
 public:
  explicit RecordingListener(int id) : id(id) {}
  void OnBindingEvent(const BindingEventEntry*, const BindingProperty&, uint32_t) override {}
  int id;
};

// Lets a test raise the builtins flag without registering any builtin; Clear depends on that flag.
class BuiltinsRegistry : public BindingRegistry {
 public:
  void MarkBuiltins() { SetBuiltinsRegistered(true); }
};

TEST(BindingRegistryTest, NewRegistryFindsNothing) {
  BindingRegistry registry;
  BindingTypeKey key(7);
  EXPECT_EQ(registry.FindFunction("f"), nullptr);
  EXPECT_EQ(registry.FindEvent("e"), nullptr);
  EXPECT_EQ(registry.FindType("t"), nullptr);
  EXPECT_EQ(registry.FindTypeById(key), nullptr);
  BindingRegistry::FunctionMap cache;
  // A new registry is at version 0, the same as the caller's, so the map must not be touched. The
  // stale entry would vanish if it were refilled.
  cache["stale"] = nullptr;
  EXPECT_EQ(registry.CopyFunctionsIfChanged(0, cache), 0u);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(registry.BuiltinsRegistered());
}

TEST(BindingRegistryTest, CachedFunctionsAreCopiedOnlyWhenTheVersionChanged) {
  BindingRegistry registry;
  BindingFunctionEntry* entry = registry.CreateFunction("Sum", 2, false);
  EXPECT_EQ(entry->arguments.size(), 2u);
  EXPECT_EQ(entry->registry, &registry);
  EXPECT_FALSE(entry->returnType.IsSet());
  EXPECT_EQ(registry.FindFunction("Sum"), entry);

  BindingRegistry::FunctionMap cache;
  // Inserting one function moved the version from 0 to 1, so a caller that starts at 0 gets its
  // copy.
  uint32_t version = registry.CopyFunctionsIfChanged(0, cache);
  EXPECT_EQ(version, 1u);
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache["Sum"], entry);

  // Emptying the map makes an unwanted copy visible: "Sum" would be back in it.
  cache.clear();
  EXPECT_EQ(registry.CopyFunctionsIfChanged(version, cache), 1u);
  EXPECT_TRUE(cache.empty()) << "an unchanged version leaves the cache alone";

  // Raises the version to 2 without adding or removing a function, which forces every cached map
  // to be refilled.
  registry.MarkFunctionsChanged();
  EXPECT_EQ(registry.CopyFunctionsIfChanged(version, cache), 2u);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(BindingRegistryTest, DetachedFunctionIsNotInserted) {
  BindingRegistry registry;
  // With true as the last argument the entry stays out of the function map and the version stays
  // at 0, so the test itself has to own and delete it.
  std::unique_ptr<BindingFunctionEntry> entry(registry.CreateFunction("Loose", 0, true));
  BindingRegistry::FunctionMap cache;
  EXPECT_EQ(registry.CopyFunctionsIfChanged(0, cache), 0u);
  EXPECT_EQ(registry.FindFunction("Loose"), nullptr);
  EXPECT_TRUE(registry.CopyFunctions().empty());
}

TEST(BindingRegistryTest, UnregisteringDeletesTheHandlerOnceWithoutTheLock) {
  BindingRegistry registry;
  int destroyed = 0;
  BindingFunctionEntry* entry = registry.CreateFunction("Gone", 0, false);
  entry->handler = std::make_unique<CountingHandler>(entry, &registry, &destroyed);
  BindingRegistry::FunctionMap cache;
  uint32_t version = registry.CopyFunctionsIfChanged(0, cache);
  registry.UnregisterFunction(entry);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(registry.FindFunction("Gone"), nullptr);
  // The copy replaces the whole map instead of adding to it, so the "Gone" entry cached at version
  // 1 disappears when version 2 is fetched.
  EXPECT_EQ(registry.CopyFunctionsIfChanged(version, cache), version + 1);
  EXPECT_TRUE(cache.empty());
}

// The counter lives outside the block so that it can be read after the registry is gone. The
// handler's destructor calls FindFunction while the registry is being destroyed, so handlers have
// to go before the mutex and the map that lookup uses.
TEST(BindingRegistryTest, DestroyingTheRegistryDeletesItsEntries) {
  int destroyed = 0;
  {
    BindingRegistry registry;
    BindingFunctionEntry* entry = registry.CreateFunction("Kept", 0, false);
    entry->handler = std::make_unique<CountingHandler>(entry, &registry, &destroyed);
  }
  EXPECT_EQ(destroyed, 1) << "builtins were never registered, yet nothing is left behind";
}

TEST(BindingRegistryTest, TypesAreFoundByNameAndIdExceptTheContextKey) {
  BindingRegistry registry;
  BindingTypeKey structKey(0x65FF9F6F);
  BindingTypeKey contextKey(BindingRegistry::kContextTypeId);
  BindingTypeEntry* type = registry.CreateType(24, "Point", structKey, false);
  BindingTypeEntry* context = registry.CreateType(8, "Context", contextKey, false);
  EXPECT_EQ(type->typeId, 0x65FF9F6Fu);
  // The entry holds the key's address, not a copy, so the key has to stay alive for as long as
  // anyone reads it through the entry.
  EXPECT_EQ(type->key, &structKey);
  EXPECT_EQ(registry.FindType("Point"), type);
  EXPECT_EQ(registry.FindTypeById(structKey), type);
  EXPECT_EQ(BindingRegistry::FindTypeByIdFree(structKey, registry), type);
  EXPECT_EQ(registry.FindType("Context"), context);
  // A type registered under kContextTypeId can be reached by name only; the lookup by id leaves it
  // out.
  EXPECT_EQ(registry.FindTypeById(contextKey), nullptr);
  EXPECT_EQ(registry.CopyTypes().size(), 2u);
  EXPECT_EQ(BindingTypeRef::FromTypeEntry(type).nativeId, Binding::kNativeStruct);

  // Unlike Clear, this works without the builtins flag, and it empties the lookup by name and the
  // one by id together.
  registry.ClearTypes();
  EXPECT_EQ(registry.FindType("Point"), nullptr);
  EXPECT_EQ(registry.FindTypeById(structKey), nullptr);
}

TEST(BindingRegistryTest, EventsAreRegisteredAndRemovedByName) {
  BindingRegistry registry;
  BindingTypeKey key(1);
  BindingTypeEntry* payload = registry.CreateType(4, "Payload", key, false);
  BindingEventEntry* event = registry.CreateEvent("OnThing", payload);
  EXPECT_EQ(registry.FindEvent("OnThing"), event);
  EXPECT_EQ(event->payloadType, payload);
  EXPECT_EQ(registry.CopyEvents().size(), 1u);
  // Removing a name that was never registered is accepted and does nothing to the test's event.
  registry.UnregisterEvent("Absent");
  registry.UnregisterEvent("OnThing");
  EXPECT_EQ(registry.FindEvent("OnThing"), nullptr);
}

// The first Clear finds the flag down and leaves everything in place. The second removes
// functions, types and events and lowers the flag again, so builtins must be registered anew
// before another Clear has an effect.
TEST(BindingRegistryTest, ClearActsOnlyOnceBuiltinsAreRegistered) {
  BuiltinsRegistry registry;
  BindingTypeKey key(3);
  int destroyed = 0;
  BindingFunctionEntry* function = registry.CreateFunction("F", 0, false);
  function->handler = std::make_unique<CountingHandler>(function, &registry, &destroyed);
  registry.CreateType(4, "T", key, true);
  registry.CreateEvent("E", nullptr);

  registry.Clear();
  EXPECT_NE(registry.FindFunction("F"), nullptr);
  EXPECT_NE(registry.FindType("T"), nullptr);
  EXPECT_NE(registry.FindEvent("E"), nullptr);

  registry.MarkBuiltins();
  registry.Clear();
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(registry.FindFunction("F"), nullptr);
  EXPECT_EQ(registry.FindType("T"), nullptr);
  EXPECT_EQ(registry.FindTypeById(key), nullptr);
  EXPECT_EQ(registry.FindEvent("E"), nullptr);
  EXPECT_FALSE(registry.BuiltinsRegistered());
}

TEST(BindingRegistryTest, RemovingAListenerRemovesEveryOccurrence) {
  BindingRegistry registry;
  RecordingListener a(1), b(2), c(3);
  for (BindingEventListener* listener : {static_cast<BindingEventListener*>(&a), static_cast<BindingEventListener*>(&b),
                                         static_cast<BindingEventListener*>(&a), static_cast<BindingEventListener*>(&c)}) {
    registry.AddEventListener(listener);
  }
  // From a, b, a, c both places of a go, and b and c keep the order in which they were added.
  registry.RemoveEventListener(&a);
  std::vector<BindingEventListener*> expected = {&b, &c};
  EXPECT_EQ(registry.EventListeners(), expected);
}

TEST(BindingRegistryTest, EnumValueNameGivesTheFirstNameInByteOrder) {
  BindingRegistry registry;
  BindingTypeKey key(0x1234);
  BindingTypeKey unknown(0x9999);
  BindingTypeEntry* type = registry.CreateType(4, "State", key, true);
  // "running" is inserted before "Running" with the same value 1. The name returned is still
  // "Running", because 'R' (0x52) sorts before 'r' (0x72), so insertion order does not decide.
  for (auto [name, value] : {std::pair<const char*, int32_t>{"running", 1}, {"Running", 1}, {"done", 2}}) {
    type->enumerators[name] = BindingEnumerator{value, name, "", type};
  }
  EXPECT_STREQ(Binding::EnumValueName(&key, 1, registry), "Running");
  EXPECT_STREQ(Binding::EnumValueName(&key, 2, registry), "done");
  // A value without an enumerator, an unregistered type and a null key all give a null name, which
  // callers must check for.
  EXPECT_EQ(Binding::EnumValueName(&key, 3, registry), nullptr);
  EXPECT_EQ(Binding::EnumValueName(&unknown, 1, registry), nullptr);
  EXPECT_EQ(Binding::EnumValueName(nullptr, 1, registry), nullptr);
}

TEST(BindingRegistryTest, ConcurrentRegistrationAndCopies) {
  BindingRegistry registry;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread has its own map and version, so only the registry is shared. A thread looks for
    // its own first function, which it created in round 0, so the lookup must succeed in every
    // round whatever the others do.
    threads.emplace_back([&registry, t] {
      BindingRegistry::FunctionMap cache;
      uint32_t version = 0;
      for (int i = 0; i < 200; ++i) {
        registry.CreateFunction(("f" + std::to_string(t) + "_" + std::to_string(i)).c_str(), 1, false);
        version = registry.CopyFunctionsIfChanged(version, cache);
        EXPECT_NE(registry.FindFunction("f" + std::to_string(t) + "_0"), nullptr);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Four threads with 200 distinct names each make 800; a lost insertion would show here.
  EXPECT_EQ(registry.CopyFunctions().size(), 800u);
  registry.ClearFunctions();
  EXPECT_TRUE(registry.CopyFunctions().empty());
}

// Short ids are padded with zeros and letters are upper case: 0x1C becomes "#0000001C".
TEST(BindingTypeKeyTest, TextIsTheIdInEightHexDigits) {
  struct Case {
    uint32_t id;
    const char* text;
  } cases[] = {{0x1C, "#0000001C"}, {0xAF98C378, "#AF98C378"}, {0, "#00000000"}};
  for (const Case& c : cases) {
    BindingTypeKey key(c.id);
    EXPECT_EQ(key.Id(), c.id);
    EXPECT_STREQ(key.Text(), c.text);
  }
}

}  // namespace
}  // namespace Vell
