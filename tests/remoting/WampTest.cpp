/*
 * Sends WAMP messages as JSON text through a transport and compares the replies character by
 * character. A call is an array of type 2, call id, procedure and arguments; a result comes back
 * as type 3 and an error as type 4 with the same id. The last test builds its own server and
 * transport, because it needs security options other than the fixture's.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/remoting/ProtocolHarness.h"

namespace Vell {
namespace {

using WampTest = Testing::ProtocolTest;

// A call id that is not a string can't be echoed, so its error carries "". Names are matched with
// their case, and null counts as a missing argument.
TEST_F(WampTest, CallsAnswerWithResultsOrCallErrors) {
  const struct {
    const char* message;
    const char* reply;
  } cases[] = {
      {R"([2,"c1","Add",1,2])", R"([3,"c1",3])"},
      {R"([2,"c2","Fail"])", R"([4,"c2","InternalError","Broken",0])"},
      {R"([2,"c3","other:Echo","x"])", R"([4,"c3","MethodNotFound","Unknown function: other:Echo",0])"},
      {R"([2,"c4","add",1,2])", R"([4,"c4","MethodNotFound","Unknown function: add",0])"},
      {R"([2,7,"Add",1,2])", R"([4,"","InvalidRequest","Invalid WAMP call ID.",0])"},
      {R"([2,"c5",7])", R"([4,"c5","InvalidRequest","Invalid WAMP call procedure URI.",0])"},
      {R"([2,"c6","Add",1,2,3])", R"([4,"c6","InvalidParams","Too many parameters specified for 'Add'.",0])"},
      {R"([2,"c7","Add",1,null])", R"([4,"c7","InvalidParams","Argument 'b' for 'Add' is required.",0])"},
      {R"([2,"c8","GET /items/abc","x"])", R"([3,"c8","abc+x"])"},
      {R"([2,"c9","/items/a%2Fb","x"])", R"([3,"c9","a/b+x"])"},
      {R"([2,"c10","POST /items/abc","x"])", R"([4,"c10","MethodNotFound","Unknown function: POST /items/abc",0])"},
      // An empty call id makes a plain reply of the bare result.
      {R"([2,"","Add",1,2])", "3"},
      // Messages other than CALL get the empty reply.
      {R"([1,7,"x"])", ""},
      {R"([5,"NoSuchEvent"])", ""},
      {R"([7,"x",1])", ""},
      {R"([3,"c1",3])", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Send(c.message), c.reply) << c.message;
}

TEST_F(WampTest, PrefixesShortenProcedureNames) {
  EXPECT_EQ(Send(R"([2,"c1","api:Echo","x"])"), R"([4,"c1","MethodNotFound","Unknown function: api:Echo",0])");
  EXPECT_EQ(Send(R"([1,"api","http://example.invalid/api#"])"), "");
  // The same kind of call failed before the prefix was announced, so the mapping is what makes it
  // reach Echo.
  EXPECT_EQ(Send(R"([2,"c2","api:Echo","x"])"), R"([3,"c2","x"])");
  EXPECT_EQ(transport_.GetWampPrefixes().at("api"), "http://example.invalid/api#");
  EXPECT_EQ(transport_.ResolveWampUri("a:b:c"), "a:b:c");  // the candidate prefix is a:b
  EXPECT_EQ(transport_.ResolveWampUri("Echo"), "Echo");
}

TEST_F(WampTest, TypesOutsideZeroToEightAreConsoleLines) {
  for (const char* message : {"[9,1]", "[-1,1]", "[2.0,\"c\",\"Add\",1,2]", "[\"2\"]"}) {
    // Comparing rfind from position 0 with 0 tests only the start of the reply, as the rest quotes
    // the message.
    EXPECT_EQ(Send(message).rfind(R"({"error":"Expected identifier near: )", 0), 0u) << message;
  }
}

// A grant covers names below it by whole dotted parts: "a.b" covers "a.b.c", but "a.bc" does not.
// In the last case "a" would cover it too, yet the missing privilege is what gets reported.
TEST_F(WampTest, CallersWithoutTheGrantsGetUnauthorized) {
  RemotingServer server;
  RemotingSecurityOptions options;
  options.defaultAuthorizations = {{"a.b.c"}};
  options.defaultMinimumPrivilege = kPrivilegeUser;
  server.SetSecurityOptions(options);
  RegisterFunctions(server);
  Testing::LineTransport transport;
  transport.Initialize(true, false, "Line", 1, 7, "", nullptr, &server);
  auto send = [&](uint8_t privilege, std::vector<std::string> grants) {
    transport.HandleMessage(R"([2,"c1","Add",1,2])", privilege, grants, kFormatJson, new RemotingTransportRequest,
                            0, 7);
    while (RemotingFunctionCall* call = transport.PopRequest()) Testing::Complete(server, transport, call);
    // Calls that were queued have been completed in the loop above, on this thread, so the outbox
    // already holds the reply.
    return transport.TakeOutbox();
  };
  EXPECT_EQ(send(kPrivilegeUser, {"a.b"}), "[3,\"c1\",3]\n");
  EXPECT_EQ(send(kPrivilegeUser, {"a.bc"}),
            "[4,\"c1\",\"Unauthorized\",\"You aren't authorized to call this function\",0]\n");
  EXPECT_EQ(send(kPrivilegeNone, {"a"}),
            "[4,\"c1\",\"Unauthorized\",\"You don't have sufficient privilege to call this function\",0]\n");
}

}  // namespace
}  // namespace Vell
