#include <atomic>
#include <cmath>

#include "base/platform/Clock.h"
#include "logging/FileLogTarget.h"
#include "logging/LinePattern.h"

namespace Vell {

namespace {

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
  uint32_t queued;
  {
    CriticalSectionLock hold(queueLock_);
    queue_.append(line, length);
    queued = ++queuedLines_;
  }
  if ((record.level >= Log::ERROR || queued >= queuedLineThreshold_) && wake_ != nullptr) {
    wake_->Set();
  }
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
  std::string batch;
  {
    CriticalSectionLock hold(queueLock_);
    batch.swap(queue_);
    queuedLines_ = 0;
  }
  if (batch.empty()) return;
  CriticalSectionLock hold(lock_);
  if (stream_ == nullptr) return;
  std::fwrite(batch.data(), 1, batch.size(), stream_);
  std::fflush(stream_);
}

}  // namespace Vell
