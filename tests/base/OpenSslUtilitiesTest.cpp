#include "base/OpenSslUtilities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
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
  const unsigned long first = ERR_peek_error();

  Failure failure = OpenSslErrorFailure();
  const std::string text = failure.GetMessage();
  const size_t separator = text.find('|');
  ASSERT_NE(separator, std::string::npos) << text;
  EXPECT_EQ(text.find('|', separator + 1), std::string::npos) << text;
  EXPECT_NE(text.substr(0, separator).find("cert already in hash table"), std::string::npos) << text;
  EXPECT_NE(text.substr(separator + 1).find("no start line"), std::string::npos) << text;
  EXPECT_EQ(failure.GetCode(), static_cast<int32_t>(first));
  EXPECT_EQ(ERR_peek_error(), 0ul);
}

TEST(ReadDerCertificate, ParsesWhatOpenSslWrote) {
  Testing::TestCertificateAuthority authority;
  const std::vector<uint8_t> der = CertificateToDer(authority.Certificate());

  X509Ptr parsed(ReadDerCertificate(der.data(), der.size()));
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(X509_cmp(parsed.get(), authority.Certificate()), 0);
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
    EvpPkeyPtr parsed(ReadDerPrivateKey(der.data(), der.size()));
    ASSERT_NE(parsed, nullptr) << c.type;
    EXPECT_EQ(EVP_PKEY_get_base_id(parsed.get()), c.type);
    EXPECT_EQ(EVP_PKEY_eq(parsed.get(), key.get()), 1);

    EXPECT_EQ(ReadDerPrivateKey(der.data(), der.size() - 1), nullptr);
    EXPECT_EQ(ERR_peek_error(), 0ul);
  }
}

}  // namespace
}  // namespace Vell
