// PatchDownloader::Options: every setting of the patch Downloader (PatchDownloader.h).
//
// A default-constructed record holds the defaults; callers copy it and change single
// fields (a patch run's options embed one). The Downloader copies the record when it is
// made and only reads it afterwards. A plain value: no locking, copies are independent.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "http/HttpClient.h"

namespace Vell::PatchDownloader {

struct Options {
  Options();

  // The settings of every download client; each connection copies them and adds its
  // resolve pins. Defaults: HTTP/1.1, one connection per host, 64 concurrent requests,
  // certificate information collected, peers verified, Accept "application/json".
  HttpClient::Options httpClient;
  // Transfers in flight, one client per connection; also the number of parts of
  // DownloadFileInParts. 0 is refused when the Downloader is made.
  uint8_t connectionCount = 8;
  // Sent, in order, after the built-in headers of every request. "authorization" and
  // "cookie" (any case) are left out of every request that fell back to plain HTTP.
  std::vector<std::pair<std::string, std::string>> extraHeaders;
  uint32_t connectTimeout = 10;     // seconds
  uint32_t maxReceiveSpeed = 0;     // bytes per second; 0: no limit
  uint32_t receiveBufferSize = 0;   // SO_RCVBUF of every download socket; 0: the system's
  // A running transfer that receives nothing for longer than this many seconds is
  // cancelled as stalled (and may be retried); 0 switches the watch off.
  uint32_t stallTimeout = 10;
  // A running transfer that receives fewer than minimumSpeed bytes per second over a
  // window of minimumSpeedWindow seconds (windows counted from its start) is cancelled
  // as stalled too, with a warning; either at 0 switches the rule off.
  uint32_t minimumSpeed = 1024;
  double minimumSpeedWindow = 30.0;
  // When requests are waiting and for this many seconds none completes and no attempt
  // gets further into its answer than the request's attempts got before, every request
  // waiting then fails with the last failure the Downloader saw, under "No download
  // made progress in {seconds} secs"; 0 switches the bound off.
  double noProgressTimeout = 300.0;
  // Largest whole-file or length answer accepted; 0: up to 2^32 - 1 bytes.
  uint64_t maxWholeFileSize = 64ull * 1024 * 1024;
  // Files of at least this length are fetched by DownloadFileInParts as connectionCount
  // parallel range requests.
  uint64_t splitThreshold = 64 * 1024;
  // Host names whose https URLs fall back to plain HTTP on port 80 when the resolver
  // gives a private address; empty: never.
  std::vector<std::string> httpFallbackHosts;
  // Retries of a failed attempt per request; negative: no limit for failures that may
  // pass (connection trouble, stalls, 5xx, 408, 429), only bounded by noProgressTimeout,
  // and kPermanentFailureRetries for those that will not: other 4xx, answers over the
  // size limit, answers that break the protocol (a multipart body without its boundary,
  // a Content-Range that does not cover the request, a partial answer without one, an
  // answer that leaves requested bytes out or runs on far past them) and transfers the
  // client cannot make (a redirect to a scheme other than http and https). A file read
  // from disk (a plain path or a "file://" URL) that is missing, refused, named as the
  // system takes no name or shorter than the bytes asked of it (DownloadClient.h) is never
  // retried: its failure ends the request at once; its other failures (an input/output
  // error, a network file system's stale handle or time-out) may pass, and are retried as
  // connection trouble is. Nor is a TLS handshake that failed on the server's answer or
  // certificate (HttpClient::Response::tlsRefusal); one whose connection broke off is
  // connection trouble.
  int32_t maxRetries = -1;
  // Range requests a server may answer with the whole file (status 200) before such an
  // answer is accepted and the ranges are cut out of it.
  int32_t maxRangeRetries = 5;
  double retryInitialDelay = 1.0;  // seconds before the first retry
  double retryMaxDelay = 30.0;     // longest wait between attempts, in seconds
};

// Retries of a failure that will not pass by itself when Options::maxRetries is
// negative: a 404 may still be a mirror that has not caught up, but not for ever.
inline constexpr int32_t kPermanentFailureRetries = 3;

}  // namespace Vell::PatchDownloader
