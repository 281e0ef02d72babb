// The private state of an HttpClient, shared by the files that implement it: the loop
// and command queue (HttpClientLoop.cpp), the transfers (HttpTransfer.cpp) and the TLS
// context callback (HttpClientTls.cpp). Not part of the public interface.
//
// The loop thread alone touches `multi`, the poll contexts, `activeTransfers` and
// `pendingTransfers`; caller threads touch only `nextRequestId` (atomically), and
// `commands` and `stopping` under `mutex`.
#pragma once

#include <curl/curl.h>
#include <uv.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/Mutex.h"
#include "base/Thread.h"
#include "http/HttpClient.h"

namespace Vell {

static_assert(std::is_same_v<HttpClient::SocketHandle, curl_socket_t>);

struct HttpClient::Transfer {
  uint64_t id = 0;
  Request request;
  std::promise<Response> promise;
  // Set from request.startPaused, and when a callback pauses the transfer.
  bool paused = false;
};

struct HttpClient::Command {
  enum class Type { Add, Cancel };
  Type type = Type::Add;
  std::unique_ptr<std::promise<void>> done;  // only for Cancel
  Transfer transfer;                         // for Cancel only the id is used
};

// A running transfer. Its address is the easy handle's private data and the user data
// of every libcurl callback, so it must not move while libcurl knows it; the node-based
// map that holds it guarantees that.
struct HttpClient::ActiveTransfer {
  Transfer transfer;
  Response response;
  HttpClient* owner = nullptr;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  curl_slist* connectTo = nullptr;
  std::FILE* uploadFile = nullptr;
  std::FILE* downloadFile = nullptr;
  // The body passed request.maxBodyBytes and the transfer was stopped.
  bool bodyTooLarge = false;
  // The chain the server presented in this transfer's handshake, kept for a
  // verification that fails: libcurl reports certificate information only after a
  // handshake that succeeded.
  std::vector<std::shared_ptr<X509>> handshakeCertificates;
  // OpenSSL's verdict on that chain, its first error (X509_V_ERR_*), once verification
  // began: 0 when the chain verified (a name libcurl then refused is none of its), -1 when
  // no verification was seen.
  long handshakeVerdict = -1;
  // What this transfer's handshake met that no retry mends (Response::tlsRefusal): the
  // server's first bytes were no TLS record, or it sent a fatal alert. Set on the loop
  // thread from OpenSSL's callbacks inside the handshake.
  std::string handshakeRefusal;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

struct HttpClient::PollContext {
  HttpClient* owner = nullptr;
  curl_socket_t socket = CURL_SOCKET_BAD;
  // What the poll handle watches for; 0 while it is stopped.
  int events = 0;
  // libcurl wants to hear about the socket. A connection's handle may keep polling for
  // a while after libcurl stopped watching it (see OnCurlSocket).
  bool watched = false;
  uv_poll_t poll;
};

struct HttpClient::Impl {
  Options options;
  // Empty once the client has started; otherwise why it could not, which every request
  // is then answered with at once (set in the constructor, read-only after it).
  std::string startFailure;
  // Which libuv handles were made, so that only those are closed.
  bool loopReady = false;
  bool timerReady = false;
  bool wakeupReady = false;
  std::vector<X509*> rootStoreCertificates;
  std::unique_ptr<Thread> loopThread;
  uv_loop_t loop;
  uv_timer_t timer;
  uv_async_t wakeup;
  // One poll handle per socket number libcurl has asked about, running or stopped.
  // Stopped handles stay for the next socket with the same number: libcurl stops and
  // restarts watching a kept-alive connection around every transfer, and a new handle
  // per transfer would cost a handful of system calls each time. A handle is stopped
  // before its socket is closed, so it never watches a socket that is gone.
  std::unordered_map<curl_socket_t, PollContext*> pollContexts;
  // Open connection sockets: these, and only these, are closed through OnCloseSocket,
  // so the client learns of their closing in time to stop their poll handles.
  std::unordered_set<curl_socket_t> connectionSockets;
  CURLM* multi = nullptr;
  // Easy handles of finished transfers, reset and kept for the next ones: creating and
  // destroying one per request costs more than the rest of a small request's work.
  std::vector<CURL*> idleEasyHandles;
  curl_slist* resolveList = nullptr;
  std::unordered_map<uint64_t, ActiveTransfer> activeTransfers;
  std::map<uint64_t, Transfer> pendingTransfers;
  std::atomic<uint64_t> nextRequestId{1};
  Mutex mutex;
  std::vector<std::unique_ptr<Command>> commands GUARDED_BY(mutex);
  bool stopping GUARDED_BY(mutex) = false;
  // Set on the loop thread while CancelAllTransfers runs: a slot that a cancellation
  // frees then starts no waiting request, which would open (and, cancelled, delete) a
  // download file that the request never got to write.
  bool cancellingAll = false;

  // libcurl's multi socket and timer callbacks, and the libuv callbacks that feed
  // libcurl back (HttpClientLoop.cpp).
  static int OnCurlSocket(CURL* easy, curl_socket_t socket, int what, void* client, void* socketData);
  static int OnCurlTimer(CURLM* multi, long timeoutMs, void* client);
  static void OnLoopTimer(uv_timer_t* timer);
  static void OnPoll(uv_poll_t* poll, int status, int events);
  static void StopPolling(PollContext& context);
  // libcurl's socket closing for connections (CURLOPT_CLOSESOCKETFUNCTION); the user
  // data is the client.
  static int OnCloseSocket(void* client, curl_socket_t socket);
  static void OnPollClosed(uv_handle_t* handle);
  static void OnWakeup(uv_async_t* async);
  static void RunLoopThread(void* client);

  // libcurl's easy callbacks; their user data is the ActiveTransfer (HttpTransfer.cpp).
  static size_t OnHeaderLine(char* data, size_t size, size_t count, void* record);
  static size_t OnBodyData(char* data, size_t size, size_t count, void* record);
  static size_t OnUploadRead(char* buffer, size_t size, size_t count, void* record);
  static int OnUploadSeek(void* record, curl_off_t offset, int origin);
  static int OnProgress(void* record, curl_off_t downloadTotal, curl_off_t downloaded,
                        curl_off_t uploadTotal, curl_off_t uploaded);
  static int OnDebug(CURL* easy, curl_infotype type, char* data, size_t size, void* record);
  static int OnSocketOption(void* record, curl_socket_t socket, curlsocktype purpose);
  static CURLcode OnSslContextFunction(CURL* easy, void* sslContext, void* record);
  // OpenSSL's verification callback on contexts of clients that collect certificate
  // information: keeps the presented chain with its transfer, changes no verdict
  // (HttpClientTls.cpp).
  static int OnVerifyCertificate(int preverifyOk, X509_STORE_CTX* store);
  // OpenSSL's message and state callbacks on every TLS context the client makes: note
  // with the transfer a first record from the server that is no TLS, and a fatal alert
  // the server sends (HttpClientTls.cpp).
  static void OnTlsMessage(int writing, int version, int contentType, const void* data, size_t length, SSL* ssl,
                           void* argument);
  static void OnTlsState(const SSL* ssl, int where, int value);
  // The transfer whose handshake `ssl` is, or null once it has ended.
  static ActiveTransfer* HandshakeTransfer(const SSL* ssl);
  static void ReportFileError(ActiveTransfer& record, const char* format);
  static void CollectCertificates(ActiveTransfer& record);
  // curl_multi_socket_action, then the completion pass when it succeeded.
  static void SocketAction(HttpClient* client, curl_socket_t socket, int flags,
                           const char* failureFormat);
};

}  // namespace Vell
