/*
 * Checks the certificates and private key behind a local TLS server: one call puts them in a
 * folder, and getters read them back as OpenSSL objects that the caller frees. The fixture gives
 * each test a path where nothing exists yet. The tests then cover a first creation, a second call
 * that must keep what is there, a repair after damage, and reads with nothing made.
 */
#include "http/LocalTlsIdentity.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/TemporaryFolder.h"

namespace Vell {
namespace {

namespace fs = std::filesystem;

class LocalTlsIdentity : public testing::Test {
 protected:
  // A file that cannot be opened reads as an empty vector.
  std::vector<char> Bytes(const char* name) const {
    std::ifstream in(fs::path(folder_) / name, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Must stay declared above folder_, whose initializer calls it; members are built in declaration
  // order.
  Testing::ScopedTemporaryFolder parent_{"vell-identity"};
  // Not there yet: the identity makes its own folder.
  const std::string folder_ = parent_.Path("tls");
};

TEST_F(LocalTlsIdentity, IsMadeOnceWithAPrivateKeyOnlyItsOwnerCanRead) {
  ASSERT_TRUE(EnsureLocalTlsIdentity(folder_).Succeeded());
  // Masks out the owner's bits: mode 0700 leaves 0 and passes, 0750 leaves 0050 and fails.
  const fs::perms others = fs::perms::group_all | fs::perms::others_all;
  EXPECT_EQ(fs::status(folder_).permissions() & others, fs::perms::none);
  EXPECT_EQ(fs::status(fs::path(folder_) / "local-server.key").permissions() & others, fs::perms::none);

  X509* authority = GetAgentCaCertificate(folder_);
  X509* server = GetLocalServerCertificate(folder_);
  EVP_PKEY* key = GetLocalServerPrivateKey(folder_);
  ASSERT_TRUE(authority != nullptr && server != nullptr && key != nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  EXPECT_EQ(X509_check_private_key(server, key), 1);
  EXPECT_EQ(X509_verify(server, X509_get0_pubkey(authority)), 1);
  EXPECT_EQ(X509_check_ca(authority), 1);
  EXPECT_EQ(X509_check_ip_asc(server, "127.0.0.1", 0), 1);
  // The common name is "vclient", so this match has to come from a subject alternative name.
  EXPECT_EQ(X509_check_host(server, "localhost", 0, 0, nullptr), 1);
  EXPECT_NE(X509_get_extended_key_usage(server) & XKU_SSL_SERVER, 0u);
  char name[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(server), NID_commonName, name, sizeof name);
  EXPECT_STREQ(name, "vclient");
  X509_free(authority);
  X509_free(server);
  EVP_PKEY_free(key);

  // A newly generated key would differ, so equal bytes show that the second call did not replace
  // it.
  const std::vector<char> keyBytes = Bytes("local-server.key");
  ASSERT_TRUE(EnsureLocalTlsIdentity(folder_).Succeeded());
  EXPECT_EQ(Bytes("local-server.key"), keyBytes) << "a usable identity is kept";
  EXPECT_EQ(ERR_peek_error(), 0ul);
}

TEST_F(LocalTlsIdentity, IsRemadeWhenAFileIsDamaged) {
  ASSERT_TRUE(EnsureLocalTlsIdentity(folder_).Succeeded());
  const std::vector<char> before = Bytes("agent-ca.der");
  // The temporary stream closes at the end of this statement, so the junk is on disk before the
  // getter reads it.
  std::ofstream(fs::path(folder_) / "local-server.key", std::ios::binary | std::ios::trunc) << "junk";
  EXPECT_EQ(GetLocalServerPrivateKey(folder_), nullptr);

  ASSERT_TRUE(EnsureLocalTlsIdentity(folder_).Succeeded());
  EVP_PKEY* key = GetLocalServerPrivateKey(folder_);
  X509* server = GetLocalServerCertificate(folder_);
  ASSERT_TRUE(key != nullptr && server != nullptr);
  EXPECT_EQ(X509_check_private_key(server, key), 1);
  EXPECT_NE(Bytes("agent-ca.der"), before) << "a new authority signs the new server certificate";
  X509_free(server);
  EVP_PKEY_free(key);
}

TEST_F(LocalTlsIdentity, GettersGiveNullWithoutAnIdentity) {
  EXPECT_EQ(GetAgentCaCertificate(folder_), nullptr);
  EXPECT_EQ(GetLocalServerCertificate(folder_), nullptr);
  EXPECT_EQ(GetLocalServerPrivateKey(folder_), nullptr);
  // OpenSSL's error queue belongs to the thread, so a leftover entry could be blamed on a later,
  // unrelated call.
  EXPECT_EQ(ERR_peek_error(), 0ul);
}

}  // namespace
}  // namespace Vell
