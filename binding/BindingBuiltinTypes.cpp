// Registration of the builtin types and the builtin event.
#include "binding/BindingBuiltinTypes.h"

#include <cstddef>

#include "binding/BindingTypedRegistration.h"

namespace Vell {
namespace {

using Binding::AddField;

// Fills a registry with the types it needs to describe itself and to report asynchronous work,
// plus one event. RegisterBuiltins is the entry point: it clears the registry, registers the types
// and then the event whose payload is one of them. Each type goes through RegisterStruct or
// RegisterEnum, which create the entry under the native type's key and size and hand back a
// builder; the caller then adds fields or enumerators through that builder. A structure is
// registered before the ones that contain it, so the help types run from the type identifier up to
// the whole API.
template <typename T>
BindingTypeBuilder RegisterStruct(BindingRegistry& registry, const char* name, const char* description,
                                  const char* firstTag, const char* secondTag = nullptr) {
  BindingTypeBuilder builder = registry.RegisterType(sizeof(T), name, BindingTypeKeyOf<T>(), false);
  // The setters change the entry that the builder points at, so returning the builder by value
  // loses nothing. A structure with a single tag leaves secondTag null, which Tags skips.
  builder.Description(description).Tags(firstTag, secondTag);
  return builder;
}

// Passes true as the last argument of RegisterType where RegisterStruct passes false, and needs
// both tags. The returned builder is a temporary that lives until the end of the statement, so
// AddEnumValue calls are chained in that statement; keeping a reference from the chain would
// dangle.
template <typename E>
BindingTypeBuilder RegisterEnum(BindingRegistry& registry, const char* name, const char* description,
                                const char* firstTag, const char* secondTag) {
  BindingTypeBuilder builder = registry.RegisterType(sizeof(E), name, BindingTypeKeyOf<E>(), true);
  builder.Description(description).Tags(firstTag, secondTag);
  return builder;
}

constexpr const char* kBuiltin = "$builtin";
constexpr const char* kHelp = "help";
constexpr const char* kAsync = "async";

}  // namespace

// Field names given here become the member names of the values made by
// BindingConverter::StructToValue. Changing one therefore changes what a caller reads, even when
// the native member keeps its name.
void BindingRegistry::RegisterHelpTypes() {
  BindingRegistry& registry = *this;
  RegisterEnum<BindingHelpFormat>(registry, "BindingHelpFormat", "Help format for binding functions and types.",
                                  kBuiltin, kHelp)
      .AddEnumValue("Full", kHelpFull, "Native help format")
      .AddEnumValue("Epytext", kHelpEpytext, "Python epytext format");

  {
    using S = BindingFullTypeIdentifier;
    // Each block has its own S and b, so an offset cannot be taken from a neighbouring structure
    // by accident. S must be the type given to RegisterStruct, because conversions add the offset
    // to the address of a native object of that type.
    BindingTypeBuilder b =
        RegisterStruct<S>(registry, "BindingFullTypeIdentifier", "Describes the type of a value.", kBuiltin, kHelp);
    AddField<std::string>(b, "type", "", offsetof(S, type));
    AddField<std::string>(b, "elementType", "", offsetof(S, elementType));
  }
  {
    using S = BindingFullArgumentHelp;
    BindingTypeBuilder b =
        RegisterStruct<S>(registry, "BindingFullArgumentHelp", "Describes a function parameter.", kBuiltin, kHelp);
    AddField<std::string>(b, "name", "", offsetof(S, name));
    AddField<std::string>(b, "description", "", offsetof(S, description));
    AddField<BindingFullTypeIdentifier>(b, "type", "", offsetof(S, type));
    // The template argument must match the native member's type. AddField receives only that type
    // and a number for the offset, so the compiler cannot notice a mismatch between the two.
    AddField<bool>(b, "optional", "", offsetof(S, optional));
  }
  {
    using S = BindingFullFunctionHelp;
    BindingTypeBuilder b = RegisterStruct<S>(registry, "BindingFullFunctionHelp", "Describes a function.", kBuiltin, kHelp);
    AddField<std::string>(b, "name", "", offsetof(S, name));
    AddField<std::string>(b, "nameSpace", "", offsetof(S, nameSpace));
    // The help structures used as vector elements are those that declare a kBindingVectorTypeId
    // beside their kBindingTypeId; one newly put into a vector field should follow that pattern.
    AddField<std::vector<BindingFullArgumentHelp>>(b, "arguments", "", offsetof(S, arguments));
    AddField<BindingFullTypeIdentifier>(b, "returns", "", offsetof(S, returns));
    AddField<std::string>(b, "description", "", offsetof(S, description));
    AddField<std::string>(b, "help", "", offsetof(S, help));
    AddField<bool>(b, "threadSafe", "", offsetof(S, threadSafe));
    AddField<std::string>(b, "async", "", offsetof(S, async));
    AddField<std::vector<std::string>>(b, "tags", "", offsetof(S, tags));
  }
  {
    using S = BindingFullEnumValueHelp;
    BindingTypeBuilder b =
        RegisterStruct<S>(registry, "BindingFullEnumValueHelp", "Describes an enumerator.", kBuiltin, kHelp);
    AddField<std::string>(b, "name", "", offsetof(S, name));
    AddField<std::string>(b, "description", "", offsetof(S, description));
    // Signed, as enumerators are declared with int32_t values and may be negative.
    AddField<int32_t>(b, "value", "", offsetof(S, value));
  }
  {
    using S = BindingFullFieldHelp;
    BindingTypeBuilder b =
        RegisterStruct<S>(registry, "BindingFullFieldHelp", "Describes a member of a struct.", kBuiltin, kHelp);
    AddField<std::string>(b, "name", "", offsetof(S, name));
    AddField<std::string>(b, "description", "", offsetof(S, description));
    AddField<uint32_t>(b, "offset", "", offsetof(S, offset));
    AddField<BindingFullTypeIdentifier>(b, "type", "", offsetof(S, type));
    AddField<bool>(b, "optional", "", offsetof(S, optional));
  }
  {
    using S = BindingFullTypeHelp;
    BindingTypeBuilder b =
        RegisterStruct<S>(registry, "BindingFullTypeHelp", "Describes a struct or enum type.", kBuiltin, kHelp);
    AddField<std::string>(b, "name", "", offsetof(S, name));
    AddField<std::string>(b, "nameSpace", "", offsetof(S, nameSpace));
    AddField<uint32_t>(b, "size", "", offsetof(S, size));
    AddField<std::string>(b, "description", "", offsetof(S, description));
    AddField<std::vector<std::string>>(b, "tags", "", offsetof(S, tags));
    AddField<std::vector<BindingFullFieldHelp>>(b, "fields", "", offsetof(S, fields));
    AddField<std::vector<BindingFullEnumValueHelp>>(b, "values", "", offsetof(S, values));
  }
  {
    using S = BindingFullEventHelp;
    BindingTypeBuilder b = RegisterStruct<S>(registry, "BindingFullEventHelp", "Describes an event.", kBuiltin, kHelp);
    AddField<std::string>(b, "name", "", offsetof(S, name));
    AddField<std::string>(b, "nameSpace", "", offsetof(S, nameSpace));
    AddField<BindingFullTypeIdentifier>(b, "type", "", offsetof(S, type));
    AddField<std::string>(b, "description", "", offsetof(S, description));
    AddField<std::vector<std::string>>(b, "tags", "", offsetof(S, tags));
  }
  {
    using S = BindingFullApiHelp;
    BindingTypeBuilder b =
        RegisterStruct<S>(registry, "BindingFullApiHelp", "Describes the exposed native API.", kBuiltin, kHelp);
    AddField<std::vector<BindingFullFunctionHelp>>(b, "functions", "", offsetof(S, functions));
    AddField<std::vector<BindingFullTypeHelp>>(b, "types", "", offsetof(S, types));
    AddField<std::vector<BindingFullEventHelp>>(b, "events", "", offsetof(S, events));
  }
}

// Registers the help types first, then the asynchronous state and the event payloads. It does not
// clear anything itself: a name that is already held yields a failed builder, whose fields are
// dropped without a message.
void BindingRegistry::RegisterBuiltinTypes() {
  BindingRegistry& registry = *this;
  RegisterHelpTypes();

  RegisterEnum<BindingAsyncState>(registry, "BindingAsyncState", "Possible states of an asynchronous operation.",
                                  kBuiltin, kAsync)
      .AddEnumValue("None", kAsyncNone, "Invalid state")
      .AddEnumValue("Running", kAsyncRunning, "The operation is in flight")
      .AddEnumValue("Cancelling", kAsyncCancelling, "A request to cancel the operation has been made")
      .AddEnumValue("Cancelled", kAsyncCancelled, "The operation was cancelled")
      .AddEnumValue("Succeeded", kAsyncSucceeded, "The operation completed successfully")
      .AddEnumValue("Failed", kAsyncFailed, "The operation encountered an error");

  {
    using S = BindingGenericEvent;
    BindingTypeBuilder b =
        RegisterStruct<S>(registry, "BindingGenericEvent", "Represents generic data for an event.", kBuiltin);
    AddField<BindingProperty>(b, "data", "Event data", offsetof(S, data));
  }
  {
    using S = BindingCallbackEvent;
    BindingTypeBuilder b = RegisterStruct<S>(registry, "BindingCallbackEvent",
                                             "Represents the parameters of a call to a provided callback.", kBuiltin);
    AddField<uint32_t>(b, "id", "ID of the callback being invoked", offsetof(S, id));
    AddField<std::vector<BindingProperty>>(b, "parameters", "Callback parameters", offsetof(S, parameters));
  }
  {
    using S = BindingGenericAsyncEvent;
    BindingTypeBuilder b = RegisterStruct<S>(registry, "BindingGenericAsyncEvent",
                                             "Represents generic data for an asynchronous event.", kBuiltin, kAsync);
    AddField<uint32_t>(b, "asyncToken", "Asynchronous operation token", offsetof(S, asyncToken));
    AddField<BindingProperty>(b, "data", "Event data", offsetof(S, data));
  }
  {
    using S = BindingAsyncFailureEvent;
    BindingTypeBuilder b = RegisterStruct<S>(registry, "BindingAsyncFailureEvent",
                                             "Represents a failed asynchronous operation.", kBuiltin, kAsync);
    // The offsets come from the compiler and include padding. With 4-byte uint32_t and 8-byte
    // aligned strings, asyncToken sits at 0 and error at 8, not at 4.
    AddField<uint32_t>(b, "asyncToken", "Asynchronous operation token", offsetof(S, asyncToken));
    AddField<std::string>(b, "error", "Error message", offsetof(S, error));
  }
  {
    using S = BindingAsyncCancelEvent;
    BindingTypeBuilder b = RegisterStruct<S>(registry, "BindingAsyncCancelEvent",
                                             "Represents a cancelled asynchronous operation.", kBuiltin, kAsync);
    AddField<uint32_t>(b, "asyncToken", "Asynchronous operation token", offsetof(S, asyncToken));
  }
}

// Brings the registry to its starting state. Whatever was registered earlier is dropped by the
// Clear, so application types and functions have to be registered after this call.
void BindingRegistry::RegisterBuiltins() {
  // Registration is first-wins, so without this a second run would get failed builders for names
  // left from the first.
  Clear();
  RegisterBuiltinTypes();
  // Comes after RegisterBuiltinTypes because the event refers to the entry of
  // BindingCallbackEvent, which that call registers.
  RegisterEvent("OnCallback", TypeEntryOf<BindingCallbackEvent>(*this))
      .Description("Fired when a callback is invoked.")
      .Tag(kBuiltin);
  // Set last, once the types and the event are in place.
  builtinsRegistered_ = 1;
}

}  // namespace Vell
