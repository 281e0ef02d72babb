// A patch run's progress as text, for the patch command's display and for the launcher's
// installs and updates that nobody watches: the phase ("manifest", "update", "rechunk"),
// its percentage and the bytes it has worked through ("93.2 MiB of 233.0 MiB fetched").
//
// Where lines cannot be redrawn in place, ProgressLinePace picks the states worth a line
// of their own: the first of each phase and its end (100 %), and otherwise one on each
// tenth of the way, or after kQuietLine without one when what a line says (the
// percentage, the bytes) has moved since the last, but never two within kShortestGap.
// The run reports as it moves (the downloads while their data comes,
// patching/download/DownloaderThread.h), so a run that moves gets a line at least every
// kQuietLine; one that does not move gets none.
// ProgressLines writes those lines to the standard error, for a run nobody watches.
//
// Thread-safety: ProgressLinePace is one caller's. ProgressLines may be enabled from any
// thread while a run reports to it; its reports come one at a time (the run's progress
// listener), and a line is written outside its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"
#include "patching/progress/ProgressTracker.h"

namespace Vell::Launcher {

// Bytes as "512 B", "1.5 KiB", "93.2 MiB" or "1.50 GiB".
std::string ByteCountText(uint64_t bytes);

// The phase a state shows, or null for a state that shows none.
const char* ProgressPhase(const PatchProgress::ProgressState& state);

// The state's percentage in tenths of a percent, 0 to 1000.
int ProgressTenths(const PatchProgress::ProgressState& state);

// The bytes the state's phase has worked through of those it works through: the
// manifest's, the release's bytes fetched (written, for an update that fetches nothing),
// the bytes a rechunk read. Empty when the phase counts none.
std::string ProgressBytes(const PatchProgress::ProgressState& state);

// "update 42.0%, 93.2 MiB of 233.0 MiB fetched" (without the bytes when there are none).
std::string ProgressLineText(const PatchProgress::ProgressState& state);

class ProgressLinePace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kShortestGap{2};
  static constexpr std::chrono::seconds kQuietLine{15};

  // Whether `state`, reported at `now`, gets a line; a state that does counts as shown.
  bool Due(const PatchProgress::ProgressState& state, Clock::time_point now);

 private:
  const char* phase_ = nullptr;
  int tenths_ = 0;
  std::string text_;  // what the last line said
  Clock::time_point shown_;
};

class ProgressLines {
 public:
  ProgressLines() = default;
  ProgressLines(const ProgressLines&) = delete;
  ProgressLines& operator=(const ProgressLines&) = delete;

  // From now on, the paced states are written as "VellClientServices: <heading>:
  // <line>"; before, reports only pass.
  void Enable(const std::string& heading) EXCLUDES(mutex_);
  void Report(const PatchProgress::ProgressState& state) EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  std::string heading_ GUARDED_BY(mutex_);
  bool enabled_ GUARDED_BY(mutex_) = false;
  ProgressLinePace pace_ GUARDED_BY(mutex_);
};

}  // namespace Vell::Launcher
