// WebSocketTransport: the WebSocket server side of one connection of a RemotingServer.
//
// It answers the HTTP/1.1 upgrade itself: the path picks the message format ("/json",
// "/yaml", "/msgpack" under the base path), the Host and Origin must name this server
// (LocalOriginPolicy), the subprotocol "wamp" is accepted when offered (and greeted with
// a WAMP WELCOME), Basic credentials authenticate the connection, and a permessage-deflate
// offer in this system's own parameters is agreed to (s2c_no_context_takeover,
// c2s_no_context_takeover, s2c_max_window_bits, c2s_max_window_bits; any other parameter
// declines it). Then it reads frames (remoting/transports/WebSocketFrame.h), assembles
// messages, inflates the compressed ones (remoting/transports/WebSocketInflater.h), hands
// each to the message protocols of the transport base (WAMP v1, JSON-RPC 2.0, console
// commands) and writes replies and events back as frames, never compressed. Pings
// are answered, close frames echoed with their code (answered 1007 when their reason is
// not UTF-8), and protocol errors end the connection with the close code RFC 6455 names.
//
// One call at a time: after a message has produced a call nothing more is read until the
// call's result is written, so calls of one connection run in order.
//
// Made by WebSocketTransportFactory, owned by the server's connection (or by a TLS
// transport around it) and used on the server's loop thread only; the reply format may
// be switched by the WebSocketFormat builtin from a handler's thread, so it is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "remoting/RemotingTransport.h"
#include "remoting/transports/HttpHeaders.h"
#include "remoting/transports/LocalOriginPolicy.h"
#include "remoting/transports/TransportInput.h"
#include "remoting/transports/WebSocketFrame.h"
#include "remoting/transports/WebSocketInflater.h"
#include "remoting/transports/WebSocketTransportSettings.h"

namespace Vell {

class WebSocketTransport : public RemotingTransport {
 public:
  WebSocketTransport();
  ~WebSocketTransport() override;

  // Called by the factory: initialises the transport for a connection.
  void Setup(const WebSocketTransportSettings& settings, uint32_t sessionNumber, uint32_t connectionId,
             const std::string& peer, RemotingTransport* outer, RemotingServer* server);

  // The message format (RemotingSerializedFormat) replies and events go out in.
  uint32_t Format() const { return format_.load(std::memory_order_relaxed); }
  void SetFormat(uint32_t format) { format_.store(format, std::memory_order_relaxed); }
  const std::string& Subprotocol() const { return subprotocol_; }
  bool HandshakeComplete() const { return handshakeComplete_; }

  // ---- RemotingTransport ----
  int32_t ParseInput(std::vector<RemotingFunctionCall*>& calls, std::vector<uint8_t>& output, bool& wantsPoll,
                     const uint8_t* bytes, uint32_t count) override;
  void DeliverEvent(RemotingEventRecord* record) override;
  bool WriteCallResult(RemotingFunctionCall* call) override;
  void ReleaseRequests() override;
  void Subscribe(const BindingEventEntry* event, const RemotingSubscriptionFormat& format) override;
  void Unsubscribe(const BindingEventEntry* event) override;
  bool SendBinary(RemotingResult& result, const std::vector<uint8_t>& bytes,
                  RemotingTransportRequest* request) override;
  bool SendText(RemotingResult& result, const std::string& text, RemotingTransportRequest* request) override;
  int64_t InputDeadline() const override;
  // An unfinished upgrade gets 408, an unfinished frame the close code 1008.
  void InputTimedOut() override;

 private:
  enum class Assembly { kNothing, kMessage, kDropped };
  enum class HandshakeStatus { kIncomplete, kComplete, kRefused };

  bool ProcessNextMessage();
  HandshakeStatus Handshake();
  bool AuthenticateBasic(const Http::HeaderMap& headers);
  bool NegotiateDeflate(std::string& answer, const Http::HeaderValueEntry& offer);
  Assembly ProcessFrames(std::string& message);
  bool AppendFragment(const WebSocketFrame& frame);
  void HandleClose(const WebSocketFrame& frame);
  void SendClose(uint16_t code, const std::string& reason);
  bool SendMessage(uint32_t kind, const void* data, size_t size, RemotingTransportRequest* request);
  void WriteResponse(int32_t status, const char* reason, const std::vector<std::string>& headerLines);
  void ConsumeInput(size_t count);
  size_t InputSize() const { return input_.Size(); }
  const uint8_t* InputData() const { return input_.Data(); }

  WebSocketTransportSettings settings_;
  LocalOriginPolicy originPolicy_;
  std::string subprotocol_;
  WebSocketFrameOptions frameOptions_;
  TransportInput input_;
  std::string assembled_;
  uint32_t kindInProgress_ = 0;  // WebSocketMessage::Kind
  bool compressedInProgress_ = false;
  bool deflateNegotiated_ = false;  // permessage-deflate
  // Holds what the client agreed to for the messages it sends.
  WebSocketInflater inflater_;
  std::vector<uint8_t> output_;
  std::map<const BindingEventEntry*, RemotingSubscriptionFormat> subscriptions_;
  std::atomic<uint32_t> format_{1};
  bool handshakeComplete_ = false;
  bool waitingForResult_ = false;
  int64_t waitingSince_ = 0;  // steady ns since the unfinished upgrade or frame began; 0 when none
};

}  // namespace Vell
