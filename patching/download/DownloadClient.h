// PatchDownloader::Client: the one object through which the patch download layer sends
// a request, whether it goes to a server or to a local file.
//
// A URL that contains "://" and does not begin with "file://" goes unchanged to the
// client's own HttpClient. A plain path, or a "file://" URL (the path is the text after
// the prefix, taken as it stands), is served from disk through a PatchFileSystem on the
// calling thread, with the HTTP contract: the bytes arrive through the request's onData,
// a "range" header (lower case, "bytes=a-b,c-d"; both ends required) is answered with
// a "content-range" header or a multipart/byteranges body framed as a server frames it,
// a HEAD request with a "content-length" header and no body, and onComplete receives a
// Response (the error code and text of a failure) before Request returns. Its status is
// 0, as for a transfer that got no answer, except for a failure that no retry mends,
// which carries the status a server gives for the same: 404 for a file, or a folder on
// its way, that is not there; 403 where access is refused, as it is to a folder or
// anything else but a regular file at the file's name, a symbolic link included (a link
// at the file's name is not followed: the failure names what it leads to); 400 for a name the system takes
// for none (invalid or too long), a range text the client cannot read, and a client
// without a file system; 416 for bytes asked of a file that ends before them (code 9,
// DownloadedCorruptData: the file is shorter than whoever asked knows it to be). Any other
// failure of the disk (an input/output error, the stale handle or the time-out of a
// network file system) may pass, and keeps status 0.
//
// Ownership: CreateClient's client owns its HttpClient (and with it a loop thread); the
// file system is borrowed and must outlive the client. Destroying the client ends every
// HTTP request still in flight (their onComplete runs during the destruction).
//
// Thread-safety: Request and CancelRequest may be called from any thread; the client
// keeps no state of its own. Callbacks of HTTP requests run on the HttpClient's thread,
// those of local requests on the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/MaybeType.h"
#include "http/HttpClient.h"

namespace Vell {

class PatchFileSystem;

namespace PatchDownloader {

class Client {
 public:
  virtual ~Client() = default;
  // Starts the request: the HttpClient's request ID, or 0 for a request served from
  // disk, which has completed by then.
  virtual uint64_t Request(HttpClient::Request request) = 0;
  // Cancels an HTTP request and returns once its onComplete has run (or it had ended
  // already); ID 0 cancels nothing. Not to be called from a request's callback.
  virtual void CancelRequest(uint64_t id) = 0;
};

// The client of the patcher. A null file system refuses requests served from disk
// ("Local file downloads are not supported"). Never fails; the MaybeType lets a factory
// bound in its place fail.
MaybeType<Failure, std::unique_ptr<Client>> CreateClient(PatchFileSystem* fileSystem,
                                                         const HttpClient::Options& options);

// Makes a connection's client from its options.
using CreateConnectionFunction =
    std::function<MaybeType<Failure, std::unique_ptr<Client>>(const HttpClient::Options& options)>;

// A factory whose clients share a few HttpClients (kept to SharedLoopCount loop threads
// for all the connections of a Downloader) instead of one each. The clients take them in
// turn, so that receiving (the kernel's copy, libcurl's and the range writer's) spreads
// over a few cores instead of queueing on one thread. A client's pins (the
// "host:port:address" resolve entries of the options it is made with) go with each of
// its transfers as connect-to entries, so every transfer still reaches the address its
// connection is pinned to, and kept-alive connections are reused only by transfers
// pinned alike. The shared HttpClients are made as first needed from the first client's
// options without their resolve entries, with no limit of their own on connections a
// host or transfers at once (the Downloader keeps to its connection count). Destroying a
// client cancels its transfers still in flight. A shared HttpClient lives until the
// factory and its last client are gone.
CreateConnectionFunction MakeSharedClientFactory(PatchFileSystem* fileSystem);

// The loop threads of a shared factory: one for every two cores, one to four.
uint32_t SharedLoopCount();

// A resolve entry "host:port:address" as a connect-to entry "host:port:address:" (an
// IPv6 address in brackets); empty for an entry it cannot read.
std::string ConnectToEntry(const std::string& resolveEntry);

// True for the URLs a Client serves from disk.
bool IsLocalFileUrl(const std::string& url);
// The path such a URL names: the text after "file://", or the URL itself.
std::string LocalFilePath(const std::string& url);

// Serves `request` from disk through `fileSystem` by calling its onHeader and onData
// (not onComplete). Failures: code 0 "Local file downloads are not supported" (no file
// system); code 6 "Invalid range header: {header}"; code 1 "Cancelled" when onData
// returns false; code 9 "it holds {fileSize} bytes, and bytes {firstByte}-{lastByte}
// were asked of it: ..." for a range that reaches past the end of the file; the file
// system's failures with the contexts "Error opening file", "Error getting file size"
// and "Error reading from file at offset {offset}".
MaybeType<Failure, void> ReadLocalFile(PatchFileSystem* fileSystem,
                                       const HttpClient::Request& request);

}  // namespace PatchDownloader
}  // namespace Vell
