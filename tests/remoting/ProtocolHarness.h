// A server with a few functions and one line transport driven directly, without sockets:
// Send hands a message to HandleMessage as a caller with the given privilege and grants,
// runs what it dispatched and returns everything the transport wrote. For tests of the
// message protocols; one thread.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binding/BindingTypedRegistration.h"
#include "tests/remoting/LineTransport.h"

namespace Vell::Testing {

// The layout must stay simple enough for offsetof, since RegisterFunctions hands the server the
// place of each field.
struct Point {
  static constexpr uint32_t kBindingTypeId = 0x0F0F0A01;
  int32_t x = 0;
  int32_t y = 0;
};

// The transport keeps a pointer to the server, so the server is declared first: it is then built
// before the transport and destroyed after it.
class ProtocolTest : public ::testing::Test {
 protected:
  ProtocolTest() {
    RemotingSecurityOptions options;
    server_.SetSecurityOptions(options);
    RegisterFunctions(server_);
    transport_.Initialize(true, false, "Line", 1, 7, "127.0.0.1:1", nullptr, &server_);
  }

 public:
  // Static and public so that tests with their own server can register the same functions.
  // Argument names, their order and the lack of descriptions are part of the expected replies and
  // API documents, so a change here affects several tests.
  static void RegisterFunctions(RemotingServer& server) {
    BindingTypeBuilder point = server.RegisterType(sizeof(Point), "Point", BindingTypeKeyOf<Point>(), false);
    Binding::AddField<int32_t>(point, "x", "", offsetof(Point, x));
    Binding::AddField<int32_t>(point, "y", "", offsetof(Point, y));
    server.RegisterFunction<int32_t(int32_t, int32_t)>("Add", [](int32_t a, int32_t b) { return a + b; })
        .Argument("a", "")
        .Argument("b", "");
    server.RegisterFunction<std::string(const std::string&)>("Echo", [](const std::string& text) { return text; })
        .Argument("text", "");
    server.RegisterFunction<RemotingTypedResult<std::string>()>(
        "Fail", [] { return RemotingTypedResult<std::string>::FromError("Broken"); });
    // The bool comes first so that console tests can use its name as a leading flag.
    server.RegisterFunction<std::string(bool, const std::string&)>(
              "Greet", [](bool verbose, const std::string& name) { return (verbose ? "Dear " : "") + name; })
        .Argument("Verbose", "")
        .Argument("Name", "");
    server.RegisterFunction<int32_t(const Point&)>("Sum", [](const Point& p) { return p.x + p.y; })
        .Argument("point", "");
    // Returns its value unchanged, so a reply shows exactly how the parser read the input.
    server.RegisterFunction<BindingProperty(const BindingProperty&)>(
              "Same", [](const BindingProperty& value) { return value; })
        .Argument("value", "");
    // No name is given; the server derives GetItemsById from the method and path, and error
    // messages use that name.
    server.RegisterRoute<kHttpGet, std::string(const std::string&, const std::string&)>(
              "/items/{id}", [](const std::string& id, const std::string& extra) { return id + "+" + extra; })
        .PathArgument("id", "")
        .Argument("extra", "");
  }

 protected:
  std::string Send(const std::string& message, uint8_t privilege = kPrivilegeAdmin,
                   std::vector<std::string> grants = {""}) {
    auto* request = new RemotingTransportRequest;
    transport_.FillCallOrigin(*request);
    transport_.HandleMessage(message, privilege, std::move(grants), kFormatJson, request,
                             RemotingContextTypeKey().Id(), 7);
    while (RemotingFunctionCall* call = transport_.PopRequest()) Complete(server_, transport_, call);
    std::string out = transport_.TakeOutbox();
    // Takes off just the newline the transport added. A message with no reply, such as a
    // notification, leaves the text empty, hence the test before back().
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  RemotingServer server_;
  LineTransport transport_;
};

}  // namespace Vell::Testing
