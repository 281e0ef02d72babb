// What the Downloader reads off a finished transfer: the delivery network, the server
// certificate, and the patcher code of a transport failure; and how URLs map to hosts,
// ports and private addresses.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include "patching/download/DownloadDiagnostics.h"
#include "patching/download/PatchDownloader.h"
#include "tests/support/TestCertificates.h"

namespace Vell::PatchDownloader {
namespace {

// Checks the pure helpers behind the downloader's logs and retry decisions, plus the defaults of
// its options, without opening a connection. Most tests walk a table of inputs and expected
// results, so a new rule usually means a new row. The certificate test instead issues a real chain
// and compares the logged fields with what OpenSSL reads from the same certificate. The tests
// share no state and can run in any order.
TEST(DetectCdn, FirstNetworkWinsLaterHeadersOverwrite) {
  struct Case {
    HttpClient::HeaderList headers;
    const char* cdn;
    const char* requestId;
    const char* cache;
  };
  // Header order matters. In the second row cf-ray settles the network as cloudflare, yet the
  // later x-amz-cf-id still replaces request id R with B. An x-hw value also gives the cache state
  // after its last dot: "1.2.c" yields "c", while "12" has no dot and leaves the earlier "Miss"
  // alone. Names match in lower case only, so the last row stays unknown.
  const Case cases[] = {
      {{{"x-amz-cf-id", "A"}, {"x-cache", "Hit"}}, "cloudfront", "A", "Hit"},
      {{{"cf-ray", "R"}, {"x-amz-cf-id", "B"}}, "cloudflare", "B", ""},
      {{{"x-hw", "1.2.c"}}, "highwinds", "1.2.c", "c"},
      {{{"x-cache", "Miss"}, {"x-hw", "12"}}, "highwinds", "12", "Miss"},
      {{{"x-akamai-request-id", "K"}, {"cf-cache-status", "HIT"}}, "akamai", "K", "HIT"},
      {{{"x-lg-request-id", "L"}}, "lg", "L", ""},
      {{{"X-Amz-Cf-Id", "not lower case"}, {"server", "nginx"}}, "unknown", "", ""},
  };
  for (const Case& c : cases) {
    const CdnInfo info = DetectCdn(c.headers);
    EXPECT_EQ(info.cdn, c.cdn);
    EXPECT_EQ(info.requestId, c.requestId);
    EXPECT_EQ(info.cache, c.cache);
  }
}

TEST(DescribeServerCertificates, NamesTheServersOwnCertificate) {
  StructuredLogging::FieldMap none;
  // An empty chain still records a count of zero, and adds no subject, issuer or serial.
  DescribeServerCertificates(none, {});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none.at("certCount").AsUInt(), 0u);

  Testing::TestCertificateAuthority authority("Issuing CA");
  Testing::IssuedCertificate server = authority.IssueServerCertificate("cdn.example", {}, {"cdn.example"});
  // Passing nullptr makes OpenSSL allocate the number, so it is freed below, as is the hex text,
  // which is copied into a std::string first.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get_serialNumber(server.certificate.get()), nullptr);
  char* hex = BN_bn2hex(serial);
  const std::string expectedSerial = hex;
  OPENSSL_free(hex);
  BN_free(serial);
  // Each shared_ptr below releases one reference through X509_free, while the issued certificate
  // and the authority keep their own. Without these extra references the certificates would be
  // freed twice.
  X509_up_ref(server.certificate.get());
  X509_up_ref(authority.Certificate());
  // The server's certificate comes first and its issuer second: both are counted, but the subject,
  // issuer and serial expected below are those of the first.
  const std::vector<std::shared_ptr<X509>> chain = {std::shared_ptr<X509>(server.certificate.get(), X509_free),
                                                    std::shared_ptr<X509>(authority.Certificate(), X509_free)};
  StructuredLogging::FieldMap fields;
  DescribeServerCertificates(fields, chain);
  EXPECT_EQ(fields.at("certCount").AsUInt(), 2u);
  EXPECT_NE(fields.at("certSubject").text.find("CN=cdn.example"), std::string::npos) << fields.at("certSubject").text;
  EXPECT_NE(fields.at("certIssuer").text.find("CN=Issuing CA"), std::string::npos) << fields.at("certIssuer").text;
  EXPECT_EQ(fields.at("certSerial").text, expectedSerial);
}

TEST(TransportCodes, MapToPatcherCodes) {
  // The four transport codes that become 7 are the same four that IsTlsTransportFailure accepts
  // below.
  const std::pair<int32_t, int32_t> cases[] = {
      {6, 11}, {7, 5}, {28, 5}, {56, 5}, {35, 7}, {60, 7}, {83, 7}, {91, 7}, {18, 6}, {23, 6}, {1, 6},
  };
  for (const auto& [transport, patch] : cases) EXPECT_EQ(PatchErrorFromTransportCode(transport), patch) << transport;
  for (int32_t code : {35, 60, 83, 91}) EXPECT_TRUE(IsTlsTransportFailure(code));
  for (int32_t code : {6, 7, 28, 56, 18}) EXPECT_FALSE(IsTlsTransportFailure(code));
  // Asking again meets the same refusal: a scheme the client does not fetch (a redirect
  // to file://), a malformed URL, an answer that is no HTTP, endless redirects.
  for (int32_t code : {1, 3, 8, 47}) EXPECT_TRUE(IsPermanentTransportFailure(code)) << code;
  // The patcher code alone does not tell whether a retry can help: 1 and 18 both map to 6, but
  // only 1 is permanent. A TLS failure such as 35 is not permanent either.
  for (int32_t code : {6, 7, 18, 28, 35, 56}) EXPECT_FALSE(IsPermanentTransportFailure(code)) << code;
}

TEST(ParseHostAndPort, ReadsTheAuthority) {
  struct Case {
    const char* url;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"https://h:8443/path/file", "h", 8443},
      {"https://h/path", "h", 443},
      {"http://h/path", "h", 80},
      {"http://h", "h", 80},
      {"gopher://h/x", "h", 80},
      {"https://h:99999/x", "h:99999", 443},
      {"https://h:/x", "h:", 443},
      {"https://user:secret@h:8443/x", "h", 8443},
      {"https://user@h/x", "h", 443},
      {"https://[fc00::1]:8443/x", "[fc00::1]", 8443},
      {"file:///srv/x", "127.0.0.1", 0},
      {"/srv/x", "127.0.0.1", 0},
  };
  for (const Case& c : cases) {
    const HostAndPort parsed = ParseHostAndPort(c.url);
    EXPECT_EQ(parsed.host, c.host) << c.url;
    EXPECT_EQ(parsed.port, c.port) << c.url;
  }
}

TEST(IsPrivateAddress, KnowsThePrivateBlocks) {
  // Both ends of a block are tried where it does not stop at a whole byte: 172.16 to 172.31, and
  // fe80 to febf.
  for (const char* address : {"fc00::1", "fdff::1", "fe80::1", "febf::1", "172.16.0.1", "172.31.255.255",
                              "169.254.0.1", "192.168.0.1", "10.0.0.1", "127.0.0.2"}) {
    EXPECT_TRUE(IsPrivateAddress(address)) << address;
  }
  // Neighbours just outside the blocks, such as 172.15, 172.32 and fec0, must not match; a host
  // name or an empty string is simply not private.
  for (const char* address : {"fec0::1", "2001:db8::1", "::1", "172.15.0.1", "172.32.0.1", "192.169.0.1",
                              "169.253.0.1", "11.0.0.1", "8.8.8.8", "cdn.example", ""}) {
    EXPECT_FALSE(IsPrivateAddress(address)) << address;
  }
}

TEST(DownloaderOptions, Defaults) {
  const Options options;
  EXPECT_EQ(options.connectionCount, 8);
  EXPECT_TRUE(options.extraHeaders.empty());
  EXPECT_EQ(options.connectTimeout, 10u);
  EXPECT_EQ(options.maxReceiveSpeed, 0u);
  EXPECT_EQ(options.receiveBufferSize, 0u);
  EXPECT_EQ(options.stallTimeout, 10u);
  // Under 1 KiB/s for 30 s is a stall; five minutes without progress end every request.
  EXPECT_EQ(options.minimumSpeed, 1024u);
  EXPECT_EQ(options.minimumSpeedWindow, 30.0);
  EXPECT_EQ(options.noProgressTimeout, 300.0);
  // 67108864 bytes; a larger file is refused with "File download too large".
  EXPECT_EQ(options.maxWholeFileSize, 64u * 1024 * 1024);
  EXPECT_EQ(options.splitThreshold, 64u * 1024);
  EXPECT_TRUE(options.httpFallbackHosts.empty());
  // A negative count sets no limit on retries, so failures that may pass are ended by
  // noProgressTimeout instead.
  EXPECT_EQ(options.maxRetries, -1);
  EXPECT_EQ(options.maxRangeRetries, 5);
  EXPECT_EQ(options.retryInitialDelay, 1.0);
  EXPECT_EQ(options.retryMaxDelay, 30.0);
  const HttpClient::Options& http = options.httpClient;
  EXPECT_TRUE(http.verifyPeer);
  EXPECT_EQ(http.defaultAccept, "application/json");
  EXPECT_EQ(http.maxHostConnections, 1);
  EXPECT_EQ(http.maxConcurrentRequests, 64u);
  EXPECT_TRUE(http.collectCertificateInfo);
  EXPECT_FALSE(http.http2);
  EXPECT_TRUE(http.resolveEntries.empty());
  EXPECT_TRUE(http.caFile.empty());
  EXPECT_FALSE(http.useSystemRootStore);
  EXPECT_FALSE(http.initializeLibcurl);
}

}  // namespace
}  // namespace Vell::PatchDownloader
