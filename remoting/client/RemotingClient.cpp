/*
 * Makes remote calls over one WebSocket connection and passes on their answers and the server's
 * events. A call gets a fresh id, is entered in pendingCalls_ and sent; HandleMessage later stores
 * the answer under that id, or appends an event to eventQueue_, and runs no handler itself. Call
 * reads messages until its own answer is in, while callbacks and event handlers run only inside
 * ProcessMessages, which therefore has to be run regularly. Calls, subscriptions and message
 * processing hold lock_, which is recursive so that a handler can make calls of its own.
 */
#include "remoting/client/RemotingClient.h"

#include <chrono>
#include <cstdlib>

#include "base/StringPrintf.h"
#include "logging/Log.h"
#include "remoting/HttpMethod.h"
#include "remoting/RemotingTransport.h"

namespace Vell {

namespace {

constexpr uint64_t kFailureChannels = Log::Channel::DBG | Log::Channel::NET;
constexpr char kSendFailed[] = "Transport failed to send call request.";

// Steady time, so that a change of the system clock cannot stretch or cut short the deadline in
// ProcessMessages.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The identifier in a call id text: the hexadecimal digits after its first character.
uint32_t ParseCallId(const std::string& text) {
  uint32_t id = 0;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      // Parsing ends at the first other character and keeps the digits read so far.
      break;
    }
    id = id * 16 + digit;
  }
  return id;
}

}  // namespace

RemotingClient::RemotingClient() {
  // The remainder lies in 0 to 2147483646 and 0 is replaced by 1, so the generator never gets a
  // zero seed.
  const uint32_t seed = static_cast<uint32_t>(std::rand()) % 2147483647u;
  idGenerator_.seed(seed == 0 ? 1 : seed);
}

RemotingClient::~RemotingClient() { Disconnect(); }

std::string RemotingClient::CallIdText(uint32_t callId) { return StringPrintf("#%08x", callId); }

// Only the host and port of the URL are used here; the whole URL goes on to the transport for the
// upgrade. A failure at any step leaves an existing connection and its calls as they were.
bool RemotingClient::Connect(const std::string& url, const std::string& origin, BindingRegistry* bindingContext,
                             const ConnectOptions& options) {
  ClientWebSocketTransport::UrlParts parts;
  if (!ClientWebSocketTransport::SplitUrl(url, parts)) return false;
  Net::SocketAddress address;
  const uint32_t resolved = Net::ResolveIPv4(address, parts.host.c_str(), parts.port);
  if (resolved != 0) {
    Log::Write(Log::ERROR, kFailureChannels,
               "RemotingClient: Failed to resolve host:port '%s:%d' to an ipv4 address. getaddrinfo returned: %d",
               parts.host.c_str(), parts.port, static_cast<int>(resolved));
    return false;
  }
  return CreateTransport(address, url, origin, bindingContext, options);
}

bool RemotingClient::CreateTransport(const Net::SocketAddress& address, const std::string& url,
                                     const std::string& origin, BindingRegistry* context,
                                     const ConnectOptions& options) {
  // The new transport is connected before SetTransport drops the old one, so both exist during the
  // handshake.
  auto transport = std::make_unique<ClientWebSocketTransport>();
  if (!transport->Connect(options, address, url, origin, context)) return false;
  SetTransport(std::move(transport));
  return true;
}

// Expects a transport that is already connected. Nothing carries over from the previous
// connection: event handlers must be set again, which also sends their subscriptions to the new
// server.
void RemotingClient::SetTransport(std::unique_ptr<ClientWebSocketTransport> transport) {
  Disconnect();
  transport_ = std::move(transport);
  eventHandlers_.clear();
  pendingCalls_.clear();
  eventQueue_.clear();
  connected_ = true;
}

// Calls still waiting for an answer are dropped without running their handlers. Events already
// queued stay available to TakeQueuedEvents until the next SetTransport.
void RemotingClient::Disconnect() {
  transport_.reset();
  pendingCalls_.clear();
  eventHandlers_.clear();
  connected_ = false;
}

// Waits for the lock, so it can block while another thread is inside Call or ProcessMessages.
bool RemotingClient::IsConnected() {
  std::lock_guard<std::recursive_timed_mutex> hold(lock_);
  return connected_;
}

BindingRegistry* RemotingClient::GetBindingContext() const {
  return transport_ == nullptr ? nullptr : transport_->BindingContext();
}

// The transport closes itself when a connection fails, so this runs after every send and receive
// to keep connected_ in step.
void RemotingClient::UpdateConnected() { connected_ = transport_ != nullptr && transport_->IsConnected(); }

// Fills the first three elements of the message: type, id text and procedure. Whatever the caller
// put there is overwritten, so arguments belong from index 3 on.
void RemotingClient::PrepareCall(BindingProperty& message, uint32_t& callId, uint32_t method, const char* procedure) {
  do {
    // Two draws of the 31-bit generator cover the whole 32-bit range.
    callId = static_cast<uint32_t>(idGenerator_()) ^ (static_cast<uint32_t>(idGenerator_()) << 16);
  } while (callId == 0 || pendingCalls_.count(callId) != 0);
  message[0] = static_cast<int64_t>(kWampCall);
  message[1] = CallIdText(callId);
  const char* text = procedure == nullptr ? "" : procedure;
  // Method 0 sends the procedure name alone; others put the HTTP method's name in front of it.
  message[2] = method == 0 ? std::string(text) : StringPrintf("%1 %2", HttpMethodName(method), text);
}

MaybeType<Failure, void> RemotingClient::SendCallMessage(const BindingProperty& message) {
  const bool sent = transport_ != nullptr && transport_->Send(message);
  UpdateConnected();
  if (!sent) return Failure(0, kSendFailed);
  return Ok();
}

// Holds the lock until the answer arrives or the connection fails, with no time limit. An error
// answered by the server and a transport failure both come back as a Failure.
MaybeType<Failure, BindingProperty> RemotingClient::Call(uint32_t method, const char* procedure,
                                                         BindingProperty message) {
  std::lock_guard<std::recursive_timed_mutex> hold(lock_);
  uint32_t callId = 0;
  PrepareCall(message, callId, method, procedure);
  return SendAndWait(message, callId);
}

MaybeType<Failure, BindingProperty> RemotingClient::SendAndWait(BindingProperty& message, uint32_t callId) {
  // The entry must exist before the answer is read, because HandleMessage discards answers whose
  // id is not pending.
  pendingCalls_[callId].callId = callId;
  MaybeType<Failure, void> sent = SendCallMessage(message);
  if (sent.Failed()) {
    pendingCalls_.erase(callId);
    return sent.TakeFailure();
  }
  for (;;) {
    auto found = pendingCalls_.find(callId);
    if (found == pendingCalls_.end()) return Failure(0, kSendFailed);  // dropped by a handler's Disconnect
    if (found->second.result.has_value()) break;
    MaybeType<Failure, BindingProperty> received = transport_->Receive(-1);
    UpdateConnected();
    if (received.Failed()) {
      pendingCalls_.erase(callId);
      return received.TakeFailure();
    }
    // The message may be an event or the answer to another call; it is then kept for
    // ProcessMessages and the loop reads on.
    HandleMessage(received.GetValue());
  }
  auto found = pendingCalls_.find(callId);
  // Moved out first, as erasing the entry destroys its result.
  MaybeType<Failure, BindingProperty> result = std::move(*found->second.result);
  pendingCalls_.erase(found);
  return result;
}

// Returns once the message is sent; the answer reaches one of the handlers during a later
// ProcessMessages. When this returns false, neither handler will run.
bool RemotingClient::CallWithCallbacks(uint32_t method, const char* procedure, BindingProperty message,
                                       SuccessHandler onSuccess, ErrorHandler onError) {
  std::lock_guard<std::recursive_timed_mutex> hold(lock_);
  uint32_t callId = 0;
  PrepareCall(message, callId, method, procedure);
  PendingCall& call = pendingCalls_[callId];
  call.callId = callId;
  call.successHandler = std::move(onSuccess);
  call.errorHandler = std::move(onError);
  if (SendCallMessage(message).Failed()) {
    pendingCalls_.erase(callId);
    return false;
  }
  return true;
}

// An empty handler unsubscribes the topic. The handler map changes before the send and stays
// changed if that fails; the result tells only whether the message went out.
bool RemotingClient::SetEventHandler(const std::string& topic, EventHandler handler) {
  std::lock_guard<std::recursive_timed_mutex> hold(lock_);
  const bool subscribe = static_cast<bool>(handler);
  if (subscribe) {
    eventHandlers_[topic] = std::move(handler);
  } else {
    eventHandlers_.erase(topic);
  }
  BindingProperty message;
  message[0] = static_cast<int64_t>(subscribe ? kWampSubscribe : kWampUnsubscribe);
  message[1] = topic;
  const bool sent = transport_ != nullptr && transport_->Send(message);
  UpdateConnected();
  return sent;
}

// Events taken here are gone from the queue, so their handlers will not see them.
std::vector<RemotingClient::QueuedEvent> RemotingClient::TakeQueuedEvents() {
  std::lock_guard<std::recursive_timed_mutex> hold(lock_);
  std::vector<QueuedEvent> events;
  events.swap(eventQueue_);
  return events;
}

// Results are read from index 2, errors from 3 (description) and 4 (code), events from 1 (topic)
// and 2 (data). Messages of other types, or whose type is not an integer, are ignored.
void RemotingClient::HandleMessage(const BindingProperty& message) {
  const BindingProperty& kind = message.At(0);
  if (!kind.IsInteger()) return;
  const int64_t type = kind.GetInteger(-1);
  if (type == kWampCallResult || type == kWampCallError) {
    const std::string* idText = message.At(1).GetString(nullptr);
    if (idText == nullptr) return;
    auto found = pendingCalls_.find(ParseCallId(*idText));
    // Covers a late or repeated answer, whose call has already been completed and removed.
    if (found == pendingCalls_.end()) return;
    if (type == kWampCallResult) {
      found->second.result.emplace(message.At(2));
      return;
    }
    const std::string* description = message.At(3).GetString(nullptr);
    Failure failure;
    failure.SetMessage(description != nullptr ? *description : std::string());
    failure.SetCode(static_cast<int32_t>(message.At(4).GetInteger(0)));
    found->second.result.emplace(std::move(failure));
  } else if (type == kWampEvent) {
    const std::string* topic = message.At(1).GetString(nullptr);
    eventQueue_.push_back({topic != nullptr ? *topic : std::string(), message.At(2)});
  }
}

// Finished calls are moved out before any handler runs, because a handler may start a call and
// change pendingCalls_ during the walk.
void RemotingClient::CompleteCallbackCalls() {
  std::vector<PendingCall> done;
  for (auto it = pendingCalls_.begin(); it != pendingCalls_.end();) {
    // Entries made by SendAndWait have no handlers and are left for it to collect.
    if (it->second.result.has_value() && (it->second.successHandler || it->second.errorHandler)) {
      done.push_back(std::move(it->second));
      it = pendingCalls_.erase(it);
    } else {
      ++it;
    }
  }
  for (PendingCall& call : done) {
    if (call.result->Failed()) {
      if (call.errorHandler) call.errorHandler(call.callId, call.result->GetFailure().GetMessage());
    } else if (call.successHandler) {
      call.successHandler(call.callId, call.result->GetValue());
    }
  }
}

void RemotingClient::DispatchQueuedEvents() {
  std::vector<QueuedEvent> events;
  // Swapping keeps the loop's list fixed: events queued by a call inside a handler wait for the
  // next pass.
  events.swap(eventQueue_);
  for (const QueuedEvent& event : events) DispatchEvent(event);
}

void RemotingClient::DispatchEvent(const QueuedEvent& event) {
  auto found = eventHandlers_.find(event.topic);
  // The handler is looked up at delivery, so an event is dropped if its topic has none by then.
  if (found == eventHandlers_.end()) return;
  // A copy: the handler may replace itself.
  EventHandler handler = found->second;
  handler(event.data);
}

void RemotingClient::ProcessMessages(uint32_t limitMs) {
  // Taken before the lock, so waiting for the lock uses up part of the limit.
  const int64_t deadline = NowMs() + limitMs;
  std::unique_lock<std::recursive_timed_mutex> hold(lock_, std::defer_lock);
  if (!hold.try_lock_for(std::chrono::milliseconds(limitMs))) return;
  // First pass: handles what has already arrived without waiting, even with a limit of 0. Each
  // round delivers before it reads, so events left over from an earlier Call go out first.
  while (connected_ && transport_ != nullptr) {
    CompleteCallbackCalls();
    DispatchQueuedEvents();
    MaybeType<Failure, BindingProperty> received = transport_->Receive(0);
    UpdateConnected();
    if (received.Failed()) break;
    HandleMessage(received.GetValue());
  }
  // Second pass: waits for more in the time left. With a limit of 100 ms, 30 spent on the lock and
  // 10 on the first pass, the first wait is at most 60 ms. A message read just as time runs out is
  // stored and delivered by the next ProcessMessages.
  for (int64_t now = NowMs(); connected_ && transport_ != nullptr && now < deadline; now = NowMs()) {
    CompleteCallbackCalls();
    DispatchQueuedEvents();
    MaybeType<Failure, BindingProperty> received = transport_->Receive(static_cast<int32_t>(deadline - now));
    UpdateConnected();
    if (received.Failed()) break;
    HandleMessage(received.GetValue());
  }
}

}  // namespace Vell
