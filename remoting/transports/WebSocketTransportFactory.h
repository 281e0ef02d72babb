// WebSocketTransportFactory: recognises a WebSocket upgrade on a new connection ("GET"
// and a Sec-WebSocket-Version header in its first 1024 bytes), asked before HTTP
// (priority 100, filed under "http/1.1" too), and makes the connection's WebSocket
// transport from its settings. A secure-only factory refuses plain connections from peers
// that are not local (or from every peer, without allowInsecureLocal), with a log line.
//
// Adding the factory to a server registers the builtin WebSocketFormat, which shows or
// switches the format of the calling WebSocket connection.
//
// The settings are fixed at construction (the base path gets a leading and a final "/").
// Owned by the server it is added to; Detect and CreateTransport run on that server's
// loop thread.
#pragma once

#include <string>
#include <vector>

#include "remoting/RemotingTransportFactory.h"
#include "remoting/transports/WebSocketTransportSettings.h"

namespace Vell {

class WebSocketTransportFactory : public RemotingTransportFactory {
 public:
  static constexpr uint8_t kPriority = 100;

  explicit WebSocketTransportFactory(const WebSocketTransportSettings& settings);

  const std::vector<std::string>& GetProtocols() const override;
  uint8_t GetPriority() const override { return kPriority; }
  void RegisterBuiltins(RemotingServer& server) override;
  bool Detect(const uint8_t* bytes, uint32_t count) const override;
  RemotingTransport* CreateTransport(uint32_t sessionNumber, uint32_t connectionId, const std::string& peer,
                                     RemotingTransport* outerTransport, RemotingServer& server) override;

  const WebSocketTransportSettings& Settings() const { return settings_; }

 private:
  WebSocketTransportSettings settings_;
};

}  // namespace Vell
