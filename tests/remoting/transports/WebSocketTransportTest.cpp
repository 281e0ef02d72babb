#include "remoting/transports/WebSocketTransport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/Base64.h"
#include "binding/Json.h"
#include "binding/Yaml.h"
#include "remoting/transports/WebSocketTransportFactory.h"
#include "tests/remoting/transports/TransportServer.h"
#include "tests/remoting/transports/WebSocketTestClient.h"

namespace Vell {
namespace {

using Testing::HttpReply;
using Testing::WebSocketTestClient;

constexpr char kAddCall[] = R"({"jsonrpc":"2.0","method":"Add","params":[2,3],"id":1})";

class WebSocketTransportTest : public Testing::TransportServerTest {
 protected:
  static WebSocketTransportSettings PlainWebSocket() {
    WebSocketTransportSettings settings;
    settings.secureOnly = false;
    settings.prettyJson = false;
    return settings;
  }
  void StartWebSocket(WebSocketTransportSettings settings = PlainWebSocket(),
                      const RemotingSecurityOptions& options = TrustLocal()) {
    settings.errorCallback = [this](const WebSocketDiagnostic& diagnostic) {
      std::lock_guard<std::mutex> hold(mutex_);
      diagnostics_.push_back(diagnostic);
    };
    settings.closeCallback = [this](const WebSocketCloseInfo& info) {
      std::lock_guard<std::mutex> hold(mutex_);
      closes_.push_back(info);
    };
    Start({new WebSocketTransportFactory(settings), new HttpTransportFactory(PlainHttp())}, options);
  }
  // A client that completed its upgrade to `target`.
  std::unique_ptr<WebSocketTestClient> Open(const std::string& target = "/", const std::string& extra = "") {
    auto client = std::make_unique<WebSocketTestClient>(port_);
    EXPECT_EQ(client->Handshake(WebSocketTestClient::Upgrade(port_, target, extra)).status, 101) << target;
    return client;
  }
  std::vector<WebSocketCloseInfo> Closes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return closes_;
  }
  std::vector<WebSocketDiagnostic> Diagnostics() {
    std::lock_guard<std::mutex> hold(mutex_);
    return diagnostics_;
  }

  std::mutex mutex_;
  std::vector<WebSocketCloseInfo> closes_;
  std::vector<WebSocketDiagnostic> diagnostics_;
};

TEST_F(WebSocketTransportTest, UpgradesAreAnsweredOrRefusedAsTheRequestDeserves) {
  StartWebSocket();
  const std::string port = std::to_string(port_);
  const std::string upgradeHeaders =
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {WebSocketTestClient::Upgrade(port_, "/"), 101},
      {WebSocketTestClient::Upgrade(port_, "/json?x=1"), 101},
      {WebSocketTestClient::Upgrade(port_, "ws://127.0.0.1:" + port + "/yaml"), 101},
      {WebSocketTestClient::Upgrade(port_, "/xml"), 404},
      {WebSocketTestClient::Upgrade(port_, "/", "Origin: http://127.0.0.1:" + port + "\r\n"), 101},
      {WebSocketTestClient::Upgrade(port_, "/", "Origin: https://evil.example\r\n"), 403},
      {WebSocketTestClient::Upgrade(port_, "ws://evil.example:" + port + "/"), 403},
      {"GET / HTTP/1.1\r\nHost: evil.example:" + port + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
           upgradeHeaders + "\r\n",
       403},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n" +
           upgradeHeaders + "\r\n",
       101},
      {"GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + upgradeHeaders + "\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n" + upgradeHeaders +
           "\r\n",
       400},
      {"GET / HTTP/1.0\r\nHost: 127.0.0.1:" + port + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
           upgradeHeaders + "\r\n",
       400},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
           "Sec-WebSocket-Key: x\r\nSec-WebSocket-Version: 8\r\n\r\n",
       400},
      {"GET / HTTP/1.1\r\nSec-WebSocket-Version: 13\r\nX: " + std::string(4100, 'x'), 400},
  };
  for (const auto& c : cases) {
    WebSocketTestClient client(port_);
    const HttpReply reply = client.Handshake(c.request);
    EXPECT_EQ(reply.status, c.status) << c.request.substr(0, 200);
    if (c.status == 101) {
      EXPECT_EQ(reply.Header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
      EXPECT_EQ(reply.Header("upgrade"), "websocket");
      EXPECT_FALSE(reply.Has("content-length"));
    } else {
      EXPECT_EQ(reply.Header("content-length"), "0");
      EXPECT_TRUE(client.WaitClosed());
    }
  }
  WebSocketTestClient old(port_);
  const HttpReply version = old.Handshake(cases[12].request);
  EXPECT_EQ(version.Header("sec-websocket-version"), "13");
}

TEST_F(WebSocketTransportTest, ThePathPicksTheFormatAndWampIsGreeted) {
  StartWebSocket();
  // JSON-RPC answers in the message's own format; console lines in the connection's.
  auto yaml = Open("/yaml");
  yaml->Send(kWebSocketText, "Nope");
  EXPECT_EQ(yaml->ReadText().rfind("error: ", 0), 0u);
  yaml->Send(kWebSocketText, kAddCall);
  EXPECT_EQ(yaml->ReadText(), R"({"id":1,"jsonrpc":"2.0","result":5})");
  auto msgpack = Open("/msgpack");
  msgpack->Send(kWebSocketText, "Add 2 3");
  const WebSocketFrame packed = msgpack->Read();
  EXPECT_EQ(packed.opcode, kWebSocketBinary);
  EXPECT_EQ(packed.payload, std::vector<uint8_t>{5});

  // The subprotocol "wamp" is chosen from a list and greeted; another one is not.
  WebSocketTestClient wamp(port_);
  const HttpReply accepted = wamp.Handshake(WebSocketTestClient::Upgrade(port_, "/", "Sec-WebSocket-Protocol: foo, WAMP\r\n"));
  EXPECT_EQ(accepted.Header("sec-websocket-protocol"), "wamp");
  BindingResult welcome = Json::Parse(wamp.ReadText());
  EXPECT_EQ(welcome.At(0).GetInteger(-1), 0);
  EXPECT_EQ(welcome.At(1).ToString().size(), 8u);
  EXPECT_EQ(welcome.At(2).GetInteger(0), 1);
  EXPECT_EQ(welcome.At(3).ToString(), "WAMP-1.0-VellRemoting");

  WebSocketTestClient other(port_);
  const HttpReply plain = other.Handshake(WebSocketTestClient::Upgrade(
      port_, "/", "Sec-WebSocket-Protocol: wamp.2.json\r\nSec-WebSocket-Extensions: permessage-deflate\r\n"));
  EXPECT_EQ(plain.status, 101);
  EXPECT_FALSE(plain.Has("sec-websocket-protocol"));
  EXPECT_FALSE(plain.Has("sec-websocket-extensions")) << "compression is declined";
  EXPECT_TRUE(other.Quiet(100)) << "no WELCOME without the subprotocol";
}

TEST_F(WebSocketTransportTest, MessagesAssembleAcrossFragmentsWithControlFramesBetween) {
  StartWebSocket();
  auto client = Open();
  const std::string call = kAddCall;
  client->SendFrame(0x01, call.substr(0, 10));
  client->SendFrame(0x89, "abc");  // a ping between fragments
  client->SendFrame(0x00, call.substr(10, 10));
  client->SendFrame(0x8A, "unasked pong");
  client->SendFrame(0x80, call.substr(20));
  const WebSocketFrame pong = client->Read();
  EXPECT_EQ(pong.opcode, kWebSocketPong);
  EXPECT_EQ(std::string(pong.payload.begin(), pong.payload.end()), "abc");
  EXPECT_EQ(client->ReadText(), R"({"id":1,"jsonrpc":"2.0","result":5})");
  // An empty message is dropped and the next one still answered.
  client->Send(kWebSocketText, "");
  client->Send(kWebSocketText, kAddCall);
  EXPECT_EQ(client->ReadText(), R"({"id":1,"jsonrpc":"2.0","result":5})");
}

TEST_F(WebSocketTransportTest, ProtocolErrorsCloseWithTheirCode) {
  WebSocketTransportSettings settings = PlainWebSocket();
  settings.maxFrameSize = 1000;
  settings.maxMessageSize = 2500;
  StartWebSocket(settings);
  const struct {
    const char* name;
    std::vector<std::pair<uint8_t, std::string>> frames;  // first header byte and payload, sent masked
    std::string raw;                                      // or bytes sent as they are
    uint16_t code;
  } cases[] = {
      {"unmasked frame", {}, std::string("\x81\x02hi", 4), 1002},
      {"RSV1 (no extension agreed)", {{0xC1, "x"}}, "", 1002},
      {"RSV2", {{0xA1, "x"}}, "", 1002},
      {"opcode 3", {{0x83, "x"}}, "", 1002},
      {"continuation without a message", {{0x80, "x"}}, "", 1002},
      {"text inside a fragmented message", {{0x01, "a"}, {0x81, "b"}}, "", 1002},
      {"ping without FIN", {{0x09, "p"}}, "", 1002},
      {"ping of 126 bytes", {{0x89, std::string(126, 'p')}}, "", 1002},
      {"frame one byte too large", {}, std::string("\x82\xFE\x03\xE9\x01\x02\x03\x04", 8), 1009},
      {"message too large at its third fragment", {{0x02, std::string(1000, 'a')}, {0x00, std::string(1000, 'b')},
                                                   {0x80, std::string(1000, 'c')}}, "", 1009},
      {"text that is not UTF-8", {{0x81, "\xC3\x28"}}, "", 1007},
  };
  for (const auto& c : cases) {
    auto client = Open();
    for (const auto& [first, payload] : c.frames) client->SendFrame(first, payload);
    if (!c.raw.empty()) client->SendRaw(c.raw);
    EXPECT_EQ(client->ReadClose(), c.code) << c.name;
    EXPECT_TRUE(client->WaitClosed()) << c.name;
  }
  const std::vector<WebSocketDiagnostic> diagnostics = Diagnostics();
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0].site, 1);
  EXPECT_EQ(diagnostics[0].text, "\xC3\x28");
}

TEST_F(WebSocketTransportTest, CloseFramesAreEchoedOrAnsweredAsProtocolErrors) {
  StartWebSocket();
  auto code = [](uint16_t value, const std::string& reason = "") {
    return std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)} + reason;
  };
  const struct {
    std::string payload;
    uint16_t answer;
  } cases[] = {
      {"", 1000},          {"x", 1002},
      {code(1000), 1000},  {code(1001, "bye"), 1001},
      {code(1005), 1002},  {code(1006), 1002},
      {code(1015), 1002},  {code(999), 1002},
      {code(5000), 1002},  {code(4001, "gone"), 4001},
      {code(3000, "\xFF"), 1007},  // a reason that is not UTF-8 is invalid data
  };
  for (const auto& c : cases) {
    auto client = Open();
    client->SendFrame(0x88, c.payload);
    const WebSocketFrame answer = client->Read();
    EXPECT_EQ(answer.opcode, kWebSocketClose);
    ASSERT_EQ(answer.payload.size(), 2u) << "the code alone";
    EXPECT_EQ(answer.payload[0] << 8 | answer.payload[1], c.answer);
    EXPECT_TRUE(client->WaitClosed());
  }
  bool sawPrivate = false;
  for (const WebSocketCloseInfo& info : Closes()) {
    if (info.codeName != "Private Reason 1 (4001)") continue;
    sawPrivate = true;
    EXPECT_FALSE(info.clean);
    EXPECT_EQ(info.reason, "gone");
  }
  EXPECT_TRUE(sawPrivate);
  const std::vector<WebSocketDiagnostic> diagnostics = Diagnostics();
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0].site, 3);
  EXPECT_EQ(diagnostics[0].text, "\xFF");
}

TEST_F(WebSocketTransportTest, AConnectionRunsOneCallAtATime) {
  StartWebSocket();
  auto client = Open();
  for (int i = 0; i < 3; ++i) {
    client->Send(kWebSocketText, R"({"jsonrpc":"2.0","method":"Slow","params":[")" + std::to_string(i) + R"("],"id":)" +
                                     std::to_string(i) + "}");
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(client->ReadText(), R"({"id":)" + std::to_string(i) + R"(,"jsonrpc":"2.0","result":")" +
                                      std::to_string(i) + "\"}");
  }
  EXPECT_EQ(maxRunning_.load(), 1);
}

TEST_F(WebSocketTransportTest, WebSocketFormatSwitchesTheConnectionAndOnlyThere) {
  StartWebSocket();
  auto client = Open();
  client->Send(kWebSocketText, R"({"jsonrpc":"2.0","method":"WebSocketFormat","id":1})");
  EXPECT_EQ(client->ReadText(), R"({"id":1,"jsonrpc":"2.0","result":{"format":"json"}})");
  client->Send(kWebSocketText, R"({"jsonrpc":"2.0","method":"WebSocketFormat","params":{"format":"YAML"},"id":2})");
  BindingResult switched = Yaml::Parse(client->ReadText());
  EXPECT_EQ(switched.Find("result").Find("format").ToString(), "yaml") << "the reply is in the new format";
  client->Send(kWebSocketText, kAddCall);
  EXPECT_EQ(Yaml::Parse(client->ReadText()).Find("result").GetInteger(0), 5);
  client->Send(kWebSocketText, R"({"jsonrpc":"2.0","method":"WebSocketFormat","params":{"format":"XML"},"id":3})");
  EXPECT_NE(client->ReadText().find("error"), std::string::npos);

  const HttpReply overHttp = Exchange(Request("GET", "/WebSocketFormat"));
  EXPECT_EQ(overHttp.status, 404);
  EXPECT_NE(overHttp.body.find("This function in unavailable from this transport"), std::string::npos);
}

TEST_F(WebSocketTransportTest, WampSubscribersReceiveEvents) {
  const BindingEventEntry* ping =
      server_.RegisterEvent("OnPing", BindingRegistry::TypeEntryOf<Testing::Point>(server_)).Entry();
  StartWebSocket();
  WebSocketTestClient client(port_);
  client.Handshake(WebSocketTestClient::Upgrade(port_, "/", "Sec-WebSocket-Protocol: wamp\r\n"));
  client.ReadText();  // WELCOME
  client.Send(kWebSocketText, R"([1,"ev","http://example.com/"])");
  client.Send(kWebSocketText, R"([5,"ev:OnPing"])");
  client.Send(kWebSocketText, R"([2,"c1","Add",1,2])");
  EXPECT_EQ(client.ReadText(), R"([3,"c1",3])") << "PREFIX and SUBSCRIBE send nothing back";
  BindingProperty value;
  value["x"] = 9;
  server_.FireEventValue(ping, value, 0);
  EXPECT_EQ(client.ReadText(), R"([8,"OnPing",{"x":9}])");
}

TEST_F(WebSocketTransportTest, BasicCredentialsAuthenticateTheUpgrade) {
  StartWebSocket(PlainWebSocket(), AliceOnly());
  WebSocketTestClient refused(port_);
  const HttpReply challenge = refused.Handshake(WebSocketTestClient::Upgrade(port_, "/"));
  EXPECT_EQ(challenge.status, 401);
  EXPECT_EQ(challenge.Header("www-authenticate"), "Basic realm=\"VellRemoting\"");
  const std::string credentials = "alice:se:cret";
  auto client = Open("/", "Authorization: Basic " + Text::Base64Encode(credentials.data(), credentials.size()) + "\r\n");
  client->Send(kWebSocketText, kAddCall);
  EXPECT_EQ(client->ReadText(), R"({"id":1,"jsonrpc":"2.0","result":5})");
}

TEST_F(WebSocketTransportTest, UnfinishedUpgradesAndFramesTimeOut) {
  WebSocketTransportSettings settings = PlainWebSocket();
  settings.inputTimeoutMs = 150;
  settings.handshakeTimeoutMs = 300;
  StartWebSocket(settings);
  // An upgrade trickling a byte every 50 ms is cut off at its limit, not kept alive.
  Testing::HttpTestClient upgrade(port_);
  const std::string head = "GET / HTTP/1.1\r\nSec-WebSocket-Version: 13\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  const size_t named = head.find("Host");  // the version named: enough to be taken for WebSocket
  const auto start = std::chrono::steady_clock::now();
  upgrade.Send(head.substr(0, named));
  for (size_t sent = named; sent < head.size() && upgrade.Buffered().empty() && !upgrade.Ended(); ++sent) {
    upgrade.FillFor(50);
    upgrade.Send(head.substr(sent, 1));
  }
  const HttpReply late = upgrade.Read(3000);
  EXPECT_EQ(late.status, 408);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_TRUE(upgrade.WaitClosed());

  auto frame = Open();
  frame->SendRaw(std::string("\x81\x85\x01\x02", 4));
  EXPECT_EQ(frame->ReadClose(3000), 1008);
  EXPECT_TRUE(frame->WaitClosed());

  auto idle = Open();  // nothing begun, nothing to time out
  EXPECT_TRUE(idle->Quiet(400));
  idle->Send(kWebSocketText, kAddCall);
  EXPECT_EQ(idle->ReadText(), R"({"id":1,"jsonrpc":"2.0","result":5})");
}

}  // namespace
}  // namespace Vell
