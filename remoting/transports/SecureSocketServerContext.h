// SecureSocketServerContext: the OpenSSL server context that the TLS transports of a
// remoting server share, and the server's crypto provider (RemotingSecurity.h):
// passwords are hashed with PBKDF2-HMAC and client-certificate keys compared with the
// users' keys.
//
// The context offers its protocol names by ALPN and NPN and picks, from what a client
// offers, the first of its own names in its own order; a client that offers none of them
// is refused with a fatal alert. Name only protocols whose transports the server has
// ("http/1.1"): a client that is answered with another would speak it to a transport
// that does not. Session caching is off.
//
// Made once by the application, shared by the TLS factory's settings and the security
// options, and kept until every server that uses it is gone. Initialize and Configure run
// before any server uses it; afterwards it is read-only and safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "remoting/RemotingSecurity.h"

namespace Vell {

class SecureSocketServerContext : public RemotingCryptoProvider {
 public:
  SecureSocketServerContext() = default;
  ~SecureSocketServerContext() override;
  SecureSocketServerContext(const SecureSocketServerContext&) = delete;
  SecureSocketServerContext& operator=(const SecureSocketServerContext&) = delete;

  // Makes the TLS server context; false when OpenSSL cannot.
  bool Initialize(const std::vector<std::string>& protocols = {"http/1.1"});
  // Replaces the protocol names offered.
  void Configure(const std::vector<std::string>& protocols);

  SSL_CTX* Context() const { return context_; }
  // The names in ALPN wire form: each name after its one-byte length.
  const std::vector<uint8_t>& ProtocolWireList() const { return wireList_; }

  // The first of `ours` (wire form) that `offered` (wire form) holds; false when none.
  static bool SelectProtocol(const std::vector<uint8_t>& ours, const uint8_t* offered, size_t offeredSize,
                             const uint8_t*& selected, uint8_t& selectedSize);

  // RemotingCryptoProvider: `key` is the presented EVP_PKEY; RSA, DSA and EC keys match
  // a user's key with the same public components, other types never.
  bool VerifyPublicKey(const RemotingUser& user, const void* key) override;
  // PBKDF2-HMAC of the password with the user's salt, the iterations and the named
  // digest, as long as the digest, in base64; empty for an unknown digest or a failure.
  std::string HashPassword(const RemotingUser& user, const char* password, const std::string& digestName,
                           uint32_t iterations) override;

 private:
  SSL_CTX* context_ = nullptr;
  std::vector<uint8_t> wireList_;
};

}  // namespace Vell
