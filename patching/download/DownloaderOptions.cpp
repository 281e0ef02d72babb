#include "patching/download/DownloaderOptions.h"

namespace Vell::PatchDownloader {

Options::Options() {
  httpClient.verifyPeer = true;
  httpClient.defaultAccept = "application/json";
  // Parallelism comes from the connections, each with its own client; one TCP
  // connection per host and client keeps each connection's transfers on one socket.
  httpClient.maxHostConnections = 1;
  httpClient.maxConcurrentRequests = 64;
  httpClient.collectCertificateInfo = true;
  httpClient.http2 = false;
  httpClient.useSystemRootStore = false;
  httpClient.initializeLibcurl = false;
}

}  // namespace Vell::PatchDownloader
