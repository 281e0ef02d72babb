/*
 * Makes the key and self-signed certificate that a local server presents, and the fingerprint by
 * which a client pins it. The building steps form one chained condition, so the first that fails
 * skips the rest and leads to a single failure return. Signing stands last because the signature
 * covers the fields set before it. The fingerprint is the SHA-256 of the finished certificate's
 * DER form in hexadecimal, 32 bytes giving the 64 digits that IsCertificateFingerprint asks for.
 */
#include "agent/LocalServerIdentity.h"

#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <vector>

namespace Vell {

namespace {

constexpr long kValiditySeconds = 365L * 24 * 3600;

bool AddExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate is passed as both issuer and subject, since it signs itself.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

bool SetRandomSerial(X509* certificate) {
  BIGNUM* serial = BN_new();
  // 127 bits keep the top bit of a 16-byte number clear, so the serial is positive in DER without
  // an extra leading byte. It is written straight into the certificate's own serial field.
  const bool ok = serial != nullptr && BN_rand(serial, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
                  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate)) != nullptr;
  BN_free(serial);
  return ok;
}

}  // namespace

MaybeType<Failure, LocalServerIdentity> MakeLocalServerIdentity() {
  LocalServerIdentity identity;
  identity.key.reset(EVP_EC_gen("P-256"));
  identity.certificate.reset(X509_new());
  X509* certificate = identity.certificate.get();
  X509_NAME* name = certificate == nullptr ? nullptr : X509_get_subject_name(certificate);
  // Version 2 is the encoded value for X.509 v3, which extensions need. The start lies an hour
  // back, so a clock up to an hour slow still finds the certificate valid. name points into the
  // certificate; the issuer is copied from it only after CN is added, or the two names would
  // differ.
  if (identity.key == nullptr || certificate == nullptr || X509_set_version(certificate, 2) != 1 ||
      !SetRandomSerial(certificate) || X509_gmtime_adj(X509_getm_notBefore(certificate), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(certificate), kValiditySeconds) == nullptr ||
      X509_set_pubkey(certificate, identity.key.get()) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("vclient"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(certificate, name) != 1 ||
      !AddExtension(certificate, NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(certificate, NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(certificate, NID_ext_key_usage, "serverAuth") ||
      !AddExtension(certificate, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") ||
      X509_sign(certificate, identity.key.get(), EVP_sha256()) <= 0) {
    return OpenSslErrorFailure().AddContext("Failed to make the local server certificate");
  }
  identity.fingerprint = CertificateFingerprint(certificate);
  if (identity.fingerprint.empty()) {
    return OpenSslErrorFailure().AddContext("Failed to make the local server certificate");
  }
  return identity;
}

std::string CertificateFingerprint(X509* certificate) {
  unsigned char* der = nullptr;
  // Given a null der, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below. A null
  // certificate or a failed encoding gives an empty string, which MakeLocalServerIdentity treats
  // as failure.
  const int length = certificate == nullptr ? -1 : i2d_X509(certificate, &der);
  if (length <= 0) return std::string();
  const std::string fingerprint = BytesToHex(Sha256(der, static_cast<size_t>(length)));
  OPENSSL_free(der);
  return fingerprint;
}

bool IsCertificateFingerprint(const std::string& text) {
  if (text.size() != 64) return false;
  // Read as unsigned char because isxdigit is undefined for negative values. Upper and lower case
  // digits both pass.
  for (unsigned char c : text) {
    if (!std::isxdigit(c)) return false;
  }
  return true;
}

}  // namespace Vell
