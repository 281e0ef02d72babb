// The TLS identity of one server of the agent link: an EC P-256 key and a self-signed
// certificate for it (common name "vclient", alternative names IP 127.0.0.1 and DNS
// localhost), made in memory when the server starts and gone when it stops. Nothing is
// built into the program or kept on disk; a peer trusts the server by pinning the
// certificate's fingerprint, which it learns from whoever started the server or over a
// link that is pinned already.
//
// The fingerprint is the SHA-256 of the DER certificate in lower-case hexadecimal (64
// characters). Free functions; the identity is a plain value owning its objects.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/MaybeType.h"
#include "base/OpenSslUtilities.h"

namespace Vell {

struct LocalServerIdentity {
  X509Ptr certificate;
  EvpPkeyPtr key;
  std::string fingerprint;
};

// A new key and certificate, valid from an hour ago for a year.
MaybeType<Failure, LocalServerIdentity> MakeLocalServerIdentity();

// The fingerprint of the certificate; empty when it cannot be encoded.
std::string CertificateFingerprint(X509* certificate);

// True for 64 hexadecimal digits (either letter case).
bool IsCertificateFingerprint(const std::string& text);

}  // namespace Vell
