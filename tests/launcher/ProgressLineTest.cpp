// The progress lines of runs that cannot redraw a bar: which states get one, and what
// one says.
#include "launcher/ProgressLine.h"

#include <gtest/gtest.h>

#include <chrono>

namespace Vell::Launcher {
namespace {

using PatchProgress::ProgressKind;
using PatchProgress::ProgressState;

ProgressState State(ProgressKind kind, double percent) {
  ProgressState state;
  state.kind = kind;
  state.percent = percent;
  return state;
}

// A line for the first state of each phase and its end; otherwise for each new tenth of
// the way, or after 15 s without a line once what a line says has moved (the bytes
// alone, on a run so large that a tenth of a percent takes longer), but never two
// within 2 s.
TEST(ProgressLinePaceTest, LinesComeOnEachTenthOrAfterAQuietWhileButNeverTwoClose) {
  const auto start = ProgressLinePace::Clock::time_point() + std::chrono::hours(1);
  constexpr uint64_t kMiB = 1 << 20;
  const struct {
    ProgressKind kind;
    double percent;
    uint64_t fetched;  // MiB of 100 GiB
    double second;
    bool due;
  } states[] = {
      {ProgressKind::Update, 0.5, 1, 0, true},       // the phase's first
      {ProgressKind::Update, 3, 2, 1, false},        // the same tenth
      {ProgressKind::Update, 12, 3, 1.5, false},     // a new tenth, too soon after the last line
      {ProgressKind::Update, 13, 4, 2.5, true},      // a new tenth
      {ProgressKind::Update, 14, 5, 10, false},      // the same tenth, not quiet for long enough
      {ProgressKind::Update, 15, 6, 18, true},       // 15 s without a line
      {ProgressKind::Update, 15.01, 7, 34, true},    // 16 s more: the bytes moved, the percentage did not
      {ProgressKind::Update, 15.01, 7, 60, false},   // nothing moved
      {ProgressKind::Update, 100, 8, 60.5, true},    // the end, however soon
      {ProgressKind::Update, 100, 9, 80, false},     // the end said already
      {ProgressKind::Rechunk, 0, 0, 80.1, true},     // a new phase
      {ProgressKind::None, 50, 0, 100, false},       // no phase
  };
  ProgressLinePace pace;
  for (const auto& s : states) {
    SCOPED_TRACE(testing::Message() << s.percent << "% at " << s.second << " s");
    ProgressState state = State(s.kind, s.percent);
    state.downloadedBytes = s.fetched * kMiB;
    state.downloadTotalBytes = 100 * 1024 * kMiB;
    const auto now = start + std::chrono::milliseconds(static_cast<int64_t>(s.second * 1000));
    EXPECT_EQ(pace.Due(state, now), s.due);
  }
}

TEST(ProgressLineTextTest, SaysThePhaseThePercentageAndTheBytes) {
  ProgressState fetching = State(ProgressKind::Update, 42.04);
  fetching.downloadedBytes = 97727693;
  fetching.downloadTotalBytes = 244318208;
  fetching.writtenDone = 10;
  fetching.writtenTotal = 20;
  ProgressState writing = State(ProgressKind::Update, 50);
  writing.writtenDone = 1536;
  writing.writtenTotal = 3072;
  ProgressState manifest = State(ProgressKind::FileDownload, 100);
  manifest.fileDownloadedBytes = manifest.fileTotalBytes = 512;
  const struct {
    ProgressState state;
    const char* text;
  } cases[] = {
      {fetching, "update 42.0%, 93.2 MiB of 233.0 MiB fetched"},
      {writing, "update 50.0%, 1.5 KiB of 3.0 KiB written"},
      {manifest, "manifest 100.0%, 512 B of 512 B fetched"},
      {State(ProgressKind::Rechunk, 7), "rechunk 7.0%"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProgressLineText(c.state), c.text);
}

}  // namespace
}  // namespace Vell::Launcher
