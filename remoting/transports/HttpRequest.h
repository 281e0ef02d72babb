// HttpRequest: one request read by the HTTP transport, and HttpResponse, the reply record
// that the transport's hooks and endpoint handler fill and the transport writes.
//
// A request belongs to the transport that read it until routing makes a call of it; the
// call then carries it as its request context (type key HttpRequest::TypeKey()), so that
// a handler registered for that context sees the headers, the path parameters and the
// body, and the transport destroys it once the call's reply is written. A request
// answered at once is destroyed right after its answer. Both are plain records used on
// one thread at a time (the server's loop thread, or the handler's while the call runs).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "binding/BindingTypeKey.h"
#include "remoting/RemotingFunctionCall.h"
#include "remoting/RemotingResult.h"
#include "remoting/transports/HttpForms.h"
#include "remoting/transports/HttpHeaders.h"

namespace Vell {

struct BindingFunctionEntry;
struct RemotingFunctionEntry;
class HttpTransport;

struct HttpRequest : RemotingTransportRequest {
  static constexpr uint32_t kContextTypeId = 0x466F9860;
  // The request-context type of every call the HTTP transport makes.
  static const BindingTypeKey& TypeKey();

  // The transport that read the request; the server keeps a connection, and so its
  // transport, while a call of it is in flight.
  HttpTransport* Transport() const;

  Http::HeaderMap headers;  // lower-case names
  Http::FieldMap query;
  std::string queryText;  // the target's text after its first "?"
  std::string content;  // the whole body, when it is not streamed (the base's `body` streams one)
  uint32_t replyFormat = kFormatJson;  // RemotingSerializedFormat
  std::unordered_map<std::string, std::string> pathParams;
  Http::FieldMap headerArgs;
  std::vector<std::string> allowedMethods;  // of the target's path, "OPTIONS" among them
  BindingFunctionEntry* function = nullptr;
  RemotingFunctionEntry* functionEntry = nullptr;
  std::string aliasTarget;  // where an alias route redirects
  std::string replyEncoding;  // the content coding of the reply
  uint32_t asyncToken = 0;  // of an asynchronous operation the call started
  bool toEndpointHandler = false;
  bool http10 = false;  // the request line says HTTP/1.0
  uint32_t headLength = 0;  // "\r\n\r\n" included
  uint64_t bodyLength = 0;  // declared or decoded
  bool chunked = false;
  bool closeConnection = false;  // "connection" is exactly "close"
};

struct HttpResponse {
  int32_t status = 0;  // 0: no reply decided
  std::string errorCode;
  std::string message;
  Http::HeaderMap headers;  // names are lower-cased when the reply is written
  std::vector<uint8_t> body;
  std::unique_ptr<RemotingStream> stream;  // a body still to be sent piece by piece
};

}  // namespace Vell
