// The TLS context callback of HttpClient transfers, the verification callback that
// keeps a failed handshake's certificates, and the callbacks that note what a failed
// handshake met.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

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
  if (index >= 0 && SSL_CTX_set_ex_data(context, index, new HandshakeOwner{client, record->transfer.id}) == 1) {
    // (libcurl's own message callback only traces the handshake for its verbose mode,
    // whose TLS lines the client does not pass on.)
    SSL_CTX_set_msg_callback(context, &Impl::OnTlsMessage);
    SSL_CTX_set_info_callback(context, &Impl::OnTlsState);
    if (impl.options.collectCertificateInfo) {
      SSL_CTX_set_verify(context, SSL_CTX_get_verify_mode(context), &Impl::OnVerifyCertificate);
    }
  }
  return 0;  // CURLE_OK: the connection proceeds whatever happened
}

HttpClient::ActiveTransfer* HttpClient::Impl::HandshakeTransfer(const SSL* ssl) {
  if (ssl == nullptr) return nullptr;
  const auto* owner = static_cast<const HandshakeOwner*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), HandshakeOwnerIndex()));
  if (owner == nullptr) return nullptr;
  // Called on the loop thread, inside libcurl's handshake for the transfer.
  auto& transfers = owner->client->impl_->activeTransfers;
  const auto found = transfers.find(owner->transferId);
  return found == transfers.end() ? nullptr : &found->second;
}

void HttpClient::Impl::OnTlsMessage(int writing, int, int contentType, const void* data, size_t length, SSL* ssl,
                                    void*) {
  // The header of each record read: a content type of 20 to 24 (ChangeCipherSpec,
  // alert, handshake, application data, heartbeat) and major version 3. Anything else is
  // not TLS: an answer in plain http, say, to the client's hello.
  constexpr int kRecordHeader = 256;  // SSL3_RT_HEADER
  if (writing != 0 || contentType != kRecordHeader || length < 3) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (bytes[0] >= 20 && bytes[0] <= 24 && bytes[1] == 3) return;
  ActiveTransfer* record = HandshakeTransfer(ssl);
  if (record == nullptr || !record->handshakeRefusal.empty()) return;
  record->handshakeRefusal = "does not answer in TLS (does that port speak plain http?)";
}

void HttpClient::Impl::OnTlsState(const SSL* ssl, int where, int value) {
  // A fatal alert the server sent. Its internal error may pass; every other is the
  // server's verdict on what was offered (versions, ciphers, the name asked for).
  constexpr int kInternalError = 80;
  if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (value >> 8) != SSL3_AL_FATAL ||
      (value & 0xFF) == kInternalError) {
    return;
  }
  ActiveTransfer* record = HandshakeTransfer(ssl);
  if (record == nullptr || !record->handshakeRefusal.empty()) return;
  record->handshakeRefusal = std::string("refused the TLS handshake with the alert \"") +
                             SSL_alert_desc_string_long(value) + "\"";
}

int HttpClient::Impl::OnVerifyCertificate(int preverifyOk, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  ActiveTransfer* record = HandshakeTransfer(ssl);
  if (record == nullptr) return preverifyOk;
  if (record->handshakeVerdict <= 0) record->handshakeVerdict = preverifyOk == 1 ? 0 : X509_STORE_CTX_get_error(store);
  if (!record->handshakeCertificates.empty()) return preverifyOk;
  auto& kept = record->handshakeCertificates;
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
