// Test certificates: a throw-away certificate authority made at run time, and server
// certificates it issues, for tests that need real TLS peers.
//
// Nothing here is kept on disk unless a test writes it there; every key is generated
// anew (EC P-256 unless RSA is asked for). The authority owns its key and certificate;
// Issue hands out a new key and certificate that the caller owns through the smart
// pointers. Not thread-safe: one test uses one authority at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/OpenSslUtilities.h"

namespace Vell::Testing {

using Vell::EvpPkeyPtr;
using Vell::X509Ptr;

enum class KeyKind { kEcP256, kRsa2048, kRsa1024 };

// A new private key; null only when OpenSSL fails.
EvpPkeyPtr GenerateKey(KeyKind kind);

std::string CertificateToPem(X509* certificate);
std::string PrivateKeyToPem(EVP_PKEY* key);
std::vector<uint8_t> CertificateToDer(X509* certificate);
std::vector<uint8_t> PrivateKeyToDer(EVP_PKEY* key);

// A self-signed CA certificate for `key`, valid from `validFromSeconds` to
// `validToSeconds` relative to now (negative values lie in the past).
X509Ptr MakeSelfSignedCertificate(EVP_PKEY* key, const std::string& commonName,
                                  long validFromSeconds, long validToSeconds);

struct IssuedCertificate {
  EvpPkeyPtr key;
  X509Ptr certificate;
};

class TestCertificateAuthority {
 public:
  // A self-signed CA certificate valid from an hour ago for a day.
  explicit TestCertificateAuthority(const std::string& commonName = "Vell Test CA");
  // An authority made elsewhere (the build's own code-signing root, say).
  TestCertificateAuthority(X509Ptr certificate, EvpPkeyPtr key)
      : key_(std::move(key)), certificate_(std::move(certificate)) {}

  X509* Certificate() const { return certificate_.get(); }
  EVP_PKEY* Key() const { return key_.get(); }
  std::string CertificatePem() const { return CertificateToPem(certificate_.get()); }

  // A TLS server certificate for `commonName` with the given alternative names (IP
  // addresses in text form and DNS names), signed by this authority, valid from
  // `validFromSeconds` to `validToSeconds` from now.
  IssuedCertificate IssueServerCertificate(const std::string& commonName,
                                           const std::vector<std::string>& ipAddresses,
                                           const std::vector<std::string>& dnsNames, long validFromSeconds = -3600,
                                           long validToSeconds = 24 * 3600) const;
  // A TLS client certificate for `commonName`, for `key` when one is given (the issued
  // record then holds a reference to it), else for a new key.
  IssuedCertificate IssueClientCertificate(const std::string& commonName, EVP_PKEY* key = nullptr) const;
  // A code-signing certificate for `commonName`, valid from `validFromSeconds` to
  // `validToSeconds` relative to now (negative values lie in the past).
  IssuedCertificate IssueCodeSigningCertificate(const std::string& commonName, long validFromSeconds = -3600,
                                                long validToSeconds = 24 * 3600) const;

 private:
  EvpPkeyPtr key_;
  X509Ptr certificate_;
};

}  // namespace Vell::Testing
