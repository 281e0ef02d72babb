/*
 * Builds one SSL_CTX for TLS servers, hooks protocol negotiation into it, and separately answers
 * two credential questions about remoting users. Initialize makes the context and ends in
 * Configure, which turns the protocol names into wireList_ and registers both callbacks with
 * `this` as their argument. During a handshake the callbacks read wireList_ back, so the object
 * must stay in place, and its list unchanged, while connections handshake. VerifyPublicKey and
 * HashPassword touch neither the context nor the list.
 */
#include "remoting/transports/SecureSocketServerContext.h"

#include <cstring>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/Base64.h"
#include "base/OpenSslUtilities.h"

namespace Vell {
namespace {

// OpenSSL calls this only when the client sent an ALPN list; a client without one goes on with no
// protocol agreed. The answer points into the client's own list, which OpenSSL permits.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void* argument) {
  const auto* context = static_cast<const SecureSocketServerContext*>(argument);
  const uint8_t* selected = nullptr;
  uint8_t size = 0;
  if (!SecureSocketServerContext::SelectProtocol(context->ProtocolWireList(), in, inLength, selected, size)) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  *outLength = size;
  return SSL_TLSEXT_ERR_OK;
}

int AdvertiseNpn(SSL*, const unsigned char** out, unsigned int* outLength, void* argument) {
  const auto* context = static_cast<const SecureSocketServerContext*>(argument);
  *out = context->ProtocolWireList().data();
  *outLength = static_cast<unsigned int>(context->ProtocolWireList().size());
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

SecureSocketServerContext::~SecureSocketServerContext() {
  if (context_ != nullptr) SSL_CTX_free(context_);
}

bool SecureSocketServerContext::Initialize(const std::vector<std::string>& protocols) {
  if (context_ != nullptr) SSL_CTX_free(context_);
  context_ = SSL_CTX_new(TLS_server_method());
  if (context_ == nullptr) return false;
  SSL_CTX_set_session_cache_mode(context_, SSL_SESS_CACHE_OFF);
  unsigned char sessionContext[32];
  // OpenSSL fails a resumption when peer verification is on and no session id context is set. On
  // failure the new context is dropped, so that context_ is not left half set up.
  if (RAND_bytes(sessionContext, sizeof sessionContext) != 1 ||
      SSL_CTX_set_session_id_context(context_, sessionContext, sizeof sessionContext) != 1) {
    SSL_CTX_free(context_);
    context_ = nullptr;
    return false;
  }
  Configure(protocols);
  return true;
}

void SecureSocketServerContext::Configure(const std::vector<std::string>& protocols) {
  wireList_.clear();
  for (const std::string& name : protocols) {
    // The length must fit the one-byte prefix, and the wire form allows no empty name. "http/1.1"
    // becomes the byte 8 and its eight characters.
    if (name.empty() || name.size() > 255) continue;
    wireList_.push_back(static_cast<uint8_t>(name.size()));
    wireList_.insert(wireList_.end(), name.begin(), name.end());
  }
  if (context_ == nullptr) return;
  SSL_CTX_set_alpn_protos(context_, wireList_.data(), static_cast<unsigned int>(wireList_.size()));
  SSL_CTX_set_alpn_select_cb(context_, SelectAlpn, this);
  SSL_CTX_set_next_protos_advertised_cb(context_, AdvertiseNpn, this);
}

bool SecureSocketServerContext::SelectProtocol(const std::vector<uint8_t>& ours, const uint8_t* offered,
                                               size_t offeredSize, const uint8_t*& selected, uint8_t& selectedSize) {
  // Our names form the outer loop, so our order wins: with ours "a", "b" and an offer of "b", "a",
  // the result is "a". `ours` is stepped through without a bounds check and must be well formed,
  // as Configure builds it.
  for (size_t at = 0; at < ours.size(); at += 1 + ours[at]) {
    const uint8_t length = ours[at];
    for (size_t theirs = 0; theirs < offeredSize; theirs += 1 + offered[theirs]) {
      const uint8_t offeredLength = offered[theirs];
      if (theirs + 1 + offeredLength > offeredSize) break;  // a malformed list ends here
      if (offeredLength == length && std::memcmp(offered + theirs + 1, ours.data() + at + 1, length) == 0) {
        selected = offered + theirs + 1;
        selectedSize = length;
        return true;
      }
    }
  }
  return false;
}

bool SecureSocketServerContext::VerifyPublicKey(const RemotingUser& user, const void* key) {
  const auto* presented = static_cast<const EVP_PKEY*>(key);
  if (presented == nullptr) return false;
  const int type = EVP_PKEY_get_base_id(presented);
  if (type != EVP_PKEY_RSA && type != EVP_PKEY_DSA && type != EVP_PKEY_EC) return false;
  for (EVP_PKEY* candidate : user.publicKeys) {
    // EVP_PKEY_eq answers with negative values for keys it cannot compare, so only 1 counts as a
    // match.
    if (candidate != nullptr && EVP_PKEY_eq(candidate, presented) == 1) return true;
  }
  return false;
}

std::string SecureSocketServerContext::HashPassword(const RemotingUser& user, const char* password,
                                                    const std::string& digestName, uint32_t iterations) {
  const EVP_MD* digest = EVP_get_digestbyname(digestName.c_str());
  if (digest == nullptr || password == nullptr) return std::string();
  const int size = EVP_MD_get_size(digest);
  if (size <= 0) return std::string();
  std::vector<uint8_t> key(static_cast<size_t>(size));
  if (PKCS5_PBKDF2_HMAC(password, static_cast<int>(std::strlen(password)), user.salt.data(),
                        static_cast<int>(user.salt.size()), static_cast<int>(iterations), digest, size,
                        key.data()) != 1) {
    OpenSslErrorFailure();  // drained: the empty hash is the whole answer
    return std::string();
  }
  return Text::Base64Encode(key.data(), static_cast<uint32_t>(key.size()));
}

}  // namespace Vell
