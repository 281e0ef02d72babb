// WebSocketTransportSettings: how a server's WebSocket transports accept upgrades, read
// frames and hand messages on, with the records their callbacks receive, and
// WebSocketRequest, the request context of a call made of a WebSocket message.
//
// The WebSocket factory (remoting/transports/WebSocketTransportFactory.h) keeps a copy
// made at its construction; each transport copies it again. Plain values; the callbacks
// run on the server's loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "binding/BindingTypeKey.h"
#include "remoting/RemotingFunctionCall.h"

namespace Vell {

// A text that is not UTF-8: `site` 1 a received text message, 2 a text about to be
// sent, 3 the reason of a received close frame.
struct WebSocketDiagnostic {
  int32_t kind = 2;
  int32_t severity = 1;
  int32_t site = 0;
  std::string text;
};

// How the transport closed its connection.
struct WebSocketCloseInfo {
  bool clean = false;  // code 1000 or 1001
  std::string codeName;
  std::string reason;
};

struct WebSocketMessage {
  enum Kind : uint32_t { kNone = 0, kText = 1, kBinary = 2 };
  uint32_t kind = kNone;
  std::string text;
  std::vector<uint8_t> bytes;
};

// The request context of every call made of a WebSocket message.
struct WebSocketRequest : RemotingTransportRequest {
  static constexpr uint32_t kContextTypeId = 0x7E57C0DE;
  static const BindingTypeKey& TypeKey();

  std::string message;
};

struct WebSocketTransportSettings {
  using ErrorCallback = std::function<void(const WebSocketDiagnostic&)>;
  using PathCallback = std::function<void(std::string& path)>;
  using CloseCallback = std::function<void(const WebSocketCloseInfo&)>;
  using MessageFilter = std::function<void(WebSocketMessage&, RemotingTransportRequest*)>;

  uint32_t maxMessageSize = 65536;  // the largest assembled message
  // The largest payload of a received frame, and the size at which sent messages are
  // cut into fragments.
  uint32_t maxFrameSize = 65536;
  std::string basePath = "/";  // upgrade requests must begin with it
  // Origins allowed besides the server's own loopback origins; a request from any other
  // origin is refused with 403. Compared without letter case; "*" allows every origin.
  std::vector<std::string> allowedOrigins;
  // Host names served besides 127.0.0.1, localhost and [::1] with the server's port.
  std::vector<std::string> allowedHosts;
  bool prettyJson = true;
  // Each frame, once begun, must arrive within this time (ms).
  uint32_t inputTimeoutMs = 30000;
  // The whole upgrade request must arrive within this time (ms) of the connection's
  // first bytes, however they trickle in; else 408 and the end.
  uint32_t handshakeTimeoutMs = 10000;
  ErrorCallback errorCallback;  // told of texts that are not UTF-8
  PathCallback pathCallback;    // sees the decoded path before the base-path check
  CloseCallback closeCallback;  // told each time the transport closes its connection
  // May answer a received message in place of the protocols (a kind other than none);
  // an answer that cannot be sent (a text that is not UTF-8) ends the connection.
  MessageFilter incomingFilter;
  // May replace an outgoing reply (a kind other than none).
  MessageFilter outgoingFilter;
  // Plain connections are refused, except from local peers when allowInsecureLocal is
  // set; inside TLS every connection is served.
  bool secureOnly = true;
  bool allowInsecureLocal = true;
};

}  // namespace Vell
