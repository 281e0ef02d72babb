/*
 * Checks what HttpTransportFactory does before a transport exists: it normalises the configured
 * paths, names its protocol and priority, recognises a request line, and accepts or refuses a
 * plain connection. The last of these needs a running RemotingServer, a client and the captured
 * log.
 */
#include "remoting/transports/HttpTransportFactory.h"

#include <gtest/gtest.h>

#include <string>

#include "base/ByteOrder.h"
#include "remoting/RemotingServer.h"
#include "tests/support/LogLines.h"
#include "tests/remoting/TestClient.h"

namespace Vell {
namespace {

TEST(HttpTransportFactory, PathsGainTheirSlashesAndTheFactoryFilesUnderHttp11) {
  HttpTransportSettings settings;
  settings.basePath = "api/v1";
  HttpTransportFactory factory(settings);
  EXPECT_EQ(factory.Settings().basePath, "/api/v1/");
  EXPECT_EQ(factory.Settings().docsPath, "/swagger/");
  settings.basePath = "";
  settings.docsPath = "";
  HttpTransportFactory empty(settings);
  EXPECT_EQ(empty.Settings().basePath, "/");
  // An empty docs path stays empty, while an empty base path becomes "/".
  EXPECT_EQ(empty.Settings().docsPath, "");
  EXPECT_EQ(factory.GetProtocols(), std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(factory.GetPriority(), 80);
  const std::string request = "GET / HTTP/1.1\r\n";
  EXPECT_TRUE(factory.Detect(reinterpret_cast<const uint8_t*>(request.data()), static_cast<uint32_t>(request.size())));
}

TEST(HttpTransportFactory, SecureOnlyRefusesPlainConnectionsUnlessLocalAreAllowed) {
  for (const bool allowLocal : {false, true}) {
    // Declared ahead of the server, so that it captures the log from the start and outlives it.
    Testing::LogLines log;
    RemotingServer server;
    server.SetSecurityOptions(RemotingSecurityOptions());
    HttpTransportSettings settings;
    settings.allowInsecureLocal = allowLocal ? 1 : 0;
    server.AddTransportFactory(new HttpTransportFactory(settings));
    // Port 0 lets the system choose a free one, which is then read from the bound address and
    // swapped out of network order.
    ASSERT_TRUE(server.Start("127.0.0.1", 0, RemotingApiInfo()));
    Testing::TestClient client(ByteOrder::Swap16(server.GetBoundAddress().portNetworkOrder));
    client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The connection closes in both rounds, so the log line is what tells a refusal from an
    // allowed connection.
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(log.Contains("RemotingServer: Refusing HTTP connection because only secured HTTP connections are "
                           "allowed."),
              !allowLocal);
    server.Stop();
  }
}

}  // namespace
}  // namespace Vell
