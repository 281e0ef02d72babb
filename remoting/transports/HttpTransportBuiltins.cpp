// The functions only HTTP serves: the API documents (Swagger 1.2, Swagger 2.0, OpenAPI
// 3.0.0) and the routes that follow an asynchronous operation with status codes and
// "location" headers.
#include <algorithm>

#include "base/StringPrintf.h"
#include "remoting/RemotingApiDocs.h"
#include "remoting/RemotingServer.h"
#include "remoting/transports/HttpTransport.h"

namespace Vell {

namespace {

// The server's functions in name order and their entries in the same order: the
// documents come out the same on every request.
struct DocumentInputs {
  RemotingApiDocs::Functions functions;
  RemotingApiDocs::Entries entries;
  RemotingApiDocs::Types types;
};

// Builds the snapshot anew for each document, so a function registered since the last request
// shows up in the next one. The lists hold pointers to entries kept elsewhere: use them within the
// request and do not store them.
DocumentInputs GatherInputs(RemotingServer& server, const RemotingTransport& transport) {
  DocumentInputs inputs;
  for (const auto& [name, function] : server.CopyFunctions()) inputs.functions.push_back(function);
  std::sort(inputs.functions.begin(), inputs.functions.end(),
            [](const BindingFunctionEntry* a, const BindingFunctionEntry* b) { return a->name < b->name; });
  const RemotingServer::FunctionEntryPointers entries = server.CopyFunctionEntries();
  // Walking the sorted functions, not the entry map, gives the entries the same name order. A
  // function without an entry is skipped, so entries can be shorter than functions; do not pair
  // the two lists by index.
  for (const BindingFunctionEntry* function : inputs.functions) {
    auto found = entries.find(function);
    if (found != entries.end()) inputs.entries.push_back(found->second);
  }
  inputs.types = transport.ListTypes();
  std::sort(inputs.types.begin(), inputs.types.end(),
            [](const BindingTypeEntry* a, const BindingTypeEntry* b) { return a->name < b->name; });
  return inputs;
}

// True for the three end states. Any other value counts as still running, so AsyncDelete cancels
// such an operation instead of removing it.
bool Finished(uint32_t state) { return state == kAsyncCancelled || state == kAsyncSucceeded || state == kAsyncFailed; }

}  // namespace

// Both paths are put in front of the relative URLs as they are and so need their final "/": base
// path "/rpc/" gives "/rpc/async/v1/result/{asyncToken}". An empty docsPath leaves out the
// document routes; the asynchronous ones are registered either way.
void HttpTransport::RegisterHttpBuiltins(RemotingServer& server, const std::string& basePath,
                                         const std::string& docsPath, const std::string& prefix) {
  const BindingTypeKey* http = &HttpRequest::TypeKey();
  auto named = [&prefix](const char* name) { return prefix + name; };
  // The cast is unchecked. It relies on these functions being served over HTTP only, so the http
  // key has to go with each registration below.
  auto on = [](RemotingTransport& transport) -> HttpTransport& { return static_cast<HttpTransport&>(transport); };
  if (!docsPath.empty()) {
    struct Document {
      const char* name;
      const char* url;
      const char* description;
      RemotingResult (HttpTransport::*body)();
    };
    static const Document kDocuments[] = {
        {"ApiDocsV1", "v1/api-docs", "Retrieves the API documentation resource listing", &HttpTransport::ApiDocsV1},
        {"ApiDocsV2", "v2/swagger.json", "Retrieves the API documentation", &HttpTransport::ApiDocsV2},
        {"ApiDocsV3", "v3/openapi.json", "Retrieves the API documentation", &HttpTransport::ApiDocsV3},
    };
    for (const Document& document : kDocuments) {
      auto body = document.body;
      // The strings behind the c_str() calls are temporaries that live until the end of this whole
      // statement; splitting the chain into several statements would leave dangling pointers.
      server
          .RegisterBuiltin<RemotingBuiltinNoArgs>(
              named(document.name).c_str(),
              [on, body](RemotingTransport& transport) { return (on(transport).*body)(); }, http)
          .Description(document.description)
          .Tags("$builtin", "http")
          .HttpMethod(kHttpGet)
          .Url((docsPath + document.url).c_str())
          .ThreadSafe();
      // Swagger 1.2 splits its documentation into a listing and one declaration per API, so the
      // listing brings a second route with it. The "{api}" in its URL has to match the argument's
      // name.
      if (document.body == &HttpTransport::ApiDocsV1) {
        server
            .RegisterBuiltin<RemotingBuiltinString>(
                named("ApiDeclarationV1").c_str(),
                [on](RemotingTransport& transport, const std::string& api) {
                  return on(transport).ApiDeclarationV1(api);
                },
                http)
            .Argument("api", "API to get a declaration for")
            .Description("Retrieves the API declaration for a supported API")
            .Tags("$builtin", "http")
            .HttpMethod(kHttpGet)
            .Url((docsPath + "v1/api-docs/{api}").c_str())
            .ThreadSafe();
      }
    }
  }
  struct AsyncRoute {
    const char* name;
    uint32_t method;
    const char* url;
    const char* argument;
    const char* description;
    RemotingResult (HttpTransport::*body)(uint32_t);
  };
  // Status and delete share one URL and differ in the HTTP method alone, so a change to one URL
  // has to be made to the other too.
  static const AsyncRoute kAsyncRoutes[] = {
      {"AsyncStatus", kHttpGet, "async/v1/status/{asyncToken}", "ID of the asynchronous operation to check",
       "Retrieves details on the current state of an asynchronous operation.", &HttpTransport::AsyncStatus},
      {"AsyncDelete", kHttpDelete, "async/v1/status/{asyncToken}", "ID of the asynchronous operation to remove",
       "Cancels the asynchronous operation or removes its completion status.", &HttpTransport::AsyncDelete},
      {"AsyncResult", kHttpGet, "async/v1/result/{asyncToken}", "ID of the asynchronous operation to check",
       "Retrieves the result of a completed asynchronous operation.", &HttpTransport::AsyncResult},
  };
  for (const AsyncRoute& route : kAsyncRoutes) {
    auto body = route.body;
    server
        .RegisterBuiltin<RemotingBuiltinAsyncToken>(
            named(route.name).c_str(),
            [on, body](RemotingTransport& transport, uint32_t token) { return (on(transport).*body)(token); }, http)
        .Argument("asyncToken", route.argument)
        .Description(route.description)
        .Tags("$builtin", "http", "async")
        .HttpMethod(route.method)
        .Url((basePath + route.url).c_str())
        .ThreadSafe();
  }
}

RemotingResult HttpTransport::ApiDocsV1() {
  RemotingResult result;
  const DocumentInputs inputs = GatherInputs(*GetServer(), *this);
  // The listing gets no types; those are written by ApiDeclarationV1, one API at a time.
  RemotingApiDocs::WriteSwagger12Listing(result, inputs.functions, inputs.entries, GetServer()->GetApiInfo());
  return result;
}

RemotingResult HttpTransport::ApiDeclarationV1(const std::string& api) {
  RemotingResult result;
  const DocumentInputs inputs = GatherInputs(*GetServer(), *this);
  RemotingApiDocs::WriteSwagger12Declaration(result, api, inputs.functions, inputs.entries, inputs.types,
                                             GetServer()->GetApiInfo());
  return result;
}

RemotingResult HttpTransport::ApiDocsV2() {
  RemotingResult result;
  const DocumentInputs inputs = GatherInputs(*GetServer(), *this);
  RemotingApiDocs::WriteSwagger2(result, inputs.functions, inputs.entries, inputs.types, GetServer()->GetApiInfo());
  return result;
}

RemotingResult HttpTransport::ApiDocsV3() {
  RemotingResult result;
  const DocumentInputs inputs = GatherInputs(*GetServer(), *this);
  RemotingApiDocs::WriteOpenApi3(result, inputs.functions, inputs.entries, inputs.types, GetServer()->GetApiInfo());
  return result;
}

namespace {

// kind is the format string itself: %1 is the service URL, %2 the base path, %3 the token. It
// already has a "/" after %1, so the base path's leading one is cut. With "/rpc/" and token 7 the
// result kind gives the service URL followed by "/rpc/async/v1/result/7".
std::string AsyncLocation(const RemotingServer& server, const std::string& basePath, const char* kind, uint32_t token) {
  const std::string base = !basePath.empty() && basePath[0] == '/' ? basePath.substr(1) : basePath;
  return StringPrintf(kind, server.GetApiInfo().serviceUrl, base, token);
}

}  // namespace

RemotingResult HttpTransport::AsyncStatus(uint32_t token) {
  RemotingResult result = GetAsyncStatus(token);
  // A token without a status gets 404 and no location, as there is no result to point to.
  if (!result.Succeeded()) {
    result.Http().status = 404;
    return result;
  }
  BindingAsyncOperationRef operation = GetServer()->FindOwnedAsyncOperation(token);
  // 303 sends the client on to the result, but only once there is an outcome to fetch. The
  // location header is set in both cases, so a client that is still polling already learns where
  // the result will be.
  if (operation && Finished(operation->State())) result.Http().status = 303;
  result.Http().headers["location"] =
      AsyncLocation(*GetServer(), Settings().basePath, "%1/%2async/v1/result/%3", token);
  return result;
}

// One route, two effects: an operation that has ended is removed, one still running is cancelled.
// The first sets no status and leaves the choice to WriteResultResponse; the second answers 202,
// because the request is accepted but the operation may not have stopped yet.
RemotingResult HttpTransport::AsyncDelete(uint32_t token) {
  RemotingResult result;
  BindingAsyncOperationRef operation = GetServer()->FindOwnedAsyncOperation(token);
  if (!operation) {
    result.Http().status = 404;
  } else if (Finished(operation->State())) {
    GetServer()->RemoveAsyncOperation(token);
  } else {
    GetServer()->CancelAsyncOperation(token);
    result.Http().status = 202;
  }
  return result;
}

RemotingResult HttpTransport::AsyncResult(uint32_t token) {
  RemotingResult result;
  BindingAsyncOperationRef operation = GetServer()->FindOwnedAsyncOperation(token);
  if (!operation) {
    result.Http().status = 404;
    return result;
  }
  // Read once, so that all the branches below judge the same state even if the operation moves on
  // meanwhile.
  const uint32_t state = operation->State();
  if (state == kAsyncSucceeded || state == kAsyncFailed) {
    // A failed operation takes this path too: its stored result carries its own error to the
    // client.
    result = operation->Result();
  } else if (state == kAsyncCancelled) {
    result.SetError("The asynchronous operation was cancelled.");
  } else {
    // The counterpart of AsyncStatus: too early a request is sent back to the status route with
    // 303. SendValue keeps that status and the location when it rebuilds the failed result as an
    // error reply.
    result.SetError("The asynchronous operation is still in progress.");
    result.Http().headers["location"] =
        AsyncLocation(*GetServer(), Settings().basePath, "%1/%2async/v1/status/%3", token);
    result.Http().status = 303;
  }
  return result;
}

}  // namespace Vell
