// SecureSocketTransportFactory: recognises a TLS ClientHello on a new connection (a
// handshake record of SSL 3.0 to TLS 1.3, or the SSL 2.0 form) and makes the connection's
// TLS transport (remoting/transports/SecureSocketTransport.h), asked after WebSocket and
// HTTP (priority 60) and filed under no protocol name, so that it is never chosen for
// the plaintext inside TLS.
//
// It holds a copy of the settings and the ffdhe2048 group used when they name no DH
// parameters. Owned by the server it is added to; Detect and CreateTransport run on that
// server's loop thread.
#pragma once

#include <string>
#include <vector>

#include "remoting/RemotingTransportFactory.h"
#include "remoting/transports/SecureSocketTransport.h"

namespace Vell {

class SecureSocketTransportFactory : public RemotingTransportFactory {
 public:
  static constexpr uint8_t kPriority = 60;

  explicit SecureSocketTransportFactory(const SecureSocketTransportSettings& settings);
  ~SecureSocketTransportFactory() override;
  SecureSocketTransportFactory(const SecureSocketTransportFactory&) = delete;
  SecureSocketTransportFactory& operator=(const SecureSocketTransportFactory&) = delete;

  const std::vector<std::string>& GetProtocols() const override;
  uint8_t GetPriority() const override { return kPriority; }
  void RegisterBuiltins(RemotingServer&) override {}
  bool Detect(const uint8_t* bytes, uint32_t count) const override;
  // Null for a connection inside TLS already, or when the SSL object cannot be set up.
  RemotingTransport* CreateTransport(uint32_t sessionNumber, uint32_t connectionId, const std::string& peer,
                                     RemotingTransport* outerTransport, RemotingServer& server) override;

 private:
  SecureSocketTransportSettings settings_;
  EVP_PKEY* dhGroup_ = nullptr;
};

}  // namespace Vell
