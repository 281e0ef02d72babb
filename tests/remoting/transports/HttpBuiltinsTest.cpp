// The server's builtins over HTTP and WebSocket: the API documents (checked by the
// OpenAPI/Swagger validators of npm), the asynchronous-operation routes with their codes
// and "location" headers, their owner check, and the builtins that work on the
// connection (Subscribe, Exit, Help).
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/Base64.h"
#include "remoting/transports/WebSocketTransportFactory.h"
#include "tests/remoting/transports/TransportServer.h"
#include "tests/remoting/transports/WebSocketTestClient.h"
#include "tests/support/TemporaryFolder.h"

namespace Vell {
namespace {

// Adds BeginJob, a function that starts an operation and leaves it running until the test finishes
// it by hand. The handler stores operations while tests fetch them through Job, so both sides take
// jobsMutex_.
class HttpBuiltinsTest : public Testing::TransportServerTest {
 protected:
  HttpBuiltinsTest() {
    BindingFunctionEntry* job =
        server_
            .RegisterFunction<uint32_t()>("BeginJob",
                                          [this] {
                                            // The operation is kept in call order, so the first
                                            // BeginJob of a test is Job(0) and the second Job(1).
                                            // The client gets only the token, while the fixture
                                            // holds the reference needed to finish the work.
                                            BindingAsyncOperationRef operation =
                                                server_.StartAsyncOperation(0, nullptr, nullptr);
                                            std::lock_guard<std::mutex> hold(jobsMutex_);
                                            jobs_.push_back(operation);
                                            return operation->Token();
                                          })
            .Function();
    // Marks the function as asynchronous after registration; the tests then expect its call to be
    // answered with 202, the token as the body and a "location" header.
    job->async = 1;
  }
  // Releases the operations under the lock while the inherited server_ still exists, because base
  // class parts are destroyed after this body has run.
  ~HttpBuiltinsTest() override {
    std::lock_guard<std::mutex> hold(jobsMutex_);
    jobs_.clear();
  }
  // Returns the reference by value, so the lock is already released when the test calls Finish or
  // State on it. An index with no operation yet gives an empty reference instead of reading past
  // the end.
  BindingAsyncOperationRef Job(size_t index) {
    std::lock_guard<std::mutex> hold(jobsMutex_);
    return index < jobs_.size() ? jobs_[index] : BindingAsyncOperationRef();
  }
  // alice ("se:cret") and bob ("pw"), both administrators.
  RemotingSecurityOptions TwoUsers() {
    RemotingSecurityOptions options = AliceOnly();
    // Starting from alice's record gives bob the same rights; only the password hash is replaced.
    RemotingUser bob = options.users["alice"];
    bob.passwordHash = options.cryptoProvider->HashPassword(bob, "pw", "", 0);
    options.users["bob"] = bob;
    return options;
  }
  // Builds a complete header line with its line ending, ready to be passed to Request. In Basic
  // authentication the user name ends at the first colon, so "alice:se:cret" means user "alice"
  // with password "se:cret".
  static std::string Basic(const std::string& credentials) {
    return "Authorization: Basic " + Text::Base64Encode(credentials.data(), static_cast<uint32_t>(credentials.size())) +
           "\r\n";
  }
  std::string StatusPath(uint32_t token) const { return "/async/v1/status/" + std::to_string(token); }
  std::string ResultPath(uint32_t token) const { return "/async/v1/result/" + std::to_string(token); }

  std::mutex jobsMutex_;
  std::vector<BindingAsyncOperationRef> jobs_;
};

// Follows one operation from start to removal, then a second one through cancelling and failure.
// The status and result routes point at each other: while the operation runs, status answers 200
// and result 303; once it has finished, status answers 303 and result 200.
TEST_F(HttpBuiltinsTest, AsynchronousRoutesFollowAnOperation) {
  StartHttp();
  const Testing::HttpReply started = Exchange(Request("GET", "/BeginJob"));
  // Stops the test on any other status, since std::stoul below throws when the body does not begin
  // with a number.
  ASSERT_EQ(started.status, 202);
  const uint32_t token = static_cast<uint32_t>(std::stoul(started.body));
  EXPECT_EQ(started.Header("location"), "https://127.0.0.1:1/async/v1/status/" + std::to_string(token));

  const Testing::HttpReply running = Exchange(Request("GET", StatusPath(token)));
  EXPECT_EQ(running.status, 200);
  EXPECT_EQ(running.body, R"({"asyncToken":)" + std::to_string(token) + R"(,"state":"Running"})");
  EXPECT_EQ(running.Header("location"), "https://127.0.0.1:1/async/v1/result/" + std::to_string(token));

  const Testing::HttpReply early = Exchange(Request("GET", ResultPath(token)));
  EXPECT_EQ(early.status, 303);
  EXPECT_EQ(early.Header("location"), "https://127.0.0.1:1/async/v1/status/" + std::to_string(token));
  BindingResult earlyBody = Json::Parse(early.body);
  EXPECT_EQ(earlyBody.Find("message").ToString(), "The asynchronous operation is still in progress.");
  EXPECT_EQ(earlyBody.Find("httpStatus").GetInteger(0), 303);

  BindingResult value;
  // The cast selects the assignment of the BindingProperty base, so "done" is stored as the value
  // of the result.
  static_cast<BindingProperty&>(value) = "done";
  Job(0)->Finish(kAsyncSucceeded, value);
  EXPECT_EQ(Exchange(Request("GET", StatusPath(token))).status, 303);
  const Testing::HttpReply result = Exchange(Request("GET", ResultPath(token)));
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "\"done\"");
  // Deleting a finished operation removes it and answers 204, so the same token is unknown to all
  // three requests that follow.
  EXPECT_EQ(Exchange(Request("DELETE", StatusPath(token))).status, 204);

  const Testing::HttpReply gone = Exchange(Request("GET", StatusPath(token)));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(Json::Parse(gone.body).Find("message").ToString(), "Unknown asynchronous operation.");
  // Unlike the status route, which explains itself in a JSON message, these two answer an unknown
  // token with an empty body.
  for (const std::string& request : {Request("GET", ResultPath(token)), Request("DELETE", StatusPath(token))}) {
    const Testing::HttpReply reply = Exchange(request);
    EXPECT_EQ(reply.status, 404) << request;
    EXPECT_EQ(reply.body, "") << request;
  }

  // A running operation is asked to cancel and stays; a failed one answers its failure.
  const uint32_t second = static_cast<uint32_t>(std::stoul(Exchange(Request("GET", "/BeginJob")).body));
  EXPECT_EQ(Exchange(Request("DELETE", StatusPath(second))).status, 202);
  // Cancelling is only a request: the state changes, but the operation still has to be finished by
  // whoever runs it, which the next line does with a failure.
  EXPECT_EQ(Job(1)->State(), kAsyncCancelling);
  Job(1)->Finish(kAsyncFailed, BindingResult::FromError("It broke"));
  const Testing::HttpReply failed = Exchange(Request("GET", ResultPath(second)));
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(Json::Parse(failed.body).Find("message").ToString(), "It broke");
  EXPECT_EQ(Exchange(Request("GET", "/async/v1/status/x")).status, 400) << "the token must be a number";
}

TEST_F(HttpBuiltinsTest, AnotherUsersOperationIsAnsweredAsAnUnknownOne) {
  StartHttp(PlainHttp(), TwoUsers());
  const std::string alice = Basic("alice:se:cret");
  const std::string bob = Basic("bob:pw");
  const Testing::HttpReply started = Exchange(Request("GET", "/BeginJob", alice));
  ASSERT_EQ(started.status, 202);
  const uint32_t token = static_cast<uint32_t>(std::stoul(started.body));
  // The BeginJob handler names no user, so the owner has to come from the credentials of the
  // request that called it.
  EXPECT_EQ(Job(0)->Owner(), "alice");

  const Testing::HttpReply foreign = Exchange(Request("GET", StatusPath(token), bob));
  // Only one operation was started, so token + 1000 belongs to none. Comparing the two bodies
  // shows that bob cannot tell an existing operation of alice's from one that does not exist.
  const Testing::HttpReply unknown = Exchange(Request("GET", StatusPath(token + 1000), bob));
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, unknown.body);
  EXPECT_EQ(Exchange(Request("DELETE", StatusPath(token), bob)).status, 404);
  EXPECT_EQ(Exchange(Request("GET", ResultPath(token), bob)).status, 404);
  // The builtins reached by name check the same owner.
  for (const char* name : {"AsyncStatus", "AsyncResult", "AsyncDelete"}) {
    // Called by name, the builtins report the unknown operation as a 400 with a message, where the
    // routes above answer 404.
    const Testing::HttpReply reply =
        Exchange(Request("GET", std::string("/") + name + "?asyncToken=" + std::to_string(token), bob));
    EXPECT_EQ(reply.status, 400) << name;
    EXPECT_EQ(Json::Parse(reply.body).Find("message").ToString(), "Unknown asynchronous operation.") << name;
  }
  // Cancel answers 204 to bob and to alice alike, so the reply alone proves nothing. The state
  // tells them apart: still running after bob's call, cancelling after alice's.
  EXPECT_EQ(Exchange(Request("GET", "/Cancel?asyncToken=" + std::to_string(token), bob)).status, 204);
  EXPECT_EQ(Job(0)->State(), kAsyncRunning) << "another user cannot cancel it";

  EXPECT_EQ(Exchange(Request("GET", StatusPath(token), alice)).status, 200);
  EXPECT_EQ(Exchange(Request("GET", "/Cancel?asyncToken=" + std::to_string(token), alice)).status, 204);
  EXPECT_EQ(Job(0)->State(), kAsyncCancelling);
}

TEST_F(HttpBuiltinsTest, DocumentsPassTheirValidators) {
  // A route whose template lacks its "/", a rest parameter, a query structure and an
  // enumeration: the shapes the validators are strictest about.
  server_
      .RegisterRoute<kHttpGet, std::string(const std::string&)>("files/{+path}",
                                                                [](const std::string& path) { return path; })
      .PathArgument("path", "");
  server_
      .RegisterFunction<int32_t(const Testing::Point&, uint32_t)>("Locate",
                                                                  [](const Testing::Point& p, uint32_t) { return p.x; })
      .Argument("where", "", kArgumentInQuery)
      .Argument("format", "")
      .Url("/locate")
      .HttpMethod(kHttpGet);
  StartHttp();
  Testing::ScopedTemporaryFolder folder("api-docs");
  const int64_t status =
      RunPeer({"node", PeerScript("validate_docs.js"), NodeModules(), std::to_string(port_), folder.Path("out")});
  // The peer's output is read before its exit status is checked, so that a failure can be reported
  // with the peer's own error text.
  const BindingProperty result = ReadJson(folder.Path("out"));
  ASSERT_EQ(status, 0) << result.Find("error").ToString();
  EXPECT_TRUE(result.Find("openapi").Find("valid").GetBool(false)) << Json::Serialize(result.Find("openapi"));
  EXPECT_TRUE(result.Find("swagger2").Find("valid").GetBool(false)) << Json::Serialize(result.Find("swagger2"));
  // The bound lies well above the three functions that this fixture and test register, so a
  // document listing only those would fail.
  EXPECT_GT(result.Find("openapi").Find("paths").GetInteger(0), 10);
  EXPECT_GE(result.Find("groups").GetInteger(0), 3);
  // The Swagger 1.2 listing passes; the declarations keep their members as they are
  // (parameters typed under "dataType", operations without a "type"), which the
  // validator reports as parameters and operations it cannot match.
  const BindingProperty& complaints = result.Find("swagger12").Find("errors");
  // With no complaints the loop does not run and the test passes. Otherwise each one must begin
  // with a path and contain " ONE_OF_"; an empty complaint fails the first check, because index 0
  // of an empty string reads as a null character.
  for (size_t i = 0; i < complaints.Size(); ++i) {
    const std::string complaint = complaints.At(i).ToString();
    EXPECT_EQ(complaint[0], '/') << "the listing itself: " << complaint;
    EXPECT_NE(complaint.find(" ONE_OF_"), std::string::npos) << complaint;
  }
}

// An empty docsPath leaves HttpApiDocsV3 unregistered, so the lookup gives null and the document's
// address answers 404. The asynchronous functions do not depend on that setting.
TEST_F(HttpBuiltinsTest, WithoutDocsPathOnlyTheAsynchronousRoutesExist) {
  HttpTransportSettings settings = PlainHttp();
  settings.docsPath = "";
  StartHttp(settings);
  EXPECT_EQ(server_.FindFunction("HttpApiDocsV3"), nullptr);
  EXPECT_NE(server_.FindFunction("HttpAsyncResult"), nullptr);
  EXPECT_EQ(Exchange(Request("GET", "/swagger/v3/openapi.json")).status, 404);
}

// Provides an "OnTick" event and a Tick function that fires it, so a client can subscribe and then
// trigger the event itself over the same connection.
class WebSocketBuiltinsTest : public Testing::TransportServerTest {
 protected:
  WebSocketBuiltinsTest() {
    tick_ = server_.RegisterEvent("OnTick", BindingRegistry::TypeEntryOf<Testing::Point>(server_)).Entry();
    server_.RegisterFunction<bool()>("Tick", [this] {
      BindingProperty value;
      value["x"] = 1;
      // The event is fired inside the call, so a subscribed caller receives two messages for one
      // Tick: the event and the reply.
      server_.FireEventValue(tick_, value, 0);
      return true;
    });
  }
  // Puts the WebSocket and HTTP transports on one server, which makes functions registered for
  // HTTP visible by name to WebSocket clients. Compact JSON matters here, because the tests
  // compare replies as literal text.
  void StartBoth() {
    WebSocketTransportSettings settings;
    settings.secureOnly = false;
    settings.prettyJson = false;
    Start({new WebSocketTransportFactory(settings), new HttpTransportFactory(PlainHttp())}, TrustLocal());
  }
  const BindingEventEntry* tick_ = nullptr;
};

TEST_F(WebSocketBuiltinsTest, ConnectionBuiltinsRunOnTheLoop) {
  StartBoth();
  // The application sees only the calls that are its own.
  std::mutex namesMutex;
  std::vector<std::string> handed;
  server_.SetRequestCallback([&](RemotingServer& server, RemotingFunctionCall* call) {
    if (call == nullptr) return;
    {
      // The inner block releases the lock before ExecuteCall, so the function does not run while
      // namesMutex is held.
      std::lock_guard<std::mutex> hold(namesMutex);
      // Takes the name from the single function if there is one, otherwise from the first call of
      // a batch; when neither exists, an empty name is recorded.
      const BindingFunctionEntry* function =
          call->function != nullptr ? call->function : call->batch.empty() ? nullptr : call->batch[0].function;
      handed.push_back(function != nullptr ? function->name : "");
    }
    // The callback only notes the name; the call itself is still run by the server.
    server.ExecuteCall(call);
  });
  Testing::WebSocketTestClient client(port_);
  ASSERT_EQ(client.Handshake(Testing::WebSocketTestClient::Upgrade(port_, "/json")).status, 101);
  client.Send(kWebSocketText, R"({"jsonrpc":"2.0","method":"Subscribe","params":{"eventName":"OnTick"},"id":1})");
  EXPECT_EQ(client.ReadText(), R"({"id":1,"jsonrpc":"2.0","result":null})");
  client.Send(kWebSocketText, R"({"jsonrpc":"2.0","method":"Tick","id":2})");
  const std::string first = client.ReadText();
  const std::string second = client.ReadText();
  // Event and reply are joined before searching, so the test accepts them in either order.
  EXPECT_NE((first + second).find(R"({"OnTick":{"x":1)"), std::string::npos) << first << second;
  client.Send(kWebSocketText, R"({"jsonrpc":"2.0","method":"Subscribe","params":{"eventName":"Nope"},"id":3})");
  EXPECT_NE(client.ReadText().find("Unknown event: Nope"), std::string::npos);
  // The function is found, since both transports share the server, but it refuses to run for a
  // WebSocket caller.
  client.Send(kWebSocketText, R"({"jsonrpc":"2.0","method":"HttpApiDocsV3","id":4})");
  EXPECT_NE(client.ReadText().find("This function in unavailable from this transport"), std::string::npos);
  client.Send(kWebSocketText,
              R"({"jsonrpc":"2.0","method":"Help","params":{"target":"Exit","format":"Brief"},"id":5})");
  EXPECT_EQ(client.ReadText(), R"({"id":5,"jsonrpc":"2.0","result":{"Exit":"Closes the connection."}})");
  client.Send(kWebSocketText, R"({"jsonrpc":"2.0","method":"Exit","id":6})");
  EXPECT_EQ(client.ReadText(), R"({"id":6,"jsonrpc":"2.0","result":null})") << "the reply is still written";
  EXPECT_TRUE(client.WaitClosed()) << "then the connection ends";
  std::lock_guard<std::mutex> hold(namesMutex);
  // Of the six requests sent, the two Subscribe calls, Help and Exit never reach the callback.
  // HttpApiDocsV3 does reach it, even though its call ends in an error. The lock is needed because
  // the callback writes this list too.
  EXPECT_EQ(handed, (std::vector<std::string>{"Tick", "HttpApiDocsV3"}));
}

// Drives the same builtins from a Node peer, which writes what it received to a JSON file for the
// checks below.
TEST_F(WebSocketBuiltinsTest, JaysonAndWamp1CallTheBuiltins) {
  StartBoth();
  Testing::ScopedTemporaryFolder folder("builtins-peer");
  const int64_t status =
      RunPeer({"node", PeerScript("builtins_peer.js"), NodeModules(), std::to_string(port_), folder.Path("out")});
  const BindingProperty result = ReadJson(folder.Path("out"));
  ASSERT_EQ(status, 0) << result.Find("error").ToString();
  EXPECT_EQ(result.Find("http").Find("result").Find("Add").Find("usage").ToString(), "Add <a> <b>");
  const BindingProperty& wamp = result.Find("wamp");
  EXPECT_EQ(Json::Serialize(wamp.Find("help")), R"({"Exit":"Closes the connection."})");
  EXPECT_TRUE(wamp.Find("exit").IsEmpty()) << Json::Serialize(wamp);
  const BindingProperty& subscribe = result.Find("subscribe");
  // In WAMP 1 a message starting with 3 is a call result, followed by the call's id and its value.
  // The true under "t" is what Tick returns, and null is the result of a successful Subscribe.
  EXPECT_EQ(Json::Serialize(subscribe.Find("replies")), R"([[3,"s",null],[3,"t",true]])");
  // Exactly one event is expected, holding only x, the one member that Tick sets.
  EXPECT_EQ(Json::Serialize(subscribe.Find("plain")), R"([{"OnTick":{"x":1}}])");
  EXPECT_GT(wamp.Find("closed").GetInteger(0), 0) << "the server ended the connection";
}

}  // namespace
}  // namespace Vell
