/*
 * Checks JSON-RPC 2.0 handling by sending whole messages through the harness and comparing replies
 * as text, which also fixes the order of the members. Single requests, batches, limits and
 * authorization are covered, as are requests written in YAML and MessagePack. Two tests work on
 * call objects directly: they take one from the thread's cache, fill it, release it and look at
 * what is left. The authorization test builds its own server, because its security options must
 * differ from the fixture's.
 */
#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <string>
#include <vector>

#include "binding/Json.h"
#include "binding/MessagePack.h"
#include "binding/Yaml.h"
#include "remoting/RemotingFunctionCall.h"
#include "tests/remoting/ProtocolHarness.h"

namespace Vell {
namespace {

using JsonRpcTest = Testing::ProtocolTest;

// The id is pasted in as JSON text, so a number is passed as "4" and a missing id as "null". A
// null data leaves that member out. Members are written in alphabetical order to match the
// serialized replies.
std::string Error(int code, const char* message, const char* data, const char* id) {
  std::string error = "{\"error\":{\"code\":" + std::to_string(code);
  if (data != nullptr) error += std::string(",\"data\":\"") + data + "\"";
  return error + ",\"message\":\"" + message + "\"},\"id\":" + id + ",\"jsonrpc\":\"2.0\"}";
}

TEST_F(JsonRpcTest, RequestsBindByPositionOrByName) {
  EXPECT_EQ(Send(R"({"jsonrpc":"2.0","method":"Add","params":[1,2],"id":1})"), R"({"id":1,"jsonrpc":"2.0","result":3})");
  // Blanks in front still leave the message JSON, and named parameters may come in another order
  // than the function declares them.
  EXPECT_EQ(Send(R"(   {"jsonrpc":"2.0","method":"Add","params":{"b":5,"a":1},"id":"x"})"),
            R"({"id":"x","jsonrpc":"2.0","result":6})");
  // A route reached by method and path: the path parameter fills the first argument.
  EXPECT_EQ(Send(R"({"jsonrpc":"2.0","method":"GET /items/abc","params":["x"],"id":2})"),
            R"({"id":2,"jsonrpc":"2.0","result":"abc+x"})");
  // The path alone, without the HTTP method in front, also finds the route; "extra" is then bound
  // by name beside the path parameter.
  EXPECT_EQ(Send(R"({"jsonrpc":"2.0","method":"/items/abc","params":{"extra":"y"},"id":3})"),
            R"({"id":3,"jsonrpc":"2.0","result":"abc+y"})");
  // A notification runs and is answered with the empty value.
  EXPECT_EQ(Send(R"({"jsonrpc":"2.0","method":"Add","params":[1,2],"id":null})"), "");
}

// Calls are kept for the thread's next requests: one taken again holds nothing of the last.
TEST(RemotingCallTest, AReleasedCallComesBackEmpty) {
  // Each field set here is given a value that differs from a fresh call's, so a field the release
  // forgets to reset shows up below. A new field on the call belongs in both halves of this test.
  RemotingFunctionCall* call = NewCall();
  call->callId = "7";
  call->jsonRpc = true;
  call->stepwise = true;
  call->batch.resize(3);
  call->batch[0].values.resize(2);
  call->batchRequests["x"] = 1;
  call->batchReply["y"] = "reply";
  call->grantedNames = {"a"};
  call->result.SetError("failed");
  // From here on the old pointer must not be used: the call has gone back to the cache and may be
  // handed out again.
  ReleaseCall(call);
  RemotingFunctionCall* again = NewCall();
  EXPECT_TRUE(again->callId.empty());
  EXPECT_FALSE(again->jsonRpc);
  EXPECT_FALSE(again->stepwise);
  EXPECT_TRUE(again->batch.empty());
  EXPECT_TRUE(again->spareValues.empty());
  EXPECT_TRUE(again->batchRequests.IsEmpty());
  EXPECT_TRUE(again->batchReply.IsEmpty());
  EXPECT_TRUE(again->grantedNames.empty());
  EXPECT_TRUE(again->result.Succeeded());
  EXPECT_TRUE(again->result.IsEmpty());
  ReleaseCall(again);
}

// The room a kept call holds is reached through the thread's cache, so the leak checker
// does not count it: a leak check while calls are kept (libFuzzer makes one after any
// input that allocated more than it freed) finds only real leaks.
TEST(RemotingCallTest, AKeptCallsRoomIsNoLeak) {
#if defined(__SANITIZE_ADDRESS__)
  RemotingFunctionCall* call = NewCall();
  call->batch.resize(1);
  call->batch[0].values.resize(2);
  ReleaseCall(call);
  // This variant of the check reports through its return value, zero meaning no leak, and lets the
  // test program go on.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#else
  GTEST_SKIP() << "the leak checker comes with the address sanitizer";
#endif
}

// The id in the reply shows how far a request got. Errors with code -32600 answer with a null id
// even if the request had a usable one, as with id 5; an unknown method, bad parameters or a
// failed call return the request's own id. Unlike on the console, function names are
// case-sensitive here, so "add" is unknown. A value that does not fit its type, such as 4294967296
// for an int32, is an internal error and not an invalid parameter.
TEST_F(JsonRpcTest, EveryCheckAnswersWithItsErrorObject) {
  const struct {
    const char* request;
    std::string reply;
  } cases[] = {
      {"[]", Error(-32600, "Invalid Request", "RPC batch can't be empty", "null")},
      {R"({"jsonrpc":"2.0 ","method":"Add","id":1})", Error(-32600, "Invalid Request", "Invalid JSON-RPC version", "null")},
      {R"({"jsonrpc":2.0,"method":"Add","id":1})", Error(-32600, "Invalid Request", "Invalid 'jsonrpc' property", "null")},
      {R"({"method":"Add","id":1})", Error(-32600, "Invalid Request", "Invalid 'jsonrpc' property", "null")},
      {R"({"jsonrpc":"2.0","method":7,"id":1})", Error(-32600, "Invalid Request", "Invalid 'method' property", "null")},
      {R"({"jsonrpc":"2.0","method":"Add","id":true})", Error(-32600, "Invalid Request", "Invalid 'id' property", "null")},
      {R"({"jsonrpc":"2.0","method":"add","id":4})", Error(-32601, "Method not found", "Unknown function: add", "4")},
      {R"({"jsonrpc":"2.0","method":"Add","params":"x","id":5})", Error(-32600, "Invalid Request", "Invalid 'params' property", "null")},
      {R"({"jsonrpc":"2.0","method":"Add","params":{"a":1,"c":2},"id":6})",
       Error(-32602, "Invalid params", "Unknown argument 'c' for 'Add'.", "6")},
      {R"({"jsonrpc":"2.0","method":"Add","params":[1,2,3],"id":7})",
       Error(-32602, "Invalid params", "Too many parameters specified for 'Add'.", "7")},
      {R"({"jsonrpc":"2.0","method":"Add","params":{"a":1,"b":null},"id":8})",
       Error(-32602, "Invalid params", "Argument 'b' for 'Add' is required.", "8")},
      {R"({"jsonrpc":"2.0","method":"Add","params":[1],"id":9})",
       Error(-32602, "Invalid params", "Argument 'b' for 'Add' is required.", "9")},
      {R"({"jsonrpc":"2.0","method":"GET /items/abc","params":["x","y"],"id":10})",
       Error(-32602, "Invalid params", "Too many parameters specified for 'GetItemsById'.", "10")},
      {R"({"jsonrpc":"2.0","method":"Fail","id":11})", Error(-32603, "Internal error", "Broken", "11")},
      {R"({"jsonrpc":"2.0","method":"Add","params":[4294967296,1],"id":12})",
       Error(-32603, "Internal error", "Value 4294967296 for 'a' of type int32 is out of range", "12")},
      {R"({"jsonrpc":"2.0","method":"Add","params":[1,2],"id":13.5})", R"({"id":13.5,"jsonrpc":"2.0","result":3})"},
  };
  // The truncated message after the loop is 11 characters long, so offset 11 is the end of the
  // input. Its reply is a bare error object without id or version.
  for (const auto& c : cases) EXPECT_EQ(Send(c.request), c.reply) << c.request;
  // A message that does not parse is answered with the reader's failure.
  EXPECT_EQ(Send("{\"jsonrpc\":"), R"({"error":"Error: Invalid value. at offset 11."})");
}

TEST_F(JsonRpcTest, BatchEntriesSucceedOrFailOnTheirOwn) {
  // Four entries give three replies: the second has no id and so goes unanswered, while the bare 5
  // is refused with a null id because there is nothing to read one from.
  EXPECT_EQ(Send(R"([{"jsonrpc":"2.0","method":"Add","params":[1,2],"id":1},)"
                 R"({"jsonrpc":"2.0","method":"Add","params":[3,4]},)"
                 R"({"jsonrpc":"2.0","method":"Nope","id":3}, 5])"),
            "[" + std::string(R"({"id":1,"jsonrpc":"2.0","result":3},)") +
                Error(-32601, "Method not found", "Unknown function: Nope", "3") + "," +
                Error(-32600, "Invalid Request", "Invalid 'jsonrpc' property", "null") + "]");
  // Only notifications: nothing to answer.
  EXPECT_EQ(Send(R"([{"jsonrpc":"2.0","method":"Add","params":[1,2]}])"), "");
  // One entry in a batch is still answered as a batch.
  EXPECT_EQ(Send(R"([{"jsonrpc":"2.0","method":"Echo","params":["a"],"id":1}])"),
            R"([{"id":1,"jsonrpc":"2.0","result":"a"}])");
}

TEST_F(JsonRpcTest, BatchesAreBoundedInEntriesAndInReplySize) {
  const std::string echo = R"({"jsonrpc":"2.0","method":"Echo","params":["0123456789"],"id":1})";
  // The first limit counts entries and the second counts reply bytes; zero switches a limit off.
  // Three replies of 46 bytes each pass here although the next limit tested would stop them.
  server_.SetBatchLimits(3, 0);
  // A batch over the entry limit is refused as a whole, with one error object in place of an
  // array.
  EXPECT_EQ(Send("[" + echo + "," + echo + "," + echo + "," + echo + "]"),
            Error(-32600, "Invalid Request", "RPC batch can't hold more than 3 requests", "null"));
  const std::string three = Send("[" + echo + "," + echo + "," + echo + "]");
  EXPECT_EQ(Json::Parse(three).Size(), 3u) << three;

  // The responses of two entries fit in 100 bytes, those of three do not.
  server_.SetBatchLimits(0, 100);
  EXPECT_EQ(Json::Parse(Send("[" + echo + "]")).Size(), 1u);
  EXPECT_EQ(Send("[" + echo + "," + echo + "," + echo + "]"),
            Error(-32603, "Internal error", "RPC batch reply is larger than 100 bytes", "null"));
}

// Send names JSON as the format in every case, yet the reply follows the format the message itself
// was written in.
TEST_F(JsonRpcTest, RepliesComeInTheRequestsFormat) {
  const std::string yaml = Send("---\njsonrpc: \"2.0\"\nmethod: Echo\nparams: [hi]\nid: 1\n");
  BindingResult parsed = Yaml::Parse(yaml);
  ASSERT_TRUE(parsed.Succeeded()) << yaml;
  EXPECT_EQ(*parsed.Find("result").GetString(nullptr), "hi");

  BindingProperty request;
  // The version is given as binary data instead of a string, and the request is still accepted.
  request["jsonrpc"].SetBlob(std::vector<uint8_t>{'2', '.', '0'});
  request["method"] = "Add";
  request["params"][0] = 2;
  request["params"][1] = 3;
  request["id"] = 9;
  const std::vector<uint8_t> bytes = MessagePack::Serialize(request, nullptr, false);
  // The string is built from a range because MessagePack bytes may include zeros, at which a C
  // string would end.
  const std::string reply = Send(std::string(bytes.begin(), bytes.end()));
  uint32_t consumed = 0;
  parsed = MessagePack::Parse(reinterpret_cast<const uint8_t*>(reply.data()), static_cast<uint32_t>(reply.size()),
                              consumed);
  ASSERT_TRUE(parsed.Succeeded());
  EXPECT_EQ(parsed.Find("result").GetInteger(0), 5);
  EXPECT_EQ(parsed.Find("id").GetInteger(0), 9);

  // A tab in front is no JSON: the line is a console command, which fails.
  EXPECT_EQ(Send("\t{\"jsonrpc\":\"2.0\"}"), R"({"error":"Expected identifier near: \t{\"jsonrpc\":\"2.0\"}"})");
}

TEST_F(JsonRpcTest, AuthorizationFailsEntriesWithUnauthorized) {
  RemotingServer server;
  RemotingSecurityOptions options;
  // Both conditions must hold: the caller needs at least user privilege and a grant that satisfies
  // one of the two listed alternatives. "tools" covers "tools.install" because it is a whole part
  // before the dot, whereas "toolsets" merely begins with the same letters.
  options.defaultMinimumPrivilege = kPrivilegeUser;
  options.defaultAuthorizations = {{"tools.install"}, {"admin"}};
  server.SetSecurityOptions(options);
  RegisterFunctions(server);
  Testing::LineTransport transport;
  transport.Initialize(true, false, "Line", 1, 7, "", nullptr, &server);
  // The request is a batch of one, so a refusal arrives as an entry inside the array. TakeOutbox
  // is read directly here, which is why the expected texts keep the newline that Send would
  // remove.
  auto send = [&](uint8_t privilege, std::vector<std::string> grants) {
    transport.HandleMessage(R"([{"jsonrpc":"2.0","method":"Add","params":[1,2],"id":1}])", privilege, grants,
                            kFormatJson, new RemotingTransportRequest, 0, 7);
    while (RemotingFunctionCall* call = transport.PopRequest()) Testing::Complete(server, transport, call);
    return transport.TakeOutbox();
  };
  const std::string refused =
      "[" + Error(-32000, "Unauthorized", "You aren't authorized to call this function", "1") + "]\n";
  EXPECT_EQ(send(kPrivilegeAdmin, {"tools"}), "[{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":3}]\n");
  EXPECT_EQ(send(kPrivilegeAdmin, {"toolsets"}), refused);
  EXPECT_EQ(send(kPrivilegeAdmin, {}), refused);
  // The "admin" grant would satisfy the authorization, but it does not make up for the missing
  // privilege.
  EXPECT_EQ(send(kPrivilegeNone, {"admin"}),
            "[" + Error(-32000, "Unauthorized", "You don't have sufficient privilege to call this function", "1") +
                "]\n");
}

}  // namespace
}  // namespace Vell
