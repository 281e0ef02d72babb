// Typed registration: binding native callables of any signature, and native structure
// fields, to the registry.
//
// BindingNativeTraits<T> says, for each native type a parameter, return value or field
// can have, which type reference describes it, which converter handles it as a field,
// and how a value becomes a T (with the converters' checks and messages) and a T a
// value. Registered structures are the default; enumerations, the scalars, texts,
// values and vectors have their own traits. BindingReturnTraits<R> does the same for
// return values, so that other layers can add result types of their own.
//
// BindingRegistry::RegisterFunction<Sig> creates the function entry, records each
// parameter's type and attaches a BindingHandler<Sig> that owns a copy of the callable.
// Handlers are immutable after registration and may run on several threads at once.
#pragma once

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/BindingConverters.h"
#include "binding/BindingRegistry.h"
#include "binding/BindingResult.h"
#include "binding/BindingTypeKeys.h"

namespace Vell {

// Registered structures: the type is found by T's key.
template <typename T, typename Enable = void>
struct BindingNativeTraits {
  static BindingTypeRef TypeRef(const BindingRegistry& registry) {
    return {Binding::kNativeStruct, Binding::kNativeNone, BindingRegistry::TypeEntryOf<T>(registry)};
  }
  static BindingConverter* NewConverter() { return new BindingStructConverter; }
  static void Decode(BindingResult& result, T& target, const BindingProperty& value, const char* name,
                     const BindingTypeEntry* type, BindingRegistry* registry, uint32_t context) {
    if (type == nullptr && registry != nullptr) type = BindingRegistry::TypeEntryOf<T>(*registry);
    BindingConverter::ToStruct(result, &target, value, name, type, registry, context);
  }
  static void Encode(BindingResult& result, const T& native, const BindingTypeEntry* type,
                     BindingRegistry* registry) {
    if (type == nullptr && registry != nullptr) type = BindingRegistry::TypeEntryOf<T>(*registry);
    BindingConverter::StructToValue(registry, result, &native, type);
  }
};

// Registered enumerations, held natively as 32-bit values.
template <typename T>
struct BindingNativeTraits<T, std::enable_if_t<std::is_enum_v<T>>> {
  static_assert(sizeof(T) == sizeof(int32_t), "enumerations are converted as 32-bit values");
  static BindingTypeRef TypeRef(const BindingRegistry& registry) {
    return {Binding::kNativeEnum, Binding::kNativeNone, BindingRegistry::TypeEntryOf<T>(registry)};
  }
  static BindingConverter* NewConverter() { return new BindingEnumConverter; }
  static void Decode(BindingResult& result, T& target, const BindingProperty& value, const char* name,
                     const BindingTypeEntry* type, BindingRegistry* registry, uint32_t) {
    if (type == nullptr && registry != nullptr) type = BindingRegistry::TypeEntryOf<T>(*registry);
    target = static_cast<T>(BindingConverter::ToEnum(result, value, name, type));
  }
  static void Encode(BindingResult& result, const T& native, const BindingTypeEntry* type, BindingRegistry*) {
    result.Reset();
    result.SetEnum({static_cast<int32_t>(native), type != nullptr ? type->key : &BindingTypeKeyOf<T>()});
  }
};

// Scalars and texts: the value assigned as it is.
template <typename T, uint32_t kNativeId>
struct BindingScalarTraits {
  static BindingTypeRef TypeRef(const BindingRegistry&) { return {kNativeId}; }
  static void Encode(BindingResult& result, const T& native, const BindingTypeEntry*, BindingRegistry*) {
    result.Reset();
    static_cast<BindingProperty&>(result) = native;
  }
};

template <>
struct BindingNativeTraits<bool> : BindingScalarTraits<bool, Binding::kNativeBool> {
  static BindingConverter* NewConverter() { return new BindingBoolConverter; }
  static void Decode(BindingResult& result, bool& target, const BindingProperty& value, const char* name,
                     const BindingTypeEntry*, BindingRegistry*, uint32_t) {
    target = BindingConverter::ToBool(result, value, name);
  }
};

template <>
struct BindingNativeTraits<int32_t> : BindingScalarTraits<int32_t, Binding::kNativeInt32> {
  static BindingConverter* NewConverter() { return new BindingIntegerConverter<int32_t>("int32"); }
  static void Decode(BindingResult& result, int32_t& target, const BindingProperty& value, const char* name,
                     const BindingTypeEntry*, BindingRegistry*, uint32_t) {
    target = static_cast<int32_t>(BindingConverter::ToSignedInteger(
        result, value, name, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), "int32"));
  }
};

template <>
struct BindingNativeTraits<uint32_t> : BindingScalarTraits<uint32_t, Binding::kNativeUInt32> {
  static BindingConverter* NewConverter() { return new BindingIntegerConverter<uint32_t>("uint32"); }
  static void Decode(BindingResult& result, uint32_t& target, const BindingProperty& value, const char* name,
                     const BindingTypeEntry*, BindingRegistry*, uint32_t) {
    target = static_cast<uint32_t>(
        BindingConverter::ToUnsignedInteger(result, value, name, std::numeric_limits<uint32_t>::max(), "uint32"));
  }
};

template <>
struct BindingNativeTraits<double> : BindingScalarTraits<double, Binding::kNativeDouble> {
  static BindingConverter* NewConverter() { return new BindingDoubleConverter; }
  static void Decode(BindingResult& result, double& target, const BindingProperty& value, const char* name,
                     const BindingTypeEntry*, BindingRegistry*, uint32_t) {
    target = BindingConverter::ToDouble(result, value, name, std::numeric_limits<double>::lowest(),
                                        std::numeric_limits<double>::max(), "double");
  }
};

template <>
struct BindingNativeTraits<std::string> : BindingScalarTraits<std::string, Binding::kNativeString> {
  static BindingConverter* NewConverter() { return new BindingStringConverter; }
  static void Decode(BindingResult& result, std::string& target, const BindingProperty& value, const char* name,
                     const BindingTypeEntry* type, BindingRegistry* registry, uint32_t) {
    BindingConverter::ToStdString(result, target, value, name, type, registry);
  }
};

// Any value, copied whole.
template <>
struct BindingNativeTraits<BindingProperty> {
  static BindingTypeRef TypeRef(const BindingRegistry&) { return {Binding::kNativeObject}; }
  static BindingConverter* NewConverter() { return new BindingObjectConverter; }
  static void Decode(BindingResult& result, BindingProperty& target, const BindingProperty& value, const char*,
                     const BindingTypeEntry*, BindingRegistry*, uint32_t) {
    target.Reset();
    if (result.Succeeded()) target.CopyFrom(value);
  }
  static void Encode(BindingResult& result, const BindingProperty& native, const BindingTypeEntry*,
                     BindingRegistry*) {
    result.Reset();
    result.CopyFrom(native);
  }
};

template <>
struct BindingNativeTraits<std::vector<std::string>> {
  static BindingTypeRef TypeRef(const BindingRegistry&) { return {Binding::kNativeVector, Binding::kNativeString}; }
  static BindingConverter* NewConverter() { return new BindingStringVectorConverter; }
};

template <>
struct BindingNativeTraits<std::vector<BindingProperty>> {
  static BindingTypeRef TypeRef(const BindingRegistry&) { return {Binding::kNativeVector, Binding::kNativeObject}; }
  static BindingConverter* NewConverter() { return new BindingPropertyVectorConverter; }
};

// Vectors of registered structures.
template <typename T>
struct BindingNativeTraits<std::vector<T>, std::enable_if_t<std::is_class_v<T> && !std::is_same_v<T, std::string> &&
                                                            !std::is_same_v<T, BindingProperty>>> {
  static BindingTypeRef TypeRef(const BindingRegistry& registry) {
    return {Binding::kNativeVector, Binding::kNativeStruct, BindingRegistry::TypeEntryOf<T>(registry)};
  }
  static BindingConverter* NewConverter() { return new BindingStructVectorConverter<T>; }
};

// Return values: as their native traits, unless a layer above adds its own result types.
template <typename R>
struct BindingReturnTraits {
  static BindingTypeRef TypeRef(const BindingRegistry& registry) { return BindingNativeTraits<R>::TypeRef(registry); }
  static void Encode(BindingResult& result, R& native, const BindingTypeEntry* type, BindingRegistry* registry) {
    BindingNativeTraits<R>::Encode(result, native, type, registry);
  }
};

namespace Binding {

// The native arguments of a signature, decoded into one block.
template <typename... Args>
using ArgumentTuple = std::tuple<std::decay_t<Args>...>;

// The block of every signature without parameters; never freed.
inline std::tuple<>& EmptyArguments() {
  static std::tuple<> empty;
  return empty;
}

// Decodes `values` into a new block with the names and types `handler` reports for each
// argument. The first failure is kept in `errors` and stops the decoding; the block is
// returned all the same.
template <typename Handler, typename... Args>
void* DecodeArguments(const Handler& handler, BindingRegistry* registry, BindingResult& errors,
                      const BindingProperty* values, uint32_t context) {
  if constexpr (sizeof...(Args) == 0) {
    return &EmptyArguments();
  } else {
    auto* tuple = new ArgumentTuple<Args...>();
    [&]<size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            if (!errors.Succeeded()) return;
            using Native = std::tuple_element_t<I, ArgumentTuple<Args...>>;
            BindingNativeTraits<Native>::Decode(errors, std::get<I>(*tuple), values[I],
                                                handler.ArgumentName(static_cast<uint32_t>(I)),
                                                handler.ArgumentTypeEntry(static_cast<uint32_t>(I)), registry, context);
          }(),
          ...);
    }(std::index_sequence_for<Args...>{});
    return tuple;
  }
}

template <typename... Args>
void FreeArguments(void* arguments) {
  if constexpr (sizeof...(Args) != 0) delete static_cast<ArgumentTuple<Args...>*>(arguments);
}

// Records the return and parameter types of a new entry.
template <typename R, typename... Args>
void SetSignatureTypes(BindingFunctionEntry& entry, const BindingRegistry& registry) {
  entry.returnType = BindingReturnTraits<R>::TypeRef(registry);
  uint32_t index = 0;
  (entry.SetArgumentType(index++, BindingNativeTraits<std::decay_t<Args>>::TypeRef(registry), false), ...);
}

// Appends a field of native type F at `offset` of the registered structure, with F's key,
// type reference and converter; nothing on a failed builder.
template <typename F>
BindingTypeBuilder& AddField(BindingTypeBuilder& builder, const char* name, const char* description,
                             uint32_t offset, uint32_t flags = 0, bool optional = false) {
  if (builder.Failed()) return builder;
  return builder.AddField(name, description, offset, &BindingTypeKeyOf<F>(),
                          BindingNativeTraits<F>::TypeRef(*builder.Registry()), BindingTypeRef(), flags,
                          BindingNativeTraits<F>::NewConverter(), optional);
}

}  // namespace Binding

template <typename Sig>
class BindingHandler;

template <typename R, typename... Args>
class BindingHandler<R(Args...)> : public BindingHandlerBase {
 public:
  BindingHandler(BindingFunctionEntry* entry, BindingRegistry* registry, std::function<R(Args...)> callable)
      : BindingHandlerBase(entry, registry), callable_(std::move(callable)) {}

  void* DecodeArguments(BindingResult& errors, const BindingProperty* values, uint32_t context) override {
    return Binding::DecodeArguments<BindingHandler, Args...>(*this, Registry(), errors, values, context);
  }
  // An empty callable raises std::bad_function_call.
  void Invoke(BindingResult& result, void* arguments, uint32_t) override {
    R native = std::apply(callable_, *static_cast<Binding::ArgumentTuple<Args...>*>(arguments));
    BindingReturnTraits<R>::Encode(result, native, ReturnTypeEntry(), Registry());
  }
  void FreeArguments(void* arguments) override { Binding::FreeArguments<Args...>(arguments); }
  const void* Callable() const override { return &callable_; }

 private:
  std::function<R(Args...)> callable_;
};

namespace Binding {

template <typename Sig>
struct FunctionRegistration;

template <typename R, typename... Args>
struct FunctionRegistration<R(Args...)> {
  static BindingFunctionBuilder Register(BindingRegistry& registry, const char* name,
                                         std::function<R(Args...)> callable, bool detached) {
    BindingFunctionEntry* existing = registry.FindFunction(name == nullptr ? "" : name);
    if (existing != nullptr) return BindingFunctionBuilder(existing, true);
    BindingFunctionEntry* entry = registry.CreateFunction(name, sizeof...(Args), detached);
    SetSignatureTypes<R, Args...>(*entry, registry);
    entry->handler = std::make_unique<BindingHandler<R(Args...)>>(entry, &registry, std::move(callable));
    return BindingFunctionBuilder(entry, false);
  }
};

}  // namespace Binding

template <typename Sig>
BindingFunctionBuilder BindingRegistry::RegisterFunction(const char* name, std::function<Sig> callable,
                                                         bool detached) {
  return Binding::FunctionRegistration<Sig>::Register(*this, name, std::move(callable), detached);
}

}  // namespace Vell
