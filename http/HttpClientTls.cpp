// The TLS context callback of HttpClient transfers, and the verification callback that
// keeps a failed handshake's certificates.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "http/HttpClientImpl.h"
#include "http/TrustAnchors.h"

namespace Vell {

namespace {

// What a TLS context made for one transfer's connection remembers of it: the client and
// the transfer's ID. A handshake finds its transfer by the ID while the transfer runs
// and nothing after it ends, whatever becomes of the connection.
struct HandshakeOwner {
  HttpClient* client = nullptr;
  uint64_t transferId = 0;
};

void FreeHandshakeOwner(void*, void* owner, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<HandshakeOwner*>(owner);
}

int HandshakeOwnerIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeHandshakeOwner);
  return index;
}

}  // namespace

int HttpClient::OnSslContext(HttpClient* client, ActiveTransfer* record, void* sslContext) {
  const Impl& impl = *client->impl_;
  SSL_CTX* context = static_cast<SSL_CTX*>(sslContext);
  AddTrustToSslContext(context, impl.options.clientCertificate, impl.options.clientPrivateKey,
                       impl.options.extraCaCertificates, impl.rootStoreCertificates);
  const int index = HandshakeOwnerIndex();
  if (impl.options.collectCertificateInfo && index >= 0 &&
      SSL_CTX_set_ex_data(context, index, new HandshakeOwner{client, record->transfer.id}) == 1) {
    SSL_CTX_set_verify(context, SSL_CTX_get_verify_mode(context), &Impl::OnVerifyCertificate);
  }
  return 0;  // CURLE_OK: the connection proceeds whatever happened
}

int HttpClient::Impl::OnVerifyCertificate(int preverifyOk, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return preverifyOk;
  const auto* owner = static_cast<const HandshakeOwner*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), HandshakeOwnerIndex()));
  if (owner == nullptr) return preverifyOk;
  // Called on the loop thread, inside libcurl's handshake for the transfer.
  auto& transfers = owner->client->impl_->activeTransfers;
  const auto found = transfers.find(owner->transferId);
  if (found == transfers.end() || !found->second.handshakeCertificates.empty()) return preverifyOk;
  auto& kept = found->second.handshakeCertificates;
  // The chain as the server sent it, its own certificate first.
  STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(store);
  for (int i = 0; presented != nullptr && i < sk_X509_num(presented); ++i) {
    X509* certificate = sk_X509_value(presented, i);
    if (X509_up_ref(certificate) == 1) kept.emplace_back(certificate, X509_free);
  }
  if (kept.empty()) {
    if (X509* leaf = X509_STORE_CTX_get0_cert(store); leaf != nullptr && X509_up_ref(leaf) == 1) {
      kept.emplace_back(leaf, X509_free);
    }
  }
  return preverifyOk;
}

}  // namespace Vell
