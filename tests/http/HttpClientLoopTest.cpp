// The loop thread's queue: the concurrency limit, cancellation and shut-down.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/HttpClient.h"
#include "logging/Log.h"
#include "tests/http/HttpTestSupport.h"
#include "tests/support/LogLines.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThreadCpuTime.h"

namespace Vell {
namespace {

using Testing::Answer;
using Testing::ScriptedHttpServer;
using Testing::Wait;
using namespace std::chrono_literals;
using After = ScriptedHttpServer::Reply::After;

// A wait of zero only looks and leaves the value in place, so get() can still follow. The future
// must not have been read yet, since get() leaves it without a state to ask.
bool IsReady(std::future<HttpClient::Response>& future) {
  return future.wait_for(0s) == std::future_status::ready;
}

// Answers every request with its own target as the body, once released.
ScriptedHttpServer::Script HoldEverything() {
  return [](const ScriptedHttpServer::Request& request) {
    ScriptedHttpServer::Reply reply;
    reply.bytes = ScriptedHttpServer::Response(200, {}, request.target);
    // A held reply keeps its transfer running and its slot taken, which lets a test decide which
    // requests are still waiting.
    reply.hold = true;
    return reply;
  };
}

// Fits requests cancelled before any part of an answer arrived, hence the zero status. A transfer
// cut off halfway keeps its headers and body and is checked separately.
void ExpectCancelled(const HttpClient::Response& response) {
  EXPECT_TRUE(response.cancelled);
  EXPECT_FALSE(response.succeeded);
  EXPECT_EQ(response.error, "Cancelled");
  EXPECT_EQ(response.statusCode, 0);
  EXPECT_EQ(response.curlCode, 0);
}

TEST(HttpClientLoop, The65thRequestWaitsUntilOneEndsThenTheSmallestIdStarts) {
  ScriptedHttpServer server(HoldEverything());
  HttpClient::Options options;
  options.maxHostConnections = 100;  // one connection per transfer, so each is seen
  HttpClient client(options);
  std::vector<HttpClient::RequestHandle> handles;
  // Ids start at 1 in call order, so the request with id n asks for "/n" and sits at handles[n -
  // 1].
  for (int i = 1; i <= 66; ++i) handles.push_back(client.Get(server.Url("/" + std::to_string(i)), {}));
  EXPECT_EQ(handles.front().id, 1u);
  EXPECT_EQ(handles.back().id, 66u);

  ASSERT_TRUE(server.WaitForRequests(64, 30s));
  // The wait above shows only that 64 requests arrived. The pause gives a 65th the time to appear
  // if the limit did not hold.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(server.Requests().size(), 64u);
  for (const auto& request : server.Requests()) EXPECT_NE(request.target, "/65");

  // Just one slot comes free. Requests 65 and 66 are both waiting, and the smaller id must take it
  // while 66 stays behind.
  server.Release("/7");
  EXPECT_EQ(Wait(handles[6].response).body, "/7");
  ASSERT_TRUE(server.WaitForRequests(65, 30s));
  EXPECT_EQ(server.Requests().back().target, "/65");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.Requests().size(), 65u);

  // The last request can start only when this frees a slot, so its own reply needs the second
  // release below.
  server.Release();
  ASSERT_TRUE(server.WaitForRequests(66, 30s));
  server.Release();
  for (int i = 0; i < 66; ++i) {
    // The future of "/7" was already read above.
    if (i == 6) continue;
    HttpClient::Response response = Wait(handles[i].response);
    EXPECT_TRUE(response.succeeded) << i << ": " << response.error;
    EXPECT_EQ(response.body, "/" + std::to_string(i + 1));
  }
}

TEST(HttpClientLoop, CancelAnswersWaitingAndRunningRequestsAndIgnoresOthers) {
  ScriptedHttpServer server(HoldEverything());
  HttpClient::Options options;
  // With a single slot the first request runs and the second has to wait, which gives one of each
  // to cancel.
  options.maxConcurrentRequests = 1;
  HttpClient client(options);
  HttpClient::RequestHandle running = client.Get(server.Url("/running"), {});
  HttpClient::RequestHandle waiting = client.Get(server.Url("/waiting"), {});
  // Until the server has seen the first request, it is not certain that a transfer is under way.
  ASSERT_TRUE(server.WaitForRequests(1, 30s));

  client.CancelRequest(waiting.id);
  ASSERT_TRUE(IsReady(waiting.response)) << "delivered before CancelRequest returns";
  ExpectCancelled(waiting.response.get());

  client.CancelRequest(waiting.id);  // already delivered
  client.CancelRequest(12345);       // never existed
  // Cancelling a delivered or unknown id must not touch the transfer that is running.
  EXPECT_FALSE(IsReady(running.response));

  client.CancelRequest(running.id);
  ASSERT_TRUE(IsReady(running.response));
  ExpectCancelled(running.response.get());
  // Cancelling the running request freed the only slot. Had the waiting one stayed in the queue,
  // it would reach the server during this pause.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.Requests().size(), 1u) << "the cancelled waiting request never started";
}

TEST(HttpClientLoop, CancellingARunningTransferKeepsWhatArrived) {
  // The head promises 100 bytes but only 10 follow, so the transfer cannot finish by itself and is
  // still running when it is cancelled.
  ScriptedHttpServer server(
      Answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-Seen: yes\r\n\r\n0123456789", After::kStall));
  HttpClient client(HttpClient::Options{});
  HttpClient::Response response = Testing::CancelAfterBytes(client, server.Url("/stall"), 10);
  EXPECT_TRUE(response.cancelled);
  EXPECT_EQ(response.error, "Cancelled");
  EXPECT_EQ(response.body, "0123456789");
  bool seen = false;
  // The header was sent as "X-Seen" and is found under its lower-case name. The |= remembers a
  // match wherever it stands in the list.
  for (const auto& [name, value] : response.headers) seen |= name == "x-seen" && value == "yes";
  EXPECT_TRUE(seen);
}

TEST(HttpClientLoop, AStalledTransferEndsAtItsTimeLimitOrWithoutOneAtItsStallLimit) {
  struct Case {
    const char* name;
    // The answer's head alone in the stall case: libcurl measures the speed over the
    // last seconds, so body bytes would only make the wait longer.
    const char* reply;
    int32_t timeoutSeconds;
    int32_t stallSeconds;
  };
  // In each case only one limit can strike within the test: a time limit of 1 second beside a
  // stall limit of 60, then a time limit of 0, meaning none, beside a stall limit of 1.
  const Case cases[] = {
      {"time limit", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123", 1, 60},
      {"stall limit", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 0, 1},
  };
  // One client serves both cases, so it also has to remain usable after a transfer that timed out.
  HttpClient client(HttpClient::Options{});
  for (const Case& c : cases) {
    ScriptedHttpServer server(Answer(c.reply, After::kStall));
    HttpClient::Request request;
    request.method = "GET";
    request.url = server.Url("/stall");
    request.timeoutSeconds = c.timeoutSeconds;
    request.stallSeconds = c.stallSeconds;
    HttpClient::Response response = Wait(client.SendRequest(std::move(request)));
    EXPECT_FALSE(response.succeeded) << c.name;
    EXPECT_FALSE(response.cancelled) << c.name;
    EXPECT_EQ(response.curlCode, 28) << c.name;  // CURLE_OPERATION_TIMEDOUT
    // The status line arrived before the stall, so the status is kept although the request failed.
    EXPECT_EQ(response.statusCode, 200) << c.name;
    EXPECT_FALSE(response.error.empty()) << c.name;
  }
}

// Lowers the process's descriptor limit to the lowest free descriptor number, so that no
// new descriptor can be opened until it goes.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    // dup returns the lowest free number, so all numbers below it are in use. With 0 to 6 open it
    // returns 7, and closing it leaves 7 free again.
    const int lowest = dup(2);
    close(lowest);
    rlimit limit = saved_;
    // The limit is one more than the highest number that may be opened. A limit of 7 therefore
    // refuses 7, while descriptors already open keep working.
    limit.rlim_cur = static_cast<rlim_t>(lowest);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Only the soft limit was lowered, so putting it back needs no privilege. The limit holds for
  // the whole process, which is why it should last no longer than the step that needs it.
  ~NoFreeDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// A client that cannot make its event loop logs why and answers every request at once
// with it, instead of queueing them for a loop that never runs.
TEST(HttpClientLoop, AClientThatCannotStartAnswersEveryRequestAtOnce) {
  Testing::LogLines log;
  // The sanitizers need descriptors of their own the first time they look at a log
  // target, so the targets see one line before descriptors run out.
  Log::Write(Log::ERROR, Log::Channel::DBG | Log::Channel::NET, "before the client");
  // Held by pointer so that the client is made while descriptors are short but outlives the
  // shortage. The requests below come when descriptors are available again and must still get the
  // reason from the start.
  std::unique_ptr<HttpClient> client;
  {
    NoFreeDescriptors limit;
    client = std::make_unique<HttpClient>(HttpClient::Options());
  }
  // 24 is EMFILE on Linux, and libuv returns such codes negated.
  const std::string reason =
      "HttpClient: Failed to start: uv_loop_init returned -24 (too many open files)";
  EXPECT_EQ(log.Messages().back(), reason);

  HttpClient::RequestHandle plain = client->Get("http://127.0.0.1:1/", {});
  ASSERT_TRUE(IsReady(plain.response));
  HttpClient::Response response = plain.response.get();
  EXPECT_FALSE(response.succeeded);
  EXPECT_FALSE(response.cancelled);
  // The stored reason, not a connection error, shows that no transfer was tried.
  EXPECT_EQ(response.error, reason);

  HttpClient::Request request;
  request.method = "GET";
  request.url = "http://127.0.0.1:1/";
  std::string viaCallback;
  request.onComplete = [&](HttpClient::Response&& answered) { viaCallback = answered.error; };
  HttpClient::RequestHandle withCallback = client->SendRequest(std::move(request));
  // The callback's text is read with no wait in between, so the callback must have run before
  // SendRequest returned.
  EXPECT_EQ(viaCallback, reason);
  // The future is completed even when a callback takes the response; otherwise a caller waiting on
  // it would hang.
  EXPECT_TRUE(IsReady(withCallback.response));
  client->CancelRequest(withCallback.id);  // nothing left to cancel; returns at once
  // Destruction must also end when there is no running loop to shut down.
  client.reset();
}

TEST(HttpClientLoop, DestroyingTheClientCancelsEveryOutstandingRequest) {
  ScriptedHttpServer server(HoldEverything());
  std::vector<HttpClient::RequestHandle> handles;
  // The counter and the response are declared outside the block because the callback writes to
  // them while the client is being destroyed. They are read only after that.
  std::atomic<int> callbacks{0};
  HttpClient::Response viaCallback;
  std::future<HttpClient::Response> callbackFuture;
  {
    HttpClient::Options options;
    // One slot leaves "/running" as the only transfer, with all later requests queued behind it.
    options.maxConcurrentRequests = 1;
    HttpClient client(options);
    handles.push_back(client.Get(server.Url("/running"), {}));
    handles.push_back(client.Get(server.Url("/waiting"), {}));
    HttpClient::Request withCallback;
    withCallback.method = "GET";
    withCallback.url = server.Url("/callback");
    withCallback.onComplete = [&](HttpClient::Response&& response) {
      viaCallback = std::move(response);
      ++callbacks;
    };
    callbackFuture = client.SendRequest(std::move(withCallback)).response;
    ASSERT_TRUE(server.WaitForRequests(1, 30s));
    // Sent right before destruction, so some of these may not have been taken up by the loop yet.
    // They must be answered as well.
    for (int i = 0; i < 20; ++i) handles.push_back(client.Get(server.Url("/queued"), {}));
  }
  for (auto& handle : handles) {
    // No waiting here: the destructor may return only after the answers are delivered.
    ASSERT_TRUE(IsReady(handle.response)) << handle.id;
    HttpClient::Response response = handle.response.get();
    EXPECT_TRUE(response.cancelled) << handle.id;
    EXPECT_EQ(response.error, "Cancelled") << handle.id;
  }
  EXPECT_EQ(callbacks, 1);
  EXPECT_TRUE(viaCallback.cancelled);
  ASSERT_TRUE(IsReady(callbackFuture));
  // The response went to the callback, so the future holds a blank one, neither succeeded nor
  // cancelled.
  HttpClient::Response empty = callbackFuture.get();
  EXPECT_FALSE(empty.succeeded || empty.cancelled);
  EXPECT_TRUE(empty.error.empty());
}

// A slot freed while the client goes away starts no waiting request: a waiting download
// never opens, empties or deletes the file it was going to write.
TEST(HttpClientLoop, DestroyingTheClientLeavesTheFilesOfWaitingDownloadsAlone) {
  ScriptedHttpServer server(HoldEverything());
  Testing::ScopedTemporaryFolder folder("vell-http-destroy");
  const std::string path = folder.Path("kept.bin");
  {
    // The temporary stream is closed at the end of the statement, so the contents are on file
    // before the client exists.
    std::ofstream(path, std::ios::binary) << "earlier contents";
  }
  // Kept outside the block so that the futures can be read after the client is gone.
  HttpClient::RequestHandle running;
  HttpClient::RequestHandle waiting;
  {
    HttpClient::Options options;
    options.maxConcurrentRequests = 1;
    HttpClient client(options);
    running = client.Get(server.Url("/running"), {});
    HttpClient::Request download;
    download.method = "GET";
    download.url = server.Url("/download");
    download.downloadFilePath = path;
    waiting = client.SendRequest(std::move(download));
    // Once "/running" is at the server it holds the only slot, so the download is certain to be
    // waiting when the client goes.
    ASSERT_TRUE(server.WaitForRequests(1, 30s));
  }
  EXPECT_TRUE(Wait(running.response).cancelled);
  EXPECT_TRUE(Wait(waiting.response).cancelled);
  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file.is_open()) << "the waiting download deleted " << path;
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "earlier contents");
  // Only "/running" was ever sent; the download did not get its turn during the shut-down either.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpClientLoop, AWaitingRequestThatCannotStartDoesNotStallTheOnesBehindIt) {
  ScriptedHttpServer server(HoldEverything());
  HttpClient::Options options;
  options.maxConcurrentRequests = 1;
  HttpClient client(options);
  HttpClient::RequestHandle first = client.Get(server.Url("/first"), {});
  HttpClient::Request broken;
  broken.method = "GET";
  broken.url = server.Url("/broken");
  // The folder does not exist, so opening the file fails when this request gets its turn, before
  // anything is sent.
  broken.downloadFilePath = "/nonexistent-folder-of-vell-tests/file";
  HttpClient::RequestHandle unstartable = client.SendRequest(std::move(broken));
  HttpClient::RequestHandle last = client.Get(server.Url("/last"), {});
  ASSERT_TRUE(server.WaitForRequests(1, 30s));

  server.Release("/first");
  EXPECT_TRUE(Wait(first.response).succeeded);
  HttpClient::Response failed = Wait(unstartable.response);
  EXPECT_FALSE(failed.succeeded);
  // Both codes stay 0 because the failure comes before libcurl transfers anything; the text alone
  // tells the cause.
  EXPECT_EQ(failed.curlCode, 0);
  EXPECT_EQ(failed.statusCode, 0);
  EXPECT_EQ(failed.error.rfind("Error opening download file: ", 0), 0u) << failed.error;
  // Something must follow the prefix, so that the message also says why the file could not be
  // opened.
  EXPECT_GT(failed.error.size(), std::string("Error opening download file: ").size());

  // The broken request never reaches the server, so the second one seen is "/last". The slot it
  // could not use must be passed on at once, as no other transfer is left whose end would do it.
  ASSERT_TRUE(server.WaitForRequests(2, 30s)) << "the last request must start without help";
  server.Release("/last");
  EXPECT_EQ(Wait(last.response).body, "/last");
}

TEST(HttpClientLoop, WithoutSlotsEveryRequestWaitsUntilCancelled) {
  ScriptedHttpServer server(HoldEverything());
  HttpClient::Options options;
  // Zero means no slots at all, not an unlimited number.
  options.maxConcurrentRequests = 0;
  HttpClient client(options);
  HttpClient::RequestHandle handle = client.Get(server.Url("/never"), {});
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(IsReady(handle.response));
  client.CancelRequest(handle.id);
  // Cancelling works from the queue too, so a request that could never start still gets its
  // answer.
  ExpectCancelled(Wait(handle.response));
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpClientLoop, RequestIdsAreUniqueAcrossThreads) {
  ScriptedHttpServer server(Answer(ScriptedHttpServer::Response(204, {}, "")));
  HttpClient client(HttpClient::Options{});
  // Each thread fills only its own list, so no lock is needed, and the lists are read after the
  // threads are joined.
  std::vector<uint64_t> ids[4];
  std::vector<std::thread> threads;
  for (auto& list : ids) {
    // Here list is a reference to an element of ids, so the capture still names the right element
    // after the loop has moved on.
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        HttpClient::RequestHandle handle = client.Get(server.Url("/"), {});
        list.push_back(handle.id);
        EXPECT_TRUE(Wait(handle.response).succeeded);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<uint64_t> all;
  for (auto& list : ids) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  // Four threads with 25 requests each give 100 ids. Sorted, they must be exactly 1 to 100, which
  // rules out gaps as well as duplicates.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i + 1);
}

// Between transfers a kept-alive connection stays with the loop, so the loop must let
// go of it when the server closes it, and follow libcurl when it closes one itself.
TEST(HttpClientLoop, KeptAliveConnectionsAreReusedAndReplacedOnceClosed) {
  ScriptedHttpServer server([](const ScriptedHttpServer::Request& request) {
    ScriptedHttpServer::Reply reply;
    reply.bytes = ScriptedHttpServer::Response(200, {}, request.target);
    // No "Connection: close": the client learns of the closing only from the socket.
    if (request.target == "/close") reply.after = After::kClose;
    return reply;
  });
  HttpClient client(HttpClient::Options{});
  // Waits for the answer before returning, so the transfers run one after another and each finds
  // the connection its predecessor left. With forbidReuse the connection is not kept for the next
  // one.
  const auto get = [&](const std::string& path, bool forbidReuse) {
    HttpClient::Request request;
    request.method = "GET";
    request.url = server.Url(path);
    request.forbidReuse = forbidReuse;
    HttpClient::Response response = Wait(client.SendRequest(std::move(request)));
    EXPECT_TRUE(response.succeeded) << path << ": " << response.error;
    EXPECT_EQ(response.body, path);
  };
  get("/first", false);
  get("/again", false);
  get("/close", false);
  // The closed connection must not keep the idle loop busy: the loop's own thread is
  // measured, so a busy machine only makes it less.
  const std::chrono::milliseconds before = Testing::ThreadCpuTime("HttpClient");
  std::this_thread::sleep_for(300ms);
  // A loop spinning on the closed socket could use up nearly the whole 300 ms of the pause, well
  // above the 100 ms allowed.
  EXPECT_LT(Testing::ThreadCpuTime("HttpClient") - before, 100ms);
  get("/replaced", false);
  get("/last-on-it", true);
  get("/new", false);
  // Six calls and six requests: replacing a closed connection must not send a request twice.
  EXPECT_EQ(server.Requests().size(), 6u);
}

}  // namespace
}  // namespace Vell
