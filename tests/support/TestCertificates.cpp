/*
 * Builds X.509 certificates and keys with OpenSSL and encodes them as PEM or DER. Each certificate
 * starts in NewCertificate, which fills in serial number, validity, public key and subject; the
 * makers then set the issuer name, replace the validity where the caller gives one, add extensions
 * and sign. Self-signed certificates name themselves as issuer, while issued ones take the
 * authority's subject name and are signed with its key. Signing comes last because the signature
 * covers all the other content: a field changed afterwards would make it invalid.
 */
#include "tests/support/TestCertificates.h"

#include <atomic>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace Vell::Testing {

namespace {

// Takes ownership of the bio. The text is copied before the free because data points into the
// bio's own memory.
std::string DrainBio(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(size));
  BIO_free(bio);
  return text;
}

// The context supplies the certificates from which OpenSSL computes some values: "hash" is derived
// from the public key of `certificate`, so that key must be set first, and "keyid:always" is taken
// from `issuer`. When OpenSSL makes no extension of the value, the certificate stays as it was.
void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension != nullptr) {
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }
}

X509Ptr NewCertificate(EVP_PKEY* subjectKey, const std::string& commonName) {
  // Shared by the whole process, so that certificates of one issuer get different serial numbers;
  // the atomic keeps this true across threads.
  static std::atomic<long> nextSerial{1000};
  X509Ptr certificate(X509_new());
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), nextSerial++);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
  X509_set_pubkey(certificate.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return certificate;
}

}  // namespace

EvpPkeyPtr GenerateKey(KeyKind kind) {
  switch (kind) {
    case KeyKind::kRsa2048:
      return EvpPkeyPtr(EVP_RSA_gen(2048));
    case KeyKind::kRsa1024:
      return EvpPkeyPtr(EVP_RSA_gen(1024));
    // Shares the return below, which also gives a value outside the enumeration a P-256 key.
    case KeyKind::kEcP256:
      break;
  }
  return EvpPkeyPtr(EVP_EC_gen("P-256"));
}

X509Ptr MakeSelfSignedCertificate(EVP_PKEY* key, const std::string& commonName,
                                  long validFromSeconds, long validToSeconds) {
  X509Ptr certificate = NewCertificate(key, commonName);
  // Replaces the window from NewCertificate; -7200 and -3600 make a certificate that expired an
  // hour ago.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), validFromSeconds);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validToSeconds);
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
  AddExtension(certificate.get(), certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
  X509_sign(certificate.get(), key, EVP_sha256());
  return certificate;
}

std::string CertificateToPem(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  return DrainBio(bio);
}

std::string PrivateKeyToPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher and passphrase leave the key unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return DrainBio(bio);
}

std::vector<uint8_t> CertificateToDer(X509* certificate) {
  unsigned char* bytes = nullptr;
  // With bytes null OpenSSL allocates the buffer itself, so OPENSSL_free has to release it. A
  // length of zero or less means failure and becomes an empty vector.
  const int length = i2d_X509(certificate, &bytes);
  if (length <= 0) return {};
  std::vector<uint8_t> der(bytes, bytes + length);
  OPENSSL_free(bytes);
  return der;
}

std::vector<uint8_t> PrivateKeyToDer(EVP_PKEY* key) {
  unsigned char* bytes = nullptr;
  // Encodes an EC or RSA key in its type-specific structure, whereas the PEM text above holds
  // PKCS#8.
  const int length = i2d_PrivateKey(key, &bytes);
  if (length <= 0) return {};
  std::vector<uint8_t> der(bytes, bytes + length);
  OPENSSL_free(bytes);
  return der;
}

// The initialisers run in the order of the member declarations, so key_ must stay declared before
// certificate_, which reads it here.
TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName)
    : key_(GenerateKey(KeyKind::kEcP256)), certificate_(NewCertificate(key_.get(), commonName)) {
  X509* certificate = certificate_.get();
  X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
  AddExtension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issued certificates copy this identifier into their authority key identifier, which links them
  // to this key.
  AddExtension(certificate, certificate, NID_subject_key_identifier, "hash");
  X509_sign(certificate, key_.get(), EVP_sha256());
}

IssuedCertificate TestCertificateAuthority::IssueServerCertificate(
    const std::string& commonName, const std::vector<std::string>& ipAddresses,
    const std::vector<std::string>& dnsNames, long validFromSeconds, long validToSeconds) const {
  IssuedCertificate issued;
  issued.key = GenerateKey(KeyKind::kEcP256);
  issued.certificate = NewCertificate(issued.key.get(), commonName);
  X509* certificate = issued.certificate.get();
  X509_gmtime_adj(X509_getm_notBefore(certificate), validFromSeconds);
  X509_gmtime_adj(X509_getm_notAfter(certificate), validToSeconds);
  X509_set_issuer_name(certificate, X509_get_subject_name(certificate_.get()));

  std::string alternativeNames;
  // One address and the names x and y give "IP:<address>,DNS:x,DNS:y"; the comma precedes every
  // entry but the first.
  for (const std::string& ip : ipAddresses) {
    alternativeNames += (alternativeNames.empty() ? "IP:" : ",IP:") + ip;
  }
  for (const std::string& dns : dnsNames) {
    alternativeNames += (alternativeNames.empty() ? "DNS:" : ",DNS:") + dns;
  }
  AddExtension(certificate, certificate_.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(certificate, certificate_.get(), NID_ext_key_usage, "serverAuth");
  // Needs a subject key identifier in the authority's certificate, also when that certificate was
  // passed in ready-made.
  AddExtension(certificate, certificate_.get(), NID_authority_key_identifier, "keyid:always");
  if (!alternativeNames.empty()) {
    AddExtension(certificate, certificate_.get(), NID_subject_alt_name, alternativeNames.c_str());
  }
  // key_ must be the private half of the key in certificate_, or peers that hold the authority's
  // certificate cannot verify this signature.
  X509_sign(certificate, key_.get(), EVP_sha256());
  return issued;
}

IssuedCertificate TestCertificateAuthority::IssueClientCertificate(const std::string& commonName,
                                                                  EVP_PKEY* key) const {
  IssuedCertificate issued;
  if (key == nullptr) {
    issued.key = GenerateKey(KeyKind::kEcP256);
  } else {
    // The smart pointer gives up one reference when it is destroyed; the extra one taken here
    // keeps the caller's key alive.
    EVP_PKEY_up_ref(key);
    issued.key.reset(key);
  }
  // Only the public half goes into the certificate, and the signature below uses the authority's
  // key, not this one.
  issued.certificate = NewCertificate(issued.key.get(), commonName);
  X509* certificate = issued.certificate.get();
  X509_set_issuer_name(certificate, X509_get_subject_name(certificate_.get()));
  AddExtension(certificate, certificate_.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(certificate, certificate_.get(), NID_ext_key_usage, "clientAuth");
  AddExtension(certificate, certificate_.get(), NID_authority_key_identifier, "keyid:always");
  X509_sign(certificate, key_.get(), EVP_sha256());
  return issued;
}

IssuedCertificate TestCertificateAuthority::IssueCodeSigningCertificate(const std::string& commonName,
                                                                        long validFromSeconds,
                                                                        long validToSeconds) const {
  IssuedCertificate issued;
  issued.key = GenerateKey(KeyKind::kEcP256);
  issued.certificate = NewCertificate(issued.key.get(), commonName);
  X509* certificate = issued.certificate.get();
  X509_gmtime_adj(X509_getm_notBefore(certificate), validFromSeconds);
  X509_gmtime_adj(X509_getm_notAfter(certificate), validToSeconds);
  X509_set_issuer_name(certificate, X509_get_subject_name(certificate_.get()));
  AddExtension(certificate, certificate_.get(), NID_basic_constraints, "critical,CA:FALSE");
  // Limits the key to signatures, while the extended usage below narrows the purpose to code
  // signing.
  AddExtension(certificate, certificate_.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(certificate, certificate_.get(), NID_ext_key_usage, "codeSigning");
  AddExtension(certificate, certificate_.get(), NID_subject_key_identifier, "hash");
  AddExtension(certificate, certificate_.get(), NID_authority_key_identifier, "keyid:always");
  X509_sign(certificate, key_.get(), EVP_sha256());
  return issued;
}

}  // namespace Vell::Testing
