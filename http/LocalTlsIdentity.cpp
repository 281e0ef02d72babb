#include "http/LocalTlsIdentity.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "base/OpenSslUtilities.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileFunctions.h"
#include "base/platform/FileReplace.h"
#include "base/platform/FolderPermissions.h"

namespace Vell {

namespace {

constexpr char kCaFile[] = "agent-ca.der";
constexpr char kServerCertificateFile[] = "local-server.der";
constexpr char kServerKeyFile[] = "local-server.key";
constexpr long kValiditySeconds = 10L * 365 * 24 * 3600;
// A set with 30 days or less to run counts as unusable, so it is replaced before it expires.
constexpr long kRenewalMarginSeconds = 30L * 24 * 3600;
constexpr int kKeyBits = 2048;

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Certificate = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Far above any certificate or key this module writes.
constexpr uint64_t kMaxIdentityFileBytes = 64 * 1024;

// The file's bytes; empty when it is missing, unreadable or larger than any identity file.
std::string ReadBytes(const std::string& path) {
  std::string bytes;
  // Clears whatever a failed read may have left, so that callers see either the whole file or
  // nothing.
  if (Platform::ReadFileContents(path, kMaxIdentityFileBytes, bytes) != 0) bytes.clear();
  return bytes;
}

Failure MakeFailure(const std::string& message) {
  Failure failure;
  failure.SetMessage(message);
  return failure;
}

// Written through a temporary file and a rename, so a reader never sees half a file.
MaybeType<Failure, void> WriteOwnerOnly(const std::string& path, const std::string& bytes) {
  // Mode 0600 lets the file's owner alone read and write it, which matters for the private key.
  const uint32_t error = Platform::ReplaceFileContents(path, bytes, 0600);
  if (error == 0) return Ok();
  char text[256];
  return MakeFailure("Cannot write " + path + ": " + GetErrorText(error, text, sizeof text));
}

std::string InFolder(const std::string& folder, const char* name) {
  // An empty folder gives the bare name, relative to the working directory; "/a" and "/a/" both
  // give "/a/name".
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Given a null pointer, the OpenSSL encoder allocates the buffer itself, which is why it is freed
// here. A failed encoding has a length of 0 or less and gives an empty string.
template <typename Object>
std::string ToDer(const Object* object, int (*encode)(const Object*, unsigned char**)) {
  unsigned char* bytes = nullptr;
  const int length = encode(object, &bytes);
  std::string der;
  if (length > 0) der.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
  OPENSSL_free(bytes);
  return der;
}

// The context lets a value refer to the certificates: "hash" is computed from the subject's public
// key, and "keyid" is copied from the issuer's key identifier. The key must therefore be set, and
// the issuer's identifier added, before these are asked for. X509_add_ext stores a copy, so the
// extension is freed here either way.
bool AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// 127 random bits keep the serial positive and within the 20 bytes X.509 allows, and make a repeat
// across regenerated sets very unlikely.
bool SetRandomSerial(X509* certificate) {
  BIGNUM* serial = BN_new();
  const bool ok = serial != nullptr && BN_rand(serial, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
                  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate)) != nullptr;
  BN_free(serial);
  return ok;
}

// Fills in what both certificates share and leaves issuer, extensions and signature to the caller.
// Version value 2 means X.509 v3, which extensions require. The start lies an hour back so that a
// clock running slightly behind still accepts the certificate.
Certificate NewCertificate(EVP_PKEY* key, const char* commonName) {
  Certificate certificate(X509_new());
  if (certificate == nullptr || X509_set_version(certificate.get(), 2) != 1 ||
      !SetRandomSerial(certificate.get()) ||
      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kValiditySeconds) == nullptr ||
      X509_set_pubkey(certificate.get(), key) != 1 ||
      X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0) != 1) {
    return nullptr;
  }
  return certificate;
}

bool IdentityIsUsable(const std::string& folder) {
  Certificate authority(GetAgentCaCertificate(folder));
  Certificate server(GetLocalServerCertificate(folder));
  Key key(GetLocalServerPrivateKey(folder));
  if (authority == nullptr || server == nullptr || key == nullptr) return false;
  std::time_t renewal = std::time(nullptr) + kRenewalMarginSeconds;
  // The key must belong to the server certificate, the authority must have signed it, and both
  // must outlast the renewal margin. X509_cmp_time returns 0 for a time it cannot read, which also
  // counts as unusable.
  const bool usable = X509_check_private_key(server.get(), key.get()) == 1 &&
                      X509_verify(server.get(), X509_get0_pubkey(authority.get())) == 1 &&
                      X509_cmp_time(X509_get0_notAfter(server.get()), &renewal) > 0 &&
                      X509_cmp_time(X509_get0_notAfter(authority.get()), &renewal) > 0;
  // A failed check leaves entries in OpenSSL's error queue; without this they could turn up in a
  // later, unrelated failure message.
  ERR_clear_error();
  return usable;
}

}  // namespace

MaybeType<Failure, void> EnsureLocalTlsIdentity(const std::string& folder) {
  if (IdentityIsUsable(folder)) return Ok();

  uint32_t error = 0;
  if (!FileSystem::CreateDirectoriesWithError(folder.c_str(), error)) {
    char text[256];
    return MakeFailure("Cannot create " + folder + ": " + GetErrorText(error, text, sizeof text));
  }
  // Done before the key is written, so that it does not spend even a moment in a folder open to
  // others.
  auto restricted = Permissions::RestrictToOwner(folder);
  if (restricted.Failed()) return restricted.TakeFailure().AddContext("Cannot restrict " + folder);

  // The authority's key is not written to disk and is gone when this function returns. No further
  // certificate can be signed with it, so a renewal replaces the authority too, and clients must
  // then load the new one.
  Key authorityKey(EVP_RSA_gen(kKeyBits));
  Key serverKey(EVP_RSA_gen(kKeyBits));
  if (authorityKey == nullptr || serverKey == nullptr) {
    return OpenSslErrorFailure().AddContext("Cannot generate the local TLS keys");
  }
  Certificate authority = NewCertificate(authorityKey.get(), "Vell Local Agent Authority");
  Certificate server = NewCertificate(serverKey.get(), "vclient");
  // The order matters: the authority names itself as issuer and gets its key identifier before the
  // server certificate refers to them, and each signature comes last because it covers the fields
  // set before it. The first step that fails skips the rest.
  if (authority == nullptr || server == nullptr ||
      X509_set_issuer_name(authority.get(), X509_get_subject_name(authority.get())) != 1 ||
      !AddExtension(authority.get(), authority.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !AddExtension(authority.get(), authority.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(authority.get(), authority.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(authority.get(), authorityKey.get(), EVP_sha256()) <= 0 ||
      X509_set_issuer_name(server.get(), X509_get_subject_name(authority.get())) != 1 ||
      !AddExtension(server.get(), authority.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(server.get(), authority.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !AddExtension(server.get(), authority.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(server.get(), authority.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") ||
      !AddExtension(server.get(), authority.get(), NID_authority_key_identifier, "keyid:always") ||
      X509_sign(server.get(), authorityKey.get(), EVP_sha256()) <= 0) {
    return OpenSslErrorFailure().AddContext("Cannot make the local TLS certificates");
  }

  // The key goes first: certificates without their key are of no use to anyone.
  auto written = WriteOwnerOnly(InFolder(folder, kServerKeyFile), ToDer<EVP_PKEY>(serverKey.get(), i2d_PrivateKey));
  // Each file is written only if the one before succeeded. A stop halfway leaves a mixed set, such
  // as a new key beside an old certificate, which IdentityIsUsable rejects, so the next call makes
  // a new one.
  if (written.Succeeded()) written = WriteOwnerOnly(InFolder(folder, kServerCertificateFile), ToDer<X509>(server.get(), i2d_X509));
  if (written.Succeeded()) written = WriteOwnerOnly(InFolder(folder, kCaFile), ToDer<X509>(authority.get(), i2d_X509));
  return written;
}

// The caller owns the returned object and frees it, as IdentityIsUsable does through its
// Certificate and Key wrappers; the same holds for the two getters below.
X509* GetAgentCaCertificate(const std::string& folder) {
  const std::string der = ReadBytes(InFolder(folder, kCaFile));
  return ReadDerCertificate(reinterpret_cast<const uint8_t*>(der.data()), der.size());
}

X509* GetLocalServerCertificate(const std::string& folder) {
  const std::string der = ReadBytes(InFolder(folder, kServerCertificateFile));
  return ReadDerCertificate(reinterpret_cast<const uint8_t*>(der.data()), der.size());
}

EVP_PKEY* GetLocalServerPrivateKey(const std::string& folder) {
  const std::string der = ReadBytes(InFolder(folder, kServerKeyFile));
  return ReadDerPrivateKey(reinterpret_cast<const uint8_t*>(der.data()), der.size());
}

}  // namespace Vell
