// The remoting server's socket loop and its JSON-RPC handling, next to peers in one run,
// in elapsed time:
//   - 64-byte round trips over 32 loopback connections through the "Remoting" loop with an
//     echo transport, against a libuv echo server. Target: at least 0.8 of its speed;
//   - JSON-RPC single requests and 100-entry batches from HandleMessage to the written
//     reply, against jayson's server.call on the same request texts. Target: at least
//     twice its speed. The node peer times its own calls (its start is left out) and
//     reports them for its turn.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/ByteOrder.h"
#include "bench/support/Comparison.h"
#include "binding/Json.h"
#include "tests/remoting/LineTransport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryFolder.h"

namespace {

// The two echo servers are started in main before any benchmark runs, and the benchmark bodies
// find them through the file-level echoServerPort and uvEcho. Echo drives both with the same
// client loop, so the client's own cost weighs on both sides. The JSON-RPC figures use no socket
// on our side: JsonRpcHarness passes text to a transport in this process, while jayson runs in a
// node process whose rates are turned back into seconds. main stops both servers only after the
// last benchmark.
constexpr int kConnections = 32;
// 32 connections times 2,000 is the 64,000 written out in Echo's title, so the two must change
// together.
constexpr int kRoundTripsPerConnection = 2000;
constexpr size_t kMessageSize = 64;
constexpr int kSingles = 200000;
constexpr int kBatches = 2000;

// 32 connections, each sending 64 bytes and waiting for them to come back before it
// sends again.
void RunEchoClients(uint16_t port) {
  std::vector<int> sockets;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kConnections; ++i) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    const int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Set only after connect, which therefore blocks until it has succeeded or failed instead of
    // returning with the connection still in progress.
    fcntl(s, F_SETFL, O_NONBLOCK);
    sockets.push_back(s);
  }
  char message[kMessageSize];
  std::memset(message, 'm', sizeof message);
  // Bytes of the current reply that do not yet make a whole message. TCP may split a reply: 40
  // bytes leave 40 here, and the next 24 make 64, which counts one round trip and leaves 0.
  std::vector<size_t> received(kConnections, 0);
  std::vector<int> done(kConnections, 0);
  std::vector<pollfd> polls(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    if (send(sockets[i], message, sizeof message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof message)) std::abort();
    polls[i] = {sockets[i], POLLIN, 0};
  }
  int finished = 0;
  char buffer[4096];

  while (finished < kConnections) {
    // Five seconds without an event on any socket, or a poll error, ends the program, so a stalled
    // server cannot hang the run.
    if (poll(polls.data(), polls.size(), 5000) <= 0) std::abort();
    for (int i = 0; i < kConnections; ++i) {
      if ((polls[i].revents & POLLIN) == 0) continue;
      const ssize_t n = recv(sockets[i], buffer, sizeof buffer, 0);
      if (n <= 0) std::abort();
      received[i] += static_cast<size_t>(n);
      while (received[i] >= kMessageSize) {
        received[i] -= kMessageSize;
        // The first message went out before the loop and 1,999 more go out below, so the 2,000th
        // reply sends nothing.
        if (++done[i] == kRoundTripsPerConnection) {
          ++finished;
          // poll skips negative descriptors and clears their revents. The entry stays in place so
          // that index i still matches sockets[i], which keeps the real descriptor for the close
          // at the end.
          polls[i].fd = -1;
        } else if (send(sockets[i], message, sizeof message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof message)) {
          std::abort();
        }
      }
    }
  }
  for (int s : sockets) close(s);
}

// ---- Our loop with an echo transport ----

uint16_t echoServerPort = 0;

// ---- A libuv echo server on its own thread ----

struct UvEcho {
  uv_loop_t loop;
  uv_tcp_t listener;
  // uv_async_send is the one libuv call that may come from another thread, so main uses this
  // handle to have the loop shut itself down.
  uv_async_t stop;
  uint16_t port = 0;
  std::thread thread;
};

// The request must stay the first member: the write callback frees the uv_write_t pointer it gets,
// which has to be the address malloc returned. data marks where the unsent bytes begin, and the
// block is allocated larger to hold them.
struct UvWrite {
  uv_write_t request;
  char data[1];
};

void UvAlloc(uv_handle_t*, size_t, uv_buf_t* buffer) {
  // One buffer serves every connection on the loop thread, because UvRead is done with it, or has
  // copied what is left, before the next read.
  static thread_local char storage[65536];
  *buffer = uv_buf_init(storage, sizeof storage);
}

void UvRead(uv_stream_t* stream, ssize_t n, const uv_buf_t* buffer) {
  if (n < 0) {
    // The handle came from new in UvConnection and may be deleted only in the close callback,
    // since libuv uses it until then.
    uv_close(reinterpret_cast<uv_handle_t*>(stream), [](uv_handle_t* handle) { delete reinterpret_cast<uv_tcp_t*>(handle); });
    return;
  }
  // Zero means nothing to read just now, not the end of the stream.
  if (n == 0) return;
  uv_buf_t out = uv_buf_init(buffer->base, static_cast<unsigned>(n));
  const int written = uv_try_write(stream, &out, 1);
  // A negative result, such as when earlier writes are still queued, counts as nothing sent, so
  // everything is queued behind them in order. With n = 64 and 40 written, the remaining 24 bytes
  // are copied and queued.
  const size_t sent = written > 0 ? static_cast<size_t>(written) : 0;
  if (sent == static_cast<size_t>(n)) return;
  const size_t rest = static_cast<size_t>(n) - sent;
  auto* request = static_cast<UvWrite*>(std::malloc(sizeof(UvWrite) + rest));
  std::memcpy(request->data, buffer->base + sent, rest);
  uv_buf_t pending = uv_buf_init(request->data, static_cast<unsigned>(rest));
  uv_write(&request->request, stream, &pending, 1, [](uv_write_t* done, int) { std::free(done); });
}

void UvConnection(uv_stream_t* listener, int status) {
  if (status < 0) return;
  auto* client = new uv_tcp_t;
  uv_tcp_init(listener->loop, client);
  if (uv_accept(listener, reinterpret_cast<uv_stream_t*>(client)) != 0) std::abort();
  uv_tcp_nodelay(client, 1);
  uv_read_start(reinterpret_cast<uv_stream_t*>(client), UvAlloc, UvRead);
}

// The walk callback in StartUvEcho is a plain function pointer without captures, so it recognises
// the listener through this pointer, which must be set before stop is sent.
UvEcho* uvEcho = nullptr;

void StartUvEcho(UvEcho& echo) {
  uv_loop_init(&echo.loop);
  uv_tcp_init(&echo.loop, &echo.listener);
  sockaddr_in address;
  uv_ip4_addr("127.0.0.1", 0, &address);
  uv_tcp_bind(&echo.listener, reinterpret_cast<const sockaddr*>(&address), 0);
  uv_listen(reinterpret_cast<uv_stream_t*>(&echo.listener), 62, UvConnection);
  sockaddr_in bound;
  int length = sizeof bound;
  uv_tcp_getsockname(&echo.listener, reinterpret_cast<sockaddr*>(&bound), &length);
  echo.port = ntohs(bound.sin_port);
  // Runs on the loop thread and closes every handle, this one included. With none left active,
  // uv_run returns and the thread can be joined.
  uv_async_init(&echo.loop, &echo.stop, [](uv_async_t* async) {
    uv_walk(async->loop, [](uv_handle_t* handle, void*) {
      if (uv_is_closing(handle)) return;
      // Only accepted clients were made with new; the listener and the async handle are members of
      // UvEcho and must not be deleted.
      const bool client = handle->type == UV_TCP && handle != reinterpret_cast<uv_handle_t*>(&uvEcho->listener);
      uv_close_cb freeClient = [](uv_handle_t* h) { delete reinterpret_cast<uv_tcp_t*>(h); };
      uv_close(handle, client ? freeClient : nullptr);
    }, nullptr);
  });
  // Started last, so the handles and port are set up before another thread touches the loop.
  echo.thread = std::thread([&echo] { uv_run(&echo.loop, UV_RUN_DEFAULT); });
}

void Echo(benchmark::State& state) {
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "64,000 round trips of 64 bytes over 32 connections",
                                     VellBench::Clock::kWall);
    comparison.CallsPerTurn(1)
        .Ours("Remoting loop", [](VellBench::Turn&) { RunEchoClients(echoServerPort); })
        .Peer("libuv echo", [](VellBench::Turn&) { RunEchoClients(uvEcho->port); })
        .SpeedAtLeast("Remoting loop", "libuv echo", 0.8)
        .Run();
  }
}
VELL_COMPARISON(Echo, benchmark::kMillisecond);

// ---- JSON-RPC from the message to the written reply ----

class JsonRpcHarness {
 public:
  JsonRpcHarness() {
    server_.SetSecurityOptions(Vell::RemotingSecurityOptions());
    server_.RegisterFunction<int32_t(int32_t, int32_t)>("Add", [](int32_t a, int32_t b) { return a + b; })
        .Argument("a", "")
        .Argument("b", "");
    transport_.Initialize(true, false, "Bench", 1, 1, "127.0.0.1:1", nullptr, &server_);
  }
  std::string Handle(const std::string& message) {
    transport_.HandleMessage(message, Vell::kPrivilegeAdmin, {""}, Vell::kFormatJson,
                             new Vell::RemotingTransportRequest, Vell::RemotingContextTypeKey().Id(), 1);
    while (Vell::RemotingFunctionCall* call = transport_.PopRequest()) Vell::Testing::Complete(server_, transport_, call);
    return transport_.TakeOutbox();
  }

 private:
  // Declared before the transport that holds its address, so it is destroyed after it.
  Vell::RemotingServer server_;
  Vell::Testing::LineTransport transport_;
};

const std::string kSingle = R"({"jsonrpc":"2.0","method":"Add","params":[1,2],"id":1})";
std::string BatchText() {
  std::string text = "[";
  for (int i = 0; i < 100; ++i) {
    if (i > 0) text += ",";
    text += R"({"jsonrpc":"2.0","method":"Add","params":[)" + std::to_string(i) + R"(,2],"id":)" +
            std::to_string(i) + "}";
  }
  return text + "]";
}

// Runs the node peer once; its rates, or zeros when it could not run.
std::pair<double, double> JaysonRates() {
  const char* peers = std::getenv("VELL_NPM_PEERS");
  const std::string modules = std::string(peers != nullptr ? peers : VELL_NPM_PEERS_DEFAULT) + "/node_modules";
  Vell::Testing::ScopedTemporaryFolder folder("remoting-bench");
  const std::string out = folder.Path("rates");
  const std::string command = "node " VELL_BENCH_REMOTING_DIR "/jayson_server_call.js " + modules + " " +
                              std::to_string(kSingles) + " " + std::to_string(kBatches) + " > " + out;
  // A failed run and a missing rate both come out as 0, which the caller treats as no result.
  if (std::system(command.c_str()) != 0) return {0, 0};
  std::ifstream file(out);
  std::stringstream text;
  text << file.rdbuf();
  const Vell::BindingResult rates = Vell::Json::Parse(text.str());
  return {rates.Find("singlePerSecond").GetFloat(0), rates.Find("batchPerSecond").GetFloat(0)};
}

// `count` requests of `text` through our handler, against as many through jayson.
void JsonRpcAgainstJayson(benchmark::State& state, const std::string& text, int count, bool batch) {
  JsonRpcHarness harness;
  for (auto _ : state) {
    VellBench::Comparison comparison(
        state, batch ? "2,000 JSON-RPC batches of 100 requests" : "200,000 JSON-RPC requests", VellBench::Clock::kWall);
    comparison.CallsPerTurn(1)
        .Ours("HandleMessage",
              [&](VellBench::Turn&) {
                for (int i = 0; i < count; ++i) benchmark::DoNotOptimize(harness.Handle(text));
              })
        .Peer("jayson server.call",
              [&](VellBench::Turn& turn) {
                // Each call runs the whole node script, singles and batches both, and uses only
                // the rate that matches this benchmark.
                const auto [singles, batches] = JaysonRates();
                const double rate = batch ? batches : singles;
                if (rate <= 0) state.SkipWithError("the node peer did not run");
                // Turns the rate into the time for the same number of requests: 200,000 at 50,000
                // per second is 4 seconds. SkipWithError does not leave the function, so the zero
                // rate is checked again before dividing.
                turn.Took(rate > 0 ? count / rate : 0);
              })
        .SpeedAtLeast("HandleMessage", "jayson server.call", 2)
        .Run();
  }
}

void JsonRpcSingle(benchmark::State& state) { JsonRpcAgainstJayson(state, kSingle, kSingles, false); }
void JsonRpcBatch(benchmark::State& state) { JsonRpcAgainstJayson(state, BatchText(), kBatches, true); }
VELL_COMPARISON(JsonRpcSingle, benchmark::kMillisecond);
VELL_COMPARISON(JsonRpcBatch, benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Vell::RemotingServer server;
  server.SetSecurityOptions(Vell::RemotingSecurityOptions());
  server.AddTransportFactory(new Vell::Testing::TestTransportFactory<Vell::Testing::EchoTransport>(
      50, [](const uint8_t*, uint32_t count) { return count > 0; }));
  if (!server.Start("127.0.0.1", 0, Vell::RemotingApiInfo())) return 1;
  // Port 0 let the system choose, so the port is known only after Start. Swapping its bytes gives
  // host order on a little-endian machine: 0x901F becomes 0x1F90, port 8080.
  echoServerPort = Vell::ByteOrder::Swap16(server.GetBoundAddress().portNetworkOrder);
  UvEcho echo;
  uvEcho = &echo;
  StartUvEcho(echo);

  // The servers run loops of their own, and node is a process of its own: nothing is
  // held to one core.
  VellBench::Start(argc, argv, {.pinToOneCore = false});
  benchmark::RunSpecifiedBenchmarks();
  VellBench::Finish();

  uv_async_send(&echo.stop);
  // The loop uses handles inside echo, so its thread must end before echo leaves scope; destroying
  // a joinable std::thread would also terminate the program.
  echo.thread.join();
  server.Stop();
  return 0;
}
