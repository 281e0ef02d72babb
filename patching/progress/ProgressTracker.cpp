/*
 * Turns log events into counters and the counters into a percentage for one listener. The
 * constructor binds each event name to a handler; a Begin call then starts a fresh state, and
 * handlers act only when that state has the kind they serve. Public operations and handlers change
 * the state inside Apply, which holds the mutex. Reports made there are queued as copies and
 * handed out once the mutex is free, so listener code never runs inside a change. Download bytes
 * pass through a per-request record that turns running totals into gains.
 */
#include "patching/progress/ProgressTracker.h"

#include <utility>

namespace Vell::PatchProgress {

namespace {

// counter = min(counter + amount, total), without wrapping past the top of the range.
void CappedAdd(uint64_t& counter, uint64_t amount, uint64_t total) {
  // The second test runs only when counter is below total, so the subtraction cannot wrap, and the
  // sum is formed only when it stays below total. With counter 90 and total 100, an amount of 30
  // gives 100 and an amount of 5 gives 95.
  counter = (counter >= total || amount >= total - counter) ? total : counter + amount;
}

// The fraction a rebased stage has reached: frozen base plus its share of the rest.
double StageFraction(uint64_t done, uint64_t remaining, double base) {
  // With base 0.4 and 35 of 70 bytes done this gives 0.5 * 0.6 + 0.4 = 0.7. The remainder must not
  // be 0; callers test that first.
  return static_cast<double>(done) / static_cast<double>(remaining) * (1 - base) + base;
}

// Freezes the stage's progress as its new base and spreads the rest of it over the
// remainder grown (or, wrapped around, shrunk) by `n`. The stage's fraction is the same
// before and after, so the percentage does not move. The base is the fraction exactly
// as the percentage computes it: the same quotient worked in another order can round
// an ulp lower, and the bar would then step back at the rebase.
void Rebase(uint64_t n, uint64_t& total, uint64_t& done, uint64_t& remaining, double& base) {
  // An empty remainder has no fraction to freeze, so the stage stays as it is, total included.
  // Otherwise the base must be taken before done is cleared. With 40 of 100 done, base 0 and n 10,
  // the base becomes 0.4, the total 110 and the remainder 70, which is the 60 bytes still open
  // plus the 10 new ones.
  if (remaining == 0) return;
  base = StageFraction(done, remaining, base);
  total += n;
  remaining = remaining + n - done;
  done = 0;
}

}  // namespace

// Without a registry no handler is bound, but the Begin operations and Complete still work and
// report.
Tracker::Tracker(const CostWeights& cost_weights, std::unique_ptr<EventRegistry> registry,
                 ProgressListener listener)
    : cost_weights_(cost_weights), listener_(std::move(listener)), registry_(std::move(registry)) {
  if (!registry_) return;
  namespace N = EventNames;
  Bind<FileDownloadLengthReceivedEvent>(N::kFileDownloadLengthReceived,
                                        &Tracker::OnFileDownloadLengthReceived);
  Bind<FileDownloadDataReceivedEvent>(N::kFileDownloadDataReceived,
                                      &Tracker::OnFileDownloadDataReceived);
  Bind<FileDownloadCompletedEvent>(N::kFileDownloadCompleted, &Tracker::OnFileDownloadCompleted);
  // OnSizeEvent is overloaded; the event type given to Bind selects the overload whose address is
  // taken.
  Bind<BundleWrittenEvent>(N::kBundleWritten, &Tracker::OnSizeEvent);
  Bind<ChunkDownloadRetriedEvent>(N::kChunkDownloadRetried, &Tracker::OnChunkDownloadRetried);
  Bind<ChunkDownloadRetriedEvent>(N::kSeedChunkDownloadRetried, &Tracker::OnChunkDownloadRetried);
  Bind<ExecuteFilePlanEvent>(N::kExecuteFilePlan, &Tracker::OnExecuteFilePlan);
  Bind<ExistingChunksEvent>(N::kExistingInternalChunks, &Tracker::OnExistingChunks);
  Bind<ExistingChunksEvent>(N::kExistingExternalChunks, &Tracker::OnExistingChunks);
  Bind<ExistingChunksEvent>(N::kExistingChunkCached, &Tracker::OnExistingChunks);
  Bind<ExistingChunksEvent>(N::kSeederExistingChunks, &Tracker::OnExistingChunks);
  Bind<RangeRequestStartedEvent>(N::kRangeRequestStarted, &Tracker::OnRangeRequestStarted);
  Bind<RangeRequestDataReceivedEvent>(N::kRangeRequestDataReceived,
                                      &Tracker::OnRangeRequestDataReceived);
  Bind<RangeRequestCompletedEvent>(N::kRangeRequestCompleted, &Tracker::OnRangeRequestCompleted);
  Bind<SeededReadCompletedEvent>(N::kSeededReadCompleted, &Tracker::OnSeededReadCompleted);
  // These chunks bring their bytes in one amount with no range request behind them, so they are
  // counted the way a seeded read is.
  Bind<SeededReadCompletedEvent>(N::kChunkFromWholeBundle, &Tracker::OnSeededReadCompleted);
  Bind<SliceWrittenEvent>(N::kSliceWritten, &Tracker::OnSizeEvent);
  Bind<ChunkFoundEvent>(N::kChunkFound, &Tracker::OnChunkFound);
  Bind<FileChunkingCompletedEvent>(N::kFileChunkingCompleted, &Tracker::OnFileChunkingCompleted);
}

Tracker::~Tracker() = default;

// Needs registry_ to be set. The stored callback keeps a plain pointer to this tracker, which is
// why the tracker must stay at one address for as long as the registry can call it.
template <typename Event>
void Tracker::Bind(const char* name, void (Tracker::*handler)(Event, const std::string&)) {
  registry_->Register<Event>(name, Event::Fields(),
                             [this, handler](Event event, const std::string& message) {
                               (this->*handler)(std::move(event), message);
                             });
}

// Each share is the stage's cost over the summed cost. Totals of 100, 200 and 300 bytes at costs
// 1, 1 and 2 cost 100, 200 and 600, giving shares of about 11.1, 22.2 and 66.7.
void Tracker::BeginUpdate(uint64_t existing_total, uint64_t written_total,
                          uint64_t download_total) {
  // The lambda carries its own REQUIRES because thread-safety analysis checks a lambda as a
  // separate function and does not see that Apply holds the mutex.
  Apply([&]() REQUIRES(mutex_) {
    ProgressState& s = StartState(ProgressKind::Update);
    s.existingTotal = existing_total;
    s.writtenTotal = written_total;
    s.downloadTotalBytes = download_total;
    s.downloadStageRemaining = download_total;
    const double existing_cost = static_cast<double>(existing_total) * cost_weights_[0];
    const double written_cost = static_cast<double>(written_total) * cost_weights_[1];
    const double download_cost = static_cast<double>(download_total) * cost_weights_[2];
    const double sum = existing_cost + written_cost + download_cost;
    // A zero sum would make the divisions meaningless, so the shares stay 0. An update with no
    // bytes planned then reports 100 through the checks in GetProgressPercent.
    if (sum != 0) {
      if (existing_total != 0) s.existingWeight = existing_cost / sum * 100;
      if (written_total != 0) s.writtenWeight = written_cost / sum * 100;
      if (download_total != 0) s.downloadWeight = download_cost / sum * 100;
    }
    NotifyListener();
  });
}

// Only the byte total drives the percentage; the file total is passed on for display.
void Tracker::BeginRechunk(uint64_t total_bytes, uint64_t total_files) {
  Apply([&]() REQUIRES(mutex_) {
    StartState(ProgressKind::Rechunk);
    state_->rechunkTotalBytes = total_bytes;
    state_->rechunkTotalFiles = total_files;
    NotifyListener();
  });
}

// Nothing is reported yet: until a length arrives the stage remainder is 0, which
// GetProgressPercent reads as done, so a report here would show a full bar.
void Tracker::BeginFileDownload(const std::string& url) {
  Apply([&]() REQUIRES(mutex_) {
    StartState(ProgressKind::FileDownload);
    tracked_url_ = url;
  });
}

double Tracker::GetProgressPercent() const {
  if (!state_) return 0;
  if (completed_) return 100;
  const ProgressState& s = *state_;
  switch (s.kind) {
    case ProgressKind::FileDownload:
      // Done is 100 exactly: the fraction worked out from a rebased stage can end an ulp
      // short of it, and a bar that ends at 99.9 never says that it ended.
      if (s.fileStageRemaining == 0 || s.fileStageDone == s.fileStageRemaining) return 100;
      return StageFraction(s.fileStageDone, s.fileStageRemaining, s.fileStageBase) * 100;
    case ProgressKind::Update: {
      if (s.existingTotal == 0 && s.writtenTotal == 0 && s.downloadStageRemaining == 0) {
        return 100;
      }
      // Every stage done is 100 exactly, whatever the shares add up to in doubles.
      if (s.existingDone == s.existingTotal && s.writtenDone == s.writtenTotal &&
          s.downloadStageDone == s.downloadStageRemaining) {
        return 100;
      }
      // Each stage adds its fraction times its share. Half of the reused bytes at share 20 give
      // 10, nothing written gives 0, and a download fraction of 0.7 at share 50 gives 35, so the
      // bar stands at 45.
      const double existing =
          s.existingTotal != 0 ? static_cast<double>(s.existingDone) /
                                     static_cast<double>(s.existingTotal) * s.existingWeight
                               : 0;
      const double written =
          s.writtenTotal != 0 ? static_cast<double>(s.writtenDone) /
                                    static_cast<double>(s.writtenTotal) * s.writtenWeight
                              : 0;
      // A rebase can leave nothing to come (a range issued again for only the bytes it
      // still missed, once capping had already filled the stage): the stage then stays
      // at the base it reached rather than dropping out of the sum. Before any rebase
      // the base is 0, so a stage planned empty still counts nothing.
      const double downloaded =
          (s.downloadStageRemaining != 0
               ? StageFraction(s.downloadStageDone, s.downloadStageRemaining,
                               s.downloadStageBase)
               : s.downloadStageBase) *
          s.downloadWeight;
      return (written + existing) + downloaded;
    }
    case ProgressKind::Rechunk:
      if (s.rechunkTotalBytes == 0) return 100;
      return static_cast<double>(s.chunkedBytes) * 100 / static_cast<double>(s.rechunkTotalBytes);
    default:
      return 0;
  }
}

// A second call, or one before any Begin, does nothing. completed_ has to be set before
// NotifyListener, since the percentage is worked out there and the flag is what makes it 100.
// state_->percent still holds the figure of the last report.
void Tracker::Complete() {
  Apply([&]() REQUIRES(mutex_) {
    if (!state_ || completed_) return;
    completed_ = true;
    if (state_->percent != 100) NotifyListener();
  });
}

// The new operation number keeps NotifyListener from merging a state of this operation into a
// waiting one of the operation before. The returned reference is valid until the next StartState
// replaces the object.
ProgressState& Tracker::StartState(ProgressKind kind) {
  state_ = std::make_unique<ProgressState>();
  state_->kind = kind;
  completed_ = false;
  requests_.clear();
  ++operation_;
  return *state_;
}

void Tracker::NotifyListener() {
  if (!listener_ || !state_) return;
  state_->percent = GetProgressPercent();
  // Merging overwrites only the newest waiting state, and only within one operation. With 1024
  // states of operation 5 waiting, another one of operation 5 replaces the last, while the first
  // of operation 6 is appended, so the final state of operation 5 still reaches the listener.
  if (undelivered_.size() >= kMostUndelivered && undelivered_operation_ == operation_) {
    undelivered_.back() = *state_;
    return;
  }
  undelivered_.push_back(*state_);
  undelivered_operation_ = operation_;
}

// listener_ is const, so it is tested without the mutex. A listener that calls the tracker comes
// back here, finds delivering_ set and returns; its change is picked up by the loop below.
void Tracker::DeliverUndelivered() {
  if (!listener_) return;
  MutexLock lock(mutex_);
  // The thread already delivering takes these states too, in their order: one listener
  // call at a time, and none from inside another.
  if (delivering_) return;
  delivering_ = true;
  while (!undelivered_.empty()) {
    // The state is taken out of the queue before unlocking, because other threads may append to
    // the queue or overwrite its last entry during the call.
    const ProgressState state = std::move(undelivered_.front());
    undelivered_.pop_front();
    mutex_.Unlock();
    listener_(state);
    mutex_.Lock();
  }
  // Cleared under the same hold of the mutex that found the queue empty, so no state can be queued
  // in between and left without a thread to deliver it.
  delivering_ = false;
}

void Tracker::RebaseFileDownload(uint64_t n) {
  ProgressState& s = *state_;
  Rebase(n, s.fileTotalBytes, s.fileStageDone, s.fileStageRemaining, s.fileStageBase);
}

void Tracker::RebaseUpdateDownload(uint64_t n) {
  ProgressState& s = *state_;
  Rebase(n, s.downloadTotalBytes, s.downloadStageDone, s.downloadStageRemaining,
         s.downloadStageBase);
}

// Events carry running totals, so the gain is the difference from the highest total seen. For a
// request of 100 bytes with 60 received, a report of 80 gives a delta of 20, a late report of 70
// gives null, and a report of 130 is cut to 100. `delta` is written only when the result is not
// null.
Tracker::RequestRecord* Tracker::Advance(uint64_t id, uint64_t written_bytes, uint64_t& delta) {
  auto it = requests_.find(id);
  if (it == requests_.end() || written_bytes <= it->second.receivedBytes) return nullptr;
  RequestRecord& request = it->second;
  const uint64_t received = written_bytes < request.size ? written_bytes : request.size;
  delta = received - request.receivedBytes;
  request.receivedBytes = received;
  return &request;
}

void Tracker::AddSizeWritten(uint64_t size) {
  if (!IsKind(ProgressKind::Update)) return;
  CappedAdd(state_->writtenDone, size, state_->writtenTotal);
  NotifyListener();
}

void Tracker::OnSizeEvent(BundleWrittenEvent event, const std::string&) {
  Apply([&]() REQUIRES(mutex_) {
    AddSizeWritten(event.size);
  });
}

void Tracker::OnSizeEvent(SliceWrittenEvent event, const std::string&) {
  Apply([&]() REQUIRES(mutex_) {
    AddSizeWritten(event.size);
  });
}

// Four event names feed this one counter, so reused chunks add up whichever component found them.
void Tracker::OnExistingChunks(ExistingChunksEvent event, const std::string&) {
  Apply([&]() REQUIRES(mutex_) {
    if (!IsKind(ProgressKind::Update)) return;
    CappedAdd(state_->existingDone, event.size, state_->existingTotal);
    NotifyListener();
  });
}

// The chunk's bytes are to come once more, so the download stage grows by its size while the
// percentage holds still.
void Tracker::OnChunkDownloadRetried(ChunkDownloadRetriedEvent event, const std::string&) {
  Apply([&]() REQUIRES(mutex_) {
    if (!IsKind(ProgressKind::Update)) return;
    RebaseUpdateDownload(event.size);
    NotifyListener();
  });
}

void Tracker::OnSeededReadCompleted(SeededReadCompletedEvent event, const std::string&) {
  Apply([&]() REQUIRES(mutex_) {
    if (!IsKind(ProgressKind::Update)) return;
    // The stage counter restarts at 0 on a rebase and the plain count does not, so both are moved,
    // each against its own total.
    CappedAdd(state_->downloadStageDone, event.size, state_->downloadStageRemaining);
    CappedAdd(state_->downloadedBytes, event.size, state_->downloadTotalBytes);
    NotifyListener();
  });
}

void Tracker::OnExecuteFilePlan(ExecuteFilePlanEvent event, const std::string&) {
  Apply([&]() REQUIRES(mutex_) {
    if (!IsKind(ProgressKind::Update)) return;
    // Only the low byte is kept, so a value of 258 is recorded as 2.
    state_->stage = static_cast<uint8_t>(event.stage & 0xFF);
    NotifyListener();
  });
}

void Tracker::OnChunkFound(ChunkFoundEvent event, const std::string&) {
  Apply([&]() REQUIRES(mutex_) {
    if (!IsKind(ProgressKind::Rechunk)) return;
    state_->chunkedBytes += event.size;
    NotifyListener();
  });
}

// Files do not enter the percentage; the report carries the new file count.
void Tracker::OnFileChunkingCompleted(FileChunkingCompletedEvent, const std::string&) {
  Apply([&]() REQUIRES(mutex_) {
    if (!IsKind(ProgressKind::Rechunk)) return;
    state_->chunkedFiles += 1;
    NotifyListener();
  });
}

void Tracker::OnFileDownloadLengthReceived(FileDownloadLengthReceivedEvent event,
                                           const std::string&) {
  Apply([&]() REQUIRES(mutex_) {
    if (!IsKind(ProgressKind::FileDownload) || event.size == 0 || event.url != tracked_url_) {
      return;
    }
    // For a known id, n is chosen so that the remainder becomes the new size when this request
    // alone fills the stage. With 40 of 100 received and a new length of 120, n is 60 and the
    // remainder 100 + 60 - 40 = 120. A new length of 50 makes n wrap to minus 10, and the unsigned
    // sums still come out at 50.
    auto [it, inserted] = requests_.try_emplace(event.id, RequestRecord{event.size, 0});
    if (inserted) {
      state_->fileTotalBytes = event.size;
      state_->fileStageRemaining = event.size;
    } else {
      // The same request again, as after a retry.
      RebaseFileDownload(event.size - it->second.size + it->second.receivedBytes);
      // Replaced only after n was worked out from the old record. Received starts at 0 again, so
      // the new attempt's totals count from its first byte.
      it->second = RequestRecord{event.size, 0};
    }
    NotifyListener();
  });
}

void Tracker::OnFileDownloadDataReceived(FileDownloadDataReceivedEvent event, const std::string&) {
  Apply([&]() REQUIRES(mutex_) {
    if (!IsKind(ProgressKind::FileDownload) || event.url != tracked_url_) return;
    uint64_t delta = 0;
    if (!Advance(event.id, event.writtenBytes, delta)) return;
    CappedAdd(state_->fileStageDone, delta, state_->fileStageRemaining);
    CappedAdd(state_->fileDownloadedBytes, delta, state_->fileTotalBytes);
    NotifyListener();
  });
}

// No counter moves, so nothing is reported. Should the id turn up again later, it counts as a new
// request and not as a repeat.
void Tracker::OnFileDownloadCompleted(FileDownloadCompletedEvent event, const std::string&) {
  Apply([&]() REQUIRES(mutex_) {
    if (!IsKind(ProgressKind::FileDownload)) return;
    requests_.erase(event.id);
  });
}

// The URL decides the owner: ranges of the followed URL count only during a file download, other
// ranges only during an update. A first start changes no total, since its bytes belong to what was
// already planned.
void Tracker::OnRangeRequestStarted(RangeRequestStartedEvent event, const std::string&) {
  Apply([&]() REQUIRES(mutex_) {
    const bool tracked = event.url == tracked_url_;
    if (!(tracked ? IsKind(ProgressKind::FileDownload) : IsKind(ProgressKind::Update))) return;
    auto [it, inserted] = requests_.try_emplace(event.id, RequestRecord{event.size, 0});
    // A request of 30 bytes with 20 received, issued again for the missing 10, gives n = 10 - 30 +
    // 20 = 0, so the total stays. Issued again in full, it gives n = 20, the bytes fetched twice.
    if (!inserted) {
      // Issued again: what the new attempt adds beyond the plan extends the stage.
      const uint64_t n = event.size - it->second.size + it->second.receivedBytes;
      if (tracked) {
        RebaseFileDownload(n);
      } else {
        RebaseUpdateDownload(n);
      }
      it->second = RequestRecord{event.size, 0};
    }
    NotifyListener();
  });
}

void Tracker::OnRangeRequestDataReceived(RangeRequestDataReceivedEvent event,
                                         const std::string&) {
  Apply([&]() REQUIRES(mutex_) {
    const bool tracked = event.url == tracked_url_;
    if (!(tracked ? IsKind(ProgressKind::FileDownload) : IsKind(ProgressKind::Update))) return;
    uint64_t delta = 0;
    if (!Advance(event.id, event.writtenBytes, delta)) return;
    ProgressState& s = *state_;
    if (tracked) {
      CappedAdd(s.fileStageDone, delta, s.fileStageRemaining);
      CappedAdd(s.fileDownloadedBytes, delta, s.fileTotalBytes);
    } else {
      CappedAdd(s.downloadStageDone, delta, s.downloadStageRemaining);
      CappedAdd(s.downloadedBytes, delta, s.downloadTotalBytes);
    }
    NotifyListener();
  });
}

// The event has an id but no URL, so either download kind is accepted. Erasing an id that is not
// in the map does nothing.
void Tracker::OnRangeRequestCompleted(RangeRequestCompletedEvent event, const std::string&) {
  Apply([&]() REQUIRES(mutex_) {
    if (!IsKind(ProgressKind::FileDownload) && !IsKind(ProgressKind::Update)) return;
    requests_.erase(event.id);
  });
}

}  // namespace Vell::PatchProgress
