// HttpClient against a real nginx over HTTP/1.1, and HTTP/1.1 and HTTP/2 over TLS.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "http/HttpClient.h"
#include "tests/base/TestEnvironment.h"
#include "tests/http/HttpTestSupport.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ScriptedHttpServer.h"

namespace Vell {
namespace {

using Testing::NginxServer;
using Testing::Wait;

// Binary mode keeps the bytes as they are on disk, so two files can be compared exactly. A file
// that cannot be opened reads as an empty string, not as an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One nginx serves the whole suite, while each test builds its own HttpClient, so options and open
// connections do not carry over from one test to the next.
class HttpClientNginx : public testing::Test {
 protected:
  // A failed ASSERT leaves only this function. server_ then stays null, and SetUp turns that into
  // a failure of each test.
  static void SetUpTestSuite() {
    auto started = NginxServer::Start();
    ASSERT_TRUE(started.Succeeded()) << started.GetFailure().GetMessage();
    // Ownership passes from the result to the raw static pointer here; TearDownTestSuite deletes
    // it.
    server_ = started.TakeValue().release();
    std::string numbers;
    // The byte at offset n is the digit n % 10, so the content of a range follows from its offsets
    // alone. The file is 10000 bytes long.
    for (int i = 0; i < 10000; ++i) numbers += std::to_string(i % 10);
    server_->WriteFile("numbers.txt", numbers);
  }
  // Runs even when the server did not start; deleting the null pointer then does nothing.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so the tests may dereference
  // server_ without checking it.
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  // Reads the CA certificate from the running server, so it may be called only once SetUpTestSuite
  // has succeeded.
  static HttpClient::Options TrustingOptions() {
    HttpClient::Options options;
    options.extraCaCertificates = {server_->CaCertificate()};
    return options;
  }

  static NginxServer* server_;
};

NginxServer* HttpClientNginx::server_ = nullptr;

TEST_F(HttpClientNginx, GetsAFileOverEveryProtocol) {
  struct Case {
    const char* name;
    bool tls;
    bool http2;
    const char* protocol;
  };
  // The plain case leaves http2 on and still expects HTTP/1.1: the option changes the protocol
  // over TLS only. The two TLS cases differ in nothing but that option.
  for (const Case& c : {Case{"plain", false, true, "HTTP/1.1"}, Case{"tls http/1.1", true, false, "HTTP/1.1"},
                        Case{"tls h2", true, true, "HTTP/2.0"}}) {
    HttpClient::Options options = TrustingOptions();
    options.http2 = c.http2;
    HttpClient client(options);
    auto url = [&](const std::string& path) {
      return c.tls ? server_->HttpsUrl(path) : server_->HttpUrl(path);
    };
    HttpClient::Response file = Wait(client.Get(url("/hello.txt"), {}));
    EXPECT_TRUE(file.succeeded) << c.name << ": " << file.error;
    EXPECT_EQ(file.statusCode, 200) << c.name;
    EXPECT_EQ(file.curlCode, 0) << c.name;
    EXPECT_EQ(file.body, "Hello from nginx\n") << c.name;
    EXPECT_EQ(file.serverAddress, "127.0.0.1") << c.name;
    // The body is sent uncompressed, so the count of received bytes equals its length, 17, which
    // is also the content-length looked for below.
    EXPECT_EQ(file.downloadedBytes, file.body.size()) << c.name;
    EXPECT_GT(file.totalTime, 0.0) << c.name;
    bool hasLength = false;
    // Names arrive in lower case whichever protocol carried them, so a plain comparison is enough.
    // The |= keeps a match found earlier in the list.
    for (const auto& [name, value] : file.headers) hasLength |= name == "content-length" && value == "17";
    EXPECT_TRUE(hasLength) << c.name;

    // The body of this page is the protocol as nginx saw it, so the check rests on the server's
    // view and not on what the client reports about itself.
    HttpClient::Response protocol = Wait(client.Get(url("/protocol"), {}));
    EXPECT_EQ(protocol.body, c.protocol) << c.name;
  }
}

TEST_F(HttpClientNginx, TlsFailsWithoutTheTestCaAndSucceedsWithIt) {
  {
    // Default options verify the peer and name no extra CA, so the handshake ends before any HTTP
    // is exchanged. That is why the status code stays 0.
    HttpClient client(HttpClient::Options{});
    HttpClient::Response response = Wait(client.Get(server_->HttpsUrl("/hello.txt"), {}));
    EXPECT_FALSE(response.succeeded);
    EXPECT_EQ(response.curlCode, 60);  // CURLE_PEER_FAILED_VERIFICATION
    EXPECT_EQ(response.statusCode, 0);
    EXPECT_FALSE(response.error.empty());
  }
  struct Case {
    const char* name;
    HttpClient::Options options;
  };
  HttpClient::Options extra = TrustingOptions();
  extra.extraCaCertificates.push_back(server_->CaCertificate());  // a duplicate is ignored
  HttpClient::Options caFile;
  caFile.caFile = server_->CaFile();
  // No CA is given here, so success comes from skipping the verification and not from trust in the
  // certificate.
  HttpClient::Options unverified;
  unverified.verifyPeer = false;
  // Each case needs a client of its own, because trust is an option of the client and not of a
  // request.
  for (const Case& c : {Case{"extra CA", extra}, Case{"CA file", caFile}, Case{"no verification", unverified}}) {
    HttpClient client(c.options);
    HttpClient::Response response = Wait(client.Get(server_->HttpsUrl("/hello.txt"), {}));
    EXPECT_TRUE(response.succeeded) << c.name << ": " << response.error;
    EXPECT_EQ(response.body, "Hello from nginx\n") << c.name;
  }
}

TEST_F(HttpClientNginx, TrustsTheSystemRootStoreOnlyWhenAsked) {
  // The system store is the CA bundle OpenSSL is configured with; here it holds the
  // test CA alone. libcurl's own CA file stays the machine's.
  Testing::ScopedEnvironmentVariable bundle(X509_get_default_cert_file_env(), server_->CaFile());
  // The variable is set in both rounds. The false round thus shows that the store is left alone
  // although it holds the right CA, not merely that it lacks one.
  for (bool useSystemRootStore : {false, true}) {
    HttpClient::Options options;
    options.useSystemRootStore = useSystemRootStore;
    HttpClient client(options);
    HttpClient::Response response = Wait(client.Get(server_->HttpsUrl("/hello.txt"), {}));
    EXPECT_EQ(response.succeeded, useSystemRootStore) << response.error;
    EXPECT_EQ(response.curlCode, useSystemRootStore ? 0 : 60);  // CURLE_PEER_FAILED_VERIFICATION
  }
}

// The chain is returned only because collectCertificateInfo is set. This is the case where
// verification passes; the next test covers the one where it fails.
TEST_F(HttpClientNginx, CollectsTheServerCertificateChain) {
  HttpClient::Options options = TrustingOptions();
  options.collectCertificateInfo = true;
  HttpClient client(options);
  HttpClient::Response response = Wait(client.Get(server_->HttpsUrl("/hello.txt"), {}));
  ASSERT_TRUE(response.succeeded) << response.error;
  ASSERT_FALSE(response.certificates.empty());
  // Zeroed, so a subject without a common name leaves an empty string, which fails the comparison
  // below instead of reading stray bytes.
  char name[256] = {};
  // Entry 0 is the server's own certificate. The response keeps ownership of it; get() only lends
  // the pointer to OpenSSL.
  X509_NAME_get_text_by_NID(X509_get_subject_name(response.certificates[0].get()), NID_commonName,
                            name, sizeof name);
  EXPECT_STREQ(name, "localhost");
}

TEST_F(HttpClientNginx, KeepsTheCertificateOfAFailedVerification) {
  // No CA is added, so verification must fail, yet the certificate that caused the failure still
  // has to reach the caller.
  HttpClient::Options options;
  options.collectCertificateInfo = true;
  HttpClient client(options);
  HttpClient::Response response = Wait(client.Get(server_->HttpsUrl("/hello.txt"), {}));
  EXPECT_EQ(response.curlCode, 60);  // CURLE_PEER_FAILED_VERIFICATION
  // Fatal, because the next statement indexes the first entry.
  ASSERT_FALSE(response.certificates.empty());
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(response.certificates[0].get()), NID_commonName,
                            name, sizeof name);
  EXPECT_STREQ(name, "localhost");
}

// A handshake that fails on what the server answered says why no retry mends it: a
// certificate that does not verify, an answer that is no TLS (a port that speaks plain
// http answers a hello with an error page). One whose connection broke off (closed with
// nothing said, or reset) says nothing: it may pass.
TEST_F(HttpClientNginx, AFailedHandshakeSaysWhetherTheServersAnswerFailedIt) {
  using After = Testing::ScriptedHttpServer::Reply::After;
  // The inner lambda copies both values, since the server calls it long after this helper has
  // returned.
  const auto answering = [](std::string bytes, After after) {
    return [bytes, after](const Testing::ScriptedHttpServer::Request&) {
      Testing::ScriptedHttpServer::Reply reply;
      reply.bytes = bytes;
      reply.after = after;
      return reply;
    };
  };
  Testing::ScriptedHttpServer plain(answering(
      Testing::ScriptedHttpServer::Response(400, {"Connection: close"}, "<html>Bad Request</html>"), After::kClose));
  // Accepts the connection and closes it without sending a byte, so the client has no answer to
  // judge.
  Testing::ScriptedHttpServer silent(answering("", After::kClose));
  // Points an https URL at a port that speaks plain text, which makes the client open with a TLS
  // hello.
  const auto https = [](const Testing::ScriptedHttpServer& server) {
    return "https://127.0.0.1:" + std::to_string(server.Port()) + "/hello.txt";
  };
  // The curl code alone cannot tell the last two cases apart, as both end in 35
  // (CURLE_SSL_CONNECT_ERROR). Only tlsRefusal separates an answer that is not TLS from a
  // connection that broke off.
  const struct {
    const char* what;
    std::string url;
    int32_t curlCode;
    const char* refusal;  // how Response::tlsRefusal begins; empty: it is empty
  } cases[] = {
      {"a certificate that does not verify", server_->HttpsUrl("/hello.txt"), 60,
       "presented a certificate that does not verify"},
      {"a plain http port", https(plain), 35, "does not answer in TLS"},
      {"a connection closed without a word", https(silent), 35, ""},
  };
  HttpClient client(HttpClient::Options{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpClient::Response response = Wait(client.Get(c.url, {}));
    EXPECT_FALSE(response.succeeded);
    EXPECT_EQ(response.curlCode, c.curlCode) << response.error;
    // The empty case needs its own check: every string starts with the empty string, so
    // starts_with would pass whatever tlsRefusal held.
    if (*c.refusal == '\0') {
      EXPECT_TRUE(response.tlsRefusal.empty()) << response.tlsRefusal;
    } else {
      EXPECT_TRUE(response.tlsRefusal.starts_with(c.refusal)) << response.tlsRefusal;
    }
  }
  // A handshake that succeeds says nothing either.
  const HttpClient::Response trusted = Wait(HttpClient(TrustingOptions()).Get(server_->HttpsUrl("/hello.txt"), {}));
  // The temporary client lives to the end of the statement above, so Wait has the response before
  // the client is destroyed.
  EXPECT_TRUE(trusted.succeeded) << trusted.error;
  EXPECT_TRUE(trusted.tlsRefusal.empty());
}

// Both downloads name the same path. The second must therefore remove the file that the first one
// left, not just avoid creating one.
TEST_F(HttpClientNginx, DownloadsToAFileAndLeavesNoFileForAnError) {
  HttpClient client(TrustingOptions());
  const std::string path = server_->ScratchFolder() + "/numbers.download";

  HttpClient::Request request;
  request.method = "GET";
  request.url = server_->HttpsUrl("/numbers.txt");
  request.downloadFilePath = path;
  // Returning true lets the transfer go on. With this callback set as well, the file still
  // receives the complete content and the body stays empty.
  request.onData = [](const char*, size_t, bool&) { return true; };
  HttpClient::Response ok = Wait(client.SendRequest(std::move(request)));
  EXPECT_TRUE(ok.succeeded) << ok.error;
  EXPECT_TRUE(ok.body.empty());
  EXPECT_EQ(ReadFile(path), ReadFile(server_->DocumentRoot() + "/numbers.txt"));

  HttpClient::Request missing;
  missing.method = "GET";
  missing.url = server_->HttpsUrl("/missing.bin");
  missing.downloadFilePath = path;
  HttpClient::Response notFound = Wait(client.SendRequest(std::move(missing)));
  // A 404 is a completed transfer, so curlCode is 0, but it does not count as success. Callers
  // have to look at succeeded or the status, not at curlCode alone.
  EXPECT_FALSE(notFound.succeeded);
  EXPECT_EQ(notFound.statusCode, 404);
  EXPECT_EQ(notFound.curlCode, 0);
  EXPECT_FALSE(std::filesystem::exists(path));

  // Without a download file the error page is kept in the body, so the caller can still read it.
  HttpClient::Response page = Wait(client.Get(server_->HttpUrl("/missing.bin"), {}));
  EXPECT_EQ(page.statusCode, 404);
  EXPECT_FALSE(page.succeeded);
  EXPECT_NE(page.body.find("404 Not Found"), std::string::npos);
}

TEST_F(HttpClientNginx, FollowsRedirectsOnlyWhenAsked) {
  HttpClient client(TrustingOptions());
  // An unfollowed 302 also counts as succeeded, unlike the 404 above.
  for (bool follow : {true, false}) {
    HttpClient::Request request;
    request.method = "GET";
    request.url = server_->HttpsUrl("/redirect");
    request.followLocation = follow;
    HttpClient::Response response = Wait(client.SendRequest(std::move(request)));
    EXPECT_TRUE(response.succeeded) << follow;
    EXPECT_EQ(response.statusCode, follow ? 200 : 302);
    if (follow) {
      EXPECT_EQ(response.body, "Hello from nginx\n");
      int locations = 0;
      // Headers of both hops end up in one list. The final answer has no location header, so a
      // count of 1 can only come from the redirect.
      for (const auto& [name, value] : response.headers) locations += name == "location";
      EXPECT_EQ(locations, 1) << "the redirect's headers are kept";
    } else {
      EXPECT_NE(response.body, "Hello from nginx\n");
    }
  }
}

TEST_F(HttpClientNginx, ReturnsTheRequestedRange) {
  HttpClient client(TrustingOptions());
  // Both ends of a byte range are inclusive, so 1234-1243 is ten bytes. They run from 1234 % 10 =
  // 4 up to 9, then from 0 to 1243 % 10 = 3, giving 4567890123.
  HttpClient::Response response =
      Wait(client.Get(server_->HttpsUrl("/numbers.txt"), {{"Range", "bytes=1234-1243"}}));
  EXPECT_TRUE(response.succeeded);
  EXPECT_EQ(response.statusCode, 206);
  EXPECT_EQ(response.body, "4567890123");
}

TEST_F(HttpClientNginx, SendsDefaultHeadersAndProductUserAgent) {
  struct Case {
    const char* product;
    const char* version;
    const char* userAgent;
  };
  // The product is appended to the fixed agent only when it has a version too: VellClient without
  // one leaves VellNetwork/1.0.0 alone.
  for (const Case& c : {Case{"", "", "VellNetwork/1.0.0"}, Case{"VellClient", "", "VellNetwork/1.0.0"},
                        Case{"VellClient", "2.3.4", "VellNetwork/1.0.0 VellClient/2.3.4"}}) {
    HttpClient::Options options;
    options.productName = c.product;
    options.productVersion = c.version;
    HttpClient client(options);
    HttpClient::Response response = Wait(client.Get(server_->HttpUrl("/headers"), {}));
    // The page echoes the request headers one per line. The empty values show that neither Expect
    // nor Authorization was sent.
    EXPECT_EQ(response.body, std::string("accept=application/json\nexpect=\nuser-agent=") +
                                 c.userAgent + "\nauthorization=\n");
  }
}

TEST_F(HttpClientNginx, UsesBasicAuthenticationOnlyWithUserAndPassword) {
  HttpClient client(HttpClient::Options{});
  struct Case {
    const char* user;
    const char* password;
    const char* authorization;
  };
  // Basic authentication sends the base64 of user:password. With either half empty, no header is
  // expected at all.
  for (const Case& c : {Case{"user", "secret", "Basic dXNlcjpzZWNyZXQ="}, Case{"user", "", ""},
                        Case{"", "secret", ""}}) {
    HttpClient::Request request;
    request.method = "GET";
    request.url = server_->HttpUrl("/headers");
    request.userName = c.user;
    request.password = c.password;
    HttpClient::Response response = Wait(client.SendRequest(std::move(request)));
    // The newline is part of the search, so an empty expectation matches only an empty value and
    // not the start of a longer one.
    EXPECT_NE(response.body.find(std::string("authorization=") + c.authorization + "\n"),
              std::string::npos)
        << response.body;
  }
}

}  // namespace
}  // namespace Vell
