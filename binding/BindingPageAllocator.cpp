#include "binding/BindingPageAllocator.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace Vell {
namespace {

// A quiet release that gives back at least this much also asks the heap to return its
// free memory: only a large tree leaves enough behind to be worth the heap's walk.
constexpr size_t kHeapReturnChunks = 32;

uint64_t SteadyMilliseconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

size_t ChunksIn(size_t bytes) { return bytes / BindingPageAllocator::kChunkSize; }

}  // namespace

BindingPageAllocator::BindingPageAllocator(PageMemory& memory) : BindingPageAllocator(memory, Options()) {}

BindingPageAllocator::BindingPageAllocator(PageMemory& memory, Options options)
    : memory_(memory),
      clock_(std::move(options.clock)),
      background_(options.releaseInBackground),
      spareBoundChunks_(ChunksIn(options.spareBound)),
      quietPeriodMs_(options.quietPeriodMs) {
  windowStart_ = lastActivity_ = Now();
}

BindingPageAllocator::~BindingPageAllocator() {
  releaser_.Stop();
  ChunkList release;
  {
    MutexLock hold(releaser_.Mutex());
    std::swap(release, spares_);
  }
  ReleaseAll(release);
}

BindingPageAllocator& BindingPageAllocator::Instance() {
  static BindingPageAllocator* instance = [] {
    Options options;
    options.releaseInBackground = true;
    return new BindingPageAllocator(PageMemory::System(), std::move(options));
  }();
  return *instance;
}

uint64_t BindingPageAllocator::Now() const { return clock_ ? clock_() : SteadyMilliseconds(); }

void* BindingPageAllocator::AllocateChunk() {
  ChunkList release;
  void* chunk = nullptr;
  {
    MutexLock hold(releaser_.Mutex());
    const uint64_t now = Now();
    if (!spares_.Empty()) chunk = spares_.Pop();
    // A call after a quiet period finds spares still there only when no thread gave them
    // back: it does so itself, as the thread would have (but for the one it takes).
    if (now - lastActivity_ >= quietPeriodMs_) TakeAllSparesLocked(release);
    AdvanceWindow(now, release);
    lastActivity_ = now;
    // Counted before the system is asked, so that a refusal is taken back below.
    peakThisWindow_ = std::max(peakThisWindow_, ++inUse_);
  }
  ReleaseAll(release);
  // Started with the first chunk rather than the first spare, which may come back while
  // the process ends.
  if (background_) StartReleaser();
  if (chunk == nullptr) {
    chunk = memory_.Reserve(kChunkSize);
    if (chunk == nullptr) {
      MutexLock hold(releaser_.Mutex());
      --inUse_;
    }
  }
  return chunk;
}

void BindingPageAllocator::FreeChunks(void* const* chunks, size_t count) {
  ChunkList release;
  bool wake = false;
  {
    MutexLock hold(releaser_.Mutex());
    const uint64_t now = Now();
    if (now - lastActivity_ >= quietPeriodMs_) TakeAllSparesLocked(release);
    AdvanceWindow(now, release);
    lastActivity_ = now;
    const bool hadSpares = !spares_.Empty();
    for (size_t i = 0; i < count; ++i) {
      if (chunks[i] == nullptr) continue;
      --inUse_;
      // Need is taken from the window's peak, which this chunk was part of; the limit is
      // worked out with the chunk already back, so the chunks of one tree all fit.
      if (spares_.count < SpareLimitLocked()) {
        spares_.Push(chunks[i]);
      } else {
        release.Push(chunks[i]);
      }
    }
    wake = !hadSpares && !spares_.Empty();
  }
  ReleaseAll(release);
  if (wake && background_) releaser_.Wake().NotifyOne();
}

void BindingPageAllocator::AdvanceWindow(uint64_t now, ChunkList& release) {
  if (now - windowStart_ < quietPeriodMs_) return;
  // Two windows or more without a call: the one before this call saw no need either.
  peakLastWindow_ = now - windowStart_ >= 2 * quietPeriodMs_ ? inUse_ : peakThisWindow_;
  peakThisWindow_ = inUse_;
  windowStart_ = now;
  TrimSparesLocked(release);
}

size_t BindingPageAllocator::SpareLimitLocked() const {
  const size_t need = std::max(peakThisWindow_, peakLastWindow_);
  return std::min(spareBoundChunks_, need > inUse_ ? need - inUse_ : 0);
}

void BindingPageAllocator::TrimSparesLocked(ChunkList& release) {
  const size_t limit = SpareLimitLocked();
  while (spares_.count > limit) release.Push(spares_.Pop());
}

void BindingPageAllocator::TakeAllSparesLocked(ChunkList& release) {
  while (!spares_.Empty()) release.Push(spares_.Pop());
  // What came before the quiet period is no longer recent need.
  peakThisWindow_ = peakLastWindow_ = inUse_;
}

void BindingPageAllocator::ReleaseAll(ChunkList& chunks) {
  while (!chunks.Empty()) memory_.Release(chunks.Pop(), kChunkSize);
}

void BindingPageAllocator::SetSpareBound(size_t bytes) {
  ChunkList release;
  {
    MutexLock hold(releaser_.Mutex());
    spareBoundChunks_ = ChunksIn(bytes);
    TrimSparesLocked(release);
  }
  ReleaseAll(release);
}

size_t BindingPageAllocator::SpareBound() const {
  MutexLock hold(releaser_.Mutex());
  return spareBoundChunks_ * kChunkSize;
}

void BindingPageAllocator::SetQuietPeriod(uint64_t milliseconds) {
  {
    MutexLock hold(releaser_.Mutex());
    quietPeriodMs_ = milliseconds;
  }
  releaser_.Wake().NotifyOne();
}

size_t BindingPageAllocator::ReleaseIfQuiet() {
  ChunkList release;
  {
    MutexLock hold(releaser_.Mutex());
    if (spares_.Empty() || Now() - lastActivity_ < quietPeriodMs_) return 0;
    TakeAllSparesLocked(release);
  }
  const size_t released = release.count;
  ReleaseAll(release);
  if (released >= kHeapReturnChunks) memory_.ReturnFreeHeapMemory();
  return released;
}

void BindingPageAllocator::StartReleaser() {
  std::call_once(releaserStarted_, [this] {
    // Without the thread, spares still go back at the first call after a quiet period.
    (void)releaser_.Start(ThreadName("PageSpares"), [this] { ReleaserMain(); });
  });
}

void BindingPageAllocator::ReleaserMain() {
  for (;;) {
    {
      MutexLock hold(releaser_.Mutex());
      if (releaser_.StopRequested()) return;
      if (spares_.Empty()) {
        releaser_.Wake().Wait(releaser_.Mutex(), [this]() REQUIRES(releaser_.Mutex()) {
          return releaser_.StopRequested() || !spares_.Empty();
        });
        continue;
      }
      const uint64_t idle = Now() - lastActivity_;
      if (idle < quietPeriodMs_) {
        // Until the quiet period has passed, or what it is measured from has changed.
        releaser_.Wake().WaitFor(releaser_.Mutex(), std::chrono::milliseconds(quietPeriodMs_ - idle),
                                 [this, period = quietPeriodMs_, activity = lastActivity_]() REQUIRES(releaser_.Mutex()) {
                                   return releaser_.StopRequested() || spares_.Empty() || quietPeriodMs_ != period ||
                                          lastActivity_ != activity;
                                 });
        continue;
      }
    }
    ReleaseIfQuiet();
  }
}

size_t BindingPageAllocator::ChunkCount() const {
  MutexLock hold(releaser_.Mutex());
  return inUse_ + spares_.count;
}

size_t BindingPageAllocator::SpareChunkCount() const {
  MutexLock hold(releaser_.Mutex());
  return spares_.count;
}

size_t BindingPageAllocator::SpareLimit() const {
  MutexLock hold(releaser_.Mutex());
  return SpareLimitLocked();
}

}  // namespace Vell
