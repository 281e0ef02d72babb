/*
 * Parses certificates and keys through OpenSSL and reports or discards what its error queue holds.
 * The DER readers check the pointer and length, parse through a copy of the pointer, and on a null
 * result drain the queue by building a Failure and dropping it. ReadPemPrivateKeyFile, once the
 * file is open, and AddCertificateToStore leave their errors queued instead, so a caller who wants
 * the cause calls OpenSslErrorFailure on the same thread before other OpenSSL work.
 */
#include "base/OpenSslUtilities.h"


#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace Vell {

namespace {

// The readers' failures are drained so that they cannot surface later as the cause of
// an unrelated error, and are not reported: callers see only the null result.
void DiscardFailure(const Failure&) {}

// The d2i functions take a signed long, so a larger size_t would turn into a wrong or negative
// length in the cast.
bool FitsOpenSslLength(size_t length) {
  return length <= static_cast<size_t>(std::numeric_limits<long>::max());
}

}  // namespace

Failure OpenSslErrorFailure() {
  // Peeking leaves the error in the queue, so the loop below still includes its text.
  const unsigned long first = ERR_peek_error();
  if (first == 0) return Failure("unknown error");

  std::string text;
  char buffer[1024];
  while (unsigned long code = ERR_get_error()) {
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += '|';
    text += buffer;
  }
  Failure failure;
  failure.SetMessage(std::move(text));
  failure.SetCode(static_cast<int32_t>(first));
  return failure;
}

EVP_PKEY* ReadPemPrivateKeyFile(const std::string& path, pem_password_cb* ask, void* data) {
  errno = 0;
  BIO* file = BIO_new_file(path.c_str(), "rb");
  if (file == nullptr) {
    // Saved before the queue is cleared, since that call may change errno, the caller's only cause
    // for a failed open.
    const int cause = errno;
    ERR_clear_error();
    errno = cause;
    return nullptr;
  }
  EVP_PKEY* key = PEM_read_bio_PrivateKey(file, nullptr, ask, data);
  BIO_free(file);
  return key;
}

X509* ReadDerCertificate(const uint8_t* bytes, size_t length) {
  X509* certificate = nullptr;
  if (bytes != nullptr && FitsOpenSslLength(length)) {
    const unsigned char* cursor = bytes;
    certificate = d2i_X509(nullptr, &cursor, static_cast<long>(length));
  }
  if (certificate == nullptr) DiscardFailure(OpenSslErrorFailure());
  return certificate;
}

EVP_PKEY* ReadDerPrivateKey(const uint8_t* bytes, size_t length) {
  EVP_PKEY* key = nullptr;
  if (bytes != nullptr && FitsOpenSslLength(length)) {
    const unsigned char* cursor = bytes;
    key = d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(length));
  }
  if (key == nullptr) DiscardFailure(OpenSslErrorFailure());
  return key;
}

EVP_PKEY* ReadDerPublicKey(const uint8_t* bytes, size_t length) {
  EVP_PKEY* key = nullptr;
  if (bytes != nullptr && FitsOpenSslLength(length)) {
    const unsigned char* cursor = bytes;
    key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(length));
    if (key == nullptr) {
      // Starts the second parse at the first byte again, wherever the first attempt left the
      // cursor.
      cursor = bytes;
      key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(length));
    }
  }
  if (key == nullptr) DiscardFailure(OpenSslErrorFailure());
  return key;
}

std::vector<uint8_t> Sha256(const void* bytes, size_t length) {
  std::vector<uint8_t> digest(32);
  unsigned int size = 0;
  if (EVP_Digest(bytes, length, digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    // Only a broken library fails here; an all-zero digest matches nothing real.
    DiscardFailure(OpenSslErrorFailure());
    std::fill(digest.begin(), digest.end(), 0);
  }
  return digest;
}

std::string BytesToHex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    // The high half comes first: 0xA7 gives index 10, 'a', then index 7, '7'.
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

void FreeX509(X509* certificate) {
  if (certificate != nullptr) X509_free(certificate);
}

void FreeEvpPkey(EVP_PKEY* key) {
  if (key != nullptr) EVP_PKEY_free(key);
}

bool AddCertificateToStore(SSL_CTX* context, X509* certificate) {
  X509_STORE* store = context == nullptr ? nullptr : SSL_CTX_get_cert_store(context);
  if (store == nullptr || certificate == nullptr) return false;
  if (X509_STORE_add_cert(store, certificate) == 1) return true;
  // Looks at the newest error, the one the add just queued; older ones may stand before it.
  const unsigned long error = ERR_peek_last_error();
  if (ERR_GET_LIB(error) == ERR_LIB_X509 && ERR_GET_REASON(error) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
    // Empties the thread's whole queue, including errors queued before this call.
    ERR_clear_error();
    return true;
  }
  return false;
}

}  // namespace Vell
