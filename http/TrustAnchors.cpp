/*
 * Reads PEM certificates into owned X509 objects, narrows them to those usable as anchors, and
 * puts certificates into an SSL_CTX. The bundle file is read again for each query, and both
 * filtering queries pass the raw list through the same validity and key-strength test. Each
 * certificate a filter turns down is freed on the spot, so the caller frees only what it receives.
 * Installing into a context is separate and works on whatever lists it is given.
 */
#include "http/TrustAnchors.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>

#include "base/OpenSslUtilities.h"
#include "base/PlatformString.h"
#include "base/platform/Environment.h"
#include "logging/Log.h"

namespace Vell {

namespace {

constexpr int kMinimumRsaBits = 2048;
constexpr int kMinimumEcBits = 224;

constexpr char kDependencyRootName[] = "DigiCert High Assurance EV Root CA";
constexpr char kDependencyRootSerial[] = "02AC5C266A0B409B8F0B79F2AE462577";

// OpenSSL's own rule: the variable it names (SSL_CERT_FILE) overrides its built-in path.
std::string SystemBundlePath() {
  PlatformString overridden;
  if (GetEnvironmentVariable(X509_get_default_cert_file_env(), overridden)) {
    return std::string(overridden.Data(), overridden.Length());
  }
  return X509_get_default_cert_file();
}

// Compares as numbers, so leading zeros and letter case in `hex` make no difference. Both BIGNUMs
// are allocated here, and BN_free accepts null, so one cleanup path serves failed conversions too.
bool HasSerial(X509* certificate, const char* hex) {
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
  BIGNUM* wanted = nullptr;
  const bool equal = serial != nullptr && BN_hex2bn(&wanted, hex) != 0 && BN_cmp(serial, wanted) == 0;
  BN_free(serial);
  BN_free(wanted);
  return equal;
}

bool HasCommonName(X509* certificate, const char* name) {
  char text[256] = {};
  const int length = X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName,
                                               text, sizeof text);
  // The length is -1 when the subject has no common name, which counts as no match.
  return length > 0 && std::strcmp(text, name) == 0;
}

}  // namespace

std::vector<X509*> LoadCertificateBundle(const std::string& path) {
  std::vector<X509*> certificates;
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) {
    // OpenSSL's error queue belongs to the thread; an entry left here could be taken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    return certificates;
  }
  for (;;) {
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (certificate != nullptr) {
      certificates.push_back(certificate);
      continue;
    }
    // The reason has to be read before the queue is cleared, as it alone tells the normal end of
    // the file from a damaged block.
    const unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    // The reader stops at the end of the file; a block that does not decode is skipped.
    if (ERR_GET_REASON(error) == PEM_R_NO_START_LINE || BIO_eof(bio)) break;
  }
  BIO_free(bio);
  return certificates;
}

std::vector<X509*> LoadSystemRootCertificates() { return LoadCertificateBundle(SystemBundlePath()); }

bool IsAcceptableTrustAnchor(X509* certificate) {
  if (certificate == nullptr) return false;
  // X509_cmp_current_time returns 0 for a time it cannot read, so both comparisons include 0 to
  // refuse such a certificate.
  if (X509_cmp_current_time(X509_get0_notBefore(certificate)) >= 0) return false;
  if (X509_cmp_current_time(X509_get0_notAfter(certificate)) <= 0) return false;
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  if (key == nullptr) return false;
  const int bits = EVP_PKEY_get_bits(key);
  // Key sizes compare only within one algorithm: a 256-bit EC key passes, a 1024-bit RSA key does
  // not. Other types are judged by estimated strength, so Ed25519, with 128 security bits, passes.
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC:
      return bits >= kMinimumEcBits;
    case EVP_PKEY_RSA:
    case EVP_PKEY_DSA:
      return bits >= kMinimumRsaBits;
    default:
      return EVP_PKEY_get_security_bits(key) >= 112;
  }
}

std::vector<X509*> GetTrustedRootCertificates() {
  std::vector<X509*> anchors;
  for (X509* certificate : LoadSystemRootCertificates()) {
    if (IsAcceptableTrustAnchor(certificate)) {
      anchors.push_back(certificate);
    } else {
      X509_free(certificate);
    }
  }
  return anchors;
}

X509* GetDependencyDownloadRootCertificate() {
  X509* found = nullptr;
  for (X509* certificate : LoadSystemRootCertificates()) {
    // Once a match is held, later certificates fail the first test and are freed. An expired copy
    // does not end the search.
    if (found == nullptr && HasCommonName(certificate, kDependencyRootName) &&
        HasSerial(certificate, kDependencyRootSerial) && IsAcceptableTrustAnchor(certificate)) {
      found = certificate;
    } else {
      X509_free(certificate);
    }
  }
  return found;
}

void AddTrustToSslContext(SSL_CTX* context, X509* clientCertificate, EVP_PKEY* clientPrivateKey,
                          const std::vector<X509*>& extraCaCertificates,
                          const std::vector<X509*>& rootCertificates) {
  // The context takes its own references to the key and certificate, so the caller still frees its
  // own.
  if (clientPrivateKey != nullptr) SSL_CTX_use_PrivateKey(context, clientPrivateKey);
  if (clientCertificate != nullptr) SSL_CTX_use_certificate(context, clientCertificate);
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  if (store == nullptr) return;

  for (const std::vector<X509*>* list : {&extraCaCertificates, &rootCertificates}) {
    for (X509* certificate : *list) {
      if (AddCertificateToStore(context, certificate)) continue;
      Log::Write(Log::ERROR, Log::Channel::DBG | Log::Channel::NET,
                 "Unable to add certificate to SSL context's certificate store. "
                 "X509_STORE_add_cert returned: %s",
                 OpenSslErrorFailure().GetMessage());
    }
  }
}

}  // namespace Vell
