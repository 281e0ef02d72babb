// The records of the binding registry: what a registered function, type, field,
// enumerator and event look like, and the interfaces the registry calls out through.
//
// The registry owns every entry it holds (a detached function entry belongs to whoever
// created it); an entry owns its handler and its fields' converters. Entries are filled
// by the registering thread before they are used and are read-only afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "binding/BindingConverter.h"
#include "binding/BindingNativeTypes.h"
#include "binding/BindingProperty.h"
#include "binding/BindingTypeKey.h"

namespace Vell {

class BindingProperty;
class BindingRegistry;
class BindingResult;
struct BindingFullTypeIdentifier;
struct BindingFunctionEntry;
struct BindingTypeEntry;

// What type a value has: a native id, the element id of a vector or map, and the
// registered enumeration or structure (of the value or of its elements) when there is one.
struct BindingTypeRef {
  uint32_t nativeId = Binding::kNativeNone;
  uint32_t elementId = Binding::kNativeNone;
  const BindingTypeEntry* entry = nullptr;

  bool IsSet() const { return nativeId != Binding::kNativeNone; }
  static BindingTypeRef FromTypeEntry(const BindingTypeEntry* entry);
  // The element of a vector or map as a reference of its own.
  BindingTypeRef ElementType() const { return {elementId, Binding::kNativeNone, entry}; }
  // How the reference is described in help (binding/BindingBuiltinTypes.h): the native
  // type's name, or an enumeration's or structure's registered name ("enum" or "struct"
  // without an entry); vectors and maps name their element's type, one level deep.
  static BindingFullTypeIdentifier HelpTypeName(const BindingTypeRef& type);
};

// Decodes the arguments of one registered function and calls its native code; the typed
// handlers (binding/BindingTypedRegistration.h) derive from it. Owned by its function
// entry; immutable once registered, so concurrent calls may share it.
class BindingHandlerBase {
 public:
  BindingHandlerBase(BindingFunctionEntry* entry, BindingRegistry* registry)
      : entry_(entry), registry_(registry) {}
  virtual ~BindingHandlerBase() = default;

  // Converts `values` (one per native parameter, consecutive) into a new argument block.
  // Conversion failures are recorded in `errors`; the block is returned all the same and
  // must be handed to FreeArguments. `context` (the caller's connection id) is passed on
  // to the structure converters.
  virtual void* DecodeArguments(BindingResult& errors, const BindingProperty* values, uint32_t context) = 0;
  // Calls the native code with a decoded block and encodes its return value into `result`.
  virtual void Invoke(BindingResult& result, void* arguments, uint32_t context) = 0;
  virtual void FreeArguments(void* arguments) = 0;
  // The address of the bound callable (a std::function of the registered signature).
  virtual const void* Callable() const = 0;

  BindingFunctionEntry* Entry() const { return entry_; }
  BindingRegistry* Registry() const { return registry_; }
  // The name of argument `index`; "" without an entry or past the last argument.
  const char* ArgumentName(uint32_t index) const;
  // The registered enumeration or structure of argument `index` (or of its elements).
  const BindingTypeEntry* ArgumentTypeEntry(uint32_t index) const;
  const BindingTypeEntry* ReturnTypeEntry() const;

 private:
  BindingFunctionEntry* entry_;
  BindingRegistry* registry_;
};

struct BindingArgument {
  std::string name;
  uint32_t nameHash = 0;  // FNV-1a of the name
  std::string description;
  uint8_t optional = 0;
  BindingTypeRef nativeType;
  BindingTypeRef declaredType;  // shown instead of the native type in API documents
  BindingFunctionEntry* owner = nullptr;
  // Members API documents copy into the argument's parameter object.
  std::map<std::string, BindingProperty> extra;
};

struct BindingFunctionEntry {
  std::string name;
  std::vector<BindingArgument> arguments;
  BindingTypeRef returnType;
  std::vector<std::string> tags;
  std::string nameSpace;
  std::string description;
  std::string help;
  uint8_t threadSafe = 0;
  uint8_t async = 0;
  // Members API documents copy into the function's operation object.
  std::map<std::string, BindingProperty> extra;
  std::unique_ptr<BindingHandlerBase> handler;
  BindingRegistry* registry = nullptr;

  // Stores the native type and the optional byte of argument `index` (which must exist)
  // and points the record's owner at this entry.
  void SetArgumentType(uint32_t index, const BindingTypeRef& type, bool isOptional);
  // Calls the handler with an argument block it decoded, starting from an empty
  // successful result. The caller still owns the block (FreeArguments).
  BindingResult Invoke(void* arguments, uint32_t context);
};

struct BindingField {
  std::string name;
  uint32_t nameHash = 0;
  std::string description;
  const BindingTypeKey* key = nullptr;
  uint32_t offset = 0;
  BindingTypeRef nativeType;
  BindingTypeRef declaredType;
  // Bit 0: left out of a value when false, 0, 0.0 or empty; bit 1: required in a value.
  uint32_t flags = 0;
  std::unique_ptr<BindingConverter> converter;
  BindingTypeEntry* owner = nullptr;
  uint8_t optional = 0;
};

struct BindingEnumerator {
  int32_t value = 0;
  std::string name;
  std::string description;
  BindingTypeEntry* owner = nullptr;
};

struct BindingTypeEntry {
  uint32_t size = 0;
  uint8_t isEnum = 0;
  std::string name;
  uint32_t typeId = 0;
  const BindingTypeKey* key = nullptr;
  std::string nameSpace;
  std::string description;
  std::vector<std::string> tags;
  std::vector<BindingField> fields;
  // Ordered by byte-wise comparison of the names.
  std::map<std::string, BindingEnumerator> enumerators;
  // Members API documents copy into the type's schema.
  std::map<std::string, BindingProperty> extra;
  BindingRegistry* registry = nullptr;
};

struct BindingEventEntry {
  std::string name;
  const BindingTypeEntry* payloadType = nullptr;
  std::string nameSpace;
  std::string description;
  std::vector<std::string> tags;
};

// Receives every fired event. `subscriber` is 0 for all subscribers, else the id of the
// only one that is to receive the event.
class BindingEventListener {
 public:
  virtual ~BindingEventListener() = default;
  virtual void OnBindingEvent(const BindingEventEntry* event, const BindingProperty& value,
                              uint32_t subscriber) = 0;
};

// A registry-level subscription to one event.
struct BindingSubscription {
  uint32_t subscriberId = 0;
  std::function<void(const BindingProperty&)> callback;
};

}  // namespace Vell
