// HttpTransportSettings: how a server's HTTP transports read requests, route them and
// write replies. The HTTP factory (remoting/transports/HttpTransportFactory.h) keeps a
// copy made at its construction, and every transport it makes starts from a copy of
// that; nothing changes them afterwards. A plain value; the callbacks run on the
// server's loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Vell {

struct HttpRequest;
struct HttpResponse;

struct HttpTransportSettings {
  using Hook = std::function<void(HttpResponse&, HttpRequest&)>;
  using EndpointHandler = std::function<bool(HttpResponse&, HttpRequest&)>;

  // The largest body read into memory; also the input buffer's size, the largest chunk
  // of a chunked body and the capacity of a streamed body.
  uint32_t maxBodySize = 65536;
  uint32_t maxStreamBytesPerPass = 65535;
  std::string basePath = "/";
  std::string docsPath = "/swagger";
  int32_t compressionLevel = 0;  // zlib level of replies; 0 leaves them uncompressed
  uint8_t prettyJson = 1;
  // Alias routes: a GET or HEAD on the template is redirected to the target.
  std::unordered_map<std::string, std::string> extraRoutes;
  std::vector<std::string> altSvcProtocols;
  // Origins that may call the server from a browser, besides its own loopback origins
  // (LocalOriginPolicy); a request from any other origin is refused with 403. Also the
  // origins CORS replies name; "*" allows every origin.
  std::vector<std::string> corsOrigins;
  // Host names the server answers to besides 127.0.0.1, localhost and [::1] with its
  // port; a request naming any other host is refused with 403.
  std::vector<std::string> allowedHosts;
  // A request's head and body must arrive within this time (ms) once they have begun,
  // else the connection ends after a 408 reply.
  uint32_t requestTimeoutMs = 30000;
  // The head alone (request line and headers) must arrive within this time (ms) of its
  // first byte, however the bytes trickle in; else the same 408 and end. 0: no limit
  // beyond requestTimeoutMs.
  uint32_t headTimeoutMs = 10000;
  std::string cacheControl;
  Hook requestHook;   // may answer an authenticated request before it is routed
  Hook responseHook;  // sees each reply before it is written
  Hook extraHook;
  // Answers authenticated requests that match no function (in place of the 404 or 405
  // they would get).
  EndpointHandler endpointHandler;
  // Plain connections are refused, except from local peers when allowInsecureLocal is
  // set; inside TLS every connection is served.
  uint8_t secureOnly = 1;
  uint8_t allowInsecureLocal = 1;
};

}  // namespace Vell
