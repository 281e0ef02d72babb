// RemotingServer: the local API server that serves the functions, types and events of
// its BindingRegistry to other processes.
//
// Besides the registry it keeps, for every function registered through it, a
// RemotingFunctionEntry (remoting/RemotingFunctionEntry.h) with the handler that invokes
// the function for a remote call, its HTTP route and its access requirements. The server
// owns the entries; each lives until its function leaves the registry (unregistered or
// cleared) or the server is destroyed. Functions are registered by name
// (RegisterFunction) or as HTTP routes named after their method and URL template
// (RegisterRoute); both are first-wins like every registration.
//
// Thread-safety: registration and lookups may come from any thread; the function-entry
// map and its version are guarded by the function mutex, which is never held while a
// handler runs. InvokeFunction runs on whichever thread executes the call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "binding/BindingRegistry.h"
#include "remoting/HttpMethod.h"
#include "remoting/RemotingFunctionEntry.h"
#include "remoting/RemotingFunctionHandlers.h"
#include "remoting/RemotingResult.h"

namespace Vell {

// Hashes a function entry by the FNV-1a of its address.
struct RemotingFunctionKeyHash {
  size_t operator()(const BindingFunctionEntry* function) const;
};

class RemotingServer : public BindingRegistry {
 public:
  using FunctionEntryMap =
      std::unordered_map<const BindingFunctionEntry*, std::unique_ptr<RemotingFunctionEntry>, RemotingFunctionKeyHash>;

  // The request-context type of handlers that accept the context of any transport.
  static constexpr uint32_t kGenericContextTypeId = 0x89462EBF;

  RemotingServer();
  ~RemotingServer() override;

  // The function name of a route: the method's name capitalised ("Get") and the URL
  // template, with "{" read as "By", the punctuation "!+-./_" dropped and the letter after
  // each of them upper-cased: GET "async/v1/status/{asyncToken}" gives
  // GetAsyncV1StatusByAsyncToken.
  static std::string MakeRouteKey(uint32_t method, const char* url);

  // Null when the function has no remoting entry.
  RemotingFunctionEntry* FindFunctionEntry(const BindingFunctionEntry* function) const;
  // A new entry for a function that has none: routed under its name, any method, no
  // access requirements, one location slot per argument record; its handler is left to
  // the caller. Changes the function-entry version.
  RemotingFunctionEntry* CreateFunctionEntry(BindingFunctionEntry* function);
  // Changes with every created entry and every MarkFunctionsChanged; transports rebuild
  // what they derived from the entries when it differs from the version they saw.
  uint32_t FunctionEntryVersion() const;
  void MarkFunctionsChanged() override;

  // Registers the callable with the registry and with a remoting handler of its own (each
  // holds a copy). A taken name gives a failed builder and drops the callable.
  template <typename Sig>
  RemotingFunctionBuilder RegisterFunction(const char* name, std::function<Sig> callable);
  // RegisterFunction under MakeRouteKey(kMethod, url), then Url(url) and HttpMethod(kMethod).
  template <uint32_t kMethod, typename Sig>
  RemotingFunctionBuilder RegisterRoute(const char* url, std::function<Sig> callable);

  // Runs a decoded call: through the function's remoting handler when it has one (which
  // gets `context` only when it accepts `contextType` or any context), else through the
  // registry's handler, whose result becomes the value part.
  RemotingResult InvokeFunction(BindingFunctionEntry* function, RemotingTransportRequest* context,
                                uint32_t contextType, void* arguments, uint32_t connectionId);

 protected:
  // A function the registry unregisters or clears takes its remoting entry along, so
  // that a later function made at the same address never finds a handler of another
  // signature.
  void FunctionEntryRemoved(const BindingFunctionEntry* function) override;

 private:
  mutable std::mutex functionMutex_;  // guards the two below
  FunctionEntryMap functionEntries_;
  uint32_t functionEntryVersion_ = 0;
};

template <typename Sig>
RemotingFunctionBuilder RemotingServer::RegisterFunction(const char* name, std::function<Sig> callable) {
  BindingFunctionBuilder binding = BindingRegistry::RegisterFunction<Sig>(name, callable, false);
  RemotingFunctionEntry* entry = FindFunctionEntry(binding.Entry());
  // A failed registration leaves the function as its first registration made it.
  if (entry == nullptr && !binding.Failed()) {
    entry = CreateFunctionEntry(binding.Entry());
    entry->handler = std::make_unique<RemotingHandler<Sig>>(entry, this, this, std::move(callable));
  }
  return RemotingFunctionBuilder(std::move(binding), entry);
}

template <uint32_t kMethod, typename Sig>
RemotingFunctionBuilder RemotingServer::RegisterRoute(const char* url, std::function<Sig> callable) {
  const std::string name = MakeRouteKey(kMethod, url);
  RemotingFunctionBuilder builder = RegisterFunction<Sig>(name.c_str(), std::move(callable));
  builder.Url(url).HttpMethod(kMethod);
  return builder;
}

}  // namespace Vell
