// RemotingTransport: the base of every connection protocol of a remoting server (HTTP,
// WebSocket, TLS, and any a program adds). A transport turns a connection's bytes into
// calls, authenticates the connection, authorizes and queues each call, and writes back
// results, events and streams in the call's format.
//
// The base holds what every protocol shares: the connection's identity, its privilege
// and granted names, a cache of the server's functions, the message protocols that ride
// on any transport (JSON-RPC 2.0, WAMP version 1, console command lines, and function
// routes reached by path; HandleMessage) and the reply writers. A subclass supplies at
// least ParseInput, DeliverEvent, SendBinary and SendText; the others have a base
// behaviour it may replace.
//
// A transport is made by its factory (remoting/RemotingTransportFactory.h), owned by the
// server's connection record (or by an outer transport that wraps it) and used only on
// the server's loop thread; nothing in it is locked. Calls it makes wait in its pending
// queue until ParseInput hands them to the server; their request contexts stay the
// transport's and are destroyed through DestroyRequest.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "binding/BindingRegistry.h"
#include "remoting/RemotingFunctionCall.h"
#include "remoting/RemotingRouteTable.h"

namespace Vell {

class ConsoleCommandNode;
class ConsoleNode;
class RemotingServer;
struct BindingTypeEntry;

// What kind of message a reply is, for transports that frame them differently.
enum RemotingSendMode : uint32_t {
  kSendResult = 0,
  kSendJsonRpc = 1,
  kSendWamp = 2,
};

// WAMP version 1 message types.
enum WampMessageType : int64_t {
  kWampWelcome = 0,
  kWampPrefix = 1,
  kWampCall = 2,
  kWampCallResult = 3,
  kWampCallError = 4,
  kWampSubscribe = 5,
  kWampUnsubscribe = 6,
  kWampPublish = 7,
  kWampEvent = 8,
};

namespace Wamp {
// [0, session id, 1, server identity].
void MakeWelcome(BindingProperty& out, const std::string& sessionId, const std::string& serverIdentity);
}  // namespace Wamp

// Whether a message is JSON (a "{" or "[" after leading blanks) or YAML ("---" after
// leading blanks). Only the blank character counts as leading white space.
bool LooksLikeJson(const std::string& text);
bool LooksLikeYaml(const std::string& text);

class RemotingTransport {
 public:
  using PathParameters = std::unordered_map<std::string, std::string>;

  RemotingTransport() = default;
  // Releases the pending calls with their request contexts.
  virtual ~RemotingTransport();
  RemotingTransport(const RemotingTransport&) = delete;
  RemotingTransport& operator=(const RemotingTransport&) = delete;

  // ---- What a subclass supplies or may replace ----

  // Takes `count` received bytes (none: a turn to produce output), appends what is to be
  // sent to `output`, hands the calls ready for the server to `calls`, and sets
  // `wantsPoll` when it has more to produce without new input. Returns how many bytes it
  // can take in next; the server reads the socket only while that is above 0.
  virtual int32_t ParseInput(std::vector<RemotingFunctionCall*>& calls, std::vector<uint8_t>& output,
                             bool& wantsPoll, const uint8_t* bytes, uint32_t count) = 0;
  // Sends an event routed to this connection.
  virtual void DeliverEvent(RemotingEventRecord* record) = 0;
  // Writes the reply of a completed call in its protocol's form and releases the call;
  // false when it could not be written (the server then closes the connection).
  virtual bool WriteCallResult(RemotingFunctionCall* call);
  virtual void DestroyRequest(RemotingTransportRequest* request);
  // Ends the input: nothing more is parsed, and replies to calls in flight are dropped.
  virtual void CloseInput();
  // The peer shut down its sending side: no byte will follow. A transport fails what was
  // waiting for more input (a request body streaming to a handler); the replies of calls
  // in flight are still written. The base does nothing.
  virtual void InputEnded() {}
  // Releases every pending call with its request context; the transport becomes inactive.
  virtual void ReleaseRequests();
  virtual void Subscribe(const BindingEventEntry* event, const RemotingSubscriptionFormat& format);
  virtual void Unsubscribe(const BindingEventEntry* event);
  // Mode 0 sends {event name: data} as a plain reply, mode 1 a WAMP EVENT message.
  virtual bool SendEvent(RemotingEventRecord* record, uint32_t mode, uint32_t format,
                         RemotingTransportRequest* request);
  // Reads the stream to its end and sends it as one binary message; false, with nothing
  // sent, when the stream fails.
  virtual bool SendStream(RemotingResult& result, RemotingStream* stream, RemotingTransportRequest* request);
  virtual bool SendBinary(RemotingResult& result, const std::vector<uint8_t>& bytes,
                          RemotingTransportRequest* request) = 0;
  virtual bool SendText(RemotingResult& result, const std::string& text, RemotingTransportRequest* request) = 0;
  // Serializes the result in its override format, else in `format` (0 raw bytes, 1 JSON,
  // 2 YAML, 3 MessagePack), or sends its stream. An unknown format sends nothing.
  virtual bool SendValue(RemotingResult& result, uint32_t mode, uint32_t format, RemotingTransportRequest* request);
  // The steady-clock time (nanoseconds since the clock's epoch) by which the input the
  // transport is waiting for (a request's head or body, a handshake, a frame) must be
  // complete; 0 while it waits for nothing in particular. A slow peer cannot hold a
  // connection by trickling bytes, whatever the server's idle time-out.
  virtual int64_t InputDeadline() const { return 0; }
  // When the bytes of this transport began to arrive (steady clock, nanoseconds): set by
  // whoever creates it, before its first ParseInput, so that the limits on the first
  // request or handshake count from there. 0 when nobody said; transports then count
  // from their first turn.
  void SetInputStart(int64_t time) { inputStart_ = time; }
  int64_t InputStart() const { return inputStart_; }
  // Called on the loop thread once InputDeadline has passed; the transport answers if
  // its protocol has an answer for it and closes its input. The server then sends what
  // the transport wrote and ends the connection.
  virtual void InputTimedOut() { CloseInput(); }

  // ---- Self-description (remoting/RemotingDescription.h) ----

  // The Help builtin: with a non-empty target Describe (format Console unless given),
  // else ListFunctions (format Brief unless given). Runs on the loop thread.
  virtual RemotingResult Help(const std::string* target, const uint32_t* format);
  void ListFunctions(RemotingResult& result, uint32_t format);
  // A function, else a type, else an event of that name; a failure when none.
  void Describe(RemotingResult& result, const std::string& name, uint32_t format);
  // Found as FindFunction finds functions.
  const BindingEventEntry* FindEvent(const std::string& name) const;
  // FindEvent; `result` fails with "Unknown event: <name>" when there is none.
  const BindingEventEntry* FindEventOrFail(const std::string& name, RemotingResult& result) const;
  const BindingTypeEntry* FindTypeNamed(const std::string& name) const;
  std::vector<const BindingEventEntry*> ListEvents() const;
  std::vector<const BindingTypeEntry*> ListTypes() const;

  // ---- Builtin bodies (remoting/RemotingBuiltins.cpp) ----

  // Subscribe and Unsubscribe run on the loop thread; `format` null or 0 delivers each
  // event in the connection's format of the moment.
  RemotingResult SubscribeBuiltin(const std::string& eventName, const uint32_t* format);
  RemotingResult UnsubscribeBuiltin(const std::string& eventName);
  // The four asynchronous-operation builtins see only the caller's own operations.
  RemotingResult CancelAsync(uint32_t token);
  RemotingResult GetAsyncStatus(uint32_t token);
  RemotingResult GetAsyncResult(uint32_t token);
  RemotingResult AsyncDelete(uint32_t token);
  // Ends the connection once the reply to this call is written. Loop thread.
  RemotingResult ExitBuiltin();
  bool ExitRequested() const { return exitRequested_; }

  // ---- Set-up and identity ----

  // Called by the factory right after construction.
  void Initialize(bool caseSensitiveNames, bool prettyOutput, const std::string& name, uint32_t sessionNumber,
                  uint32_t connectionId, const std::string& peer, RemotingTransport* outer, RemotingServer* server);
  const std::string& GetName() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }
  uint32_t GetSessionNumber() const { return sessionNumber_; }
  uint32_t GetConnectionId() const { return connectionId_; }
  const std::string& GetPeer() const { return peer_; }
  RemotingServer* GetServer() const { return server_; }
  RemotingTransport* GetOuterTransport() const { return outer_; }
  RemotingTransport* GetOutermostTransport();
  bool IsActive() const { return active_; }
  bool IsInputOpen() const { return inputOpen_; }
  bool IsPrettyOutput() const { return pretty_; }
  RemotingFunctionCall* CurrentCall() const { return currentCall_; }
  void SetCurrentCall(RemotingFunctionCall* call) { currentCall_ = call; }
  // The WAMP prefixes the connection declared.
  const std::unordered_map<std::string, std::string, BindingNameHash>& GetWampPrefixes() const { return wampPrefixes_; }

  // ---- Authentication and authorization ----

  // Checks the credentials with the server; on success the connection takes the
  // privilege and names they grant, and a named user marks it authenticated. A failed
  // check leaves it with no privilege and no names.
  bool Authenticate(const std::string& user, const char* password, const void* context);
  bool AuthenticateClientCertificate(const std::string& user, const void* publicKey) {
    return Authenticate(user, nullptr, publicKey);
  }
  // The largest privilege along the transport chain.
  uint8_t GetPrivilege() const;
  bool IsAuthenticated() const;
  const std::string& GetUserName() const { return userName_; }
  // The user the connection authenticated as, here or on an outer transport; empty for
  // an anonymous one.
  const std::string& CallerName() const;
  // The names granted to the outer transports, then this one's.
  std::vector<std::string> CollectGrantedNames() const;
  // Fails the call (or its batch entries) that the caller may not make; false then.
  bool Authorize(RemotingFunctionCall* call);
  // Fails one batch entry of the call that the caller may not make; false then.
  bool AuthorizeEntry(const RemotingFunctionCall& call, RemotingBatchEntry& entry);

  // ---- Calls ----

  // Authorizes the call and queues it for the server, or writes its failure at once.
  bool DispatchCall(RemotingFunctionCall* call);
  // The oldest queued call; null when none.
  RemotingFunctionCall* PopRequest();
  bool HasPendingRequests() const { return !pending_.empty(); }
  void FillCallOrigin(RemotingTransportRequest& request);

  // Recognises the message's protocol (MessagePack, JSON or YAML carrying JSON-RPC or
  // WAMP, else a console command line), makes a call of it and dispatches it; a message
  // that does not parse is answered with the parse failure. False when a reply could not
  // be written. A JSON-RPC batch of more requests than the server allows
  // (RemotingServer::SetBatchLimits) is refused whole; a smaller one is dispatched with
  // its entries unchecked, for the server to check and later answer them one per turn
  // (the two operations below).
  bool HandleMessage(const std::string& message, uint8_t privilege, std::vector<std::string> grantedNames,
                     uint32_t replyFormat, RemotingTransportRequest* request, uint32_t requestType,
                     uint32_t connectionId);

  // ---- Functions ----

  // The function of that name: exact with case-sensitive names, else the first in list
  // order that equals it ignoring ASCII case.
  BindingFunctionEntry* FindFunction(const std::string& name);
  // The server's functions in byte order of their names.
  const std::vector<BindingFunctionEntry*>& GetFunctionList();
  // When `knownVersion` differs from the registry's, copies the list into `out`; returns
  // the current version.
  uint32_t RefreshFunctions(uint32_t knownVersion, std::vector<BindingFunctionEntry*>& out);

  // ---- Protocol pieces (also used by the HTTP transport and the client) ----

  static void MakeJsonRpcError(BindingResult& result, int32_t code, const char* message, const std::string& data,
                               const BindingProperty& id);
  static void MakeJsonRpcInvalidRequest(BindingResult& result, const std::string& data);
  // The reply of a JSON-RPC call from its entries; `failed` is set for a single failed
  // request.
  static void MakeJsonRpcResponse(BindingResult& out, std::vector<RemotingBatchEntry>& entries);
  static void MakeWampCallError(BindingResult& result, const char* errorUri, const std::string& description,
                                const std::string& callId);
  std::string ResolveWampUri(const std::string& uri) const;
  // Checks the next unchecked entry of a stepwise batch as a JSON-RPC request and
  // authorizes it; true once every entry is checked (the parsed requests are freed then).
  bool CheckNextBatchEntry(RemotingFunctionCall& call);
  // Moves the response of the next entry of a completed stepwise batch into its reply;
  // true once the reply is whole. When the reply grows past `maxReplySize` bytes (as
  // compact JSON; 0: no limit) it becomes one -32603 error and the rest is dropped.
  bool AnswerNextBatchEntry(RemotingFunctionCall& call, uint64_t maxReplySize);
  // The response of one entry (none for a notification: false).
  static bool MakeJsonRpcEntryResponse(BindingResult& response, RemotingBatchEntry& entry);

  // Route lookups for method texts that name a path ("GET /a/b" or "/a/b").
  bool ResolveJsonRpcRoute(const std::string& methodText, const std::vector<BindingFunctionEntry*>& functions,
                           BindingFunctionEntry*& function, RemotingFunctionEntry*& entry,
                           PathParameters& parameters);
  bool ResolveWampRoute(const std::string& procedure, RemotingFunctionCall& call, PathParameters& parameters);

  // Function names that contain `typed` ignoring ASCII case, in list order.
  std::vector<std::string> SuggestCommands(const std::vector<BindingFunctionEntry*>& functions,
                                           const std::string& typed) const;

 protected:
  RemotingTransport* outer_ = nullptr;

 private:
  void RefreshFunctionCache();
  void RefreshWampRoutes();
  void HandleJsonRpcMessage(RemotingFunctionCall& call, BindingProperty& value, uint32_t detectedFormat);
  void HandleJsonRpc(RemotingBatchEntry& entry, BindingProperty& request, uint32_t connectionId);
  bool HandleWampMessage(RemotingFunctionCall* call, BindingProperty& message, uint32_t detectedFormat);
  void HandleWampCall(RemotingFunctionCall& call, BindingProperty& message);
  const BindingEventEntry* FindWampTopic(const BindingProperty& message, const BindingRegistry::EventMap& events);
  bool AuthorizeSubscription(RemotingFunctionCall& call);
  void BindNamedArguments(BindingResult& result, void*& arguments, std::vector<BindingProperty>& values,
                          BindingFunctionEntry* function, BindingProperty& params, const BindingProperty& id,
                          const PathParameters& parameters, uint32_t connectionId);
  void BindPositionalArguments(BindingResult& result, void*& arguments, std::vector<BindingProperty>& values,
                               BindingFunctionEntry* function, RemotingFunctionEntry* entry, BindingProperty* list,
                               uint32_t firstValue, const BindingProperty& id, const std::string& callId,
                               bool wamp, const PathParameters& parameters, uint32_t connectionId);
  void DecodeArguments(BindingResult& result, void*& arguments, std::vector<BindingProperty>& values,
                       BindingFunctionEntry* function, uint32_t connectionId);

  void HandleConsoleCommand(BindingResult& result, BindingFunctionEntry*& function, void*& arguments,
                            std::vector<BindingProperty>& values, const std::string& line, uint32_t connectionId);
  void BindConsoleArguments(BindingResult& result, void*& arguments, std::vector<BindingProperty>& values,
                            BindingFunctionEntry* function, const ConsoleCommandNode& command,
                            uint32_t connectionId);
  void ConvertConsoleNode(BindingResult& result, BindingProperty& out, const ConsoleNode& node, uint32_t nativeId,
                          const BindingTypeEntry* type);

  std::string name_;
  uint32_t sessionNumber_ = 0;
  uint32_t connectionId_ = 0;
  std::string peer_;
  RemotingServer* server_ = nullptr;
  RemotingFunctionCall* currentCall_ = nullptr;

  uint32_t functionVersion_ = 0;
  bool functionsCopied_ = false;
  BindingRegistry::FunctionMap functionMap_;
  std::vector<BindingFunctionEntry*> functionList_;

  uint32_t wampRouteVersion_ = 0;
  bool wampRoutesBuilt_ = false;
  RemotingRouteTable wampRoutes_;
  std::unordered_map<std::string, std::string, BindingNameHash> wampPrefixes_;

  std::deque<RemotingFunctionCall*> pending_;
  int64_t inputStart_ = 0;
  uint8_t privilege_ = 0;
  std::vector<std::string> grantedNames_;
  std::string userName_;
  bool pretty_ = false;
  bool caseSensitive_ = false;
  bool exitRequested_ = false;
  bool inputOpen_ = false;
  bool authenticated_ = false;
  bool active_ = false;
};

}  // namespace Vell
