/*
 * Checks RemotingServer by registering lambdas on a server local to each test and calling them in
 * process, so no socket or transport is opened. A call made by name runs through CallFunction:
 * look up the function, decode the values into an argument block, invoke, free the block. A
 * function and its remoting entry are separate records joined by FindFunctionEntry, and several
 * tests check that the two stay in step while functions are added, refused, removed and registered
 * again. The last two tests use RemotingResult and RemotingStream alone, without a server.
 */
#include "remoting/RemotingServer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "binding/BindingTypedRegistration.h"

namespace Vell {
namespace {

struct Status {
  static constexpr uint32_t kBindingTypeId = 0x0F0F0001;
  std::string name;
  uint32_t progress = 0;
};

// Fields are found by their byte offsets in Status, so a field added to the struct needs a line
// here before it can show up in a result.
void RegisterStatus(BindingRegistry& registry) {
  BindingTypeBuilder status = registry.RegisterType(sizeof(Status), "Status", BindingTypeKeyOf<Status>(), false);
  Binding::AddField<std::string>(status, "name", "", offsetof(Status, name));
  Binding::AddField<uint32_t>(status, "progress", "", offsetof(Status, progress));
}

// Decodes `values` with the function's remoting handler and runs the call.
RemotingResult CallFunction(RemotingServer& server, const char* name, const std::vector<BindingProperty>& values,
                   RemotingTransportRequest* context = nullptr, uint32_t contextType = 0) {
  BindingFunctionEntry* function = server.FindFunction(name);
  // Neither lookup is checked, so the name has to be registered with a remoting entry; "Plain" in
  // the tests below has none and can't be called through this helper.
  RemotingFunctionHandler* handler = server.FindFunctionEntry(function)->handler.get();
  BindingResult errors;
  // The number of values is not passed on, so a caller gives one value for each parameter of the
  // function.
  void* arguments = handler->DecodeArguments(errors, values.data(), 7);
  RemotingResult result;
  if (errors.Succeeded()) {
    result = server.InvokeFunction(function, context, contextType, arguments, 7);
  } else {
    // A decode failure becomes the result of the call and the function does not run, which is how
    // the out-of-range test of "PutLess" gets its message.
    result = errors;
  }
  // Runs on both paths: the handler that decoded the block also has to free it, after a failed
  // decode too.
  handler->FreeArguments(arguments);
  return result;
}

// A key is the method followed by each run of letters and digits with its first letter raised;
// other characters only separate. A placeholder adds "By" and its name, so "{asyncToken}" gives
// "ByAsyncToken" and "{+path}" gives "ByPath". The any and other methods add nothing in front.
TEST(RemotingServerTest, RouteKeysNameTheMethodAndTemplate) {
  const struct {
    uint32_t method;
    const char* url;
    const char* key;
  } cases[] = {
      {kHttpGet, "async/v1/status/{asyncToken}", "GetAsyncV1StatusByAsyncToken"},
      {kHttpAnyMethod, "/agent/quit", "AgentQuit"},
      {kHttpGet, "/agent/requests/current", "GetAgentRequestsCurrent"},
      {kHttpPost, "/agent/bootstrap/spawn", "PostAgentBootstrapSpawn"},
      {kHttpDelete, "/files/{+path}", "DeleteFilesByPath"},
      {kHttpPut, "/a_b-c.d!e/x9", "PutABCDEX9"},
      {kHttpOtherMethod, "/q", "Q"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemotingServer::MakeRouteKey(c.method, c.url), c.key) << c.url;
  EXPECT_STREQ(HttpMethodName(kHttpPatch), "PATCH");
  // EXPECT_STREQ tells null from "", so this also pins that the name is an empty string and not
  // null.
  EXPECT_STREQ(HttpMethodName(kHttpOtherMethod), "");
}

TEST(RemotingServerTest, RoutesRecordUrlMethodAndArgumentLocations) {
  RemotingServer server;
  const uint32_t version = server.FunctionEntryVersion();
  RemotingFunctionBuilder builder = server.RegisterRoute<kHttpPost, RemotingResult(const std::string&)>(
      "/agent/requests/", [](const std::string&) { return RemotingResult(); });
  // "more" names no location and is recorded as kArgumentNotDeclared, which keeps
  // argumentLocations parallel, index by index, to the function's arguments. All four are recorded
  // although the callable takes one parameter.
  builder.BodyArgument("request", "The request").Argument("extra", "", kArgumentInQuery).Argument("more", "");
  std::map<std::string, BindingProperty> extra;
  extra["example"] = "abc";
  builder.Argument("last", "", kArgumentInHeader, nullptr, &extra).Description("Posts").Tags("agent").ThreadSafe();
  EXPECT_EQ(*builder.Function()->arguments[3].extra.at("example").GetString(nullptr), "abc");
  RemotingFunctionEntry* entry = builder.Entry();
  EXPECT_EQ(builder.Function(), server.FindFunction("PostAgentRequests"));
  EXPECT_EQ(entry->urlTemplate, "/agent/requests");
  EXPECT_EQ(entry->httpMethod, kHttpPost);
  EXPECT_EQ(entry->argumentLocations,
            (std::vector<uint32_t>{kArgumentInBody, kArgumentInQuery, kArgumentNotDeclared, kArgumentInHeader}));
  EXPECT_EQ(builder.Function()->arguments.size(), 4u);
  EXPECT_EQ(builder.Function()->returnType.nativeId, Binding::kNativeObject);
  EXPECT_TRUE(builder.Function()->threadSafe);
  EXPECT_NE(server.FunctionEntryVersion(), version);
  EXPECT_EQ(server.FindFunctionEntry(builder.Function()), entry);

  // Exactly one trailing slash goes, and only if something is left: "/a//" becomes "/a/", while
  // "/" and "" stay as they are.
  const struct {
    const char* url;
    const char* stored;
  } urls[] = {{"/", "/"}, {"/a/", "/a"}, {"/a//", "/a/"}, {"x", "x"}, {"", ""}};
  for (const auto& u : urls) {
    // Planted anew in each round, so the empty name below proves that HttpMethod clears it; a
    // known method and a leftover custom name must not stand together.
    entry->methodName = "BREW";
    RemotingFunctionBuilder(BindingFunctionBuilder(builder.Function(), false), entry).Url(u.url).HttpMethod(kHttpPut);
    EXPECT_EQ(entry->urlTemplate, u.stored);
    EXPECT_EQ(entry->httpMethod, kHttpPut);
    EXPECT_EQ(entry->methodName, "");
  }
}

// Slashes only separate words in a key, so "/ping" and "/ping/" both make "GetPing" and the second
// registration collides with the first.
TEST(RemotingServerTest, ASecondRegistrationLeavesTheFirstEntryAndHandler) {
  RemotingServer server;
  int firstCalls = 0, secondCalls = 0;
  server.RegisterRoute<kHttpGet, RemotingResult()>("/ping", [&] { ++firstCalls; return RemotingResult(); })
      .Description("First");
  RemotingFunctionBuilder again =
      server.RegisterRoute<kHttpGet, RemotingResult()>("/ping/", [&] { ++secondCalls; return RemotingResult(); });
  EXPECT_TRUE(again.Failed());
  again.Url("/other").HttpMethod(kHttpPut).Argument("x", "", kArgumentInPath).Description("Second");
  // The failed builder still counts the argument it was given, though the entry's
  // argumentLocations stays empty below.
  EXPECT_EQ(again.ArgumentIndex(), 1u);
  RemotingFunctionEntry* entry = server.FindFunctionEntry(server.FindFunction("GetPing"));
  EXPECT_EQ(entry->urlTemplate, "/ping");
  EXPECT_EQ(entry->httpMethod, kHttpGet);
  EXPECT_TRUE(entry->argumentLocations.empty());
  EXPECT_EQ(entry->function->description, "First");
  EXPECT_TRUE(CallFunction(server, "GetPing", {}).Succeeded());
  EXPECT_EQ(firstCalls, 1);
  EXPECT_EQ(secondCalls, 0);

  // A name the registry had before, without a remoting entry, stays without one.
  server.BindingRegistry::RegisterFunction<bool()>("Plain", [] { return true; });
  // The qualified call above went to the base class and made no remoting entry. The name is now
  // taken, so this registration fails instead of attaching an entry to a function it did not make.
  RemotingFunctionBuilder plain = server.RegisterFunction<RemotingResult()>("Plain", [] { return RemotingResult(); });
  EXPECT_TRUE(plain.Failed());
  EXPECT_EQ(server.FindFunctionEntry(server.FindFunction("Plain")), nullptr);
  plain.Url("/plain");
}

TEST(RemotingServerTest, FunctionsLeavingTheRegistryTakeTheirRemotingEntriesAlong) {
  RemotingServer server;
  // Has to come before the registrations below, because the second call clears only what was
  // registered after this one.
  server.RegisterBuiltins();
  const BindingFunctionEntry* cleared =
      server.RegisterFunction<bool(int32_t, int32_t)>("Less", [](int32_t a, int32_t b) { return a < b; }).Function();
  BindingFunctionEntry* unregistered =
      server.RegisterFunction<RemotingResult()>("Nothing", [] { return RemotingResult(); }).Function();
  // Without this check the lookup after the removal would pass even for a function that never had
  // an entry.
  ASSERT_NE(server.FindFunctionEntry(unregistered), nullptr);

  uint32_t version = server.FunctionEntryVersion();
  server.UnregisterFunction(unregistered);
  EXPECT_EQ(server.FindFunctionEntry(unregistered), nullptr);  // the address is only compared
  EXPECT_NE(server.FunctionEntryVersion(), version);

  // Read again, since the removal above already changed it; a comparison with the older value
  // would prove nothing about RegisterBuiltins.
  version = server.FunctionEntryVersion();
  server.RegisterBuiltins();  // clears every function registered since the first time
  EXPECT_EQ(server.FindFunctionEntry(cleared), nullptr);
  EXPECT_NE(server.FunctionEntryVersion(), version);

  // Registered again, the name gets a new entry with the handler of its new signature.
  server.RegisterFunction<RemotingTypedResult<double>()>("Less", [] { return RemotingTypedResult<double>(0.5); });
  // An empty list fits the new signature, which takes no parameters, and 0.5 can only come from
  // the new callable, as the old one returned a bool.
  RemotingResult result = CallFunction(server, "Less", {});
  ASSERT_TRUE(result.Succeeded()) << result.GetError();
  EXPECT_EQ(result.GetFloat(0), 0.5);
}

TEST(RemotingServerTest, TypedResultsFillTheCallsResult) {
  RemotingServer server;
  RegisterStatus(server);
  server.RegisterFunction<RemotingTypedResult<Status>(const std::string&)>("Status", [](const std::string& name) {
    // An empty name selects the error path, so one function shows both how a value and how an
    // error carry their HTTP data into the call's result.
    if (name.empty()) {
      RemotingTypedResult<Status> failed = RemotingTypedResult<Status>::FromError("No name");
      failed.http.status = 404;
      return failed;
    }
    RemotingTypedResult<Status> result(Status{name, 50});
    // Each extra set here is read back from the untyped result below, so a handler that passes on
    // the value but drops an extra fails the test.
    result.formatOverride = {1, kFormatYaml};
    result.http.headers["x-kind"] = "status";
    result.stream = std::make_unique<RemotingStream>(16);
    return result;
  }).Argument("name", "");
  server.RegisterFunction<RemotingTypedResult<double>()>("Ratio", [] { return RemotingTypedResult<double>(0.25); });
  server.RegisterRoute<kHttpPut, bool(int32_t, int32_t)>("/less", [](int32_t a, int32_t b) { return a < b; })
      .Argument("a", "")
      .Argument("b", "");

  RemotingResult status = CallFunction(server, "Status", {BindingProperty() = "job"});
  ASSERT_TRUE(status.Succeeded()) << status.GetError();
  EXPECT_EQ(*status.Find("name").GetString(nullptr), "job");
  EXPECT_EQ(status.Find("progress").GetUnsigned(0), 50u);
  EXPECT_EQ(status.FormatOverride().format, kFormatYaml);
  EXPECT_EQ(status.Http().headers.at("x-kind"), "status");
  EXPECT_NE(status.Stream(), nullptr);
  EXPECT_EQ(server.FindFunction("Status")->returnType.entry, server.FindType("Status"));

  RemotingResult missing = CallFunction(server, "Status", {BindingProperty() = ""});
  EXPECT_EQ(missing.GetError(), "No name");
  EXPECT_EQ(missing.Http().status, 404u);

  RemotingResult ratio = CallFunction(server, "Ratio", {});
  EXPECT_EQ(ratio.GetFloat(0), 0.25);
  EXPECT_EQ(server.FindFunction("Ratio")->returnType.nativeId, Binding::kNativeDouble);

  EXPECT_TRUE(CallFunction(server, "PutLess", {BindingProperty() = 1, BindingProperty() = 2}).GetBool(false));
  // 2147483648 is one more than the largest int32, 2147483647. It is passed as uint64_t so that it
  // reaches the range check whole, and the message takes the name 'a' from the Argument call
  // above.
  EXPECT_EQ(CallFunction(server, "PutLess", {BindingProperty() = uint64_t{2147483648u}, BindingProperty() = 2}).GetError(),
            "Value 2147483648 for 'a' of type int32 is out of range");

  // The registry's own handler gives the same value without the remoting extras.
  BindingFunctionEntry* function = server.FindFunction("Status");
  BindingResult errors;
  BindingProperty name;
  name = "direct";
  // This is the handler of the function, not the one of its remoting entry, so the block has to be
  // invoked and freed through the function as well.
  void* arguments = function->handler->DecodeArguments(errors, &name, 0);
  BindingResult direct = function->Invoke(arguments, 0);
  function->handler->FreeArguments(arguments);
  EXPECT_EQ(*direct.Find("name").GetString(nullptr), "direct");
}

// InvokeFunction passes the context on when its type id equals the one the handler reports, or
// when the handler reports kGenericContextTypeId. Otherwise the handler gets null.
TEST(RemotingServerTest, HandlersGetTheRequestContextOnlyOfTheirType) {
  RemotingServer server;
  // Only the address of a request context travels through InvokeFunction.
  int marker = 0;
  // The pointer is only compared, never followed, as there is no request behind it.
  auto* request = reinterpret_cast<RemotingTransportRequest*>(&marker);
  server.RegisterFunction<RemotingResult()>("Ping", [] { return RemotingResult(); });
  RemotingFunctionEntry* entry = server.FindFunctionEntry(server.FindFunction("Ping"));
  EXPECT_EQ(entry->handler->ContextTypeKey().Id(), BindingRegistry::kContextTypeId);

  // A recording handler replaces the typed one to see what InvokeFunction passes.
  struct Recording : RemotingFunctionHandler {
    Recording(RemotingFunctionEntry* entry, RemotingServer* server, uint32_t accepted)
        : RemotingFunctionHandler(entry, server), key(accepted) {}
    void* DecodeArguments(BindingResult&, const BindingProperty*, uint32_t) override { return nullptr; }
    void Invoke(RemotingResult&, RemotingTransportRequest* context, void*, uint32_t) override { seen = context; }
    void FreeArguments(void*) override {}
    const void* Callable() const override { return nullptr; }
    const BindingTypeKey& ContextTypeKey() const override { return key; }
    BindingTypeKey key;
    RemotingTransportRequest* seen = nullptr;
  };
  const struct {
    uint32_t accepted;
    uint32_t contextType;
    bool passed;
  } cases[] = {
      {BindingRegistry::kContextTypeId, BindingRegistry::kContextTypeId, true},
      {BindingRegistry::kContextTypeId, 0x1234, false},
      {RemotingServer::kGenericContextTypeId, 0x1234, true},
  };
  for (const auto& c : cases) {
    auto recording = std::make_unique<Recording>(entry, &server, c.accepted);
    // Ownership moves to the entry on the next line; this pointer stays good until the following
    // round replaces the handler.
    Recording* handler = recording.get();
    entry->handler = std::move(recording);
    server.InvokeFunction(entry->function, request, c.contextType, nullptr, 1);
    EXPECT_EQ(handler->seen, c.passed ? request : nullptr);
  }

  // Without a remoting entry the registry's handler runs.
  server.BindingRegistry::RegisterFunction<bool()>("Plain", [] { return true; });
  RemotingResult plain = server.InvokeFunction(server.FindFunction("Plain"), request, 0, &Binding::EmptyArguments(), 1);
  EXPECT_TRUE(plain.GetBool(false));
}

TEST(RemotingResultTest, CopiesLeaveTheStreamMovesTakeIt) {
  RemotingResult result;
  result = BindingProperty() = "body";
  result.Http().status = 201;
  result.Stream() = std::make_unique<RemotingStream>(8);
  // Kept to compare identity: the same stream object has to move along, not a new one. SetError
  // below destroys it, so the pointer must not be used after that.
  RemotingStream* stream = result.Stream().get();

  RemotingResult copy(result);
  EXPECT_EQ(copy.Stream(), nullptr);
  EXPECT_EQ(copy.Http().status, 201u);
  EXPECT_EQ(result.Stream().get(), stream);

  RemotingResult moved(std::move(result));
  EXPECT_EQ(moved.Stream().get(), stream);
  moved.SetError("Broken");
  EXPECT_EQ(moved.Stream(), nullptr);
  EXPECT_EQ(moved.GetError(), "Broken");

  moved.Stream() = std::make_unique<RemotingStream>(8);
  // A plain BindingResult has no stream to give, so the assignment drops the one held and also
  // clears the error.
  moved = BindingResult();
  EXPECT_EQ(moved.Stream(), nullptr);
  EXPECT_TRUE(moved.Succeeded());
}

// With room for four bytes, writing six takes "abcd" and returns 4. A read of three gives "abc"
// with more to come, and "d" is still delivered after the close.
TEST(RemotingStreamTest, ReadersDrainWhatIsLeftAfterTheClose) {
  RemotingStream stream(4);
  EXPECT_EQ(stream.Write("abcdef", 6), 4u);
  EXPECT_EQ(stream.FreeSpace(), 0u);
  char buffer[8];
  // Goes in as the room in the buffer and comes out as the bytes read, so it is set again before a
  // read that needs the full room.
  uint32_t count = 3;
  bool more = false;
  EXPECT_TRUE(stream.Read(buffer, count, more, 0));
  EXPECT_EQ(std::string(buffer, count), "abc");
  EXPECT_TRUE(more);
  stream.Close(true);
  count = 8;
  EXPECT_TRUE(stream.Read(buffer, count, more, 1000));
  EXPECT_EQ(std::string(buffer, count), "d");
  EXPECT_FALSE(more);

  RemotingStream failed(4);
  std::thread writer([&] {
    failed.Write("x", 1);
    failed.Close(false);
  });
  count = 8;
  do {
    failed.Read(buffer, count, more, 1000);
  } while (more && failed.GetState() == RemotingStream::kOpen);
  // Joined before the last read so that Close(false) has surely happened; a drained stream that
  // was closed as failed then makes Read return false.
  writer.join();
  count = 8;
  EXPECT_FALSE(failed.Read(buffer, count, more, 0));
}

}  // namespace
}  // namespace Vell
