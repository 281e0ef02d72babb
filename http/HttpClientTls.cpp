// The TLS context callback of HttpClient transfers.
#include <openssl/ssl.h>

#include "http/HttpClientImpl.h"
#include "http/TrustAnchors.h"

namespace Vell {

int HttpClient::OnSslContext(HttpClient* client, ActiveTransfer*, void* sslContext) {
  const Impl& impl = *client->impl_;
  AddTrustToSslContext(static_cast<SSL_CTX*>(sslContext), impl.options.clientCertificate,
                       impl.options.clientPrivateKey, impl.options.extraCaCertificates,
                       impl.rootStoreCertificates);
  return 0;  // CURLE_OK: the connection proceeds whatever happened
}

}  // namespace Vell
