// One HTTP connection to the remoting server per input: a fresh transport reads the bytes
// in up to four reads, runs and answers the calls they make, and the connection ends.
//
// The input begins with a byte of flags and three 16-bit little-endian lengths (the first
// three reads; a length of 0 skips its read); the rest of the bytes are the connection's.
// Flags: 1 runs each call as soon as it is made (else once the read's bytes are in),
// 2 shuts the peer's sending side at the end, 4 lets the input deadline pass at the end,
// 8 takes the settings with small limits, compressed replies, a base path, hooks and an
// endpoint handler, 16 makes a peer that never reads its replies, 32 cuts the connection
// at the end with its call still running, 64 lets the input deadline pass after the
// first read. Calls not run at once read what has arrived of a streamed body after each
// read, as their handlers would on threads of their own.
#include <cstddef>
#include <cstdint>

#include "fuzz/remoting/ConnectionHarness.h"
#include "remoting/transports/HttpTransportFactory.h"
#include "remoting/transports/WebSocketTransportFactory.h"

namespace {

using namespace Vell;

HttpTransportSettings CommonSettings() {
  HttpTransportSettings settings;
  settings.secureOnly = 0;
  settings.prettyJson = 0;
  settings.allowedHosts = {"fuzz.test"};
  return settings;
}

HttpTransportSettings WideSettings() {
  HttpTransportSettings settings = CommonSettings();
  settings.corsOrigins = {"https://app.fuzz.test"};
  settings.extraRoutes = {{"/old/{id}", "/items/{id}/x"}};
  settings.altSvcProtocols = {"h3"};
  settings.cacheControl = "no-store";
  return settings;
}

HttpTransportSettings SmallSettings() {
  HttpTransportSettings settings = CommonSettings();
  settings.maxBodySize = 1024;
  settings.maxStreamBytesPerPass = 100;
  settings.basePath = "/api";
  settings.docsPath.clear();
  settings.compressionLevel = 6;
  settings.corsOrigins = {"*"};
  settings.requestHook = [](HttpResponse& response, HttpRequest& request) {
    if (Http::FindHeader(request.headers, "x-hook") != nullptr) response.status = 418;
  };
  settings.responseHook = [](HttpResponse& response, HttpRequest&) { response.headers["x-seen"] = "1"; };
  settings.endpointHandler = [](HttpResponse& response, HttpRequest& request) {
    if (request.target.rfind("/api/ep", 0) != 0) return false;
    response.status = 200;
    response.body.assign(request.target.begin(), request.target.end());
    return true;
  };
  return settings;
}

// The server also serves WebSocket, as a real one does, so that its builtin is there.
struct Fixture {
  Fixture()
      : wide(new HttpTransportFactory(WideSettings())),
        small(SmallSettings()),
        server({wide, new WebSocketTransportFactory(WebSocketTransportSettings())}) {}
  HttpTransportFactory* wide;  // owned by the server, which registered its builtins
  HttpTransportFactory small;
  FuzzHarness::Server server;
};

uint16_t Length(const uint8_t* data, size_t size, size_t at) {
  const uint8_t low = at < size ? data[at] : 0;
  const uint8_t high = at + 1 < size ? data[at + 1] : 0;
  return static_cast<uint16_t>(low | high << 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture;
  constexpr size_t kHeader = 7;
  const uint8_t flags = size != 0 ? data[0] : 0;
  const uint16_t lengths[3] = {Length(data, size, 1), Length(data, size, 3), Length(data, size, 5)};
  const uint8_t* bytes = data + std::min(size, kHeader);
  size_t left = size - std::min(size, kHeader);

  RemotingServer& server = fixture->server.server;
  HttpTransportFactory& factory = (flags & 8) != 0 ? fixture->small : *fixture->wide;
  RemotingTransport* anchor = fixture->server.anchor;
  RemotingTransport* transport =
      factory.CreateTransport(1, anchor->GetConnectionId(), anchor->GetPeer(), anchor, server);
  if (transport == nullptr) std::abort();
  FuzzHarness::Driver driver(fixture->server, transport, (flags & 16) == 0);
  FuzzHarness::Driver::Script script;
  script.readSizes = lengths;
  script.readCount = 3;
  script.callsAtOnce = (flags & 1) != 0;
  script.timeOutAfterFirstRead = (flags & 64) != 0;
  script.peerEnds = (flags & 2) != 0;
  script.timeOutAtEnd = (flags & 4) != 0;
  script.cutWhileBusy = (flags & 32) != 0;
  driver.Run(bytes, left, script);
  return 0;
}
