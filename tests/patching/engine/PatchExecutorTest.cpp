// The plan executor on a real install folder: releases made by the release writer with
// 32-byte chunks, their contents written as names (ReleaseFiles.h: "AAAA" is one chunk),
// planned by the planner against an in-memory patch
// database, executed with chunks from a local seed folder, then checked byte by byte,
// row by row and by the install verification.
#include "patching/engine/PatchExecutor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/Promise.h"
#include "patching/download/ChunkDownloader.h"
#include "patching/download/DownloadClient.h"
#include "patching/download/PatchDownloader.h"
#include "patching/download/SeedDownloader.h"
#include "patching/engine/ChunkCache.h"
#include "patching/engine/InstallVerification.h"
#include "patching/engine/PatchPlanner.h"
#include "patching/formats/ChunkId.h"
#include "base/PosixPatchFileSystem.h"
#include "patching/progress/PatchErrors.h"
#include "tests/base/ScratchFolder.h"
#include "tests/patching/download/ChunkSupplyFixtures.h"
#include "tests/patching/engine/ReleaseFiles.h"
#include "tests/patching/formats/ManifestFixtures.h"
#include "tests/support/FaultInjectingPatchFileSystem.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RecordingPatchSink.h"
#include "tests/support/ReleaseWriter.h"
#include "tests/support/TemporaryFolder.h"

namespace Vell::Testing {
namespace {

namespace fs = std::filesystem;
using File = ReleaseWriter::File;
using Files = std::vector<File>;
using Operation = FaultInjectingPatchFileSystem::Operation;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class PatchExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }

  // A new, empty install and database.
  void Reset() {
    fs::remove_all(folder_.Path("install"));
    fs::create_directories(folder_.Path("install"));
    install_ = folder_.Path("install");
    token_ = std::make_unique<CancellationToken>();
    rooted_ = std::make_unique<PosixPatchFileSystem>(install_);
    faults_ = std::make_unique<FaultInjectingPatchFileSystem>(*rooted_);
    auto opened = PatchDatabase::OpenForWriting({}, ":memory:", false);
    ASSERT_TRUE(opened.Succeeded()) << opened.GetFailure().GetMessage();
    database_ = opened.TakeValue();
    manifests_.clear();
  }

  Release Build(const Files& files, uint32_t chunkSize = 32) {
    ReleaseWriter::Options options;
    options.chunkSize = chunkSize;
    options.maxChunksPerBundle = 4;
    ReleaseWriter writer(options);
    for (File file : files) {
      file.content = Expand(file.content);
      writer.AddFile(std::move(file));
    }
    return writer.Build();
  }

  const ReleaseManifest* Parse(const Release& release) {
    auto parsed = ParseFile(release.manifestFile);
    EXPECT_TRUE(parsed.Succeeded()) << parsed.GetFailure().GetMessage();
    if (parsed.Failed()) return nullptr;
    manifests_.push_back(parsed.TakeValue());
    return manifests_.back().get();
  }

  // The release's bundles, alone in the seed folder.
  void Seed(const Release& release) {
    fs::remove_all(folder_.Path("seed"));
    fs::create_directories(folder_.Path("seed"));
    for (const Release::Bundle& bundle : release.bundles) {
      WriteWholeFile(folder_.Path("seed/" + Release::BundleFileName(bundle.id)), bundle.file);
    }
  }

  std::unique_ptr<PatchPlan> Plan(const ReleaseManifest* manifest) {
    auto plan = PatchPlanner::CreatePlan(plannerOptions_, PatchLogger(), database_.get(), manifest,
                                         {}, {});
    EXPECT_TRUE(plan.Succeeded()) << plan.GetFailure().GetMessage();
    if (plan.Failed() || plan.GetValue() == nullptr) return std::make_unique<PatchPlan>();
    return plan.TakeValue();
  }

  MaybeType<Failure, void> Execute(const PatchPlan& plan, const ReleaseManifest* manifest,
                                   ChunkSource source) {
    ChunkCache cache({folder_.Path(), 0}, PatchLogger(), &plain_);
    PatchExecutor executor(
        options_, sink_.MakeLogger(2), sink_.MakeLogger(2), faults_.get(), std::move(source),
        [&cache](uint64_t id, const void* data, uint32_t size) { return cache.Add(id, data, size); },
        [&cache](uint64_t id, void* data, uint32_t size) { return cache.Read(id, data, size); });
    executor.SetReplaceObserver(replaceObserver_);
    executor.SetReplacementGuard(replacementGuard_);
    return executor.Execute(install_, &plan, database_.get(), manifest, token_.get());
  }

  // Plans and executes the update to `files` with chunks from a seed folder that holds
  // the release's bundles; `adjust` may change the plan first.
  MaybeType<Failure, void> Update(const Files& files,
                                  const std::function<void(PatchPlan&)>& adjust = {}) {
    release_ = Build(files);
    const ReleaseManifest* manifest = Parse(release_);
    if (manifest == nullptr) return Failure("No manifest");
    Seed(release_);
    std::unique_ptr<PatchPlan> plan = Plan(manifest);
    if (adjust) adjust(*plan);
    RecordingSource nowhere(&empty_);
    SeedDownloader::Options seedOptions;
    seedOptions.decompressThreads = {1, 1};
    auto seed = SeedDownloader::Create(seedOptions, PatchLogger(), &plain_, folder_.Path("seed"),
                                       nowhere.Source(), token_.get());
    EXPECT_TRUE(seed.Succeeded());
    return Execute(*plan, manifest, seed.GetValue()->Source());
  }

  PatchEngine::VerifyResult Verify() {
    PatchEngine::VerifyContext context{{0, 0, 0}, sink_.MakeLogger(0), rooted_.get()};
    PatchEngine::VerifyOptions options;
    options.installPath = install_;
    options.database = database_.get();
    options.manifest = manifests_.empty() ? nullptr : manifests_.back().get();
    auto verified = PatchEngine::VerifyInstall(context, options, nullptr);
    EXPECT_TRUE(verified.Succeeded()) << verified.GetFailure().GetMessage();
    return verified.Succeeded() ? verified.TakeValue() : PatchEngine::VerifyResult();
  }

  // Every row the disk does not bear out: a file row whose file is not there as the row
  // says (a regular file, or a link to the row's target), as its path; a chunk row whose
  // bytes on disk do not hash to its chunk ID, as "path@offset".
  std::vector<std::string> UnprovenRows() {
    std::vector<std::string> unproven;
    std::map<uint64_t, std::string> paths;
    EXPECT_TRUE(database_
                    ->EnumerateFiles([&](const PatchDatabase::FileRecord& record) {
                      paths[record.pathId] = record.path;
                      const fs::path path = install_ + "/" + record.path;
                      std::error_code error;
                      const fs::file_status status = fs::symlink_status(path, error);
                      const bool there = record.symlink.empty()
                                             ? fs::is_regular_file(status)
                                             : fs::is_symlink(status) &&
                                                   fs::read_symlink(path, error).string() == record.symlink;
                      if (!there) unproven.push_back(record.path);
                      return Ok();
                    })
                    .Succeeded());
    EXPECT_TRUE(database_
                    ->EnumerateAllChunks([&](const PatchDatabase::ChunkRecord& row) {
                      const std::string content = ReadWholeFile(install_ + "/" + paths[row.pathId]);
                      const std::string where = paths[row.pathId] + "@" + std::to_string(row.offset);
                      if (row.offset + row.size > content.size() ||
                          ComputeChunkId(content.data() + row.offset, row.size, 3) != row.chunkId) {
                        unproven.push_back(where);
                      }
                      return Ok();
                    })
                    .Succeeded());
    return unproven;
  }

  // The install holds `files` exactly, with their rows, and (when `verify`) verifies
  // clean.
  void ExpectInstalled(const Files& files, bool verify = true) {
    for (const File& file : files) {
      SCOPED_TRACE(file.path);
      const fs::path path = install_ + "/" + file.path;
      if (!file.symlinkTarget.empty()) {
        ASSERT_TRUE(fs::is_symlink(path));
        EXPECT_EQ(fs::read_symlink(path).string(), file.symlinkTarget);
        continue;
      }
      ASSERT_FALSE(fs::is_symlink(path));
      EXPECT_EQ(ReadWholeFile(path.string()), Expand(file.content));
      EXPECT_EQ((fs::status(path).permissions() & fs::perms::owner_exec) != fs::perms::none,
                file.executable);
    }
    for (const Release::File& file : release_.files) {
      SCOPED_TRACE(file.path);
      std::vector<PatchDatabase::ChunkRecord> rows;
      ASSERT_TRUE(database_
                      ->EnumerateChunks(file.pathId, 0, PatchDatabase::kWholeFile,
                                        [&](const PatchDatabase::ChunkRecord& row) {
                                          rows.push_back(row);
                                          return Ok();
                                        })
                      .Succeeded());
      std::vector<PatchDatabase::ChunkRecord> expected;
      uint64_t offset = 0;
      for (const uint64_t id : file.chunkIds) {
        expected.push_back({file.pathId, offset, id, release_.chunks.at(id).uncompressedSize});
        offset += expected.back().size;
      }
      EXPECT_EQ(rows, expected);
    }
    EXPECT_TRUE(UnprovenRows().empty());
    if (!verify) return;
    const PatchEngine::VerifyResult verified = Verify();
    EXPECT_TRUE(verified.IsClean()) << ::testing::PrintToString(sink_.Messages());
    EXPECT_EQ(verified.manifestFiles.size(), files.size());
  }

  ScopedTemporaryFolder folder_{"vell-executor"};
  std::string install_;
  PosixPatchFileSystem plain_;
  std::unique_ptr<PosixPatchFileSystem> rooted_;
  std::unique_ptr<FaultInjectingPatchFileSystem> faults_;
  std::unique_ptr<PatchDatabase> database_;
  std::vector<std::unique_ptr<ReleaseManifest>> manifests_;
  Release release_;
  Release empty_;
  PatchPlanner::Options plannerOptions_;
  PatchExecutor::Options options_{0, {1, 1}, {0, 0, 0}};
  PatchExecutor::ReplaceObserver replaceObserver_;
  ReplacementGuard replacementGuard_;
  std::unique_ptr<CancellationToken> token_;
  RecordingSink sink_;
};

TEST_F(PatchExecutorTest, UpdatesReachTheReleaseByteForByte) {
  struct Case {
    const char* name;
    Files before;
    Files after;
  };
  const Case cases[] = {
      {"fresh install",
       {},
       {Plain("a/b/c.txt", "AAAABBBBCC"), Executable("run.sh", "#!/bin/sh\n"), Plain("empty", ""),
        Link("link", "a/b/c.txt"), Link("a/up", "../run.sh")}},
      {"chunks reused within and across files",
       {Plain("x", "AAAABBBBCCCC"), Plain("y", "DDDDEEEE")},
       {Plain("x", "CCCCAAAADDDDZZZZ"), Plain("y", "EEEEBBBB")}},
      {"a change of length only", {Plain("x", "AAAABBBBCCCC")}, {Plain("x", "AAAABBBB")}},
      {"a file emptied", {Plain("x", "AAAABBBB")}, {Plain("x", "")}},
      {"a link replaces a file", {Plain("x", "AAAA"), Plain("t", "BBBB")},
       {Link("x", "t"), Plain("t", "BBBB")}},
      {"a file replaces a link", {Link("x", "t"), Plain("t", "BBBB")},
       {Plain("x", "AAAA"), Plain("t", "BBBB")}},
      {"deleted files and nested folders, their chunks reused",
       {Plain("d/e/f/g", "AAAA"), Plain("d/h", "BBBB"), Plain("k", "CCCC")},
       {Plain("k", "BBBBAAAACCCC")}},
      {"a chunk repeated within a slice", {}, {Plain("r", "QQQQQQQQQQQQRRRRQQQQ")}},
      {"the permission flag alone", {Plain("x", "AAAA")}, {Executable("x", "AAAA")}},
      // A folder the run reaches, deletes and then needs again is made again.
      {"a folder becomes a file", {Plain("d/e/f", "AAAA"), Plain("d/g", "CCCC")},
       {Plain("d/e", "BBBB"), Plain("d/g", "CCCC")}},
      {"a file becomes a folder", {Plain("d/e", "AAAA")}, {Plain("d/e/f", "BBBB")}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Reset();
    ASSERT_TRUE(Update(test.before).Succeeded());
    ExpectInstalled(test.before);
    MaybeType<Failure, void> updated = Update(test.after);
    ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
    ExpectInstalled(test.after);
    // Deleted folders go deepest first, so none is left behind.
    if (std::string(test.name).starts_with("deleted")) {
      EXPECT_FALSE(fs::exists(install_ + "/d"));
    }
  }
}

// A stranger who may write the install moves a folder the run has reached away, or
// removes it, and puts a link to elsewhere in its place between two of the run's files
// there: the run never writes through the link.
TEST_F(PatchExecutorTest, AFolderSwappedForALinkBetweenTwoFilesIsNeverWrittenThrough) {
  const std::string outside = folder_.Path("outside");
  for (const bool moved : {true, false}) {
    SCOPED_TRACE(moved ? "moved away" : "removed");
    Reset();
    // The run writes the files itself, one after the other: the second is opened once the
    // first is written and looked at.
    options_.fileWriters = 0;
    fs::remove_all(outside);
    fs::create_directories(outside);
    int opens = 0;
    faults_->BeforeCall(Operation::OpenForWriting, [&] {
      if (++opens != 2) return;  // before data/b
      if (moved) {
        fs::rename(install_ + "/data", install_ + "/data.old");
      } else {
        fs::remove_all(install_ + "/data");
      }
      fs::create_directory_symlink(outside, install_ + "/data");
    });
    MaybeType<Failure, void> updated = Update({Plain("data/a", "AAAA"), Plain("data/b", "BBBB")});
    faults_->BeforeCall(Operation::OpenForWriting, {});
    EXPECT_TRUE(fs::is_empty(outside));
    if (moved) {
      // The folder the run reached takes the file, wherever it is now.
      ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
      EXPECT_EQ(ReadWholeFile(install_ + "/data.old/b"), Expand("BBBB"));
    } else {
      ASSERT_TRUE(updated.Failed());
      EXPECT_EQ(updated.GetFailure().GetCode(), PatchErrors::AccessDenied) << updated.GetFailure().GetMessage();
    }
  }
}

TEST_F(PatchExecutorTest, AFileOnDiskThatTheDatabaseDoesNotKnowIsRebuilt) {
  fs::create_directories(install_ + "/a");
  WriteWholeFile(install_ + "/a/file", "stale content that is longer");
  ASSERT_TRUE(Update({Plain("a/file", "AAAABB")}).Succeeded());
  ExpectInstalled({Plain("a/file", "AAAABB")});
}

TEST_F(PatchExecutorTest, AReusedChunkWithWrongBytesAddsNoRows) {
  ASSERT_TRUE(Update({Plain("x", "AAAABBBB")}).Succeeded());
  // Same length and same rows, other bytes: only the hashing can tell.
  WriteWholeFile(install_ + "/x", Expand("AAAAXXXX"));
  MaybeType<Failure, void> updated = Update({Plain("x", "BBBBAAAACCCC")});
  ASSERT_TRUE(updated.Failed());
  EXPECT_TRUE(Contains(updated.GetFailure().GetMessage(), "Error hashing chunk data: Invalid chunk ID"))
      << updated.GetFailure().GetMessage();
  EXPECT_EQ(updated.GetFailure().GetCode(), PatchErrors::CorruptData);
  EXPECT_TRUE(UnprovenRows().empty());
  bool anyRow = false;
  ASSERT_TRUE(database_
                  ->EnumerateChunks(release_.files[0].pathId, 0, 64,
                                    [&](const PatchDatabase::ChunkRecord&) {
                                      anyRow = true;
                                      return Ok();
                                    })
                  .Succeeded());
  EXPECT_FALSE(anyRow);
}

TEST_F(PatchExecutorTest, DownloadsRunAheadOfTheWritingWithinTheLimitInOrderOfNeed) {
  // Four slices of at most 64 bytes: a is two, b is two.
  const Files files = {Plain("a", "AAAABBBBCCCCDDDD"), Plain("b", "EEEEFFFFGGGG")};
  struct Case {
    uint64_t limit;
    uint64_t sliceSize;
    std::vector<size_t> writtenAtEachCall;  // empty: the execution fails
  };
  const Case cases[] = {
      {0, 64, {0}},            // no limit: every slice's downloads at once, in one call
      {64, 64, {0, 1, 2, 3}},  // one slice ahead
      {128, 64, {0, 1, 2}},    // two slices ahead, the first two asked for together
      {64, 128, {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.limit);
    Reset();
    sink_.Clear();
    release_ = Build(files);
    const ReleaseManifest* manifest = Parse(release_);
    plannerOptions_.sliceSize = test.sliceSize;
    options_.downloadLimit = test.limit;
    std::unique_ptr<PatchPlan> plan = Plan(manifest);
    RecordingSource source(&release_);
    std::vector<size_t> writtenAtEachCall;
    ChunkSource counting = [&](const ReleaseManifest* m, const std::vector<uint64_t>& ids, uint8_t priority) {
      writtenAtEachCall.push_back(sink_.CountEvents("executor.slice_written"));
      return source.Source()(m, ids, priority);
    };
    MaybeType<Failure, void> executed = Execute(*plan, manifest, counting);
    if (test.writtenAtEachCall.empty()) {
      ASSERT_TRUE(executed.Failed());
      EXPECT_TRUE(Contains(executed.GetFailure().GetMessage(),
                           "Error processing slice 0-128: Slice is larger than the download limit"));
      continue;
    }
    ASSERT_TRUE(executed.Succeeded()) << executed.GetFailure().GetMessage();
    EXPECT_EQ(writtenAtEachCall, test.writtenAtEachCall);
    EXPECT_EQ(source.Asked(), plan->downloadChunks);
    ExpectInstalled(files);
  }
}

TEST_F(PatchExecutorTest, WhatASliceHasReceivedIsWrittenWhileItWaitsForTheRest) {
  // Four chunks, one slice; one download is held back. Whatever its place, the others
  // reach the file while it is awaited, also those after it.
  const Files files = {Plain("a", "AAAABBBBCCCCDDDD")};
  for (const char* held : {"DDDD", "BBBB", "AAAA"}) {
    SCOPED_TRACE(held);
    Reset();
    release_ = Build(files);
    const ReleaseManifest* manifest = Parse(release_);
    plannerOptions_.sliceSize = 1024;
    std::unique_ptr<PatchPlan> plan = Plan(manifest);
    Promise<std::string> late = Promise<std::string>::MakeState();
    std::string lateBytes;
    ChunkSource source = [&](const ReleaseManifest*, const std::vector<uint64_t>& ids, uint8_t) {
      std::vector<ResultFuture<std::string>> futures;
      for (uint64_t id : ids) {
        const std::string& bytes = release_.contents.at(id);
        if (bytes == Expand(held)) lateBytes = bytes;
        futures.push_back(bytes == Expand(held) ? late.GetFuture() : ReadyFuture(bytes));
      }
      return futures;
    };
    const size_t slicesBefore = sink_.CountEvents("executor.slice_written");
    MaybeType<Failure, void> executed = Ok();
    std::thread executing([&] { executed = Execute(*plan, manifest, source); });
    const std::string whole = Expand("AAAABBBBCCCCDDDD");
    const size_t chunk = Expand("AAAA").size();
    const size_t heldAt = whole.find(Expand(held));
    const auto othersWritten = [&] {
      const std::string now = ReadWholeFile(install_ + "/a");
      if (now.size() != whole.size()) return false;
      for (size_t at = 0; at < whole.size(); at += chunk) {
        if (at != heldAt && now.compare(at, chunk, whole, at, chunk) != 0) return false;
      }
      return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool written = false;
    while (!written && std::chrono::steady_clock::now() < deadline) {
      written = othersWritten();
      if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(written);
    EXPECT_EQ(sink_.CountEvents("executor.slice_written"), slicesBefore);
    late.SetValue(lateBytes);
    executing.join();
    ASSERT_TRUE(executed.Succeeded()) << executed.GetFailure().GetMessage();
    ExpectInstalled(files);
  }
}

TEST_F(PatchExecutorTest, ACancelledWaitForADownloadEndsPromptly) {
  release_ = Build({Plain("a", "AAAA")});
  const ReleaseManifest* manifest = Parse(release_);
  std::unique_ptr<PatchPlan> plan = Plan(manifest);
  RecordingSource source(&release_);
  source.Hold();  // the download never arrives: only the cancel can end the wait
  std::atomic<bool> returned{false};
  std::thread canceller([&] {
    // Once the download is asked for, so that it is the wait for it that ends.
    while (source.Calls() == 0 && !returned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    token_->Cancel();
  });
  MaybeType<Failure, void> executed = Execute(*plan, manifest, source.Source());
  returned = true;
  canceller.join();
  EXPECT_NE(source.Calls(), 0u) << "the download was asked for";
  ASSERT_TRUE(executed.Failed());
  EXPECT_EQ(executed.GetFailure().GetCode(), PatchErrors::Cancelled);
}

TEST_F(PatchExecutorTest, PlansThatBreakTheExecutorsRulesFailBeforeHarm) {
  // A chunk to take from a download that was never issued fails at once.
  MaybeType<Failure, void> executed =
      Update({Plain("a", "AAAA")}, [](PatchPlan& plan) { plan.downloadChunks.clear(); });
  ASSERT_TRUE(executed.Failed());
  EXPECT_TRUE(Contains(executed.GetFailure().GetMessage(), "No download of the chunk is in flight"));

  // A database row whose path would leave the install is not deleted.
  Reset();
  WriteWholeFile(folder_.Path("victim"), "keep me");
  PatchDatabase::FileRecord row;
  row.pathId = 42;
  row.path = "../victim";
  ASSERT_TRUE(database_->PutFile(row).Succeeded());
  executed = Update({Plain("a", "AAAA")});
  ASSERT_TRUE(executed.Failed());
  EXPECT_TRUE(Contains(executed.GetFailure().GetMessage(), "Error deleting file ../victim: Unsafe install path"))
      << executed.GetFailure().GetMessage();
  EXPECT_EQ(ReadWholeFile(folder_.Path("victim")), "keep me");

  // A link target that climbs out of the install is refused before the link is made.
  // Manifests refuse such targets, so the file plan points into a body of its own.
  Reset();
  ManifestTables tables = Build({Link("up", "x")}).tables;
  tables.files[0].symlinkTarget = "../../outside";
  const std::string body = WriteManifestBody(tables);
  const ManifestFile* unsafe = flatbuffers::GetRoot<ManifestBody>(body.data())->files()->Get(0);
  executed = Update({Link("up", "x")}, [unsafe](PatchPlan& plan) { plan.files[0].file = unsafe; });
  ASSERT_TRUE(executed.Failed());
  EXPECT_TRUE(Contains(executed.GetFailure().GetMessage(),
                       "Error processing symbolic link up: Unsafe link target ../../outside"))
      << executed.GetFailure().GetMessage();
  EXPECT_FALSE(fs::is_symlink(install_ + "/up"));
}

// Marks the plan's file at `path` to be replaced whole.
std::function<void(PatchPlan&)> ReplacingWhole(const ReleaseManifest** manifest, const std::string& path) {
  return [manifest, path](PatchPlan& plan) {
    for (PatchPlan::FilePlan& file : plan.files) file.replaceWhole = (*manifest)->GetFilePath(file.file) == path;
  };
}

TEST_F(PatchExecutorTest, AFileReplacedWholeIsNeverWrittenWhereItLies) {
  struct Case {
    const char* name;
    Files before;
    Files after;
  };
  const Case cases[] = {
      {"chunks reused from itself and from another file",
       {Executable("run", "AAAABBBBCCCC"), Plain("y", "DDDDEEEE")},
       {Executable("run", "CCCCAAAAEEEEZZZZ"), Plain("y", "DDDDEEEE")}},
      {"shorter", {Executable("run", "AAAABBBBCCCC")}, {Executable("run", "AAAABBBB")}},
      {"the permission flag alone", {Plain("run", "AAAA")}, {Executable("run", "AAAA")}},
      {"a file the database does not know", {}, {Executable("run", "AAAABBBB")}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Reset();
    ASSERT_TRUE(Update(test.before).Succeeded());
    if (test.before.empty()) WriteWholeFile(install_ + "/run", "a program the database does not know");
    const std::string old = ReadWholeFile(install_ + "/run");
    // A second name of the file as it was: whatever runs from it is never written to.
    fs::create_hard_link(install_ + "/run", folder_.Path("running"));
    const ReleaseManifest* manifest = nullptr;
    std::vector<PatchExecutor::ReplaceStep> steps;
    replaceObserver_ = [&](PatchExecutor::ReplaceStep step, const std::string& path) {
      EXPECT_EQ(path, "run");
      steps.push_back(step);
      // At every step the file is one release's, whole, and the rows name only its bytes.
      const std::string now = ReadWholeFile(install_ + "/run");
      EXPECT_TRUE(now == old || now == Expand(test.after.front().content));
      EXPECT_TRUE(UnprovenRows().empty()) << ::testing::PrintToString(UnprovenRows());
    };
    const Files& after = test.after;
    auto adjust = [&](PatchPlan& plan) {
      manifest = manifests_.back().get();
      ReplacingWhole(&manifest, "run")(plan);
    };
    MaybeType<Failure, void> updated = Update(after, adjust);
    ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
    ExpectInstalled(after);
    EXPECT_EQ(ReadWholeFile(folder_.Path("running")), old);
    EXPECT_FALSE(fs::equivalent(install_ + "/run", folder_.Path("running")));
    EXPECT_FALSE(fs::exists(install_ + "/run.new"));
    using Step = PatchExecutor::ReplaceStep;
    EXPECT_EQ(steps, (std::vector<Step>{Step::kCopied, Step::kBuilt, Step::kUnlisted, Step::kRenamed, Step::kListed}));
    replaceObserver_ = {};
    fs::remove(folder_.Path("running"));
  }
}

// The copy of a file replaced whole takes the file's place only where the replacement
// guard lets it (the guard renames it there, as the removal rule judges it): one the guard
// keeps stays as it was, the copy goes, and the run fails naming it. Where nothing stands
// at the name, there is nothing to keep, and the copy takes it.
TEST_F(PatchExecutorTest, AFileReplacedWholeTakesItsPlaceOnlyWhereTheGuardLetsIt) {
  const struct {
    const char* name;
    bool before;  // a file stands at the name
    bool lets;
  } cases[] = {
      {"the guard lets it", true, true},
      {"the guard keeps it", true, false},
      {"nothing stands at the name", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    const Files before = {Executable("run", "AAAABBBBCCCC")};
    const Files after = {Executable("run", "CCCCAAAAZZZZ")};
    if (c.before) {
      ASSERT_TRUE(Update(before).Succeeded());
    }
    const std::string old = c.before ? ReadWholeFile(install_ + "/run") : std::string();
    std::vector<std::string> asked;
    replacementGuard_ = [&](const std::string& copy, const std::string& path) -> MaybeType<Failure, bool> {
      asked.push_back(path);
      if (!c.lets) return false;
      return rooted_->ReplaceWhereOthersCould(install_, copy, path, {});
    };
    const ReleaseManifest* manifest = nullptr;
    MaybeType<Failure, void> updated = Update(after, [&](PatchPlan& plan) {
      manifest = manifests_.back().get();
      ReplacingWhole(&manifest, "run")(plan);
    });
    replacementGuard_ = {};
    EXPECT_EQ(asked, std::vector<std::string>{install_ + "/run"});
    EXPECT_FALSE(fs::exists(install_ + "/run.new"));
    if (c.lets || !c.before) {
      ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
      ExpectInstalled(after);
    } else {
      ASSERT_TRUE(updated.Failed());
      EXPECT_TRUE(Contains(updated.GetFailure().GetMessage(), install_ + "/run is not replaced"))
          << updated.GetFailure().GetMessage();
      EXPECT_EQ(ReadWholeFile(install_ + "/run"), old);
    }
  }
}

TEST_F(PatchExecutorTest, EveryFailedFileOperationLeavesOnlyProvenRows) {
  const Files before = {Plain("x", "AAAABBBBCCCC"), Plain("y", "DDDD"), Plain("d/z", "EEEE"), Link("v", "y")};
  // n/ holds new files of one downloaded slice each, which writer threads write whole while
  // the run goes on: a failure among them leaves every other one recorded as it is. The
  // link v leads elsewhere.
  const Files after = {Plain("x", "CCCCAAAAFFFF"), Executable("e/w", "BBBBDDDDEEEE"), Link("l", "x"),
                       Link("v", "x"),              Plain("n/g", "GGGG"),
                       Plain("n/h", "HHHH"),        Executable("n/i", "IIII"),
                       Plain("n/j", "JJJJ")};
  plannerOptions_.sliceSize = 64;
  const Operation operations[] = {Operation::OpenForReading, Operation::OpenForWriting,
                                  Operation::Read,           Operation::Write,
                                  Operation::Resize,         Operation::SetPermissions,
                                  Operation::Delete,         Operation::GetStatus,
                                  Operation::CreateDirectories, Operation::CreateSymbolicLink,
                                  Operation::Sync,           Operation::Rename};
  // Once as written in place, once with x replaced whole, which must also stay one
  // release's bytes whatever fails.
  for (const bool whole : {false, true}) {
    const ReleaseManifest* manifest = nullptr;
    const std::function<void(PatchPlan&)> adjust = [&](PatchPlan& plan) {
      manifest = manifests_.back().get();
      if (whole) ReplacingWhole(&manifest, "x")(plan);
    };
    for (const Operation operation : operations) {
      for (uint64_t nth = 1;; ++nth) {
        SCOPED_TRACE(::testing::Message() << "whole " << whole << " operation " << static_cast<int>(operation)
                                          << " call " << nth);
        Reset();
        ASSERT_TRUE(Update(before).Succeeded());
        const uint64_t base = faults_->CallCount(operation);
        faults_->FailCall(operation, base + nth, Failure(PatchErrors::AccessDenied, "Injected"));
        MaybeType<Failure, void> updated = Update(after, adjust);
        const bool reached = faults_->CallCount(operation) >= base + nth;
        if (reached) {
          EXPECT_TRUE(updated.Failed() || operation == Operation::Delete);
        }
        EXPECT_TRUE(UnprovenRows().empty()) << ::testing::PrintToString(UnprovenRows());
        if (whole) {
          const std::string x = ReadWholeFile(install_ + "/x");
          EXPECT_TRUE(x == Expand("AAAABBBBCCCC") || x == Expand("CCCCAAAAFFFF"));
        }
        // A second run completes what the failed one left; a file whose new time could
        // not be recorded is for the verification before the next update to find.
        MaybeType<Failure, void> again = Update(after, adjust);
        ASSERT_TRUE(again.Succeeded()) << again.GetFailure().GetMessage();
        ExpectInstalled(after, false);
        if (!reached) break;
      }
    }
  }
}

// New files of one downloaded slice are written by writer threads while the run goes on;
// each case holds as it does where the executor writes every file itself.
TEST_F(PatchExecutorTest, NewFilesWrittenAlongsideTheRunEndAsTheRunDoes) {
  Files many;
  for (const char letter : std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) {
    many.push_back(Plain(std::string("n/f") + letter, std::string(4, letter)));
  }
  const auto Made = [&] {
    size_t made = 0;
    for (const auto& entry : fs::directory_iterator(install_ + "/n")) made += entry.is_regular_file() ? 1 : 0;
    return made;
  };
  const PatchExecutor::Options initial = options_;
  for (const uint32_t writers : {0u, 4u}) {
    SCOPED_TRACE(writers);
    const auto Fresh = [&] {
      Reset();
      options_ = initial;
      options_.fileWriters = writers;
    };
    {
      SCOPED_TRACE("a full window: the slices of the files after a link are still prepared");
      Fresh();
      options_.downloadLimit = 128;
      const Files files = {Plain("n/a0", "AAAA"), Plain("n/a1", "BBBB"), Plain("n/a2", "CCCC"),
                           Plain("n/a3", "DDDD"), Plain("n/a4", "EEEE"), Link("n/b", "a0"),
                           Plain("n/c", "FFFF"),  Plain("n/d", "GGGG")};
      MaybeType<Failure, void> updated = Update(files);
      ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
      ExpectInstalled(files);
    }
    {
      SCOPED_TRACE("a name that could not be cleared holds the new file and nothing past it");
      Fresh();
      fs::create_directories(install_ + "/n");
      WriteWholeFile(install_ + "/n/g", std::string(500, 'z'));
      faults_->FailCall(Operation::Delete, 1, Failure(PatchErrors::AccessDenied, "Injected"),
                        FaultInjectingPatchFileSystem::kEveryCallFromThen);
      MaybeType<Failure, void> updated = Update({Plain("n/g", "GGGG")});
      ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
      EXPECT_EQ(ReadWholeFile(install_ + "/n/g"), Expand("GGGG"));
    }
    // The run stops at a cancel or a failure met by the first file made: of the files
    // handed to the writers by then, only those already being made are made. Every chunk
    // is there at once, and the writers that come to make a file wait there until the
    // first file has met the stop; that one first waits until several files more than
    // there are writers are handed over, so that some wait for a writer when it comes.
    enum class Stop { kCancel, kFailure };
    const auto Gated = [&](Stop stop) {
      constexpr uint64_t kHanded = 12;
      std::mutex mutex;
      std::condition_variable changed;
      bool open = false;
      bool first = true;
      bool handed = false;
      const auto Open = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
      };
      if (writers != 0) {
        faults_->BeforeCall(Operation::CreateDirectories, [&] {
          std::lock_guard<std::mutex> lock(mutex);
          changed.notify_all();
        });
        faults_->BeforeCall(Operation::OpenForWriting, [&] {
          std::unique_lock<std::mutex> lock(mutex);
          if (std::exchange(first, false)) {
            handed = changed.wait_for(lock, std::chrono::seconds(20), [&] {
              return faults_->CallCount(Operation::CreateDirectories) > kHanded;
            });
            return;
          }
          changed.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
        });
      }
      if (stop == Stop::kCancel) {
        // The first file's first write: the run is cancelled, and that write goes on.
        faults_->BeforeWrite([&](FileHandle, uint64_t, uint64_t) {
          token_->Cancel();
          Open();
        });
      } else {
        // The first file's first write fails; the file is then looked at.
        faults_->FailCall(Operation::Write, 1, Failure(PatchErrors::NoDiskSpace, "Injected"));
        faults_->BeforeCall(Operation::GetStatus, Open);
      }
      release_ = Build(many);
      const ReleaseManifest* manifest = Parse(release_);
      std::unique_ptr<PatchPlan> plan = Plan(manifest);
      const ChunkSource ready = [&](const ReleaseManifest*, const std::vector<uint64_t>& ids, uint8_t) {
        std::vector<ResultFuture<std::string>> futures;
        for (const uint64_t id : ids) futures.push_back(ReadyFuture(release_.contents.at(id)));
        return futures;
      };
      MaybeType<Failure, void> executed = Execute(*plan, manifest, ready);
      for (const Operation operation : {Operation::CreateDirectories, Operation::OpenForWriting, Operation::GetStatus}) {
        faults_->BeforeCall(operation, {});
      }
      faults_->BeforeWrite({});
      if (writers != 0) {
        EXPECT_TRUE(handed) << "the files were not handed to the writers";
      }
      return executed;
    };
    {
      SCOPED_TRACE("a cancel at the first write stops the run there");
      Fresh();
      MaybeType<Failure, void> updated = Gated(Stop::kCancel);
      ASSERT_TRUE(updated.Failed());
      EXPECT_EQ(updated.GetFailure().GetCode(), PatchErrors::Cancelled) << updated.GetFailure().GetMessage();
      // The file being written, and those the other writers had begun to make by then.
      EXPECT_LE(Made(), std::max<size_t>(writers, 1));
      EXPECT_TRUE(UnprovenRows().empty()) << ::testing::PrintToString(UnprovenRows());
    }
    {
      SCOPED_TRACE("a failure stops the files not made yet");
      Fresh();
      MaybeType<Failure, void> updated = Gated(Stop::kFailure);
      ASSERT_TRUE(updated.Failed());
      EXPECT_EQ(updated.GetFailure().GetCode(), PatchErrors::NoDiskSpace) << updated.GetFailure().GetMessage();
      EXPECT_LE(Made(), std::max<size_t>(writers, 1));
      EXPECT_TRUE(UnprovenRows().empty()) << ::testing::PrintToString(UnprovenRows());
      MaybeType<Failure, void> again = Update(many);
      ASSERT_TRUE(again.Succeeded()) << again.GetFailure().GetMessage();
      ExpectInstalled(many);
    }
    {
      // How many the other writers make meanwhile is the gated cases' to tell.
      SCOPED_TRACE("a file that cannot be made leaves no row");
      Fresh();
      faults_->FailCall(Operation::OpenForWriting, 1, Failure(PatchErrors::AccessDenied, "Injected"));
      MaybeType<Failure, void> updated = Update(many);
      ASSERT_TRUE(updated.Failed());
      EXPECT_EQ(updated.GetFailure().GetCode(), PatchErrors::AccessDenied) << updated.GetFailure().GetMessage();
      EXPECT_LT(Made(), many.size());
      EXPECT_TRUE(UnprovenRows().empty()) << ::testing::PrintToString(UnprovenRows());
    }
    {
      SCOPED_TRACE("a full disk met while an earlier file waits for its bytes is the run's failure, not a cancel");
      Fresh();
      release_ = Build({Plain("a", "AAAA"), Plain("b", "BBBB")});
      const ReleaseManifest* manifest = Parse(release_);
      std::unique_ptr<PatchPlan> plan = Plan(manifest);
      // a's bytes come once b's write has failed (or after a while).
      Promise<std::string> late = Promise<std::string>::MakeState();
      ChunkSource source = [&](const ReleaseManifest*, const std::vector<uint64_t>& ids, uint8_t) {
        std::vector<ResultFuture<std::string>> futures;
        for (const uint64_t id : ids) {
          const std::string& bytes = release_.contents.at(id);
          futures.push_back(bytes == Expand("AAAA") ? late.GetFuture() : ReadyFuture(bytes));
        }
        return futures;
      };
      faults_->FailCall(Operation::Write, 1, Failure(PatchErrors::NoDiskSpace, "Injected"),
                        FaultInjectingPatchFileSystem::kEveryCallFromThen);
      std::thread releaser([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (faults_->CallCount(Operation::Write) == 0 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        late.SetValue(Expand("AAAA"));
      });
      MaybeType<Failure, void> executed = Execute(*plan, manifest, source);
      releaser.join();
      ASSERT_TRUE(executed.Failed());
      EXPECT_EQ(executed.GetFailure().GetCode(), PatchErrors::NoDiskSpace) << executed.GetFailure().GetMessage();
      EXPECT_TRUE(UnprovenRows().empty()) << ::testing::PrintToString(UnprovenRows());
    }
  }
}

TEST_F(PatchExecutorTest, ChunksComeOverHttpFromNginx) {
  auto started = NginxServer::Start();
  ASSERT_TRUE(started.Succeeded()) << started.GetFailure().GetMessage();
  const std::unique_ptr<NginxServer> server = started.TakeValue();
  std::string a(5000, 'A');
  std::string b(3750, 'A');
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>('A' + (i * 7919 >> 3) % 26);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + (i * 104729 >> 2) % 26);
  const Files files = {Plain("a", a), Plain("dir/b", b)};
  release_ = Build(files, 4096);
  const ReleaseManifest* manifest = Parse(release_);
  for (const Release::Bundle& bundle : release_.bundles) {
    server->WriteFile("bundles/" + Release::BundleFileName(bundle.id), bundle.file);
  }

  PatchDownloader::Options downloaderOptions;
  downloaderOptions.retryInitialDelay = 0;
  downloaderOptions.retryMaxDelay = 0;
  auto downloader = PatchDownloader::Downloader::Create(
      downloaderOptions, PatchLogger(),
      [](const HttpClient::Options& clientOptions) { return PatchDownloader::CreateClient(nullptr, clientOptions); },
      [](const std::string&, uint32_t, const PatchDownloader::ServerUse&, const CancellationToken*)
          -> MaybeType<Failure, std::string> { return std::string("127.0.0.1"); });
  ASSERT_TRUE(downloader.Succeeded()) << downloader.GetFailure().GetMessage();
  ChunkDownloader::Options chunkOptions;
  auto chunks = ChunkDownloader::Create(
      &chunkOptions, PatchLogger(),
      ChunkDownloader::BindDownloadRanges(*downloader.GetValue(), token_.get()), server->HttpUrl("/bundles"));
  ASSERT_TRUE(chunks.Succeeded()) << chunks.GetFailure().GetMessage();

  options_.downloadLimit = 64 * 1024;  // several top-ups
  plannerOptions_.sliceSize = 32 * 1024;
  std::unique_ptr<PatchPlan> plan = Plan(manifest);
  MaybeType<Failure, void> executed = Execute(*plan, manifest, chunks.GetValue()->DecodedSource());
  ASSERT_TRUE(executed.Succeeded()) << executed.GetFailure().GetMessage();
  ExpectInstalled(files);
  chunks.GetValue()->Stop();
}

}  // namespace
}  // namespace Vell::Testing
