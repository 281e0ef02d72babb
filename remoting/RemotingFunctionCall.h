// The records of one remote request on its way through a server: the transport's
// request context (RemotingTransportRequest, which transports extend), the call
// (RemotingFunctionCall) with its JSON-RPC batch entries, and an event on its way to
// subscribed connections (RemotingEventRecord).
//
// A call is made by a transport's protocol layer on the server's loop thread, crosses to
// an application thread between the request callback and RemotingServer::ExecuteCall,
// and comes back to the loop, which writes its reply and frees it (ReleaseCall). While
// it is on the application's side nothing on the loop touches it. A JSON-RPC batch is
// checked on the loop before it crosses, and answered after it comes back, one entry per
// turn of the loop. The request context
// belongs to the transport that made the call and is destroyed through it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "binding/BindingResult.h"
#include "remoting/RemotingResult.h"

namespace Vell {

class RemotingServer;
class RemotingTransport;
struct BindingEventEntry;
struct BindingFunctionEntry;
struct RemotingFunctionEntry;

// Where a request came from.
struct RemotingCallOrigin {
  uint32_t connectionId = 0;
  std::string peer;  // "a.b.c.d:port"
  RemotingTransport* transport = nullptr;  // the transport that made the request
  RemotingServer* server = nullptr;
  int64_t madeAt = 0;  // steady clock, nanoseconds
};

// The base of every transport's request context.
struct RemotingTransportRequest {
  virtual ~RemotingTransportRequest() = default;

  RemotingCallOrigin origin;
  uint32_t method = 0;  // HttpMethodCode
  std::string methodName;
  // The HTTP request target or the route path; while a batch entry runs, the name of
  // that entry's method.
  std::string target;
  // One value per declared argument; while a batch entry runs, that entry's values.
  std::vector<BindingProperty> values;
  std::shared_ptr<RemotingStream> body;
};

// One request of a JSON-RPC message.
struct RemotingBatchEntry {
  BindingFunctionEntry* function = nullptr;
  RemotingFunctionEntry* entry = nullptr;
  void* arguments = nullptr;  // decoded by the function's handler; freed by ReleaseCall
  std::vector<BindingProperty> values;
  BindingResult result;
  BindingProperty id;  // empty for a notification
  uint8_t batch = 0;   // set on every entry of a batch
  uint8_t done = 0;    // already run: a builtin of the loop, run as its batch was checked
};

struct RemotingFunctionCall {
  BindingFunctionEntry* function = nullptr;  // null for a batch or a protocol error
  RemotingFunctionEntry* entry = nullptr;
  void* arguments = nullptr;
  RemotingResult result;
  std::string callId;  // the WAMP call id; empty for other protocols
  uint32_t connectionId = 0;
  std::vector<RemotingBatchEntry> batch;
  uint8_t privilege = 0;  // RemotingPrivilege of the caller
  std::vector<std::string> grantedNames;
  // The authenticated user the call runs for (empty: anonymous); the owner of the
  // asynchronous operations it starts.
  std::string userName;
  uint32_t replyFormat = 0;  // RemotingSerializedFormat
  RemotingTransportRequest* request = nullptr;  // owned by the transport
  uint32_t requestType = 0;  // the type key id of the request context

  // The message was JSON-RPC: its reply is one too, a refusal of the whole message
  // (an empty or oversized batch) included.
  bool jsonRpc = false;
  // A JSON-RPC batch is checked, and later answered, one entry per turn of the server's
  // loop (RemotingTransport::CheckNextBatchEntry and AnswerNextBatchEntry), so that no
  // batch holds the loop for longer than one of its requests.
  bool stepwise = false;
  BindingProperty batchRequests;  // the parsed requests; emptied once all are checked
  uint32_t batchChecked = 0;      // entries checked so far
  uint32_t batchAnswered = 0;     // entries whose responses are in batchReply
  BindingResult batchReply;       // the reply, as the entries are answered
  uint64_t batchReplySize = 0;    // its size as compact JSON, about
  // Room for a single request's argument values, kept from a call released before
  // (NewCall): its batch entry takes it.
  std::vector<BindingProperty> spareValues;
};

// A new call, as `new RemotingFunctionCall` gives it: one that this thread released
// lately when there is one (the room of its batch kept), else a new one.
RemotingFunctionCall* NewCall();
// Frees the call's argument blocks and the call, or keeps the emptied call for this
// thread's next NewCall. Null is ignored.
void ReleaseCall(RemotingFunctionCall* call);

// An event queued by an emitter and shared by the connections it is routed to. Only the
// loop thread touches it once it is queued.
struct RemotingEventRecord {
  const BindingEventEntry* event = nullptr;
  BindingProperty sendData;  // filled when the event is routed to a subscriber
  uint32_t target = 0;       // the one connection id to receive it; 0 for all subscribers
  BindingProperty queuedData;
  uint32_t references = 0;
};

// How a subscriber wants an event delivered.
struct RemotingSubscriptionFormat {
  uint32_t kind = 0;    // 0 a plain {name: data} value, 1 a WAMP EVENT message
  uint32_t format = 0;  // RemotingSerializedFormat
};

}  // namespace Vell
