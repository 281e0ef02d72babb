// RemotingTransportFactory: recognises one wire protocol in the first bytes of a
// connection and makes that connection's transport.
//
// A server (RemotingServer::AddTransportFactory) owns its factories and asks them, in
// descending priority, whether the bytes a new connection has sent so far are theirs;
// the first that says yes makes the transport, and no other is asked. Factories are
// filed under the empty protocol name and under each ALPN name they list, which a TLS
// transport uses to find its inner transport. Detect looks only at the bytes and keeps
// no state; Detect and CreateTransport run on the server's loop thread under its factory
// lock, RegisterBuiltins on the thread that adds the factory.
//
// The three detection rules of the program's protocols are free functions here, so that
// every factory and test uses the same ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Vell {

class RemotingServer;
class RemotingTransport;

class RemotingTransportFactory {
 public:
  virtual ~RemotingTransportFactory() = default;

  // The ALPN names the factory is filed under besides the empty one.
  virtual const std::vector<std::string>& GetProtocols() const = 0;
  // Higher is asked first.
  virtual uint8_t GetPriority() const = 0;
  // Registers the factory's own builtin functions; called once, when it is added.
  virtual void RegisterBuiltins(RemotingServer& server) = 0;
  virtual bool Detect(const uint8_t* bytes, uint32_t count) const = 0;
  // The new transport, owned by the caller from then on; null when the factory refuses
  // the connection.
  virtual RemotingTransport* CreateTransport(uint32_t sessionNumber, uint32_t connectionId, const std::string& peer,
                                             RemotingTransport* outerTransport, RemotingServer& server) = 0;

 protected:
  // Whether a connection may be served by a factory that wants TLS: always inside TLS
  // (an outer transport), otherwise only when the factory is not secure-only, or when
  // it allows local peers and the connection is local. A refusal is logged with
  // `refusal` at WARN.
  static bool AcceptsConnection(RemotingServer& server, uint32_t connectionId, const RemotingTransport* outer,
                                bool secureOnly, bool allowInsecureLocal, const char* refusal);
};

namespace TransportDetection {
// "GET" (exactly) at the start, and "sec-websocket-version" in the first 1024 bytes,
// ignoring case.
bool LooksLikeWebSocket(const uint8_t* bytes, uint32_t count);
// "HTTP/" in the first 16384 bytes.
bool LooksLikeHttp(const uint8_t* bytes, uint32_t count);
// A TLS handshake record of SSL 3.0 to TLS 1.3, or an SSL 2.0-style ClientHello.
bool LooksLikeTls(const uint8_t* bytes, uint32_t count);
}  // namespace TransportDetection

}  // namespace Vell
