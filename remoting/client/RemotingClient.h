// RemotingClient: calls the functions of a remoting server over WebSocket (plain or
// TLS) with WAMP version 1 messages and takes in what the server pushes.
//
// Call sends one CALL and waits, without a time limit, for its CALLRESULT or CALLERROR;
// events that arrive meanwhile are queued and delivered only by ProcessMessages, which
// also completes calls sent with callbacks. The typed forms of Call are
// Binding::CallAndBindResult (binding/BindingCallReply.h), which takes Call's shape.
//
// The client owns its transport (remoting/client/ClientWebSocketTransport.h), its
// pending calls, handlers and event queue. One recursive lock guards them: calls from
// several threads run one after another, and a handler run by ProcessMessages (on the
// thread that called it, lock held) may itself call. Connect, Disconnect,
// GetBindingContext and the destructor take no lock: nothing else may use the client
// while they run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/Failure.h"
#include "base/MaybeType.h"
#include "binding/BindingProperty.h"
#include "remoting/client/ClientWebSocketTransport.h"

namespace Vell {

class RemotingClient {
 public:
  using ConnectOptions = RemotingClientConnectOptions;
  using EventHandler = std::function<void(const BindingProperty& data)>;
  using SuccessHandler = std::function<void(uint32_t callId, const BindingProperty& value)>;
  using ErrorHandler = std::function<void(uint32_t callId, const std::string& message)>;

  struct QueuedEvent {
    std::string topic;
    BindingProperty data;
  };

  RemotingClient();
  ~RemotingClient();
  RemotingClient(const RemotingClient&) = delete;
  RemotingClient& operator=(const RemotingClient&) = delete;

  // Connects a new transport to `url` (scheme://host[:port][/path]); on success it
  // replaces the present connection, dropping its pending calls and handlers and the
  // event queue. On failure the present connection stays as it was.
  bool Connect(const std::string& url, const std::string& origin, BindingRegistry* bindingContext,
               const ConnectOptions& options);
  // Ends the connection and drops pending calls (no callback runs) and event handlers;
  // queued events stay.
  void Disconnect();
  bool IsConnected();

  // One synchronous call. With `method` 0 `procedure` names a function; with an HTTP
  // method code it is a route path sent behind the method's name ("POST /agent/quit").
  // `message` is the CALL under construction: elements 0 to 2 are set here, elements
  // from 3 on are the arguments. The reply value, or a Failure: "Transport failed to
  // send call request.", the transport's receive failure, or a CALLERROR's description
  // with its details as the code.
  MaybeType<Failure, BindingProperty> Call(uint32_t method, const char* procedure, BindingProperty message);
  // Sends a call whose reply ProcessMessages hands to `onSuccess` or `onError`; false
  // when it could not be sent (`onError` is not called then).
  bool CallWithCallbacks(uint32_t method, const char* procedure, BindingProperty message, SuccessHandler onSuccess,
                         ErrorHandler onError);
  // The argument packer of calls without arguments: 0, the message untouched.
  template <typename T>
  static MaybeType<Failure, T> PackNoArguments(BindingProperty&, const void*) {
    return T{};
  }
  // Events of `topic` (exact text) go to `handler` from ProcessMessages on, and the
  // server is sent a WAMP SUBSCRIBE for it; an empty handler removes it and sends an
  // UNSUBSCRIBE. Handlers are dropped with the connection. False when the message could
  // not be sent.
  bool SetEventHandler(const std::string& topic, EventHandler handler);

  // Takes in what has arrived, then waits up to `limitMs` for more, completing callback
  // calls and delivering queued events between messages. Returns at once when the lock
  // cannot be had within the limit.
  void ProcessMessages(uint32_t limitMs);

  // The binding context the current transport serializes with; null without one.
  BindingRegistry* GetBindingContext() const;
  // The events queued and not yet delivered (for callers that poll without handlers).
  std::vector<QueuedEvent> TakeQueuedEvents();

  // "#%08x" of the identifier.
  static std::string CallIdText(uint32_t callId);

 private:
  struct PendingCall {
    uint32_t callId = 0;
    SuccessHandler successHandler;
    ErrorHandler errorHandler;
    std::optional<MaybeType<Failure, BindingProperty>> result;
  };

  bool CreateTransport(const Net::SocketAddress& address, const std::string& url, const std::string& origin,
                       BindingRegistry* context, const ConnectOptions& options);
  void SetTransport(std::unique_ptr<ClientWebSocketTransport> transport);
  void PrepareCall(BindingProperty& message, uint32_t& callId, uint32_t method, const char* procedure);
  MaybeType<Failure, void> SendCallMessage(const BindingProperty& message);
  MaybeType<Failure, BindingProperty> SendAndWait(BindingProperty& message, uint32_t callId);
  void HandleMessage(const BindingProperty& message);
  void CompleteCallbackCalls();
  void DispatchQueuedEvents();
  void DispatchEvent(const QueuedEvent& event);
  void UpdateConnected();

  std::recursive_timed_mutex lock_;
  std::unique_ptr<ClientWebSocketTransport> transport_;
  std::unordered_map<std::string, EventHandler> eventHandlers_;
  std::vector<QueuedEvent> eventQueue_;
  std::unordered_map<uint32_t, PendingCall> pendingCalls_;
  std::minstd_rand idGenerator_;
  bool connected_ = false;
};

}  // namespace Vell
