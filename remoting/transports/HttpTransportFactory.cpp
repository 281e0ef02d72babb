/*
 * Turns one set of HTTP settings into a server's built-in routes and its HTTP transports. The
 * constructor normalises the paths once, so RegisterBuiltins and CreateTransport work from the
 * same base path. CreateTransport puts each connection through AcceptsConnection with the two
 * flags before it sets up a transport.
 */
#include "remoting/transports/HttpTransportFactory.h"

#include <memory>

#include "remoting/RemotingServer.h"
#include "remoting/transports/HttpTransport.h"

namespace Vell {

HttpTransportFactory::HttpTransportFactory(const HttpTransportSettings& settings)
    : settings_(settings), secureOnly_(settings.secureOnly != 0), allowInsecureLocal_(settings.allowInsecureLocal != 0) {
  settings_.basePath = NormalisePath(settings_.basePath);
  // An empty docs path has to stay empty: RegisterHttpBuiltins takes it as the sign to register no
  // document routes, and normalising would turn it into "/".
  if (!settings_.docsPath.empty()) settings_.docsPath = NormalisePath(settings_.docsPath);
}

std::string HttpTransportFactory::NormalisePath(const std::string& path) {
  std::string normal = path;
  if (normal.empty() || normal.front() != '/') normal.insert(normal.begin(), '/');
  if (normal.back() != '/') normal.push_back('/');
  return normal;
}

const std::vector<std::string>& HttpTransportFactory::GetProtocols() const {
  static const std::vector<std::string> protocols{"http/1.1"};
  return protocols;
}

void HttpTransportFactory::RegisterBuiltins(RemotingServer& server) {
  HttpTransport::RegisterHttpBuiltins(server, settings_.basePath, settings_.docsPath, "Http");
}

bool HttpTransportFactory::Detect(const uint8_t* bytes, uint32_t count) const {
  return TransportDetection::LooksLikeHttp(bytes, count);
}

RemotingTransport* HttpTransportFactory::CreateTransport(uint32_t sessionNumber, uint32_t connectionId,
                                                         const std::string& peer, RemotingTransport* outerTransport,
                                                         RemotingServer& server) {
  if (!AcceptsConnection(server, connectionId, outerTransport, secureOnly_, allowInsecureLocal_,
                         "RemotingServer: Refusing HTTP connection because only secured HTTP connections are allowed.")) {
    return nullptr;
  }
  // The unique_ptr frees the transport if Setup throws; release() then hands ownership to the
  // caller.
  auto transport = std::make_unique<HttpTransport>();
  transport->Setup(settings_, sessionNumber, connectionId, peer, outerTransport, &server);
  return transport.release();
}

}  // namespace Vell
