#include <atomic>
#include <cmath>

#include "base/platform/Clock.h"
#include "logging/FileLogTarget.h"
#include "logging/LinePattern.h"

namespace Vell {

namespace {

// The most memory an idle writer keeps for its batches.
constexpr size_t kKeptBatchBytes = 1 << 20;

// The writers' previous clock reading: one value for the process, first taken when the
// first writer starts.
std::atomic<double> g_previousWake{-1.0};

}  // namespace

AsyncFileLogTarget::AsyncFileLogTarget() : wake_(Event::Create(false, false)) {}

AsyncFileLogTarget::~AsyncFileLogTarget() { AsyncFileLogTarget::Close(); }

void AsyncFileLogTarget::Open(const LogTargetSettings& logSettings,
                              const FileLogTargetSettings& fileSettings,
                              const AsyncFileLogTargetSettings& asyncSettings) {
  wakeIntervalMs_ = asyncSettings.wakeIntervalMs;
  queuedLineThreshold_ = asyncSettings.queuedLineThreshold;
  OpenFile(logSettings, fileSettings);
  if (!IsOpen() || wake_ == nullptr) return;
  stop_.store(false, std::memory_order_release);
  writer_ = Thread::Create(ThreadMain, this, ThreadName("AsyncFileLogger"));
}

void AsyncFileLogTarget::Close() {
  // Detached first and outside the target's lock: after this no log call can queue.
  Detach();
  bool stopping = false;
  {
    CriticalSectionLock hold(lock_);
    if (writer_ != nullptr && !stop_.load(std::memory_order_acquire)) {
      stop_.store(true, std::memory_order_release);
      stopping = true;
    }
  }
  if (stopping && wake_ != nullptr) wake_->Set();
  if (writer_ != nullptr) {
    writer_->Join();
    writer_.reset();
  }
  // Lines the writer's last cycle did not take are written here, not dropped.
  WriteQueued();
  FileLogTarget::Close();
}

bool AsyncFileLogTarget::Write(const Log::LogRecord& record) {
  char line[Log::kLineBufferSize];
  const size_t length = Log::ExpandLinePattern(line, sizeof(line), GetPattern(record), record);
  bool wake = false;
  {
    MutexLock hold(queueLock_);
    queue_.append(line, length);
    ++queuedLines_;
    // One wake-up per queue is enough: the writer takes every line queued until then.
    if ((record.level >= Log::ERROR || queuedLines_ >= queuedLineThreshold_) &&
        !wakeRequested_) {
      wakeRequested_ = wake = true;
    }
  }
  if (wake && wake_ != nullptr) wake_->Set();
  return true;
}

void AsyncFileLogTarget::Flush() {
  if (wake_ != nullptr) wake_->Set();
}

void AsyncFileLogTarget::ThreadMain(void* self) {
  static_cast<AsyncFileLogTarget*>(self)->WriterLoop();
}

void AsyncFileLogTarget::WriterLoop() {
  double expected = -1.0;
  g_previousWake.compare_exchange_strong(expected, Clock::NowMilliseconds());
  while (!stop_.load(std::memory_order_acquire)) {
    const double now = Clock::NowMilliseconds();
    const double previous = g_previousWake.exchange(now);
    double wait = static_cast<double>(wakeIntervalMs_) - (now - previous);
    if (wait < 0) wait = 0;
    if (wait >= 1.0) {
      const uint32_t result = wake_->Wait(static_cast<uint32_t>(std::lround(wait)));
      if (result != Event::kSignalled && result != Event::kTimedOut) return;
    }
    WriteQueued();
  }
}

void AsyncFileLogTarget::WriteQueued() {
  {
    MutexLock hold(queueLock_);
    batch_.swap(queue_);
    queuedLines_ = 0;
    wakeRequested_ = false;
  }
  if (!batch_.empty()) {
    CriticalSectionLock hold(lock_);
    if (stream_ != nullptr) {
      std::fwrite(batch_.data(), 1, batch_.size(), stream_);
      std::fflush(stream_);
    }
  }
  // The emptied batch becomes the next queue. Its memory is kept for that unless a burst
  // made it large.
  if (batch_.capacity() > kKeptBatchBytes) {
    std::string().swap(batch_);
  } else {
    batch_.clear();
  }
}

}  // namespace Vell
