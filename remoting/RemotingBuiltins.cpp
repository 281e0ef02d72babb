// The functions every remoting server offers besides the application's (Help,
// Subscribe, Unsubscribe, Cancel, AsyncStatus, AsyncResult, AsyncDelete, Exit), their
// registration forms, and the transport operations that are their bodies, with the
// self-description that Help answers.
#include <algorithm>

#include "base/StringPrintf.h"
#include "binding/BindingBuiltinTypes.h"
#include "binding/BindingConverter.h"
#include "binding/BindingTypedRegistration.h"
#include "remoting/RemotingDescription.h"
#include "remoting/RemotingFunctionHandlers.h"
#include "remoting/RemotingSerializedFormat.h"
#include "remoting/RemotingServer.h"
#include "remoting/RemotingTransport.h"

namespace Vell {

namespace {

constexpr char kUnavailable[] = "This function in unavailable from this transport";
// Used both for a token that does not exist and for one that belongs to another caller, so a
// client cannot tell the two cases apart.
constexpr char kUnknownOperation[] = "Unknown asynchronous operation.";

// The reply for a call that arrived without a transport. The registered adapters return it before
// calling their body, because the body takes the transport by reference and so needs one to exist.
RemotingResult Unavailable() {
  RemotingResult result;
  result.SetError(kUnavailable);
  result.Http().status = 404;
  return result;
}

// Folds two cases into one null: no request context at all, and a context whose origin carries no
// transport. Callers need a single check.
RemotingTransport* TransportOf(RemotingTransportRequest* context) {
  return context == nullptr ? nullptr : context->origin.transport;
}

// Folds only the letters A to Z and does not depend on the locale; other bytes must match exactly.
// The size test comes first because std::equal reads as many characters from b as a has.
bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

template <typename Map>
auto FindIgnoringCase(const Map& map, const std::string& name) -> typename Map::mapped_type {
  // A linear scan, since the map's own lookup works on exact keys. If two keys differ only in
  // case, the first in the map's order wins. The mapped type must be a pointer, as a miss returns
  // null, and the returned pointer does not refer into the map.
  for (const auto& [key, entry] : map) {
    if (EqualsIgnoringCase(key, name)) return entry;
  }
  return nullptr;
}

// An optional enumeration argument: null when absent, else its value; a value that is
// not one of the enumeration's fails the result.
const uint32_t* OptionalEnum(RemotingResult& result, uint32_t& storage, const BindingProperty& value, const char* name,
                             const BindingTypeEntry* type) {
  // Null has two meanings here: the argument was absent, with `result` untouched, or its
  // conversion failed, with the error in `result`. Callers must therefore test result.Succeeded()
  // before reading null as "not given".
  if (value.IsEmpty()) return nullptr;
  BindingResult converted;
  const int32_t number = BindingConverter::ToEnum(converted, value, name, type);
  if (!converted.Succeeded()) {
    result = converted;
    return nullptr;
  }
  // The returned pointer aims at the caller's variable, so it is valid only as long as that
  // variable. The adapters below keep it on the stack for one call, and a body must not store it.
  storage = static_cast<uint32_t>(number);
  return &storage;
}

}  // namespace

// ---- Registration forms ----

const BindingTypeKey& RemotingServer::GenericContextTypeKey() {
  static const BindingTypeKey key(kGenericContextTypeId);
  return key;
}

// Form selects one adapter at compile time. Each adapter takes the request context as its first
// parameter, resolves the transport from it, turns raw arguments into what the callable expects
// and passes both on. The callable is captured by copy because the adapter runs long after this
// method has returned.
template <typename Form>
RemotingFunctionBuilder RemotingServer::RegisterBuiltin(const char* name, typename Form::Callable callable,
                                                        const BindingTypeKey* contextKey) {
  // Without a key of its own, a built-in is registered for the generic context type.
  const BindingTypeKey& key = contextKey != nullptr ? *contextKey : GenericContextTypeKey();
  using Signature = typename Form::Signature;
  if constexpr (std::is_same_v<Form, RemotingBuiltinNoArgs>) {
    return RegisterContextFunction<Signature>(name, key, [callable](RemotingTransportRequest* context) {
      RemotingTransport* transport = TransportOf(context);
      return transport == nullptr ? Unavailable() : callable(*transport);
    });
  } else if constexpr (std::is_same_v<Form, RemotingBuiltinString>) {
    return RegisterContextFunction<Signature>(
        name, key, [callable](RemotingTransportRequest* context, const std::string& text) {
          RemotingTransport* transport = TransportOf(context);
          return transport == nullptr ? Unavailable() : callable(*transport, text);
        });
  } else if constexpr (std::is_same_v<Form, RemotingBuiltinAsyncToken>) {
    return RegisterContextFunction<Signature>(name, key, [callable](RemotingTransportRequest* context, uint32_t token) {
      RemotingTransport* transport = TransportOf(context);
      return transport == nullptr ? Unavailable() : callable(*transport, token);
    });
  } else if constexpr (std::is_same_v<Form, RemotingBuiltinSubscribe>) {
    // The type must be registered before the function, as its entry is used twice: captured by the
    // adapter to convert the argument, and set as the declared argument type further down.
    const BindingTypeEntry* formats = RegisterSerializedFormatType(*this);
    RemotingFunctionBuilder builder = RegisterContextFunction<Signature>(
        name, key,
        [callable, formats](RemotingTransportRequest* context, const std::string& eventName,
                            const BindingProperty& format) {
          RemotingTransport* transport = TransportOf(context);
          if (transport == nullptr) return Unavailable();
          RemotingResult result;
          uint32_t storage = 0;
          // The format arrives as a property rather than a number so that a missing argument
          // differs from the value 0: missing gives a null `chosen`, 0 gives a pointer to 0. A
          // value that fails to convert returns the error and the callable is not run.
          const uint32_t* chosen = OptionalEnum(result, storage, format, "format", formats);
          return result.Succeeded() ? callable(*transport, eventName, chosen) : result;
        });
    // The signature only says that the argument is a property, so its real type, the enumeration,
    // is declared here. Indexes start at 0 after the context parameter: eventName is 0 and format
    // is 1.
    if (!builder.Failed()) {
      builder.Function()->SetArgumentType(1, {Binding::kNativeEnum, Binding::kNativeNone, formats}, true);
    }
    return builder;
  } else {
    // This last branch would take any form not handled above. The assertion makes a new form
    // without its own branch a compile error instead of registering it with Help's adapter.
    static_assert(std::is_same_v<Form, RemotingBuiltinHelp>);
    // The enumerations have to exist before the lookup on the next line. RegisterBuiltinFunctions
    // also registers them before it gets here, so this call must tolerate being repeated.
    RemotingDescription::RegisterBuiltinEnums(*this);
    const BindingTypeEntry* formats = FindTypeById(BindingTypeKeyOf<RemotingHelpFormat>());
    RemotingFunctionBuilder builder = RegisterContextFunction<Signature>(
        name, key,
        [callable, formats](RemotingTransportRequest* context, const BindingProperty& target,
                            const BindingProperty& format) {
          RemotingTransport* transport = TransportOf(context);
          if (transport == nullptr) return Unavailable();
          RemotingResult result;
          uint32_t storage = 0;
          const uint32_t* chosen = OptionalEnum(result, storage, format, "format", formats);
          if (!result.Succeeded()) return result;
          std::string text;
          // The target is converted only when present, since an absent one has to reach the
          // callable as null and not as a conversion error.
          if (!target.IsEmpty()) {
            BindingResult converted;
            BindingConverter::ToStdString(converted, text, target, "target", nullptr, nullptr);
            if (!converted.Succeeded()) {
              result = converted;
              return result;
            }
          }
          // Both pointers refer to locals of this adapter, so they end with the call.
          return callable(*transport, target.IsEmpty() ? nullptr : &text, chosen);
        });
    if (!builder.Failed()) {
      builder.Function()->SetArgumentType(0, {Binding::kNativeString, Binding::kNativeNone, nullptr}, true);
      builder.Function()->SetArgumentType(1, {Binding::kNativeEnum, Binding::kNativeNone, formats}, true);
    }
    return builder;
  }
}

// The template's body is in this source file, so other source files can link only against the
// forms instantiated here. A new form needs a line of its own in this list.
template RemotingFunctionBuilder RemotingServer::RegisterBuiltin<RemotingBuiltinNoArgs>(const char*,
                                                                                        RemotingBuiltinNoArgs::Callable,
                                                                                        const BindingTypeKey*);
template RemotingFunctionBuilder RemotingServer::RegisterBuiltin<RemotingBuiltinString>(const char*,
                                                                                        RemotingBuiltinString::Callable,
                                                                                        const BindingTypeKey*);
template RemotingFunctionBuilder RemotingServer::RegisterBuiltin<RemotingBuiltinAsyncToken>(
    const char*, RemotingBuiltinAsyncToken::Callable, const BindingTypeKey*);
template RemotingFunctionBuilder RemotingServer::RegisterBuiltin<RemotingBuiltinSubscribe>(
    const char*, RemotingBuiltinSubscribe::Callable, const BindingTypeKey*);
template RemotingFunctionBuilder RemotingServer::RegisterBuiltin<RemotingBuiltinHelp>(const char*,
                                                                                      RemotingBuiltinHelp::Callable,
                                                                                      const BindingTypeKey*);

void RemotingServer::RegisterBuiltinFunctions() {
  RemotingDescription::RegisterBuiltinEnums(*this);
  // Sets the mark that RunsOnLoop reads. A failed registration is skipped, as it may have no entry
  // to mark. Help, Subscribe, Unsubscribe and Exit get the mark; the token functions registered in
  // the loop below do not.
  auto onLoop = [](RemotingFunctionBuilder& builder) {
    if (builder.Entry() != nullptr && !builder.Failed()) builder.Entry()->runsOnLoop = 1;
  };

  RemotingFunctionBuilder help = RegisterBuiltin<RemotingBuiltinHelp>(
      "Help", [](RemotingTransport& transport, const std::string* target, const uint32_t* format) {
        return transport.Help(target, format);
      });
  help.Argument("target", "Name of the function or type to describe")
      .Argument("format", "Format for returned information")
      .Description("Returns information on available functions and types")
      .Help(
          "With no arguments, returns a list of all available functions and types along with a short description. "
          "If a function or type is specified, returns detailed information about it.")
      .Tags("$builtin")
      .ThreadSafe();
  onLoop(help);

  RemotingFunctionBuilder subscribe = RegisterBuiltin<RemotingBuiltinSubscribe>(
      "Subscribe", [](RemotingTransport& transport, const std::string& eventName, const uint32_t* format) {
        return transport.SubscribeBuiltin(eventName, format);
      });
  subscribe.Argument("eventName", "Name of the event to subscribe to")
      .Argument("format",
                "Desired format to receive events in. If unspecified, events will be sent in the active result "
                "format at the time.")
      .Description("Subscribes to a given event")
      .Tags("$builtin")
      .ThreadSafe();
  onLoop(subscribe);

  RemotingFunctionBuilder unsubscribe = RegisterBuiltin<RemotingBuiltinString>(
      "Unsubscribe", [](RemotingTransport& transport, const std::string& eventName) {
        return transport.UnsubscribeBuiltin(eventName);
      });
  unsubscribe.Argument("eventName", "Name of the event to unsubscribe from")
      .Description("Unsubscribes from a given event")
      .Tags("$builtin")
      .ThreadSafe();
  onLoop(unsubscribe);

  // The token functions differ only in their name, their texts and the transport method that does
  // the work, so one table and one loop register them all.
  struct TokenBuiltin {
    const char* name;
    const char* argument;
    const char* description;
    RemotingResult (RemotingTransport::*body)(uint32_t);
  };
  static const TokenBuiltin kTokenBuiltins[] = {
      {"Cancel", "Operation to cancel", "Attempts to cancel an asynchronous operation",
       &RemotingTransport::CancelAsync},
      {"AsyncStatus", "ID of the asynchronous operation to check",
       "Retrieves details on the current state of an asynchronous operation.", &RemotingTransport::GetAsyncStatus},
      {"AsyncResult", "ID of the asynchronous operation to check",
       "Retrieves the result of a completed asynchronous operation.", &RemotingTransport::GetAsyncResult},
      {"AsyncDelete", "ID of the asynchronous operation to remove",
       "Cancels the asynchronous operation or removes its completion status.", &RemotingTransport::AsyncDelete},
  };
  for (const TokenBuiltin& builtin : kTokenBuiltins) {
    // Copies the member pointer so that the lambda holds just that value. The transport it is
    // applied to is the one of the call being handled, not one fixed at registration.
    auto body = builtin.body;
    RegisterBuiltin<RemotingBuiltinAsyncToken>(
        builtin.name, [body](RemotingTransport& transport, uint32_t token) { return (transport.*body)(token); })
        .Argument("asyncToken", builtin.argument)
        .Description(builtin.description)
        .Tags("$builtin", "async")
        .ThreadSafe();
  }

  RemotingFunctionBuilder exit = RegisterBuiltin<RemotingBuiltinNoArgs>(
      "Exit", [](RemotingTransport& transport) { return transport.ExitBuiltin(); });
  exit.Description("Closes the connection.").Tags("$builtin").ThreadSafe();
  onLoop(exit);
}

// An operation owned by someone else gives the same empty reference as an unknown token. Ownership
// is compared with the caller that is current at this moment, so this has to be called while the
// requester's own call is being handled.
BindingAsyncOperationRef RemotingServer::FindOwnedAsyncOperation(uint32_t token) const {
  BindingAsyncOperationRef operation = FindAsyncOperation(token);
  if (operation && operation->Owner() != BindingAsyncCaller::Current()) return {};
  return operation;
}

// Decides for the call as a whole: one marked function still to run in a batch is enough. For
// example, a batch of AsyncStatus and Help gives true while Help is pending, and false once Help
// is done or has failed.
bool RemotingServer::RunsOnLoop(const RemotingFunctionCall& call) {
  if (call.entry != nullptr && call.entry->runsOnLoop != 0) return true;
  for (const RemotingBatchEntry& entry : call.batch) {
    // Entries that are done or already carry an error do not count, so the answer for the same
    // batch can change as it progresses.
    if (entry.entry != nullptr && entry.entry->runsOnLoop != 0 && entry.done == 0 && entry.result.Succeeded()) {
      return true;
    }
  }
  return false;
}

// ---- Bodies ----

namespace {

// The caller's operation of that token; without one, `result` fails as for an unknown
// token.
BindingAsyncOperationRef OwnedOperation(RemotingServer& server, uint32_t token, RemotingResult& result) {
  BindingAsyncOperationRef operation = server.FindOwnedAsyncOperation(token);
  if (!operation) result.SetError(kUnknownOperation);
  return operation;
}

}  // namespace

// On a miss the error quotes the name as the client wrote it. On success `result` is left alone,
// so the caller can return it as its own success.
const BindingEventEntry* RemotingTransport::FindEventOrFail(const std::string& name, RemotingResult& result) const {
  const BindingEventEntry* event = FindEvent(name);
  if (event == nullptr) result.SetError(StringPrintf("Unknown event: %1", name));
  return event;
}

RemotingResult RemotingTransport::SubscribeBuiltin(const std::string& eventName, const uint32_t* format) {
  RemotingResult result;
  if (const BindingEventEntry* event = FindEventOrFail(eventName, result)) {
    // A missing format is passed as 0, so from here on it cannot be told from an explicit format
    // with the value 0.
    Subscribe(event, {0, format != nullptr ? *format : 0});
  }
  return result;
}

RemotingResult RemotingTransport::UnsubscribeBuiltin(const std::string& eventName) {
  RemotingResult result;
  // Only an unknown event name makes this fail. Whether the client was subscribed at all is not
  // reported back.
  if (const BindingEventEntry* event = FindEventOrFail(eventName, result)) Unsubscribe(event);
  return result;
}

// Succeeds whatever the token, unlike AsyncDelete, which fails for an unknown one. The ownership
// check keeps a client from cancelling another caller's operation, and in that case too the reply
// is a plain success.
RemotingResult RemotingTransport::CancelAsync(uint32_t token) {
  if (server_->FindOwnedAsyncOperation(token)) server_->CancelAsyncOperation(token);
  return RemotingResult();
}

RemotingResult RemotingTransport::GetAsyncStatus(uint32_t token) {
  RemotingResult result;
  BindingAsyncOperationRef operation = OwnedOperation(*server_, token, result);
  if (!operation) return result;
  result["asyncToken"] = token;
  // Stored with its enumeration type and not as a bare number, so the value keeps its link to the
  // names of BindingAsyncState.
  result["state"].SetEnum({static_cast<int32_t>(operation->State()), &BindingTypeKeyOf<BindingAsyncState>()});
  return result;
}

// Reading the result does not remove the operation here, so a client can ask again until it calls
// AsyncDelete.
RemotingResult RemotingTransport::GetAsyncResult(uint32_t token) {
  RemotingResult result;
  BindingAsyncOperationRef operation = OwnedOperation(*server_, token, result);
  if (!operation) return result;
  switch (operation->State()) {
    case kAsyncSucceeded:
    case kAsyncFailed:
      // Replaces the whole reply, so the error of a failed operation becomes the error of this
      // call. A client sees it just as if it had made the original call directly.
      result = operation->Result();
      break;
    case kAsyncCancelled:
      result.SetError("The asynchronous operation was cancelled.");
      break;
    // Every state not named above counts as still running. A new final state would need a case of
    // its own, or clients would keep waiting for it.
    default:
      result.SetError("The asynchronous operation is still in progress.");
      break;
  }
  return result;
}

RemotingResult RemotingTransport::AsyncDelete(uint32_t token) {
  RemotingResult result;
  BindingAsyncOperationRef operation = OwnedOperation(*server_, token, result);
  if (!operation) return result;
  // Read once, so that all three comparisons judge the same value even if the operation moves on
  // meanwhile.
  const uint32_t state = operation->State();
  if (state == kAsyncCancelled || state == kAsyncSucceeded || state == kAsyncFailed) {
    server_->RemoveAsyncOperation(token);
  } else {
    // An unfinished operation is only asked to cancel, and this branch does not remove it. If it
    // is still listed as cancelled afterwards, a second AsyncDelete with the same token takes the
    // branch above and removes it.
    server_->CancelAsyncOperation(token);
  }
  return result;
}

// Only raises a flag and reports success. Nothing is closed here; that is up to the code that
// reads exitRequested_.
RemotingResult RemotingTransport::ExitBuiltin() {
  exitRequested_ = true;
  return RemotingResult();
}

// ---- Self-description ----

const BindingEventEntry* RemotingTransport::FindEvent(const std::string& name) const {
  // The exact lookup can use the registry directly. The other case has to walk through all events,
  // and returns the first whose name matches apart from case.
  if (caseSensitive_) return server_->BindingRegistry::FindEvent(name);
  return FindIgnoringCase(server_->CopyEvents(), name);
}

const BindingTypeEntry* RemotingTransport::FindTypeNamed(const std::string& name) const {
  if (caseSensitive_) return server_->FindType(name);
  return FindIgnoringCase(server_->CopyTypes(), name);
}

std::vector<const BindingEventEntry*> RemotingTransport::ListEvents() const {
  std::vector<const BindingEventEntry*> events;
  for (const auto& [name, event] : server_->CopyEvents()) events.push_back(event);
  return events;
}

std::vector<const BindingTypeEntry*> RemotingTransport::ListTypes() const {
  std::vector<const BindingTypeEntry*> types;
  for (const auto& [name, type] : server_->CopyTypes()) types.push_back(type);
  return types;
}

RemotingResult RemotingTransport::Help(const std::string* target, const uint32_t* format) {
  RemotingResult result;
  // An empty target counts as no target. The default format depends on the branch: console for one
  // named item, brief for the full list.
  if (target != nullptr && !target->empty()) {
    Describe(result, *target, format != nullptr ? *format : kHelpFormatConsole);
  } else {
    ListFunctions(result, format != nullptr ? *format : kHelpFormatBrief);
  }
  return result;
}

void RemotingTransport::ListFunctions(RemotingResult& result, uint32_t format) {
  const std::vector<BindingFunctionEntry*>& list = GetFunctionList();
  // Copied because the element type gains a const and because DescribeAll takes the vector by
  // move, which must not empty the transport's own list.
  std::vector<const BindingFunctionEntry*> functions(list.begin(), list.end());
  const RemotingServer::FunctionEntryPointers entries = server_->CopyFunctionEntries();
  // Relies on the numeric order of the formats: values below kHelpFormatBrief are handed to the
  // server's own description methods, the rest to RemotingDescription. A new format must be
  // numbered on the correct side. Describe splits types and events in the same way.
  if (format < kHelpFormatBrief) {
    server_->DescribeApi(result, functions, ListTypes(), ListEvents(), format);
  } else {
    RemotingDescription::DescribeAll(result, std::move(functions), entries, ListTypes(), ListEvents(), format);
  }
}

// Looks for a function first, then a type, then an event, and stops at the first match. A type or
// event that shares its name with a function is therefore not reachable through Help by that name.
void RemotingTransport::Describe(RemotingResult& result, const std::string& name, uint32_t format) {
  if (BindingFunctionEntry* function = FindFunction(name)) {
    if (format == kHelpFormatBrief) {
      result[function->name] = function->description;
    } else if (format == kHelpFormatConsole) {
      RemotingDescription::DescribeFunction(result, *function, server_->FindFunctionEntry(function));
      // Adds to the node that DescribeFunction has just filled, so it has to come second. The key
      // is the registered name and not the text the client typed.
      result[function->name]["usage"] = RemotingDescription::Usage(*function);
    } else if (format < kHelpFormatBrief) {
      server_->DescribeFunction(result, function, format);
    }
    return;
  }
  if (const BindingTypeEntry* type = FindTypeNamed(name)) {
    if (format < kHelpFormatBrief) {
      server_->DescribeType(result, type, format);
    } else {
      RemotingDescription::DescribeType(result, *type, format);
    }
    return;
  }
  if (const BindingEventEntry* event = FindEvent(name)) {
    if (format < kHelpFormatBrief) {
      server_->DescribeEvent(result, event, format);
    } else {
      RemotingDescription::DescribeEvent(result, *event, format);
    }
    return;
  }
  // Reached only when all three lookups have missed, since each match returns above.
  result.SetError(StringPrintf("Unknown function, type or event '%1'.", name));
}

}  // namespace Vell
