// The rechunker pool: the check of a job's chunking parameters, the pool's size, the cut
// of one file and its failures, and the stop that cancels the cut in progress and every
// queued job.
#include "patching/engine/Rechunker.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/StringPrintf.h"
#include "patching/progress/PatchErrors.h"
#include "tests/patching/engine/InstallFolder.h"
#include "tests/support/RecordingPatchSink.h"

namespace Vell::Testing {
namespace {

using Operation = FaultInjectingPatchFileSystem::Operation;
using Records = std::vector<PatchDatabase::ChunkRecord>;
using Future = ResultFuture<Records>;

// Version 3, then the minimum, average and maximum chunk size. With all three sizes at 32, every
// chunk but the last is 32 bytes whatever the content, so tests can count chunks by dividing the
// file size.
constexpr PatchChunker::ChunkingParameters kFixed32{3, 32, 32, 32};

class RechunkerTest : public ::testing::Test {
 protected:
  // A `threadCount` of 0 leaves the size to the pool, limited by `maximumThreads`; any other count
  // is taken as it is. The pool logs into `sink_` and reads through the fault-injecting file
  // system, so a test can inspect and disturb its work.
  std::unique_ptr<Rechunker> MakePool(uint8_t threadCount, uint8_t maximumThreads = 32,
                                      int32_t verbosity = 0) {
    Rechunker::Options options;
    options.threadCount = threadCount;
    options.maximumThreads = maximumThreads;
    return std::make_unique<Rechunker>(options, sink_.MakeLogger(verbosity), install_.Path(),
                                       fileSystem_);
  }

  void Disk(const std::string& path, const std::string& content) { install_.Write(path, content); }

  InstallFolder install_{"vell-rechunker"};
  // Points into `install_` and so has to stay declared after it, because members are initialized
  // in the order of their declaration.
  FaultInjectingPatchFileSystem* fileSystem_ = &install_.FileSystem();
  RecordingSink sink_;
};

// The chunk records cover the file in order, without gaps, under its path ID.
void ExpectCovers(const Records& records, const std::string& path, uint64_t size) {
  // The end of the records seen so far. A gap or an overlap shows as a record that starts
  // elsewhere, and a missing tail as a final sum below `size`; an empty list passes only for a
  // size of 0.
  uint64_t offset = 0;
  for (const PatchDatabase::ChunkRecord& record : records) {
    EXPECT_EQ(record.pathId, XXH64(path.data(), path.size(), 0));
    EXPECT_EQ(record.offset, offset);
    EXPECT_NE(record.chunkId, 0u);
    offset += record.size;
  }
  EXPECT_EQ(offset, size);
}

TEST_F(RechunkerTest, ChunkingParametersAreCheckedBeforeAJobIsQueued) {
  struct Case {
    const char* name;
    PatchChunker::ChunkingParameters parameters;
    const char* failure;  // null: the file is cut
  };
  // Most refused rows step just past one limit: 31 is one below the smallest size, and 8388609 is
  // one above 8 * 1024 * 1024. The accepted rows sit on the limits themselves. All rows share one
  // pool, so a refusal must also leave it fit for the jobs that follow.
  const Case cases[] = {
      {"version 0", {0, 32, 32, 32}, "Invalid chunking version 0"},
      {"version 4", {4, 32, 32, 32}, "Invalid chunking version 4"},
      {"minimum below 32", {3, 31, 32, 32}, "Invalid chunking parameters"},
      {"average below 32", {3, 32, 31, 32}, "Invalid chunking parameters"},
      {"minimum above average", {3, 64, 32, 128}, "Invalid chunking parameters"},
      {"maximum below average", {3, 32, 64, 63}, "Invalid chunking parameters"},
      {"maximum above 8 MiB", {3, 32, 64, 8388609}, "Invalid chunking parameters"},
      {"version 1, all sizes 32", {1, 32, 32, 32}, nullptr},
      {"version 2, maximum 8 MiB", {2, 32, 64, 8388608}, nullptr},
  };
  const std::string content(1000, 'x');
  Disk("dir/f", content);
  std::unique_ptr<Rechunker> pool = MakePool(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count grows with each file that is cut, so it is taken anew per row and compared as a
    // difference; the rows can then stand in any order.
    const uint64_t opened = fileSystem_->CallCount(Operation::OpenForReading);
    Future future = PatchEngine::CheckChunkingParameters(*pool, "dir/f", c.parameters, 0, {});
    if (c.failure != nullptr) {
      // Failed at once, without a worker touching the file.
      ASSERT_EQ(future.WaitFor(0), kWaitReady);
      MaybeType<Failure, Records> result = future.Get();
      ASSERT_TRUE(result.Failed());
      EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::InvalidArgument);
      EXPECT_STREQ(result.GetFailure().GetMessage(), c.failure);
      EXPECT_EQ(fileSystem_->CallCount(Operation::OpenForReading), opened);
    } else {
      MaybeType<Failure, Records> result = future.Get();
      ASSERT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
      ExpectCovers(result.GetValue(), "dir/f", content.size());
    }
  }
}

TEST_F(RechunkerTest, PoolSizeFollowsTheSettingsAndSettingsWithoutWorkersAreRefused) {
  EXPECT_EQ(MakePool(2)->WorkerCount(), 2u);
  // The maximum binds only a size the pool picks itself: an explicit 3 stays 3 under a maximum of
  // 1, while 0 with the same maximum gives 1.
  EXPECT_EQ(MakePool(3, 1)->WorkerCount(), 3u);
  EXPECT_EQ(MakePool(0, 1)->WorkerCount(), 1u);
  // The size picked here may differ between machines, so only the lower bound can be checked.
  EXPECT_GE(MakePool(0)->WorkerCount(), 1u);

  Rechunker::Options none;
  none.threadCount = 0;
  none.maximumThreads = 0;
  MaybeType<Failure, void> refused = Rechunker::CheckOptions(none);
  ASSERT_TRUE(refused.Failed());
  EXPECT_EQ(refused.GetFailure().GetCode(), PatchErrors::InvalidArgument);
  // One setting other than zero is enough to get workers: a count without a maximum, or a maximum
  // without a count. Only both at zero are refused.
  EXPECT_TRUE(Rechunker::CheckOptions({1, 0, {}}).Succeeded());
  EXPECT_TRUE(Rechunker::CheckOptions({0, 1, {}}).Succeeded());

  // A pool built with them anyway fails its jobs at once instead of leaving them waiting.
  Disk("f", "content");
  // The constructor has no result to return, so the refusal is kept and read through `Started()`.
  std::unique_ptr<Rechunker> pool = MakePool(0, 0);
  EXPECT_EQ(pool->WorkerCount(), 0u);
  ASSERT_TRUE(pool->Started().Failed());
  EXPECT_EQ(pool->Started().GetFailure().GetCode(), PatchErrors::InvalidArgument);
  // The file exists and the parameters are valid, so the failure can only come from the pool.
  // `WaitFor(0)` is asserted before `Get()`, which would otherwise wait forever on a job that no
  // worker takes.
  Future future = PatchEngine::CheckChunkingParameters(*pool, "f", kFixed32, 0, {});
  ASSERT_EQ(future.WaitFor(0), kWaitReady);
  EXPECT_EQ(future.Get().GetFailure().GetCode(), PatchErrors::InvalidArgument);
}

TEST_F(RechunkerTest, CutsAFileAndReportsWhyAFileCannotBeCut) {
  Disk("a/ok", std::string(100, 'o'));
  Disk("empty", "");
  Disk("locked", std::string(100, 'l'));
  // Opens are counted from 1: "a/ok" takes the first and "locked" the second. Another job that
  // opens a file before "locked" would draw the failure to itself.
  fileSystem_->FailCall(Operation::OpenForReading, 2,
                        Failure(PatchErrors::AccessDenied, "Error code 5: Access is denied."));
  std::unique_ptr<Rechunker> pool = MakePool(1, 32, /*verbosity=*/1);

  // One job at a time, so the injected failure meets the second open.
  MaybeType<Failure, Records> ok =
      PatchEngine::CheckChunkingParameters(*pool, "a/ok", kFixed32, 0, {}).Get();
  ASSERT_TRUE(ok.Succeeded()) << ok.GetFailure().GetMessage();
  ASSERT_EQ(ok.GetValue().size(), 4u);  // 32 + 32 + 32 + 4 bytes
  ExpectCovers(ok.GetValue(), "a/ok", 100);
  // Guards the loop below: without a matching record its message check would never run and the
  // test would pass unnoticed.
  bool completed = false;
  for (const LoggedRecord& record : sink_.Records()) {
    const StructuredLogging::Field* event = record.Find(PatchLogger::kEventField);
    if (event == nullptr || event->text != "rechunker.file_chunking_completed") continue;
    completed = true;
    EXPECT_EQ(record.message, "Found 4 chunks in file a/ok with id " +
                                  StringPrintf("%016llX", static_cast<unsigned long long>(
                                                              XXH64("a/ok", 4, 0))));
  }
  EXPECT_TRUE(completed);

  MaybeType<Failure, Records> locked =
      PatchEngine::CheckChunkingParameters(*pool, "locked", kFixed32, 0, {}).Get();
  ASSERT_TRUE(locked.Failed());
  EXPECT_EQ(locked.GetFailure().GetCode(), PatchErrors::AccessDenied);
  // The injected message is kept behind a prefix that names the failed step, and the code passes
  // through unchanged.
  EXPECT_STREQ(locked.GetFailure().GetMessage(), "Error opening file: Error code 5: Access is denied.");

  // An empty file has no chunks and is not opened.
  const uint64_t opened = fileSystem_->CallCount(Operation::OpenForReading);
  MaybeType<Failure, Records> empty =
      PatchEngine::CheckChunkingParameters(*pool, "empty", kFixed32, 0, {}).Get();
  ASSERT_TRUE(empty.Succeeded());
  EXPECT_TRUE(empty.GetValue().empty());
  EXPECT_EQ(fileSystem_->CallCount(Operation::OpenForReading), opened);

  MaybeType<Failure, Records> missing =
      PatchEngine::CheckChunkingParameters(*pool, "missing", kFixed32, 0, {}).Get();
  ASSERT_TRUE(missing.Failed());
  EXPECT_EQ(missing.GetFailure().GetCode(), PatchErrors::FileNotFound);
  // `rfind` with position 0 tests for a prefix. Only the prefix is fixed here; what follows it
  // comes from the file system.
  EXPECT_EQ(std::string(missing.GetFailure().GetMessage()).rfind("Error getting file size: ", 0), 0u)
      << missing.GetFailure().GetMessage();

  // A path that would leave the install is never read.
  MaybeType<Failure, Records> outside =
      PatchEngine::CheckChunkingParameters(*pool, "../install/a/ok", kFixed32, 0, {}).Get();
  ASSERT_TRUE(outside.Failed());
  EXPECT_EQ(outside.GetFailure().GetCode(), PatchErrors::InvalidArgument);
  // Still the count from before the empty file, so this also proves that the missing file failed
  // at its size and was never opened.
  EXPECT_EQ(fileSystem_->CallCount(Operation::OpenForReading), opened);
}

TEST_F(RechunkerTest, StoppingThePoolCancelsTheCutInProgressAndEveryQueuedJob) {
  Disk("slow", std::string(100, 's'));
  Disk("queued1", std::string(100, 'q'));
  Disk("queued2", std::string(100, 'r'));
  // These locals are captured by reference in a hook that runs on the pool's worker. They are
  // declared before the pool so that it is destroyed first, while they still exist.
  std::mutex mutex;
  std::condition_variable wake;
  bool reading = false;
  bool released = false;
  // Parks the only worker inside its first read, so later jobs have to stay queued. The wait gives
  // up the mutex while it sleeps, which lets the test see `reading` and set `released`; once that
  // is set, further reads pass straight through.
  fileSystem_->BeforeCall(Operation::Read, [&] {
    std::unique_lock<std::mutex> lock(mutex);
    reading = true;
    wake.notify_all();
    wake.wait(lock, [&] { return released; });
  });
  std::unique_ptr<Rechunker> pool = MakePool(1);
  Future slow = PatchEngine::CheckChunkingParameters(*pool, "slow", kFixed32, 0, {});
  {
    // Without this wait the stop could find "slow" still in the queue, and the test would not
    // cover a cut in progress.
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait(lock, [&] { return reading; });
  }
  Future queued1 = PatchEngine::CheckChunkingParameters(*pool, "queued1", kFixed32, 0, {});
  Future queued2 = PatchEngine::CheckChunkingParameters(*pool, "queued2", kFixed32, 0, {});

  // The stop has to wait for the parked worker, and this thread is the one that lets the worker
  // go. Called here directly, it would never return.
  std::thread stopper([&] { pool->StopWorkers(); });
  // Once the stop is under way a new job fails at once; only then is the read let go.
  for (;;) {
    // A probe queued before the stop takes hold cannot become ready, since the worker is parked;
    // its future is dropped and another is tried.
    Future probe = PatchEngine::CheckChunkingParameters(*pool, "queued1", kFixed32, 0, {});
    if (probe.WaitFor(0) == kWaitReady) {
      EXPECT_EQ(probe.Get().GetFailure().GetCode(), PatchErrors::Cancelled);
      break;
    }
    std::this_thread::yield();
  }
  {
    // Set under the mutex, so that the change cannot fall between the hook's check of `released`
    // and its sleep, where the notification would be lost.
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  wake.notify_all();
  stopper.join();

  // After the join nothing may be left pending, hence the zero wait. The interrupted cut and the
  // jobs that never started must report the same code and message.
  for (const Future* future : {&slow, &queued1, &queued2}) {
    ASSERT_EQ(future->WaitFor(0), kWaitReady);
    MaybeType<Failure, Records> result = future->Get();
    ASSERT_TRUE(result.Failed());
    EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::Cancelled);
    EXPECT_STREQ(result.GetFailure().GetMessage(), "Cancelled");
  }
  pool.reset();  // a second stop is harmless
}

}  // namespace
}  // namespace Vell::Testing
