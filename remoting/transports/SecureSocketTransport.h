// SecureSocketTransport: TLS on one connection of a RemotingServer, around an inner HTTP
// or WebSocket transport.
//
// OpenSSL runs the server side over two memory BIOs (it never sees the socket): the
// received bytes go in, the plaintext goes to the inner transport, and what the inner
// transport writes is encrypted into the connection's output. The inner transport is made
// once the handshake is done and the first plaintext is there, by the server's factories
// filed under the protocol that ALPN (or NPN) agreed, or under the empty name when none
// was. A client certificate that verifies against the context's trust store
// authenticates the inner transport as the user its common name names, when that user's
// keys hold the certificate's key. TLS 1.0 and 1.1 are refused unless the settings allow
// them; a handshake not done within the settings' time ends the connection.
//
// SecureSocketTransportSettings are the application's; the OpenSSL objects they name are
// borrowed and must outlive every server that uses them. The factory copies the record,
// each transport copies it again. A transport is made by SecureSocketTransportFactory,
// owns its inner transport and its SSL object, and is used on the server's loop thread
// only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "remoting/RemotingTransport.h"

namespace Vell {

struct SecureSocketTransportSettings {
  SSL_CTX* sslContext = nullptr;  // SecureSocketServerContext::Context()
  std::vector<X509*> certificates;  // the server's certificate, then its chain
  EVP_PKEY* privateKey = nullptr;
  // TLS 1.2 suites (TLS 1.3 suites are OpenSSL's defaults).
  std::string cipherList = "TLS13-AES-128-GCM-SHA256:TLS13-AES-256-GCM-SHA384:TLS13-CHACHA20-POLY1305-SHA256:ECDHE:DHE:!SHA1";
  std::string signatureAlgorithms =
      "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:"
      "ecdsa_secp521r1_sha512:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:rsa_pss_pss_sha256:"
      "rsa_pss_pss_sha384:rsa_pss_pss_sha512:ed25519:ed448:ECDSA+SHA256:DSA+SHA256:RSA+SHA256:ECDSA+SHA384:"
      "DSA+SHA384:RSA+SHA384:ECDSA+SHA512:DSA+SHA512:RSA+SHA512";
  // Diffie-Hellman parameters for DHE suites; null uses the ffdhe2048 group.
  EVP_PKEY* dhParameters = nullptr;
  uint16_t maxWriteSize = 1400;  // plaintext bytes per SSL_write
  bool requestClientCertificate = true;
  bool allowLegacyTls = false;  // accept TLS 1.0 and 1.1
  bool prettyOutput = true;
  // The whole handshake, from the first bytes, and then the first plaintext after it,
  // must each arrive within this time (ms), however the bytes trickle in.
  uint32_t handshakeTimeoutMs = 10000;
};

class SecureSocketTransport : public RemotingTransport {
 public:
  // Plaintext of the inner transport waiting for encryption beyond which it gets no turn.
  static constexpr size_t kMaxPendingPlaintext = 1048576;
  // Connection output beyond which the inner transport gets no turn without new input.
  static constexpr size_t kMaxWaitingOutput = 262144;

  SecureSocketTransport();
  ~SecureSocketTransport() override;

  // Called by the factory; `dhGroup` stands in when the settings name no parameters. False
  // (logged) when the SSL object cannot be set up.
  bool Setup(const SecureSocketTransportSettings& settings, EVP_PKEY* dhGroup, uint32_t sessionNumber,
             uint32_t connectionId, const std::string& peer, RemotingServer* server);

  RemotingTransport* Inner() const { return inner_.get(); }
  bool HandshakeDone() const { return handshakeDone_; }

  // ---- RemotingTransport ----
  int32_t ParseInput(std::vector<RemotingFunctionCall*>& calls, std::vector<uint8_t>& output, bool& wantsPoll,
                     const uint8_t* bytes, uint32_t count) override;
  void DeliverEvent(RemotingEventRecord* record) override;
  bool WriteCallResult(RemotingFunctionCall* call) override;
  void DestroyRequest(RemotingTransportRequest* request) override;
  void CloseInput() override;
  void ReleaseRequests() override;
  void Subscribe(const BindingEventEntry* event, const RemotingSubscriptionFormat& format) override;
  void Unsubscribe(const BindingEventEntry* event) override;
  bool SendBinary(RemotingResult& result, const std::vector<uint8_t>& bytes,
                  RemotingTransportRequest* request) override;
  bool SendText(RemotingResult& result, const std::string& text, RemotingTransportRequest* request) override;
  int64_t InputDeadline() const override;
  void InputTimedOut() override;
  void InputEnded() override;

 private:
  bool CreateInner(const uint8_t* plaintext, size_t size);
  bool FlushCiphertext(std::vector<uint8_t>& output);

  SecureSocketTransportSettings settings_;
  SSL* ssl_ = nullptr;
  BIO* readBio_ = nullptr;   // ciphertext from the peer; owned by ssl_
  BIO* writeBio_ = nullptr;  // ciphertext for the peer; owned by ssl_
  std::unique_ptr<RemotingTransport> inner_;
  int32_t innerRoom_ = 4096;
  std::vector<uint8_t> plaintext_;  // written by the inner transport, not yet encrypted
  size_t plaintextSent_ = 0;
  bool handshakeDone_ = false;
  bool shutDown_ = false;
  int64_t startedAt_ = 0;  // steady ns
};

}  // namespace Vell
