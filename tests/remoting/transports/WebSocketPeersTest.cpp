// The WebSocket and HTTP transports against real clients: Python's websockets and
// wsproto, and the npm jayson and wamp1 clients.
#include <gtest/gtest.h>

#include <string>

#include "remoting/transports/WebSocketTransportFactory.h"
#include "tests/remoting/transports/TransportServer.h"
#include "tests/support/TemporaryFolder.h"

namespace Vell {
namespace {

// Runs scripts in other languages as child processes against a server in this process. A script
// gets the port and a file path, writes what it saw there as JSON, and the test compares that file
// with what the server should have sent.
class WebSocketPeersTest : public Testing::TransportServerTest {
 protected:
  WebSocketPeersTest() {
    const BindingEventEntry* ping =
        server_.RegisterEvent("OnPing", BindingRegistry::TypeEntryOf<Testing::Point>(server_)).Entry();
    // Lets a peer set off the event itself by an ordinary call, so the test needs no timing of its
    // own between the subscription and the event.
    server_.RegisterFunction<bool()>("FirePing", [this, ping] {
      BindingProperty value;
      value["x"] = 5;
      server_.FireEventValue(ping, value, 0);
      return true;
    });
  }
  // Both transports share port_, so a peer can call over HTTP and WebSocket at the same address.
  void StartBoth() {
    WebSocketTransportSettings settings;
    settings.secureOnly = false;
    settings.prettyJson = false;
    Start({new WebSocketTransportFactory(settings), new HttpTransportFactory(PlainHttp())}, TrustLocal());
  }
  Testing::ScopedTemporaryFolder folder_{"ws-peers"};
};

TEST_F(WebSocketPeersTest, PythonLibrariesSpeakToTheServer) {
  StartBoth();
  const int64_t status =
      RunPeer({"/usr/bin/python3", PeerScript("ws_peer.py"), std::to_string(port_), folder_.Path("out")});
  // Read before the status is asserted, so that a failing peer's own "error" text gets into the
  // message. A status of -1 or -2 comes from RunPeer: the peer did not start, or did not end in
  // time.
  const BindingProperty result = ReadJson(folder_.Path("out"));
  ASSERT_EQ(status, 0) << result.Find("error").ToString();
  const BindingProperty& plain = result.Find("plain");
  EXPECT_EQ(plain.Find("subprotocol").ToString(), "wamp");
  EXPECT_EQ(plain.Find("welcome").At(3).ToString(), "WAMP-1.0-VellRemoting");
  EXPECT_EQ(Json::Serialize(plain.Find("call")), R"([3,"c1",3])");
  EXPECT_EQ(Json::Serialize(plain.Find("fragments")), R"([3,"c2","pieces"])");
  EXPECT_TRUE(plain.Find("pong").GetBool(false));
  EXPECT_EQ(Json::Serialize(plain.Find("close")), R"([4001,""])") << "the code comes back, the reason does not";
  EXPECT_EQ(Json::Serialize(result.Find("not_utf8")), "[true,1007]");
  // 1005 may not appear in a close frame and 999 lies below the valid range, so both are answered
  // with 1002 and not echoed as 4001 is.
  EXPECT_EQ(Json::Serialize(result.Find("close_1005")), "[true,1002]");
  EXPECT_EQ(Json::Serialize(result.Find("close_999")), "[true,1002]");
}

TEST_F(WebSocketPeersTest, JaysonAndWamp1CallOverHttpAndWebSocket) {
  StartBoth();
  const int64_t status =
      RunPeer({"node", PeerScript("node_peer.js"), NodeModules(), std::to_string(port_), folder_.Path("out")});
  const BindingProperty result = ReadJson(folder_.Path("out"));
  ASSERT_EQ(status, 0) << result.Find("error").ToString();
  EXPECT_EQ(result.Find("http").Find("result").GetInteger(0), 3);
  EXPECT_EQ(result.Find("httpUnknown").Find("failed").GetInteger(0), 400) << "a failed call answers 400";
  EXPECT_EQ(result.Find("websocket").Find("result").GetInteger(0), 42);
  const BindingProperty& wamp = result.Find("wamp");
  EXPECT_EQ(wamp.Find("protocol").ToString(), "wamp");
  EXPECT_EQ(wamp.Find("welcome").Find("version").GetInteger(0), 1);
  EXPECT_EQ(wamp.Find("welcome").Find("server").ToString(), "WAMP-1.0-VellRemoting");
  EXPECT_EQ(wamp.Find("call").GetInteger(0), 42);
  EXPECT_EQ(Json::Serialize(wamp.Find("callError")), R"(["MethodNotFound","Unknown function: Nope"])");
  // The value that FirePing fires, delivered to the subscribed client as the event's payload.
  EXPECT_EQ(Json::Serialize(wamp.Find("event")), R"({"x":5})");
}

}  // namespace
}  // namespace Vell
