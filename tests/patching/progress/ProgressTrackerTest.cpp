#include "patching/progress/ProgressTracker.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/logging/WithinOrAbort.h"
#include "tests/support/RecordingPatchSink.h"

namespace Vell::PatchProgress {
namespace {

using StructuredLogging::Field;
using StructuredLogging::FieldMap;
using Testing::RecordingSink;
using Testing::WithinOrAbort;

constexpr Tracker::CostWeights kDefaultWeights = {1.0, 1.0, 20.0};
constexpr char kManifestUrl[] = "https://cdn/manifest";
constexpr char kBundleUrl[] = "https://cdn/bundle";

// A tracker fed through the run's logger, as the patcher's components feed it, with a
// listener that keeps every state it is handed.
class TrackerFixture {
 public:
  explicit TrackerFixture(bool with_listener = true) {
    EventRegistry::Created created = EventRegistry::Create(downstream_.MakeLogger(0));
    logger_ = created.logger;
    ProgressListener listener;
    if (with_listener) {
      listener = [this](const ProgressState& state) {
        std::lock_guard<std::mutex> guard(mutex_);
        reports_.push_back(state);
      };
    }
    tracker_ = std::make_unique<Tracker>(kDefaultWeights, std::move(created.registry), listener);
  }

  Tracker& tracker() { return *tracker_; }
  const PatchLogger& logger() const { return logger_; }

  void Emit(const char* event, FieldMap fields) { logger_.LogEvent(0, 2, event, std::move(fields), ""); }
  void Size(const char* event, uint64_t size) { Emit(event, {{"size", Field::UInt(size)}}); }
  void Range(const char* event, uint64_t id, const char* key, uint64_t bytes, const char* url) {
    Emit(event, {{"id", Field::UInt(id)}, {key, Field::UInt(bytes)}, {"url", Field::Text(url)}});
  }
  void RangeStarted(uint64_t id, uint64_t size, const char* url) {
    Range(EventNames::kRangeRequestStarted, id, "size", size, url);
  }
  void RangeData(uint64_t id, uint64_t written, const char* url) {
    Range(EventNames::kRangeRequestDataReceived, id, "writtenBytes", written, url);
  }

  size_t Count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return reports_.size();
  }
  ProgressState Last() {
    std::lock_guard<std::mutex> guard(mutex_);
    return reports_.back();
  }
  std::vector<ProgressState> Reports() {
    std::lock_guard<std::mutex> guard(mutex_);
    return reports_;
  }
  // Whether every report's percentage is at least the one before it.
  ::testing::AssertionResult NeverWentBack() {
    double previous = 0;
    for (const ProgressState& report : Reports()) {
      if (report.percent < previous) {
        return ::testing::AssertionFailure() << report.percent << " after " << previous;
      }
      previous = report.percent;
    }
    return ::testing::AssertionSuccess();
  }

 private:
  RecordingSink downstream_;
  PatchLogger logger_;
  std::mutex mutex_;
  std::vector<ProgressState> reports_;
  std::unique_ptr<Tracker> tracker_;
};

TEST(ProgressTracker, UpdateWithNothingToDoIsComplete) {
  TrackerFixture f;
  f.tracker().BeginUpdate(0, 0, 0);
  ASSERT_EQ(f.Count(), 1u);
  const ProgressState s = f.Last();
  EXPECT_EQ(s.kind, ProgressKind::Update);
  EXPECT_DOUBLE_EQ(s.percent, 100);
  EXPECT_EQ(s.existingWeight, 0);
  EXPECT_EQ(s.writtenWeight, 0);
  EXPECT_EQ(s.downloadWeight, 0);
}

TEST(ProgressTracker, StagesShareTheBarByBytesTimesCost) {
  TrackerFixture f;
  f.tracker().BeginUpdate(1000, 1000, 1000);
  ProgressState s = f.Last();
  EXPECT_NEAR(s.existingWeight, 100.0 / 22, 1e-9);
  EXPECT_NEAR(s.writtenWeight, 100.0 / 22, 1e-9);
  EXPECT_NEAR(s.downloadWeight, 2000.0 / 22, 1e-9);
  EXPECT_DOUBLE_EQ(s.percent, 0);

  f.Size(EventNames::kExistingInternalChunks, 1000);
  EXPECT_NEAR(f.Last().percent, 100.0 / 22, 1e-9);

  // Every reuse event counts towards the same stage, capped at its total.
  f.tracker().BeginUpdate(1000, 1000, 1000);
  for (const char* event : {EventNames::kExistingInternalChunks, EventNames::kExistingExternalChunks,
                            EventNames::kExistingChunkCached, EventNames::kSeederExistingChunks}) {
    f.Size(event, 300);
  }
  EXPECT_EQ(f.Last().existingDone, 1000u);

  // Writing counts from slices and seeded bundles alike, never past the total.
  f.Size(EventNames::kSliceWritten, 600);
  f.Size(EventNames::kBundleWritten, 600);
  s = f.Last();
  EXPECT_EQ(s.writtenDone, 1000u);
  EXPECT_NEAR(s.percent, 200.0 / 22, 1e-9);

  f.Size(EventNames::kSeededReadCompleted, 5000);
  s = f.Last();
  EXPECT_EQ(s.downloadStageDone, 1000u);
  EXPECT_EQ(s.downloadedBytes, 1000u);
  EXPECT_NEAR(s.percent, 100, 1e-9);

  f.Emit(EventNames::kExecuteFilePlan, {{"stage", Field::UInt(0x1FF)}});
  EXPECT_EQ(f.Last().stage, 0xFF);
}

// An update or a download whose every stage is done is at 100 exactly, whatever its
// shares add up to in doubles (a byte written and a byte fetched: 100/21 + 2000/21 is
// 99.99999999999999), so that a display that counts tenths shows its end.
TEST(ProgressTracker, EveryStageDoneIsExactlyAHundred) {
  const struct {
    uint64_t existing, written, downloaded;
  } cases[] = {{0, 1, 1}, {0, 1, 26}, {3, 1, 1}, {7, 0, 35}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.existing << " " << c.written << " " << c.downloaded);
    TrackerFixture f;
    f.tracker().BeginUpdate(c.existing, c.written, c.downloaded);
    f.Size(EventNames::kExistingInternalChunks, c.existing);
    f.Size(EventNames::kSliceWritten, c.written);
    EXPECT_LT(f.Last().percent, 100);
    f.Size(EventNames::kSeededReadCompleted, c.downloaded);
    EXPECT_EQ(f.Last().percent, 100);
    EXPECT_TRUE(f.NeverWentBack());
  }
  // A download whose length grew on the way ends at 100 as well.
  TrackerFixture file;
  file.tracker().BeginFileDownload(kManifestUrl);
  file.Range(EventNames::kFileDownloadLengthReceived, 1, "size", 3, kManifestUrl);
  file.Range(EventNames::kFileDownloadDataReceived, 1, "writtenBytes", 1, kManifestUrl);
  file.Range(EventNames::kFileDownloadLengthReceived, 1, "size", 10, kManifestUrl);
  file.Range(EventNames::kFileDownloadDataReceived, 1, "writtenBytes", 10, kManifestUrl);
  EXPECT_EQ(file.Last().percent, 100);
  EXPECT_TRUE(file.NeverWentBack());
}

// Chunks that a whole-bundle answer brought beyond its ranges count as fetched when they
// reach a request for them (no range request counts them), and a run that did its work
// says so at 100 %, whatever its counters reached.
TEST(ProgressTracker, ChunksFromWholeBundlesCountAndACompleteRunIsAtAHundred) {
  TrackerFixture f;
  f.tracker().BeginUpdate(0, 100, 100);
  f.RangeStarted(1, 40, kBundleUrl);
  f.RangeData(1, 100, kBundleUrl);  // the whole bundle, counted up to what was asked
  f.Size(EventNames::kSliceWritten, 100);
  const double asked = f.Last().percent;
  EXPECT_LT(asked, 100);
  f.Size(EventNames::kChunkFromWholeBundle, 50);
  EXPECT_EQ(f.Last().downloadedBytes, 90u);
  EXPECT_GT(f.Last().percent, asked);
  // A count that ends short: the run's end says 100 once, and nothing after moves it.
  const size_t before = f.Count();
  f.tracker().Complete();
  ASSERT_EQ(f.Count(), before + 1);
  EXPECT_EQ(f.Last().percent, 100);
  f.tracker().Complete();
  EXPECT_EQ(f.Count(), before + 1);
  f.Size(EventNames::kChunkDownloadRetried, 30);
  EXPECT_EQ(f.Last().percent, 100);
  EXPECT_TRUE(f.NeverWentBack());
  // The next operation starts afresh.
  f.tracker().BeginRechunk(10, 1);
  EXPECT_EQ(f.Last().percent, 0);
}

TEST(ProgressTracker, RetriedChunkRebasesWithoutMovingThePercentage) {
  TrackerFixture f;
  f.tracker().BeginUpdate(0, 0, 100);
  const double weight = f.Last().downloadWeight;
  EXPECT_DOUBLE_EQ(weight, 100);

  const size_t before_start = f.Count();
  f.RangeStarted(7, 60, kBundleUrl);
  EXPECT_EQ(f.Count(), before_start + 1);  // registered, nothing moves
  EXPECT_DOUBLE_EQ(f.Last().percent, 0);

  f.RangeData(7, 30, kBundleUrl);
  EXPECT_DOUBLE_EQ(f.Last().percent, 30);

  f.Size(EventNames::kChunkDownloadRetried, 20);
  ProgressState s = f.Last();
  EXPECT_DOUBLE_EQ(s.downloadStageBase, 0.3);
  EXPECT_EQ(s.downloadTotalBytes, 120u);
  EXPECT_EQ(s.downloadStageRemaining, 90u);
  EXPECT_EQ(s.downloadStageDone, 0u);
  EXPECT_DOUBLE_EQ(s.percent, 30);

  // The rest of the stage now spreads over the new remainder.
  f.RangeData(7, 60, kBundleUrl);
  s = f.Last();
  EXPECT_EQ(s.downloadStageDone, 30u);
  EXPECT_EQ(s.downloadedBytes, 60u);
  EXPECT_NEAR(s.percent, 30 + 30.0 / 90 * 70, 1e-9);

  f.Size(EventNames::kSeedChunkDownloadRetried, 10);
  EXPECT_NEAR(f.Last().percent, 30 + 30.0 / 90 * 70, 1e-9);
  EXPECT_EQ(f.Last().downloadTotalBytes, 130u);
}

TEST(ProgressTracker, RangeIssuedAgainExtendsOrShrinksTheStageAndNeverGoesBack) {
  TrackerFixture f;
  f.tracker().BeginUpdate(0, 0, 100);
  f.RangeStarted(7, 60, kBundleUrl);
  f.RangeData(7, 30, kBundleUrl);

  // Issued again with its full size: the 30 bytes already counted stay counted, the new
  // attempt may bring 60 more.
  f.RangeStarted(7, 60, kBundleUrl);
  ProgressState s = f.Last();
  EXPECT_EQ(s.downloadTotalBytes, 130u);
  EXPECT_EQ(s.downloadStageRemaining, 100u);
  EXPECT_DOUBLE_EQ(s.percent, 30);
  f.RangeData(7, 60, kBundleUrl);
  s = f.Last();
  EXPECT_EQ(s.downloadStageDone, 60u);
  EXPECT_NEAR(s.percent, 30 + 0.6 * 70, 1e-9);

  // Issued again for only the part still missing: the remainder shrinks instead.
  TrackerFixture g;
  g.tracker().BeginUpdate(0, 0, 100);
  g.RangeStarted(9, 60, kBundleUrl);
  g.RangeData(9, 30, kBundleUrl);
  g.RangeStarted(9, 30, kBundleUrl);
  s = g.Last();
  EXPECT_EQ(s.downloadStageRemaining, 70u);
  EXPECT_EQ(s.downloadTotalBytes, 100u);
  EXPECT_DOUBLE_EQ(s.percent, 30);
  g.RangeData(9, 30, kBundleUrl);
  EXPECT_NEAR(g.Last().percent, 30 + 30.0 / 70 * 70, 1e-9);

  EXPECT_TRUE(g.NeverWentBack());
}

TEST(ProgressTracker, RebaseThatLeavesNothingToComeKeepsTheStageReached) {
  TrackerFixture f;
  f.tracker().BeginUpdate(100, 0, 100);
  // Two ranges that together ask for more than the plan (merged ranges bring the bytes
  // between chunks too): the stage is full before the second one ends.
  f.RangeStarted(1, 60, kBundleUrl);
  f.RangeStarted(2, 60, kBundleUrl);
  f.RangeData(1, 60, kBundleUrl);
  f.RangeData(2, 40, kBundleUrl);
  const double reached = f.Last().percent;
  EXPECT_NEAR(reached, f.Last().downloadWeight, 1e-9);

  // The second range is issued again for its 20 missing bytes: it adds nothing beyond
  // the plan, and the rebase leaves no remainder.
  f.RangeStarted(2, 20, kBundleUrl);
  EXPECT_EQ(f.Last().downloadStageRemaining, 0u);
  EXPECT_DOUBLE_EQ(f.Last().percent, reached);
  f.RangeData(2, 20, kBundleUrl);
  f.Size(EventNames::kChunkDownloadRetried, 10);
  EXPECT_DOUBLE_EQ(f.Last().percent, reached);

  f.Size(EventNames::kExistingInternalChunks, 100);
  EXPECT_NEAR(f.Last().percent, 100, 1e-9);
  EXPECT_TRUE(f.NeverWentBack());
}

TEST(ProgressTracker, SecondRebaseKeepsThePercentageToTheLastBit) {
  // A stage of `total` bytes gets `first` bytes, grows by `grown` at a first rebase, gets
  // `second` more and is rebased again. The second rebase starts from a base that is not
  // 0, where working the frozen fraction out in another order than the percentage does
  // can round it an ulp lower.
  struct Case {
    uint64_t total, first, grown, second;
  };
  const Case cases[] = {{3, 1, 4, 3}, {3, 1, 5, 6}, {3, 1, 10, 7}, {3, 1, 11, 3}};
  for (const Case& c : cases) {
    TrackerFixture update;
    update.tracker().BeginUpdate(0, 0, c.total);
    update.Size(EventNames::kSeededReadCompleted, c.first);
    update.Size(EventNames::kChunkDownloadRetried, c.grown);
    update.Size(EventNames::kSeededReadCompleted, c.second);
    const double update_reached = update.Last().percent;
    update.Size(EventNames::kChunkDownloadRetried, 5);
    EXPECT_EQ(update.Last().downloadStageDone, 0u);  // rebased
    EXPECT_EQ(update.Last().percent, update_reached) << c.total << " " << c.grown;
    EXPECT_TRUE(update.NeverWentBack());

    // The same through a whole-file download whose request is announced three times.
    TrackerFixture file;
    const char* length = EventNames::kFileDownloadLengthReceived;
    const char* data = EventNames::kFileDownloadDataReceived;
    const uint64_t resized = c.total + c.grown - c.first;
    file.tracker().BeginFileDownload(kManifestUrl);
    file.Range(length, 1, "size", c.total, kManifestUrl);
    file.Range(data, 1, "writtenBytes", c.first, kManifestUrl);
    file.Range(length, 1, "size", resized, kManifestUrl);
    file.Range(data, 1, "writtenBytes", c.second, kManifestUrl);
    const double file_reached = file.Last().percent;
    EXPECT_DOUBLE_EQ(file_reached, update_reached);
    file.Range(length, 1, "size", resized, kManifestUrl);
    EXPECT_EQ(file.Last().fileStageDone, 0u);  // rebased
    EXPECT_EQ(file.Last().percent, file_reached) << c.total << " " << c.grown;
    EXPECT_TRUE(file.NeverWentBack());
  }
}

TEST(ProgressTracker, ByteCountsOnlyMoveForwardWithinTheRequest) {
  TrackerFixture f;
  f.tracker().BeginUpdate(0, 0, 100);
  f.RangeStarted(1, 40, kBundleUrl);
  f.RangeData(1, 25, kBundleUrl);
  const size_t reports = f.Count();

  f.RangeData(1, 25, kBundleUrl);   // repeated
  f.RangeData(1, 10, kBundleUrl);   // backwards
  f.RangeData(2, 50, kBundleUrl);   // unknown request
  f.RangeData(1, 500, "");          // wrong URL for an update: the tracked one (none yet)
  EXPECT_EQ(f.Count(), reports);

  f.RangeData(1, 500, kBundleUrl);  // beyond the request: counts up to its size
  EXPECT_EQ(f.Last().downloadStageDone, 40u);

  Tracker& t = f.tracker();
  t.OnRangeRequestCompleted({1}, "");
  f.RangeData(1, 600, kBundleUrl);
  EXPECT_EQ(f.Count(), reports + 1);
}

TEST(ProgressTracker, FileDownloadFollowsOnlyItsOwnUrl) {
  TrackerFixture f;
  f.tracker().BeginFileDownload(kManifestUrl);
  EXPECT_EQ(f.Count(), 0u);

  const char* length = EventNames::kFileDownloadLengthReceived;
  const char* data = EventNames::kFileDownloadDataReceived;
  f.Range(length, 1, "size", 0, kManifestUrl);
  f.Range(length, 1, "size", 400, kBundleUrl);
  EXPECT_EQ(f.Count(), 0u);

  // Before the length is known the remainder is 0, which reads as complete.
  f.RangeStarted(5, 10, kManifestUrl);
  EXPECT_DOUBLE_EQ(f.Last().percent, 100);

  f.Range(length, 1, "size", 400, kManifestUrl);
  ProgressState s = f.Last();
  EXPECT_EQ(s.fileTotalBytes, 400u);
  EXPECT_EQ(s.fileStageRemaining, 400u);
  EXPECT_DOUBLE_EQ(s.percent, 0);

  f.Range(data, 1, "writtenBytes", 100, kManifestUrl);
  EXPECT_DOUBLE_EQ(f.Last().percent, 25);

  // The same request again after a retry, now 500 bytes long: rebased, not reset.
  f.Range(length, 1, "size", 500, kManifestUrl);
  s = f.Last();
  EXPECT_DOUBLE_EQ(s.percent, 25);
  EXPECT_EQ(s.fileTotalBytes, 600u);
  EXPECT_EQ(s.fileStageRemaining, 500u);
  f.Range(data, 1, "writtenBytes", 500, kManifestUrl);
  EXPECT_DOUBLE_EQ(f.Last().percent, 100);

  const size_t reports = f.Count();
  f.Emit(EventNames::kFileDownloadCompleted, {{"id", Field::UInt(1)}});
  EXPECT_EQ(f.Count(), reports);

  // During an update the manifest's URL is not the update's download.
  f.tracker().BeginUpdate(0, 0, 100);
  const size_t update_reports = f.Count();
  f.RangeStarted(8, 50, kManifestUrl);
  EXPECT_EQ(f.Count(), update_reports);
}

// Request ids start again with each operation: one the operation before left unfinished
// must not lend its size to the next operation's request of the same id.
TEST(ProgressTracker, EachOperationStartsWithNoRequests) {
  TrackerFixture f;
  f.tracker().BeginFileDownload(kManifestUrl);
  f.Range(EventNames::kFileDownloadLengthReceived, 1, "size", 100, kManifestUrl);

  f.tracker().BeginUpdate(0, 0, 100);
  f.RangeStarted(1, 60, kBundleUrl);
  f.RangeData(1, 30, kBundleUrl);
  ProgressState s = f.Last();
  EXPECT_EQ(s.downloadTotalBytes, 100u);
  EXPECT_DOUBLE_EQ(s.percent, 30);

  // An update cut short, then another: its range 1 is new, not issued again.
  f.tracker().BeginUpdate(0, 0, 100);
  f.RangeStarted(1, 100, kBundleUrl);
  s = f.Last();
  EXPECT_EQ(s.downloadTotalBytes, 100u);
  EXPECT_EQ(s.downloadStageRemaining, 100u);
  EXPECT_DOUBLE_EQ(s.percent, 0);

  f.tracker().BeginFileDownload(kManifestUrl);
  f.Range(EventNames::kFileDownloadLengthReceived, 1, "size", 400, kManifestUrl);
  EXPECT_EQ(f.Last().fileTotalBytes, 400u);
  EXPECT_DOUBLE_EQ(f.Last().percent, 0);
}

TEST(ProgressTracker, RechunkCountsBytesUncappedAndFilesApart) {
  TrackerFixture f;
  f.tracker().BeginRechunk(0, 0);
  EXPECT_DOUBLE_EQ(f.Last().percent, 100);

  f.tracker().BeginRechunk(200, 2);
  EXPECT_DOUBLE_EQ(f.Last().percent, 0);
  f.Size(EventNames::kChunkFound, 150);
  EXPECT_DOUBLE_EQ(f.Last().percent, 75);
  f.Emit(EventNames::kFileChunkingCompleted, {});
  EXPECT_EQ(f.Last().chunkedFiles, 1u);
  EXPECT_DOUBLE_EQ(f.Last().percent, 75);
  f.Size(EventNames::kChunkFound, 150);
  EXPECT_DOUBLE_EQ(f.Last().percent, 150);
}

TEST(ProgressTracker, EventsOutsideTheirOperationAreIgnored) {
  TrackerFixture f;
  // Nothing has begun yet.
  f.Size(EventNames::kSliceWritten, 10);
  f.Size(EventNames::kChunkFound, 10);
  f.RangeStarted(1, 10, kBundleUrl);
  f.Range(EventNames::kFileDownloadLengthReceived, 1, "size", 10, "");
  EXPECT_EQ(f.Count(), 0u);

  f.tracker().BeginRechunk(100, 1);
  f.Size(EventNames::kSliceWritten, 10);
  f.Size(EventNames::kExistingInternalChunks, 10);
  f.Size(EventNames::kChunkDownloadRetried, 10);
  f.Size(EventNames::kSeededReadCompleted, 10);
  f.Emit(EventNames::kExecuteFilePlan, {{"stage", Field::UInt(1)}});
  f.RangeStarted(2, 10, kBundleUrl);
  EXPECT_EQ(f.Count(), 1u);

  f.tracker().BeginUpdate(10, 10, 10);
  f.Size(EventNames::kChunkFound, 10);
  f.Emit(EventNames::kFileChunkingCompleted, {});
  EXPECT_EQ(f.Count(), 2u);
}

TEST(ProgressTracker, ConcurrentEventsAreEachCountedOnce) {
  TrackerFixture f;
  constexpr int kThreads = 4;
  constexpr int kEvents = 200;
  f.tracker().BeginUpdate(0, kThreads * kEvents * 3, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&f] {
      for (int i = 0; i < kEvents; ++i) f.Size(EventNames::kSliceWritten, 3);
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<ProgressState> reports = f.Reports();
  ASSERT_EQ(reports.size(), 1u + kThreads * kEvents);
  EXPECT_EQ(reports.back().writtenDone, uint64_t{kThreads * kEvents * 3});
  EXPECT_DOUBLE_EQ(reports.back().percent, 100);
  for (size_t i = 1; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].writtenDone, reports[i - 1].writtenDone + 3);
  }
}

// The listener runs without the tracker's lock: it may start an operation itself, or
// wait for another thread that reports to the tracker, and every state still reaches
// it, in order, before the call that caused it returns.
TEST(ProgressTracker, ListenerMayCallTheTrackerOrWaitForAThreadThatDoes) {
  EventRegistry::Created created = EventRegistry::Create(PatchLogger());
  const PatchLogger logger = created.logger;
  std::vector<ProgressState> reports;
  std::function<void(const ProgressState&)> react;
  Tracker tracker(kDefaultWeights, std::move(created.registry),
                  [&](const ProgressState& state) {
                    reports.push_back(state);
                    if (react) react(state);
                  });
  const auto sliceWritten = [&logger] {
    logger.LogEvent(0, 2, EventNames::kSliceWritten, {{"size", Field::UInt(10)}}, "");
  };

  WithinOrAbort(std::chrono::seconds(20), "a listener that calls the tracker", [&] {
    react = [&](const ProgressState& state) {
      if (state.kind == ProgressKind::Update) tracker.BeginRechunk(7, 1);
    };
    tracker.BeginUpdate(0, 100, 0);
  });
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].kind, ProgressKind::Update);
  EXPECT_EQ(reports[1].kind, ProgressKind::Rechunk);
  EXPECT_EQ(reports[1].rechunkTotalBytes, 7u);

  reports.clear();
  WithinOrAbort(std::chrono::seconds(20), "a listener that waits for a reporting thread", [&] {
    react = [&](const ProgressState& state) {
      if (state.writtenDone == 10) std::thread(sliceWritten).join();
    };
    tracker.BeginUpdate(0, 100, 0);
    sliceWritten();
  });
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1].writtenDone, 10u);
  EXPECT_EQ(reports[2].writtenDone, 20u);
}

TEST(ProgressTracker, PlanningCallbacksStartOperations) {
  TrackerFixture f;
  std::function<void(uint64_t, uint64_t, uint64_t)> begin_update =
      WrapProgressCallback(f.tracker(), &Tracker::BeginUpdate);
  std::function<void(uint64_t, uint64_t)> begin_rechunk =
      WrapProgressCallback(f.tracker(), &Tracker::BeginRechunk);
  begin_update(1, 2, 3);
  EXPECT_EQ(f.Last().kind, ProgressKind::Update);
  EXPECT_EQ(f.Last().writtenTotal, 2u);
  begin_rechunk(4, 5);
  EXPECT_EQ(f.Last().kind, ProgressKind::Rechunk);
  EXPECT_EQ(f.Last().rechunkTotalFiles, 5u);
}

}  // namespace
}  // namespace Vell::PatchProgress
