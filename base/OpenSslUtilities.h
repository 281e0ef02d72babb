// OpenSSL helpers shared by the TLS transports, the remoting client and the HTTP
// client's trust anchors: the thread's OpenSSL error queue as a Failure, and readers of
// DER-encoded certificates and private keys.
//
// The readers hand out new OpenSSL objects that the caller owns (X509_free,
// EVP_PKEY_free). A parse failure gives null and leaves the thread's error queue empty,
// so a later OpenSslErrorFailure does not report an old error.
//
// Thread-safety: free functions without shared state. OpenSSL's error queue is per
// thread, so OpenSslErrorFailure reports what failed last on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include <openssl/evp.h>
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

// d2i_AutoPrivateKey over the bytes (the key type is recognised from the data); null
// when they do not hold a private key.
EVP_PKEY* ReadDerPrivateKey(const uint8_t* bytes, size_t length);

}  // namespace Vell
