/*
 * Shows the progress of a running job as a bar with texts. PatchProgressListener maps each patch
 * state to an overall percentage, a phase and a time estimate, and hands them to its current
 * ProgressScreen, which turns them into a fill width and strings. Reports and drawing share the
 * fill through atomics and the strings under lock_. Init must have set the bar's width before a
 * report can move the bar. WaitForProgressBar lets a caller hold on until the bar has filled, the
 * user interface quits or time runs out.
 */
#include "ui/ProgressScreen.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "base/StringPrintf.h"
#include "logging/Log.h"
#include "ui/Localization.h"
#include "ui/NativeFont.h"
#include "ui/NativeScreenManager.h"
#include "ui/NativeText.h"
#include "ui/ScreenSupport.h"
#include "ui/SplashScreen.h"

namespace Vell {

namespace {

constexpr uint64_t kThrottle = 1'000'000;  // 100 ms in 100-nanosecond units
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kTwoGiB = uint64_t{2} << 30;

// Steady time keeps differences from going negative. The listener counts in nanoseconds, while the
// screen's clock_ counts in units of 100 nanoseconds.
uint64_t SteadyNanoseconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

ProgressScreen::ProgressScreen()
    : NativeScreen("screen_install", "ProgressScreen", 0, kCloseAndMinimize), clock_(&SplashScreen::SystemTime) {}

void ProgressScreen::Configure(const Settings& settings) {
  MutexLock hold(lock_);
  mode_.store(settings.mode);
  cancelToken_ = settings.cancelToken;
  titleKey_ = settings.titleKey;
  SetAppControlsMode(settings.mode == kInstall || settings.mode == kUpgradeInstall ? kMinimizeOnly
                                                                                    : kCloseAndMinimize);
  header_ = Localization::GetText(settings.titleKey);
}

// Negative input counts as 0. A day or more returns early, which also keeps the cast within range.
// The one pattern takes either hours and minutes or minutes and seconds: 3725 gives 1 and 2, 125
// gives 2 and 5.
std::string ProgressScreen::FormatEta(float seconds) {
  const double whole = std::floor(std::max(0.0f, seconds));
  if (whole >= 86400.0) return Localization::GetText("progress.eta_long");
  const auto total = static_cast<uint32_t>(whole);
  const std::string pattern = Localization::GetText("progress.eta");
  if (total >= 3600) return StringPrintf(pattern.c_str(), total / 3600, total / 60 % 60);
  return StringPrintf(pattern.c_str(), total / 60, total % 60);
}

void ProgressScreen::SetProgress(const ProgressInfo& info) {
  // The percentage and the estimate are stored ahead of the throttle, so a report dropped below
  // still refreshes them for the next drawing. A negative estimate leaves the old text.
  percent_.store(info.percent);
  const auto newFill =
      static_cast<int32_t>(static_cast<float>(barWidth_.load()) * info.percent * 0.01f);
  const bool update = info.phase == "Update";
  if (update && info.etaSeconds >= 0) {
    std::string eta = FormatEta(info.etaSeconds);
    MutexLock hold(lock_);
    etaText_ = std::move(eta);
  }
  const uint64_t now = clock_();
  // The report that fills the bar always shows: a worker that has ended waits for a full
  // bar, which would otherwise have to grow from an older report.
  const bool fills = barWidth_.load() > 0 && newFill >= barWidth_.load();
  // Should the clock step back, the unsigned difference wraps to a huge value and the report
  // passes instead of being held up.
  if (!fills && now - lastUpdate_.load() <= kThrottle) return;
  lastUpdate_.store(now);
  fillWidth_.store(newFill);

  // An Update report without a total matches neither branch, so header and amounts stay as they
  // are while the bar still moves.
  if (update && info.bytesTotal != 0) {
    MutexLock hold(lock_);
    if (info.bytesTotal <= info.bytesDone) {
      header_ = Localization::GetText("progress.copying_files");
      doneText_.clear();
      totalText_.clear();
    } else {
      header_ = Localization::GetText(titleKey_);
      if (info.bytesTotal <= kMiB) {
        doneText_ = StringPrintf("%d", info.bytesDone / 1024);
        totalText_ = StringPrintf("/ %d KB", info.bytesTotal / 1024);
      } else {
        // The total picks the unit for both numbers, so they can be compared: 512 MiB of 3 GiB
        // reads "0.5" and "/ 3.0 GB".
        const float unit = info.bytesTotal <= kTwoGiB ? 1.0f / static_cast<float>(kMiB)
                                                      : 1.0f / static_cast<float>(uint64_t{1} << 30);
        const char* name = info.bytesTotal <= kTwoGiB ? "MB" : "GB";
        doneText_ = StringPrintf("%.1f", static_cast<double>(static_cast<float>(info.bytesDone) * unit));
        totalText_ = StringPrintf("/ %.1f %s", static_cast<double>(static_cast<float>(info.bytesTotal) * unit), name);
      }
    }
  } else if (info.phase == "Uninstall" || info.phase == "Repair" || info.phase == "Manifest") {
    // Uninstall switches to cleaning up once the done count reaches the total, which also holds
    // when both are 0.
    const char* key = info.phase == "Repair"     ? "progress.repairing"
                      : info.phase == "Manifest" ? "progress.preparing"
                      : info.bytesTotal <= info.bytesDone ? "progress.cleaning_up"
                                                          : "progress.uninstalling";
    MutexLock hold(lock_);
    header_ = Localization::GetText(key);
    doneText_.clear();
    totalText_.clear();
  }
  SetRedraw();
}

MaybeType<Failure, void> ProgressScreen::Init(NativeBitmap* surface) {
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Progress screen initialized.");
  ScreenSupport::DrawInstallLogos(*surface);
  const auto shades = MakeShades(ScreenSupport::ThemeColor("primary"));
  fillColor_ = shades[0];
  trackColor_ = shades[3];
  const Rect bar{0, surface->Height() - 4, surface->Width(), surface->Height()};
  {
    MutexLock hold(lock_);
    bar_ = bar;
  }
  // While the width is 0 every report yields a fill of 0, and the test for a positive width in
  // SetProgress keeps that from passing as a full bar.
  barWidth_.store(bar.right - bar.left);
  percent_.store(0.0);
  surface->FillRoundedRect(bar, trackColor_, 0, 0);
  return Ok();
}

void ProgressScreen::Draw(NativeBitmap* surface) {
  MutexLock hold(lock_);
  // The track is painted over its whole length first, so a fill that has shrunk leaves no remains.
  surface->FillRoundedRect(bar_, trackColor_, 0, 0);
  surface->FillRoundedRect(Rect{bar_.left, bar_.top, bar_.left + fillWidth_.load(), bar_.bottom}, fillColor_, 0, 0);
  // Text is laid over existing pixels, so the old strings must be wiped before new ones are drawn.
  if (const NativeBitmap* backdrop = GetBackground()) surface->RestoreRect(*backdrop, Rect{0, 422, 392, 472});
  (void)NativeText::Draw(*surface, Point{16, 426}, kInstallAction, header_, fillColor_, NativeText::kAlignLeft,
                         NativeText::kAlignTop);
  int32_t x = 16;
  if (!doneText_.empty()) {
    auto drawn = NativeText::Draw(*surface, Point{x, 442}, kInstallAction, doneText_, fillColor_,
                                  NativeText::kAlignLeft, NativeText::kAlignTop);
    // The total follows directly after the drawn amount; if that drawing fails, it takes the
    // amount's place at 16.
    if (drawn.Succeeded()) x += drawn->right - drawn->left;
  }
  if (!totalText_.empty()) {
    (void)NativeText::Draw(*surface, Point{x, 442}, kInstallAction, totalText_, trackColor_, NativeText::kAlignLeft,
                           NativeText::kAlignTop);
  }
  if (!etaText_.empty()) {
    const Color colour = ScreenSupport::IsLightTheme() ? 0xFF333333u : 0xFFF9F9F9u;
    (void)NativeText::Draw(*surface, Point{376, 422}, kInstallEta, etaText_, colour, NativeText::kAlignRight,
                           NativeText::kAlignTop);
  }
}

// Once completing_ is set, each call widens the fill by a sixtieth of the bar without waiting for
// reports. A 400 pixel bar grows by 6 a call and fills from empty in 67. Below 60 pixels the
// division would give 0 and the bar would stand still, hence the step of 1.
void ProgressScreen::Update() {
  if (!completing_.load()) return;
  const int32_t width = barWidth_.load();
  const int32_t step = width >= 60 ? width / 60 : 1;
  fillWidth_.store(std::min(fillWidth_.load() + step, width));
  SetRedraw();
}

// Cancels the configured token on every finalise, not only on quitting. The token is copied under
// the lock but cancelled after its release, so code that Cancel runs may take lock_ itself.
void ProgressScreen::Finalize() {
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Progress screen finalized.");
  std::shared_ptr<CancellationToken> token;
  {
    MutexLock hold(lock_);
    doneText_.clear();
    totalText_.clear();
    etaText_.clear();
    token = cancelToken_;
  }
  fillWidth_.store(0);
  if (token) token->Cancel();
}

void ProgressScreen::Quit() {
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Progress screen quit.");
  Finalize();
  TellQuit();
}

// True for a bar of width 0, so a screen whose bar has no width does not hold up
// WaitForProgressBar.
bool ProgressScreen::IsBarFull() const { return fillWidth_.load() >= barWidth_.load(); }

Rect ProgressScreen::GetBar() const {
  MutexLock hold(lock_);
  return bar_;
}

ProgressScreen::Texts ProgressScreen::GetTexts() const {
  MutexLock hold(lock_);
  return Texts{header_, doneText_, totalText_, etaText_};
}

PatchProgressListener::PatchProgressListener(ProgressScreen* screen) : screen_(screen), clock_(&SteadyNanoseconds) {}

// Prepares for another run but keeps the screen. An eta_ of -1 means no estimate yet. Only shown_
// is changed under screenMutex_, so this must not overlap with a report.
void PatchProgressListener::Reset() {
  lastState_ = PatchProgress::ProgressState();
  updateStart_ = lastEstimate_ = 0;
  eta_ = -1.0f;
  stopped_.store(false);
  repairSeen_ = updateStarted_ = false;
  MutexLock hold(screenMutex_);
  shown_.reset();
}

// Each phase fills its own stretch of the bar: Manifest 0 to 5, Repair 5 to 20, Update the rest.
// Update starts at 20 if a repair was seen, so the bar does not fall back: at 50 percent it shows
// 60, or 52.5 without a repair. Other kinds use the whole range with an empty phase, which moves
// the bar and leaves the texts alone.
void PatchProgressListener::ReportPatchProgressToScreen(const PatchProgress::ProgressState& state) {
  lastState_ = state;
  if (state.kind == PatchProgress::ProgressKind::None || stopped_.load()) return;
  float low = 0, high = 100;
  const char* phase = "";
  switch (state.kind) {
    case PatchProgress::ProgressKind::FileDownload:
      high = 5;
      phase = "Manifest";
      break;
    case PatchProgress::ProgressKind::Update:
      // Timing starts with the first Update report, so earlier phases do not distort the estimate.
      if (!updateStarted_) {
        updateStarted_ = true;
        updateStart_ = lastEstimate_ = clock_();
      }
      low = repairSeen_ ? 20 : 5;
      phase = "Update";
      break;
    case PatchProgress::ProgressKind::Rechunk:
      low = 5;
      high = 20;
      repairSeen_ = true;
      phase = "Repair";
      break;
    default:
      break;
  }
  const auto p = static_cast<float>(state.percent);
  uint64_t bytesDone = 0, bytesTotal = 0;
  if (updateStarted_) {
    bytesDone = state.downloadedBytes;
    bytesTotal = state.downloadTotalBytes;
    const uint64_t now = clock_();
    const uint64_t sinceLast = (now - lastEstimate_) / 1'000'000;
    // Very small percentages are skipped because dividing by them gives wild estimates.
    if (sinceLast > 500 && p > 1.0f) {
      const auto elapsed = static_cast<float>((now - updateStart_) / 1'000'000);
      // The remaining share scales the time spent: 25 percent after 10000 ms gives 3 * 10000 *
      // 0.001, or 30 seconds.
      const float candidate = (100.0f - p) / p * elapsed * 0.001f;
      // An estimate that does not fall is held back until 5 seconds after the last accepted one,
      // so the shown time does not jump up and down. The first is always accepted, as eta_ is
      // still negative.
      const bool rising = eta_ >= 0 && candidate >= eta_;
      if (!rising || sinceLast > 5000) {
        lastEstimate_ = now;
        eta_ = candidate;
      }
    }
  }
  const ProgressScreen::ProgressInfo info{low + (high - low) * p * 0.01f, eta_, bytesDone, bytesTotal, phase};
  ProgressScreen* screen = nullptr;
  {
    // The pointer is copied under the mutex and used after its release, so screenMutex_ is never
    // held while SetProgress takes the screen's lock. The screen must stay alive until that call
    // returns.
    MutexLock hold(screenMutex_);
    shown_ = info;
    screen = screen_;
  }
  if (screen != nullptr) screen->SetProgress(info);
}

// Passes the last report on to the new screen, so that it need not wait for the next one. Null
// detaches the listener, and later reports are only remembered.
void PatchProgressListener::SetScreen(ProgressScreen* screen) {
  std::optional<ProgressScreen::ProgressInfo> shown;
  {
    MutexLock hold(screenMutex_);
    screen_ = screen;
    shown = shown_;
  }
  if (screen != nullptr && shown) screen->SetProgress(*shown);
}

ProgressScreen* PatchProgressListener::GetScreen() const {
  MutexLock hold(screenMutex_);
  return screen_;
}

bool IsProgressBarComplete(const PatchProgressListener& listener) {
  if (!listener.IsStopped()) return false;
  return listener.GetScreen() == nullptr || listener.GetScreen()->IsBarFull();
}

// Blocks and polls, checking at least once even with a limit of 0. The thread that runs the
// screen's Update must not wait here, since the fill could not grow meanwhile.
bool WaitForProgressBar(const PatchProgressListener& listener, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (IsProgressBarComplete(listener)) return true;
    NativeScreenManager* manager = NativeScreenManager::Get();
    // Finalize sets the fill back to 0, so after a quit the bar may never fill.
    if (manager != nullptr && manager->GetQuitReason().has_value()) return false;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // Sleeping no longer than the time left keeps the last poll from overrunning the deadline by a
    // full interval.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10)));
  }
}

}  // namespace Vell
