// HttpTransportFactory: recognises HTTP/1.x on a new connection ("HTTP/" in its first
// 16384 bytes), asked after WebSocket (priority 80, filed under "http/1.1" too), and
// makes the connection's HTTP transport from its settings. A secure-only factory
// refuses plain connections from peers that are not local (or from every peer, without
// allowInsecureLocal), with a log line; the server then closes the connection.
//
// The factory's settings are fixed at construction (the base path and the docs path get
// a leading and a final "/"). Owned by the server it is added to; Detect and
// CreateTransport run on that server's loop thread.
#pragma once

#include <string>
#include <vector>

#include "remoting/RemotingTransportFactory.h"
#include "remoting/transports/HttpTransportSettings.h"

namespace Vell {

class HttpTransportFactory : public RemotingTransportFactory {
 public:
  static constexpr uint8_t kPriority = 80;

  explicit HttpTransportFactory(const HttpTransportSettings& settings);

  const std::vector<std::string>& GetProtocols() const override;
  uint8_t GetPriority() const override { return kPriority; }
  void RegisterBuiltins(RemotingServer& server) override;
  bool Detect(const uint8_t* bytes, uint32_t count) const override;
  RemotingTransport* CreateTransport(uint32_t sessionNumber, uint32_t connectionId, const std::string& peer,
                                     RemotingTransport* outerTransport, RemotingServer& server) override;

  const HttpTransportSettings& Settings() const { return settings_; }

  // "/" in front and at the end unless there already.
  static std::string NormalisePath(const std::string& path);

 private:
  HttpTransportSettings settings_;
  bool secureOnly_;
  bool allowInsecureLocal_;
};

}  // namespace Vell
