// Test doubles of the Downloader's outside world: download clients that answer from a
// script inside the test (recording every request and every client's options), a
// resolve function with scripted answers, and a clock the test moves by hand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "patching/download/PatchDownloader.h"
#include "patching/formats/RetryWithBackoff.h"

namespace Vell::Testing {

// What a fake server answers to one request.
struct FakeAnswer {
  int32_t status = 200;
  HttpClient::HeaderList headers;
  std::string body;
  int32_t curlCode = 0;  // a transport failure instead of an answer
  std::string error;
  std::vector<std::shared_ptr<X509>> certificates;
  std::string tlsRefusal;  // HttpClient::Response::tlsRefusal of a transport failure
  // Held until the test answers it (FakeNetwork::Answer) or it is cancelled.
  bool hold = false;
  // With `hold` and `opened`: the status line, the headers and `body` go out when the
  // request arrives, and the transfer stays open for Feed until it is cancelled.
  bool opened = false;
  // The body goes to onData in pieces of this size (0: all at once).
  size_t pieceSize = 0;
};

// One request as a fake client received it.
struct RecordedRequest {
  uint64_t id = 0;
  std::string method;
  std::string url;
  HttpClient::HeaderList headers;
  std::chrono::steady_clock::time_point at;  // the test clock when it arrived

  std::string Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::string();
  }
  bool HasHeader(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return true;
    }
    return false;
  }
};

// A clock that moves only when the test says so. It counts how often it is read, so that
// a test can wait until the code under test has looked at the time after a move.
class ManualClock final : public RetryClock {
 public:
  std::chrono::steady_clock::time_point Now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++reads_;
    read_.notify_all();
    return now_;
  }
  uint64_t Reads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }
  // Waits until the clock has been read `count` times in all; false after a minute.
  bool WaitForReads(uint64_t count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return read_.wait_for(lock, std::chrono::minutes(1), [&] { return reads_ >= count; });
  }
  void Sleep(std::chrono::nanoseconds duration) override { Advance(duration); }
  void Advance(std::chrono::nanoseconds duration) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += duration;
  }
  void AdvanceSeconds(double seconds) {
    Advance(std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9)));
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable read_;
  uint64_t reads_ = 0;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point(std::chrono::hours(1));
};

class FakeNetwork {
 public:
  using Script = std::function<FakeAnswer(const RecordedRequest& request)>;

  explicit FakeNetwork(Script script, RetryClock* clock = nullptr)
      : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
    state_->clock = clock;
  }

  // Makes clients (recording their options); fails while FailNextClients is counting.
  PatchDownloader::CreateConnectionFunction Factory();
  void FailNextClients(int count) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->failClients = count;
  }

  std::vector<RecordedRequest> Requests() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->requests;
  }
  std::vector<HttpClient::Options> ClientOptions() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->clientOptions;
  }
  std::vector<uint64_t> Cancelled() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->cancelled;
  }
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
  }
  // Answers a held request.
  void Answer(uint64_t id, const FakeAnswer& answer);
  // More body bytes for an opened, held request.
  void Feed(uint64_t id, const std::string& bytes);

  // Serves `content` as a file: HEAD with its length, GET whole (200), and "range"
  // requests with one range (206 + Content-Range) or several (multipart/byteranges).
  static FakeAnswer ServeFile(const std::string& content, const RecordedRequest& request);

 private:
  struct Held {
    HttpClient::Request request;
  };
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    Script script;
    RetryClock* clock = nullptr;
    std::vector<RecordedRequest> requests;
    std::vector<HttpClient::Options> clientOptions;
    std::map<uint64_t, HttpClient::Request> held;
    std::vector<uint64_t> cancelled;
    uint64_t nextId = 1;
    int failClients = 0;
  };
  class Client;
  friend class Client;

  static void Deliver(HttpClient::Request& request, const FakeAnswer& answer);
  // Hands the status line, the headers and the body to the callbacks; false when one
  // refused them.
  static bool DeliverAnswer(HttpClient::Request& request, const FakeAnswer& answer);

  std::shared_ptr<State> state_;
};

// A resolve function that answers from a table (host -> address or failure) and counts
// its calls.
struct FakeResolver {
  std::map<std::string, std::string> addresses;
  std::atomic<int> failuresLeft{0};
  std::atomic<int> calls{0};

  PatchDownloader::ResolveFunction Function() {
    return [this](const std::string& host, uint32_t, const PatchDownloader::ServerUse&,
                  const CancellationToken*) -> MaybeType<Failure, std::string> {
      ++calls;
      if (failuresLeft > 0) {
        --failuresLeft;
        return Failure(11, "No address for {host}", host);
      }
      auto found = addresses.find(host);
      return found != addresses.end() ? found->second : std::string("127.0.0.1");
    };
  }
};

// Range buffer `index` as text.
inline std::string Bytes(const PatchDownloader::RangeBuffers& buffers, size_t index, size_t size) {
  return std::string(reinterpret_cast<const char*>(buffers[index].get()), size);
}

// Waits for a future's result (failing the test after a minute, which only a broken
// run reaches).
template <typename T>
MaybeType<Failure, T> Await(const ResultFuture<T>& future) {
  if (future.WaitFor(60) != kWaitReady) {
    ADD_FAILURE() << "the future did not complete";
    return Failure("timed out");
  }
  return future.Get();
}

}  // namespace Vell::Testing
