// Tracker: turns the progress events of one patch run into one steadily rising
// percentage.
//
// The run builds one tracker over its event registry, tells it what is under way (a
// single file download, an update, a rechunk pass) with the totals it planned, and the
// tracker's handlers move counters as events arrive. An update is three stages measured
// in bytes (chunks reused, bytes written, bytes downloaded), each with a share of the bar
// proportional to its total times a per-byte cost. Counters are capped at their totals,
// so no stage exceeds its share; when more bytes are announced than were planned (a
// retried chunk, a range issued again, a changed file length) the download stage is
// rebased: the fraction reached so far is frozen and the rest of the stage is spread over
// the new remainder, so the percentage never goes back.
//
// After every change the listener receives the whole ProgressState, on the thread that
// caused the change, before that thread's call into the tracker returns, and never
// with the tracker's mutex held: the listener may call the tracker, or wait for a thread
// that does. Calls come one at a time and in the order of the changes; a change made
// while another thread is in the listener is handed over by that thread when its call
// returns. Should the listener fall kMostUndelivered states behind, later states of the
// same operation take the place of the newest waiting one. Events that do not fit the
// current operation are ignored without a call.
//
// Thread-safety: every public operation may be called from any thread; one mutex
// serialises their changes. The tracker owns the registry; the logger the registry
// handed out must not be used once the tracker is gone. A tracker cannot be copied or
// moved, since the registry's handlers point at it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/Mutex.h"
#include "patching/progress/EventRegistry.h"
#include "patching/progress/ProgressEvents.h"

namespace Vell::PatchProgress {

enum class ProgressKind : int32_t {
  None = 0,
  FileDownload = 1,
  Update = 2,
  Rechunk = 3,
};

// What the listener receives. Counters are bytes (files for the two file counters).
// The plain counts (fileDownloadedBytes / fileTotalBytes, downloadedBytes /
// downloadTotalBytes) are for display; the Stage counters are the rebased ones the
// percentage uses: StageDone counts bytes since the last rebase, StageRemaining the bytes
// still to come at that rebase, and StageBase the fraction frozen by it.
struct ProgressState {
  ProgressKind kind = ProgressKind::None;

  uint64_t fileDownloadedBytes = 0;
  uint64_t fileTotalBytes = 0;
  uint64_t fileStageDone = 0;
  uint64_t fileStageRemaining = 0;
  double fileStageBase = 0;

  uint64_t existingDone = 0;
  uint64_t existingTotal = 0;
  uint64_t writtenDone = 0;
  uint64_t writtenTotal = 0;
  uint64_t downloadedBytes = 0;
  uint64_t downloadTotalBytes = 0;
  uint64_t downloadStageDone = 0;
  uint64_t downloadStageRemaining = 0;
  double downloadStageBase = 0;
  uint8_t stage = 0;  // recorded from the executor, not interpreted here
  double existingWeight = 0;  // percent shares of the bar
  double writtenWeight = 0;
  double downloadWeight = 0;

  uint64_t chunkedBytes = 0;
  uint64_t rechunkTotalBytes = 0;
  uint64_t chunkedFiles = 0;
  uint64_t rechunkTotalFiles = 0;

  double percent = 0;
};

using ProgressListener = std::function<void(const ProgressState& state)>;

class Tracker {
 public:
  // Per-byte costs of the existing-chunks, writing and download stages.
  using CostWeights = std::array<double, 3>;

  // Registers the handlers of every progress event on `registry`.
  Tracker(const CostWeights& cost_weights, std::unique_ptr<EventRegistry> registry,
          ProgressListener listener);
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Each Begin replaces the state as a whole and forgets the requests of the operation
  // before, so a request id used again counts afresh; only the followed file download's
  // URL is kept (an update does not take that URL's ranges as its own). Update and
  // rechunk report at once; a file download reports from its first event.
  void BeginUpdate(uint64_t existing_total, uint64_t written_total, uint64_t download_total);
  void BeginRechunk(uint64_t total_bytes, uint64_t total_files);
  void BeginFileDownload(const std::string& url);
  // The run's work is done: the operation under way reports 100 % once more, whatever its
  // counters reached (a stage that an estimate or a count left short), unless its last
  // report said 100 already; later events change nothing until the next Begin.
  void Complete();

  // The handlers; the registry calls them, the message is not used.
  void OnFileDownloadLengthReceived(FileDownloadLengthReceivedEvent event, const std::string&);
  void OnFileDownloadDataReceived(FileDownloadDataReceivedEvent event, const std::string&);
  void OnFileDownloadCompleted(FileDownloadCompletedEvent event, const std::string&);
  void OnSizeEvent(BundleWrittenEvent event, const std::string&);
  void OnSizeEvent(SliceWrittenEvent event, const std::string&);
  void OnChunkDownloadRetried(ChunkDownloadRetriedEvent event, const std::string&);
  void OnExecuteFilePlan(ExecuteFilePlanEvent event, const std::string&);
  void OnExistingChunks(ExistingChunksEvent event, const std::string&);
  void OnRangeRequestStarted(RangeRequestStartedEvent event, const std::string&);
  void OnRangeRequestDataReceived(RangeRequestDataReceivedEvent event, const std::string&);
  void OnRangeRequestCompleted(RangeRequestCompletedEvent event, const std::string&);
  void OnSeededReadCompleted(SeededReadCompletedEvent event, const std::string&);
  void OnChunkFound(ChunkFoundEvent event, const std::string&);
  void OnFileChunkingCompleted(FileChunkingCompletedEvent event, const std::string&);

 private:
  struct RequestRecord {
    uint64_t size = 0;           // bytes announced for the request
    uint64_t receivedBytes = 0;  // highest "writtenBytes" seen, never above size
  };

  // States waiting for the listener beyond which one operation's states are merged.
  static constexpr size_t kMostUndelivered = 1024;

  template <typename Event>
  void Bind(const char* name, void (Tracker::*handler)(Event, const std::string&));

  // Runs `change` with mutex_ held, then hands what it reported to the listener.
  template <typename Change>
  void Apply(Change&& change) {
    {
      MutexLock guard(mutex_);
      change();
    }
    DeliverUndelivered();
  }
  // Calls the listener with the waiting states, without mutex_ held, unless another
  // thread is doing so already.
  void DeliverUndelivered();

  // All of the following run with mutex_ held.
  // Replaces the state with a fresh one of `kind` and forgets the requests.
  ProgressState& StartState(ProgressKind kind) REQUIRES(mutex_);
  double GetProgressPercent() const REQUIRES(mutex_);
  // Queues a copy of the state, with its percentage, for the listener.
  void NotifyListener() REQUIRES(mutex_);
  void RebaseFileDownload(uint64_t n) REQUIRES(mutex_);
  void RebaseUpdateDownload(uint64_t n) REQUIRES(mutex_);
  void AddSizeWritten(uint64_t size) REQUIRES(mutex_);
  bool IsKind(ProgressKind kind) const REQUIRES(mutex_) { return state_ && state_->kind == kind; }
  // The requests entry that new "writtenBytes" move forward, or null when they bring
  // nothing new; returns the bytes gained in `delta`.
  RequestRecord* Advance(uint64_t id, uint64_t written_bytes, uint64_t& delta) REQUIRES(mutex_);

  const CostWeights cost_weights_;
  const ProgressListener listener_;
  std::unique_ptr<EventRegistry> registry_;

  mutable Mutex mutex_;
  std::string tracked_url_ GUARDED_BY(mutex_);
  std::map<uint64_t, RequestRecord> requests_ GUARDED_BY(mutex_);
  std::unique_ptr<ProgressState> state_ GUARDED_BY(mutex_);
  uint64_t operation_ GUARDED_BY(mutex_) = 0;  // counts the Begin operations
  bool completed_ GUARDED_BY(mutex_) = false;  // Complete was called since the last Begin
  std::deque<ProgressState> undelivered_ GUARDED_BY(mutex_);
  uint64_t undelivered_operation_ GUARDED_BY(mutex_) = 0;  // the operation of undelivered_.back()
  bool delivering_ GUARDED_BY(mutex_) = false;  // a thread is handing undelivered_ to the listener
};

// A callback that starts an operation on `tracker` with the totals it is called with, as
// the planning flows take it: WrapProgressCallback(tracker, &Tracker::BeginUpdate).
template <typename... Totals>
std::function<void(Totals...)> WrapProgressCallback(Tracker& tracker,
                                                    void (Tracker::*operation)(Totals...)) {
  return [&tracker, operation](Totals... totals) { (tracker.*operation)(totals...); };
}

}  // namespace Vell::PatchProgress
