// Typed remoting handlers: RemotingHandler<Sig> decodes a call's argument values into the
// native arguments of Sig (with the binding layer's traits and messages), calls the
// callable and fills the call's RemotingResult. Results typed as RemotingResult are taken
// whole; RemotingTypedResult<T> gives its value (or its error), its format override, its
// HTTP reply and its stream; any other result is encoded as the binding layer encodes it.
//
// The return traits below also teach the binding layer's own handlers these two result
// types, so that a function registered with a server can be invoked through its binding
// entry as well. Handlers are immutable after registration; concurrent calls share them.
#pragma once

#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "binding/BindingTypedRegistration.h"
#include "remoting/RemotingFunctionEntry.h"
#include "remoting/RemotingResult.h"

namespace Vell {

class RemotingServer;

// The request context every application handler accepts.
const BindingTypeKey& RemotingContextTypeKey();

template <>
struct BindingReturnTraits<RemotingResult> {
  static BindingTypeRef TypeRef(const BindingRegistry&) { return {Binding::kNativeObject}; }
  static void Encode(BindingResult& result, RemotingResult& native, const BindingTypeEntry*, BindingRegistry*) {
    result = static_cast<const BindingResult&>(native);
  }
};

template <typename T>
struct BindingReturnTraits<RemotingTypedResult<T>> {
  static BindingTypeRef TypeRef(const BindingRegistry& registry) { return BindingNativeTraits<T>::TypeRef(registry); }
  static void Encode(BindingResult& result, RemotingTypedResult<T>& native, const BindingTypeEntry* type,
                     BindingRegistry* registry) {
    if (native.hasValue) {
      BindingNativeTraits<T>::Encode(result, native.value, type, registry);
    } else {
      result.SetError(native.error);
    }
  }
};

// How a handler's return value fills the call's result.
template <typename R>
struct RemotingReturnTraits {
  static void Fill(RemotingResult& result, R& native, const BindingTypeEntry* type, BindingRegistry* registry) {
    BindingResult value;
    BindingReturnTraits<R>::Encode(value, native, type, registry);
    result = std::move(value);
  }
};

template <>
struct RemotingReturnTraits<RemotingResult> {
  static void Fill(RemotingResult& result, RemotingResult& native, const BindingTypeEntry*, BindingRegistry*) {
    result = std::move(native);
  }
};

template <typename T>
struct RemotingReturnTraits<RemotingTypedResult<T>> {
  static void Fill(RemotingResult& result, RemotingTypedResult<T>& native, const BindingTypeEntry* type,
                   BindingRegistry* registry) {
    if (native.hasValue) {
      BindingResult value;
      BindingNativeTraits<T>::Encode(value, native.value, type, registry);
      result = std::move(value);
    } else {
      result.SetError(native.error);
    }
    result.FormatOverride() = native.formatOverride;
    result.Http() = native.http;
    result.Stream() = std::move(native.stream);
  }
};

template <typename Sig>
class RemotingHandler;

template <typename R, typename... Args>
class RemotingHandler<R(Args...)> : public RemotingFunctionHandler {
 public:
  RemotingHandler(RemotingFunctionEntry* entry, RemotingServer* server, BindingRegistry* registry,
                  std::function<R(Args...)> callable)
      : RemotingFunctionHandler(entry, server), registry_(registry), callable_(std::move(callable)) {}

  void* DecodeArguments(BindingResult& errors, const BindingProperty* values, uint32_t context) override {
    return Binding::DecodeArguments<RemotingHandler, Args...>(*this, registry_, errors, values, context);
  }
  // An empty callable raises std::bad_function_call.
  void Invoke(RemotingResult& result, RemotingTransportRequest*, void* arguments, uint32_t) override {
    R native = std::apply(callable_, *static_cast<Binding::ArgumentTuple<Args...>*>(arguments));
    RemotingReturnTraits<R>::Fill(result, native, ReturnTypeEntry(), registry_);
  }
  void FreeArguments(void* arguments) override { Binding::FreeArguments<Args...>(arguments); }
  const void* Callable() const override { return &callable_; }
  const BindingTypeKey& ContextTypeKey() const override { return RemotingContextTypeKey(); }

 private:
  BindingRegistry* registry_;  // the server's own registry
  std::function<R(Args...)> callable_;
};

// A handler whose callable also receives the call's request context: the transport's
// record of the request (an HttpRequest, a WebSocket message, ...) when the call carries
// a context of the type the handler names, else null. It decodes and frees arguments as
// RemotingHandler does, so the binding layer's handler of the same signature shares
// its argument blocks.
template <typename Sig>
class RemotingContextHandler;

template <typename R, typename... Args>
class RemotingContextHandler<R(Args...)> : public RemotingFunctionHandler {
 public:
  using ContextCallable = std::function<R(RemotingTransportRequest*, Args...)>;

  RemotingContextHandler(RemotingFunctionEntry* entry, RemotingServer* server, BindingRegistry* registry,
                         const BindingTypeKey& contextKey, ContextCallable callable)
      : RemotingFunctionHandler(entry, server), registry_(registry), contextKey_(contextKey),
        callable_(std::move(callable)) {}

  void* DecodeArguments(BindingResult& errors, const BindingProperty* values, uint32_t context) override {
    return Binding::DecodeArguments<RemotingContextHandler, Args...>(*this, registry_, errors, values, context);
  }
  void Invoke(RemotingResult& result, RemotingTransportRequest* context, void* arguments, uint32_t) override {
    R native = std::apply([&](auto&... values) { return callable_(context, values...); },
                          *static_cast<Binding::ArgumentTuple<Args...>*>(arguments));
    RemotingReturnTraits<R>::Fill(result, native, ReturnTypeEntry(), registry_);
  }
  void FreeArguments(void* arguments) override { Binding::FreeArguments<Args...>(arguments); }
  const void* Callable() const override { return &callable_; }
  const BindingTypeKey& ContextTypeKey() const override { return contextKey_; }

 private:
  BindingRegistry* registry_;
  const BindingTypeKey& contextKey_;
  ContextCallable callable_;
};

}  // namespace Vell
