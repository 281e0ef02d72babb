// The loop thread of an HttpClient, its command queue, the concurrency limit and
// cancellation; libcurl's multi socket interface driven by a libuv loop.
#include <curl/curl.h>
#include <uv.h>

#include <string>
#include <utility>
#include <vector>

#include "base/platform/ErrorText.h"
#include "base/platform/Net.h"
#include "http/HttpClientImpl.h"
#include "http/TrustAnchors.h"
#include "logging/Log.h"

namespace Vell {

namespace {

constexpr uint64_t kNetChannels = Log::Channel::DBG | Log::Channel::NET;
constexpr char kCancelled[] = "Cancelled";

HttpClient::Response CancelledResponse() {
  HttpClient::Response response;
  response.cancelled = true;
  response.error = kCancelled;
  return response;
}

// libuv returns its error rather than leaving it in errno: "<call> returned <code>
// (<libuv's text for it>)".
std::string UvFailure(const char* call, int result) {
  return std::string(call) + " returned " + std::to_string(result) + " (" + uv_strerror(result) +
         ")";
}

template <typename Handle>
uv_handle_t* AsHandle(Handle* handle) {
  return reinterpret_cast<uv_handle_t*>(handle);
}

}  // namespace

HttpClient::HttpClient(const Options& options) : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.options = options;
  if (impl.options.initializeLibcurl) {
    const CURLcode result = curl_global_init(CURL_GLOBAL_ALL);
    if (result != CURLE_OK) {
      Log::Write(Log::ERROR, kNetChannels,
                 "HttpClient: Failed to initialize libcurl. curl_global_init returned: %d",
                 static_cast<int>(result));
    }
  }

  // A client that cannot start answers every request at once with the reason, rather
  // than queueing requests that no loop would ever run.
  auto failed = [&impl](const std::string& reason) {
    impl.startFailure = "HttpClient: Failed to start: " + reason;
    Log::Write(Log::ERROR, kNetChannels, "%s", impl.startFailure.c_str());
  };
  int result = uv_loop_init(&impl.loop);
  if (result != 0) {
    failed(UvFailure("uv_loop_init", result));
    return;
  }
  impl.loopReady = true;
  result = uv_timer_init(&impl.loop, &impl.timer);
  if (result != 0) {
    failed(UvFailure("uv_timer_init", result));
    return;
  }
  impl.timerReady = true;
  impl.timer.data = this;
  result = uv_async_init(&impl.loop, &impl.wakeup, Impl::OnWakeup);
  if (result != 0) {
    failed(UvFailure("uv_async_init", result));
    return;
  }
  impl.wakeupReady = true;
  impl.wakeup.data = this;

  // Made here rather than on the loop thread, so that a failure is known before any
  // request is taken.
  impl.multi = curl_multi_init();
  if (impl.multi == nullptr) {
    failed("curl_multi_init failed");
    return;
  }
  curl_multi_setopt(impl.multi, CURLMOPT_SOCKETFUNCTION, Impl::OnCurlSocket);
  curl_multi_setopt(impl.multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(impl.multi, CURLMOPT_TIMERFUNCTION, Impl::OnCurlTimer);
  curl_multi_setopt(impl.multi, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(impl.multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  curl_multi_setopt(impl.multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                    static_cast<long>(impl.options.maxHostConnections));

  // The resolve list and the root store are ready before the thread starts, so the loop
  // thread never sees them half made.
  for (const std::string& entry : impl.options.resolveEntries) {
    impl.resolveList = curl_slist_append(impl.resolveList, entry.c_str());
  }
  if (impl.options.useSystemRootStore) impl.rootStoreCertificates = LoadSystemRootCertificates();

  impl.loopThread = Thread::Create(Impl::RunLoopThread, this, ThreadName("HttpClient"));
  if (impl.loopThread == nullptr) failed("the loop thread did not start");
}

HttpClient::~HttpClient() {
  Impl& impl = *impl_;
  if (impl.loopThread != nullptr) {
    {
      MutexLock lock(impl.mutex);
      impl.stopping = true;
    }
    uv_async_send(&impl.wakeup);
    impl.loopThread->Join();
  } else {
    // Without a loop thread nothing ever ran; this frees what the start made.
    CancelAllTransfers();
  }

  curl_slist_free_all(impl.resolveList);
  for (X509* certificate : impl.rootStoreCertificates) X509_free(certificate);

  for (auto& [socket, context] : impl.pollContexts) {
    uv_poll_stop(&context->poll);
    uv_close(AsHandle(&context->poll), Impl::OnPollClosed);
  }
  impl.pollContexts.clear();
  if (impl.timerReady) {
    uv_timer_stop(&impl.timer);
    uv_close(AsHandle(&impl.timer), nullptr);
  }
  if (impl.wakeupReady) uv_close(AsHandle(&impl.wakeup), nullptr);
  if (impl.loopReady) {
    uv_run(&impl.loop, UV_RUN_DEFAULT);
    uv_loop_close(&impl.loop);
  }

  if (impl.options.initializeLibcurl) curl_global_cleanup();
}

HttpClient::RequestHandle HttpClient::SendRequest(Request request) {
  Transfer transfer;
  transfer.paused = request.startPaused;
  transfer.request = std::move(request);
  transfer.id = impl_->nextRequestId.fetch_add(1);
  return PostAddCommand(std::move(transfer));
}

HttpClient::RequestHandle HttpClient::Get(const std::string& url, const HeaderList& headers) {
  Request request;
  request.method = "GET";
  request.url = url;
  request.headers = headers;
  return SendRequest(std::move(request));
}

void HttpClient::CancelRequest(uint64_t id) {
  // A client that never started has answered every request already.
  if (!impl_->startFailure.empty()) return;
  auto command = std::make_unique<Command>();
  command->type = Command::Type::Cancel;
  command->done = std::make_unique<std::promise<void>>();
  command->transfer.id = id;
  std::future<void> done = command->done->get_future();
  PostCommand(std::move(command));
  done.wait();
}

HttpClient::RequestHandle HttpClient::PostAddCommand(Transfer transfer) {
  RequestHandle handle;
  handle.id = transfer.id;
  handle.response = transfer.promise.get_future();
  if (!impl_->startFailure.empty()) {
    Response response;
    response.error = impl_->startFailure;
    DeliverResponse(transfer, std::move(response));
    return handle;
  }
  auto command = std::make_unique<Command>();
  command->type = Command::Type::Add;
  command->transfer = std::move(transfer);
  PostCommand(std::move(command));
  return handle;
}

void HttpClient::PostCommand(std::unique_ptr<Command> command) {
  {
    MutexLock lock(impl_->mutex);
    impl_->commands.push_back(std::move(command));
  }
  uv_async_send(&impl_->wakeup);
}

void HttpClient::ProcessCommands() {
  Impl& impl = *impl_;
  std::vector<std::unique_ptr<Command>> commands;
  {
    MutexLock lock(impl.mutex);
    if (impl.stopping) {
      uv_stop(&impl.loop);
      return;
    }
    commands.swap(impl.commands);
  }
  for (std::unique_ptr<Command>& command : commands) {
    if (command->type == Command::Type::Add) {
      if (impl.activeTransfers.size() < impl.options.maxConcurrentRequests) {
        StartTransfer(std::move(command->transfer));
      } else {
        const uint64_t id = command->transfer.id;
        impl.pendingTransfers.emplace(id, std::move(command->transfer));
      }
    } else {
      CancelTransfer(command->transfer.id);
      command->done->set_value();
    }
  }
}

void HttpClient::StartPendingTransfers() {
  // A request that fails to start frees its slot at once, so the next one is tried in
  // its place rather than left waiting for some other transfer to end.
  Impl& impl = *impl_;
  if (impl.cancellingAll) return;
  while (!impl.pendingTransfers.empty()) {
    auto first = impl.pendingTransfers.begin();
    Transfer transfer = std::move(first->second);
    impl.pendingTransfers.erase(first);
    if (StartTransfer(std::move(transfer))) return;
  }
}

void HttpClient::CancelTransfer(uint64_t id) {
  Impl& impl = *impl_;
  if (auto active = impl.activeTransfers.find(id); active != impl.activeTransfers.end()) {
    active->second.response.cancelled = true;
    active->second.response.error = kCancelled;
    FinishTransfer(active->second);
    StartPendingTransfers();
  } else if (auto pending = impl.pendingTransfers.find(id); pending != impl.pendingTransfers.end()) {
    DeliverResponse(pending->second, CancelledResponse());
    impl.pendingTransfers.erase(pending);
  }
}

void HttpClient::CancelAllTransfers() {
  Impl& impl = *impl_;
  std::vector<uint64_t> ids;
  ids.reserve(impl.activeTransfers.size() + impl.pendingTransfers.size());
  for (const auto& [id, record] : impl.activeTransfers) ids.push_back(id);
  for (const auto& [id, transfer] : impl.pendingTransfers) ids.push_back(id);
  impl.cancellingAll = true;
  for (uint64_t id : ids) CancelTransfer(id);

  std::vector<std::unique_ptr<Command>> commands;
  {
    MutexLock lock(impl.mutex);
    commands.swap(impl.commands);
  }
  for (std::unique_ptr<Command>& command : commands) {
    if (command->type == Command::Type::Add) {
      DeliverResponse(command->transfer, CancelledResponse());
    }
    if (command->done != nullptr) command->done->set_value();
  }
  commands.clear();

  for (CURL* easy : impl.idleEasyHandles) curl_easy_cleanup(easy);
  impl.idleEasyHandles.clear();
  if (impl.multi != nullptr) {
    curl_multi_cleanup(impl.multi);
    impl.multi = nullptr;
  }
}

void HttpClient::Impl::OnWakeup(uv_async_t* async) {
  static_cast<HttpClient*>(async->data)->ProcessCommands();
}

void HttpClient::Impl::RunLoopThread(void* client) {
  static_cast<HttpClient*>(client)->LoopThread();
}

void HttpClient::Impl::SocketAction(HttpClient* client, curl_socket_t socket, int flags,
                                    const char* failureFormat) {
  int running = 0;
  const CURLMcode code = curl_multi_socket_action(client->impl_->multi, socket, flags, &running);
  if (code == CURLM_OK) {
    client->CompleteTransfers();
  } else {
    Log::Write(Log::ERROR, kNetChannels, failureFormat, static_cast<int>(code),
               static_cast<int>(GetLastError()));
  }
}

int HttpClient::Impl::OnCurlSocket(CURL*, curl_socket_t socket, int what, void* client, void*) {
  auto* self = static_cast<HttpClient*>(client);
  Impl& impl = *self->impl_;
  PollContext* context = nullptr;
  if (auto found = impl.pollContexts.find(socket); found != impl.pollContexts.end()) {
    context = found->second;
  } else {
    context = new PollContext{self, socket, 0, false, {}};
    const int result = uv_poll_init_socket(&impl.loop, &context->poll, socket);
    if (result != 0) {
      Log::Write(Log::ERROR, kNetChannels, "HttpClient: Failed to create poll handle: %s",
                 UvFailure("uv_poll_init_socket", result).c_str());
      delete context;
      return 0;
    }
    context->poll.data = context;
    impl.pollContexts.emplace(socket, context);
  }

  if (what == CURL_POLL_REMOVE) {
    context->watched = false;
    // A kept-alive connection is put aside after every transfer and taken up again by
    // the next one, mostly waiting to read both times. Restarting a poll handle costs
    // several system calls, so a connection's handle keeps waiting to read in between;
    // the client stops it when it reports anything before libcurl wants it again, or
    // when libcurl closes the connection. Other sockets may be closed behind the
    // client's back, and a handle waiting to write would report at once.
    if (context->events == UV_READABLE && impl.connectionSockets.count(socket) != 0) return 0;
    StopPolling(*context);
    return 0;
  }
  int events = 0;
  if (what == CURL_POLL_IN) {
    events = UV_READABLE;
  } else if (what == CURL_POLL_OUT) {
    events = UV_WRITABLE;
  } else if (what == CURL_POLL_INOUT) {
    events = UV_READABLE | UV_WRITABLE;
  }
  context->watched = true;
  if (events == context->events) return 0;
  const int result = uv_poll_start(&context->poll, events, OnPoll);
  if (result != 0) {
    context->events = 0;
    Log::Write(Log::ERROR, kNetChannels, "HttpClient: Failed to start socket polling: %s",
               UvFailure("uv_poll_start", result).c_str());
    return 0;
  }
  context->events = events;
  return 0;
}

void HttpClient::Impl::StopPolling(PollContext& context) {
  if (context.events == 0) return;
  uv_poll_stop(&context.poll);
  context.events = 0;
}

int HttpClient::Impl::OnCloseSocket(void* client, curl_socket_t socket) {
  Impl& impl = *static_cast<HttpClient*>(client)->impl_;
  impl.connectionSockets.erase(socket);
  if (auto found = impl.pollContexts.find(socket); found != impl.pollContexts.end()) {
    found->second->watched = false;
    StopPolling(*found->second);
  }
  return Net::CloseSocket(socket);
}

void HttpClient::Impl::OnPoll(uv_poll_t* poll, int status, int events) {
  auto* context = static_cast<PollContext*>(poll->data);
  if (!context->watched) {
    // A put-aside connection that the server closed or wrote to: libcurl checks such
    // a connection itself before it uses it again.
    StopPolling(*context);
    return;
  }
  int flags = 0;
  if (status < 0) {
    flags = CURL_CSELECT_ERR;
  } else if (events & UV_WRITABLE) {
    flags = CURL_CSELECT_OUT;
  } else if (events & UV_READABLE) {
    flags = CURL_CSELECT_IN;
  }
  SocketAction(context->owner, context->socket, flags,
               "HttpClient: Failed to process socket action: curl_multi_socket_action returned "
               "%d, last network error: %d");
}

void HttpClient::Impl::OnPollClosed(uv_handle_t* handle) {
  delete static_cast<PollContext*>(handle->data);
}

int HttpClient::Impl::OnCurlTimer(CURLM*, long timeoutMs, void* client) {
  Impl& impl = *static_cast<HttpClient*>(client)->impl_;
  const int result = timeoutMs < 0
                         ? uv_timer_stop(&impl.timer)
                         : uv_timer_start(&impl.timer, OnLoopTimer, static_cast<uint64_t>(timeoutMs), 0);
  if (result != 0) {
    Log::Write(Log::ERROR, kNetChannels, "HttpClient: Failed to set loop timer: %s",
               UvFailure(timeoutMs < 0 ? "uv_timer_stop" : "uv_timer_start", result).c_str());
    return -1;
  }
  return 0;
}

void HttpClient::Impl::OnLoopTimer(uv_timer_t* timer) {
  SocketAction(static_cast<HttpClient*>(timer->data), CURL_SOCKET_TIMEOUT, 0,
               "HttpClient: Failed to process curl timeout: curl_multi_socket_action returned "
               "%d, last network error %d");
}

void HttpClient::LoopThread() {
  uv_run(&impl_->loop, UV_RUN_DEFAULT);
  CancelAllTransfers();
}

}  // namespace Vell
