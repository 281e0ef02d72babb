// Fake third-party dependency jobs for the request worker and the agent's routes: each
// job reports Download, then waits until the test releases it or cancels it, then
// reports Succeeded or Cancelled, and the board records what every job did.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/ThirdPartyDependencyJob.h"

namespace Vell::Testing {

class JobBoard {
 public:
  // The factory to hand the worker.
  ThirdPartyDependencyJobFactory Factory();

  // Lets the job of that request finish with success.
  // Jobs of that request record cancels but do not heed them.
  void IgnoreCancels(const std::string& id) {
    std::lock_guard<std::mutex> hold(mutex_);
    stubborn_.insert(id);
  }
  void Release(const std::string& id) {
    std::lock_guard<std::mutex> hold(mutex_);
    released_.insert(id);
    changed_.notify_all();
  }
  // Waits up to a minute for the condition, checked under the board's lock.
  template <typename Condition>
  bool WaitFor(Condition condition) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return condition(*this); });
  }
  // The same for a job that has started.
  bool WaitStarted(const std::string& id) {
    return WaitFor([&id](const JobBoard& board) { return board.HasStarted(id); });
  }
  bool WaitFinished(const std::string& id) {
    return WaitFor([&id](const JobBoard& board) { return board.finished.count(id) != 0; });
  }

  bool HasStarted(const std::string& id) const {
    for (const std::string& started : this->started) {
      if (started == id) return true;
    }
    return false;
  }
  template <typename Reader>
  auto Read(Reader read) {
    std::lock_guard<std::mutex> hold(mutex_);
    return read(*this);
  }

  // Read under the lock (Read, WaitFor).
  std::vector<std::string> started;  // in order
  std::set<std::string> finished;
  std::map<std::string, std::vector<std::optional<std::string>>> cancels;  // the ids each job was cancelled with
  int running = 0;
  int mostRunning = 0;

 private:
  friend class FakeJob;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> released_;
  std::set<std::string> stubborn_;
};

class FakeJob : public ThirdPartyDependencyJob {
 public:
  FakeJob(AgentQueuedRequest request, JobBoard& board) : request_(std::move(request)), board_(board) {}

  MaybeType<Failure, void> Run() override {
    {
      std::lock_guard<std::mutex> hold(board_.mutex_);
      board_.started.push_back(request_.id);
      board_.mostRunning = std::max(board_.mostRunning, ++board_.running);
      board_.changed_.notify_all();
    }
    Report(kDependencyDownload);
    bool cancelled = false;
    {
      std::unique_lock<std::mutex> lock(board_.mutex_);
      board_.changed_.wait(lock, [&] { return cancelled_ || board_.released_.count(request_.id) != 0; });
      cancelled = cancelled_;
    }
    Report(cancelled ? kDependencyCancelled : kDependencySucceeded);
    std::lock_guard<std::mutex> hold(board_.mutex_);
    --board_.running;
    board_.finished.insert(request_.id);
    board_.changed_.notify_all();
    return cancelled ? MaybeType<Failure, void>(Failure(1, "Cancelled")) : Ok();
  }

  void Cancel(const std::optional<std::string>& requestId) override {
    std::lock_guard<std::mutex> hold(board_.mutex_);
    board_.cancels[request_.id].push_back(requestId);
    const bool heeded = board_.stubborn_.count(request_.id) == 0;
    if (heeded && (!requestId.has_value() || *requestId == request_.id)) cancelled_ = true;
    board_.changed_.notify_all();
  }

 private:
  void Report(ThirdPartyDependencyStatusPhase phase) {
    ThirdPartyDependencyStatus status;
    status.id = request_.id;
    status.dependency = request_.name;
    status.phase = phase;
    if (phase == kDependencyDownload) status.download = DownloadProgress::Of(0, 100);
    if (request_.statusCallback) request_.statusCallback(status);
  }

  AgentQueuedRequest request_;
  JobBoard& board_;
  bool cancelled_ = false;  // under the board's lock
};

inline ThirdPartyDependencyJobFactory JobBoard::Factory() {
  return [this](const AgentQueuedRequest& request) { return std::make_unique<FakeJob>(request, *this); };
}

}  // namespace Vell::Testing
