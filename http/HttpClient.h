// HttpClient: the program's asynchronous HTTP and HTTPS client.
//
// Every byte the program downloads or posts goes through an HttpClient: configuration
// queries, manifests, chunk ranges, DNS-over-HTTPS queries and telemetry. A client owns
// one loop thread, "HttpClient", which runs every transfer through libcurl's multi
// socket interface on a libuv event loop; callers describe a request, hand it over with
// SendRequest and get its Response later, through the handle's future or through the
// request's onComplete callback.
//
// Ownership: the client copies its Options and owns its thread, its loop and the state
// of every request. The X509 and EVP_PKEY pointers in Options are borrowed: whoever
// made them keeps them alive for as long as any client built from the options.
//
// Thread-safety: SendRequest, Get and CancelRequest may be called from any thread
// between construction and destruction. Every request callback, onComplete included,
// runs on the loop thread, one at a time for the whole client, so a callback that
// blocks holds up every transfer. CancelRequest must not be called from a callback, and
// the client must not be destroyed from one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/types.h>

namespace Vell {

class HttpClient {
 public:
  using HeaderList = std::vector<std::pair<std::string, std::string>>;
  // A connection socket as libcurl hands it over.
  using SocketHandle = int;

  // Construction settings, copied into the client and never changed after that.
  struct Options {
    // Appended to the User-Agent line as " <name>/<version>" when both are set.
    std::string productName;
    std::string productVersion;
    // A file of PEM CA certificates that replaces libcurl's default CA file.
    std::string caFile;
    // Certificate and host-name verification; false switches both off.
    bool verifyPeer = true;
    // Trusted on every TLS connection besides libcurl's own CA configuration.
    std::vector<X509*> extraCaCertificates;
    // Loads the system's CA bundle at construction and trusts it on every connection.
    bool useSystemRootStore = false;
    // The Accept header of requests that bring none of their own.
    std::string defaultAccept = "application/json";
    // Fixed "host:port:address" entries applied to every transfer.
    std::vector<std::string> resolveEntries;
    int32_t maxHostConnections = 2;
    // Transfers that run at once; further requests wait in the order they were sent.
    uint32_t maxConcurrentRequests = 64;
    X509* clientCertificate = nullptr;
    EVP_PKEY* clientPrivateKey = nullptr;
    // Returns the server's certificate chain in Response::certificates.
    bool collectCertificateInfo = false;
    // HTTP/2 over TLS where the server agrees; false keeps every transfer on HTTP/1.1.
    bool http2 = true;
    // The client performs libcurl's global initialisation and clean-up itself.
    bool initializeLibcurl = false;
  };

  struct Response;

  // One request; moved into the client by SendRequest.
  struct Request {
    // "GET", "HEAD", "POST" and "PUT" (exact case) are known; any other text is sent as a
    // custom method.
    std::string method;
    std::string url;
    HeaderList headers;  // sent in this order
    // The request body unless onRead or uploadFilePath supplies one.
    std::string body;
    // A file whose whole content is uploaded as the body.
    std::string uploadFilePath;
    // A file that receives the response body instead of Response::body; it is deleted
    // again when the request does not succeed.
    std::string downloadFilePath;
    // Basic authentication, used only when both are non-empty.
    std::string userName;
    std::string password;
    // "host:port:address:port" entries (libcurl's connect-to list): a transfer to that
    // host and port connects to that address instead, keeping the host name for TLS and
    // the Host header. Connections are reused only by transfers with the same target, so
    // several transfers on one client can each be held to an address of their own.
    std::vector<std::string> connectTo;

    // Every received header line without a colon (status lines, the blank line ending a
    // header block), unchanged with its line end. Returning false aborts the transfer.
    std::function<bool(const std::string& line)> onStatusLine;
    // Every header line with a colon: name lower-cased, value trimmed. When set, headers
    // are not stored in the response. Returning false aborts the transfer.
    std::function<bool(const std::string& name, const std::string& value)> onHeader;
    // Progress in bytes. Returning false aborts the transfer.
    std::function<bool(int64_t downloadTotal, int64_t downloaded, int64_t uploadTotal,
                       int64_t uploaded)>
        onProgress;
    // The response body piece by piece instead of Response::body (not called when
    // downloadFilePath is set). Setting `pause` pauses the transfer for good: the client
    // has no way to resume it. Returning false aborts the transfer.
    std::function<bool(const char* data, size_t size, bool& pause)> onData;
    // The request body piece by piece: `size` holds the buffer's capacity on entry and
    // the bytes written on return; `more` false marks the last piece; returning no bytes
    // with `more` set pauses the upload for good. Takes precedence over uploadFilePath
    // and body. Returning false aborts the transfer.
    std::function<bool(char* buffer, size_t& size, bool& more)> onRead;
    // Repositions the onRead source when the body must be sent again.
    std::function<bool(int64_t offset, int origin)> onSeek;
    // Every new connection socket before it connects; false gives up that connection.
    std::function<bool(SocketHandle socket)> onSocketOption;
    // The finished response, on the loop thread; the future then gets an empty response.
    std::function<void(Response&& response)> onComplete;
    // libcurl's informational text lines; setting it switches libcurl's verbose mode on.
    std::function<void(const std::string& text)> onDebugText;

    int32_t connectTimeoutSeconds = 30;
    // When 0 or more, replaces connectTimeoutSeconds (0 selects libcurl's default).
    int32_t connectTimeoutMs = -1;
    // Limit of the whole transfer; 0 means none.
    int32_t timeoutSeconds = 30;
    // A transfer that moves less than a byte a second for this long (libcurl's low-speed
    // limit; waiting for the answer counts too) fails with libcurl's time-out result, so
    // a server that stops sending, or trickles, cannot hold a request without
    // timeoutSeconds for ever. 0 means none.
    int32_t stallSeconds = 60;
    // Largest Response::body held in memory, counted after content decoding: a longer
    // body fails the request ("Response body larger than ..." in Response::error, the
    // body left empty). Bodies written to downloadFilePath or handed to onData are not
    // held and not limited.
    uint64_t maxBodyBytes = 256u * 1024 * 1024;
    uint32_t maxSendBytesPerSecond = 0;     // 0: no cap
    uint32_t maxReceiveBytesPerSecond = 0;  // 0: no cap
    int32_t uploadBufferSize = 0;           // 0: libcurl's default
    // The receive buffer: the most body bytes one onData call hands over; 0: libcurl's
    // default.
    int32_t receiveBufferSize = 0;
    bool forbidReuse = false;
    bool followLocation = true;
    // Keep-alive probes after 60 s idle, every second.
    bool tcpKeepAlive = true;
    // Offers and undoes every content encoding libcurl supports.
    bool acceptEncoding = true;
    // Hands the transfer to libcurl paused in both directions, for good.
    bool startPaused = false;
  };

  // The outcome of one request.
  struct Response {
    // libcurl finished with result 0 and the final status lies in 200..399.
    bool succeeded = false;
    bool cancelled = false;
    // libcurl's result; 0 when the transfer never finished inside libcurl.
    int32_t curlCode = 0;
    // Status of the last response; 0 when none arrived.
    int32_t statusCode = 0;
    // The header lines of every response of the transfer (redirects and interim ones
    // included) in arrival order, names lower-cased, values trimmed.
    HeaderList headers;
    std::string body;
    std::string serverAddress;
    // libcurl's error text, "Cancelled", a file error, or the body limit's text.
    std::string error;
    // The server's certificate chain when Options::collectCertificateInfo is set.
    std::vector<std::shared_ptr<X509>> certificates;
    // Why a TLS handshake failed for good, as the end of a sentence that begins with the
    // server: "presented a certificate that does not verify ...", "does not answer in
    // TLS ..." (a port that speaks plain http, say), "refused the TLS handshake with the
    // alert ...". Empty when the handshake did not fail, or failed as a connection may
    // fail any time (reset or closed on the way, a time-out, the server's internal error),
    // which asking again may mend.
    std::string tlsRefusal;
    uint64_t uploadedBytes = 0;
    uint64_t downloadedBytes = 0;
    // Seconds from the start of the transfer.
    double nameLookupTime = 0;
    double connectTime = 0;
    double appConnectTime = 0;
    double preTransferTime = 0;
    double startTransferTime = 0;
    double totalTime = 0;
    double redirectTime = 0;
  };

  struct RequestHandle {
    uint64_t id = 0;  // 1 for a client's first request, then counting up
    std::future<Response> response;
  };

  // A client whose event loop, libcurl multi handle or loop thread cannot be made logs
  // why and answers every request at once, on the calling thread (onComplete included),
  // with a failed response whose error begins "HttpClient: Failed to start: ".
  explicit HttpClient(const Options& options);
  // Answers every request still queued, waiting or running with a cancelled response,
  // then stops the loop thread.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Queues the request and returns at once.
  RequestHandle SendRequest(Request request);
  RequestHandle Get(const std::string& url, const HeaderList& headers);
  // Cancels the request and returns once the loop thread has done so; its response
  // then has `cancelled` set and the error "Cancelled". Unknown or finished requests are
  // ignored.
  void CancelRequest(uint64_t id);

 private:
  struct Impl;
  struct Transfer;
  struct Command;
  struct ActiveTransfer;
  struct PollContext;
  friend struct Impl;

  RequestHandle PostAddCommand(Transfer transfer);
  void PostCommand(std::unique_ptr<Command> command);
  void ProcessCommands();
  void StartPendingTransfers();
  void CancelTransfer(uint64_t id);
  void CancelAllTransfers();
  void LoopThread();

  // False when the transfer could not be handed to libcurl; it was delivered failed.
  bool StartTransfer(Transfer transfer);
  void FinishTransfer(ActiveTransfer& record);
  void CompleteTransfers();
  void DeliverResponse(Transfer& transfer, Response response);
  // libcurl's TLS context callback: adds the client's certificates to a new connection.
  static int OnSslContext(HttpClient* client, ActiveTransfer* record, void* sslContext);

  std::unique_ptr<Impl> impl_;
};

}  // namespace Vell
