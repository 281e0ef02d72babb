// TCP and wake-up sockets for the program's socket loops: an owned socket with the
// calls a server and a client make on it, readiness polling over many sockets, and a
// wake-up event that another thread signals to end a poll early.
//
// Sockets are non-blocking once SetNonBlocking succeeded; every call returns its error
// as a Win32/Winsock number in the result (10035 "would block", 10004 "interrupted",
// 10054 "reset" ...), never through a thread-wide last error, so a later call cannot
// replace it before it is read. Sending never raises a signal when the peer is gone;
// the send fails with the broken-pipe or reset error instead. Addresses are the 16-byte
// IPv4 records of base/platform/Net.h.
//
// A Socket owns its descriptor: it closes it when destroyed and moves like a unique
// pointer. One thread uses a socket at a time, except that a WakeEvent may be signalled
// from any thread while its owner polls it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/platform/Net.h"

namespace Vell::Net {

// The result of a call that moves bytes or waits: `value` is the count (or -1 on
// failure) and `error` the Winsock number of the failure, 0 on success.
struct SocketIo {
  int64_t value = -1;
  uint32_t error = 0;
};

class Socket {
 public:
  static constexpr int kInvalid = -1;

  Socket() = default;
  explicit Socket(int handle) : handle_(handle) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : handle_(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // A new IPv4 socket of `socketType` (kSocketStream, kSocketDatagram); an invalid one
  // with `error` set when the system refuses.
  static Socket Create(int socketType, uint32_t& error);

  bool IsValid() const { return handle_ != kInvalid; }
  int Handle() const { return handle_; }
  int Release() {
    const int handle = handle_;
    handle_ = kInvalid;
    return handle;
  }
  void Close();

  // Each returns 0 or the Winsock number of the failure.
  uint32_t SetNonBlocking();
  uint32_t SetReuseAddress();
  uint32_t SetNoDelay();
  uint32_t Bind(const SocketAddress& address);
  uint32_t Listen(int backlog);
  uint32_t GetName(SocketAddress& address) const;
  // Shuts the sending side down; the peer reads the end of the stream.
  uint32_t ShutdownSend();
  // Starts a connection. On a non-blocking socket 10035 means "in progress": wait until
  // the socket is writable and read the outcome with ConnectResult.
  uint32_t Connect(const SocketAddress& address);
  // The outcome of a finished non-blocking connect (the socket's pending error).
  uint32_t ConnectResult() const;

  // A connected socket, with the peer's address; invalid with `error` set on failure.
  Socket Accept(SocketAddress& peer, uint32_t& error) const;
  // value > 0 bytes read, 0 the peer closed its sending side, -1 a failure.
  SocketIo Receive(void* buffer, size_t size) const;
  // value bytes sent (possibly fewer than `size`), or -1.
  SocketIo Send(const void* data, size_t size) const;

 private:
  int handle_ = kInvalid;
};

// What a poll asks for and what it found. The found bits may hold kPollError or
// kPollHangUp even when only reading or writing was asked for.
enum PollEvents : uint16_t {
  kPollRead = 1,
  kPollWrite = 2,
  kPollError = 4,
  kPollHangUp = 8,
};

struct PollEntry {
  int handle = Socket::kInvalid;
  uint16_t wanted = 0;
  uint16_t found = 0;
};

// Waits up to `timeoutMs` (negative: no limit) until one of the entries is ready, and
// fills their `found` bits. value: the number of ready entries (0 on time-out), or -1.
SocketIo Poll(PollEntry* entries, size_t count, int timeoutMs);

// A counter that pollers watch for reading: Signal makes it readable from any thread,
// Clear (by the poller) makes it quiet again. Signals before a Clear merge into one.
class WakeEvent {
 public:
  WakeEvent() = default;
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  // 0 or the failure's Win32 number.
  uint32_t Open();
  void Close();
  bool IsOpen() const { return handle_ != Socket::kInvalid; }
  int Handle() const { return handle_; }
  void Signal() const;
  void Clear() const;

 private:
  int handle_ = Socket::kInvalid;
};

}  // namespace Vell::Net
