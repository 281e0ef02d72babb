/*
 * Turns a progress state into a line of text and decides which states deserve one. Phase, tenths
 * and bytes are each derived from the state alone and joined into the line, which the pace
 * compares with the last one it accepted. A report consults the pace and builds its line under one
 * lock, then writes after releasing it.
 */
#include "launcher/ProgressLine.h"

#include <algorithm>
#include <cstdio>

namespace Vell::Launcher {

using PatchProgress::ProgressKind;
using PatchProgress::ProgressState;

std::string ByteCountText(uint64_t bytes) {
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < (1ull << 20)) {
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
  } else if (bytes < (1ull << 30)) {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
  } else {
    std::snprintf(text, sizeof text, "%.2f GiB", static_cast<double>(bytes) / 1073741824.0);
  }
  return text;
}

const char* ProgressPhase(const ProgressState& state) {
  switch (state.kind) {
    case ProgressKind::FileDownload: return "manifest";
    case ProgressKind::Update: return "update";
    case ProgressKind::Rechunk: return "rechunk";
    default: return nullptr;
  }
}

// Truncates rather than rounds, so 99.99 gives 999 and prints as 99.9%; 1000, which the pace takes
// as the end, needs a full 100.
int ProgressTenths(const ProgressState& state) {
  return std::clamp(static_cast<int>(state.percent * 10.0), 0, 1000);
}

std::string ProgressBytes(const ProgressState& state) {
  const auto Of = [](uint64_t done, uint64_t total, const char* what) {
    return ByteCountText(done) + " of " + ByteCountText(total) + " " + what;
  };
  switch (state.kind) {
    case ProgressKind::FileDownload:
      if (state.fileTotalBytes != 0) return Of(state.fileDownloadedBytes, state.fileTotalBytes, "fetched");
      break;
    case ProgressKind::Update:
      // Fetched bytes win while there is a download total; written bytes stand in only when that
      // total is zero.
      if (state.downloadTotalBytes != 0) return Of(state.downloadedBytes, state.downloadTotalBytes, "fetched");
      if (state.writtenTotal != 0) return Of(state.writtenDone, state.writtenTotal, "written");
      break;
    case ProgressKind::Rechunk:
      if (state.rechunkTotalBytes != 0) return Of(state.chunkedBytes, state.rechunkTotalBytes, "read");
      break;
    default:
      break;
  }
  return {};
}

std::string ProgressLineText(const ProgressState& state) {
  const char* phase = ProgressPhase(state);
  char text[64];
  std::snprintf(text, sizeof text, "%s %.1f%%", phase != nullptr ? phase : "", ProgressTenths(state) / 10.0);
  const std::string bytes = ProgressBytes(state);
  return bytes.empty() ? std::string(text) : std::string(text) + ", " + bytes;
}

bool ProgressLinePace::Due(const ProgressState& state, Clock::time_point now) {
  const char* phase = ProgressPhase(state);
  if (phase == nullptr) return false;
  const int tenths = ProgressTenths(state);
  std::string text = ProgressLineText(state);
  // Compares pointers, not text, relying on ProgressPhase to return the same literal for a kind. A
  // changed phase skips the pacing below, so its first state is due even within kShortestGap.
  if (phase == phase_) {
    const bool end = tenths == 1000;
    // Nothing moved that a line shows, or the end said already.
    if (text == text_ || (end && tenths_ == 1000)) return false;
    const auto since = now - shown_;
    // Integer division makes steps of ten percent: 399 to 400 goes from 3 to 4 and counts, 400 to
    // 499 does not.
    const bool newTenth = tenths / 100 != tenths_ / 100;
    // A quiet line needs only the bytes to have moved: on a large run a tenth of a
    // percent can take longer than kQuietLine.
    if (!end && (since < kShortestGap || (!newTenth && since < kQuietLine))) return false;
  }
  phase_ = phase;
  tenths_ = tenths;
  text_ = std::move(text);
  shown_ = now;
  return true;
}

void ProgressLines::Enable(const std::string& heading) {
  MutexLock hold(mutex_);
  heading_ = heading;
  enabled_ = true;
}

void ProgressLines::Report(const ProgressState& state) {
  std::string line;
  {
    MutexLock hold(mutex_);
    // Testing enabled_ first leaves the pace untouched until Enable, so no state counts as shown
    // without having been written.
    if (!enabled_ || !pace_.Due(state, ProgressLinePace::Clock::now())) return;
    line = "VellClientServices: " + heading_ + ": " + ProgressLineText(state);
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace Vell::Launcher
