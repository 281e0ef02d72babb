// Typed remote calls: a native argument is encoded with the types registered in a
// registry, sent through a call function, and the reply is bound into a native result.
//
// The call function has the shape of a remoting client's call entry:
//   MaybeType<Failure, BindingProperty>(uint32_t httpMethod, const char* route,
//                                       const BindingProperty& arguments)
// and receives, for a call with an argument, a collection whose element 3 is the encoded
// argument (elements 0 to 2 empty), or an empty value for a call without one. Every
// failure (an argument that does not encode, a failed call, a reply that does not bind)
// comes back as a Failure holding the corresponding message.
//
// Free function templates; the registry's types must not change during a call.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "base/Failure.h"
#include "base/MaybeType.h"
#include "binding/BindingTypedRegistration.h"

namespace Vell::Binding {

inline Failure FailureFromMessage(const std::string& message) {
  Failure failure;
  failure.SetMessage(message);
  return failure;
}

template <typename A>
MaybeType<Failure, BindingProperty> EncodeCallArgument(BindingRegistry* registry, const A& argument) {
  BindingResult encoded;
  BindingNativeTraits<A>::Encode(encoded, argument, nullptr, registry);
  if (!encoded.Succeeded()) return FailureFromMessage(encoded.GetError());
  BindingProperty arguments;
  arguments[3].MoveFrom(encoded);
  return arguments;
}

// Binds a reply into a default-made T, named "<result>" in messages.
template <typename T>
MaybeType<Failure, T> BindCallReply(BindingRegistry* registry, const BindingProperty& reply) {
  BindingResult result;
  T native{};
  BindingNativeTraits<T>::Decode(result, native, reply, "<result>", nullptr, registry, 0);
  if (!result.Succeeded()) return FailureFromMessage(result.GetError());
  return native;
}

template <typename T>
MaybeType<Failure, T> BindCallOutcome(MaybeType<Failure, BindingProperty> reply, BindingRegistry* registry) {
  if (reply.Failed()) return reply.TakeFailure();
  if constexpr (std::is_void_v<T>) {
    return Ok();
  } else {
    return BindCallReply<T>(registry, reply.GetValue());
  }
}

// A call without an argument; T void keeps only whether the call succeeded.
template <typename T, typename CallFunction>
MaybeType<Failure, T> CallAndBindResult(CallFunction&& call, BindingRegistry* registry, uint32_t httpMethod,
                                        const char* route) {
  return BindCallOutcome<T>(call(httpMethod, route, BindingProperty()), registry);
}

template <typename T, typename CallFunction, typename A>
MaybeType<Failure, T> CallAndBindResult(CallFunction&& call, BindingRegistry* registry, uint32_t httpMethod,
                                        const char* route, const A& argument) {
  MaybeType<Failure, BindingProperty> arguments = EncodeCallArgument(registry, argument);
  if (arguments.Failed()) return arguments.TakeFailure();
  return BindCallOutcome<T>(call(httpMethod, route, arguments.GetValue()), registry);
}

}  // namespace Vell::Binding
