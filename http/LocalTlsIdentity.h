// The local TLS identity: the certificate authority that the agent link trusts, and the
// certificate and private key that the local TLS remoting server presents (common name
// "vclient", alternative names IP 127.0.0.1 and DNS localhost).
//
// None of it is built into the program: EnsureLocalTlsIdentity makes it on the machine
// (at install time or on first use) in a folder that the caller's settings name and
// that holds nothing else. The authority's key signs the server certificate and is then
// thrown away, so nothing else can ever be issued under that authority; the server's
// key is written readable by its owner only, in a folder only its owner can enter.
//
// Files in the folder: "agent-ca.der" and "local-server.der" (DER certificates) and
// "local-server.key" (DER PKCS#1 RSA private key).
//
// The getters parse the files anew on every call and hand out new objects that the
// caller owns (X509_free, EVP_PKEY_free), or null when a file is missing or does not
// parse. Calls on different folders are independent; two processes must not create the
// identity in the same folder at the same time.
#pragma once

#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/MaybeType.h"

namespace Vell {

// Keeps the identity in `folder` when it is complete, consistent and valid for at least
// another 30 days; otherwise makes a new one there.
MaybeType<Failure, void> EnsureLocalTlsIdentity(const std::string& folder);

X509* GetAgentCaCertificate(const std::string& folder);
X509* GetLocalServerCertificate(const std::string& folder);
EVP_PKEY* GetLocalServerPrivateKey(const std::string& folder);

}  // namespace Vell
