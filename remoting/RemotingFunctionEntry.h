// The remoting side of a registered function: its RemotingFunctionEntry (the handler that
// invokes it, its HTTP route, its access requirements and where each argument travels
// in an HTTP request), the RemotingFunctionHandler base of the handlers, and the
// RemotingFunctionBuilder that registration hands back.
//
// The server's function-entry map owns every entry (remoting/RemotingServer.h); an entry
// owns its handler. Entries are written by the registering thread before the function is
// first called and are read-only afterwards. A builder is a small value used by one
// thread; it owns nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "binding/BindingBuilders.h"
#include "binding/BindingRegistryEntries.h"

namespace Vell {

class BindingResult;
class RemotingResult;
class RemotingServer;
struct RemotingFunctionEntry;
struct RemotingTransportRequest;

enum RemotingArgumentLocation : uint32_t {
  kArgumentNotDeclared = 0,
  kArgumentInQuery = 1,
  kArgumentInPath = 2,
  kArgumentInForm = 3,
  kArgumentInHeader = 4,
  kArgumentInBody = 5,
};

// Invokes one registered function for the server; one subclass per native signature
// (remoting/RemotingFunctionHandlers.h) holds a copy of the callable.
class RemotingFunctionHandler {
 public:
  RemotingFunctionHandler(RemotingFunctionEntry* entry, RemotingServer* server) : entry_(entry), server_(server) {}
  virtual ~RemotingFunctionHandler() = default;
  RemotingFunctionHandler(const RemotingFunctionHandler&) = delete;
  RemotingFunctionHandler& operator=(const RemotingFunctionHandler&) = delete;

  // As BindingHandlerBase::DecodeArguments.
  virtual void* DecodeArguments(BindingResult& errors, const BindingProperty* values, uint32_t context) = 0;
  // Calls the native code and fills `result`. `context` is the request context of the
  // call when it is of the type ContextTypeKey names, else null.
  virtual void Invoke(RemotingResult& result, RemotingTransportRequest* context, void* arguments,
                      uint32_t connectionId) = 0;
  virtual void FreeArguments(void* arguments) = 0;
  virtual const void* Callable() const = 0;
  // The type of request context the callable accepts.
  virtual const BindingTypeKey& ContextTypeKey() const = 0;

  RemotingFunctionEntry* Entry() const { return entry_; }
  RemotingServer* Server() const { return server_; }
  // The name of argument `index` of the function; "" without an entry.
  const char* ArgumentName(uint32_t index) const;
  const BindingTypeEntry* ArgumentTypeEntry(uint32_t index) const;
  const BindingTypeEntry* ReturnTypeEntry() const;

 private:
  RemotingFunctionEntry* entry_;
  RemotingServer* server_;
};

struct RemotingFunctionEntry {
  explicit RemotingFunctionEntry(BindingFunctionEntry* bindingFunction) : function(bindingFunction) {}

  BindingFunctionEntry* function;  // the registry's record; not owned
  std::unique_ptr<RemotingFunctionHandler> handler;
  std::string urlTemplate;  // empty: routed under the function's name
  uint32_t httpMethod = 0;  // HttpMethodCode; 0 accepts any method
  std::string methodName;   // for kHttpOtherMethod only
  // The server's security defaults at creation; an entry made before the server had
  // options takes the options' defaults when a call is authorized instead.
  uint8_t minimumPrivilege = 0;
  // Alternatives of names a caller must all hold; empty: no requirement.
  std::vector<std::vector<std::string>> authorization;
  uint8_t securityDefaultsCopied = 0;
  std::vector<uint32_t> argumentLocations;  // RemotingArgumentLocation by argument index
  uint8_t streamedBody = 0;
  // Run by the server's loop thread rather than handed to the request callback.
  uint8_t runsOnLoop = 0;
};

// The builder of a function registered with a server. On a failed builder (the name was
// registered before) every operation does nothing but advance the argument index.
class RemotingFunctionBuilder {
 public:
  RemotingFunctionBuilder(BindingFunctionBuilder&& binding, RemotingFunctionEntry* entry);

  RemotingFunctionBuilder& Argument(const char* name, const char* description,
                                    uint32_t location = kArgumentNotDeclared,
                                    const BindingTypeRef* declaredType = nullptr,
                                    const std::map<std::string, BindingProperty>* extra = nullptr);
  RemotingFunctionBuilder& PathArgument(const char* name, const char* description,
                                        const BindingTypeRef* declaredType = nullptr);
  RemotingFunctionBuilder& BodyArgument(const char* name, const char* description,
                                        const BindingTypeRef* declaredType = nullptr);
  RemotingFunctionBuilder& Description(const char* text);
  RemotingFunctionBuilder& Help(const char* text);
  RemotingFunctionBuilder& Tags(const char* first, const char* second = nullptr, const char* third = nullptr,
                                const char* fourth = nullptr);
  RemotingFunctionBuilder& ThreadSafe();
  // Sets the method and forgets a method name.
  RemotingFunctionBuilder& HttpMethod(uint32_t code);
  // Stores the URL template without one trailing "/" (the template "/" stays as it is).
  RemotingFunctionBuilder& Url(const char* urlTemplate);

  bool Failed() const { return binding_.Failed(); }
  BindingFunctionEntry* Function() const { return binding_.Entry(); }
  RemotingFunctionEntry* Entry() const { return entry_; }
  uint32_t ArgumentIndex() const { return binding_.ArgumentIndex(); }

 private:
  bool Active() const { return !binding_.Failed() && entry_ != nullptr; }

  BindingFunctionBuilder binding_;
  RemotingFunctionEntry* entry_;
};

}  // namespace Vell
