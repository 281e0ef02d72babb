/*
 * Checks how trust anchors are read from PEM bundles, filtered by validity and key strength, and
 * put into an SSL_CTX together with an optional client identity. Certificates are generated in the
 * tests, except for the system roots and the download root, which come from the functions under
 * test. Loaded lists hold raw X509 pointers that the tests release themselves. OpenSSL's error
 * queue and the captured log lines show whether a failure was left behind or reported.
 */
#include "http/TrustAnchors.h"

#include <gtest/gtest.h>

#include <openssl/err.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "logging/LogTarget.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestCertificates.h"

namespace Vell {
namespace {

using Testing::KeyKind;
using Testing::MakeSelfSignedCertificate;
using Testing::X509Ptr;

// In seconds, 86400. The validity cases use it as an offset from the present, negative for the
// past.
constexpr long kDay = 24 * 3600;

// Keeps the text of each record it is given, so a test can compare log output exactly.
class CapturingTarget : public LogTarget {
 public:
  // Closes while lines still exists; the base destructor runs only after that member is gone.
  ~CapturingTarget() override { Close(); }
  bool Write(const Log::LogRecord& record) override {
    CriticalSectionLock hold(lock_);
    lines.emplace_back(record.message);
    return true;
  }
  std::vector<std::string> lines;
};

// Clearing afterwards leaves no dangling pointers, so a second call on the same vector frees
// nothing.
void FreeAll(std::vector<X509*>& certificates) {
  for (X509* certificate : certificates) X509_free(certificate);
  certificates.clear();
}

// The zeroed buffer makes a subject without a common name come back as an empty string. Names over
// 255 bytes are cut.
std::string CommonName(X509* certificate) {
  char text[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, text, sizeof text);
  return text;
}

// A store can also hold revocation lists, so only objects of the certificate type add 1. The
// object list still belongs to the store and is not freed here.
int StoredCertificates(SSL_CTX* context) {
  int count = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    count += X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509;
  }
  return count;
}

// Three blocks go in and two certificates must come out: the middle one has the right markers but
// no usable certificate, and it must not stop the reading of the one after it.
TEST(TrustAnchors, BundleKeepsEveryCertificateThatDecodesInFileOrder) {
  Testing::TestCertificateAuthority first("First");
  Testing::TestCertificateAuthority second("Second");
  Testing::ScopedTemporaryFolder folder("vell-trust-anchors");
  const std::string path = folder.Path("bundle.pem");
  {
    // The inner scope closes the stream, so the whole bundle is flushed before it is loaded.
    std::ofstream out(path);
    out << "# comment before the first block\n"
        << first.CertificatePem()
        << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n"
        << second.CertificatePem() << "trailing text\n";
  }
  std::vector<X509*> certificates = LoadCertificateBundle(path);
  ASSERT_EQ(certificates.size(), 2u);
  EXPECT_EQ(CommonName(certificates[0]), "First");
  EXPECT_EQ(CommonName(certificates[1]), "Second");
  // Reading PEM until no block is left normally queues an OpenSSL error, so the loader has to
  // clear it as well as the one from the bad block.
  EXPECT_EQ(ERR_peek_error(), 0ul);
  FreeAll(certificates);
  std::filesystem::remove(path);

  // A missing file gives an empty list, again with nothing queued.
  EXPECT_TRUE(LoadCertificateBundle(path).empty());
  EXPECT_EQ(ERR_peek_error(), 0ul);
}

TEST(TrustAnchors, RejectsExpiredFutureAndWeakCertificates) {
  struct Case {
    const char* name;
    KeyKind kind;
    long from;
    long to;
    bool acceptable;
  };
  // Each rejected case breaks one condition only. "expired", for example, has an accepted key kind
  // but a window from -172800 to -86400 seconds, which ended a day ago.
  for (const Case& c : {Case{"valid EC", KeyKind::kEcP256, -kDay, kDay, true},
                        Case{"valid RSA 2048", KeyKind::kRsa2048, -kDay, kDay, true},
                        Case{"RSA 1024", KeyKind::kRsa1024, -kDay, kDay, false},
                        Case{"expired", KeyKind::kEcP256, -2 * kDay, -kDay, false},
                        Case{"not yet valid", KeyKind::kEcP256, kDay, 2 * kDay, false}}) {
    Testing::EvpPkeyPtr key = Testing::GenerateKey(c.kind);
    X509Ptr certificate = MakeSelfSignedCertificate(key.get(), c.name, c.from, c.to);
    EXPECT_EQ(IsAcceptableTrustAnchor(certificate.get()), c.acceptable) << c.name;
  }
  EXPECT_FALSE(IsAcceptableTrustAnchor(nullptr));
}

TEST(TrustAnchors, TrustedRootsComeFromTheSystemBundleAndAreAllAcceptable) {
  std::vector<X509*> system = LoadSystemRootCertificates();
  std::vector<X509*> trusted = GetTrustedRootCertificates();
  ASSERT_FALSE(trusted.empty()) << "the system CA bundle (ca-certificates) is missing";
  // Filtering can only shorten the system list.
  EXPECT_LE(trusted.size(), system.size());
  for (X509* certificate : trusted) EXPECT_TRUE(IsAcceptableTrustAnchor(certificate));
  // Compares addresses, not contents: the two lists are freed separately below.
  EXPECT_NE(trusted[0], system[0]) << "each call hands out objects of its own";

  X509* dependencyRoot = GetDependencyDownloadRootCertificate();
  ASSERT_NE(dependencyRoot, nullptr);
  EXPECT_EQ(CommonName(dependencyRoot), "DigiCert High Assurance EV Root CA");
  X509_free(dependencyRoot);
  FreeAll(system);
  FreeAll(trusted);
}

TEST(TrustAnchors, SslContextGetsClientIdentityAndEachCaOnceWithoutErrors) {
  Testing::TestCertificateAuthority first("First");
  Testing::TestCertificateAuthority second("Second");
  Testing::IssuedCertificate client = first.IssueServerCertificate("client", {}, {});
  CapturingTarget log;
  LogTargetSettings settings;
  settings.level = Log::OKAY;
  log.Configure(settings);
  struct Case {
    const char* name;
    std::vector<X509*> extra;
    std::vector<X509*> roots;
    bool withIdentity;
    int stored;
  };
  // "duplicates" names one certificate three times, twice as extra and once as root, and must
  // store 1. "both lists" has two different ones and stores 2.
  for (const Case& c : {Case{"nothing", {}, {}, false, 0},
                        Case{"extra only", {first.Certificate()}, {}, false, 1},
                        Case{"duplicates", {first.Certificate(), first.Certificate()}, {first.Certificate()}, true, 1},
                        Case{"both lists", {first.Certificate()}, {second.Certificate()}, true, 2}}) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(context, nullptr);
    // Drops whatever earlier calls queued, so the check below sees only what AddTrustToSslContext
    // leaves.
    ERR_clear_error();
    AddTrustToSslContext(context, c.withIdentity ? client.certificate.get() : nullptr,
                         c.withIdentity ? client.key.get() : nullptr, c.extra, c.roots);
    EXPECT_EQ(StoredCertificates(context), c.stored) << c.name;
    // The context refers to the same certificate object, not a copy, so the pointers can be
    // compared.
    EXPECT_EQ(SSL_CTX_get0_certificate(context), c.withIdentity ? client.certificate.get() : nullptr)
        << c.name;
    EXPECT_EQ(SSL_CTX_get0_privatekey(context) != nullptr, c.withIdentity) << c.name;
    EXPECT_EQ(ERR_peek_error(), 0ul) << c.name;
    // The streamed message is evaluated only when the check fails, so front() is never called on
    // an empty vector.
    EXPECT_TRUE(log.lines.empty()) << c.name << ": " << log.lines.front();
    SSL_CTX_free(context);
  }
}

TEST(TrustAnchors, ACertificateTheStoreRefusesIsLoggedAndTheNextOneStillAdded) {
  Testing::TestCertificateAuthority authority("Next");
  CapturingTarget log;
  LogTargetSettings settings;
  settings.level = Log::OKAY;
  log.Configure(settings);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(context, nullptr);
  // An anchor that could not be read reaches the list as null.
  AddTrustToSslContext(context, nullptr, nullptr, {nullptr}, {authority.Certificate()});
  // The one stored certificate is the authority from the second list, so the null before it did
  // not end the work.
  EXPECT_EQ(StoredCertificates(context), 1);
  EXPECT_EQ(ERR_peek_error(), 0ul) << "the queue is drained into the log line";
  SSL_CTX_free(context);
  // Exactly one line: the null is reported once and the certificate that was added is not
  // mentioned. Stopping here on a mismatch also protects the index below.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0],
            "Unable to add certificate to SSL context's certificate store. "
            "X509_STORE_add_cert returned: unknown error");
}

}  // namespace
}  // namespace Vell
