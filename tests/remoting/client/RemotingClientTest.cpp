// The remoting client and its WebSocket transport: URL rules and call ids, calls,
// errors and events against our own server over ws and wss, the handshake and frame
// refusals against crafted answers (python3), and the npm ws server (subprotocol, pings,
// fragments, oversized messages, close codes); the statistics lines once per close.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/ByteOrder.h"
#include "base/OpenSslUtilities.h"
#include "binding/BindingCallReply.h"
#include "binding/Json.h"
#include "logging/Log.h"
#include "remoting/RemotingServer.h"
#include "remoting/client/RemotingClient.h"
#include "remoting/transports/HttpTransportFactory.h"
#include "remoting/transports/SecureSocketServerContext.h"
#include "remoting/transports/SecureSocketTransportFactory.h"
#include "remoting/transports/WebSocketTransportFactory.h"
#include "tests/remoting/ProtocolHarness.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestCertificates.h"

namespace Vell {
namespace {

using Options = RemotingClient::ConnectOptions;

// Gives "" for a file that does not exist yet; StartPeer relies on this while it waits for the
// port file.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The common starting point: compact JSON and a limit of five seconds for connecting. Tests change
// their own copy.
Options JsonOptions() {
  Options options;
  options.format = kFormatJson;
  options.prettyJson = false;
  options.connectTimeoutMs = 5000;
  return options;
}

// The statistics and connection notes are written at level OKAY, below the logger's
// default minimum.
class VerboseLog {
 public:
  VerboseLog() : previous_(Log::GetLevel()) { Log::SetLevel(Log::OKAY); }
  // Restoring in the destructor also covers a test that leaves early through a failed ASSERT, so
  // later tests don't inherit the lower level.
  ~VerboseLog() { Log::SetLevel(previous_); }

 private:
  int previous_;
};

// Counts lines and not occurrences: a line that holds the text twice adds one.
size_t CountLines(const Testing::LogLines& log, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : log.Messages()) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// The scheme supplies the default port, 80 for ws and 443 for wss, while tcp has none and needs
// one in the URL. Schemes are matched in lower case only. The path loses its leading "/", and a
// colon after that slash belongs to the path, as in "x:y".
TEST(RemotingClientUnitTest, UrlsSplitByTheirRules) {
  struct Case {
    const char* url;
    bool ok;
    int port;
    const char* host;
    const char* path;
  };
  const Case cases[] = {
      {"ws://127.0.0.1", true, 80, "127.0.0.1", ""},
      {"ws://host/", true, 80, "host", ""},
      {"wss://host", true, 443, "host", ""},
      {"https://host:8443/p/q", true, 8443, "host", "p/q"},
      {"tcp://host:9/x:y", true, 9, "host", "x:y"},
      {"tcp://host/x", false, 0, "", ""},
      {"WS://host", false, 0, "", ""},
      {"ws://:80/", false, 0, "", ""},
      {"ws://host:/p", false, 0, "", ""},
      {"host:80", false, 0, "", ""},
      {"://host", false, 0, "", ""},
      {"ws://", false, 0, "", ""},
  };
  for (const Case& test : cases) {
    ClientWebSocketTransport::UrlParts parts;
    ASSERT_EQ(ClientWebSocketTransport::SplitUrl(test.url, parts), test.ok) << test.url;
    // A refused URL promises nothing about the parts, so they are not looked at.
    if (!test.ok) continue;
    EXPECT_EQ(parts.port, test.port) << test.url;
    EXPECT_EQ(parts.host, test.host) << test.url;
    EXPECT_EQ(parts.path, test.path) << test.url;
  }
  // The id is padded to eight hex digits behind "#", nine characters in all; the ws package test
  // below checks for this length.
  EXPECT_EQ(RemotingClient::CallIdText(0x1a2b), "#00001a2b");
  // The argument is a set of bits: 12 has two bits set and yields two names joined by "|".
  EXPECT_STREQ(ClientWebSocketTransport::WaitResultName(12), "Readable|Writeable");
  EXPECT_STREQ(ClientWebSocketTransport::WaitResultName(3), "invalid");

  RemotingClient client;
  // A client that was never connected reports the failed send as a Failure and does not wait for a
  // reply.
  MaybeType<Failure, BindingProperty> unconnected = client.Call(0, "Add", BindingProperty());
  ASSERT_TRUE(unconnected.Failed());
  EXPECT_STREQ(unconnected.GetFailure().GetMessage(), "Transport failed to send call request.");
  EXPECT_FALSE(client.Connect("nope://host", "", nullptr, JsonOptions()));
}

TEST(RemotingClientUnitTest, ARefusedConnectionFailsAtOnce) {
  Testing::LogLines log;
  Net::SocketAddress address;
  // Nothing listens on a port just picked as free, so the loopback interface refuses the
  // connection right away.
  ASSERT_EQ(Net::ResolveIPv4(address, "127.0.0.1", Testing::ChildProcess().PickFreePort()), 0u);
  // Without a limit of its own (0), a wait that a refusal did not end would never end.
  Net::Socket socket = RemotingClientTransport::ConnectSocket(address, 0);
  EXPECT_FALSE(socket.IsValid());
  EXPECT_TRUE(log.Contains("RemotingClientTransport: Couldn't connect to host, connect() returned"));
}

// Our own server: the protocol tests' functions, an event and a function that fires it.
class ClientServerTest : public ::testing::Test {
 protected:
  ClientServerTest() {
    Testing::ProtocolTest::RegisterFunctions(server_);
    // The entry is kept because FireEventValue, called from "Announce" below, takes the event
    // entry and not its name.
    news_ = server_.RegisterEvent("OnNews", BindingRegistry::TypeEntryOf<Testing::Point>(server_)).Entry();
    server_
        .RegisterFunction<bool(int32_t)>("Announce",
                                         [this](int32_t x) {
                                           BindingProperty value;
                                           value["x"] = x;
                                           server_.FireEventValue(news_, value, 0);
                                           return true;
                                         })
        .Argument("x", "");
    server_.RegisterRoute<kHttpPost, std::string()>("/agent/quit", [] { return std::string("bye"); });
  }
  ~ClientServerTest() override {
    // Stopping comes first so that no new worker is added while the others are joined. The joins
    // have to finish before the members go away, since the workers use server_, and a std::thread
    // destroyed while joinable ends the process.
    server_.Stop();
    for (std::thread& worker : workers_) worker.join();
  }
  void Start(std::vector<RemotingTransportFactory*> factories) {
    RemotingSecurityOptions options;
    options.trustLocalPeers = true;
    server_.SetSecurityOptions(options);
    for (RemotingTransportFactory* factory : factories) server_.AddTransportFactory(factory);
    // Port 0 lets the system choose a free one, so the number is known only after this call.
    // Origin and Url read port_, so a test has to start the server before it uses them.
    ASSERT_TRUE(server_.Start("127.0.0.1", 0, RemotingApiInfo()));
    port_ = ByteOrder::Swap16(server_.GetBoundAddress().portNetworkOrder);
    // Each call runs on a thread of its own, so a slow function does not hold up whoever invokes
    // this callback. The lock guards the vector against callbacks arriving together, and the null
    // call is skipped because there is nothing to execute.
    server_.SetRequestCallback([this](RemotingServer& server, RemotingFunctionCall* call) {
      if (call == nullptr) return;
      std::lock_guard<std::mutex> hold(workersMutex_);
      workers_.emplace_back([&server, call] { server.ExecuteCall(call); });
    });
  }
  void StartPlain() {
    WebSocketTransportSettings settings;
    // Lets the server accept ws without TLS; the tests that use wss leave this setting at its
    // default.
    settings.secureOnly = false;
    settings.prettyJson = false;
    HttpTransportSettings http;
    http.secureOnly = 0;
    // The WebSocket factory stands before the HTTP one because an upgrade request also looks like
    // ordinary HTTP.
    Start({new WebSocketTransportFactory(settings), new HttpTransportFactory(http)});
  }
  // The server's own origin, which its origin policy admits.
  std::string Origin(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  std::string Url(const char* scheme = "ws") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/";
  }
  // Places 0 to 2 of a call message are the type, the call id and the procedure, which the client
  // fills in, so arguments start at 3: Arguments({1, 2}) sets message[3] to 1 and message[4] to 2.
  static BindingProperty Arguments(std::initializer_list<int32_t> values) {
    BindingProperty message;
    size_t index = 3;
    for (int32_t value : values) message[index++] = value;
    return message;
  }

  RemotingServer server_;
  const BindingEventEntry* news_ = nullptr;
  uint16_t port_ = 0;
  std::mutex workersMutex_;
  std::vector<std::thread> workers_;
};

// One server serves all rounds, but each round needs a new client, because it finishes by calling
// "Exit", which ends the connection.
TEST_F(ClientServerTest, CallsRepliesErrorsAndEventsInEachFormat) {
  StartPlain();
  for (uint32_t format : {kFormatJson, kFormatMsgPack, kFormatYaml}) {
    SCOPED_TRACE(format);
    Options options = JsonOptions();
    options.format = format;
    options.subprotocol = "wamp";
    RemotingClient client;
    ASSERT_TRUE(client.Connect(Url(), Origin(), &server_, options));
    EXPECT_TRUE(client.IsConnected());
    EXPECT_EQ(client.GetBindingContext(), &server_);

    MaybeType<Failure, BindingProperty> sum = client.Call(0, "Add", Arguments({1, 2}));
    ASSERT_FALSE(sum.Failed()) << sum.GetFailure().GetMessage();
    EXPECT_EQ(sum.GetValue().GetInteger(0), 3);

    MaybeType<Failure, BindingProperty> failed = client.Call(0, "Fail", BindingProperty());
    ASSERT_TRUE(failed.Failed());
    EXPECT_STREQ(failed.GetFailure().GetMessage(), "Broken");
    EXPECT_EQ(failed.GetFailure().GetCode(), 0);
    EXPECT_TRUE(failed.GetFailure().GetFields().empty()) << "details 0 sets no code field";

    // A method other than 0 addresses a route by its URL; with 0, as in the calls above, the text
    // is a function name.
    MaybeType<Failure, BindingProperty> route = client.Call(kHttpPost, "/agent/quit", BindingProperty());
    ASSERT_FALSE(route.Failed()) << route.GetFailure().GetMessage();
    EXPECT_EQ(route.GetValue().ToString(), "bye");

    // The typed form binds the reply.
    auto call = [&client](uint32_t method, const char* procedure, const BindingProperty& message) {
      return client.Call(method, procedure, message);
    };
    // CallAndBindResult gets a callable instead of the client and turns the untyped reply into a
    // std::string, or passes the failure on.
    MaybeType<Failure, std::string> echoed =
        Binding::CallAndBindResult<std::string>(call, &server_, 0, "Echo", std::string("hi"));
    ASSERT_FALSE(echoed.Failed());
    EXPECT_EQ(echoed.GetValue(), "hi");

    // Events wait for ProcessMessages, and only a handled topic is delivered.
    std::vector<int64_t> seen;
    ASSERT_TRUE(client.SetEventHandler(
        "OnNews", [&seen](const BindingProperty& data) { seen.push_back(data.Find("x").GetInteger(0)); }));
    ASSERT_FALSE(client.Call(0, "Announce", Arguments({7})).Failed());
    // One more round trip gives the event time to arrive while the client is reading. That `seen`
    // is still empty afterwards shows that the handler is held back until ProcessMessages.
    ASSERT_FALSE(client.Call(0, "Add", Arguments({0, 0})).Failed());
    EXPECT_TRUE(seen.empty()) << "not during a call";
    // Waits up to 50 times 20 ms, about a second, and stops as soon as the event is there.
    for (int i = 0; i < 50 && seen.empty(); ++i) client.ProcessMessages(20);
    EXPECT_EQ(seen, std::vector<int64_t>{7});

    // A call with callbacks completes in ProcessMessages.
    int64_t answered = 0;
    // The call returns before the answer is known. 4 + 5 gives 9, which differs from the starting
    // 0 that the loop below waits on.
    ASSERT_TRUE(client.CallWithCallbacks(
        0, "Add", Arguments({4, 5}),
        [&answered](uint32_t, const BindingProperty& value) { answered = value.GetInteger(0); }, nullptr));
    for (int i = 0; i < 50 && answered == 0; ++i) client.ProcessMessages(20);
    EXPECT_EQ(answered, 9);

    // The reply to "Exit" still arrives, so this call succeeds; the loss of the connection shows
    // in the next one.
    ASSERT_FALSE(client.Call(0, "Exit", BindingProperty()).Failed());
    MaybeType<Failure, BindingProperty> after = client.Call(0, "Add", Arguments({1, 1}));
    EXPECT_TRUE(after.Failed()) << "the server ended the connection";
    EXPECT_FALSE(client.IsConnected());
  }
}

TEST_F(ClientServerTest, SecureWebSocketVerifiesTheServer) {
  Testing::TestCertificateAuthority authority;
  Testing::IssuedCertificate issued = authority.IssueServerCertificate("127.0.0.1", {"127.0.0.1"}, {});
  // Signs nothing the server uses. A client that trusts only this authority has to refuse the
  // server's certificate.
  Testing::TestCertificateAuthority stranger("Other CA");
  SecureSocketServerContext context;
  ASSERT_TRUE(context.Initialize());
  SecureSocketTransportSettings tls;
  tls.sslContext = context.Context();
  tls.certificates = {issued.certificate.get()};
  tls.privateKey = issued.key.get();
  tls.requestClientCertificate = false;
  WebSocketTransportSettings settings;
  settings.prettyJson = false;
  HttpTransportSettings http;
  Start(
      {new SecureSocketTransportFactory(tls), new WebSocketTransportFactory(settings), new HttpTransportFactory(http)});

  Options options = JsonOptions();
  options.trustedCertificates = {authority.Certificate()};
  RemotingClient client;
  ASSERT_TRUE(client.Connect(Url("wss"), Origin("https"), &server_, options));
  MaybeType<Failure, BindingProperty> sum = client.Call(0, "Add", Arguments({20, 22}));
  ASSERT_FALSE(sum.Failed()) << sum.GetFailure().GetMessage();
  EXPECT_EQ(sum.GetValue().GetInteger(0), 42);

  // Created after the first client has connected, so the lines it collects belong to the refused
  // attempt.
  Testing::LogLines log;
  Options untrusted = JsonOptions();
  untrusted.trustedCertificates = {stranger.Certificate()};
  RemotingClient refused;
  EXPECT_FALSE(refused.Connect(Url("wss"), Origin("https"), &server_, untrusted));
  // The message places the failure in the TLS handshake, before any WebSocket upgrade could be
  // sent.
  EXPECT_TRUE(log.Contains("ClientWebSocketTransport: After SSL_connect"));
  EXPECT_TRUE(client.IsConnected()) << "a failed second client leaves the first alone";

  // The certificate names 127.0.0.1 only: "localhost" fails host verification, and
  // passes once it is off.
  const std::string byName = "wss://localhost:" + std::to_string(port_) + "/";
  const std::string nameOrigin = "https://localhost:" + std::to_string(port_);
  RemotingClient strict;
  EXPECT_FALSE(strict.Connect(byName, nameOrigin, &server_, options));
  Options noHost = options;
  noHost.verifyHost = false;
  RemotingClient loose;
  EXPECT_TRUE(loose.Connect(byName, nameOrigin, &server_, noHost));
}

TEST_F(ClientServerTest, APinnedCertificateStandsInForTheChainAndNothingElsePasses) {
  // A self-signed certificate that no trusted authority issued, for a name the URL
  // does not use: only the pin can admit it.
  Testing::EvpPkeyPtr key = Testing::GenerateKey(Testing::KeyKind::kEcP256);
  Testing::X509Ptr self = Testing::MakeSelfSignedCertificate(key.get(), "elsewhere", -60, 3600);
  const std::vector<uint8_t> der = Testing::CertificateToDer(self.get());
  // The pin is the SHA-256 of the whole certificate in DER form, 32 bytes written as 64 hex
  // digits. A renewed certificate therefore needs a new pin, even with the same key.
  const std::string pin = BytesToHex(Sha256(der.data(), der.size()));
  SecureSocketServerContext context;
  ASSERT_TRUE(context.Initialize());
  SecureSocketTransportSettings tls;
  tls.sslContext = context.Context();
  tls.certificates = {self.get()};
  tls.privateKey = key.get();
  tls.requestClientCertificate = false;
  WebSocketTransportSettings settings;
  settings.prettyJson = false;
  Start({new SecureSocketTransportFactory(tls), new WebSocketTransportFactory(settings)});

  Options options = JsonOptions();
  RemotingClient unpinned;
  EXPECT_FALSE(unpinned.Connect(Url("wss"), Origin("https"), &server_, options)) << "nothing trusts it";

  std::string upper = pin;
  // The pin has to match when written in capitals too. The cast to unsigned char is needed because
  // toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  options.pinnedCertificateSha256 = upper;
  RemotingClient client;
  ASSERT_TRUE(client.Connect(Url("wss"), Origin("https"), &server_, options));
  MaybeType<Failure, BindingProperty> sum = client.Call(0, "Add", Arguments({40, 2}));
  ASSERT_FALSE(sum.Failed()) << sum.GetFailure().GetMessage();
  EXPECT_EQ(sum.GetValue().GetInteger(0), 42);

  // Another pin fails even with the certificate trusted as an authority.
  Options other = JsonOptions();
  // Trusting the certificate and turning the host check off removes the other grounds for refusal,
  // so the wrong pin is the only one left.
  other.trustedCertificates = {self.get()};
  other.verifyHost = false;
  // Has the length of a real pin, so it is the comparison that fails and not the format.
  other.pinnedCertificateSha256 = std::string(64, '0');
  RemotingClient refused;
  EXPECT_FALSE(refused.Connect(Url("wss"), Origin("https"), &server_, other));
}

TEST_F(ClientServerTest, AFailedConnectKeepsTheConnectionAndASuccessfulOneReplacesIt) {
  StartPlain();
  RemotingClient client;
  ASSERT_TRUE(client.Connect(Url(), Origin(), &server_, JsonOptions()));
  EXPECT_FALSE(client.Connect("ws://127.0.0.1:" + std::to_string(Testing::ChildProcess().PickFreePort()) + "/",
                              Origin(), &server_, JsonOptions()));
  // Proves that the old connection still carries calls; a Connect that closed it before trying the
  // new address would fail here.
  EXPECT_FALSE(client.Call(0, "Add", Arguments({1, 1})).Failed());
  VerboseLog verbose;
  // Collecting starts just before the replacement, so the counts are exact: one close when the new
  // connection takes over, a second at the first Disconnect and none at the next.
  Testing::LogLines log;
  ASSERT_TRUE(client.Connect(Url(), Origin(), &server_, JsonOptions()));
  EXPECT_EQ(CountLines(log, "Statistics at socket close:"), 1u) << "the old connection closed once";
  EXPECT_FALSE(client.Call(0, "Add", Arguments({1, 1})).Failed());
  client.Disconnect();
  client.Disconnect();
  EXPECT_EQ(CountLines(log, "Statistics at socket close:"), 2u) << "a second close does not repeat them";
  EXPECT_TRUE(log.Contains("Reads - Count : "));
}

TEST_F(ClientServerTest, AnOutboundTextThatIsNotUtf8IsDroppedWithoutItsContents) {
  StartPlain();
  Testing::LogLines log;
  RemotingClient client;
  ASSERT_TRUE(client.Connect(Url(), Origin(), &server_, JsonOptions()));
  BindingProperty message;
  // The bytes 0xff and 0xfe never occur in UTF-8, and JSON travels in a text message, which must
  // be UTF-8. The readable part in front gives the log check below something to search for.
  message[3] = std::string("secret\xff\xfe");
  MaybeType<Failure, BindingProperty> dropped = client.Call(0, "Echo", message);
  ASSERT_TRUE(dropped.Failed());
  EXPECT_STREQ(dropped.GetFailure().GetMessage(), "Transport failed to send call request.");
  EXPECT_TRUE(log.Contains("Dropping outbound WebSocket text message"));
  EXPECT_FALSE(log.Contains("secret"));
  EXPECT_TRUE(client.IsConnected()) << "the transport stays open";
  // The dropped message leaves nothing half sent, so the next call on the same connection gets its
  // reply.
  EXPECT_FALSE(client.Call(0, "Add", Arguments({1, 1})).Failed());
}

// ---- Peers ----

class ClientPeerTest : public ::testing::Test {
 protected:
  static std::string Peer(const char* name) { return std::string(VELL_CLIENT_PEERS) + "/" + name; }
  static std::string NodeModules() {
    // The environment variable takes precedence over the folder fixed at build time.
    const char* peers = std::getenv("VELL_NPM_PEERS");
    return std::string(peers != nullptr ? peers : VELL_NPM_PEERS_DEFAULT) + "/node_modules";
  }
  // Starts a new peer in a folder of its own and waits for the port it writes.
  uint16_t StartPeer(const std::string& name, std::vector<std::string> arguments) {
    // The old peer goes before its folder is replaced, since it may still be writing there.
    peer_.reset();
    folder_ = std::make_unique<Testing::ScopedTemporaryFolder>(name);
    peer_ = std::make_unique<Testing::ChildProcess>();
    // The port and result paths come after the caller's arguments, and the peer scripts rely on
    // that order.
    arguments.push_back(folder_->Path("port"));
    arguments.push_back(folder_->Path("result"));
    if (peer_->Start(arguments) != 0) return 0;
    // Polls 500 times with 20 ms between, about ten seconds. A return of 0 means that the peer did
    // not start or never wrote its port, and the tests assert on it.
    for (int i = 0; i < 500; ++i) {
      const std::string text = ReadFile(folder_->Path("port"));
      if (!text.empty()) return static_cast<uint16_t>(std::stoi(text));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }
  BindingProperty Result() {
    // The peer has to end before its result file is read, or the text could be incomplete. Tests
    // therefore call this once the connection is over.
    peer_->WaitFor(10000);
    BindingResult parsed = Json::Parse(ReadFile(folder_->Path("result")));
    // Keeps only the value and drops the parse error, so a missing or broken result shows up as
    // default values in the checks that follow.
    return std::move(static_cast<BindingProperty&>(parsed));
  }
  static std::string Url(uint16_t port) { return "ws://127.0.0.1:" + std::to_string(port) + "/"; }

  std::unique_ptr<Testing::ScopedTemporaryFolder> folder_;
  std::unique_ptr<Testing::ChildProcess> peer_;
};

TEST_F(ClientPeerTest, CraftedHandshakeAnswersAreRefused) {
  for (const char* mode : {"wrong-accept", "wrong-status", "keep-alive", "no-protocol", "long-head"}) {
    SCOPED_TRACE(mode);
    const uint16_t port =
        StartPeer(std::string("crafted-") + mode, {"/usr/bin/python3", Peer("crafted_server.py"), mode});
    ASSERT_NE(port, 0);
    Testing::LogLines log;
    Options options = JsonOptions();
    options.subprotocol = "wamp";
    RemotingClient client;
    EXPECT_FALSE(client.Connect(Url(port), "http://origin", nullptr, options));
    // The logged answer starts with status 101 in each mode, "wrong-status" included, so a client
    // that looked only at the number would have accepted all five.
    EXPECT_TRUE(log.Contains("ClientWebSocketTransport: failed handshake, server response: HTTP/1.1 101"));
    const BindingProperty result = Result();
    const std::string request = result.Find("request").ToString();
    // Searching from position 0 checks that the request begins this way; the Host header has to
    // carry the port, as it is not the default one.
    EXPECT_EQ(request.rfind("GET /json HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n", 0), 0u)
        << request;
    EXPECT_NE(request.find("Sec-WebSocket-Protocol: wamp\r\n"), std::string::npos);
    EXPECT_NE(request.find("Origin: http://origin\r\n"), std::string::npos);
  }
}

// By the WebSocket standard 1002 is a protocol error, 1009 a message too big and 1003 data of a
// kind that can't be accepted. A server must not mask its frames, so "masked" counts as a protocol
// error.
TEST_F(ClientPeerTest, RefusedFramesCloseWithTheirCodes) {
  struct Case {
    const char* mode;
    int64_t code;
  };
  for (const Case& test :
       {Case{"masked", 1002}, Case{"oversized", 1009}, Case{"reserved", 1002}, Case{"not-json", 1003}}) {
    SCOPED_TRACE(test.mode);
    const uint16_t port =
        StartPeer(std::string("frames-") + test.mode, {"/usr/bin/python3", Peer("crafted_server.py"), test.mode});
    ASSERT_NE(port, 0);
    Options options = JsonOptions();
    // Small enough for the peer's "oversized" frame to exceed it.
    options.maxFrameSize = 200;
    options.userName = "user";
    // Contains a colon on purpose: Basic authentication splits at the first one, so a later colon
    // belongs to the password and is encoded unchanged.
    options.password = "pa:ss";
    RemotingClient client;
    ASSERT_TRUE(client.Connect(Url(port), "", nullptr, options));
    // Connect succeeds because the handshake is in order; the bad frame is read, and the
    // connection closed, only here.
    client.ProcessMessages(2000);
    EXPECT_FALSE(client.IsConnected());
    const BindingProperty result = Result();
    EXPECT_EQ(result.Find("close").GetInteger(0), test.code);
    EXPECT_NE(result.Find("request").ToString().find("Authorization: Basic dXNlcjpwYTpzcw==\r\n"), std::string::npos);
  }
}

TEST_F(ClientPeerTest, TheWsServerPackage) {
  struct Case {
    const char* mode;
    int64_t close;
  };
  // 1000 is the normal close that Disconnect sends. 4321 lies in the range 4000 to 4999 left to
  // applications; the client has to answer with the code it received.
  for (const Case& test : {Case{"subprotocol", 1000}, Case{"ping", 1000}, Case{"fragments", 1000},
                           Case{"oversized", 1009}, Case{"close", 4321}}) {
    SCOPED_TRACE(test.mode);
    const uint16_t port =
        StartPeer(std::string("ws-") + test.mode, {"node", Peer("ws_server.js"), NodeModules(), test.mode});
    ASSERT_NE(port, 0);
    Options options = JsonOptions();
    options.subprotocol = "wamp";
    // Limits the whole message, where maxFrameSize in the test above limits a single frame.
    options.maxMessageSize = 500;
    RemotingClient client;
    ASSERT_TRUE(client.Connect(Url(port), "", nullptr, options));
    BindingProperty message;
    message[3] = "first";
    MaybeType<Failure, BindingProperty> reply = client.Call(0, "Anything", message);
    if (std::string(test.mode) == "subprotocol" || std::string(test.mode) == "ping") {
      ASSERT_FALSE(reply.Failed()) << reply.GetFailure().GetMessage();
      EXPECT_EQ(reply.GetValue().ToString(), "first") << "the reply for another id was ignored";
      // No handler was set for the topic, yet the event that came in while the call waited is kept
      // in the queue and can be taken from there.
      std::vector<RemotingClient::QueuedEvent> events = client.TakeQueuedEvents();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].topic, "OnNews");
      client.ProcessMessages(50);  // answers the ping
      client.Disconnect();
    } else if (std::string(test.mode) == "fragments") {
      ASSERT_FALSE(reply.Failed());
      EXPECT_EQ(reply.GetValue().ToString(), "pieces of a reply");
      client.Disconnect();
    } else {
      // The connection ends before a reply is delivered, so the waiting call has to fail and not
      // hang.
      EXPECT_TRUE(reply.Failed());
    }
    const BindingProperty result = Result();
    EXPECT_EQ(result.Find("protocol").ToString(), "wamp");
    EXPECT_EQ(result.Find("close").GetInteger(0), test.close) << Json::Serialize(result);
    if (std::string(test.mode) == "ping") {
      EXPECT_TRUE(result.Find("pong").GetBool(false));
    }
    if (std::string(test.mode) == "subprotocol") {
      // The peer records messages as text, so the first one is parsed a second time. It reads as
      // type 2, a call id of nine characters and the procedure.
      BindingResult call = Json::Parse(result.Find("received").At(0).ToString());
      EXPECT_EQ(call.At(0).GetInteger(0), 2);
      EXPECT_EQ(call.At(1).ToString().size(), 9u);
      EXPECT_EQ(call.At(2).ToString(), "Anything");
    }
  }
}

TEST_F(ClientPeerTest, TlsBelowVersionOnePointTwoIsRefused) {
  Testing::TestCertificateAuthority authority;
  Testing::IssuedCertificate issued = authority.IssueServerCertificate("127.0.0.1", {"127.0.0.1"}, {});
  // Separate from the peer's own folder, which StartPeer replaces in each round, while these files
  // are needed in both.
  Testing::ScopedTemporaryFolder keys("client-tls-keys");
  // The unnamed stream closes at the end of the statement, so the file is complete before the peer
  // opens it.
  std::ofstream(keys.Path("cert.pem")) << Testing::CertificateToPem(issued.certificate.get());
  std::ofstream(keys.Path("key.pem")) << Testing::PrivateKeyToPem(issued.key.get());
  // The round with 1.2 shows that the certificates and the peer work, so that the failure with 1.1
  // can be put down to the version.
  for (const char* version : {"1.2", "1.1"}) {
    SCOPED_TRACE(version);
    const uint16_t port = StartPeer(std::string("tls-") + version, {"/usr/bin/python3", Peer("tls_server.py"), version,
                                                                    keys.Path("cert.pem"), keys.Path("key.pem")});
    ASSERT_NE(port, 0);
    Options options = JsonOptions();
    options.trustedCertificates = {authority.Certificate()};
    RemotingClient client;
    // The server ends after its handshake, so the upgrade fails either way.
    EXPECT_FALSE(client.Connect("wss://127.0.0.1:" + std::to_string(port) + "/", "", nullptr, options));
    const BindingProperty result = Result();
    if (std::string(version) == "1.2") {
      EXPECT_TRUE(result.Find("handshake").GetBool(false)) << Json::Serialize(result);
      EXPECT_EQ(result.Find("version").ToString(), "TLSv1.2");
    } else {
      // The default is true here, so a result without the field fails the check instead of passing
      // for a refused handshake.
      EXPECT_FALSE(result.Find("handshake").GetBool(true)) << Json::Serialize(result);
    }
  }
}

}  // namespace
}  // namespace Vell
