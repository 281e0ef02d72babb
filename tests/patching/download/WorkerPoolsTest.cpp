// The worker pools: how many threads they start for each hardware count, the hasher's
// first failure and wait for idleness, the decompressor's fallback, and what happens to
// work that is still queued or waiting when a pool shuts down.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/platform/HardwareThreads.h"
#include "patching/download/ChunkDecompressPool.h"
#include "patching/download/ChunkHasherPool.h"
#include "patching/download/WorkerPools.h"
#include "tests/patching/download/ChunkSupplyFixtures.h"
#include "tests/patching/download/FakeNetwork.h"

namespace Vell {
namespace {

using Testing::ParsedRelease;
using Testing::RecordingSource;
using Testing::Release;
using Testing::ReleaseWriter;

// Fixes the hardware thread count for one scope. The destructor clears the override and does not
// put an earlier one back, so two of these must not overlap: the end of the inner one would also
// end the outer one's value.
class HardwareCount {
 public:
  explicit HardwareCount(uint32_t count) { Platform::SetHardwareThreadCountOverride(count); }
  ~HardwareCount() { Platform::ClearHardwareThreadCountOverride(); }
};

// Small chunks, so that a little content still gives several of them; the decompressor test needs
// at least four chunk IDs and asserts that it has them.
ParsedRelease SmallRelease() {
  ReleaseWriter::Options options;
  options.chunkSize = 4096;
  options.maxChunksPerBundle = 4;
  return ParsedRelease::Make(2, 20000, options);
}

TEST(WorkerPools, SizesFollowTheCountTheMaximumAndTheHardware) {
  struct Case {
    uint32_t hardware;
    PoolSize size;
    uint32_t workers;
  };
  // Each row is the hardware count, then {count, maximum}, then the workers expected. A count of 0
  // takes the hardware's number up to the maximum: {64, {0, 8}} gives 8 and {4, {0, 32}} gives 4.
  // A count above 0 wins over the hardware, so {1, {3, 8}} gives 3, and it needs no maximum, so
  // {0, {5, 0}} gives 5. Unknown hardware, 0, still gives one worker.
  const Case cases[] = {
      {4, {0, 8}, 4},  {4, {0, 32}, 4},  {64, {0, 8}, 8}, {64, {0, 32}, 32}, {0, {0, 8}, 1},
      {0, {0, 32}, 1}, {1, {3, 8}, 3},   {64, {3, 8}, 3}, {4, {0, 2}, 2},    {0, {5, 0}, 5},
  };
  for (const Case& c : cases) {
    // Lives for one round, so that each case starts without the override of the one before.
    HardwareCount hardware(c.hardware);
    auto workers = CountWorkers(c.size);
    ASSERT_TRUE(workers.Succeeded());
    EXPECT_EQ(*workers, c.workers) << "hardware " << c.hardware << ", size {" << int(c.size.count) << ", "
                                   << int(c.size.maximum) << "}";
  }
  // {0, 0} would start no worker and leave every job waiting: refused before any thread.
  HardwareCount hardware(4);
  auto none = CountWorkers({0, 0});
  ASSERT_TRUE(none.Failed());
  EXPECT_EQ(none.GetFailure().GetCode(), PatchErrors::InvalidArgument);
  ParsedRelease release = SmallRelease();
  EXPECT_EQ(ChunkHasherPool::Create({0, 0}, release.manifest.get()).GetFailure().GetCode(),
            PatchErrors::InvalidArgument);
  EXPECT_EQ(ChunkDecompressPool::Create({0, 0}, RecordingSource(&release.release).Source()).GetFailure().GetCode(),
            PatchErrors::InvalidArgument);

  // The pools start what they count.
  auto hasher = ChunkHasherPool::Create({0, 8}, release.manifest.get());
  ASSERT_TRUE(hasher.Succeeded());
  // The override of 4 is still in force here, so {0, 8} comes to min(4, 8) = 4 threads.
  EXPECT_EQ((*hasher)->WorkerCount(), 4u);
  // Declared before the pool that asks it, so it is destroyed after that pool.
  RecordingSource source(&release.release);
  auto decompress = ChunkDecompressPool::Create({2, 8}, source.Source());
  ASSERT_TRUE(decompress.Succeeded());
  // An explicit count of 2 stands although the hardware count is 4.
  EXPECT_EQ((*decompress)->WorkerCount(), 2u);
}

TEST(WorkerPools, APoolsFirstTaskRunsWhileItsOtherThreadsStartAndServe) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  std::vector<int> ran;
  std::vector<std::thread::id> threads;
  // Both vectors grow under one lock, so a size of 2 in ran means that both thread IDs are there
  // too.
  const auto record = [&](int what) {
    std::lock_guard<std::mutex> lock(mutex);
    ran.push_back(what);
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
  };
  auto pool = TaskPool::Create({2, 0}, "FirstTaskTest", [&] {
    record(1);
    // record has given the mutex back by now; the wait gives it up again, otherwise the posted
    // task could never record itself.
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return release; });
  });
  ASSERT_TRUE(pool.Succeeded()) << pool.GetFailure().GetMessage();
  // The first task holds its thread until both have run, so a task posted now runs on the
  // other one meanwhile: which of the two records itself first is the scheduler's choice.
  pool.GetValue()->Post([&] { record(2); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The time limit turns a pool that runs its tasks one after the other into a failed
    // expectation instead of a test that hangs. release is set either way, since the first task
    // would otherwise stay parked for good.
    const bool both = changed.wait_for(lock, std::chrono::minutes(1), [&] { return ran.size() == 2; });
    release = true;
    changed.notify_all();
    EXPECT_TRUE(both) << "the posted task waited for the first one to end";
  }
  // After the shutdown the vectors are read without the lock, so no task may still be writing to
  // them.
  pool.GetValue()->Shutdown();
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  ASSERT_EQ(threads.size(), 2u);
  // Two different thread IDs show that the posted task did not wait for the first task's thread.
  EXPECT_NE(threads[0], threads[1]);

  // A pool that cannot start drops its first task.
  bool dropped = true;
  EXPECT_TRUE(TaskPool::Create({0, 0}, "FirstTaskTest", [&] { dropped = false; }).Failed());
  EXPECT_TRUE(dropped);
}

TEST(WorkerPools, BatchesTakeAboutOneMebibyte) {
  std::deque<uint32_t> queue = {2000000, 10, 20};
  std::vector<uint32_t> batch;
  const auto size = [](uint32_t job) { return job; };
  // 2000000 is already more than 1 MiB (1048576), so the batch closes after one job and leaves 10
  // and 20 in the queue.
  TakeBatch(queue, batch, size);
  EXPECT_EQ(batch, std::vector<uint32_t>{2000000});  // a large job goes alone
  queue = {400000, 400000, 400000, 400000, 5};
  TakeBatch(queue, batch, size);
  // Two jobs make 800000, still below 1048576, so a third is taken and the batch ends at 1200000:
  // the limit is checked before a job is added, not after.
  EXPECT_EQ(batch.size(), 3u);  // the third carries the batch past 1 MiB
  TakeBatch(queue, batch, size);
  // What is left, 400000 and 5, stays below the limit, so the end of the queue closes this batch.
  EXPECT_EQ(batch.size(), 2u);
  TakeBatch(queue, batch, size);
  // The batch held two jobs before this call: an empty queue must clear it, or a worker would run
  // old jobs again.
  EXPECT_TRUE(batch.empty());
}

TEST(WorkerPools, HasherReportsTheFirstMismatchForEver) {
  ParsedRelease release = SmallRelease();
  auto made = ChunkHasherPool::Create({2, 8}, release.manifest.get());
  ASSERT_TRUE(made.Succeeded());
  ChunkHasherPool& pool = **made;
  EXPECT_TRUE(pool.WaitForIdle().Succeeded());  // never given work

  // The jobs point into the strings of the release and own no bytes. The release is declared
  // before the pool, so it outlives the threads that read them.
  std::vector<ChunkHashJob> good;
  for (const auto& [chunkId, content] : release.release.contents) {
    good.push_back({chunkId, reinterpret_cast<const uint8_t*>(content.data()), static_cast<uint32_t>(content.size())});
  }
  pool.AddWork(good);
  EXPECT_TRUE(pool.WaitForIdle().Succeeded());

  const std::string& content = release.release.contents.begin()->second;
  const auto* data = reinterpret_cast<const uint8_t*>(content.data());
  // Sound bytes under an ID that is not theirs: the hash of the content cannot match 0x1234.
  pool.AddWork({{0x1234, data, static_cast<uint32_t>(content.size())}});
  auto first = pool.WaitForIdle();
  ASSERT_TRUE(first.Failed());
  EXPECT_EQ(first.GetFailure().GetCode(), PatchErrors::CorruptData);
  const std::string message = first.GetFailure().GetMessage();
  EXPECT_TRUE(message.starts_with("Invalid chunk ID ")) << message;
  EXPECT_TRUE(message.ends_with(" for chunk 0000000000001234")) << message;

  // A second mismatch and then good work follow the failure. Had either replaced it, the message
  // would end with 0000000000005678 or the wait would succeed.
  pool.AddWork({{0x5678, data, static_cast<uint32_t>(content.size())}});
  pool.AddWork(good);
  auto later = pool.WaitForIdle();
  ASSERT_TRUE(later.Failed());
  EXPECT_EQ(std::string(later.GetFailure().GetMessage()), message);
  EXPECT_EQ(std::string(pool.WaitForIdle().GetFailure().GetMessage()), message);
}

TEST(WorkerPools, DecompressorServesGoodChunksAndFetchesDamagedOnesFromTheFallback) {
  ParsedRelease release = SmallRelease();
  RecordingSource fallback(&release.release);
  auto made = ChunkDecompressPool::Create({2, 8}, fallback.Source());
  ASSERT_TRUE(made.Succeeded());
  const std::vector<uint64_t> ids = release.ChunkIds();
  ASSERT_GE(ids.size(), 4u);
  const auto entry = [&](uint64_t chunkId) {
    const Release::Chunk& chunk = release.release.chunks.at(chunkId);
    return Bundle::ChunkEntry{chunkId, chunk.uncompressedSize, chunk.compressedSize};
  };
  std::vector<ChunkDecompressPool::Work> work;
  work.push_back({release.manifest.get(), entry(ids[0]), release.Compressed(ids[0])});
  std::string damaged = release.Compressed(ids[1]);
  // An XOR with a value other than 0 is sure to change the byte, whatever it was.
  damaged[damaged.size() / 2] ^= 0x55;  // a broken frame
  work.push_back({release.manifest.get(), entry(ids[1]), damaged});
  // A good frame of another chunk: decompresses, but to content of another ID.
  Bundle::ChunkEntry other = entry(ids[2]);
  // The sizes and the bytes stay those of ids[2], so the frame unpacks without error and only the
  // check of the content's ID can refuse it. The answer must then be the content of ids[3], the
  // chunk that was asked for.
  other.chunkId = ids[3];
  work.push_back({release.manifest.get(), other, release.Compressed(ids[2])});
  work.push_back({nullptr, entry(ids[0]), release.Compressed(ids[0])});  // no manifest

  std::vector<ResultFuture<std::string>> futures = (*made)->AddWork(std::move(work));
  ASSERT_EQ(futures.size(), 4u);
  // The futures come back in the order of the work, whichever worker finishes first.
  const uint64_t expected[] = {ids[0], ids[1], ids[3], ids[0]};
  for (size_t i = 0; i < futures.size(); ++i) {
    auto result = Testing::Await(futures[i]);
    ASSERT_TRUE(result.Succeeded()) << i << ": " << result.GetFailure().GetMessage();
    EXPECT_TRUE(*result == release.release.contents.at(expected[i])) << i;
  }
  // Two workers ask the fallback in no fixed order, so both lists are sorted. ids[0] appears once,
  // for the job without a manifest; the first job had the same chunk and was served from its own
  // bytes.
  std::vector<uint64_t> asked = fallback.Asked();
  std::sort(asked.begin(), asked.end());
  std::vector<uint64_t> damagedIds = {ids[1], ids[3], ids[0]};
  std::sort(damagedIds.begin(), damagedIds.end());
  EXPECT_EQ(asked, damagedIds);
}

TEST(WorkerPools, DecompressorShutdownCancelsQueuedJobsAndJobsWaitingForTheirFallback) {
  ParsedRelease release = SmallRelease();
  const std::vector<uint64_t> ids = release.ChunkIds();
  // The fallback parks the worker until the test lets it go, and never answers.
  std::mutex mutex;
  std::condition_variable changed;
  bool inFallback = false;
  bool release_ = false;
  // Keeps the promises alive and unanswered to the end of the test. Like the mutex and the flags,
  // it is declared before the pool, whose worker uses it through the fallback.
  std::vector<Promise<std::string>> never;
  ChunkSource fallback = [&](const ReleaseManifest*, const std::vector<uint64_t>& chunkIds, uint8_t) {
    std::unique_lock<std::mutex> lock(mutex);
    inFallback = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release_; });
    std::vector<ResultFuture<std::string>> futures;
    for (size_t i = 0; i < chunkIds.size(); ++i) {
      never.push_back(Promise<std::string>::MakeState());
      futures.push_back(never.back().GetFuture());
    }
    return futures;
  };
  auto made = ChunkDecompressPool::Create({1, 8}, fallback);
  ASSERT_TRUE(made.Succeeded());
  ChunkDecompressPool& pool = **made;
  const Release::Chunk& chunk = release.release.chunks.at(ids[0]);
  const auto job = [&](std::string bytes) {
    std::vector<ChunkDecompressPool::Work> work;
    work.push_back({release.manifest.get(), {ids[0], chunk.uncompressedSize, chunk.compressedSize}, std::move(bytes)});
    return work;
  };
  // The one worker takes a damaged job and stops in the fallback ...
  std::vector<ResultFuture<std::string>> waiting = pool.AddWork(job("broken"));
  {
    // Waits until the one worker is known to be parked. Otherwise the next job might be added
    // before the worker has started on this one, and it would not be certain that it queues behind
    // it.
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return inFallback; });
  }
  // ... while good jobs queue up behind it.
  std::vector<ResultFuture<std::string>> queued = pool.AddWork(job(release.Compressed(ids[0])));
  // Runs on a thread of its own because the worker is still parked: a shutdown that waits for the
  // worker cannot return before release_ is set below.
  std::thread stopper([&pool] { pool.Shutdown(); });
  // Once the stop is requested, new work is refused at once.
  for (;;) {
    // A probe accepted before the stop just joins the queue with its future pending; one that is
    // ready at once was refused. Letting the worker go before that point could give it time to
    // serve the queued good job, which would then not be cancelled.
    std::vector<ResultFuture<std::string>> probe = pool.AddWork(job("probe"));
    if (probe[0].WaitFor(std::chrono::nanoseconds::zero()) == kWaitReady) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    release_ = true;
  }
  changed.notify_all();
  stopper.join();
  // The first future is cancelled although its fallback never answered, the second although its
  // bytes were good.
  for (const ResultFuture<std::string>* future : {&waiting[0], &queued[0]}) {
    auto result = Testing::Await(*future);
    ASSERT_TRUE(result.Failed());
    EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::Cancelled);
  }
  pool.Shutdown();  // harmless again
}

}  // namespace
}  // namespace Vell
