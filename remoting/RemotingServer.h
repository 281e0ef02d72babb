// RemotingServer: the local API server that serves the functions, types and events of
// its BindingRegistry to other processes, over one listening TCP port of a loopback
// address.
//
// Functions are registered by name (RegisterFunction) or as HTTP routes named after their
// method and URL template (RegisterRoute); both are first-wins like every registration.
// The server owns each one's RemotingFunctionEntry (remoting/RemotingFunctionEntry.h: the
// handler, the route and the access requirements) until the function leaves the registry
// (unregistered or cleared) or the server is destroyed. Start runs the "Remoting" loop
// thread, which accepts connections and hands the calls it parses to the application's
// request callback; the application runs each call with ExecuteCall, on the loop thread
// or any other, and the loop writes its reply. Events fired in the registry go to the
// connections that subscribed. Shutdown stops the loop. The server owns its sockets,
// connections, transports, factories and the calls until it hands them over.
//
// Thread-safety: registration, configuration, ExecuteCall, Wake and event firing may come
// from any thread; connections, transports and the subscription map belong to the loop
// thread and are not locked. The request and subscription callbacks run on the loop
// thread with none of the server's locks held, so they may call any operation of the
// server, install callbacks included, and wait for threads that do.
//
// The class's jobs are defined in files of their own, each with its contract: the
// lifecycle and socket loop (RemotingServer.cpp), calls and batches
// (RemotingServerCalls.cpp), events and subscriptions (RemotingServerEvents.cpp),
// credentials (RemotingServerCredentials.cpp) and the builtin functions
// (RemotingBuiltins.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/Mutex.h"
#include "base/Thread.h"
#include "base/platform/Net.h"
#include "base/platform/Socket.h"
#include "binding/BindingRegistry.h"
#include "remoting/HttpMethod.h"
#include "remoting/RemotingFunctionCall.h"
#include "remoting/RemotingFunctionEntry.h"
#include "remoting/RemotingFunctionHandlers.h"
#include "remoting/RemotingResult.h"
#include "remoting/RemotingSecurity.h"
#include "remoting/RemotingTransport.h"
#include "remoting/RemotingTransportFactory.h"

namespace Vell {

// Hashes a function entry by the FNV-1a of its address.
struct RemotingFunctionKeyHash {
  size_t operator()(const BindingFunctionEntry* function) const;
};

// One accepted connection; owned by the server, used on the loop thread only.
struct RemotingConnection {
  Net::Socket socket;
  Net::SocketAddress peer;
  std::string peerText;
  uint32_t id = 0;
  std::string userName;
  int32_t inputRoom = 0;  // what may be read now; the socket is read only above 0
  std::vector<uint8_t> detectBuffer;  // bytes received before a transport was identified
  std::vector<uint8_t> output;        // bytes waiting to be sent
  std::vector<const BindingEventEntry*> subscriptions;
  std::vector<RemotingEventRecord*> pendingEvents;
  // JSON-RPC batches being checked before they go to the application, and answered
  // after they come back, one entry per turn of the loop (the front one of each).
  std::deque<RemotingFunctionCall*> batchesToCheck;
  std::deque<RemotingFunctionCall*> batchesToAnswer;
  int64_t acceptedAt = 0;    // steady clock, nanoseconds
  int64_t firstByteAt = 0;   // when its first byte arrived; 0 before
  int64_t lastActivity = 0;  // the last turn of the transport
  std::unique_ptr<RemotingTransport> transport;
  uint32_t callsInFlight = 0;
  // Credentials of a named user (or a trusted local peer) were accepted on it; until
  // then it gives way to a new connection when the server is full.
  bool proven = false;
  bool wantsPoll = false;
  bool closing = false;
  // The peer shut down its sending side: nothing more is read, but the calls it made are
  // still answered before the connection closes.
  bool peerEnded = false;
  bool sendShutDown = false;
  int64_t shutDownAt = 0;  // when the sending side was shut down
};

struct RemotingSubscriptionChange {
  std::string eventName;
  uint32_t connectionId = 0;
  bool subscribed = false;
};

struct RemotingApiInfo {
  std::string title;
  std::string description;
  std::string serviceUrl;  // where clients reach the server ("https://127.0.0.1:<port>"); empty when unknown
  std::string basePath = "/";
  std::string version = "1.0.0";
};

// The argument forms of the server's own functions (RemotingServer::RegisterBuiltin). Each
// callable runs on the transport of the connection that made the call: the one the
// call's request context names.
struct RemotingBuiltinNoArgs {
  using Signature = RemotingResult();
  using Callable = std::function<RemotingResult(RemotingTransport&)>;
};
struct RemotingBuiltinString {
  using Signature = RemotingResult(const std::string&);
  using Callable = std::function<RemotingResult(RemotingTransport&, const std::string&)>;
};
struct RemotingBuiltinAsyncToken {
  using Signature = RemotingResult(uint32_t);
  using Callable = std::function<RemotingResult(RemotingTransport&, uint32_t)>;
};
// An event name and an optional RemotingSerializedFormat (null when absent).
struct RemotingBuiltinSubscribe {
  using Signature = RemotingResult(const std::string&, const BindingProperty&);
  using Callable = std::function<RemotingResult(RemotingTransport&, const std::string&, const uint32_t*)>;
};
// An optional target name and an optional RemotingHelpFormat (each null when absent).
struct RemotingBuiltinHelp {
  using Signature = RemotingResult(const BindingProperty&, const BindingProperty&);
  using Callable = std::function<RemotingResult(RemotingTransport&, const std::string*, const uint32_t*)>;
};

class RemotingServer : public BindingRegistry, private BindingEventListener {
 public:
  using RequestCallback = std::function<void(RemotingServer&, RemotingFunctionCall*)>;
  using SubscriptionCallback = std::function<void(RemotingServer&, const RemotingSubscriptionChange&)>;
  using FunctionEntryPointers =
      std::unordered_map<const BindingFunctionEntry*, RemotingFunctionEntry*, RemotingFunctionKeyHash>;

  static constexpr uint32_t kMaxConnections = 62;
  static constexpr uint32_t kMaxQueuedEvents = 1024;
  static constexpr int32_t kDetectRoom = 4096;
  static constexpr int64_t kDefaultIdleTimeout = 600000000000;  // 600 s
  // A connection that has not named its transport by then is closed, whatever the idle
  // time-out (which may be "never").
  static constexpr int64_t kDefaultIdentifyTimeout = 10000000000;  // 10 s
  // The most requests a JSON-RPC batch may hold, and the most its reply may take (as
  // compact JSON); see SetBatchLimits.
  static constexpr uint32_t kDefaultMaxBatchEntries = 1000;
  static constexpr uint64_t kDefaultMaxBatchReplySize = 4194304;  // 4 MiB

  using FunctionEntryMap =
      std::unordered_map<const BindingFunctionEntry*, std::unique_ptr<RemotingFunctionEntry>, RemotingFunctionKeyHash>;

  // The request-context type of handlers that accept the context of any transport.
  static constexpr uint32_t kGenericContextTypeId = 0x89462EBF;

  RemotingServer();
  ~RemotingServer() override;

  // ---- Lifecycle and configuration ----

  // Listens on `host` (a loopback address; any other is refused) and `port` (0: one the
  // system picks, see GetBoundAddress) and starts the loop. A running server is first
  // shut down keeping its registrations; its factories and security options go and must
  // be given again. False when the address cannot be had or the loop cannot start.
  bool Start(const char* host, int port, const RemotingApiInfo& apiInfo);
  // Shuts down and drops every registration.
  void Stop();
  void Shutdown(bool keepRegistrations);
  // The first call installs a copy; later calls change nothing. True.
  bool SetSecurityOptions(const RemotingSecurityOptions& options);
  bool HasSecurityOptions() const { return securityView_.load(std::memory_order_acquire) != nullptr; }
  // Takes ownership; the factory registers its builtins first.
  void AddTransportFactory(RemotingTransportFactory* factory);
  // Installs the callback that receives each parsed call (and a null call when it is
  // replaced or the server stops). Install it after Start. The replaced callback gets
  // its null call after its last call: at once, or, when the loop is inside it at that
  // moment, on the loop thread as soon as it returns.
  void SetRequestCallback(RequestCallback callback);
  // The callback told of each subscription and unsubscription, on the loop thread.
  void SetSubscriptionCallback(SubscriptionCallback callback);
  void SetApiInfo(const RemotingApiInfo& info) { apiInfo_ = info; }
  const RemotingApiInfo& GetApiInfo() const { return apiInfo_; }
  void SetIdleTimeout(int64_t nanoseconds) { idleTimeout_.store(nanoseconds, std::memory_order_relaxed); }
  void SetIdentifyTimeout(int64_t nanoseconds) { identifyTimeout_.store(nanoseconds, std::memory_order_relaxed); }
  // Bounds JSON-RPC batches (0: no bound): a batch of more than `maxEntries` requests is
  // refused whole with the error -32600, and a reply that would take more than
  // `maxReplySize` bytes is replaced by the error -32603. Either way the batch costs the
  // loop no more than one request at a time: its requests are checked, and their answers
  // gathered, one per turn.
  void SetBatchLimits(uint32_t maxEntries, uint64_t maxReplySize) {
    maxBatchEntries_.store(maxEntries, std::memory_order_relaxed);
    maxBatchReplySize_.store(maxReplySize, std::memory_order_relaxed);
  }
  uint32_t MaxBatchEntries() const { return maxBatchEntries_.load(std::memory_order_relaxed); }
  uint64_t MaxBatchReplySize() const { return maxBatchReplySize_.load(std::memory_order_relaxed); }
  Net::SocketAddress GetBoundAddress() const;
  bool IsRunning() const { return running_.load(std::memory_order_acquire); }

  // ---- Calls and events ----

  // Runs the call on the calling thread, then hands it back to the loop to be answered.
  void ExecuteCall(RemotingFunctionCall* call);
  // Ends the loop's current wait.
  void Wake();

  // ---- For transports (loop thread) ----

  // The transport for a connection's first bytes, from the factories filed under
  // `protocol` ("" for all); null when none recognises them or the one that does refuses.
  RemotingTransport* CreateTransport(const uint8_t* bytes, uint32_t count, const std::string& protocol,
                                     uint32_t connectionId, const std::string& peer, RemotingTransport* outer,
                                     bool* recognised = nullptr);
  RemotingTransport* CreateInnerTransport(const uint8_t* bytes, uint32_t count, const std::string& protocol,
                                          RemotingTransport* outer);
  RemotingConnection* FindConnection(RemotingTransport* transport);
  // True for a connection from 127.0.0.1 or one of this machine's addresses.
  bool IsLocalPeer(uint32_t connectionId) const;
  // Sends everything queued for the transport's connection to the transport first.
  void FlushEvents(RemotingTransport* transport);
  void SubscribeConnection(RemotingTransport* transport, const BindingEventEntry* event);
  void UnsubscribeConnection(RemotingTransport* transport, const BindingEventEntry* event);
  void NotifySubscriptionChanged(const std::string& eventName, uint32_t connectionId, bool subscribed);

  // Checks credentials as the security options say; see RemotingSecurity.h.
  bool CheckCredentials(uint8_t& privilege, std::vector<std::string>& granted, const std::string& user,
                        const char* password, const void* context, RemotingTransport* transport);
  // The stored form of a password for a configured user; empty when anything it needs
  // (options, password, user, salt, digest name, provider) is missing.
  std::string HashUserPassword(const std::string& user, const std::string& password) const;
  // What a caller must hold for the entry: its own requirements, or the options'
  // defaults for an entry made before the options. False when the server has no options
  // and so serves nobody.
  bool GetRequirements(const RemotingFunctionEntry* entry, uint8_t& minimumPrivilege,
                       const std::vector<std::vector<std::string>>*& alternatives) const;

  // The function name of a route: the method's name capitalised ("Get") and the URL
  // template, with "{" read as "By", the punctuation "!+-./_" dropped and the letter after
  // each of them upper-cased: GET "async/v1/status/{asyncToken}" gives
  // GetAsyncV1StatusByAsyncToken.
  static std::string MakeRouteKey(uint32_t method, const char* url);

  // Null when the function has no remoting entry.
  RemotingFunctionEntry* FindFunctionEntry(const BindingFunctionEntry* function) const;
  FunctionEntryPointers CopyFunctionEntries() const;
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
  // RegisterFunction for a callable that also takes the call's request context, of the
  // type `contextKey` names (RemotingContextHandler). Invoked through the registry alone,
  // it gets no context.
  template <typename Sig, typename Callable>
  RemotingFunctionBuilder RegisterContextFunction(const char* name, const BindingTypeKey& contextKey,
                                                  Callable callable);
  // RegisterFunction under MakeRouteKey(kMethod, url), then Url(url) and HttpMethod(kMethod).
  template <uint32_t kMethod, typename Sig>
  RemotingFunctionBuilder RegisterRoute(const char* url, std::function<Sig> callable);

  // Runs a decoded call: through the function's remoting handler when it has one (which
  // gets `context` only when it accepts `contextType` or any context), else through the
  // registry's handler, whose result becomes the value part.
  RemotingResult InvokeFunction(BindingFunctionEntry* function, RemotingTransportRequest* context,
                                uint32_t contextType, void* arguments, uint32_t connectionId);
  // Runs the call's function, or each batch entry still succeeding and not run yet, on
  // this thread.
  void RunCall(RemotingFunctionCall* call);

  // ---- Builtin functions (remoting/RemotingBuiltins.cpp) ----

  // The request-context key that every transport's context matches.
  static const BindingTypeKey& GenericContextTypeKey();
  // Registers the eight functions every server offers (Help, Subscribe, Unsubscribe,
  // Cancel, AsyncStatus, AsyncResult, AsyncDelete, Exit) and the enumerations they
  // take; called when the server starts listening.
  void RegisterBuiltinFunctions();
  // Registers a function of the form's arguments whose callable runs on the calling
  // connection's transport; a call whose request context is not of `contextKey`'s type
  // (default: any transport's) fails with "This function in unavailable from this
  // transport" and status 404.
  template <typename Form>
  RemotingFunctionBuilder RegisterBuiltin(const char* name, typename Form::Callable callable,
                                          const BindingTypeKey* contextKey = nullptr);
  // The operation of that token when the user the current thread runs for
  // (BindingAsyncCaller) owns it; empty for an unknown token and for another user's, so
  // that a foreign token is answered exactly as an unknown one.
  BindingAsyncOperationRef FindOwnedAsyncOperation(uint32_t token) const;
  // Whether the call (or an entry of its batch) is a builtin that works on loop state
  // (subscriptions, the connection, the function cache): the loop runs such calls
  // itself instead of handing them to the request callback.
  static bool RunsOnLoop(const RemotingFunctionCall& call);

  // "a.b.c.d:port".
  static std::string PeerAddressText(const Net::SocketAddress& address);

 protected:
  // A function the registry unregisters or clears takes its remoting entry along, so
  // that a later function made at the same address never finds a handler of another
  // signature.
  void FunctionEntryRemoved(const BindingFunctionEntry* function) override;

 private:
  using ConnectionMap = std::map<int, std::unique_ptr<RemotingConnection>>;

  // ---- Calls and batches (RemotingServerCalls.cpp) ----

  // Hands parsed calls to the loop or to the request callback (called with no lock held).
  void HandOver(std::vector<RemotingFunctionCall*>& calls);
  void FailUnhandledCall(RemotingFunctionCall* call);
  void ProcessCompletedCalls();
  // Writes a completed call's reply on its connection and gives the transport a turn.
  void WriteCompletedCall(RemotingConnection& connection, RemotingFunctionCall* call);
  // Releases a call whose connection no longer takes its reply.
  void DropCall(RemotingConnection& connection, RemotingFunctionCall* call);
  // One step of every stepwise batch: checks (and, for a builtin of the loop, runs) one
  // entry, or answers one.
  void AdvanceBatches();
  void RunBatchEntry(RemotingFunctionCall& call, RemotingBatchEntry& entry);

  mutable Mutex functionMutex_;
  FunctionEntryMap functionEntries_ GUARDED_BY(functionMutex_);
  uint32_t functionEntryVersion_ GUARDED_BY(functionMutex_) = 0;

  Mutex completedMutex_;
  std::deque<RemotingFunctionCall*> completed_ GUARDED_BY(completedMutex_);

  // The request and subscription callbacks are called through shared copies taken
  // under their mutexes, so that neither lock is held while they run.
  Mutex requestMutex_;
  std::shared_ptr<const RequestCallback> requestCallback_ GUARDED_BY(requestMutex_);
  // Calls of the loop inside a request callback.
  uint32_t requestCallbackRuns_ GUARDED_BY(requestMutex_) = 0;
  // Replaced while the loop was inside them: each gets its null call when the loop leaves.
  std::vector<std::shared_ptr<const RequestCallback>> retiredRequestCallbacks_ GUARDED_BY(requestMutex_);

  std::atomic<uint32_t> maxBatchEntries_{kDefaultMaxBatchEntries};
  std::atomic<uint64_t> maxBatchReplySize_{kDefaultMaxBatchReplySize};

  // ---- Lifecycle and the socket loop (RemotingServer.cpp) ----

  static void RunLoop(void* server);
  void Run();
  bool Listen(Net::Socket socket, const RemotingApiInfo& apiInfo);
  int CollectSockets();
  void AcceptConnection();
  void ReadConnection(RemotingConnection& connection);
  void DeliverInput(RemotingConnection& connection, const uint8_t* bytes, uint32_t count);
  void WriteConnection(RemotingConnection& connection);
  void SendOutput(RemotingConnection& connection);
  void BeginClosing(RemotingConnection& connection);
  // The connection that gives way to a new one when the server is full: a closing one
  // with nothing left to send, else the oldest one that is closing or not proven; never
  // one with a call in flight. Null when there is none.
  RemotingConnection* ChooseConnectionToGiveWay();
  void CloseOverdue(int64_t now);
  void FinishClosingConnections();
  void CloseConnection(RemotingConnection* connection);
  uint32_t DrawNumber(bool forConnection) REQUIRES(factoryMutex_);
  const RemotingConnection* FindConnectionById(uint32_t id) const;

  // Loop state: written before the loop starts and after it is joined, else only by it.
  Net::Socket listenSocket_;
  Net::WakeEvent wakeEvent_;
  // Guards opening and closing wakeEvent_ against Wake from other threads; the loop
  // polls and clears it without.
  Mutex wakeMutex_;
  std::unique_ptr<Thread> thread_;
  std::vector<Net::SocketAddress> localAddresses_;
  ConnectionMap connections_;
  std::unordered_map<RemotingTransport*, RemotingConnection*> connectionsByTransport_;
  std::unordered_map<uint32_t, RemotingConnection*> connectionsById_;
  std::vector<Net::PollEntry> pollEntries_;

  mutable Mutex factoryMutex_;
  std::unordered_map<std::string, std::vector<RemotingTransportFactory*>> factories_ GUARDED_BY(factoryMutex_);
  std::vector<std::unique_ptr<RemotingTransportFactory>> ownedFactories_ GUARDED_BY(factoryMutex_);
  std::minstd_rand numbers_ GUARDED_BY(factoryMutex_);

  RemotingApiInfo apiInfo_;
  std::atomic<int64_t> idleTimeout_{kDefaultIdleTimeout};
  std::atomic<int64_t> identifyTimeout_{kDefaultIdentifyTimeout};
  std::atomic<uint32_t> loopThreadId_{0};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> loopStarted_{false};

  // ---- Events and subscriptions (RemotingServerEvents.cpp) ----

  void OnBindingEvent(const BindingEventEntry* event, const BindingProperty& value, uint32_t subscriber) override;
  void DistributeEvents();
  void ReleaseEventRecord(RemotingEventRecord* record);

  // Loop state, like the connections.
  std::map<const BindingEventEntry*, std::vector<RemotingConnection*>> subscribers_;

  Mutex eventMutex_;
  ConditionVariable eventSpace_;
  std::deque<RemotingEventRecord*> events_ GUARDED_BY(eventMutex_);
  bool eventsOpen_ GUARDED_BY(eventMutex_) = false;  // events are queued only while a loop runs

  Mutex subscriptionMutex_;  // taken as requestMutex_ is
  std::shared_ptr<const SubscriptionCallback> subscriptionCallback_ GUARDED_BY(subscriptionMutex_);

  // ---- Credentials (RemotingServerCredentials.cpp) ----

  Mutex securityMutex_;  // taken to install and drop the options
  std::unique_ptr<RemotingSecurityOptions> security_ GUARDED_BY(securityMutex_);
  // What readers see: set once while the options exist, read without a lock.
  std::atomic<const RemotingSecurityOptions*> securityView_{nullptr};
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

template <typename Sig, typename Callable>
RemotingFunctionBuilder RemotingServer::RegisterContextFunction(const char* name, const BindingTypeKey& contextKey,
                                                                Callable callable) {
  auto shared = std::make_shared<Callable>(std::move(callable));
  auto withoutContext = [shared](auto&&... arguments) { return (*shared)(nullptr, arguments...); };
  BindingFunctionBuilder binding = BindingRegistry::RegisterFunction<Sig>(name, std::function<Sig>(withoutContext), false);
  RemotingFunctionEntry* entry = FindFunctionEntry(binding.Entry());
  if (entry == nullptr && !binding.Failed()) {
    entry = CreateFunctionEntry(binding.Entry());
    entry->handler = std::make_unique<RemotingContextHandler<Sig>>(
        entry, this, this, contextKey, [shared](RemotingTransportRequest* context, auto&&... arguments) {
          return (*shared)(context, arguments...);
        });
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
