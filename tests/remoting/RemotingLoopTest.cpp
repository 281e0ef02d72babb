/*
 * Runs a real server on a loopback port and talks to it through sockets, from clients in this
 * process and from Python and node child processes. A test sets its options, callbacks and
 * factories, starts the server, reads back the port and compares the lines that return. A call
 * runs only when the request callback passes it to ExecuteCall, so tests decide when and on which
 * thread that happens by installing their own callback. Callbacks may run while the test body
 * does, which is why what they share is usually atomic or held under a mutex.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/ByteOrder.h"
#include "binding/Json.h"
#include "logging/Log.h"
#include "tests/support/LogLines.h"
#include "tests/remoting/ProtocolHarness.h"
#include "tests/remoting/TestClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryFolder.h"

namespace Vell {
namespace {

using Testing::LineTransport;
using Testing::TestClient;
using Testing::TestTransportFactory;

// Hashes a password as the salt's length, a colon and the password backwards: enough to
// tell right from wrong and to show that the salt and the provider are asked.
class TestCryptoProvider : public RemotingCryptoProvider {
 public:
  bool VerifyPublicKey(const RemotingUser&, const void*) override { return false; }
  std::string HashPassword(const RemotingUser& user, const char* password, const std::string&, uint32_t) override {
    // With a three-byte salt, "secret" becomes "3:terces". The digest name and the last number are
    // ignored.
    const std::string text(password);
    return std::to_string(user.salt.size()) + ":" + std::string(text.rbegin(), text.rend());
  }
};

// Runs a peer script to its end and expects exit status 0. What the peer saw comes back through
// the output file named in its arguments, which the caller reads with ReadJson.
std::string RunPeer(const std::vector<std::string>& arguments) {
  Testing::ChildProcess peer;
  EXPECT_EQ(peer.Start(arguments), 0);
  EXPECT_TRUE(peer.WaitFor(30000));
  EXPECT_EQ(peer.ExitStatus(), 0);
  return "";
}

BindingProperty ReadJson(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  BindingResult parsed = Json::Parse(text.str());
  EXPECT_TRUE(parsed.Succeeded()) << text.str();
  // The parse result is also a BindingProperty; the cast selects that part, so the value is moved
  // out and the status is left behind.
  return std::move(static_cast<BindingProperty&>(parsed));
}

class RemotingLoopTest : public ::testing::Test {
 protected:
  RemotingLoopTest() { Testing::ProtocolTest::RegisterFunctions(server_); }
  // Runs even when a failed ASSERT leaves a test early, so the server is stopped whichever way the
  // body ends.
  ~RemotingLoopTest() override { server_.Stop(); }

  // Starts the server with default security options (everyone may call everything) and
  // a request callback that runs each call at once.
  void StartServer(RemotingTransportFactory* factory = Testing::NewLineFactory(), bool withOptions = true) {
    if (withOptions) server_.SetSecurityOptions(RemotingSecurityOptions());
    server_.AddTransportFactory(factory);
    // Port 0 lets the system pick a free port, so it has to be read back afterwards. A failing
    // ASSERT here returns from this helper only; the test that called it goes on.
    ASSERT_TRUE(server_.Start("127.0.0.1", 0, RemotingApiInfo()));
    // The bound address keeps the port in network byte order. On a little-endian machine port
    // 8080, 0x1F90, reads as 0x901F until it is swapped.
    port_ = ByteOrder::Swap16(server_.GetBoundAddress().portNetworkOrder);
    server_.SetRequestCallback([](RemotingServer& server, RemotingFunctionCall* call) {
      // A null call tells the callback that it is being replaced or that the server stops; there
      // is nothing to execute then.
      if (call != nullptr) server.ExecuteCall(call);
    });
  }

  static std::string PeerScript(const char* name) { return std::string(VELL_REMOTING_PEERS) + "/" + name; }

  RemotingServer server_;
  uint16_t port_ = 0;
};

TEST_F(RemotingLoopTest, CallsWithoutACallbackAreAnsweredAsUnhandled) {
  Testing::LogLines log;
  server_.SetSecurityOptions(RemotingSecurityOptions());
  server_.AddTransportFactory(Testing::NewLineFactory());
  // Started by hand because StartServer would install a request callback, and this test needs the
  // time before there is one.
  ASSERT_TRUE(server_.Start("127.0.0.1", 0, RemotingApiInfo()));
  TestClient client(ByteOrder::Swap16(server_.GetBoundAddress().portNetworkOrder));
  client.Send("Add 1 2\n");
  EXPECT_EQ(client.ReadLine(), "{\"error\":\"No handler for this request\"}\n");
  EXPECT_TRUE(log.Contains("RemotingServer: Dropping request because no request callback has been installed yet."));

  // Replacing a callback and stopping each hand the old one a null call.
  int nullCalls = 0;
  server_.SetRequestCallback([&](RemotingServer& server, RemotingFunctionCall* call) {
    if (call == nullptr) {
      ++nullCalls;
      return;
    }
    server.ExecuteCall(call);
  });
  client.Send("Add 1 2\n");
  EXPECT_EQ(client.ReadLine(), "3\n");
  // Replacing the counting callback hands it its null call, which makes one. This replacement
  // ignores its own null call, so the count stays at one when it is replaced in turn.
  server_.SetRequestCallback([](RemotingServer&, RemotingFunctionCall*) {});
  EXPECT_EQ(nullCalls, 1);
  // The comparison adds 1 for a null call and 0 for a real one, so Stop brings the count to two.
  server_.SetRequestCallback([&](RemotingServer&, RemotingFunctionCall* call) { nullCalls += call == nullptr; });
  server_.Stop();
  EXPECT_EQ(nullCalls, 2);
  EXPECT_FALSE(server_.IsRunning());
}

TEST_F(RemotingLoopTest, WithoutSecurityOptionsNoCallReachesAHandler) {
  std::atomic<int> ran{0};
  // The handler counts its runs, so the test can tell a refused call from one that ran and was
  // then answered with an error.
  server_.RegisterFunction<int32_t()>("Count", [&] { return ++ran; });
  StartServer(Testing::NewLineFactory(), false);
  TestClient client(port_);
  // Three lines go out but only two replies come back, because the login line is not answered.
  // Each refusal takes the form of its request: a plain line gets an error object, and the array
  // message gets an array that repeats its id "c1".
  client.Send("#auth anyone secret\nCount\n[2,\"c1\",\"Count\"]\n");
  EXPECT_EQ(client.ReadLine(), "{\"error\":\"You aren't authorized to call this function\"}\n");
  EXPECT_EQ(client.ReadLine(), "[4,\"c1\",\"Unauthorized\",\"You aren't authorized to call this function\",0]\n");
  client.Send("{\"jsonrpc\":\"2.0\",\"method\":\"Count\",\"id\":1}\n");
  EXPECT_NE(client.ReadLine().find("-32000"), std::string::npos);
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(RemotingLoopTest, PasswordsAreCheckedThroughTheProviderAndGrantPrivileges) {
  TestCryptoProvider provider;
  RemotingSecurityOptions options;
  options.cryptoProvider = &provider;
  options.digestName = "sha256";
  // The minimum makes a login necessary: a connection that hasn't authenticated falls below it,
  // which is what the refused cases rely on.
  options.defaultMinimumPrivilege = kPrivilegeUser;
  RemotingUser user;
  user.salt = {1, 2, 3};
  user.passwordEnabled = true;
  user.privilege = kPrivilegeUser;
  // The salt must be set before this call, since its length is part of the hash; here the stored
  // value is "3:terces".
  user.passwordHash = provider.HashPassword(user, "secret", "sha256", 1);
  options.users["vell"] = user;
  RemotingUser blank;  // an empty stored hash never matches, not even an empty password
  blank.salt = {1};
  blank.passwordEnabled = true;
  blank.privilege = kPrivilegeAdmin;
  options.users["blank"] = blank;
  RemotingUser unsalted = user;
  // This user keeps a valid password and hash but has no salt, which alone must be enough to
  // refuse the login.
  unsalted.salt.clear();
  options.users["unsalted"] = unsalted;
  server_.SetSecurityOptions(options);
  StartServer(Testing::NewLineFactory(), false);

  EXPECT_EQ(server_.HashUserPassword("vell", "secret"), user.passwordHash);
  // An empty password, an unknown user and a user without a salt all give an empty hash, the same
  // value as a user's hash that was never set. The "blank" user shows that such a value must not
  // count as a match.
  EXPECT_EQ(server_.HashUserPassword("vell", ""), "");
  EXPECT_EQ(server_.HashUserPassword("nobody", "secret"), "");
  EXPECT_EQ(server_.HashUserPassword("unsalted", "secret"), "");

  // A failed login gets no reply of its own. It shows only in the next call, which is refused for
  // lack of privilege.
  const std::string refused = "{\"error\":\"You don't have sufficient privilege to call this function\"}\n";
  const struct {
    const char* login;
    std::string reply;
  } cases[] = {
      {"#auth vell secret\n", "3\n"},
      {"#auth vell wrong\n", refused},
      {"#auth unsalted secret\n", refused},
      {"#auth blank \n", refused},
      {"#auth blank x\n", refused},
      {"", refused},
  };
  for (const auto& c : cases) {
    // Each case has a connection of its own, so a successful login can't carry over to the next
    // one.
    TestClient client(port_);
    client.Send(std::string(c.login) + "Add 1 2\n");
    EXPECT_EQ(client.ReadLine(), c.reply) << c.login;
  }
}

TEST_F(RemotingLoopTest, TrustedLocalPeersAreAdministratorsWithTheLocalGrant) {
  RemotingSecurityOptions options;
  options.trustLocalPeers = true;
  options.localGrant = "local";
  // The highest bar a function can default to here, yet no user and no password provider are
  // configured. The call can pass only because the peer is local.
  options.defaultMinimumPrivilege = kPrivilegeAdmin;
  // The grant "local" has to cover the longer name "local.tools"; if names had to be equal, Add
  // would be refused.
  options.defaultAuthorizations = {{"local.tools"}};
  server_.SetSecurityOptions(options);
  StartServer(Testing::NewLineFactory(), false);
  TestClient client(port_);
  client.Send("#auth whoever whatever\nAdd 1 2\n");
  EXPECT_EQ(client.ReadLine(), "3\n");
}

TEST_F(RemotingLoopTest, FunctionsRegisteredBeforeTheOptionsTakeTheirDefaults) {
  // Registered in the constructor, before any options: the defaults apply when called.
  RemotingSecurityOptions options;
  options.defaultAuthorizations = {{"x"}};
  server_.SetSecurityOptions(options);
  const RemotingFunctionEntry* before = server_.FindFunctionEntry(server_.FindFunction("Add"));
  // Add was registered before these options and holds no copy of the defaults, so they must be
  // looked up when it is called. Later takes its copy on registration.
  EXPECT_EQ(before->securityDefaultsCopied, 0);
  server_.RegisterFunction<int32_t()>("Later", [] { return 1; });
  const RemotingFunctionEntry* after = server_.FindFunctionEntry(server_.FindFunction("Later"));
  EXPECT_EQ(after->authorization, options.defaultAuthorizations);
  StartServer(Testing::NewLineFactory(), false);
  TestClient client(port_);
  // The two functions reach the defaults by different ways, and the same refusal for both shows
  // that neither way skips the check. This connection holds no grant for "x".
  client.Send("Add 1 2\nLater\n");
  EXPECT_EQ(client.ReadLine(), "{\"error\":\"You aren't authorized to call this function\"}\n");
  EXPECT_EQ(client.ReadLine(), "{\"error\":\"You aren't authorized to call this function\"}\n");
}

TEST_F(RemotingLoopTest, ConnectionsThatNameNoProtocolAreClosed) {
  Testing::LogLines log;
  server_.SetIdentifyTimeout(200000000);
  server_.SetIdleTimeout(0);  // never: the identification limit applies all the same
  // Lines only: bytes without a line end are not recognised yet.
  StartServer(new TestTransportFactory<LineTransport>(50, [](const uint8_t* bytes, uint32_t count) {
    // std::find returns the end of the range when there is no line end, so the factory claims the
    // connection only after a whole line has begun to show.
    return std::find(bytes, bytes + count, '\n') != bytes + count;
  }));
  // This client sends nothing, so only the time limit can close its connection.
  TestClient silent(port_);
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_TRUE(log.Contains("it named no protocol in time"));
  // The default limit is put back for the junk peer, whose connection should end because of what
  // it sends and not because time ran out.
  server_.SetIdentifyTimeout(RemotingServer::kDefaultIdentifyTimeout);

  Testing::ScopedTemporaryFolder folder("remoting-junk");
  RunPeer({"/usr/bin/python3", PeerScript("socket_peer.py"), "junk", std::to_string(port_), folder.Path("out")});
  const BindingProperty result = ReadJson(folder.Path("out"));
  // The connection must survive 4095 unrecognised bytes and still be closed before the peer is
  // done, so detection gives up on an amount of data as well as on time.
  EXPECT_TRUE(result.Find("open_after_4095").GetBool(false));
  EXPECT_TRUE(result.Find("closed").GetBool(false));
  // The log shows the first sixteen bytes in groups of four, which helps to recognise what a stray
  // peer was speaking.
  EXPECT_TRUE(log.Contains(", data begins with 0x80818283 84858687 88898a8b 8c8d8e8f"));
  EXPECT_TRUE(log.Contains("RemotingServer: Closing socket due to previous error."));
}

TEST_F(RemotingLoopTest, ARefusingFactoryClosesTheConnectionAtOnce) {
  Testing::LogLines log;
  struct Refusing : TestTransportFactory<LineTransport> {
    // Recognises any bytes at priority 90, so it is asked before the ordinary line factory at 10.
    Refusing() : TestTransportFactory(90, [](const uint8_t*, uint32_t) { return true; }) {}
    RemotingTransport* CreateTransport(uint32_t, uint32_t id, const std::string&, RemotingTransport* outer,
                                       RemotingServer& server) override {
      // Called for the message it logs; the refusal itself is the null transport returned below.
      AcceptsConnection(server, id, outer, true, false, "RemotingServer: Refusing test connection.");
      return nullptr;
    }
  };
  server_.AddTransportFactory(Testing::NewLineFactory(10));  // never asked: the refusal ends detection
  StartServer(new Refusing);
  TestClient client(port_);
  client.Send("Add 1 2\n");
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(log.Contains("RemotingServer: Refusing test connection."));
}

TEST_F(RemotingLoopTest, FactoriesAreAskedByPriorityNewestFirstAmongEquals) {
  auto* older = new TestTransportFactory<LineTransport>(50, [](const uint8_t*, uint32_t) { return true; });
  auto* newer = new TestTransportFactory<LineTransport>(50, [](const uint8_t*, uint32_t) { return true; });
  // Claims only data that starts with 'E'. "Echo x" therefore goes to this factory at priority 60,
  // while "Add 1 2" is passed on to the two at 50.
  auto* higher = new TestTransportFactory<LineTransport>(60, [](const uint8_t* bytes, uint32_t) { return bytes[0] == 'E'; });
  server_.AddTransportFactory(older);
  server_.AddTransportFactory(higher);
  // StartServer adds this factory last, which makes it the newest of the two equals.
  StartServer(newer);
  TestClient first(port_);
  first.Send("Add 1 2\n");
  EXPECT_EQ(first.ReadLine(), "3\n");
  TestClient second(port_);
  second.Send("Echo x\n");
  EXPECT_EQ(second.ReadLine(), "\"x\"\n");
  // One transport each for the newer and the higher factory and none for the older: with equal
  // priorities the first to recognise the data wins, and the newer is asked first.
  EXPECT_EQ(newer->made.load(), 1);
  EXPECT_EQ(higher->made.load(), 1);
  EXPECT_EQ(older->made.load(), 0);
}

TEST_F(RemotingLoopTest, IdleConnectionsCloseUnlessACallIsInFlight) {
  server_.SetIdleTimeout(200000000);
  StartServer();
  std::mutex held;
  std::vector<RemotingFunctionCall*> calls;
  // Keeps the call instead of executing it, so the connection has a request in flight for as long
  // as the test wants.
  server_.SetRequestCallback([&](RemotingServer&, RemotingFunctionCall* call) {
    std::lock_guard<std::mutex> hold(held);
    if (call != nullptr) calls.push_back(call);
  });
  TestClient client(port_);
  client.Send("Add 1 2\n");
  // This wait has to outlast the idle limit set above, or a connection that stays open would prove
  // nothing.
  EXPECT_FALSE(client.WaitClosed(700));  // the call is still with the application
  {
    std::lock_guard<std::mutex> hold(held);
    ASSERT_EQ(calls.size(), 1u);
    // A call may be finished from a thread other than the one its callback ran on; here it is the
    // test's own.
    server_.ExecuteCall(calls[0]);
    calls.clear();
  }
  EXPECT_EQ(client.ReadLine(), "3\n");
  // With the reply sent nothing is in flight any more, so the idle limit applies again.
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(RemotingLoopTest, PythonPeersFillTheCapTrickleAndHalfClose) {
  TestCryptoProvider provider;
  RemotingSecurityOptions options;
  options.cryptoProvider = &provider;
  options.digestName = "sha256";
  RemotingUser user;
  user.salt = {1};
  user.passwordEnabled = true;
  user.passwordHash = provider.HashPassword(user, "secret", "sha256", 1);
  // No minimum privilege is set, so calls are answered without a login too. Logging in matters
  // here for which connection gives way at the cap.
  options.users["vell"] = user;
  server_.SetSecurityOptions(options);
  StartServer(Testing::NewLineFactory(), false);
  Testing::ScopedTemporaryFolder folder("remoting-peers");
  const std::string python = "/usr/bin/python3";
  const std::string port = std::to_string(port_);

  // At the cap, the connection that never authenticated gives way to a new one; once
  // all have authenticated, a new one waits in the backlog until one ends.
  RunPeer({python, PeerScript("socket_peer.py"), "cap", port, folder.Path("cap"), "62"});
  BindingProperty result = ReadJson(folder.Path("cap"));
  EXPECT_EQ(result.Find("answered").GetInteger(0), 62);
  // "early" is the answer a newcomer gets while an unauthenticated connection can make room. The
  // empty "backlog" is the same attempt once nobody gives way, and "late" is its answer after a
  // place has come free.
  EXPECT_EQ(*result.Find("early").GetString(nullptr), "4\n");
  EXPECT_TRUE(result.Find("gave_way").GetBool(false));
  EXPECT_EQ(*result.Find("backlog").GetString(nullptr), "");
  EXPECT_EQ(*result.Find("late").GetString(nullptr), "6\n");

  RunPeer({python, PeerScript("socket_peer.py"), "trickle", port, folder.Path("trickle")});
  EXPECT_EQ(*ReadJson(folder.Path("trickle")).Find("reply").GetString(nullptr), "\"slow\"\n");

  // The peer ended its input while its call ran: the reply still comes, then the end.
  std::vector<std::thread> late;
  std::mutex lateMutex;
  server_.SetRequestCallback([&](RemotingServer& server, RemotingFunctionCall* call) {
    if (call == nullptr) return;
    std::lock_guard<std::mutex> hold(lateMutex);
    // The callback returns at once and leaves the call to a new thread, so the server can notice
    // the end of the peer's input while the call is pending.
    late.emplace_back([&server, call] {
      // The delay gives the peer time to end its input first; an immediate reply would not test
      // the half-closed state.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      server.ExecuteCall(call);
    });
  });
  RunPeer({python, PeerScript("socket_peer.py"), "halfclose", port, folder.Path("half")});
  {
    std::lock_guard<std::mutex> hold(lateMutex);
    // Each thread must be joined before the vector goes, since destroying a joinable std::thread
    // ends the process. Joining under the mutex can't deadlock, because the threads themselves
    // never take it.
    for (std::thread& thread : late) thread.join();
  }
  result = ReadJson(folder.Path("half"));
  EXPECT_EQ(*result.Find("received").GetString(nullptr), "3\n");
  EXPECT_TRUE(result.Find("closed").GetBool(false));
}

// The entries of a batch take the loop one at a time: others are served in between.
TEST_F(RemotingLoopTest, ABatchNeverHoldsTheLoopForMoreThanOneEntry) {
  // Runs on the loop, as the builtins do, and takes a while.
  std::atomic<int> dawdled{0};
  server_.RegisterFunction<int32_t()>("Dawdle", [&dawdled] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Returns the running count, so the entry with id 399 must answer 400 if the batch ran
    // completely and in order.
    return ++dawdled;
  }).Entry()->runsOnLoop = 1;
  StartServer();
  std::string batch;
  for (int i = 0; i < 400; ++i) {
    // The first entry opens the array and the others start with a comma; the closing bracket is
    // added when the batch is sent.
    batch += (i == 0 ? "[" : ",") + std::string(R"({"jsonrpc":"2.0","method":"Dawdle","id":)") + std::to_string(i) + "}";
  }
  TestClient batcher(port_);
  batcher.Send(batch + "]\n");
  // Waits until the batch has really begun. Otherwise the second client might be served before it,
  // and the test would pass without showing anything.
  for (int i = 0; i < 10000 && dawdled.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(dawdled.load(), 0);
  TestClient other(port_);
  other.Send("Add 1 2\n");
  EXPECT_EQ(other.ReadLine(), "3\n");
  // At 2 ms or more for each entry the whole batch takes at least 800 ms, which leaves ample room
  // for one short call in between.
  EXPECT_LT(dawdled.load(), 400) << "answered only once the whole batch had run";
  const std::string reply = batcher.ReadLine();
  BindingResult replies = Json::Parse(reply);
  ASSERT_EQ(replies.Size(), 400u) << reply.substr(0, 200);
  EXPECT_EQ(replies.At(399).Find("result").GetInteger(0), 400);
}

TEST_F(RemotingLoopTest, EventsReachTheirTargetsAndStopWithTheLoop) {
  const BindingEventEntry* ping =
      server_.RegisterEvent("OnPing", BindingRegistry::TypeEntryOf<Testing::Point>(server_)).Entry();
  BindingProperty early;
  early["x"] = 1;
  // There is no loop yet to deliver this, so the call must simply return.
  server_.FireEventValue(ping, early, 0);  // before the first start: ignored
  std::mutex mutex;
  std::vector<RemotingSubscriptionChange> changes;
  server_.SetSubscriptionCallback([&](RemotingServer&, const RemotingSubscriptionChange& change) {
    std::lock_guard<std::mutex> hold(mutex);
    changes.push_back(change);
  });
  StartServer();
  TestClient one(port_);
  TestClient two(port_);
  one.Send("[5,\"OnPing\"]\n");
  // A subscription is confirmed by an empty line. Reading it before going on makes sure that the
  // subscription is in place, and that this client's change is recorded before the other's.
  EXPECT_EQ(one.ReadLine(), "\n");
  two.Send("[5,\"OnPing\"]\n");
  EXPECT_EQ(two.ReadLine(), "\n");
  uint32_t firstId = 0;
  {
    std::lock_guard<std::mutex> hold(mutex);
    // Both confirmations have been read, so the callback must have run before each reply was sent;
    // there is no further waiting here.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_TRUE(changes[0].subscribed);
    EXPECT_EQ(changes[0].eventName, "OnPing");
    firstId = changes[0].connectionId;
  }
  BindingProperty value;
  value["x"] = 7;
  // A connection id limits the event to that connection, while 0 below reaches every subscriber.
  server_.FireEventValue(ping, value, firstId);
  EXPECT_EQ(one.ReadLine(), "[8,\"OnPing\",{\"x\":7}]\n");
  value["x"] = 8;
  server_.FireEventValue(ping, value, 0);
  EXPECT_EQ(one.ReadLine(), "[8,\"OnPing\",{\"x\":8}]\n");
  EXPECT_EQ(two.ReadLine(), "[8,\"OnPing\",{\"x\":8}]\n");  // the targeted one never came

  two.Send("[6,\"OnPing\"]\n");
  EXPECT_EQ(two.ReadLine(), "\n");
  {
    std::lock_guard<std::mutex> hold(mutex);
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_FALSE(changes[2].subscribed);
  }

  // Once the loop has ended, emitters are refused rather than blocked on a full queue.
  server_.Shutdown(true);
  // Far more events than are ever read: if emitters waited for room in the queue, this loop would
  // hang.
  for (int i = 0; i < 3000; ++i) server_.FireEventValue(ping, value, 0);
}

// Callbacks and factories that wait for another thread installing a callback or a
// factory: the installs take the server's locks, so they deadlock unless the server
// calls out without them.
TEST_F(RemotingLoopTest, CallbacksAndFactoriesRunOutsideTheServersLocks) {
  server_.RegisterEvent("OnPing", BindingRegistry::TypeEntryOf<Testing::Point>(server_));
  std::vector<std::thread> installers;
  // Starts `install` on a thread of its own and waits for it for long enough that only a
  // lock held around the calling code can make it miss.
  auto installedMeanwhile = [&installers](std::function<void()> install) {
    // Shared between the helper and the thread: if the wait below times out, the helper returns
    // while the thread may still be about to set the value.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    installers.emplace_back([install, done] {
      install();
      done->set_value();
    });
    // A timeout gives false instead of hanging, so a lock held around the caller shows up as a
    // failed expectation.
    return finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  };
  std::mutex mutex;
  std::vector<std::string> seen;  // what the first request callback received, in order
  std::atomic<bool> factoryAnswered{false};
  std::atomic<bool> requestAnswered{false};
  std::atomic<bool> subscriptionAnswered{false};
  server_.SetSubscriptionCallback([&](RemotingServer& server, const RemotingSubscriptionChange&) {
    // The callback is replaced by an empty one while it is still running.
    subscriptionAnswered = installedMeanwhile([&server] { server.SetSubscriptionCallback({}); });
  });
  StartServer(new TestTransportFactory<LineTransport>(50, [&](const uint8_t*, uint32_t) {
    // Only the first detection tries the install; once there is an installer, the factory just
    // accepts.
    if (installers.empty()) {
      factoryAnswered = installedMeanwhile([this] { server_.AddTransportFactory(Testing::NewLineFactory(10)); });
    }
    return true;
  }));
  server_.SetRequestCallback([&](RemotingServer& server, RemotingFunctionCall* call) {
    {
      std::lock_guard<std::mutex> hold(mutex);
      seen.push_back(call == nullptr ? "null" : "call");
    }
    if (call == nullptr) return;
    // The callback waits here for its own replacement. Installing must therefore return without
    // waiting for the old callback to finish, or the two would wait for each other.
    requestAnswered = installedMeanwhile([&server] {
      server.SetRequestCallback([](RemotingServer& same, RemotingFunctionCall* next) {
        if (next != nullptr) same.ExecuteCall(next);
      });
    });
    // Although already replaced, the callback still owns up to the call it was given; without this
    // line the client would never read "3".
    server.ExecuteCall(call);
  });

  TestClient client(port_);
  client.Send("Add 1 2\n");
  EXPECT_EQ(client.ReadLine(), "3\n");
  EXPECT_TRUE(factoryAnswered);
  EXPECT_TRUE(requestAnswered);
  client.Send("Add 2 2\n");  // reaches the callback installed meanwhile
  EXPECT_EQ(client.ReadLine(), "4\n");
  {
    // The replaced callback heard of its replacement only after its call.
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"call", "null"}));
  }

  client.Send("[5,\"OnPing\"]\n");
  EXPECT_EQ(client.ReadLine(), "\n");
  EXPECT_TRUE(subscriptionAnswered);
  // Joined before the vector is destroyed, which would end the process if a thread were still
  // joinable.
  for (std::thread& installer : installers) installer.join();
}

TEST_F(RemotingLoopTest, SubscriptionsPassTheChecksOfACall) {
  const BindingEventEntry* ping =
      server_.RegisterEvent("OnPing", BindingRegistry::TypeEntryOf<Testing::Point>(server_)).Entry();
  std::atomic<int> changes{0};
  server_.SetSubscriptionCallback([&](RemotingServer&, const RemotingSubscriptionChange&) { ++changes; });
  RemotingSecurityOptions options;
  // No user holds "events", so each default check refuses. The event is given no requirement of
  // its own and must take this one.
  options.defaultAuthorizations = {{"events"}};
  server_.SetSecurityOptions(options);
  StartServer(Testing::NewLineFactory(), false);
  TestClient client(port_);
  client.Send("[5,\"OnPing\"]\n");
  EXPECT_EQ(client.ReadLine(), "{\"error\":\"You aren't authorized to call this function\"}\n");
  server_.FireEventValue(ping, BindingProperty(), 0);
  // An empty read means that nothing arrived during the wait: the refused connection was not added
  // as a subscriber.
  EXPECT_EQ(client.ReadLine(300), "");
  EXPECT_EQ(changes.load(), 0);
}

TEST_F(RemotingLoopTest, PeersThatNeverCloseTheirEndAreLetGo) {
  Testing::LogLines log;
  // The log's channels and level are shared by the whole process, so they are saved here and put
  // back at the end. In between they are opened up to let the closing message through.
  const uint64_t muted = Log::GetMutedChannels();
  const int level = Log::GetLevel();
  Log::SetMutedChannels(0);
  Log::SetLevel(Log::OKAY);
  server_.SetIdleTimeout(100000000);
  server_.SetIdentifyTimeout(300000000);  // also how long a closing peer is waited for
  StartServer();
  TestClient client(port_);
  client.Send("Add 1 2\n");
  EXPECT_EQ(client.ReadLine(), "3\n");
  EXPECT_TRUE(client.WaitClosed());  // the server's end; this one stays open
  bool closed = false;
  // The message comes only after the server has given up waiting for the peer, so it is polled
  // for, at most 300 times 10 ms, or about three seconds.
  for (int i = 0; i < 300 && !closed; ++i) {
    closed = log.Contains("RemotingServer: Closing connection from 127.0.0.1:");
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(closed);
  Log::SetMutedChannels(muted);
  Log::SetLevel(level);
}

TEST_F(RemotingLoopTest, StartListensOnLoopbackAddressesOnly) {
  Testing::LogLines log;
  EXPECT_FALSE(server_.Start("0.0.0.0", 0, RemotingApiInfo()));
  EXPECT_TRUE(log.Contains("only loopback addresses are served"));
  // The .invalid domain is reserved and never resolves, so this lookup fails whatever network the
  // test runs on.
  EXPECT_FALSE(server_.Start("no-such-host.invalid", 0, RemotingApiInfo()));
  EXPECT_TRUE(log.Contains("to an ipv4 address. getaddrinfo returned:"));
  EXPECT_TRUE(server_.Start("127.0.0.2", 0, RemotingApiInfo()));
}

TEST_F(RemotingLoopTest, JaysonTcpClientCallsBatchesAndNotifies) {
  std::atomic<int> quiet{0};
  server_.RegisterFunction<std::string(const std::string&)>("Note", [&](const std::string&) {
    ++quiet;
    return std::string();
  }).Argument("text", "");
  StartServer();
  const char* peers = std::getenv("VELL_NPM_PEERS");
  // The environment variable takes precedence over the folder fixed at build time.
  const std::string modules = std::string(peers != nullptr ? peers : VELL_NPM_PEERS_DEFAULT) + "/node_modules";
  Testing::ScopedTemporaryFolder folder("remoting-jayson");
  RunPeer({"node", PeerScript("jayson_client.js"), modules, std::to_string(port_), folder.Path("out")});
  const BindingProperty result = ReadJson(folder.Path("out"));
  EXPECT_EQ(result.Find("single").Find("result").GetInteger(0), 3);
  EXPECT_EQ(result.Find("named").Find("result").GetInteger(0), 42);
  // JSON-RPC's own code for a method that doesn't exist.
  EXPECT_EQ(result.Find("unknown").Find("error").Find("code").GetInteger(0), -32601);
  const BindingProperty& batch = result.Find("batch");
  ASSERT_EQ(batch.Size(), 2u) << Json::Serialize(result);
  EXPECT_EQ(*batch.At(0).Find("result").GetString(nullptr), "first");
  EXPECT_EQ(*batch.At(1).Find("id").GetString(nullptr), "b3");
  EXPECT_EQ(*result.Find("notification").GetString(nullptr), "sent");
  // A notification has no reply to wait for, so the handler's counter is the only sign that it
  // arrived. It is polled for up to about two seconds.
  for (int i = 0; i < 200 && quiet.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(quiet.load(), 1);
}

}  // namespace
}  // namespace Vell
