// Trust anchors: the certificates that HttpClient connections trust, and how they reach
// each new TLS connection.
//
// Trust comes from the system's CA bundle (the file OpenSSL is configured with, usually
// /etc/ssl/certs/ca-certificates.crt; SSL_CERT_FILE overrides it) plus certificates the
// caller configures explicitly; nothing is built in. Certificates that have expired or
// carry weak keys are never handed out as anchors.
//
// Every function returns new objects that the caller owns (X509_free), or null / an
// empty list when nothing could be read. The functions keep no state and may be called
// from any thread.
#pragma once

#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace Vell {

// Every certificate of a PEM bundle file, in file order; an entry that does not decode
// is skipped. An unreadable file gives an empty list.
std::vector<X509*> LoadCertificateBundle(const std::string& path);

// The certificates of the system's CA bundle: the client's root store when
// HttpClient::Options::useSystemRootStore is set.
std::vector<X509*> LoadSystemRootCertificates();

// The anchors the launcher's client trusts on top of libcurl's own CA configuration:
// the system's CA certificates that are valid now and have keys of at least 2048 bits
// (RSA, DSA) or 224 bits (elliptic curves).
std::vector<X509*> GetTrustedRootCertificates();

// The root that the dependency downloads trust, taken from the system's CA bundle by
// its subject and serial number; null when the bundle lacks it or it is no longer valid.
X509* GetDependencyDownloadRootCertificate();

// True when `certificate` may serve as a trust anchor now: inside its validity period
// and with a key strong enough (see GetTrustedRootCertificates).
bool IsAcceptableTrustAnchor(X509* certificate);

// What the client's TLS context callback does for a new connection: installs the client
// key and then the client certificate when set, and adds `extraCaCertificates`, then
// `rootCertificates`, to the context's certificate store. A certificate that is already
// in the store is skipped quietly; any other failure is logged and the next certificate
// is tried. The objects are borrowed.
void AddTrustToSslContext(SSL_CTX* context, X509* clientCertificate, EVP_PKEY* clientPrivateKey,
                          const std::vector<X509*>& extraCaCertificates,
                          const std::vector<X509*>& rootCertificates);

}  // namespace Vell
