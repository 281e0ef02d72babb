/*
 * Reads requests from TCP connections and writes scripted replies, all on one libuv loop thread.
 * Received bytes gather in a connection's input, from which Serve cuts complete requests, records
 * them under the server's mutex and asks the script for a reply. Send writes that reply, or it is
 * parked on the connection until a release arrives; the write callback then decides whether to
 * close, repeat or do nothing. Release and the destructor leave their orders in mutex-guarded
 * fields and signal the loop, where OnWakeup carries them out. Connections are freed in close
 * callbacks, which must finish before the loop can end.
 */
#include "tests/support/ScriptedHttpServer.h"

#include <pthread.h>
#include <signal.h>
#include <uv.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <list>

namespace Vell::Testing {

namespace {

// No real byte count can equal npos, so it can stand for "read more first".
constexpr size_t kIncomplete = std::string::npos;

std::string Lower(std::string text) {
  // The cast to unsigned char matters because std::tolower is undefined for negative values other
  // than EOF.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The value of header `name` (lower case) in a request head, or empty.
std::string HeaderValue(const std::string& head, const std::string& name) {
  // Starting at the first line end skips the request line. The blank line ends the search, and the
  // first header with a matching name wins.
  size_t line = head.find("\r\n");
  while (line != std::string::npos && line + 2 < head.size()) {
    const size_t start = line + 2;
    const size_t end = head.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    const size_t colon = head.find(':', start);
    // The search for a colon may run on into a later line, hence the check against this line's
    // end.
    if (colon != std::string::npos && colon < end && Lower(head.substr(start, colon - start)) == name) {
      size_t valueStart = colon + 1;
      while (valueStart < end && head[valueStart] == ' ') ++valueStart;
      return head.substr(valueStart, end - valueStart);
    }
    line = end;
  }
  return std::string();
}

// Decodes a chunked body that starts at `offset`; returns the bytes consumed, or
// kIncomplete while more input is needed.
size_t DecodeChunked(const std::string& input, size_t offset, std::string* body) {
  // Collects into a local string so that the caller's body stays untouched until the last chunk is
  // in. For "4\r\nbody\r\n0\r\n\r\n" the body is "body" and the result is 14: 3 + 6 + 3 + 2 bytes.
  std::string decoded;
  size_t cursor = offset;
  for (;;) {
    const size_t lineEnd = input.find("\r\n", cursor);
    if (lineEnd == std::string::npos) return kIncomplete;
    // Parsing stops at the first character that is no hex digit, so a chunk extension after ";" is
    // ignored.
    const size_t size = std::strtoul(input.substr(cursor, lineEnd - cursor).c_str(), nullptr, 16);
    cursor = lineEnd + 2;
    if (size == 0) {
      const size_t trailerEnd = input.find("\r\n", cursor);
      if (trailerEnd == std::string::npos) return kIncomplete;
      *body = std::move(decoded);
      return trailerEnd + 2 - offset;
    }
    // The 2 covers the line end that follows the chunk's data.
    if (input.size() < cursor + size + 2) return kIncomplete;
    decoded.append(input, cursor, size);
    cursor += size + 2;
  }
}

template <typename Handle>
uv_handle_t* AsHandle(Handle* handle) {
  return reinterpret_cast<uv_handle_t*>(handle);
}
template <typename Handle>
uv_stream_t* AsStream(Handle* handle) {
  return reinterpret_cast<uv_stream_t*>(handle);
}

}  // namespace

// State of the loop thread. Once that thread runs, other threads reach it through the wakeup
// handle alone, so the connection list and the connections need no lock.
struct ScriptedHttpServer::Loop {
  struct Connection {
    Loop* owner = nullptr;
    uv_tcp_t socket;
    std::string input;
    bool closing = false;
    // Set while heldReply waits for a release. Input still arrives and accumulates, but Serve
    // parses none of it until OnWakeup clears the flag.
    bool held = false;
    // Never cleared once set: later input on this connection is stored but not parsed.
    bool stalled = false;
    std::string heldTarget;
    Reply heldReply;
    // kRepeat: what is written again, how far apart, and the timer that paces it.
    std::string repeat;
    uint64_t intervalMs = 0;
    uv_timer_t timer;
    int openHandles = 1;  // the socket, and the timer once it is made
  };

  // Owns the bytes until the write callback, as libuv does not copy them. The connection pointer
  // stays valid that long because closing a socket completes its pending writes with an error
  // before its close callback runs.
  struct Write {
    uv_write_t request;
    std::string bytes;
    Connection* connection;
    Reply::After after;
  };

  ScriptedHttpServer* server = nullptr;
  uv_loop_t loop;
  uv_tcp_t listener;
  uv_async_t wakeup;
  std::list<Connection*> connections;

  void Close(Connection* connection) {
    // Read errors, failed writes and shutdown can all lead here for the same connection, and libuv
    // does not allow a handle to be closed twice.
    if (connection->closing) return;
    connection->closing = true;
    const auto closed = [](uv_handle_t* handle) {
      auto* c = static_cast<Connection*>(handle->data);
      // Socket and timer are embedded in the connection, so it may be deleted only after both have
      // closed: with two handles the first callback leaves 1 and returns, the second reaches 0 and
      // deletes.
      if (--c->openHandles > 0) return;
      c->owner->connections.remove(c);
      delete c;
    };
    connection->socket.data = connection;
    uv_close(AsHandle(&connection->socket), closed);
    if (connection->openHandles > 1) uv_close(AsHandle(&connection->timer), closed);
  }

  // The next `repeat` of a kRepeat reply, at once or after its interval.
  void Repeat(Connection* connection) {
    if (connection->closing) return;
    if (connection->intervalMs == 0) {
      // Passes a copy, keeping the original for the next round. Each round is queued from the
      // callback of the previous write, so a slow reader does not make writes pile up.
      WriteBytes(connection, connection->repeat, Reply::After::kRepeat);
      return;
    }
    // The timer is made on the first timed repeat and counted at once, so that Close knows to
    // close it too.
    if (connection->openHandles == 1) {
      uv_timer_init(&loop, &connection->timer);
      connection->timer.data = connection;
      connection->openHandles = 2;
    }
    // A one-shot timer: it is armed again after the next write completes, so the interval runs
    // from the end of one write to the start of the next.
    uv_timer_start(
        &connection->timer,
        [](uv_timer_t* timer) {
          auto* c = static_cast<Connection*>(timer->data);
          c->owner->WriteBytes(c, c->repeat, Reply::After::kRepeat);
        },
        connection->intervalMs, 0);
  }

  void WriteBytes(Connection* connection, std::string bytes, Reply::After after) {
    if (connection->closing) return;
    auto* write = new Write{{}, std::move(bytes), connection, after};
    write->request.data = write;
    uv_buf_t buffer = uv_buf_init(write->bytes.data(), static_cast<unsigned>(write->bytes.size()));
    const int result = uv_write(&write->request, AsStream(&connection->socket), &buffer, 1,
                                [](uv_write_t* request, int status) {
                                  auto* w = static_cast<Write*>(request->data);
                                  // A failed write usually means the peer has gone. During
                                  // shutdown it is a cancelled write, for which Close returns at
                                  // once because the connection is already closing.
                                  if (status != 0 || w->after == Reply::After::kClose) {
                                    w->connection->owner->Close(w->connection);
                                  } else if (w->after == Reply::After::kRepeat) {
                                    w->connection->owner->Repeat(w->connection);
                                  }
                                  delete w;
                                });
    if (result != 0) {
      // A write refused at once gets no callback, so its memory is released here and the
      // connection given up.
      delete write;
      Close(connection);
    }
  }

  void Send(Connection* connection, Reply reply) {
    if (connection->closing) return;
    // Nothing more is read from a connection that stalls, repeats or is about to close.
    if (reply.after != Reply::After::kKeepAlive) connection->stalled = true;
    if (reply.after == Reply::After::kRepeat) {
      // Stored before the first write, because that write's callback goes on to Repeat, which
      // reads both fields.
      connection->repeat = std::move(reply.repeat);
      connection->intervalMs = static_cast<uint64_t>(reply.interval.count());
    }
    WriteBytes(connection, std::move(reply.bytes), reply.after);
  }

  // Handles every complete request in the connection's input, in order.
  void Serve(Connection* connection) {
    while (!connection->held && !connection->stalled && !connection->closing) {
      // Empty input is treated like the start of a request line, so it falls through to the search
      // for the end of the head, finds none and returns.
      const char first = connection->input.empty() ? 'A' : connection->input[0];
      if (!std::isupper(static_cast<unsigned char>(first)) && first != '\r' && first != '\n') {
        // No request line begins so (a TLS client's hello, say): handed over as it came.
        Request request;
        // The swap takes all the input and leaves it empty, so the next pass of the loop ends
        // there unless the reply already stopped it.
        request.head.swap(connection->input);
        {
          std::lock_guard<std::mutex> lock(server->mutex_);
          request.sequence = server->requests_.size() + 1;
          server->requests_.push_back(request);
        }
        server->arrived_.notify_all();
        Send(connection, server->script_(request));
        continue;
      }
      const size_t headEnd = connection->input.find("\r\n\r\n");
      // An incomplete request stays in the input untouched and is parsed again from its beginning
      // when more bytes arrive.
      if (headEnd == std::string::npos) return;
      Request request;
      request.head = connection->input.substr(0, headEnd + 4);
      size_t consumed = headEnd + 4;
      // Chunked coding takes precedence: Content-Length is not looked at when both are present.
      if (Lower(HeaderValue(request.head, "transfer-encoding")).find("chunked") != std::string::npos) {
        const size_t used = DecodeChunked(connection->input, consumed, &request.body);
        if (used == kIncomplete) return;
        consumed += used;
      } else {
        // A missing header gives an empty string, which strtoul turns into 0, so the request has
        // no body.
        const size_t length = std::strtoul(HeaderValue(request.head, "content-length").c_str(), nullptr, 10);
        if (connection->input.size() < consumed + length) return;
        request.body = connection->input.substr(consumed, length);
        consumed += length;
      }
      // Bytes beyond this request stay for the next pass, which is how pipelined requests are
      // served in order.
      connection->input.erase(0, consumed);
      const size_t methodEnd = request.head.find(' ');
      const size_t targetEnd = request.head.find(' ', methodEnd + 1);
      request.method = request.head.substr(0, methodEnd);
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
      request.target = request.head.substr(methodEnd + 1, targetEnd - methodEnd - 1);
      {
        // The request is recorded before the script sees it, so Requests called from the script
        // includes it. The lock must end first, since the mutex is not recursive.
        std::lock_guard<std::mutex> lock(server->mutex_);
        request.sequence = server->requests_.size() + 1;
        server->requests_.push_back(request);
      }
      server->arrived_.notify_all();
      Reply reply = server->script_(request);
      // A test may call Release as soon as WaitForRequests returns: OnWakeup runs on this same
      // thread, so it cannot run before the reply has been parked here. Requests behind a held one
      // wait, which keeps the answers in order.
      if (reply.hold) {
        connection->held = true;
        connection->heldTarget = request.target;
        connection->heldReply = std::move(reply);
        return;
      }
      Send(connection, std::move(reply));
    }
  }

  void OnWakeup() {
    std::vector<std::string> releases;
    bool stopping;
    {
      std::lock_guard<std::mutex> lock(server->mutex_);
      // libuv may merge several signals into one callback, so the whole queue is taken. Working on
      // the swapped copy also leaves the mutex free for Serve, which locks it.
      releases.swap(server->releases_);
      stopping = server->stopping_;
    }
    // Stopping comes before pending releases, so replies still held are dropped unwritten. Once
    // connections, listener and wakeup handle are closed, uv_run returns.
    if (stopping) {
      for (Connection* connection : std::vector<Connection*>(connections.begin(), connections.end())) {
        Close(connection);
      }
      uv_close(AsHandle(&listener), nullptr);
      uv_close(AsHandle(&wakeup), nullptr);
      return;
    }
    for (const std::string& target : releases) {
      for (Connection* connection : std::vector<Connection*>(connections.begin(), connections.end())) {
        // A release acts on replies held now and is then used up; one that comes before its
        // request has no later effect.
        if (!connection->held || (!target.empty() && connection->heldTarget != target)) continue;
        connection->held = false;
        Send(connection, std::move(connection->heldReply));
        // Requests may have gathered behind the held one, and no new read need come to trigger
        // them.
        Serve(connection);
      }
    }
  }

  void OnConnection() {
    auto* connection = new Connection();
    connection->owner = this;
    // The socket must be initialised before the accept, since Close needs a valid handle if the
    // accept fails.
    uv_tcp_init(&loop, &connection->socket);
    connection->socket.data = connection;
    connections.push_back(connection);
    if (uv_accept(AsStream(&listener), AsStream(&connection->socket)) != 0) {
      Close(connection);
      return;
    }
    uv_read_start(
        AsStream(&connection->socket),
        [](uv_handle_t*, size_t suggested, uv_buf_t* buffer) {
          buffer->base = static_cast<char*>(std::malloc(suggested));
          buffer->len = suggested;
        },
        [](uv_stream_t* stream, ssize_t count, const uv_buf_t* buffer) {
          auto* c = static_cast<Connection*>(stream->data);
          if (count > 0) {
            c->input.append(buffer->base, static_cast<size_t>(count));
            c->owner->Serve(c);
          } else if (count < 0) {
            c->owner->Close(c);
          }
          std::free(buffer->base);
        });
  }
};

// Listening starts before the thread does, so clients can connect as soon as the constructor
// returns; the system queues them until the loop accepts.
ScriptedHttpServer::ScriptedHttpServer(Script script)
    : script_(std::move(script)), loop_(std::make_unique<Loop>()) {
  Loop* loop = loop_.get();
  loop->server = this;
  uv_loop_init(&loop->loop);
  uv_tcp_init(&loop->loop, &loop->listener);
  loop->listener.data = loop;
  uv_async_init(&loop->loop, &loop->wakeup, [](uv_async_t* async) {
    static_cast<Loop*>(async->data)->OnWakeup();
  });
  loop->wakeup.data = loop;
  sockaddr_in address;
  uv_ip4_addr("127.0.0.1", 0, &address);
  uv_tcp_bind(&loop->listener, reinterpret_cast<const sockaddr*>(&address), 0);
  uv_listen(AsStream(&loop->listener), 256, [](uv_stream_t* stream, int status) {
    if (status == 0) static_cast<Loop*>(stream->data)->OnConnection();
  });
  sockaddr_storage bound;
  int length = sizeof bound;
  // The bind asked for port 0, so the port the system chose is read back here.
  if (uv_tcp_getsockname(&loop->listener, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
    const auto* bytes =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    port_ = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);  // network byte order
  }
  thread_ = std::thread([loop] {
    // A client that hangs up while a reply is still being written must not end the test
    // process: with SIGPIPE blocked on this thread alone, the write fails with EPIPE
    // instead, and the programs under test keep the signal's usual disposition.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    uv_run(&loop->loop, UV_RUN_DEFAULT);
  });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the signal, so that the callback it causes finds the flag.
    stopping_ = true;
  }
  uv_async_send(&loop_->wakeup);
  thread_.join();
  // Valid only after the join, when the loop's handles have all been closed.
  uv_loop_close(&loop_->loop);
}

std::string ScriptedHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<ScriptedHttpServer::Request> ScriptedHttpServer::Requests() const {
  // Returns a copy made under the lock, since the loop thread may append to the list at any
  // moment.
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool ScriptedHttpServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts requests since the server started, including those already there when the call begins.
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void ScriptedHttpServer::Release(const std::string& target) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    releases_.push_back(target);
  }
  // uv_async_send is the libuv call that other threads may make. It returns at once, so the held
  // replies may not yet be written when Release ends.
  uv_async_send(&loop_->wakeup);
}

std::string ScriptedHttpServer::Response(int status, const std::vector<std::string>& headerLines,
                                         const std::string& body) {
  std::string response = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const std::string& line : headerLines) response += line + "\r\n";
  // Content-Length is added to every response, 4 for the body "body", so headerLines should not
  // carry one. A reply with a wrong or absent length has to be put together by hand in
  // Reply::bytes.
  response += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return response + body;
}

}  // namespace Vell::Testing
