/*
 * Resolves a host name through glibc's getaddrinfo_a and turns the answer into plain address
 * entries and Win32 error numbers. Start hands a heap-allocated state to glibc, which reports the
 * end on another thread; OnLookupEnded sets the flag there and wakes Wait. Wait then reads the
 * result on the caller's thread and keeps it in the object. The destructor and the completion give
 * back their shares of the state through Release, in either order.
 */
#include "base/platform/AddressLookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>

#include <chrono>
#include <cstring>

#include "base/Mutex.h"
#include "base/platform/ErrnoMapping.h"

namespace Vell::Net {

// The request glibc works on, its completion flag and its answer. Two owners: the
// AddressLookup and the completion notification, which glibc sends once for every
// request it did not withdraw; the last one to let go frees the answer and the state.
struct AddressLookup::State {
  Mutex mutex;
  ConditionVariable ended;
  bool done GUARDED_BY(mutex) = false;
  int owners GUARDED_BY(mutex) = 2;
  std::string host;
  gaicb request{};
  gaicb* requests[1] = {&request};
  sigevent notification{};
};

namespace {

// The count is settled under the lock, but the delete comes after the guard's scope has closed,
// because the mutex is part of the state being deleted.
void Release(AddressLookup::State* state, int owners) {
  bool last = false;
  {
    MutexLock guard(state->mutex);
    state->owners -= owners;
    last = state->owners == 0;
  }
  if (!last) return;
  if (state->request.ar_result != nullptr) freeaddrinfo(state->request.ar_result);
  delete state;
}

void OnLookupEnded(sigval value) {
  auto* state = static_cast<AddressLookup::State*>(value.sival_ptr);
  {
    MutexLock guard(state->mutex);
    state->done = true;
  }
  // The completion's own share keeps the state alive for this call, even if a waiter has already
  // seen the flag and destroyed the AddressLookup.
  state->ended.NotifyAll();
  Release(state, 1);
}

AddressInfo ToAddressInfo(const addrinfo& entry) {
  AddressInfo info;
  info.socketType = entry.ai_socktype;
  info.protocol = entry.ai_protocol;
  if (entry.ai_family == AF_INET && entry.ai_addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in address;
    std::memcpy(&address, entry.ai_addr, sizeof address);
    info.address.family = kAddressFamilyIPv4;
    info.address.port = ntohs(address.sin_port);
    std::memcpy(info.address.bytes, &address.sin_addr, 4);
  } else if (entry.ai_family == AF_INET6 && entry.ai_addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 address;
    std::memcpy(&address, entry.ai_addr, sizeof address);
    info.address.family = kAddressFamilyIPv6;
    info.address.port = ntohs(address.sin6_port);
    std::memcpy(info.address.bytes, &address.sin6_addr, 16);
    info.address.scopeId = address.sin6_scope_id;
  }
  return info;
}

}  // namespace

uint32_t AddressLookup::Start(const std::string& host, std::unique_ptr<AddressLookup>& out) {
  auto* state = new State;
  state->host = host;
  // glibc keeps the pointer and not the text, so the name has to be the state's copy and not the
  // caller's string.
  state->request.ar_name = state->host.c_str();
  state->notification.sigev_notify = SIGEV_THREAD;
  state->notification.sigev_notify_function = &OnLookupEnded;
  state->notification.sigev_value.sival_ptr = state;
  const int result = getaddrinfo_a(GAI_NOWAIT, state->requests, 1, &state->notification);
  if (result != 0) {
    delete state;
    return Platform::Win32ErrorFromAddressInfoError(result);
  }
  out.reset(new AddressLookup(state));
  return 0;
}

AddressLookup::~AddressLookup() {
  // If the look-up ends after this read, gai_cancel returns something other than EAI_CANCELED; one
  // share is dropped here and the completion drops the other.
  bool done = false;
  {
    MutexLock guard(state_->mutex);
    done = state_->done;
  }
  // A withdrawn request gets no notification, so its share is dropped here as well.
  const bool withdrawn = !done && gai_cancel(&state_->request) == EAI_CANCELED;
  Release(state_, withdrawn ? 2 : 1);
}

bool AddressLookup::Wait(uint32_t timeoutMs) {
  // Later calls return at once, so the entries are not appended a second time.
  if (ended_) return true;
  {
    State& state = *state_;
    MutexLock lock(state.mutex);
    if (!state.ended.WaitFor(state.mutex, std::chrono::milliseconds(timeoutMs),
                             [&state]() REQUIRES(state.mutex) { return state.done; })) {
      return false;
    }
  }
  ended_ = true;
  // Read without the lock: the flag is set after the resolver has finished with the request, and
  // this object's share keeps the state alive.
  const int result = gai_error(&state_->request);
  result_ = Platform::Win32ErrorFromAddressInfoError(result);
  if (result == 0) {
    for (const addrinfo* entry = state_->request.ar_result; entry != nullptr;
         entry = entry->ai_next) {
      entries_.push_back(ToAddressInfo(*entry));
    }
  }
  return true;
}

}  // namespace Vell::Net
