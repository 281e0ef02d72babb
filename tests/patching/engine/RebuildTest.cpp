// The database rebuild and the repair run mode on a real install folder, an in-memory
// patch database and releases made by the release writer: what is cut and recorded,
// what is deleted from disk and database, which folders go, cancellation, and the paths
// that must never be deleted.
#include "patching/engine/Rebuild.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "patching/progress/PatchErrors.h"
#include "tests/patching/engine/InstallFolder.h"
#include "tests/patching/engine/ReleaseFiles.h"
#include "tests/patching/formats/ManifestFixtures.h"
#include "tests/support/RecordingPatchSink.h"
#include "tests/support/ReleaseWriter.h"
#include "tests/support/TestCertificates.h"

namespace Vell::Testing {
namespace {

namespace fs = std::filesystem;
using Operation = FaultInjectingPatchFileSystem::Operation;
using PatchEngine::RebuildOptions;
using PatchEngine::RepairContext;
using PatchEngine::VerifyResult;
using Strings = std::vector<std::string>;

// What the database holds, by path: the files row and the chunk IDs of its chunk rows.
struct Row {
  PatchDatabase::FileRecord file;
  std::vector<uint64_t> chunkIds;
  // Lets two whole maps of rows be compared in one expectation, with the order of the chunk IDs
  // included.
  bool operator==(const Row&) const = default;
};

// Fixture for a rebuild from start to end. UseRelease makes the manifest, InstallRelease and Disk
// fill the install folder, Verify compares folder and database, and the rebuild works from that
// result. Rows then reads the database back. Calls to the file system go through a wrapper that
// counts them and can make chosen ones fail.
class RebuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = PatchDatabase::OpenForWriting({}, ":memory:", false);
    ASSERT_TRUE(opened.Succeeded());
    database_ = opened.TakeValue();
    // Two workers cut files at the same time, yet the tests can expect fixed log lines and rows,
    // because the rebuild reports in a set order.
    Rechunker::Options options;
    options.threadCount = 2;
    rechunker_ = std::make_unique<Rechunker>(options, PatchLogger(), install_, fileSystem_);
  }

  // The release of `files`, cut in 32-byte chunks; parameter sets 1 and 2 (32-byte chunks
  // too) are given chunking versions `version1` and `version2` when not 0xFF, which only
  // a signed manifest whose checks are skipped may carry.
  void UseRelease(const std::vector<ReleaseWriter::File>& files, uint8_t version1 = 0xFF,
                  uint8_t version2 = 0xFF) {
    ReleaseWriter::Options options;
    options.chunkSize = 32;
    ReleaseWriter writer(options);
    // The IDs 1 and 2 are what a test puts into chunkingParameterSetId to have a file fall under a
    // changed chunking version.
    writer.AddChunkingParameterSet(1, 32, 32, 32);
    writer.AddChunkingParameterSet(2, 32, 32, 32);
    // Contents are added as they are. Tests here call Expand themselves, since the same list is
    // also written to disk by InstallRelease.
    for (const ReleaseWriter::File& file : files) writer.AddFile(file);
    release_ = writer.Build();
    MaybeType<Failure, std::unique_ptr<ReleaseManifest>> parsed;
    // With both versions at 0xFF the release writer's own manifest file is read as it is.
    if (version1 == 0xFF && version2 == 0xFF) {
      parsed = ParseFile(release_.manifestFile);
    } else {
      // The versions are changed in the release's tables, and a new manifest file is then written
      // and signed from those tables. Path and chunk IDs stay as the writer made them, so
      // ReleaseFile can still be used for comparison.
      for (ManifestTables::ChunkingParameterSet& set : release_.tables.chunkingParameterSets) {
        if (set.id == 1 && version1 != 0xFF) set.chunkingVersion = version1;
        if (set.id == 2 && version2 != 0xFF) set.chunkingVersion = version2;
      }
      // Kept in a member, so the key outlives this function along with the manifest that was read
      // with it.
      signingKey_ = GenerateKey(KeyKind::kRsa2048);
      ManifestFileOptions framing;
      framing.signingKey = signingKey_.get();
      ReleaseManifest::Options trusting;
      trusting.publicKey = signingKey_.get();
      trusting.skipVerification = true;
      parsed = ParseFile(EncodeManifestFile(WriteManifestBody(release_.tables), framing), trusting);
    }
    ASSERT_TRUE(parsed.Succeeded()) << parsed.GetFailure().GetMessage();
    manifest_ = parsed.TakeValue();
  }

  // Writes the release's files to disk, links as links.
  void InstallRelease(const std::vector<ReleaseWriter::File>& files) {
    for (const ReleaseWriter::File& file : files) {
      if (file.symlinkTarget.empty()) {
        Disk(file.path, file.content);
      } else {
        // create_symlink makes no parent folders, so they have to be there first.
        fs::create_directories(fs::path(install_ + "/" + file.path).parent_path());
        fs::create_symlink(file.symlinkTarget, install_ + "/" + file.path);
      }
    }
  }

  void Disk(const std::string& path, const std::string& content) { folder_.Write(path, content); }
  bool OnDisk(const std::string& path) const { return folder_.Holds(path); }

  MaybeType<Failure, VerifyResult> Verify(const Strings& ignorePatterns = {}) {
    // The zeros mean no retry, so an injected failure shows at once.
    PatchEngine::VerifyContext context{{0, 0, 0}, PatchLogger(), fileSystem_};
    PatchEngine::VerifyOptions options;
    options.installPath = install_;
    options.database = database_.get();
    options.manifest = manifest_.get();
    options.ignorePatterns = ignorePatterns;
    return PatchEngine::VerifyInstall(context, options, nullptr);
  }

  // Each call gives a fresh context without retries that cuts files with the fixture's own
  // rechunker. Tests replace `retry` or `submit` in their copy to change a single behaviour.
  RepairContext Context() {
    return RepairContext{{0, 0, 0}, sink_.MakeLogger(1), fileSystem_,
                         PatchEngine::BindRechunker(*rechunker_)};
  }

  RebuildOptions Options(VerifyResult result, bool full, const Strings& ignorePatterns = {}) {
    RebuildOptions options;
    options.installPath = install_;
    options.database = database_.get();
    options.manifest = manifest_.get();
    options.verifyResult = std::move(result);
    options.ignorePatterns = ignorePatterns;
    options.full = full;
    // Notes how many bytes and files the rebuild announces before cutting. The entries pile up
    // over several rebuilds in one test, so their number also tells whether a rebuild announced
    // anything.
    options.beginRechunk = [this](uint64_t bytes, uint64_t files) {
      begun_.push_back({bytes, files});
    };
    return options;
  }

  // Verifies, then rebuilds from what verification found.
  MaybeType<Failure, void> VerifyAndRebuild(bool full, const Strings& ignorePatterns = {}) {
    // Both steps get the same ignore patterns, so that what verification skipped is not taken for
    // something to delete later.
    MaybeType<Failure, VerifyResult> verified = Verify(ignorePatterns);
    if (verified.Failed()) return verified.TakeFailure();
    RebuildOptions options = Options(verified.TakeValue(), full, ignorePatterns);
    return PatchEngine::RebuildDatabase(Context(), options, nullptr);
  }

  // Reads files first, because chunk rows carry just a path ID and need the map built from the
  // files rows to find their path. A chunk row left without its files row would end up under an
  // empty path, so the number of rows checked by the tests would expose it.
  std::map<std::string, Row> Rows() {
    std::map<std::string, Row> rows;
    std::map<uint64_t, std::string> paths;
    EXPECT_TRUE(database_
                    ->EnumerateFiles([&](const PatchDatabase::FileRecord& record) {
                      rows[record.path].file = record;
                      paths[record.pathId] = record.path;
                      return Ok();
                    })
                    .Succeeded());
    EXPECT_TRUE(database_
                    ->EnumerateAllChunks([&](const PatchDatabase::ChunkRecord& record) {
                      rows[paths[record.pathId]].chunkIds.push_back(record.chunkId);
                      return Ok();
                    })
                    .Succeeded());
    return rows;
  }

  // A return value is needed even when the path is unknown, so the failure is recorded and the
  // first file stands in; the release must therefore hold at least one file.
  const Release::File& ReleaseFile(const std::string& path) const {
    for (const Release::File& file : release_.files) {
      if (file.path == path) return file;
    }
    ADD_FAILURE() << path << " is not in the release";
    return release_.files.front();
  }

  // Declared first because the path and both file system pointers below are taken from it. Members
  // are destroyed in reverse order, so the folder also outlives the rechunker, which uses its file
  // system.
  InstallFolder folder_{"vell-rebuild"};
  std::string install_ = folder_.Path();
  // The file system beneath the counting wrapper. Tests look at the disk through it without adding
  // to the counts or meeting an injected failure.
  PosixPatchFileSystem* inner_ = &folder_.Inner();
  FaultInjectingPatchFileSystem* fileSystem_ = &folder_.FileSystem();
  std::unique_ptr<PatchDatabase> database_;
  std::unique_ptr<Rechunker> rechunker_;
  EvpPkeyPtr signingKey_;
  Release release_;
  std::unique_ptr<ReleaseManifest> manifest_;
  RecordingSink sink_;
  // Pairs of bytes and files, one for each announcement through beginRechunk.
  std::vector<std::pair<uint64_t, uint64_t>> begun_;
};

TEST_F(RebuildTest, RecordsFilesFromDiskAndAFullRebuildOfACleanInstallRewritesTheSameRows) {
  const std::vector<ReleaseWriter::File> files = {
      Plain("data/f", Expand("AAAABBBBC")), Executable("data/sub/run", Expand("DDDDE")),
      Plain("empty.bin", ""), Link("link", "data/f")};
  UseRelease(files);
  InstallRelease(files);
  // The executable flag of a recorded file comes from the disk, and writing the content does not
  // set it, so the bits are added by hand.
  fs::permissions(install_ + "/data/sub/run", fs::perms::owner_exec | fs::perms::group_exec |
                                                  fs::perms::others_exec,
                  fs::perm_options::add);

  // An empty database: every file is extra and cut.
  MaybeType<Failure, VerifyResult> verified = Verify();
  ASSERT_TRUE(verified.Succeeded());
  VerifyResult result = verified.TakeValue();
  // The two files with data, the empty file and the link are all extra, since the database has no
  // rows yet.
  ASSERT_EQ(result.extraFiles.size(), 4u);
  // Bits other than bit 0 are not recorded.
  result.existingEntries.at("data/sub/run").status.permissions |= 0x1F0;
  RebuildOptions options = Options(std::move(result), /*full=*/false);
  ASSERT_TRUE(PatchEngine::RebuildDatabase(Context(), options, nullptr).Succeeded());
  // 9 units and 5 units of 8 bytes make 112 bytes. The link and the empty file count among the 4
  // files but add no bytes.
  EXPECT_EQ(begun_, (std::vector<std::pair<uint64_t, uint64_t>>{{9 * kUnit + 5 * kUnit, 4}}));
  // The link and the empty file are never opened.
  EXPECT_EQ(fileSystem_->CallCount(Operation::OpenForReading), 2u);

  std::map<std::string, Row> rows = Rows();
  ASSERT_EQ(rows.size(), 4u);
  for (const char* path : {"data/f", "data/sub/run"}) {
    SCOPED_TRACE(path);
    const Row& row = rows.at(path);
    // The expected size and time are read past the counting wrapper, from the same file that the
    // rebuild recorded.
    auto status = inner_->GetStatus(install_ + "/" + path);
    ASSERT_TRUE(status.Succeeded());
    EXPECT_EQ(row.file.pathId, ReleaseFile(path).pathId);
    EXPECT_EQ(row.file.size, status.GetValue().size);
    EXPECT_EQ(row.file.timestamp, status.GetValue().lastWriteTime);
    EXPECT_EQ(row.file.symlink, "");
    EXPECT_EQ(row.file.chunkingVersion, 3);
    EXPECT_EQ(row.file.minChunkSize, 32u);
    EXPECT_EQ(row.file.chunkSize, 32u);
    EXPECT_EQ(row.file.maxChunkSize, 32u);
    // The chunks found on disk are the release's.
    EXPECT_EQ(row.chunkIds, ReleaseFile(path).chunkIds);
  }
  EXPECT_EQ(rows.at("data/f").file.permissions, 0u);
  // The extra bits set in the status above are gone: the row holds the executable flag and nothing
  // else.
  EXPECT_EQ(rows.at("data/sub/run").file.permissions, kPermissionExecutable);
  const PatchDatabase::FileRecord& empty = rows.at("empty.bin").file;
  EXPECT_EQ(empty.size, 0u);
  // An empty file has no chunk rows but still records how it would be cut, unlike the link below.
  EXPECT_EQ(empty.chunkingVersion, 3);
  EXPECT_TRUE(rows.at("empty.bin").chunkIds.empty());
  PatchDatabase::FileRecord link = rows.at("link").file;
  EXPECT_EQ(link.symlink, "data/f");
  EXPECT_TRUE(rows.at("link").chunkIds.empty());
  // One sum covers five fields: a link is recorded without chunking values and without a type.
  EXPECT_EQ(link.chunkingVersion + link.minChunkSize + link.chunkSize + link.maxChunkSize + link.type,
            0u);

  // Verification now finds nothing; a full rebuild writes the same rows and removes
  // nothing.
  verified = Verify();
  ASSERT_TRUE(verified.Succeeded());
  ASSERT_TRUE(verified.GetValue().IsClean());
  ASSERT_TRUE(VerifyAndRebuild(/*full=*/true).Succeeded());
  // The comparison includes the timestamps, so cutting the files again must not have touched them.
  EXPECT_EQ(Rows(), rows);
  for (const ReleaseWriter::File& file : files) EXPECT_TRUE(OnDisk(file.path)) << file.path;
  EXPECT_TRUE(fs::is_directory(install_ + "/data/sub"));
  // No delete was even tried, although a full rebuild goes through every file.
  EXPECT_EQ(fileSystem_->CallCount(Operation::Delete), 0u);

  // A partial rebuild of a clean install has nothing to do: no log line, no progress, no
  // read, no change.
  const size_t logged = sink_.Records().size();
  // The counters have grown through the two rebuilds above, so the next one is measured against
  // their present values.
  const size_t begins = begun_.size();
  const uint64_t opened = fileSystem_->CallCount(Operation::OpenForReading);
  ASSERT_TRUE(VerifyAndRebuild(/*full=*/false).Succeeded());
  EXPECT_EQ(sink_.Records().size(), logged);
  EXPECT_EQ(begun_.size(), begins);
  EXPECT_EQ(fileSystem_->CallCount(Operation::OpenForReading), opened);
  EXPECT_EQ(Rows(), rows);
}

// Runs the same test with `full` false and true. The database starts without rows for the
// release's files, so either way each of them is extra and has to be cut, and the same messages
// are expected.
class RebuildDeletionTest : public RebuildTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RebuildDeletionTest, DeletesWhatTheReleaseCannotKeepAndFoldersLeftEmptyDeepestFirst) {
  const bool full = GetParam();
  // Parameter set 1 gets version 4 below, which the rebuild recognises as unsupported before
  // cutting: the file is marked and deleted later with the extra files.
  ReleaseWriter::File unsupported = Plain("new/v4", Expand("FF"));
  unsupported.chunkingParameterSetId = 1;
  // Parameter set 2 gets version 0, which comes to light only when the cut fails. The file is then
  // deleted right after the error.
  ReleaseWriter::File unversioned = Plain("old/v0", Expand("GG"));
  unversioned.chunkingParameterSetId = 2;
  const std::vector<ReleaseWriter::File> files = {Plain("data/f", Expand("AAAAB")), unsupported,
                                                  unversioned};
  UseRelease(files, /*version1=*/4, /*version2=*/0);
  InstallRelease(files);
  Disk("extra/x/y", "not in the release");
  // Nested folders without a file: b has to go before a, and a before empty, as a folder can be
  // removed only once nothing is left in it.
  fs::create_directories(install_ + "/empty/a/b");
  Disk("ign/keep", "ignored");
  Disk("deep/ign2/k", "ignored by a prefix");
  // A database file that is gone from disk, with a chunk row.
  PatchDatabase::FileRecord gone;
  // The ID is free to choose, as nothing on disk or in the release belongs to this row. Its chunk
  // row has to disappear together with it.
  gone.pathId = 77;
  gone.path = "gone";
  gone.size = 4;
  ASSERT_TRUE(database_->PutFile(gone).Succeeded());
  ASSERT_TRUE(database_->PutChunks({{77, 0, 0x1234, 4}}).Succeeded());

  // "ign" covers everything below that folder, and the trailing star in "deep/ig*" covers whatever
  // starts so, such as deep/ign2/k.
  const Strings ignored = {"ign", "deep/ig*"};
  MaybeType<Failure, void> rebuilt = VerifyAndRebuild(full, ignored);
  ASSERT_TRUE(rebuilt.Succeeded()) << rebuilt.GetFailure().GetMessage();

  // The order is part of the check: files marked beforehand, failed cuts, deletions from disk,
  // deletions from the database, then folders. Folders go in reverse path order, so extra/x comes
  // before extra, and extra before empty.
  EXPECT_EQ(sink_.Messages(),
            (Strings{"Marking file new/v4 with unsupported chunking format version 4 for deletion",
                     "Error rechunking file old/v0: Invalid chunking version 0",
                     "Deleting file old/v0 that failed rechunking from disk",
                     "Deleting file extra/x/y from disk",
                     "Deleting file new/v4 from disk",
                     "Deleting file gone from database",
                     "Deleting directory extra/x",
                     "Deleting directory extra",
                     "Deleting directory empty/a/b",
                     "Deleting directory empty/a",
                     "Deleting directory empty"}));
  EXPECT_EQ(sink_.Records()[1].level, 1);  // the failed cut is a warning

  for (const char* path : {"data/f", "ign/keep", "deep/ign2/k"}) EXPECT_TRUE(OnDisk(path)) << path;
  for (const char* path : {"extra", "empty"}) EXPECT_FALSE(OnDisk(path)) << path;
  // The folders of the release's files stay, emptied: the update writes those files there.
  for (const char* path : {"new", "old"}) EXPECT_TRUE(fs::is_empty(install_ + "/" + path)) << path;
  std::map<std::string, Row> rows = Rows();
  // Only data/f is left. A remaining chunk row of the missing file would count as a second entry
  // here.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.at("data/f").chunkIds, ReleaseFile("data/f").chunkIds);
}

INSTANTIATE_TEST_SUITE_P(PartialAndFull, RebuildDeletionTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Gives the two runs readable names in place of 0 and 1.
                           return info.param ? "Full" : "Partial";
                         });

TEST_F(RebuildTest, ArgumentsAreCheckedAndADeleteThatKeepsFailingEndsTheRebuild) {
  UseRelease({Plain("data/f", Expand("AAAA"))});
  struct Case {
    const char* name;
    bool noDatabase;
    bool noManifest;
    const char* message;
  };
  // The last case shows that the database is checked before the manifest.
  const Case cases[] = {
      {"no database", true, false, "Argument database can't be null"},
      {"no manifest", false, true, "Argument manifest can't be null"},
      {"neither", true, true, "Argument database can't be null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty verification result is enough, because the arguments are refused before it is used.
    RebuildOptions options = Options({}, true);
    if (c.noDatabase) options.database = nullptr;
    if (c.noManifest) options.manifest = nullptr;
    MaybeType<Failure, void> refused = PatchEngine::RebuildDatabase(Context(), options, nullptr);
    ASSERT_TRUE(refused.Failed());
    EXPECT_EQ(refused.GetFailure().GetCode(), PatchErrors::InvalidArgument);
    EXPECT_STREQ(refused.GetFailure().GetMessage(), c.message);
  }

  // Deleting an extra file is retried as the context says, then ends the rebuild.
  Disk("extra", "x");
  // Calls are counted from 1, so this makes the first delete and every later one fail. The
  // verification that follows deletes nothing and is not affected.
  fileSystem_->FailCall(Operation::Delete, 1,
                        Failure(PatchErrors::FileLocked, "Error code 32: in use"),
                        FaultInjectingPatchFileSystem::kEveryCallFromThen);
  MaybeType<Failure, VerifyResult> verified = Verify();
  ASSERT_TRUE(verified.Succeeded());
  RebuildOptions options = Options(verified.TakeValue(), false);
  RepairContext context = Context();
  // The first number is the count of retries: one retry after the first try gives the two delete
  // calls expected at the end.
  context.retry = {1, 0, 0};
  MaybeType<Failure, void> failed = PatchEngine::RebuildDatabase(context, options, nullptr);
  ASSERT_TRUE(failed.Failed());
  EXPECT_EQ(failed.GetFailure().GetCode(), PatchErrors::FileLocked);
  // Each level puts its own text in front of the file system's message, while the code of the
  // first failure is passed on unchanged.
  EXPECT_EQ(std::string(failed.GetFailure().GetMessage()),
            "Error rebuilding patch database: Error deleting extra file " + install_ +
                "/extra: Error code 32: in use");
  EXPECT_EQ(fileSystem_->CallCount(Operation::Delete), 2u);
}

TEST_F(RebuildTest, AFolderThatCannotBeRemovedIsAWarningAndTheRestGoOn) {
  UseRelease({Plain("data/f", Expand("AAAA"))});
  fs::create_directories(install_ + "/a");
  fs::create_directories(install_ + "/b");
  // Only the first delete fails. Folders go in reverse path order, so it hits b, and a is removed
  // afterwards.
  fileSystem_->FailCall(Operation::Delete, 1, Failure(PatchErrors::FileLocked, "in use"));
  ASSERT_TRUE(VerifyAndRebuild(false).Succeeded());
  const std::vector<LoggedRecord> records = sink_.Records();
  // The warning about b stands between the lines that announce the removal of b and of a.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].level, 1);
  EXPECT_EQ(records[1].message, "Error removing empty directory b: in use");
  EXPECT_TRUE(OnDisk("b"));
  EXPECT_FALSE(OnDisk("a"));
}

TEST_F(RebuildTest, PathsThatWouldLeaveTheInstallAreNeverDeleted) {
  UseRelease({Plain("data/f", Expand("AAAA"))});
  // Placed beside the install folder, where "../outside" leads from within it.
  WriteWholeFile(folder_.Outer().Path("outside"), "keep me");
  fs::create_directories(folder_.Outer().Path("dir"));
  // The result is put together by hand, so that it names paths which climb out of the install
  // folder: one as an extra file, one as a folder, one as a missing file.
  VerifyResult result;
  PatchFileSystem::DirectoryEntry file{"../outside", {}};
  // The length of "keep me", so that the entry agrees with the file on disk.
  file.status.size = 7;
  // An extra file has to be in both places: extraFiles lists its path, and existingEntries holds
  // its status under that path.
  result.existingEntries.emplace(file.path, file);
  result.extraFiles.push_back(file.path);
  PatchFileSystem::DirectoryEntry directory{"../dir", {}};
  directory.status.isDirectory = true;
  result.existingEntries.emplace(directory.path, directory);
  PatchDatabase::FileRecord row;
  row.pathId = 5;
  row.path = "../../etc/passwd";
  ASSERT_TRUE(database_->PutFile(row).Succeeded());
  // A missing file is dropped from the database only, so its path is not used on disk and brings
  // no warning.
  result.missingFiles.push_back(row);

  RebuildOptions options = Options(std::move(result), false);
  MaybeType<Failure, void> rebuilt = PatchEngine::RebuildDatabase(Context(), options, nullptr);
  ASSERT_TRUE(rebuilt.Succeeded()) << rebuilt.GetFailure().GetMessage();
  EXPECT_TRUE(fs::exists(folder_.Outer().Path("outside")));
  EXPECT_TRUE(fs::exists(folder_.Outer().Path("dir")));
  // The paths are refused before the file system is asked, so not even a failed delete is counted.
  EXPECT_EQ(fileSystem_->CallCount(Operation::Delete), 0u);
  EXPECT_TRUE(Rows().empty());  // the rows are dropped all the same
  int warnings = 0;
  for (const LoggedRecord& record : sink_.Records()) {
    if (record.level != 1) continue;
    ++warnings;
    // rfind with position 0 tests how the text begins; what follows the start of the message is
    // left open.
    EXPECT_TRUE(record.message.rfind("Not deleting file ../outside: Unsafe install path", 0) == 0 ||
                record.message.rfind("Error removing empty directory ../dir: Unsafe install path", 0) == 0)
        << record.message;
  }
  // One for the file and one for the folder. Both are warnings, and the rebuild still succeeds.
  EXPECT_EQ(warnings, 2);
}

TEST_F(RebuildTest, CancellationEndsTheWaitForACut) {
  UseRelease({Plain("data/f", Expand("AAAA"))});
  InstallRelease({Plain("data/f", Expand("AAAA"))});
  MaybeType<Failure, VerifyResult> verified = Verify();
  ASSERT_TRUE(verified.Succeeded());
  // A cut that never ends.
  Promise<std::vector<PatchDatabase::ChunkRecord>> never =
      Promise<std::vector<PatchDatabase::ChunkRecord>>::MakeState();
  RepairContext context = Context();
  // Each cut gets the same future, whose promise is never fulfilled, so the rebuild would wait
  // forever if it did not look at the token.
  context.submit = [&](const std::string&, const PatchChunker::ChunkingParameters&, uint8_t,
                       const std::vector<uint8_t>&) { return never.GetFuture(); };
  CancellationToken token;
  // The token is set from another thread, since this one is blocked in the rebuild. Should it be
  // set before the wait begins, the result is the same.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    token.Cancel();
  });
  RebuildOptions options = Options(verified.TakeValue(), true);
  MaybeType<Failure, void> cancelled = PatchEngine::RebuildDatabase(context, options, &token);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that was not joined ends the whole program.
  canceller.join();
  ASSERT_TRUE(cancelled.Failed());
  EXPECT_EQ(cancelled.GetFailure().GetCode(), PatchErrors::Cancelled);
  // The wait itself was cancelled, so no file is named, unlike in the next test, where the cut
  // reports it.
  EXPECT_STREQ(cancelled.GetFailure().GetMessage(), "Error rebuilding patch database: Cancelled");
  EXPECT_TRUE(Rows().empty());
}

TEST_F(RebuildTest, ACutCancelledByThePoolEndsTheRebuildAndDeletesNothing) {
  UseRelease({Plain("data/f", Expand("AAAA")), Plain("data/g", Expand("BBBB"))});
  InstallRelease({Plain("data/f", Expand("AAAA")), Plain("data/g", Expand("BBBB"))});
  // The database is still empty at this point, so the comparison at the end means that no row was
  // added.
  const std::map<std::string, Row> before = Rows();
  MaybeType<Failure, VerifyResult> verified = Verify();
  ASSERT_TRUE(verified.Succeeded());
  // What a stopped pool, or one that could start no worker, answers.
  RepairContext context = Context();
  context.submit = [](const std::string&, const PatchChunker::ChunkingParameters&, uint8_t,
                      const std::vector<uint8_t>&) {
    Promise<std::vector<PatchDatabase::ChunkRecord>> stopped =
        Promise<std::vector<PatchDatabase::ChunkRecord>>::MakeState();
    // The future is already finished with the Cancelled code. Any other failure of a cut counts
    // against the file and gets it deleted, as with old/v0 above; this one must end the rebuild,
    // or a stopped pool would cost the user intact files.
    stopped.SetFailure(MakeCancelledFailure());
    return stopped.GetFuture();
  };
  RebuildOptions options = Options(verified.TakeValue(), true);
  MaybeType<Failure, void> ended = PatchEngine::RebuildDatabase(context, options, nullptr);
  ASSERT_TRUE(ended.Failed());
  EXPECT_EQ(ended.GetFailure().GetCode(), PatchErrors::Cancelled);
  // data/f is the first cut looked at, and the rebuild stops there without going on to data/g.
  EXPECT_STREQ(ended.GetFailure().GetMessage(),
               "Error rebuilding patch database: Error rechunking file data/f: Cancelled");
  EXPECT_TRUE(folder_.Holds("data/f"));
  EXPECT_TRUE(folder_.Holds("data/g"));
  EXPECT_EQ(Rows(), before);
}

TEST_F(RebuildTest, DeleteFileWithRetryDeletesWhatIsThereAndRetriesTheDelete) {
  Disk("f", "x");
  const std::string path = install_ + "/f";
  // Nothing there: no delete at all.
  ASSERT_TRUE(PatchEngine::DeleteFileWithRetry(fileSystem_, {0, 0, 0}, install_ + "/none",
                                               nullptr)
                  .Succeeded());
  EXPECT_EQ(fileSystem_->CallCount(Operation::Delete), 0u);
  // A failing existence check is no answer; a failing delete is tried again.
  fileSystem_->FailCall(Operation::GetStatus, 2, Failure(PatchErrors::AccessDenied, "denied"));
  fileSystem_->FailCall(Operation::Delete, 1, Failure(PatchErrors::FileLocked, "in use"));
  // With one retry the delete is called twice: the first call meets the injected failure, the
  // second removes the file. The failed existence check does not count as "not there", so the
  // delete is tried all the same.
  ASSERT_TRUE(PatchEngine::DeleteFileWithRetry(fileSystem_, {1, 0, 0}, path, nullptr).Succeeded());
  EXPECT_FALSE(OnDisk("f"));
  EXPECT_EQ(fileSystem_->CallCount(Operation::Delete), 2u);
  // Out of retries: the last failure.
  Disk("f", "x");
  // The two calls above used up numbers 1 and 2, so this covers calls 3 and 4: the first try and
  // its only retry.
  fileSystem_->FailCall(Operation::Delete, 3, Failure(PatchErrors::FileLocked, "still in use"), 2);
  MaybeType<Failure, void> failed =
      PatchEngine::DeleteFileWithRetry(fileSystem_, {1, 0, 0}, path, nullptr);
  ASSERT_TRUE(failed.Failed());
  EXPECT_STREQ(failed.GetFailure().GetMessage(), "still in use");
  // When the retries run out, the file stays and the caller gets the failure as it was, without
  // added text.
  EXPECT_TRUE(OnDisk("f"));
}

TEST_F(RebuildTest, VerifyAndRebuildRepairsTheInstallAndReportsItsTime) {
  const std::vector<ReleaseWriter::File> files = {Plain("data/f", Expand("AAAABBBB")),
                                                  Plain("data/g", Expand("CC"))};
  UseRelease(files);
  InstallRelease(files);
  Disk("stray/x", "extra");
  // Only the install path is set; database and manifest are passed to VerifyAndRebuild as
  // arguments of their own.
  PatchEngine::VerifyOptions request;
  request.installPath = install_;
  Rechunker::Options pool;
  pool.threadCount = 2;
  uint64_t begunFiles = 0;
  MaybeType<Failure, void> repaired = PatchEngine::VerifyAndRebuild(
      {0, 0, 0}, {0, 0, 0}, pool, sink_.MakeLogger(1), fileSystem_, request, database_.get(),
      manifest_.get(), [&](uint64_t, uint64_t count) { begunFiles = count; }, nullptr);
  ASSERT_TRUE(repaired.Succeeded()) << repaired.GetFailure().GetMessage();
  EXPECT_EQ(begunFiles, 2u);  // the stray file is deleted, not cut
  // The folder goes along with its only file, as no file of the release belongs in it.
  EXPECT_FALSE(OnDisk("stray"));
  std::map<std::string, Row> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.at("data/g").chunkIds, ReleaseFile("data/g").chunkIds);
  const Strings messages = sink_.Messages();
  // Both steps write to the same log, told apart by the prefixes "Repair: " and "Verification: ".
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Repair: Deleting file stray/x from disk"),
            messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Verification: File stray/x is not part of the install"),
            messages.end());
  // "Repair completed in {seconds, one decimal} secs"
  const std::string& last = messages.back();
  const std::string head = "Repair completed in ";
  const std::string tail = " secs";
  // More than two characters must remain between head and tail, which leaves room for the shortest
  // number, such as "0.1".
  ASSERT_GT(last.size(), head.size() + tail.size() + 2) << last;
  EXPECT_EQ(last.substr(0, head.size()), head) << last;
  EXPECT_EQ(last.substr(last.size() - tail.size()), tail) << last;
  const std::string number = last.substr(head.size(), last.size() - head.size() - tail.size());
  EXPECT_EQ(number.find_first_not_of("0123456789."), std::string::npos) << last;
  // The point is the last character but one, so there is exactly one decimal: in "0.1", of size 3,
  // it is at index 1.
  EXPECT_EQ(number.find('.'), number.size() - 2) << last;

  // Settings that start no worker are refused before anything is looked at.
  const uint64_t listed = fileSystem_->CallCount(Operation::ListDirectory);
  // The pool settings are all zero here, so there would be no thread to cut a file.
  MaybeType<Failure, void> refused = PatchEngine::VerifyAndRebuild(
      {0, 0, 0}, {0, 0, 0}, {0, 0, {}}, sink_.MakeLogger(1), fileSystem_, request,
      database_.get(), manifest_.get(), nullptr, nullptr);
  ASSERT_TRUE(refused.Failed());
  EXPECT_EQ(refused.GetFailure().GetCode(), PatchErrors::InvalidArgument);
  // The folder was not listed again, so the refusal came before the verification began.
  EXPECT_EQ(fileSystem_->CallCount(Operation::ListDirectory), listed);

  // An install that cannot be listed fails the verification.
  fileSystem_->FailCall(Operation::ListDirectory, listed + 1, Failure(PatchErrors::AccessDenied, "denied"));
  // The pool is valid again, so this call gets as far as listing the folder and meets the injected
  // failure.
  MaybeType<Failure, void> unlisted = PatchEngine::VerifyAndRebuild(
      {0, 0, 0}, {0, 0, 0}, pool, PatchLogger(), fileSystem_, request, database_.get(),
      manifest_.get(), nullptr, nullptr);
  ASSERT_TRUE(unlisted.Failed());
  // The file system's code is passed through, and the message gains a prefix that names the
  // install path.
  EXPECT_EQ(unlisted.GetFailure().GetCode(), PatchErrors::AccessDenied);
  const std::string prefix = "Error verifying install at " + install_ + ": ";
  EXPECT_EQ(std::string(unlisted.GetFailure().GetMessage()).rfind(prefix, 0), 0u)
      << unlisted.GetFailure().GetMessage();
}

}  // namespace
}  // namespace Vell::Testing
