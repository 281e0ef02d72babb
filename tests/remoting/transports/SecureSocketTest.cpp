/*
 * Exercises TLS on the server's shared port, from protocol choice and credential checks up to
 * whole connections. The first tests call the server context directly; the others use a fixture
 * that issues certificates, writes them to a temporary folder as PEM files and starts a server
 * offering WebSocket, HTTP and TLS together. Outside peers, a Python script and curl, then connect
 * with those files and leave their answers in the same folder for the test to read. The last two
 * tests use raw clients to see which connections the server drops and which it keeps.
 */
#include "remoting/transports/SecureSocketTransport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "base/Base64.h"
#include "base/OpenSslUtilities.h"
#include "remoting/transports/SecureSocketServerContext.h"
#include "remoting/transports/SecureSocketTransportFactory.h"
#include "remoting/transports/WebSocketTransportFactory.h"
#include "tests/remoting/transports/TransportServer.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestCertificates.h"

namespace Vell {
namespace {

using Testing::EvpPkeyPtr;
using Testing::IssuedCertificate;

// Encodes names the way ALPN sends them, a length byte before each name with no terminator. {"h2",
// "http/1.1"} becomes 2, h2, 8, http/1.1, which is 12 bytes. The length is cast to one byte, so a
// name must not exceed 255 characters.
std::vector<uint8_t> Wire(const std::vector<std::string>& names) {
  std::vector<uint8_t> wire;
  for (const std::string& name : names) {
    wire.push_back(static_cast<uint8_t>(name.size()));
    wire.insert(wire.end(), name.begin(), name.end());
  }
  return wire;
}

TEST(SecureSocketServerContext, SelectsItsFirstProtocolThatTheClientOffers) {
  // The server's order wins: a client offering x before http/1.1 still gets http/1.1. In the
  // malformed case the length says 9 but only 8 bytes follow, so the entry must be refused, not
  // read past its end.
  const std::vector<uint8_t> ours = Wire({"http/1.1", "x"});
  const struct {
    std::vector<uint8_t> offered;
    const char* selected;  // null: refused
  } cases[] = {
      {Wire({"h2", "http/1.1"}), "http/1.1"},
      {Wire({"x", "http/1.1"}), "http/1.1"},
      {Wire({"x"}), "x"},
      {Wire({"h2"}), nullptr},
      {Wire({}), nullptr},
      {{9, 'h', 't', 't', 'p', '/', '1', '.', '1'}, nullptr},  // a length past the end
  };
  for (const auto& c : cases) {
    const uint8_t* selected = nullptr;
    uint8_t size = 0;
    const bool found = SecureSocketServerContext::SelectProtocol(ours, c.offered.data(), c.offered.size(), selected, size);
    EXPECT_EQ(found, c.selected != nullptr);
    // On refusal there is no name to read. On success the name has no terminating null, so the
    // string needs the returned size.
    if (found) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(selected), size), c.selected);
    }
  }
}

TEST(SecureSocketServerContext, HashesWithPbkdf2AndMatchesClientKeys) {
  SecureSocketServerContext context;
  RemotingUser user;
  user.salt = {'s', 'a', 'l', 't'};
  // RFC 7914's PBKDF2-HMAC-SHA256 vector ("passwd", "salt", 1 iteration), 32 bytes.
  EXPECT_EQ(context.HashPassword(user, "passwd", "sha256", 1), "VaoSfeqtOM/uFmNVLOG1ZscJqQSd5pRn4abmS2TZnIm=");
  // SHA-512 gives 64 bytes, which Base64 turns into 22 groups of 4 characters, or 88. An unknown
  // digest yields an empty string instead of a hash.
  EXPECT_EQ(context.HashPassword(user, "passwd", "sha512", 1).size(), 88u);
  EXPECT_EQ(context.HashPassword(user, "passwd", "no-such-digest", 1), "");

  EvpPkeyPtr rsa = Testing::GenerateKey(Testing::KeyKind::kRsa2048);
  EvpPkeyPtr ec = Testing::GenerateKey(Testing::KeyKind::kEcP256);
  EvpPkeyPtr other = Testing::GenerateKey(Testing::KeyKind::kEcP256);
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  // The list holds raw pointers. The RSA and EC keys stay owned by their smart pointers, but the
  // Ed25519 key has no owner here and is freed by hand after the last check that uses it.
  user.publicKeys = {rsa.get(), ec.get(), ed};
  EXPECT_TRUE(context.VerifyPublicKey(user, rsa.get()));
  EXPECT_TRUE(context.VerifyPublicKey(user, ec.get()));
  EXPECT_FALSE(context.VerifyPublicKey(user, other.get()));
  EXPECT_FALSE(context.VerifyPublicKey(user, ed)) << "only RSA, DSA and EC keys count";
  EXPECT_FALSE(context.VerifyPublicKey(user, nullptr));
  FreeEvpPkey(ed);
}

// Fixture that owns the certificates, keys and TLS context for the server tests. Settings and
// users receive raw pointers into these members, so the members must stay in place while the
// server uses them.
class SecureSocketTest : public Testing::TransportServerTest {
 protected:
  SecureSocketTest() {
    server_identity_ = authority_.IssueServerCertificate("127.0.0.1", {"127.0.0.1"}, {"localhost"});
    carol_ = authority_.IssueClientCertificate("carol");
    mallory_ = authority_.IssueClientCertificate("carol");  // the CA's, but not carol's key
    EXPECT_TRUE(context_.Initialize());
    // The server trusts client certificates issued by this authority, which lets carol's and
    // mallory's chains verify. It must follow Initialize, which sets up the context.
    EXPECT_TRUE(AddCertificateToStore(context_.Context(), authority_.Certificate()));
    std::ofstream(folder_.Path("ca.pem")) << authority_.CertificatePem();
    WriteIdentity("carol", carol_.certificate.get(), carol_.key.get());
    WriteIdentity("mallory", mallory_.certificate.get(), mallory_.key.get());
    // Holds carol's real key and name but is signed by itself, so it fails on trust alone. Mallory
    // is the opposite case: a trusted issuer and the wrong key.
    Testing::X509Ptr stranger = Testing::MakeSelfSignedCertificate(carol_.key.get(), "carol", -60, 3600);
    WriteIdentity("stranger", stranger.get(), carol_.key.get());
  }

  // Users: alice with a password hashed by the context's PBKDF2, carol with her key.
  RemotingSecurityOptions Users() {
    RemotingSecurityOptions options;
    options.digestName = "sha256";
    options.iterations = 1000;
    options.cryptoProvider = &context_;
    RemotingUser alice;
    alice.salt = {7, 7, 7};
    alice.passwordEnabled = true;
    alice.privilege = kPrivilegeAdmin;
    alice.grants = {""};
    // The salt must be set before this call, and the digest and iteration count must equal the
    // ones in options, or alice's login would compute a different hash.
    alice.passwordHash = context_.HashPassword(alice, "se:cret", "sha256", 1000);
    options.users["alice"] = alice;
    RemotingUser carol;
    carol.publicKeys = {carol_.key.get()};
    carol.privilege = kPrivilegeAdmin;
    carol.grants = {""};
    options.users["carol"] = carol;
    return options;
  }

  // Returns a fresh copy, so a test can change one setting, such as the handshake timeout, before
  // starting the server.
  SecureSocketTransportSettings Tls() {
    SecureSocketTransportSettings settings;
    settings.sslContext = context_.Context();
    settings.certificates = {server_identity_.certificate.get()};
    settings.privateKey = server_identity_.key.get();
    return settings;
  }

  void StartAll(const SecureSocketTransportSettings& tls) {
    WebSocketTransportSettings webSocket;
    webSocket.prettyJson = false;
    HttpTransportSettings http;
    http.prettyJson = 0;
    Start({new WebSocketTransportFactory(webSocket), new HttpTransportFactory(http), new SecureSocketTransportFactory(tls)},
          Users());
  }

  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // before a peer process opens them.
  void WriteIdentity(const std::string& name, X509* certificate, EVP_PKEY* key) {
    std::ofstream(folder_.Path(name + ".pem")) << Testing::CertificateToPem(certificate);
    std::ofstream(folder_.Path(name + ".key")) << Testing::PrivateKeyToPem(key);
  }

  Testing::TestCertificateAuthority authority_;
  IssuedCertificate server_identity_;
  IssuedCertificate carol_;
  IssuedCertificate mallory_;
  SecureSocketServerContext context_;
  Testing::ScopedTemporaryFolder folder_{"tls-peers"};
};

TEST_F(SecureSocketTest, HttpsAndWssServeOnTheHttpPortWithCertificateAndPasswordLogins) {
  StartAll(Tls());
  const int64_t status = RunPeer({"/usr/bin/python3", PeerScript("tls_peer.py"), std::to_string(port_),
                                  folder_.Path("out"), folder_.Path()});
  // Read before the status is asserted, so that a failing script's own error text appears in the
  // failure message.
  const BindingProperty result = ReadJson(folder_.Path("out"));
  ASSERT_EQ(status, 0) << result.Find("error").ToString();
  EXPECT_EQ(result.Find("anonymous").GetInteger(0), 401);
  EXPECT_EQ(Json::Serialize(result.Find("carol")), R"([200,{"transport":"HTTP+SSL","user":"carol"}])");
  EXPECT_EQ(result.Find("mallory").GetInteger(0), 401) << "a trusted certificate with a key carol does not have";
  EXPECT_EQ(result.Find("stranger").GetInteger(0), 401) << "carol's key in a certificate nobody vouches for";
  EXPECT_EQ(Json::Serialize(result.Find("alice")), R"([200,{"transport":"HTTP+SSL","user":"alice"}])");
  EXPECT_EQ(result.Find("alpn_h2").At(0).ToString(), "refused");
  EXPECT_EQ(Json::Serialize(result.Find("alpn_both")), R"(["selected","http/1.1"])");
  EXPECT_EQ(Json::Serialize(result.Find("wss").Find("result")), R"({"transport":"WebSocket+SSL","user":"carol"})");
  EXPECT_NE(result.Find("tls1_1").At(0).GetInteger(0), 0) << "TLS 1.1 is refused";
  EXPECT_EQ(Json::Serialize(result.Find("tls1_2")), R"([0,"TLSv1.2"])");
  EXPECT_EQ(Json::Serialize(result.Find("tls1_3")), R"([0,"TLSv1.3"])");
}

TEST_F(SecureSocketTest, CurlTrustsTheServerWithItsCa) {
  StartAll(Tls());
  const std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/WhoAmI";
  // Exit code 0 shows that curl accepted the server certificate for 127.0.0.1. Without a fail
  // option curl also returns 0 for a 401, so the user name in the body is what proves carol's
  // login.
  ASSERT_EQ(RunPeer({"/usr/bin/curl", "-sS", "--cacert", folder_.Path("ca.pem"), "--cert", folder_.Path("carol.pem"),
                     "--key", folder_.Path("carol.key"), "-o", folder_.Path("who"), url}),
            0);
  EXPECT_EQ(ReadJson(folder_.Path("who")).Find("user").ToString(), "carol");
}

// A full server: connections that never finish a handshake or a head, and ones refused
// for their credentials, give way to a client that authenticates; one that proved its
// credentials before keeps its connection.
TEST_F(SecureSocketTest, PeersThatProveNothingGiveWayToOnesThatAuthenticate) {
  StartAll(Tls());
  // The password itself contains a colon. Basic credentials split at the first one, giving alice
  // and se:cret.
  const std::string credentials = "alice:se:cret";
  const std::string basic = "Authorization: Basic " + Text::Base64Encode(credentials.data(), credentials.size()) + "\r\n";
  Testing::HttpTestClient proven(port_);
  proven.Send(Request("GET", "/Echo?text=before", basic));
  // Waiting for this answer makes sure the login is finished before the other connections arrive.
  ASSERT_EQ(proven.Read().body, "\"before\"");

  std::vector<std::unique_ptr<Testing::HttpTestClient>> hostile;
  // Eight more than the limit, so the server is full whatever the proven client takes up.
  for (size_t i = 0; i < RemotingServer::kMaxConnections + 8; ++i) {
    auto peer = std::make_unique<Testing::HttpTestClient>(port_);
    switch (i % 4) {
      case 0:
        // The explicit size keeps the embedded zero byte, which would otherwise end the string
        // after three bytes. The header announces five more bytes that never come.
        peer->Send(std::string("\x16\x03\x01\x00\x05", 5));  // a handshake that never goes on
        break;
      case 1:
        peer->Send("GET /Echo HTTP/1.1\r\nHo");  // a head that never ends
        break;
      case 2:
        peer->Send("GET / HTTP/1.1\r\nSec-WebSocket-Version: 13\r\n");  // an upgrade that never ends
        break;
      default:
        peer->Send(Request("GET", "/Echo?text=x"));  // refused for want of credentials
        break;
    }
    // Keeps the client object alive; destroying it here would close the connection and free its
    // place.
    hostile.push_back(std::move(peer));
  }

  Testing::HttpTestClient newcomer(port_);
  newcomer.Send(Request("GET", "/Echo?text=new", basic));
  EXPECT_EQ(newcomer.Read().body, "\"new\"");
  // Sends no credentials, so the answer shows both that the connection survived and that its
  // earlier login still holds.
  proven.Send(Request("GET", "/Echo?text=after"));
  EXPECT_EQ(proven.Read().body, "\"after\"");
}

TEST_F(SecureSocketTest, AnUnfinishedHandshakeEndsTheConnectionAndTlsInsideTlsIsRefused) {
  SecureSocketTransportSettings tls = Tls();
  // A short limit lets the server give up on the stalled handshake quickly, so the wait below ends
  // soon.
  tls.handshakeTimeoutMs = 150;
  StartAll(tls);
  Testing::HttpTestClient client(port_);
  client.Send(std::string("\x16\x03\x01\x00\x05", 5));  // a record header and no ClientHello
  EXPECT_TRUE(client.WaitClosed());

  // This factory is called directly and never handed to the server; a refusal shows as a null
  // transport.
  SecureSocketTransportFactory factory(Tls());
  Testing::LineTransport outer;
  EXPECT_EQ(factory.CreateTransport(1, 1, "127.0.0.1:1", &outer, server_), nullptr);
}

}  // namespace
}  // namespace Vell
