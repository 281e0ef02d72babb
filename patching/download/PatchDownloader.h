// The patch Downloader: the patcher's HTTP download service.
//
// Callers on any thread hand it whole-file downloads, length queries (HEAD) and
// multi-range downloads and get futures back. One private thread, "Downloader", runs the
// transfers over a fixed set of connections (Options::connectionCount), retries failed
// attempts with back-off, cancels transfers that stall or whose caller's token is
// cancelled, and completes the futures. Range data go straight into buffers allocated
// when the request is queued; whole files are held in memory up to
// Options::maxWholeFileSize. How each server takes range requests is learnt for as long
// as the Downloader lives and the requests to it are cut to suit it: a file fetched with
// StartFileDownloadLearningRanges (a patch run's manifest) shows it before any range
// request goes there, KnownRangeSupport and AssumeRangeSupport hand it from one
// Downloader to another, and RangeLimitedServers lists the servers found to limit ranges.
//
// Log lines and events go through the PatchLogger ("downloader.*"). No request header
// value is ever logged, and every URL in a message, a field or a returned failure is
// shown through RedactUrl (base/UrlRedaction.h).
//
// Ownership: the Downloader owns its thread, its connections and their clients, and
// every request until its promise is completed. Destroying it cancels everything:
// queued, running and parked requests end with code 1 "Cancelled", as does any request
// made afterwards, and the thread is joined. The logger's sink, the resolve function and
// the connection factory must stay usable until then.
//
// Thread-safety: the request methods may be called from any thread, also from a
// continuation attached to one of the Downloader's futures (continuations run on the
// "Downloader" thread, or at once on the caller's thread when a request is refused).
// The Downloader must not be destroyed from such a continuation.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/CancellationToken.h"
#include "base/MaybeType.h"
#include "base/Mutex.h"
#include "base/Promise.h"
#include "patching/download/DownloadClient.h"
#include "patching/download/DownloaderOptions.h"
#include "patching/download/PatchResolver.h"
#include "patching/formats/RetryWithBackoff.h"
#include "patching/progress/PatchLogger.h"

namespace Vell::PatchDownloader {

// A range to fetch: `size` bytes (1 to 2^32 - 1) from `offset`.
struct ByteRange {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Memory for range answers (and the chunk downloader's chunks), kept for the next ones
// once their owners let it go, so that a run of range requests does not map and clear
// new pages for each. Keeps up to `maxFreeBytes` of free buffers of `unit` bytes and
// more, their capacities whole units so that buffers of nearly the same size are
// shared; smaller ones go back to the heap. Thread-safe; buffers may be given back from
// any thread, also after their maker is gone (they hold the recycler).
class BufferRecycler {
 public:
  explicit BufferRecycler(uint64_t maxFreeBytes, uint64_t unit = 64 * 1024)
      : maxFreeBytes_(maxFreeBytes), unit_(unit) {}
  ~BufferRecycler();
  BufferRecycler(const BufferRecycler&) = delete;
  BufferRecycler& operator=(const BufferRecycler&) = delete;

  // A buffer of at least `size` bytes (its contents undefined) and its capacity; null
  // when memory runs out.
  uint8_t* Take(uint64_t size, uint64_t& capacity);
  void Give(uint8_t* buffer, uint64_t capacity);
  // Frees a buffer that Take made, of the capacity Take gave, without keeping it.
  static void Free(uint8_t* buffer, uint64_t capacity);

 private:
  const uint64_t maxFreeBytes_;
  const uint64_t unit_;
  Mutex mutex_;
  std::multimap<uint64_t, uint8_t*> free_ GUARDED_BY(mutex_);  // by capacity
  uint64_t freeBytes_ GUARDED_BY(mutex_) = 0;
};

// Gives a range buffer back to its recycler, or frees it when it has none.
struct RangeBufferDelete {
  std::shared_ptr<BufferRecycler> recycler;
  uint64_t capacity = 0;
  void operator()(uint8_t* buffer) const {
    if (recycler != nullptr) {
      recycler->Give(buffer, capacity);
    } else {
      BufferRecycler::Free(buffer, capacity);
    }
  }
};
using RangeBuffer = std::unique_ptr<uint8_t[], RangeBufferDelete>;

// One owned buffer per requested range, in request order; buffer i holds (at least)
// the size of range i.
using RangeBuffers = std::vector<RangeBuffer>;

// Takes the bytes of a range answer as they arrive (Downloader::DownloadRangesInto),
// instead of buffers that hold the whole answer until it ends. Called on the HTTP
// threads of the transfers; the several requests a request may be sent as call one
// sink at the same time, so a sink is thread-safe.
class RangeSink {
 public:
  virtual ~RangeSink() = default;
  // The answer is the whole file: Take may now receive any of the file's first
  // `wholeFileLimit` bytes, not only those of the requested ranges.
  virtual void BeginWholeFile() = 0;
  // `length` bytes of the file from `offset`. Bytes may come again from a later attempt
  // (a retry starts the answer afresh); they are the same bytes.
  virtual void Take(uint64_t offset, const uint8_t* data, size_t length) = 0;
};

// What a range download delivers: the buffers of the ranges (none with a sink), and
// whether the server sent the whole file instead (whose beginning went to the sink).
struct RangeData {
  RangeBuffers buffers;
  bool wholeFile = false;
};

// A server found to limit range requests, and what its whole-file answers cost.
struct RangeLimitedServer {
  std::string server;          // "scheme://host:port"
  bool ignoresRanges = false;  // it answered a request for one range with the whole file too
  uint64_t extraBytes = 0;     // body bytes of its whole-file answers beyond the requested ranges
};

// How one server takes a request for several ranges, as a Downloader found it out: a
// small value that one Downloader hands to another (Downloader::KnownRangeSupport and
// AssumeRangeSupport), so that what the answer to a file fetched before a patch run (its
// manifest) showed also shapes the run's first requests.
struct ServerRangeSupport {
  std::string server;          // "scheme://host:port"
  bool severalRanges = false;  // several ranges in one answer; false: one range a request
};

// What the resolver learns of a connection's previous attempt.
using ServerUse = PatchResolver::TransferStats;


// The address (text) a connection should use for a host: (host name, connection index,
// the connection's last use, the Downloader's cancellation token). The run binds
// PatchResolver::ChooseServer; called on the "Downloader" thread only.
using ResolveFunction = std::function<MaybeType<Failure, std::string>(
    const std::string& host, uint32_t connectionIndex, const ServerUse& lastUse,
    const CancellationToken* cancel)>;

// ChooseServer of `resolver`, which must outlive the Downloader.
ResolveFunction ResolveWith(PatchResolver& resolver);

// The host and port a URL connects to.
struct HostAndPort {
  std::string host;
  uint16_t port = 0;
  bool explicitPort = false;  // the URL names its port
};

// Plain paths and "file://" URLs give "127.0.0.1" and port 0. Otherwise the default port
// is 443 for "https://" and 80 for anything else; a user-info before the host is not
// part of it; a port text that is no number up to 65535 stays part of the host.
HostAndPort ParseHostAndPort(const std::string& url);

// Whether an address text is private: 127/8, 10/8, 172.16/12, 192.168/16, 169.254/16,
// fc00::/7 and fe80::/10. Texts that are no address are not.
bool IsPrivateAddress(const std::string& address);

class DownloaderThread;

class Downloader {
 public:
  // Copies the options and the logger and starts the "Downloader" thread. A connection
  // count of 0 is refused with code 13. `clock` times retries, stalls and durations;
  // tests pass one they move by hand. It must outlive the Downloader.
  static MaybeType<Failure, std::unique_ptr<Downloader>> Create(
      const Options& options, const PatchLogger& logger, CreateConnectionFunction createConnection,
      ResolveFunction resolve, RetryClock& clock = RetryClock::System());

  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // The whole body of a GET.
  ResultFuture<std::string> StartFileDownload(const std::string& url, const CancellationToken* cancel);
  // The whole body of a GET that asks for the file as two ranges which together cover
  // any file of a byte or more ("bytes=0-0,1-"), so that the answer also shows how its
  // server takes requests for several ranges before any goes there: a multipart answer
  // (206) says it takes them; the whole file (200) says it does not, and every request
  // for several ranges to that server is then sent as one request a stretch from the
  // start, as does an error answer that refuses several ranges in one request (400,
  // 501, 416 naming a length of a byte or more). One range covering the file (a server
  // that joins touching ranges) says nothing. Whatever its shape, the answer's parts
  // make up the body; an answer that does not make up the file (such an error, 416 for
  // an empty file, a part missing or broken) is asked for again at once with a plain
  // GET, as is every retry. Plain paths and "file://" URLs are read whole,
  // as StartFileDownload reads them.
  ResultFuture<std::string> StartFileDownloadLearningRanges(const std::string& url, const CancellationToken* cancel);
  // The Content-Length of a HEAD answer (0 when it has none).
  ResultFuture<uint64_t> DownloadFileLength(const std::string& url, const CancellationToken* cancel);
  // The ranges, ascending and not overlapping (touching is allowed), in one request. An
  // empty list succeeds at once; invalid lists fail at once with code 13: "Invalid range
  // size" (0 or 2^32 and above), "Invalid overflowing range", "Invalid ranges".
  ResultFuture<RangeBuffers> DownloadRanges(const std::string& url, const std::vector<ByteRange>& ranges,
                                            const CancellationToken* cancel);
  // The same ranges, handed to `sink` as they arrive instead of buffered. A server that
  // answers with the whole file is taken at its word at once: the first
  // `wholeFileLimit` bytes of the file go to the sink instead (they must hold the
  // ranges), so one answer serves whatever else the caller needs of the file; 0 refuses
  // whole-file answers as DownloadRanges does. Ends with no buffers, and `wholeFile` set
  // when the whole file came, once every requested byte (or the file's beginning) went
  // to the sink; the sink is kept until then.
  ResultFuture<RangeData> DownloadRangesInto(const std::string& url, const std::vector<ByteRange>& ranges,
                                             std::shared_ptr<RangeSink> sink, uint64_t wholeFileLimit,
                                             const CancellationToken* cancel);
  // The whole file: a length query first, then, from Options::splitThreshold on, one
  // range request per connection (never an empty one) run in parallel and put
  // together; below it one GET.
  ResultFuture<std::string> DownloadFileInParts(const std::string& url, const CancellationToken* cancel);

  const Options& GetOptions() const { return options_; }

  // Ends every request (each fails with Cancelled, an answer still arriving is cut off)
  // and refuses new ones; afterwards BytesReceived and RangeLimitedServers are final.
  // The destructor stops too.
  void Stop();

  // The body bytes of every answer received so far, over every attempt, whatever became
  // of them.
  uint64_t BytesReceived() const;
  // The servers found to limit ranges so far, in the order they were found, and what
  // their whole-file answers cost so far (those still arriving count once they end).
  std::vector<RangeLimitedServer> RangeLimitedServers() const;
  // What the Downloader knows so far of how the server of `url` takes a request for
  // several ranges; none while it knows nothing. A server that answered several ranges
  // with the whole file, or refused them, counts as one that takes one range a request,
  // whatever it did with one range since.
  std::optional<ServerRangeSupport> KnownRangeSupport(const std::string& url) const;
  // Takes `known` as if the Downloader had found it out itself, and says so in its log as
  // it would then: every request made after the call follows it. What the Downloader
  // learns later replaces it as usual.
  void AssumeRangeSupport(const ServerRangeSupport& known);

 private:
  Downloader(const Options& options, const PatchLogger& logger);

  const Options options_;
  const PatchLogger logger_;
  std::unique_ptr<DownloaderThread> thread_;
};

}  // namespace Vell::PatchDownloader
