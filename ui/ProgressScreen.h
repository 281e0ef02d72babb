// ProgressScreen: the screen of a running install, update, repair or uninstall: a
// heading naming the activity, the amounts done and in total, the remaining time, and a
// four-pixel bar along the bottom edge.
//
// A worker configures the screen, makes it current and reports progress from its own
// thread; SetProgress turns each report into texts and a bar length under the screen's
// own lock, throttled to one visible change per 100 ms (the report that fills the bar
// always shows), and the UI thread draws them.
// When the operation has ended the worker sets `completing`, and every pass of the pump
// then runs the bar to its full length in about a second. Leaving the screen clears the
// amounts and cancels the operation's token; quitting the window on it also stores the
// exit result.
//
// PatchProgressListener feeds the screen from a patch run's progress tracker: it maps
// the run's phases onto one bar (the manifest 0 to 5 percent, a repair 5 to 20, the
// update up to 100) and keeps the remaining-time estimate, which falls freely but rises
// at most once in five seconds. Its screen may come later than the run (a worker that
// starts before the window is made): until then the reports are only mapped, and the
// screen it gets is shown the last of them at once.
//
// Thread-safety: Configure and SetProgress on any thread; Init, Draw, Update, Finalize
// and Quit on the UI thread. The screen's own lock guards the texts and the bar's
// rectangle; the fill, the percentage and the flags are atomic. A listener is used by
// the tracker's reporting thread (which the tracker serialises) and stopped by the
// worker after the run has returned; its screen may be set and read on any thread, under
// a lock of its own that is never held while the screen is called.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/CancellationToken.h"
#include "base/Mutex.h"
#include "patching/progress/ProgressTracker.h"
#include "ui/Color.h"
#include "ui/NativeScreen.h"

namespace Vell {

class ProgressScreen : public NativeScreen {
 public:
  // Operation modes: 0 and 1 installs (the window gets a minimize control only), 2 an
  // update, 3 an uninstall.
  enum Mode : uint32_t { kInstall = 0, kUpgradeInstall = 1, kUpdate = 2, kUninstall = 3 };

  struct Settings {
    uint32_t mode = kUpdate;
    // Cancelled when the screen is left or quit; may be empty.
    std::shared_ptr<CancellationToken> cancelToken;
    // The heading's locale key for the transfer: "progress.installing" and so on.
    std::string titleKey;
  };

  struct ProgressInfo {
    float percent = 0;       // overall, 0 to 100
    float etaSeconds = -1;   // negative: no estimate; read in the "Update" phase only
    uint64_t bytesDone = 0;
    uint64_t bytesTotal = 0;  // 0: no total
    std::string phase;        // "Manifest", "Update", "Repair", "Uninstall" or empty
  };

  struct Texts {
    std::string header, doneText, totalText, etaText;
  };

  // The system time in 100-nanosecond units, which the throttle compares.
  using Clock = std::function<uint64_t()>;

  ProgressScreen();

  // Stores the settings, picks the window controls for the next preparation and sets
  // the heading to the localized title.
  void Configure(const Settings& settings);
  void SetProgress(const ProgressInfo& info);

  MaybeType<Failure, void> Init(NativeBitmap* surface) override;
  void Draw(NativeBitmap* surface) override;
  // Grows the bar by a sixtieth of its width (at least a pixel) while completing.
  void Update() override;
  // Clears the amounts and the fill, and cancels the token.
  void Finalize() override;
  // Finalizes, then runs the quit action (NativeScreen::SetQuitAction).
  void Quit() override;

  void SetCompleting(bool completing) { completing_.store(completing); }
  bool IsCompleting() const { return completing_.load(); }
  // Whether the done part of the bar has reached the bar's full width.
  bool IsBarFull() const;
  int32_t GetFillWidth() const { return fillWidth_.load(); }
  // The last overall percentage reported.
  double GetPercent() const { return percent_.load(); }
  uint32_t GetMode() const { return mode_.load(); }
  Rect GetBar() const;
  Texts GetTexts() const;
  Color GetFillColor() const { return fillColor_; }
  Color GetTrackColor() const { return trackColor_; }
  void SetClock(Clock clock) { clock_ = std::move(clock); }

  // The remaining-time text of an estimate in seconds: minutes and seconds below an
  // hour, hours and minutes below a day ("progress.eta"), "progress.eta_long" beyond.
  static std::string FormatEta(float seconds);

 private:
  mutable Mutex lock_;
  std::string header_ GUARDED_BY(lock_);
  std::string doneText_ GUARDED_BY(lock_);
  std::string totalText_ GUARDED_BY(lock_);
  std::string etaText_ GUARDED_BY(lock_);
  std::string titleKey_ GUARDED_BY(lock_);
  Rect bar_ GUARDED_BY(lock_);
  Color fillColor_ = kDefaultColor, trackColor_ = kDefaultColor;  // UI thread
  std::atomic<int32_t> barWidth_{0};
  std::atomic<int32_t> fillWidth_{0};
  std::atomic<double> percent_{0.0};
  std::atomic<uint32_t> mode_{kUpdate};
  std::shared_ptr<CancellationToken> cancelToken_ GUARDED_BY(lock_);
  std::atomic<uint64_t> lastUpdate_{0};
  std::atomic<bool> completing_{false};
  Clock clock_;
};

class PatchProgressListener {
 public:
  // Steady-clock nanoseconds, for the remaining-time estimate.
  using Clock = std::function<uint64_t()>;

  // `screen`: the progress screen it feeds (the screen set's), which outlives its use;
  // null: none (yet), the states are only remembered.
  explicit PatchProgressListener(ProgressScreen* screen = nullptr);

  // Maps the patch run's state onto the bar and hands it to the screen, if there is one.
  void ReportPatchProgressToScreen(const PatchProgress::ProgressState& state);
  // Later states are ignored; the worker calls this when its patch run has returned.
  void Stop() { stopped_.store(true); }
  bool IsStopped() const { return stopped_.load(); }
  // Back to a fresh listener (not stopped, no estimate), for a new run.
  void Reset();

  float GetEta() const { return eta_; }
  const PatchProgress::ProgressState& GetLastState() const { return lastState_; }
  void SetClock(Clock clock) { clock_ = std::move(clock); }
  // Feeds `screen` from now on (null: none), handing it the last report's progress.
  void SetScreen(ProgressScreen* screen) EXCLUDES(screenMutex_);
  ProgressScreen* GetScreen() const EXCLUDES(screenMutex_);

 private:
  mutable Mutex screenMutex_;
  ProgressScreen* screen_ GUARDED_BY(screenMutex_);
  // What the last report showed, for a screen that comes later.
  std::optional<ProgressScreen::ProgressInfo> shown_ GUARDED_BY(screenMutex_);
  PatchProgress::ProgressState lastState_;
  uint64_t updateStart_ = 0;
  uint64_t lastEstimate_ = 0;
  float eta_ = -1.0f;
  std::atomic<bool> stopped_{false};
  bool repairSeen_ = false;
  bool updateStarted_ = false;
  Clock clock_;
};

// The install worker's test after its patch run: the listener is stopped and either it
// feeds no screen or the screen's progress bar is full.
bool IsProgressBarComplete(const PatchProgressListener& listener);

// Waits until IsProgressBarComplete holds, the window is asked to quit, or `limit` has
// passed; true when the bar was complete. It checks every 10 ms: after a patch the bar
// is mostly full and its last step takes a frame or two, which a coarser check would
// only add to the install's time.
bool WaitForProgressBar(const PatchProgressListener& listener,
                        std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace Vell
