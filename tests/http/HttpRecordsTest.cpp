/*
 * Default-constructs the client's Options, Request and Response and checks the values they start
 * with, without opening a connection. Callers that set only some fields depend on these values, so
 * changing a default in HttpClient.h has to be matched here.
 */
#include <gtest/gtest.h>

#include "http/HttpClient.h"

namespace Vell {
namespace {

// A default client verifies its peers but adds no trust of its own: no CA file, no extra
// certificates and no system store.
TEST(HttpClientRecords, DefaultsAreTheDocumentedOnes) {
  const HttpClient::Options options;
  EXPECT_TRUE(options.productName.empty());
  EXPECT_TRUE(options.productVersion.empty());
  EXPECT_TRUE(options.caFile.empty());
  EXPECT_TRUE(options.verifyPeer);
  EXPECT_TRUE(options.extraCaCertificates.empty());
  EXPECT_FALSE(options.useSystemRootStore);
  EXPECT_EQ(options.defaultAccept, "application/json");
  EXPECT_TRUE(options.resolveEntries.empty());
  EXPECT_EQ(options.maxHostConnections, 2);
  EXPECT_EQ(options.maxConcurrentRequests, 64u);
  EXPECT_EQ(options.clientCertificate, nullptr);
  EXPECT_EQ(options.clientPrivateKey, nullptr);
  EXPECT_FALSE(options.collectCertificateInfo);
  EXPECT_TRUE(options.http2);
  EXPECT_FALSE(options.initializeLibcurl);

  const HttpClient::Request request;
  EXPECT_TRUE(request.method.empty() && request.url.empty() && request.headers.empty());
  EXPECT_TRUE(request.body.empty() && request.uploadFilePath.empty() &&
              request.downloadFilePath.empty() && request.userName.empty() &&
              request.password.empty());
  // An empty callback converts to false, so a single one that is set makes the whole expression
  // true and fails the check.
  EXPECT_FALSE(request.onStatusLine || request.onHeader || request.onProgress || request.onData ||
               request.onRead || request.onSeek || request.onSocketOption || request.onComplete ||
               request.onDebugText);
  EXPECT_EQ(request.connectTimeoutSeconds, 30);
  EXPECT_EQ(request.connectTimeoutMs, -1);
  EXPECT_EQ(request.timeoutSeconds, 30);
  EXPECT_EQ(request.stallSeconds, 60);
  // Equals 268435456 bytes, the limit for a body held in memory.
  EXPECT_EQ(request.maxBodyBytes, 256u * 1024 * 1024);
  EXPECT_EQ(request.maxSendBytesPerSecond, 0u);
  EXPECT_EQ(request.maxReceiveBytesPerSecond, 0u);
  EXPECT_EQ(request.uploadBufferSize, 0);
  EXPECT_FALSE(request.forbidReuse);
  EXPECT_TRUE(request.followLocation);
  EXPECT_TRUE(request.tcpKeepAlive);
  EXPECT_TRUE(request.acceptEncoding);
  EXPECT_FALSE(request.startPaused);

  // A response nobody filled in reads as not succeeded and not cancelled, with curlCode 0. A zero
  // curlCode by itself therefore proves no success.
  const HttpClient::Response response;
  EXPECT_FALSE(response.succeeded || response.cancelled);
  EXPECT_EQ(response.curlCode, 0);
  EXPECT_EQ(response.statusCode, 0);
  EXPECT_TRUE(response.headers.empty() && response.body.empty() && response.serverAddress.empty() &&
              response.error.empty() && response.certificates.empty());
  EXPECT_EQ(response.uploadedBytes + response.downloadedBytes, 0u);
  EXPECT_EQ(response.nameLookupTime + response.connectTime + response.appConnectTime +
                response.preTransferTime + response.startTransferTime + response.totalTime +
                response.redirectTime,
            0.0);
}

}  // namespace
}  // namespace Vell
