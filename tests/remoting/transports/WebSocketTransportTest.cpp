#include "remoting/transports/WebSocketTransport.h"

#include <gtest/gtest.h>
#include <zlib.h>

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
// Replies are compared as text, so this depends on the compact JSON that PlainWebSocket asks for
// and on the order in which the server writes the members.
constexpr char kAdded[] = R"({"id":1,"jsonrpc":"2.0","result":5})";

// A client's side of permessage-deflate (RFC 7692 7.2.1): messages deflated one after
// another in one stream, each flushed and without the 00 00 FF FF that ends the flush.
class MessageDeflater {
 public:
  // Negative window bits make zlib write raw deflate data without its header and checksum, which
  // is the form the extension carries; 15 stands for a window of 32 KiB.
  MessageDeflater() { EXPECT_EQ(deflateInit2(&stream_, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK); }
  ~MessageDeflater() { deflateEnd(&stream_); }
  // zlib's state belongs to one z_stream, and a copy would have deflateEnd run twice on it.
  MessageDeflater(const MessageDeflater&) = delete;
  MessageDeflater& operator=(const MessageDeflater&) = delete;

  // Forgets the messages before (no context takeover), or starts from `window`.
  void Reset(const std::string& window = std::string()) {
    // Drops the history but keeps the settings of deflateInit2. It is also needed before
    // compressing again after Z_FINISH, which ends the stream.
    deflateReset(&stream_);
    if (!window.empty()) {
      // Puts text into the window as if it had just been sent, so the next message can refer back
      // to it. This has to follow the reset, which would clear it.
      deflateSetDictionary(&stream_, reinterpret_cast<const Bytef*>(window.data()), static_cast<uInt>(window.size()));
    }
  }
  // Z_FINISH ends the stream with a final block instead, as a sender may.
  std::string Compress(const std::string& message, int flush = Z_SYNC_FLUSH) {
    // deflate is called once and not in a loop, so the buffer must take the whole output. The
    // extra 16 bytes leave room for the flush marker.
    std::string out(deflateBound(&stream_, message.size()) + 16, '\0');
    // zlib declares its input pointer without const but does not write through it.
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
    stream_.avail_in = static_cast<uInt>(message.size());
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(out.size());
    // With Z_FINISH, Z_STREAM_END says that everything was written; a sync flush leaves the stream
    // open and returns Z_OK.
    EXPECT_EQ(deflate(&stream_, flush), flush == Z_FINISH ? Z_STREAM_END : Z_OK);
    out.resize(out.size() - stream_.avail_out);
    if (flush == Z_SYNC_FLUSH) {
      // A sync flush ends with an empty stored block, whose last four bytes are these. The
      // extension leaves them off the wire and the receiver puts them back. A stream ended by
      // Z_FINISH has no such marker and is returned whole.
      EXPECT_EQ(out.substr(out.size() - 4), std::string("\0\0\xFF\xFF", 4));
      out.resize(out.size() - 4);
    }
    return out;
  }
  static std::string Once(const std::string& message) { return MessageDeflater().Compress(message); }

 private:
  // Zeroed before deflateInit2, because null allocator fields make zlib use its own allocation
  // functions.
  z_stream stream_{};
};

class WebSocketTransportTest : public Testing::TransportServerTest {
 protected:
  static WebSocketTransportSettings PlainWebSocket() {
    WebSocketTransportSettings settings;
    settings.secureOnly = false;
    settings.prettyJson = false;
    return settings;
  }
  // Takes the settings by value because it sets both callbacks in them, replacing whatever the
  // caller put there. Limits, timeouts and the filter pass through unchanged.
  void StartWebSocket(WebSocketTransportSettings settings = PlainWebSocket(),
                      const RemotingSecurityOptions& options = TrustLocal()) {
    // The callbacks are called while the server works and the test reads the lists from its own
    // thread, so both sides take mutex_.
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
    // A failed upgrade is recorded but the client is still returned, so later reads in the test
    // fail as well.
    auto client = std::make_unique<WebSocketTestClient>(port_);
    EXPECT_EQ(client->Handshake(WebSocketTestClient::Upgrade(port_, target, extra)).status, 101) << target;
    return client;
  }
  std::unique_ptr<WebSocketTestClient> OpenDeflate(const std::string& offer) {
    return Open("/", "Sec-WebSocket-Extensions: " + offer + "\r\n");
  }
  // Returns a copy made under the lock, so that a test can walk through it while more reports
  // arrive.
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
  // The groups are: paths that name a format or none; hosts and origins, where a foreign name in
  // the target, Host or Origin gives 403; and malformed upgrades, which give 400. "WebSocket" and
  // "keep-alive, Upgrade" show that case does not matter and that Connection is a list. The last
  // request has no blank line at its end, so its 400 must come while the header is still
  // incomplete.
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
    // Cut to 200 characters because the last request carries 4100 bytes of filler.
    EXPECT_EQ(reply.status, c.status) << c.request.substr(0, 200);
    if (c.status == 101) {
      EXPECT_EQ(reply.Header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
      EXPECT_EQ(reply.Header("upgrade"), "websocket");
      EXPECT_FALSE(reply.Has("content-length"));
    } else {
      // A refusal states an empty body and ends the connection, so the client cannot go on to send
      // frames on it.
      EXPECT_EQ(reply.Header("content-length"), "0");
      EXPECT_TRUE(client.WaitClosed());
    }
  }
  WebSocketTestClient old(port_);
  // Picks the request with version 8 by its position; a case added or removed before it shifts
  // this index. The refusal names the version that the server does speak.
  const HttpReply version = old.Handshake(cases[12].request);
  EXPECT_EQ(version.Header("sec-websocket-version"), "13");
}

TEST_F(WebSocketTransportTest, ThePathPicksTheFormatAndWampIsGreeted) {
  StartWebSocket();
  // JSON-RPC answers in the message's own format; console lines in the connection's.
  auto yaml = Open("/yaml");
  // Not JSON, so it is taken as a console line, and the error comes back in YAML because of the
  // path. The call below is JSON-RPC and gets JSON on the same connection.
  yaml->Send(kWebSocketText, "Nope");
  EXPECT_EQ(yaml->ReadText().rfind("error: ", 0), 0u);
  yaml->Send(kWebSocketText, kAddCall);
  EXPECT_EQ(yaml->ReadText(), R"({"id":1,"jsonrpc":"2.0","result":5})");
  auto msgpack = Open("/msgpack");
  msgpack->Send(kWebSocketText, "Add 2 3");
  const WebSocketFrame packed = msgpack->Read();
  // The request came as text, but MessagePack is binary data and the reply's opcode follows the
  // reply's format. The number 5 is a single byte there.
  EXPECT_EQ(packed.opcode, kWebSocketBinary);
  EXPECT_EQ(packed.payload, std::vector<uint8_t>{5});

  // The subprotocol "wamp" is chosen from a list and greeted; another one is not.
  WebSocketTestClient wamp(port_);
  // The name is matched without regard to case, and the answer has it in lower case.
  const HttpReply accepted = wamp.Handshake(WebSocketTestClient::Upgrade(port_, "/", "Sec-WebSocket-Protocol: foo, WAMP\r\n"));
  EXPECT_EQ(accepted.Header("sec-websocket-protocol"), "wamp");
  // The greeting is an array: message type 0, a session id of 8 characters, protocol version 1 and
  // the server's name.
  BindingResult welcome = Json::Parse(wamp.ReadText());
  EXPECT_EQ(welcome.At(0).GetInteger(-1), 0);
  EXPECT_EQ(welcome.At(1).ToString().size(), 8u);
  EXPECT_EQ(welcome.At(2).GetInteger(0), 1);
  EXPECT_EQ(welcome.At(3).ToString(), "WAMP-1.0-VellRemoting");

  WebSocketTestClient other(port_);
  const HttpReply plain =
      other.Handshake(WebSocketTestClient::Upgrade(port_, "/", "Sec-WebSocket-Protocol: wamp.2.json\r\n"));
  EXPECT_EQ(plain.status, 101);
  EXPECT_FALSE(plain.Has("sec-websocket-protocol"));
  EXPECT_TRUE(other.Quiet(100)) << "no WELCOME without the subprotocol";
}

TEST_F(WebSocketTransportTest, MessagesAssembleAcrossFragmentsWithControlFramesBetween) {
  StartWebSocket();
  auto client = Open();
  const std::string call = kAddCall;
  // The first bytes in order: 0x01 is text without FIN, 0x89 a ping, 0x00 a continuation, 0x8A a
  // pong and 0x80 the continuation with FIN. Joined, the three data payloads give the call again.
  client->SendFrame(0x01, call.substr(0, 10));
  client->SendFrame(0x89, "abc");  // a ping between fragments
  client->SendFrame(0x00, call.substr(10, 10));
  client->SendFrame(0x8A, "unasked pong");
  client->SendFrame(0x80, call.substr(20));
  // The pong comes first because the call is complete only with the last fragment. The unasked
  // pong gets no answer, or it would show up between these two replies.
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
  // Small limits that keep the cases short. They are independent: three fragments of 1000 bytes
  // each pass the frame limit, and their sum passes 2500 only with the third.
  settings.maxFrameSize = 1000;
  settings.maxMessageSize = 2500;
  StartWebSocket(settings);
  const struct {
    const char* name;
    std::vector<std::pair<uint8_t, std::string>> frames;  // first header byte and payload, sent masked
    // Needed where SendFrame cannot help, since it masks and writes a true length. 0x02 has no
    // mask bit; 0xFE 0x03 0xE9 announces 1001 bytes against a limit of 1000, and no payload
    // follows, so the refusal rests on the header.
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
  // One report for all the cases: the text that is not UTF-8. The other violations close the
  // connection without a diagnostic. In 0xC3 0x28 the first byte opens a two-byte character that
  // the second does not continue.
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0].site, 1);
  EXPECT_EQ(diagnostics[0].text, "\xC3\x28");
}

TEST_F(WebSocketTransportTest, CloseFramesAreEchoedOrAnsweredAsProtocolErrors) {
  StartWebSocket();
  // A close payload is the code with its high byte first, then the reason: 1000 becomes 0x03 0xE8.
  // A single byte, as in the case "x", cannot hold a code and is a protocol error, while an empty
  // payload is a normal close.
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
  // Searched by name, because the list holds reports from the other connections of this test too.
  for (const WebSocketCloseInfo& info : Closes()) {
    if (info.codeName != "Private Reason 1 (4001)") continue;
    sawPrivate = true;
    // The handshake was completed and the code echoed, yet a private code does not count as a
    // clean close. The reason reaches the callback although the answer to the peer leaves it out.
    EXPECT_FALSE(info.clean);
    EXPECT_EQ(info.reason, "gone");
  }
  EXPECT_TRUE(sawPrivate);
  const std::vector<WebSocketDiagnostic> diagnostics = Diagnostics();
  ASSERT_EQ(diagnostics.size(), 1u);
  // The site tells where the bad text was found: 1 is a message received, 2 an answer of the
  // filter, 3 the reason in a close frame.
  EXPECT_EQ(diagnostics[0].site, 3);
  EXPECT_EQ(diagnostics[0].text, "\xFF");
}

TEST_F(WebSocketTransportTest, DeflateOffersAreAgreedToInOurOwnParametersOrDeclinedWhole) {
  StartWebSocket();
  // Offers are separated by commas and tried in order. An unknown extension or parameter rules out
  // that whole offer, and the next one gets its turn, as in the case that ends up with 12 bits. A
  // window of 20 is brought down to 15, and c2s_max_window_bits without a value is answered with
  // 8. The answer has an order of its own, whatever the order in the offer.
  const struct {
    std::string offer;
    std::string answer;  // empty: declined, no extension line
  } cases[] = {
      {"permessage-deflate", "permessage-deflate"},
      {"permessage-deflate; client_max_window_bits", ""},
      {"permessage-deflate; s2c_max_window_bits=20", "permessage-deflate; s2c_max_window_bits=15"},
      {"foo-extension, permessage-deflate", "permessage-deflate"},
      {"permessage-deflate; c2s_max_window_bits; s2c_max_window_bits=9; c2s_no_context_takeover; "
       "s2c_no_context_takeover",
       "permessage-deflate; s2c_no_context_takeover; c2s_no_context_takeover; s2c_max_window_bits=9; "
       "c2s_max_window_bits=8"},
      {"permessage-deflate; client_no_context_takeover, permessage-deflate; c2s_max_window_bits=\"12\"",
       "permessage-deflate; c2s_max_window_bits=12"},
      {"foo-extension", ""},
  };
  for (const auto& c : cases) {
    WebSocketTestClient client(port_);
    const HttpReply reply =
        client.Handshake(WebSocketTestClient::Upgrade(port_, "/", "Sec-WebSocket-Extensions: " + c.offer + "\r\n"));
    ASSERT_EQ(reply.status, 101) << c.offer;
    EXPECT_EQ(reply.Has("sec-websocket-extensions"), !c.answer.empty()) << c.offer;
    EXPECT_EQ(reply.Header("sec-websocket-extensions"), c.answer) << c.offer;
    // A compressed message is read only where compression was agreed to.
    client.SendFrame(0xC1, MessageDeflater::Once(kAddCall));
    // Where nothing was agreed, RSV1 itself is the error, hence 1002 and not 1007. The deflater's
    // 32 KiB window does not clash with an agreed 8 or 12 bits, because the call is shorter than
    // 256 bytes and no reference can reach further back.
    if (c.answer.empty()) {
      EXPECT_EQ(client.ReadClose(), 1002) << c.offer;
    } else {
      EXPECT_EQ(client.ReadText(), kAdded) << c.offer;
    }
  }
}

TEST_F(WebSocketTransportTest, CompressedMessagesAreInflatedAndAnswered) {
  StartWebSocket();
  // With context takeover each message may refer back to the ones before it.
  auto client = OpenDeflate("permessage-deflate");
  // One deflater for the whole connection, since its history has to match what the server has
  // inflated. The second round sends the same text, so it can consist largely of references to the
  // first.
  MessageDeflater deflater;
  for (int i = 0; i < 2; ++i) {
    // 0xC1 is FIN, RSV1 and text.
    client->SendFrame(0xC1, deflater.Compress(kAddCall));
    const WebSocketFrame reply = client->Read();
    EXPECT_FALSE(reply.rsv1) << "replies go out uncompressed";
    EXPECT_EQ(std::string(reply.payload.begin(), reply.payload.end()), kAdded);
  }
  // A compressed message in fragments, only the first marked.
  std::string text;
  // Varied numbers, so that the text still has some size when compressed, while its 40000
  // characters stay below the message limit of 64 KiB.
  for (int i = 0; text.size() < 40000; ++i) text += std::to_string(i * 7919) + " ";
  const std::string echo =
      deflater.Compress(R"({"jsonrpc":"2.0","method":"Echo","params":[")" + text + R"("],"id":2})");
  // 0x41 is RSV1 and text without FIN; the continuation that follows carries no RSV1. The halves
  // are cut from the compressed bytes, so neither inflates to the whole message alone.
  client->SendFrame(0x41, echo.substr(0, echo.size() / 2));
  client->SendFrame(0x80, echo.substr(echo.size() / 2));
  EXPECT_EQ(client->ReadText(), R"({"id":2,"jsonrpc":"2.0","result":")" + text + R"("})");
  client->Send(kWebSocketText, kAddCall);  // plain messages still pass
  EXPECT_EQ(client->ReadText(), kAdded);

  // Without it each message stands alone, and one that refers back is corrupt.
  auto alone = OpenDeflate("permessage-deflate; c2s_no_context_takeover");
  MessageDeflater fresh;
  for (int i = 0; i < 2; ++i) {
    // Matches the server, which forgets its window after each message on this connection.
    fresh.Reset();
    alone->SendFrame(0xC1, fresh.Compress(kAddCall));
    EXPECT_EQ(alone->ReadText(), kAdded);
  }
  // No Reset this time: the output refers back to the previous call, which the server no longer
  // has, so it cannot be inflated.
  alone->SendFrame(0xC1, fresh.Compress(kAddCall));
  EXPECT_EQ(alone->ReadClose(), 1007);
}

TEST_F(WebSocketTransportTest, CompressedMessagesThatDoNotInflateWithinTheLimitClose) {
  StartWebSocket();
  const std::string add = MessageDeflater::Once(kAddCall);
  const struct {
    const char* name;
    // 0xC1 and 0xC2 are compressed text and binary, 0x41 is the start of a compressed text, 0xC0 a
    // continuation with RSV1 and 0xC9 a ping with RSV1. Data that fails to inflate closes with
    // 1007, while RSV1 in the wrong place closes with 1002 even though agreed to.
    std::vector<std::pair<uint8_t, std::string>> frames;  // first header byte and payload
    uint16_t code;
  } cases[] = {
      // 16 KiB that would inflate to 16 MiB: stopped at the 64 KiB message limit.
      {"bomb", {{0xC2, MessageDeflater::Once(std::string(16 << 20, '\0'))}}, 1009},
      {"not deflate data", {{0xC1, "\xFF"}}, 1007},
      {"cut short", {{0xC1, add.substr(0, add.size() - 3)}}, 1007},
      {"text that is not UTF-8 once inflated", {{0xC1, MessageDeflater::Once("\xC3\x28")}}, 1007},
      {"RSV1 on a continuation", {{0x41, add.substr(0, 5)}, {0xC0, add.substr(5)}}, 1002},
      {"RSV1 on a ping", {{0xC9, "p"}}, 1002},
  };
  for (const auto& c : cases) {
    auto client = OpenDeflate("permessage-deflate");
    for (const auto& [first, payload] : c.frames) client->SendFrame(first, payload);
    EXPECT_EQ(client->ReadClose(), c.code) << c.name;
    EXPECT_TRUE(client->WaitClosed()) << c.name;
  }
  const std::vector<WebSocketDiagnostic> diagnostics = Diagnostics();
  // Data that does not inflate is not reported. The one diagnostic comes from the text check after
  // inflation and holds the inflated bytes.
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0].text, "\xC3\x28");
}

TEST(WebSocketInflaterTest, OutputStopsOneBytePastTheLimit) {
  WebSocketInflater inflater;
  std::string message;
  const std::string full = MessageDeflater::Once(std::string(65536, 'a'));
  // A message of just the limit passes; the same data against a limit one byte lower is refused.
  EXPECT_EQ(inflater.Inflate(full, 65536, message), WebSocketInflater::Status::kOk);
  EXPECT_EQ(message, std::string(65536, 'a'));
  EXPECT_EQ(inflater.Inflate(full, 65535, message), WebSocketInflater::Status::kTooLarge);
  // Set up anew after the refusal, so the next message does not depend on where the last one
  // stopped.
  inflater.Configure(15, true);
  std::string bounded;
  EXPECT_EQ(inflater.Inflate(MessageDeflater::Once(std::string(16 << 20, 'a')), 65536, bounded),
            WebSocketInflater::Status::kTooLarge);
  EXPECT_TRUE(bounded.empty());
  // Reading one byte past the limit is enough to know that a message is too large, so 65537 bytes
  // are the most it needs; the factor of 2 allows for a string that grows by doubling.
  EXPECT_LE(bounded.capacity(), 2u * 65537) << "the buffer never grew toward 16 MiB";
}

TEST(WebSocketInflaterTest, AMessageEndingItsStreamPassesItsWindowOnOnlyWithTakeover) {
  const std::string first = "the first message, ended by a final block";
  MessageDeflater sender;
  const std::string ended = sender.Compress(first, Z_FINISH);
  // After the ended stream the sender starts a new one with the first message as its window, so
  // the second compressed message refers back to text outside its own stream.
  sender.Reset(first);
  const std::string referring = sender.Compress(first);
  // With takeover the inflater must carry the window over although the first stream ended with a
  // final block. Without it the same bytes point at nothing and are corrupt.
  for (const bool takeover : {true, false}) {
    WebSocketInflater inflater;
    inflater.Configure(15, takeover);
    std::string message;
    EXPECT_EQ(inflater.Inflate(ended, 1000, message), WebSocketInflater::Status::kOk);
    EXPECT_EQ(message, first);
    EXPECT_EQ(inflater.Inflate(referring, 1000, message),
              takeover ? WebSocketInflater::Status::kOk : WebSocketInflater::Status::kCorrupt);
    // A failed inflation also clears what the string held from the message before.
    EXPECT_EQ(message, takeover ? first : "");
  }
}

TEST_F(WebSocketTransportTest, AConnectionRunsOneCallAtATime) {
  StartWebSocket();
  auto client = Open();
  for (int i = 0; i < 3; ++i) {
    // All three are sent before any reply is read, so the server has the chance to overlap them.
    // Slow sleeps for 20 ms and records how many of its calls ran together.
    client->Send(kWebSocketText, R"({"jsonrpc":"2.0","method":"Slow","params":[")" + std::to_string(i) + R"("],"id":)" +
                                     std::to_string(i) + "}");
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(client->ReadText(), R"({"id":)" + std::to_string(i) + R"(,"jsonrpc":"2.0","result":")" +
                                      std::to_string(i) + "\"}");
  }
  // The server in this fixture runs calls on threads of their own, so the limit of one comes from
  // the connection and not from the callback. The replies above also keep the order of the
  // requests.
  EXPECT_EQ(maxRunning_.load(), 1);
}

TEST_F(WebSocketTransportTest, WebSocketFormatSwitchesTheConnectionAndOnlyThere) {
  StartWebSocket();
  auto client = Open();
  // Without parameters the function reports the format in use and changes nothing.
  client->Send(kWebSocketText, R"({"jsonrpc":"2.0","method":"WebSocketFormat","id":1})");
  EXPECT_EQ(client->ReadText(), R"({"id":1,"jsonrpc":"2.0","result":{"format":"json"}})");
  client->Send(kWebSocketText, R"({"jsonrpc":"2.0","method":"WebSocketFormat","params":{"format":"YAML"},"id":2})");
  BindingResult switched = Yaml::Parse(client->ReadText());
  EXPECT_EQ(switched.Find("result").Find("format").ToString(), "yaml") << "the reply is in the new format";
  client->Send(kWebSocketText, kAddCall);
  EXPECT_EQ(Yaml::Parse(client->ReadText()).Find("result").GetInteger(0), 5);
  // An unknown format gets an error reply and the connection stays open.
  client->Send(kWebSocketText, R"({"jsonrpc":"2.0","method":"WebSocketFormat","params":{"format":"XML"},"id":3})");
  EXPECT_NE(client->ReadText().find("error"), std::string::npos);

  // The format belongs to a WebSocket connection, so over HTTP the function is found but turned
  // down with 404.
  const HttpReply overHttp = Exchange(Request("GET", "/WebSocketFormat"));
  EXPECT_EQ(overHttp.status, 404);
  EXPECT_NE(overHttp.body.find("This function in unavailable from this transport"), std::string::npos);
}

TEST_F(WebSocketTransportTest, TheIncomingFilterAnswersInPlaceOfTheProtocolsAndAnAnswerItCannotSendEndsTheConnection) {
  WebSocketTransportSettings settings = PlainWebSocket();
  // Answers "echo <x>" with the text <x>, whatever kind the message was.
  settings.incomingFilter = [](WebSocketMessage& answer, RemotingTransportRequest* request) {
    // The cast relies on this filter being set on the WebSocket transport, whose requests are of
    // this type.
    const std::string& message = static_cast<WebSocketRequest*>(request)->message;
    // Leaving the answer untouched passes the message on to the protocols, which is how the call
    // behind it gets its result.
    if (message.rfind("echo ", 0) != 0) return;
    answer.kind = WebSocketMessage::kText;
    answer.text = message.substr(5);
  };
  StartWebSocket(settings);
  // A message for the filter and a call after it, arriving together.
  auto together = [](uint32_t kind, const std::string& filtered) {
    WebSocketFrameOptions client;
    client.isServer = false;
    std::vector<uint8_t> bytes;
    // WriteFrame appends, so both frames end up in one buffer and go out in one send. The second
    // can then be waiting already while the first is being answered.
    WebSocket::WriteFrame(client, bytes, kind, false, filtered.data(), filtered.size());
    const std::string call = kAddCall;
    WebSocket::WriteFrame(client, bytes, kWebSocketText, false, call.data(), call.size());
    return std::string(bytes.begin(), bytes.end());
  };
  auto client = Open();
  client->SendRaw(together(kWebSocketText, "echo hi"));
  EXPECT_EQ(client->ReadText(), "hi");
  EXPECT_EQ(client->ReadText(), kAdded);
  // Text that is not UTF-8 cannot be sent: the connection ends, rather than leave the
  // call behind it unread for as long as the peer waits.
  auto broken = Open();
  // Sent as binary because the same bytes as text would be refused on arrival with 1007, before
  // the filter could answer.
  broken->SendRaw(together(kWebSocketBinary, "echo \xFF"));
  EXPECT_TRUE(broken->WaitClosed());
  const std::vector<WebSocketDiagnostic> diagnostics = Diagnostics();
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0].site, 2);
  // The report holds the filter's answer, without the "echo " of the message.
  EXPECT_EQ(diagnostics[0].text, "\xFF");
}

TEST_F(WebSocketTransportTest, WampSubscribersReceiveEvents) {
  const BindingEventEntry* ping =
      server_.RegisterEvent("OnPing", BindingRegistry::TypeEntryOf<Testing::Point>(server_)).Entry();
  StartWebSocket();
  WebSocketTestClient client(port_);
  client.Handshake(WebSocketTestClient::Upgrade(port_, "/", "Sec-WebSocket-Protocol: wamp\r\n"));
  // Must be read first, or it would be taken for the reply to the call.
  client.ReadText();  // WELCOME
  client.Send(kWebSocketText, R"([1,"ev","http://example.com/"])");
  // The prefix "ev" stands for the address given before it, so this subscribes to that address
  // followed by OnPing. The event then arrives under the plain name.
  client.Send(kWebSocketText, R"([5,"ev:OnPing"])");
  // Serves as a barrier: messages of a connection are handled in order, so its reply shows that
  // the subscription is in place before the event fires.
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
  // The user name ends at the first colon and the rest is the password, which here contains a
  // colon itself.
  const std::string credentials = "alice:se:cret";
  auto client = Open("/", "Authorization: Basic " + Text::Base64Encode(credentials.data(), credentials.size()) + "\r\n");
  client->Send(kWebSocketText, kAddCall);
  EXPECT_EQ(client->ReadText(), R"({"id":1,"jsonrpc":"2.0","result":5})");
}

TEST_F(WebSocketTransportTest, UnfinishedUpgradesAndFramesTimeOut) {
  WebSocketTransportSettings settings = PlainWebSocket();
  // Both are kept short for the test. The idle wait of 400 ms further down has to stay longer than
  // either of them to prove anything.
  settings.inputTimeoutMs = 150;
  settings.handshakeTimeoutMs = 300;
  StartWebSocket(settings);
  // An upgrade trickling a byte every 50 ms (or slower, on a busy machine) is cut off at
  // its limit, not kept alive: it would need more than 15 s to end, and the answer comes
  // before it is complete.
  Testing::HttpTestClient upgrade(port_);
  const std::string head = "GET / HTTP/1.1\r\nSec-WebSocket-Version: 13\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nX-Padding: " + std::string(300, 'p') +
                           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  const size_t named = head.find("Host");  // the version named: enough to be taken for WebSocket
  size_t sent = named;
  upgrade.Send(head.substr(0, named));
  // Ends when an answer arrives, the server closes, or the header is fully sent. The last would
  // mean that no limit applied, which the check of sent against the size below would show.
  for (; sent < head.size() && upgrade.Buffered().empty() && !upgrade.Ended(); ++sent) {
    // Waits up to 50 ms for an answer, which also sets the pace of the trickle.
    upgrade.FillFor(50);
    upgrade.Send(head.substr(sent, 1));
  }
  const HttpReply late = upgrade.Read();
  EXPECT_EQ(late.status, 408);
  EXPECT_LT(sent, head.size());
  EXPECT_TRUE(upgrade.WaitClosed());

  auto frame = Open();
  // Announces a masked payload of 5 bytes but stops after two of the four key bytes, so the frame
  // stays incomplete until the input timeout closes the connection with 1008.
  frame->SendRaw(std::string("\x81\x85\x01\x02", 4));
  EXPECT_EQ(frame->ReadClose(), 1008);
  EXPECT_TRUE(frame->WaitClosed());

  auto idle = Open();  // nothing begun, nothing to time out
  EXPECT_TRUE(idle->Quiet(400));
  idle->Send(kWebSocketText, kAddCall);
  EXPECT_EQ(idle->ReadText(), R"({"id":1,"jsonrpc":"2.0","result":5})");
}

}  // namespace
}  // namespace Vell
