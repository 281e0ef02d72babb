// One message from a client, handled as the server handles it: recognised, parsed,
// checked, bound, run and answered (a batch entry by entry, as the server's loop does),
// by a caller allowed everything; and the same bytes as a request path against a table
// of route templates.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "binding/BindingTypedRegistration.h"
#include "remoting/RemotingServer.h"

namespace {

// The structured argument type of "Sum". Its fields are registered by `offsetof`, so a field added
// here stays unknown to the binding until the fixture adds it too.
struct Point {
  static constexpr uint32_t kBindingTypeId = 0x0F0F0B01;
  int32_t x = 0;
  int32_t y = 0;
};

// Stands in for a network connection: replies are counted and dropped, and both send methods
// report success, so answering proceeds as if the peer had taken the bytes.
class SinkTransport : public Vell::RemotingTransport {
 public:
  // Yields no calls, because the fuzzer passes its input straight to HandleMessage instead of
  // through a byte stream.
  int32_t ParseInput(std::vector<Vell::RemotingFunctionCall*>&, std::vector<uint8_t>&, bool&, const uint8_t*,
                     uint32_t) override {
    return 0;
  }
  void DeliverEvent(Vell::RemotingEventRecord*) override {}
  bool SendBinary(Vell::RemotingResult&, const std::vector<uint8_t>& bytes, Vell::RemotingTransportRequest*) override {
    written += bytes.size();
    return true;
  }
  bool SendText(Vell::RemotingResult&, const std::string& text, Vell::RemotingTransportRequest*) override {
    written += text.size();
    return true;
  }
  // Adds up over all inputs of the process, as the one transport is reused.
  size_t written = 0;
};

struct Fixture {
  Fixture() {
    server.SetSecurityOptions(Vell::RemotingSecurityOptions());
    Vell::BindingTypeBuilder point =
        server.RegisterType(sizeof(Point), "Point", Vell::BindingTypeKeyOf<Point>(), false);
    Vell::Binding::AddField<int32_t>(point, "x", "", offsetof(Point, x));
    Vell::Binding::AddField<int32_t>(point, "y", "", offsetof(Point, y));
    server.RegisterFunction<int32_t(int32_t, int32_t)>("Add", [](int32_t a, int32_t b) { return a + b; })
        .Argument("a", "")
        .Argument("b", "");
    server.RegisterFunction<std::string(bool, const std::string&)>(
              "Greet", [](bool, const std::string& name) { return name; })
        .Argument("Verbose", "")
        .Argument("Name", "");
    server.RegisterFunction<int32_t(const Point&)>("Sum", [](const Point& p) { return p.x + p.y; })
        .Argument("point", "");
    // Takes and returns an untyped value, so whatever a client sends as "value" also travels back
    // through the reply.
    server.RegisterFunction<Vell::BindingProperty(const Vell::BindingProperty&)>(
              "Same", [](const Vell::BindingProperty& value) { return value; })
        .Argument("value", "");
    server.RegisterRoute<Vell::kHttpGet, std::string(const std::string&, const std::string&)>(
              "/items/{id}/{+rest}", [](const std::string& id, const std::string&) { return id; })
        .PathArgument("id", "")
        .Argument("rest", "");
    transport.Initialize(true, false, "Fuzz", 1, 1, "127.0.0.1:1", nullptr, &server);
    // The templates differ in where variables sit: a whole segment, two split by a dot, a template
    // without a leading slash, and "{p}{q}", where no literal text separates the two.
    const char* templates[] = {"/a/{x}", "/a/{x}.{y}/{+z}", "/b/{#f}", "{n}", "/c/{p}{q}-{r}/x"};
    // One entry serves every template, since these routes are only matched and not run.
    for (const char* path : templates) table.AddRoute(path, &dummy, nullptr);
  }
  Vell::RemotingServer server;
  SinkTransport transport;
  Vell::RemotingRouteTable table;
  Vell::BindingFunctionEntry dummy;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and deliberately kept: registration is paid for once, and the static
  // pointer keeps the object reachable for leak checking.
  static Fixture* fixture = new Fixture;
  // Built from pointer and length, so NUL bytes inside the input survive.
  const std::string message(reinterpret_cast<const char*>(data), size);
  fixture->transport.HandleMessage(message, Vell::kPrivilegeAdmin, {""}, Vell::kFormatJson,
                                   new Vell::RemotingTransportRequest, 0, 1);
  // Drains the queue until it returns null, so one input's calls are not left for the next.
  while (Vell::RemotingFunctionCall* call = fixture->transport.PopRequest()) {
    // A batch is checked, run, then answered one entry a turn, as the server's loop takes
    // it (RemotingServer::AdvanceBatches).
    if (call->stepwise) {
      // Each turn checks one entry and true ends the loop; all entries are checked before RunCall
      // runs any.
      while (!fixture->transport.CheckNextBatchEntry(*call)) {
      }
    }
    fixture->server.RunCall(call);
    if (call->stepwise) {
      while (!fixture->transport.AnswerNextBatchEntry(*call, fixture->server.MaxBatchReplySize())) {
      }
    }
    fixture->transport.WriteCallResult(call);
  }
  Vell::RemotingRouteMatch match;
  match.method = Vell::kHttpGet;
  match.path = message;
  // The match result is ignored: this pass looks for crashes and sanitizer reports, not for a
  // particular route.
  fixture->table.MatchRoute(match, false);
  fixture->table.GetAllowedMethods(message);
  return 0;
}
