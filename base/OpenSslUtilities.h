// OpenSSL helpers shared by the TLS transports, the remoting client, the HTTP client's
// trust anchors and the launcher's checks: the thread's OpenSSL error queue as a
// Failure, readers of DER-encoded certificates and keys, SHA-256 with its hexadecimal
// form, the owner of certificates and keys (X509Ptr, EvpPkeyPtr), and adding a trusted
// certificate to a TLS context.
//
// The readers hand out new OpenSSL objects that the caller owns (FreeX509, FreeEvpPkey).
// A parse failure gives null and leaves the thread's error queue empty, so a later
// OpenSslErrorFailure does not report an old error.
//
// Thread-safety: free functions without shared state. OpenSSL's error queue is per
// thread, so OpenSslErrorFailure reports what failed last on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/Failure.h"

namespace Vell {

// Drains the calling thread's OpenSSL error queue into one Failure: every queued error
// as its ERR_error_string_n text, in queue order, joined with "|"; the code is the first
// queued error code. With an empty queue the message is "unknown error" and there is no
// code.
Failure OpenSslErrorFailure();

// d2i_X509 over the bytes; null when they do not hold one certificate.
X509* ReadDerCertificate(const uint8_t* bytes, size_t length);

// The private key in the PEM file at `path`, the path taken as the system resolves it (a
// file the user names), its passphrase asked through `ask` with `data`. Null when the file
// cannot be opened (errno says why) or holds no key the passphrase opens (the thread's
// error queue says why).
EVP_PKEY* ReadPemPrivateKeyFile(const std::string& path, pem_password_cb* ask, void* data);

// d2i_AutoPrivateKey over the bytes (the key type is recognised from the data); null
// when they do not hold a private key.
EVP_PKEY* ReadDerPrivateKey(const uint8_t* bytes, size_t length);

// A public key: a PKCS#1 RSAPublicKey, else a SubjectPublicKeyInfo of any key type (EC
// and DSA public keys need their domain parameters, which only that form carries); null
// when the bytes hold neither.
EVP_PKEY* ReadDerPublicKey(const uint8_t* bytes, size_t length);

// The 32-byte SHA-256 digest of the bytes.
std::vector<uint8_t> Sha256(const void* bytes, size_t length);

// Lower-case hexadecimal, two digits per byte.
std::string BytesToHex(const std::vector<uint8_t>& bytes);

// Free when not null.
void FreeX509(X509* certificate);
void FreeEvpPkey(EVP_PKEY* key);

// The owner of an OpenSSL certificate or key: frees it when it goes.
struct OpenSslFree {
  void operator()(X509* certificate) const { FreeX509(certificate); }
  void operator()(EVP_PKEY* key) const { FreeEvpPkey(key); }
};
template <typename T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;
using X509Ptr = OpenSslPtr<X509>;
using EvpPkeyPtr = OpenSslPtr<EVP_PKEY>;

// Adds the certificate to the context's trust store. True when added or when the store
// holds it already; false when the context has no store or on any other error, whose
// OpenSSL errors stay queued for the caller to report. Logs nothing.
bool AddCertificateToStore(SSL_CTX* context, X509* certificate);

}  // namespace Vell
