// HttpTransport: the HTTP/1.1 server side of one connection of a RemotingServer.
//
// The server's loop hands it the bytes it receives (ParseInput); it cuts them into
// requests (head, then a body with a length, chunked, or streamed to the handler),
// checks that the request names this server (Host, Origin), routes it to a function by
// path and method or by name, authenticates the caller with Basic credentials,
// negotiates the reply format from Accept, gathers the function's arguments
// (remoting/transports/HttpArguments.h) and hands the call to the server; a request
// whose body is itself a JSON-RPC, WAMP or console message goes to the message
// protocols. Replies are written in the negotiated format with their status, CORS
// headers and, when the client accepts it and the settings allow, gzip or deflate; a
// reply stream goes out in chunks as the handler produces it.
//
// A request framed both by Content-Length and by Transfer-Encoding is refused with 400 and
// ends the connection, since a proxy in front may have read its body the other way.
//
// One call at a time: nothing more is read from a connection while its call is in flight
// or its reply stream is being sent, so pipelined requests are answered in order. A
// request whose head does not arrive within the settings' head limit (10 s by default),
// or whose head and body do not arrive within their request limit, is answered 408 and
// ends the connection; neither limit starts again with each byte.
//
// Made by HttpTransportFactory, owned by the server's connection (or by a TLS transport
// around it) and used on the server's loop thread only; nothing here is locked. The
// settings are the factory's copy. Errors are written as HTTP error replies with the body
// {"httpStatus", "errorCode", "message"} in the request's reply format.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/Gzip.h"
#include "remoting/RemotingTransport.h"
#include "remoting/transports/HttpChunkedBody.h"
#include "remoting/transports/HttpRequest.h"
#include "remoting/transports/HttpTransportSettings.h"
#include "remoting/transports/LocalOriginPolicy.h"
#include "remoting/transports/TransportInput.h"

namespace Vell {

class HttpTransport : public RemotingTransport {
 public:
  // The longest head (request line and headers, blank line included) read.
  static constexpr uint32_t kMaxHeadSize = 16383;
  // Streamed bodies move in pieces of at most this size.
  static constexpr uint32_t kStreamPiece = 16384;
  // A reply stream is not read further while this much output waits to be sent.
  static constexpr size_t kMaxWaitingOutput = 262144;

  HttpTransport();
  ~HttpTransport() override;

  // Called by the factory: initialises the transport for a connection.
  void Setup(const HttpTransportSettings& settings, uint32_t sessionNumber, uint32_t connectionId,
             const std::string& peer, RemotingTransport* outer, RemotingServer* server);
  const HttpTransportSettings& Settings() const { return settings_; }

  // ---- RemotingTransport ----
  int32_t ParseInput(std::vector<RemotingFunctionCall*>& calls, std::vector<uint8_t>& output, bool& wantsPoll,
                     const uint8_t* bytes, uint32_t count) override;
  void DeliverEvent(RemotingEventRecord*) override {}
  bool WriteCallResult(RemotingFunctionCall* call) override;
  void DestroyRequest(RemotingTransportRequest* request) override;
  void CloseInput() override;
  void ReleaseRequests() override;
  bool SendStream(RemotingResult& result, RemotingStream* stream, RemotingTransportRequest* request) override;
  bool SendBinary(RemotingResult& result, const std::vector<uint8_t>& bytes,
                  RemotingTransportRequest* request) override;
  bool SendText(RemotingResult& result, const std::string& text, RemotingTransportRequest* request) override;
  // A failed result gets the error body {"message", "httpStatus", "errorCode":
  // "RPC_ERROR", "implementationDetails"}; an asynchronous function's token is kept for
  // the reply's "location".
  bool SendValue(RemotingResult& result, uint32_t mode, uint32_t format, RemotingTransportRequest* request) override;
  int64_t InputDeadline() const override;
  // Answers 408 (or, while a body streams to a handler, fails that stream) and closes
  // the input.
  void InputTimedOut() override;
  // A body streaming to a handler fails once the buffered bytes cannot complete it; the
  // handler's reply still goes out.
  void InputEnded() override { inputEnded_ = true; }

  // ---- HTTP builtins (remoting/transports/HttpTransportBuiltins.cpp) ----

  // Registers the API documents under docsPath (none when it is empty) and the
  // asynchronous-operation routes under basePath, named prefix + "ApiDocsV1" and so on.
  static void RegisterHttpBuiltins(RemotingServer& server, const std::string& basePath, const std::string& docsPath,
                                   const std::string& prefix);
  RemotingResult ApiDocsV1();
  RemotingResult ApiDeclarationV1(const std::string& api);
  RemotingResult ApiDocsV2();
  RemotingResult ApiDocsV3();
  // 200 with {"asyncToken", "state"} and the result's "location" while it runs, 303 once
  // it ended, 404 for a token that is unknown or not the caller's.
  RemotingResult AsyncStatus(uint32_t token);
  // 202 while it runs (a cancel is asked for), the removal once it ended, else 404.
  RemotingResult AsyncDelete(uint32_t token);
  // The stored result once it ended, 303 to the status while it runs, else 404.
  RemotingResult AsyncResult(uint32_t token);

  // ---- Replies ----

  // A complete reply with a whole body: the caller's headers win over the automatic
  // ones (content-length, content-type by the reply format, CORS, alt-svc); the
  // response hook sees it before it is written.
  void WriteResponse(HttpRequest& request, int32_t status, const void* data, size_t size,
                     const Http::HeaderMap& headers, const std::string& errorCode, const std::string& message);
  // The error body {"httpStatus", "errorCode", "message"} in the request's reply format.
  void WriteErrorResponse(HttpRequest& request, int32_t status, const char* errorCode, const std::string& message,
                          const Http::HeaderMap& headers = {});
  void SendEmptyReply(HttpRequest& request, int32_t status, const Http::HeaderMap& headers);

  // The CORS headers of a reply: "access-control-allow-origin" (and "vary": "origin"
  // unless it is "*"), and "access-control-expose-headers" naming the reply's headers
  // outside the six a browser always shows.
  static Http::HeaderMap BuildCorsHeaders(const std::vector<std::string>& origins, const Http::HeaderMap& requestHeaders,
                                          const Http::HeaderMap& responseHeaders);
  // `protocol=":port"` (or `protocol="host:port"`) entries, with "; persist=1" when asked.
  static std::string BuildAltSvc(const std::vector<std::string>& protocols, const char* host, uint16_t port,
                                 bool persist);

 private:
  enum class BodyKind { kNone, kLength, kChunked };

  // What one exchange leaves between passes: a request body streaming to a handler, the
  // reply stream being sent and its compressor.
  struct BodyState {
    bool closeAfterReply = false;  // close once the current reply is complete
    std::shared_ptr<RemotingStream> requestStream;
    std::unique_ptr<Http::ChunkedBodyReader> requestChunks;  // null: a length-delimited body
    uint64_t length = 0;
    uint64_t delivered = 0;
    int64_t progressAt = 0;  // steady ns of the last byte moved into the stream
    std::unique_ptr<RemotingStream> replyStream;
    std::unique_ptr<Compression::DeflateStream> compressor;
  };

  // Reading (HttpTransport.cpp).
  bool ReadRequest();
  bool ParseHead(std::string_view head);
  bool ReadBody();
  void ConsumeInput(size_t count);
  size_t InputSize() const { return input_.Size(); }
  const uint8_t* InputData() const { return input_.Data(); }
  void FinishRequest();
  bool PumpRequestBody();
  // Sends what the reply stream holds, within the pass's budget; true while a reply
  // stream is pending. Nothing is read while `waitingOutput` bytes are still unsent.
  bool PumpReplyStream(size_t waitingOutput);
  void ResetBodyState();
  void Refuse(std::unique_ptr<HttpRequest> request, int32_t status, const char* errorCode, const char* message,
              bool closeInput, const Http::HeaderMap& headers = {});

  // Routing and calls (HttpTransportRouting.cpp).
  bool CheckAddress(HttpRequest& request);
  bool CheckFraming(HttpRequest& request);
  bool ResolveTarget(HttpRequest& request);
  bool RouteRequest(HttpRequest& request, int32_t& status, const char*& errorCode, const char*& message,
                    Http::HeaderMap& headers);
  bool ResolveByName(HttpRequest& request, int32_t& status, const char*& errorCode, const char*& message);
  void HandleRequest(std::unique_ptr<HttpRequest> request);
  uint32_t NegotiateFormat(const HttpRequest& request) const;
  bool AuthenticateBasic(HttpRequest& request);
  void Dispatch(std::unique_ptr<HttpRequest> request);
  // After a direct answer: ends the connection when the request or its body asks for it.
  void AnswerDone(const HttpRequest& request);
  void AnswerOptions(HttpRequest& request);
  static void TokenizeHeaderNames(std::vector<std::string>& names, const std::string& text);
  void CallWithBody(std::unique_ptr<HttpRequest> request);
  void MakeCall(std::unique_ptr<HttpRequest> request, BindingResult& gathered);

  // Writing (HttpTransportReplies.cpp).
  void SendResult(HttpRequest& request, RemotingResult& result, const void* data, size_t size,
                  std::unique_ptr<RemotingStream>& stream);
  void WriteResultResponse(RemotingResult& result, HttpRequest& request, const void* data, size_t size,
                           std::unique_ptr<RemotingStream>& stream, bool succeeded);
  void WriteHead(int32_t status, const Http::HeaderMap& headers);
  std::unique_ptr<Compression::DeflateStream> ChooseContentCoding(const Http::HeaderMap& headers,
                                                                  std::string& replyEncoding, uint64_t size) const;
  void SendStreamPiece(const uint8_t* data, size_t size, bool final);
  void WriteChunk(const uint8_t* data, size_t size, bool final);
  std::string ContentTypeOf(uint32_t format) const;

  HttpTransportSettings settings_;
  LocalOriginPolicy originPolicy_;
  uint16_t serverPort_ = 0;
  std::vector<std::string> corsOrigins_;  // lower case

  TransportInput input_;
  size_t headScanned_ = 0;  // bytes already searched for the end of the head
  std::vector<uint8_t> output_;

  // The request whose body is being read.
  std::unique_ptr<HttpRequest> current_;
  BodyKind bodyKind_ = BodyKind::kNone;
  std::unique_ptr<Http::ChunkedBodyReader> chunkedReader_;
  int64_t requestStartedAt_ = 0;  // steady ns; 0 while no request is begun
  bool requestBegun_ = false;      // a request has begun on this connection

  BodyState body_;

  RemotingRouteTable routes_;
  uint32_t routeVersion_ = 0;
  bool routesBuilt_ = false;

  // The SHA-256 of the Authorization value this connection authenticated with last.
  std::vector<uint8_t> provenCredentials_;
  bool continueSent_ = false;
  bool callInFlight_ = false;
  bool inputEnded_ = false;  // the peer will send nothing more
};

}  // namespace Vell
