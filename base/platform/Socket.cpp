/*
 * Wraps the system's socket, poll and eventfd calls so that each failure comes back as a Win32
 * number taken from errno right after the call. A server goes through Create, Bind, Listen and
 * Accept; a client through Create and Connect, then Poll and ConnectResult when the socket is
 * non-blocking. Both move bytes with Receive and Send. A WakeEvent's handle goes into the same
 * Poll list as the sockets, which lets another thread end the wait.
 */
#include "base/platform/Socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/platform/ErrnoMapping.h"

namespace Vell::Net {
namespace {

// Has to run directly after the failed call, before anything else can change errno.
uint32_t LastSocketError() { return Platform::Win32ErrorFromErrno(errno); }

uint32_t Checked(int result) { return result == 0 ? 0 : LastSocketError(); }

}  // namespace

// The held descriptor is closed before the new one is taken. Without the self test, a socket moved
// onto itself would close its own descriptor.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.Release();
  }
  return *this;
}

// SOCK_CLOEXEC is set in the same call, so a program started by another thread at that moment
// cannot inherit the descriptor. `error` is written on success too, as 0.
Socket Socket::Create(int socketType, uint32_t& error) {
  const int handle = socket(AF_INET, socketType | SOCK_CLOEXEC, 0);
  error = handle < 0 ? LastSocketError() : 0;
  return Socket(handle < 0 ? kInvalid : handle);
}

void Socket::Close() {
  if (handle_ != kInvalid) close(handle_);
  // Forgetting the number makes a second Close harmless; the system may already have given the
  // same number to another file.
  handle_ = kInvalid;
}

uint32_t Socket::SetNonBlocking() {
  // The present flags are read first because F_SETFL replaces the whole set.
  const int flags = fcntl(handle_, F_GETFL);
  if (flags < 0) return LastSocketError();
  return Checked(fcntl(handle_, F_SETFL, flags | O_NONBLOCK));
}

uint32_t Socket::SetReuseAddress() {
  const int on = 1;
  return Checked(setsockopt(handle_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
}

uint32_t Socket::SetNoDelay() {
  const int on = 1;
  return Checked(setsockopt(handle_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on));
}

uint32_t Socket::Bind(const SocketAddress& address) {
  // The address is copied, not cast, which avoids reading one type through another. This relies on
  // SocketAddress having the layout of sockaddr_in.
  sockaddr_in native;
  std::memcpy(&native, &address, sizeof native);
  return Checked(bind(handle_, reinterpret_cast<const sockaddr*>(&native), sizeof native));
}

uint32_t Socket::Listen(int backlog) { return Checked(listen(handle_, backlog)); }

// After a Bind to port 0 this tells the port the system chose.
uint32_t Socket::GetName(SocketAddress& address) const {
  sockaddr_in native{};
  socklen_t length = sizeof native;
  if (getsockname(handle_, reinterpret_cast<sockaddr*>(&native), &length) != 0) return LastSocketError();
  std::memcpy(static_cast<void*>(&address), &native, sizeof address);
  return 0;
}

uint32_t Socket::ShutdownSend() { return Checked(shutdown(handle_, SHUT_WR)); }

uint32_t Socket::Connect(const SocketAddress& address) {
  sockaddr_in native;
  std::memcpy(&native, &address, sizeof native);
  if (connect(handle_, reinterpret_cast<const sockaddr*>(&native), sizeof native) == 0) return 0;
  // A non-blocking connect that has begun is reported like any other "try later".
  if (errno == EINPROGRESS) return Platform::Win32ErrorFromErrno(EAGAIN);
  return LastSocketError();
}

// getsockopt's own result says whether the question could be asked; the outcome of the connect is
// in `pending`. Reading SO_ERROR clears it, so the outcome should be read once and kept.
uint32_t Socket::ConnectResult() const {
  int pending = 0;
  socklen_t length = sizeof pending;
  if (getsockopt(handle_, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) return LastSocketError();
  return Platform::Win32ErrorFromErrno(pending);
}

// On Linux the new socket does not inherit non-blocking mode from the listener, so the caller sets
// it again where needed. On failure `peer` is left unchanged.
Socket Socket::Accept(SocketAddress& peer, uint32_t& error) const {
  sockaddr_in native{};
  socklen_t length = sizeof native;
  const int handle = accept4(handle_, reinterpret_cast<sockaddr*>(&native), &length, SOCK_CLOEXEC);
  if (handle < 0) {
    error = LastSocketError();
    return Socket();
  }
  error = 0;
  std::memcpy(static_cast<void*>(&peer), &native, sizeof peer);
  return Socket(handle);
}

SocketIo Socket::Receive(void* buffer, size_t size) const {
  const ssize_t received = recv(handle_, buffer, size, 0);
  if (received < 0) return {-1, LastSocketError()};
  return {received, 0};
}

SocketIo Socket::Send(const void* data, size_t size) const {
  const ssize_t sent = send(handle_, data, size, MSG_NOSIGNAL);
  if (sent < 0) return {-1, LastSocketError()};
  return {sent, 0};
}

SocketIo Poll(PollEntry* entries, size_t count, int timeoutMs) {
  // Kept per thread so that a loop polling every pass allocates only when it grows.
  thread_local std::vector<pollfd> native;
  // Shrinking keeps the capacity, so the list settles at the largest count this thread has used.
  native.resize(count);
  for (size_t i = 0; i < count; ++i) {
    native[i].fd = entries[i].handle;
    native[i].events = static_cast<short>(((entries[i].wanted & kPollRead) != 0 ? POLLIN : 0) |
                                          ((entries[i].wanted & kPollWrite) != 0 ? POLLOUT : 0));
    native[i].revents = 0;
  }
  const int ready = poll(native.data(), count, timeoutMs < 0 ? -1 : timeoutMs);
  // On failure the `found` bits keep their old values, so the caller checks `value` before reading
  // them.
  if (ready < 0) return {-1, LastSocketError()};
  // Every entry is rewritten, also after a time-out, so no bits of an earlier pass remain. A peer
  // that hung up with data still unread can give POLLIN and POLLHUP together, 1 + 8 = 9.
  for (size_t i = 0; i < count; ++i) {
    const short found = native[i].revents;
    entries[i].found = static_cast<uint16_t>(((found & POLLIN) != 0 ? kPollRead : 0) |
                                             ((found & POLLOUT) != 0 ? kPollWrite : 0) |
                                             ((found & (POLLERR | POLLNVAL)) != 0 ? kPollError : 0) |
                                             ((found & POLLHUP) != 0 ? kPollHangUp : 0));
  }
  return {ready, 0};
}

WakeEvent::~WakeEvent() { Close(); }

uint32_t WakeEvent::Open() {
  Close();
  // Non-blocking mode lets Clear return at once when nothing was signalled, and keeps Signal from
  // waiting on a full counter.
  handle_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (handle_ < 0) {
    handle_ = Socket::kInvalid;
    return LastSocketError();
  }
  return 0;
}

void WakeEvent::Close() {
  if (handle_ != Socket::kInvalid) close(handle_);
  handle_ = Socket::kInvalid;
}

void WakeEvent::Signal() const {
  // An eventfd takes writes of eight bytes and adds the value to its counter.
  const uint64_t one = 1;
  // A full counter is still readable, so a failed write loses nothing.
  [[maybe_unused]] const ssize_t written = write(handle_, &one, sizeof one);
}

// One read takes the whole counter back to zero: after three signals it reads 3 and leaves 0. A
// poller that clears first and looks for work afterwards does not lose a signal that arrives in
// between.
void WakeEvent::Clear() const {
  uint64_t count = 0;
  // The leading :: is needed because the variable being declared is itself called read.
  [[maybe_unused]] const ssize_t read = ::read(handle_, &count, sizeof count);
}

}  // namespace Vell::Net
