/*
 * Checks the OpenSSL helpers for error reports, DER parsing, SHA-256 and certificate stores.
 * Certificates and keys are written to DER and read back, so that each parsed object can be
 * compared with the one it came from. OpenSSL's error queue, kept per thread, is state the tests
 * share: several expect it to be empty after a call, and some clear it first so that earlier
 * errors do not count.
 */
#include "base/OpenSslUtilities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tests/support/TestCertificates.h"

namespace Vell {
namespace {

using Testing::CertificateToDer;
using Testing::EvpPkeyPtr;
using Testing::KeyKind;
using Testing::PrivateKeyToDer;
using Testing::X509Ptr;

TEST(OpenSslErrorFailure, EmptyQueueGivesUnknownErrorWithoutCode) {
  ERR_clear_error();
  Failure failure = OpenSslErrorFailure();
  EXPECT_STREQ(failure.GetMessage(), "unknown error");
  EXPECT_EQ(failure.GetCode(), 0);
  EXPECT_TRUE(failure.GetFields().empty());
}

TEST(OpenSslErrorFailure, JoinsQueuedErrorsInOrderAndDrainsTheQueue) {
  ERR_clear_error();
  ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
  ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  // Peeking returns the oldest error without removing it. It must happen before
  // OpenSslErrorFailure, which empties the queue.
  const unsigned long first = ERR_peek_error();

  Failure failure = OpenSslErrorFailure();
  const std::string text = failure.GetMessage();
  const size_t separator = text.find('|');
  ASSERT_NE(separator, std::string::npos) << text;
  // Two queued errors give exactly one separator, with none after the last message.
  EXPECT_EQ(text.find('|', separator + 1), std::string::npos) << text;
  EXPECT_NE(text.substr(0, separator).find("cert already in hash table"), std::string::npos) << text;
  EXPECT_NE(text.substr(separator + 1).find("no start line"), std::string::npos) << text;
  // The code is that of the first error raised, although the text covers both.
  EXPECT_EQ(failure.GetCode(), static_cast<int32_t>(first));
  EXPECT_EQ(ERR_peek_error(), 0ul);
}

TEST(ReadDerCertificate, ParsesWhatOpenSslWrote) {
  Testing::TestCertificateAuthority authority;
  const std::vector<uint8_t> der = CertificateToDer(authority.Certificate());

  X509Ptr parsed(ReadDerCertificate(der.data(), der.size()));
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(X509_cmp(parsed.get(), authority.Certificate()), 0);
  // The result is a separate object, so parsed can be released without touching the authority's
  // certificate.
  EXPECT_NE(parsed.get(), authority.Certificate());
}

TEST(ReadDerCertificate, RejectsBytesThatAreNotOneCertificate) {
  Testing::TestCertificateAuthority authority;
  const std::vector<uint8_t> der = CertificateToDer(authority.Certificate());
  const std::vector<uint8_t> garbage = {0x30, 0x82, 0xFF, 0xFF, 0x01, 0x02};
  struct Case {
    const char* name;
    const uint8_t* bytes;
    size_t length;
  };
  // The empty case pairs a usable pointer with length 0, and the null case a null pointer with
  // length 10, so neither check can stand in for the other.
  for (const Case& c : {Case{"truncated", der.data(), der.size() / 2},
                        Case{"garbage", garbage.data(), garbage.size()},
                        Case{"empty", der.data(), 0}, Case{"null", nullptr, 10}}) {
    EXPECT_EQ(ReadDerCertificate(c.bytes, c.length), nullptr) << c.name;
    EXPECT_EQ(ERR_peek_error(), 0ul) << c.name << ": the failure must be drained";
  }
}

TEST(ReadDerPrivateKey, RecognisesTheKeyTypeFromTheData) {
  struct Case {
    KeyKind kind;
    int type;
  };
  for (const Case& c : {Case{KeyKind::kEcP256, EVP_PKEY_EC}, Case{KeyKind::kRsa2048, EVP_PKEY_RSA}}) {
    EvpPkeyPtr key = Testing::GenerateKey(c.kind);
    const std::vector<uint8_t> der = PrivateKeyToDer(key.get());
    // No key type is passed in; the EC and the RSA key are told apart by their bytes alone.
    EvpPkeyPtr parsed(ReadDerPrivateKey(der.data(), der.size()));
    ASSERT_NE(parsed, nullptr) << c.type;
    EXPECT_EQ(EVP_PKEY_get_base_id(parsed.get()), c.type);
    EXPECT_EQ(EVP_PKEY_eq(parsed.get(), key.get()), 1);

    // The outer DER length still counts the missing byte, so the parse fails instead of giving a
    // partial key.
    EXPECT_EQ(ReadDerPrivateKey(der.data(), der.size() - 1), nullptr);
    EXPECT_EQ(ERR_peek_error(), 0ul);
  }
}

TEST(ReadDerPublicKey, ReadsPkcs1RsaAndSubjectPublicKeyInfoOfAnyType) {
  for (KeyKind kind : {KeyKind::kRsa2048, KeyKind::kEcP256}) {
    EvpPkeyPtr key = Testing::GenerateKey(kind);
    std::vector<std::vector<uint8_t>> forms;
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself. The bytes are copied into
    // forms, and the buffer is then released with OPENSSL_free.
    int length = i2d_PUBKEY(key.get(), &der);
    forms.emplace_back(der, der + length);
    OPENSSL_free(der);
    // For RSA, i2d_PublicKey writes the PKCS#1 form as a second input. For EC it would write only
    // the bare point, which does not name its curve.
    if (kind == KeyKind::kRsa2048) {
      // Must be null again: otherwise i2d_PublicKey would write through the pointer to the buffer
      // just freed.
      der = nullptr;
      length = i2d_PublicKey(key.get(), &der);
      forms.emplace_back(der, der + length);
      OPENSSL_free(der);
    }
    for (const std::vector<uint8_t>& form : forms) {
      EvpPkeyPtr parsed(ReadDerPublicKey(form.data(), form.size()));
      ASSERT_NE(parsed, nullptr) << form.size();
      EXPECT_EQ(EVP_PKEY_eq(parsed.get(), key.get()), 1);
      EXPECT_EQ(ReadDerPublicKey(form.data(), form.size() - 3), nullptr);
      EXPECT_EQ(ERR_peek_error(), 0ul);
    }
  }
  EXPECT_EQ(ReadDerPublicKey(nullptr, 4), nullptr);
}

TEST(Sha256, DigestsAndHexMatchTheStandardVectors) {
  EXPECT_EQ(BytesToHex(Sha256("abc", 3)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(BytesToHex(Sha256("", 0)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Each byte gives two lowercase digits, leading zero included: 0x0F becomes "0f".
  EXPECT_EQ(BytesToHex({0x00, 0x0F, 0xF0, 0xFF}), "000ff0ff");
  EXPECT_EQ(BytesToHex({}), "");
}

TEST(AddCertificateToStore, AddsOnceAndCountsADuplicateAsAdded) {
  Testing::TestCertificateAuthority authority;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(context, nullptr);
  ERR_clear_error();
  EXPECT_TRUE(AddCertificateToStore(context, authority.Certificate()));
  EXPECT_TRUE(AddCertificateToStore(context, authority.Certificate()));
  EXPECT_EQ(ERR_peek_error(), 0ul) << "a duplicate leaves no error behind";
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  // Both calls reported success, so only the object count shows that the second did not store
  // another entry.
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 1);
  EXPECT_FALSE(AddCertificateToStore(nullptr, authority.Certificate()));
  EXPECT_FALSE(AddCertificateToStore(context, nullptr));
  SSL_CTX_free(context);
  // Both release functions have to accept null.
  FreeX509(nullptr);
  FreeEvpPkey(nullptr);
}

}  // namespace
}  // namespace Vell
