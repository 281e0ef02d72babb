/*
 * Turns UDP datagrams into scripted replies on a libuv loop that runs on a thread of its own. The
 * constructor sets up the socket and the stop signal before that thread starts, and from then on
 * the loop's handles are used on it alone, apart from the async signal. OnDatagram counts a query
 * under the mutex, wakes waiting callers and sends what the script returns. The destructor signals
 * the loop, whose callback closes both handles so that uv_run can return and the thread be joined.
 */
#include "tests/support/ScriptedDnsServer.h"

#include <uv.h>

#include <cstdlib>

namespace Vell::Testing {

namespace {

// The question starts right after the header, so this is also the offset that Reply's name pointer
// refers to.
constexpr size_t kHeaderSize = 12;

void PutUint16(std::string& out, uint32_t value) {
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
  out.push_back(static_cast<char>(value & 0xFF));
}

// Where the query's question section ends (name and the four bytes of type and class);
// 0 when the datagram holds no complete question.
size_t QuestionEnd(const std::string& query) {
  // Steps from one length byte to the next. For the name "\1a\4test\0" the cursor goes 12, 14, 19,
  // finds the zero there and gives 24, provided the query has at least 24 bytes.
  size_t cursor = kHeaderSize;
  while (cursor < query.size()) {
    const auto length = static_cast<uint8_t>(query[cursor]);
    if (length == 0) return cursor + 5 <= query.size() ? cursor + 5 : 0;
    cursor += 1 + length;
  }
  return 0;
}

template <typename Handle>
uv_handle_t* AsHandle(Handle* handle) {
  return reinterpret_cast<uv_handle_t*>(handle);
}

}  // namespace

struct ScriptedDnsServer::Loop {
  // libuv does not copy the bytes it sends, so request and bytes live together on the heap until
  // the send callback deletes them.
  struct Send {
    uv_udp_send_t request;
    std::string bytes;
  };

  ScriptedDnsServer* server = nullptr;
  uv_loop_t loop;
  uv_udp_t socket;
  uv_async_t stop;

  void OnDatagram(const std::string& query, const sockaddr* sender) {
    {
      // The lock ends before the script runs, so a script may call QueriesReceived without
      // deadlock. Waiters can therefore wake before any reply has been sent.
      std::lock_guard<std::mutex> lock(server->mutex_);
      ++server->queries_;
    }
    server->arrived_.notify_all();
    for (std::string& bytes : server->script_(query)) {
      auto* send = new Send{{}, std::move(bytes)};
      send->request.data = send;
      uv_buf_t buffer = uv_buf_init(send->bytes.data(), static_cast<unsigned>(send->bytes.size()));
      if (uv_udp_send(&send->request, &socket, &buffer, 1, sender, [](uv_udp_send_t* request, int) {
            delete static_cast<Send*>(request->data);
          }) != 0) {
        // When uv_udp_send fails at once its callback does not run, so the memory is released
        // here.
        delete send;
      }
    }
  }
};

ScriptedDnsServer::ScriptedDnsServer(Script script)
    : script_(std::move(script)), loop_(std::make_unique<Loop>()) {
  Loop* loop = loop_.get();
  loop->server = this;
  uv_loop_init(&loop->loop);
  uv_udp_init(&loop->loop, &loop->socket);
  loop->socket.data = loop;
  // Runs on the loop thread, since uv_close may not be called from another one. With both handles
  // closed the loop has nothing left to wait for.
  uv_async_init(&loop->loop, &loop->stop, [](uv_async_t* async) {
    auto* l = static_cast<Loop*>(async->data);
    uv_close(AsHandle(&l->socket), nullptr);
    uv_close(AsHandle(&l->stop), nullptr);
  });
  loop->stop.data = loop;
  sockaddr_in address;
  uv_ip4_addr("127.0.0.1", 0, &address);
  uv_udp_bind(&loop->socket, reinterpret_cast<const sockaddr*>(&address), 0);
  sockaddr_storage bound;
  int length = sizeof bound;
  // Port 0 in the bind lets the system choose, so the real port has to be read back. Bytes 0x1F
  // 0x90 give 8080.
  if (uv_udp_getsockname(&loop->socket, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
    const auto* bytes =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    port_ = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);  // network byte order
  }
  uv_udp_recv_start(
      &loop->socket,
      [](uv_handle_t*, size_t suggested, uv_buf_t* buffer) {
        buffer->base = static_cast<char*>(std::malloc(suggested));
        buffer->len = suggested;
      },
      [](uv_udp_t* socket, ssize_t count, const uv_buf_t* buffer, const sockaddr* sender,
         unsigned) {
        // A count of zero means nothing to read or an empty datagram; neither is counted as a
        // query nor reaches the script.
        if (count > 0 && sender != nullptr) {
          static_cast<Loop*>(socket->data)
              ->OnDatagram(std::string(buffer->base, static_cast<size_t>(count)), sender);
        }
        std::free(buffer->base);
      });
  thread_ = std::thread([loop] { uv_run(&loop->loop, UV_RUN_DEFAULT); });
}

ScriptedDnsServer::~ScriptedDnsServer() {
  uv_async_send(&loop_->stop);
  thread_.join();
  // The loop may be closed only after the join, when uv_run has finished with its handles.
  uv_loop_close(&loop_->loop);
}

std::string ScriptedDnsServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

size_t ScriptedDnsServer::QueriesReceived() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queries_;
}

bool ScriptedDnsServer::WaitForQueries(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The count runs from the server's start, so queries that arrived before the call satisfy it at
  // once.
  return arrived_.wait_for(lock, timeout, [&] { return queries_ >= count; });
}

uint16_t ScriptedDnsServer::QueryId(const std::string& query) {
  if (query.size() < 2) return 0;
  return static_cast<uint16_t>(static_cast<uint8_t>(query[0]) << 8 | static_cast<uint8_t>(query[1]));
}

std::string ScriptedDnsServer::Reply(const std::string& query, const std::vector<Record>& records,
                                     int32_t id) {
  const size_t questionEnd = QuestionEnd(query);
  std::string reply;
  // An explicit id keeps its low 16 bits; any negative one selects the query's own.
  PutUint16(reply, id >= 0 ? static_cast<uint32_t>(id) : QueryId(query));
  PutUint16(reply, 0x8180);  // a response, recursion desired and available, no error
  PutUint16(reply, questionEnd != 0 ? 1 : 0);
  PutUint16(reply, static_cast<uint32_t>(records.size()));
  PutUint16(reply, 0);
  PutUint16(reply, 0);
  if (questionEnd != 0) reply.append(query, kHeaderSize, questionEnd - kHeaderSize);
  for (const Record& record : records) {
    if (record.owner.empty()) {
      // Gives 0xC00C, a compression pointer to offset 12, where the question's name begins.
      PutUint16(reply, 0xC000 | kHeaderSize);
    } else {
      reply += record.owner;
    }
    PutUint16(reply, record.type);
    PutUint16(reply, 1);  // class IN
    PutUint16(reply, 0);  // TTL 60 seconds
    PutUint16(reply, 60);
    PutUint16(reply, static_cast<uint32_t>(record.data.size()));
    reply += record.data;
  }
  return reply;
}

std::string ScriptedDnsServer::WireName(const std::string& dotted) {
  std::string wire;
  size_t start = 0;
  while (start < dotted.size()) {
    // For "a.test" the first dot is at 1, giving length 1, and the second label runs from 2 to 6,
    // giving length 4. A trailing dot adds no label, and empty text yields just the closing zero.
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    wire.push_back(static_cast<char>(dot - start));
    wire.append(dotted, start, dot - start);
    start = dot + 1;
  }
  wire.push_back('\0');
  return wire;
}

}  // namespace Vell::Testing
