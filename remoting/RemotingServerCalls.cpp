// RemotingServer's call dispatch (see remoting/RemotingServer.h): the parsed calls of a
// connection go to the request callback, or run on the loop when they are builtins of
// the loop; the completed calls come back through the completed-call queue and are
// written on their connections; JSON-RPC batches are checked and answered one entry per
// turn; and the function entries give every remoted function its handler.
//
// Ownership: a call belongs to the server from its parse until it is handed to the
// request callback, and again from ExecuteCall (or FailUnhandledCall) until its reply is
// written or it is dropped with its request context. The server owns the function
// entries; each entry's handler holds a copy of the application's callable.
//
// Threads and locks: ExecuteCall and RunCall run on any thread: RunCall runs the
// function there, and ExecuteCall then, like FailUnhandledCall, touches only the
// completed-call queue (completedMutex_) and the wake-up. HandOver,
// ProcessCompletedCalls, AdvanceBatches, WriteCompletedCall and DropCall run on the loop
// thread and change the connections without a lock. The request callback is taken, and
// its runs counted, under requestMutex_, then called with no lock held; a callback
// replaced while the loop is inside it gets its null call when the loop leaves it.
// functionMutex_ guards the function-entry map and its version; handlers run, and
// removed entries are freed, outside it.
#include <algorithm>
#include <memory>
#include <utility>

#include "base/StringUtils.h"
#include "logging/Log.h"
#include "remoting/HttpMethod.h"
#include "remoting/RemotingServer.h"

namespace Vell {
namespace {

constexpr uint64_t kFailureChannels = Log::Channel::DBG | Log::Channel::NET;

}  // namespace

size_t RemotingFunctionKeyHash::operator()(const BindingFunctionEntry* function) const {
  const auto address = reinterpret_cast<uintptr_t>(function);
  uint32_t hash = 0x811c9dc5u;
  for (size_t i = 0; i < 4; ++i) {
    hash ^= static_cast<uint8_t>(address >> (8 * i));
    hash *= 16777619u;
  }
  return hash;
}

const BindingTypeKey& RemotingContextTypeKey() {
  static const BindingTypeKey key(BindingRegistry::kContextTypeId);
  return key;
}

// ---- Handing calls over ----

void RemotingServer::SetRequestCallback(RequestCallback callback) {
  auto installed = callback ? std::make_shared<const RequestCallback>(std::move(callback)) : nullptr;
  std::shared_ptr<const RequestCallback> replaced;
  {
    MutexLock hold(requestMutex_);
    replaced = std::exchange(requestCallback_, std::move(installed));
    if (replaced != nullptr && requestCallbackRuns_ != 0) {
      // The loop is inside it: its null call must come after the call it is handling.
      retiredRequestCallbacks_.push_back(std::move(replaced));
      return;
    }
  }
  if (replaced != nullptr) (*replaced)(*this, nullptr);
}

void RemotingServer::HandOver(std::vector<RemotingFunctionCall*>& calls) {
  if (calls.empty()) return;
  std::shared_ptr<const RequestCallback> callback;
  {
    MutexLock hold(requestMutex_);
    callback = requestCallback_;
    if (callback != nullptr) ++requestCallbackRuns_;
  }
  for (RemotingFunctionCall* call : calls) {
    if (RunsOnLoop(*call)) {
      ExecuteCall(call);
    } else if (callback != nullptr) {
      (*callback)(*this, call);
    } else {
      Log::Write(Log::WARN, kFailureChannels,
                 "RemotingServer: Dropping request because no request callback has been installed yet.");
      FailUnhandledCall(call);
    }
  }
  if (callback == nullptr) return;
  std::vector<std::shared_ptr<const RequestCallback>> retired;
  {
    MutexLock hold(requestMutex_);
    if (--requestCallbackRuns_ == 0) retired.swap(retiredRequestCallbacks_);
  }
  for (const std::shared_ptr<const RequestCallback>& old : retired) (*old)(*this, nullptr);
}

void RemotingServer::ExecuteCall(RemotingFunctionCall* call) {
  RunCall(call);
  if (call == nullptr) return;
  {
    MutexLock hold(completedMutex_);
    completed_.push_back(call);
  }
  Wake();
}

void RemotingServer::FailUnhandledCall(RemotingFunctionCall* call) {
  static const char kNoHandler[] = "No handler for this request";
  if (call->function != nullptr && call->result.Succeeded()) {
    call->result.SetError(kNoHandler);
    call->result.Http().status = 503;
  }
  for (RemotingBatchEntry& entry : call->batch) {
    if (entry.result.Succeeded() && entry.done == 0) entry.result.SetError(kNoHandler);
  }
  {
    MutexLock hold(completedMutex_);
    completed_.push_back(call);
  }
  Wake();
}

void RemotingServer::ProcessCompletedCalls() {
  for (;;) {
    RemotingFunctionCall* call = nullptr;
    {
      MutexLock hold(completedMutex_);
      if (completed_.empty()) return;
      call = completed_.front();
      completed_.pop_front();
    }
    auto found = call->request == nullptr ? connectionsById_.end()
                                          : connectionsById_.find(call->request->origin.connectionId);
    if (found == connectionsById_.end() || found->second->transport == nullptr) {
      // The connection went away with the server's shutdown; nobody owns the request now.
      delete call->request;
      ReleaseCall(call);
      continue;
    }
    RemotingConnection& connection = *found->second;
    if (call->stepwise && connection.transport->IsInputOpen()) {
      // Answered one entry per turn; in flight until its reply is written.
      connection.batchesToAnswer.push_back(call);
      continue;
    }
    if (connection.callsInFlight > 0) --connection.callsInFlight;
    WriteCompletedCall(connection, call);
  }
}

void RemotingServer::WriteCompletedCall(RemotingConnection& connection, RemotingFunctionCall* call) {
  RemotingTransport* transport = connection.transport.get();
  if (!transport->IsInputOpen()) {
    DropCall(connection, call);
    return;
  }
  if (!transport->WriteCallResult(call)) {
    BeginClosing(connection);
  } else if (transport->ExitRequested()) {
    // Exit: its reply goes out, then the connection ends.
    DeliverInput(connection, nullptr, 0);
    transport->CloseInput();
  } else {
    DeliverInput(connection, nullptr, 0);
  }
}

void RemotingServer::DropCall(RemotingConnection& connection, RemotingFunctionCall* call) {
  if (connection.transport != nullptr) {
    connection.transport->DestroyRequest(call->request);
  } else {
    delete call->request;
  }
  ReleaseCall(call);
}

void RemotingServer::AdvanceBatches() {
  std::vector<RemotingConnection*> busy;
  for (auto& [handle, connection] : connections_) {
    if (!connection->batchesToCheck.empty() || !connection->batchesToAnswer.empty()) busy.push_back(connection.get());
  }
  // The transport that made a call checks and answers it: inside TLS, the inner one.
  auto makerOf = [](RemotingConnection& connection, const RemotingFunctionCall& call) {
    return call.request != nullptr && call.request->origin.transport != nullptr ? call.request->origin.transport
                                                                                : connection.transport.get();
  };
  for (RemotingConnection* connection : busy) {
    RemotingTransport* transport = connection->transport.get();
    if (!connection->batchesToCheck.empty()) {
      RemotingFunctionCall* call = connection->batchesToCheck.front();
      RemotingTransport* maker = makerOf(*connection, *call);
      if (!transport->IsInputOpen()) {
        connection->batchesToCheck.pop_front();
        if (connection->callsInFlight > 0) --connection->callsInFlight;
        DropCall(*connection, call);
      } else {
        const uint32_t index = call->batchChecked;
        const bool checked = maker->CheckNextBatchEntry(*call);
        // A builtin of the loop runs as it is checked: it cannot go to the application.
        RemotingBatchEntry* entry = index < call->batch.size() ? &call->batch[index] : nullptr;
        if (entry != nullptr && entry->result.Succeeded() && entry->entry != nullptr && entry->entry->runsOnLoop != 0) {
          BindingAsyncCaller caller(call->userName);
          RunBatchEntry(*call, *entry);
        }
        if (checked) {
          connection->batchesToCheck.pop_front();
          bool runnable = false;
          for (const RemotingBatchEntry& other : call->batch) {
            runnable = runnable || (other.done == 0 && other.function != nullptr && other.result.Succeeded());
          }
          if (runnable) {
            std::vector<RemotingFunctionCall*> one{call};
            HandOver(one);
          } else {
            ExecuteCall(call);  // nothing left to run: straight to its answer
          }
        }
      }
    }
    if (!connection->batchesToAnswer.empty()) {
      RemotingFunctionCall* call = connection->batchesToAnswer.front();
      if (!transport->IsInputOpen() || makerOf(*connection, *call)->AnswerNextBatchEntry(*call, MaxBatchReplySize())) {
        connection->batchesToAnswer.pop_front();
        if (connection->callsInFlight > 0) --connection->callsInFlight;
        WriteCompletedCall(*connection, call);
      }
    }
  }
}

void RemotingServer::RunCall(RemotingFunctionCall* call) {
  if (call == nullptr) return;
  // Asynchronous operations started by the call belong to its user.
  BindingAsyncCaller caller(call->userName);
  if (call->function != nullptr) {
    call->result = InvokeFunction(call->function, call->request, call->requestType, call->arguments,
                                  call->connectionId);
  }
  for (RemotingBatchEntry& entry : call->batch) {
    if (entry.result.Succeeded() && entry.function != nullptr && entry.done == 0) RunBatchEntry(*call, entry);
  }
}

void RemotingServer::RunBatchEntry(RemotingFunctionCall& call, RemotingBatchEntry& entry) {
  RemotingTransportRequest* request = call.request;
  std::string target = entry.function->name;
  if (request != nullptr) {
    std::swap(request->target, target);
    std::swap(request->values, entry.values);
  }
  RemotingResult outcome = InvokeFunction(entry.function, request, call.requestType, entry.arguments, call.connectionId);
  entry.result = static_cast<BindingResult&&>(outcome);
  if (request != nullptr) {
    std::swap(request->target, target);
    std::swap(request->values, entry.values);
  }
  entry.done = 1;
}

// ---- Function entries ----

std::string RemotingServer::MakeRouteKey(uint32_t method, const char* url) {
  // The method in lower case; the loop below capitalises its first letter like every
  // other word's.
  std::string text = Text::ToLower(HttpMethodName(method));
  if (!text.empty()) text += '/';
  text += url == nullptr ? "" : url;

  std::string key;
  bool capitalise = true;
  for (char c : text) {
    switch (c) {
      case '!':
      case '+':
      case '-':
      case '.':
      case '/':
      case '_':
        capitalise = true;
        break;
      case '{':
        key += "By";
        capitalise = true;
        break;
      case '}':
        break;
      default:
        if (capitalise && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        key += c;
        capitalise = false;
        break;
    }
  }
  return key;
}

RemotingFunctionEntry* RemotingServer::FindFunctionEntry(const BindingFunctionEntry* function) const {
  MutexLock hold(functionMutex_);
  auto found = functionEntries_.find(function);
  return found == functionEntries_.end() ? nullptr : found->second.get();
}

RemotingServer::FunctionEntryPointers RemotingServer::CopyFunctionEntries() const {
  FunctionEntryPointers copy;
  MutexLock hold(functionMutex_);
  for (const auto& [function, entry] : functionEntries_) copy.emplace(function, entry.get());
  return copy;
}

RemotingFunctionEntry* RemotingServer::CreateFunctionEntry(BindingFunctionEntry* function) {
  auto entry = std::make_unique<RemotingFunctionEntry>(function);
  entry->argumentLocations.assign(function->arguments.size(), kArgumentNotDeclared);
  if (const RemotingSecurityOptions* options = securityView_.load(std::memory_order_acquire)) {
    entry->minimumPrivilege = options->defaultMinimumPrivilege;
    entry->authorization = options->defaultAuthorizations;
    entry->securityDefaultsCopied = 1;
  }
  RemotingFunctionEntry* created = entry.get();
  MutexLock hold(functionMutex_);
  functionEntries_[function] = std::move(entry);
  ++functionEntryVersion_;
  return created;
}

uint32_t RemotingServer::FunctionEntryVersion() const {
  MutexLock hold(functionMutex_);
  return functionEntryVersion_;
}

void RemotingServer::MarkFunctionsChanged() {
  BindingRegistry::MarkFunctionsChanged();
  MutexLock hold(functionMutex_);
  ++functionEntryVersion_;
}

void RemotingServer::FunctionEntryRemoved(const BindingFunctionEntry* function) {
  std::unique_ptr<RemotingFunctionEntry> removed;  // its handler is outside code: freed unlocked
  MutexLock hold(functionMutex_);
  auto found = functionEntries_.find(function);
  if (found == functionEntries_.end()) return;
  removed = std::move(found->second);
  functionEntries_.erase(found);
  ++functionEntryVersion_;
}

RemotingResult RemotingServer::InvokeFunction(BindingFunctionEntry* function, RemotingTransportRequest* context,
                                              uint32_t contextType, void* arguments, uint32_t connectionId) {
  RemotingResult result;
  RemotingFunctionEntry* entry = FindFunctionEntry(function);
  if (entry != nullptr && entry->handler != nullptr) {
    const uint32_t accepted = entry->handler->ContextTypeKey().Id();
    const bool passContext = accepted == contextType || accepted == kGenericContextTypeId;
    entry->handler->Invoke(result, passContext ? context : nullptr, arguments, connectionId);
  } else if (function != nullptr) {
    result = function->Invoke(arguments, connectionId);
  }
  return result;
}

}  // namespace Vell
