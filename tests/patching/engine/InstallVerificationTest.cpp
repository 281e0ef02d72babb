// Install verification: each finding with its message, the ignore patterns and the
// only-known-paths rule, on a real folder and an in-memory patch database.
#include "patching/engine/InstallVerification.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/platform/TimeText.h"
#include "base/PosixPatchFileSystem.h"
#include "patching/progress/PatchErrors.h"
#include "tests/base/ScratchFolder.h"
#include "tests/patching/formats/ManifestFixtures.h"
#include "tests/support/FaultInjectingPatchFileSystem.h"
#include "tests/support/OtherAccount.h"
#include "tests/support/RecordingPatchSink.h"
#include "tests/support/ReleaseWriter.h"
#include "tests/support/TemporaryFolder.h"

namespace Vell::Testing {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using PatchEngine::VerifyResult;

// 2020-09-13T12:26:40Z as a file time.
constexpr uint64_t kSomeTime = kUnixEpochFileTime + 1600000000ull * 10000000ull;

// Keeps the order of the records, so the comparisons below check the order of the findings as
// well.
Strings PathsOf(const std::vector<PatchDatabase::FileRecord>& records) {
  Strings paths;
  for (const PatchDatabase::FileRecord& record : records) paths.push_back(record.path);
  return paths;
}

// Keeps the two sides that verification compares, a folder on disk and rows in a database.
// Installed makes both agree; a test then changes one side and calls Run, so that the finding has
// a single cause.
class InstallVerificationTest : public ::testing::Test {
 public:  // the findings' set-up functions reach in
  // Also called by hand for each finding, after the folder has been removed, so it must work more
  // than once. It replaces the database and the file system but leaves the manifest and the
  // patterns in options_ as they are.
  void SetUp() override {
    install_ = folder_.Path("install");
    fs::create_directories(install_);
    fileSystem_ = std::make_unique<PosixPatchFileSystem>(install_);
    auto opened = PatchDatabase::OpenForWriting({}, ":memory:", false);
    ASSERT_TRUE(opened.Succeeded());
    database_ = opened.TakeValue();
    options_.installPath = install_;
    // options_ borrows the pointer: whoever replaces database_ must set this again before the next
    // Run.
    options_.database = database_.get();
  }

  // A file on disk with a files row that matches it, and one chunk row per 4 bytes.
  PatchDatabase::FileRecord Installed(const std::string& path, const std::string& content) {
    // Written before its status is read, because the row takes its size and time from the file
    // itself.
    Disk(path, content);
    PatchDatabase::FileRecord record;
    record.pathId = ++nextPathId_;
    record.path = path;
    auto status = fileSystem_->GetStatus(install_ + "/" + path);
    EXPECT_TRUE(status.Succeeded());
    record.size = status.GetValue().size;
    record.timestamp = status.GetValue().lastWriteTime;
    Put(record);
    std::vector<PatchDatabase::ChunkRecord> rows;
    // Ten bytes give rows at offsets 0, 4 and 8 with sizes 4, 4 and 2: the last one is cut to what
    // is left, so the rows end exactly at the file's end.
    for (uint64_t offset = 0; offset < content.size(); offset += 4) {
      rows.push_back({record.pathId, offset, offset + 1,
                      static_cast<uint32_t>(std::min<uint64_t>(4, content.size() - offset))});
    }
    // An empty file has no chunk rows to put.
    if (!rows.empty()) {
      EXPECT_TRUE(database_->PutChunks(rows).Succeeded());
    }
    return record;
  }

  // A record with the path ID of an earlier one takes its place; the tests use this to change one
  // field of a row that matched.
  void Put(const PatchDatabase::FileRecord& record) {
    EXPECT_TRUE(database_->PutFile(record).Succeeded());
  }

  void Disk(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(install_ + "/" + path).parent_path());
    WriteWholeFile(install_ + "/" + path, content);
  }

  // Deletes the rows of the whole file first, so that those Installed made do not mix with the
  // given ones. The path ID and offset come first in a row, the size last.
  void ReplaceChunks(uint64_t pathId, const std::vector<PatchDatabase::ChunkRecord>& rows) {
    ASSERT_TRUE(database_->DeleteChunks(pathId, 0, PatchDatabase::kWholeFile).Succeeded());
    ASSERT_TRUE(database_->PutChunks(rows).Succeeded());
  }

  // A manifest of one file "data/f" cut with parameter set 0 (version 3, 32-byte chunks)
  // and one directory "data/sub" holding "data/sub/g" for tag "hd" only.
  void UseManifest() {
    ReleaseWriter::Options options;
    options.chunkSize = 32;
    ReleaseWriter writer(options);
    // The tag mask of 1 on the second file stands for this tag. An install without the tag does
    // not want that file, yet the manifest still knows its path.
    writer.AddTag(1, "hd");
    writer.AddFile("data/f", "AAAABBBB");
    ReleaseWriter::File tagged;
    tagged.path = "data/sub/g";
    tagged.content = "CCCC";
    tagged.tagMask = 1;
    writer.AddFile(tagged);
    auto parsed = ParseFile(writer.Build().manifestFile);
    ASSERT_TRUE(parsed.Succeeded()) << parsed.GetFailure().GetMessage();
    // The fixture owns the manifest and options_ borrows it, so it lives as long as the
    // verification needs it.
    manifest_ = parsed.TakeValue();
    options_.manifest = manifest_.get();
  }

  // The first number of the context is how often a failed call is tried again; 0 here makes a
  // failure final at once.
  MaybeType<Failure, VerifyResult> Run() {
    PatchEngine::VerifyContext context{{0, 0, 0}, sink_.MakeLogger(0), fileSystem_.get()};
    return PatchEngine::VerifyInstall(context, options_, nullptr);
  }

  // Declared before the database, so the folder is removed after the database has been closed.
  ScopedTemporaryFolder folder_{"vell-verify"};
  std::string install_;
  std::unique_ptr<PosixPatchFileSystem> fileSystem_;
  std::unique_ptr<PatchDatabase> database_;
  std::unique_ptr<ReleaseManifest> manifest_;
  PatchEngine::VerifyOptions options_;
  RecordingSink sink_;
  uint64_t nextPathId_ = 0;
};

// One way in which disk and database can differ, with all that verification must report for it.
// setUp runs on a fresh folder and database, and lists left empty must stay empty.
struct Finding {
  const char* name;
  std::function<void(InstallVerificationTest&)> setUp;
  Strings missing;
  Strings inconsistent;
  Strings extraFiles;
  Strings extraDirs;
  Strings messages;  // all the messages logged, in order
};

TEST_F(InstallVerificationTest, EachFindingIsLoggedAndCollected) {
  using T = InstallVerificationTest;
  const Finding findings[] = {
      {"nothing anywhere", [](T&) {}, {}, {}, {}, {}, {}},
      {"files in place, chunk rows with gaps or stopping short",
       [](T& t) {
         t.Installed("a/b/c", "0123456789");
         const auto record = t.Installed("d", "01234567");
         // The rows cover bytes 0 to 1 and 4 to 5 of an 8-byte file, which leaves a gap and stops
         // at 6. Neither is a finding; overlapping rows and rows past the end are, as the cases
         // below show.
         t.ReplaceChunks(record.pathId, {{record.pathId, 0, 7, 2}, {record.pathId, 4, 8, 2}});
       },
       {}, {}, {}, {}, {}},
      {"a missing file",
       [](T& t) {
         t.Installed("gone", "x");
         // The row stays, so the database still expects the file.
         fs::remove(t.install_ + "/gone");
       },
       {"gone"}, {}, {}, {}, {"File gone is missing"}},
      {"a folder where a file should be",
       [](T& t) {
         // Put by hand, as Installed would make a regular file of that name. The path is reported
         // twice: the file is missing and the folder is extra.
         PatchDatabase::FileRecord record;
         record.pathId = 99;
         record.path = "dir";
         t.Put(record);
         fs::create_directories(t.install_ + "/dir");
       },
       {"dir"}, {}, {}, {"dir"}, {"dir is a directory instead of a file", "Directory dir is not part of the install"}},
      {"a link where a regular file should be",
       [](T& t) {
         t.Installed("l", "");
         fs::remove(t.install_ + "/l");
         // The target does not exist, yet the file counts as inconsistent and not as missing: the
         // link itself is looked at, not what it leads to.
         fs::create_symlink("target", t.install_ + "/l");
       },
       {}, {"l"}, {}, {}, {"File l is a symlink to target instead of a regular file"}},
      {"another size",
       [](T& t) {
         auto record = t.Installed("f", "1234");
         // The time still matches, so the size alone gives the finding.
         record.size = 5;
         t.Put(record);
       },
       {}, {"f"}, {}, {}, {"File f is 4 bytes instead of 5 bytes"}},
      {"overlapping chunk rows",
       [](T& t) {
         const auto record = t.Installed("f", "01234567");
         // The first row covers 0 to 3 and the second starts at 2, inside it. The second ends at
         // 6, within the 8 bytes, so there is no other fault in the rows.
         t.ReplaceChunks(record.pathId, {{record.pathId, 0, 7, 4}, {record.pathId, 2, 8, 4}});
       },
       {}, {"f"}, {}, {},
       {"Error verifying consistency of chunks for file f: Overlapping chunk at offset 2"}},
      {"chunk rows past the end",
       [](T& t) {
         const auto record = t.Installed("f", "01234567");
         // 6 + 4 = 10, two more than the 8 bytes of the file.
         t.ReplaceChunks(record.pathId, {{record.pathId, 6, 7, 4}});
       },
       {}, {"f"}, {}, {}, {"Error verifying consistency of chunks for file f: Too many chunks in database"}},
      {"extra files make their folders extra, a database file keeps its folders",
       [](T& t) {
         t.Disk("x/y/z", "extra");
         t.Installed("k/l/m", "kept");
         t.Disk("k/l/extra", "extra");
         // A folder without anything in it is extra, even beside folders that a database file
         // keeps.
         fs::create_directories(t.install_ + "/k/empty");
       },
       {}, {}, {"k/l/extra", "x/y/z"}, {"k/empty", "x", "x/y"},
       {"File k/l/extra is not part of the install", "File x/y/z is not part of the install",
        "Directory k/empty is not part of the install", "Directory x is not part of the install",
        "Directory x/y is not part of the install"}},
      {"lists in path order",
       [](T& t) {
         // b gets the lower path ID, so the expected order of a before b cannot come from the IDs
         // or from the order of the rows.
         t.Installed("b", "1");
         t.Installed("a", "1");
         fs::remove(t.install_ + "/b");
         fs::remove(t.install_ + "/a");
       },
       {"a", "b"}, {}, {}, {}, {"File a is missing", "File b is missing"}},
  };
  for (const Finding& finding : findings) {
    SCOPED_TRACE(finding.name);
    // Without this the files of the last finding would show up as extra files of the next.
    fs::remove_all(install_);
    // A new sink for each finding, as the messages are compared as a whole.
    sink_ = RecordingSink();
    SetUp();
    finding.setUp(*this);
    auto result = Run();
    ASSERT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
    EXPECT_EQ(PathsOf(result.GetValue().missingFiles), finding.missing);
    EXPECT_EQ(PathsOf(result.GetValue().inconsistentFiles), finding.inconsistent);
    EXPECT_EQ(result.GetValue().extraFiles, finding.extraFiles);
    EXPECT_EQ(result.GetValue().extraDirs, finding.extraDirs);
    // Compares number, text and order, so a single surplus message fails the finding too.
    EXPECT_EQ(sink_.Messages(), finding.messages);
  }
}

TEST_F(InstallVerificationTest, TimesAreComparedRawAndShownAsUtc) {
  auto record = Installed("f", "1234");
  // Kept before the row gets its other time, because the message shows both.
  const uint64_t onDisk = record.timestamp;
  record.timestamp = kSomeTime;
  Put(record);
  auto result = Run();
  ASSERT_TRUE(result.Succeeded());
  EXPECT_EQ(PathsOf(result.GetValue().inconsistentFiles), Strings{"f"});
  // File times count steps of 100 nanoseconds, so 10000000 of them make a second. Taking off the
  // Unix epoch first gives Unix seconds, and the division drops the fraction that the text does
  // not show.
  const std::string seconds = FormatIso8601(static_cast<int64_t>((onDisk - kUnixEpochFileTime) / 10000000));
  EXPECT_EQ(sink_.Messages(),
            Strings{"File f has a timestamp of " + seconds + " instead of 2020-09-13T12:26:40Z"});
}

TEST_F(InstallVerificationTest, ChunkingParametersAreComparedWithTheManifest) {
  UseManifest();
  // A row is the version, chunk size and type recorded for the file, then whether they clash with
  // the manifest. One value is changed at a time; the last row has version 0, which turns the
  // comparison off although its 64 and 7 both differ.
  struct Case {
    uint8_t version;
    uint32_t chunkSize;
    uint8_t type;
    bool inconsistent;
  };
  // Set 0 of the manifest: version 3, 32-byte chunks, type 0.
  const Case cases[] = {{3, 32, 0, false}, {3, 64, 0, true}, {2, 32, 0, true},
                        {3, 32, 7, true},  {0, 64, 7, false}};
  // Made once: the file stays as it is, and each round overwrites its row from this copy under the
  // same path ID.
  const PatchDatabase::FileRecord installed = Installed("data/f", "AAAABBBB");
  for (const Case& test : cases) {
    SCOPED_TRACE(::testing::Message() << int(test.version) << " " << test.chunkSize << " " << int(test.type));
    sink_ = RecordingSink();
    PatchDatabase::FileRecord record = installed;
    record.chunkingVersion = test.version;
    // Both bounds stay at 32 in all the cases, so a finding comes from one of the three values of
    // the table.
    record.minChunkSize = 32;
    record.chunkSize = test.chunkSize;
    record.maxChunkSize = 32;
    record.type = test.type;
    Put(record);
    auto result = Run();
    ASSERT_TRUE(result.Succeeded());
    EXPECT_EQ(result.GetValue().inconsistentFiles.size(), test.inconsistent ? 1u : 0u);
    // The manifest has two files; the one without a tag is counted.
    EXPECT_EQ(result.GetValue().manifestFiles.size(), 1u);  // data/sub/g is for "hd" only
    // The file on disk is as recorded: the release only cuts it otherwise.
    EXPECT_EQ(result.GetValue().recutFiles, test.inconsistent ? Strings{"data/f"} : Strings{});
    if (test.inconsistent) {
      EXPECT_EQ(sink_.Messages(), Strings{"File data/f has inconsistent chunking parameters"});
    }
  }
  // A file that also differs on disk is changed, whatever its cut.
  PatchDatabase::FileRecord changed = installed;
  changed.chunkingVersion = 3;
  changed.chunkSize = 64;
  // 9 bytes recorded against 8 on disk. The chunk size of 64 alone would list the file as only cut
  // differently; the size makes it a changed file, which must not appear in recutFiles.
  changed.size += 1;
  Put(changed);
  auto result = Run();
  ASSERT_TRUE(result.Succeeded());
  EXPECT_EQ(PathsOf(result.GetValue().inconsistentFiles), Strings{"data/f"});
  EXPECT_TRUE(result.GetValue().recutFiles.empty());
}

TEST_F(InstallVerificationTest, IgnoredAndUnknownPathsAreLeftOut) {
  // What to ignore, whether only known paths count and whether a manifest is given, then the extra
  // files and folders expected from the same tree on disk.
  struct Case {
    std::vector<std::string> patterns;
    bool onlyKnown;
    bool manifest;
    Strings extraFiles;
    Strings extraDirs;
  };
  // In the case that ignores the two files under data, data/sub is not extra either: an ignored
  // file keeps its folder. The last case has the lists of the first, so without a manifest the
  // rule of known paths leaves nothing out.
  const Case cases[] = {
      {{}, false, false, {"data/other", "data/sub/g", "logs/a", "logs2/b", "unknown/u"},
       {"data/sub", "logs", "logs2", "unknown"}},
      // A folder's pattern covers it and what lies below, not a sibling of a longer name.
      {{"logs"}, false, false, {"data/other", "data/sub/g", "logs2/b", "unknown/u"},
       {"data/sub", "logs2", "unknown"}},
      {{"logs*"}, false, false, {"data/other", "data/sub/g", "unknown/u"}, {"data/sub", "unknown"}},
      {{"data/other", "data/sub/g"}, false, false, {"logs/a", "logs2/b", "unknown/u"},
       {"logs", "logs2", "unknown"}},
      // Only known paths: the manifest's files and folders (whatever their tags) and the
      // database's files; an unknown path keeps its known folders from being extra.
      {{}, true, true, {"data/sub/g"}, {"data/sub"}},
      {{}, true, false, {"data/other", "data/sub/g", "logs/a", "logs2/b", "unknown/u"},
       {"data/sub", "logs", "logs2", "unknown"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.patterns) + (test.onlyKnown ? " only known" : ""));
    fs::remove_all(install_);
    fs::create_directories(install_);
    auto opened = PatchDatabase::OpenForWriting({}, ":memory:", false);
    ASSERT_TRUE(opened.Succeeded());
    database_ = opened.TakeValue();
    options_.database = database_.get();
    // The one path in the database; it keeps data from being an extra folder in all the cases.
    Installed("data/f", "AAAABBBB");
    Disk("data/other", "?");
    Disk("data/sub/g", "CCCC");
    Disk("logs/a", "a");
    Disk("logs2/b", "b");
    Disk("unknown/u", "u");
    // The case before may have set a manifest, and a manifest left over would change which paths
    // are known.
    options_.manifest = nullptr;
    if (test.manifest) UseManifest();
    options_.ignorePatterns = test.patterns;
    options_.onlyKnownPaths = test.onlyKnown;
    auto result = Run();
    ASSERT_TRUE(result.Succeeded());
    // data/f is on disk in each case, so neither patterns nor known paths may turn it into a
    // missing file.
    EXPECT_TRUE(result.GetValue().missingFiles.empty());
    EXPECT_EQ(result.GetValue().extraFiles, test.extraFiles);
    EXPECT_EQ(result.GetValue().extraDirs, test.extraDirs);
  }
}

TEST_F(InstallVerificationTest, AMissingInstallFolderMakesEveryFileMissing) {
  Installed("a/b", "1");
  Installed("c", "2");
  // Takes the root itself away while the rows stay. That is a finding for each file and not a
  // failed listing.
  fs::remove_all(install_);
  auto result = Run();
  ASSERT_TRUE(result.Succeeded());
  EXPECT_EQ(PathsOf(result.GetValue().missingFiles), (Strings{"a/b", "c"}));
  EXPECT_TRUE(result.GetValue().extraFiles.empty());
  EXPECT_TRUE(result.GetValue().extraDirs.empty());
}

TEST_F(InstallVerificationTest, FailuresOfTheDatabaseArgumentAndTheListing) {
  options_.database = nullptr;
  // The missing database is refused as a wrong argument, so the run fails and does not report an
  // install without files.
  auto result = Run();
  ASSERT_TRUE(result.Failed());
  EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::InvalidArgument);
  EXPECT_STREQ(result.GetFailure().GetMessage(), "Argument database can't be null");

  // A listing that keeps failing ends the verification after its retries.
  options_.database = database_.get();
  // Stands in front of the real file system, which still answers the calls that are not set to
  // fail.
  FaultInjectingPatchFileSystem faults(*fileSystem_);
  faults.FailCall(FaultInjectingPatchFileSystem::Operation::ListDirectory, 1,
                  Failure(PatchErrors::AccessDenied, "Injected"),
                  FaultInjectingPatchFileSystem::kEveryCallFromThen);
  // Two retries after the first attempt make the three listings counted at the end. The code of
  // the last failure is kept and its text gets a prefix.
  PatchEngine::VerifyContext context{{2, 0, 0}, sink_.MakeLogger(0), &faults};
  result = PatchEngine::VerifyInstall(context, options_, nullptr);
  ASSERT_TRUE(result.Failed());
  EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::AccessDenied);
  EXPECT_STREQ(result.GetFailure().GetMessage(), "Error listing contents of install path: Injected");
  EXPECT_EQ(faults.CallCount(FaultInjectingPatchFileSystem::Operation::ListDirectory), 3u);
}

// Sizes and times cannot tell bytes that never reached the disk: a database beside which
// a run left its mark (the run was cut short) verifies nothing, even where every file
// matches its row.
TEST_F(InstallVerificationTest, ADatabaseARunCutShortLeftVerifiesNothing) {
  // A database on disk, because the mark is a file beside it; the one in memory from SetUp has no
  // path.
  const std::string path = folder_.Path("patch.db");
  {
    auto written = PatchDatabase::OpenForWriting({}, path, true);
    ASSERT_TRUE(written.Succeeded()) << written.GetFailure().GetMessage();
    database_ = written.TakeValue();
    Installed("f", "1234");
    // Closes the database before it is opened again for verifying.
    database_.reset();
  }
  // The round without the mark goes first, since the mark stays on the disk once it is written.
  for (const bool cutShort : {false, true}) {
    SCOPED_TRACE(cutShort ? "a mark beside it" : "no mark");
    // An empty file is enough: its being there is the mark, not what it holds.
    if (cutShort) WriteWholeFile(path + ".unsynced", "");
    auto opened = PatchDatabase::OpenForVerify({}, path, true);
    // Opening succeeds with the mark too; the refusal comes from the verification.
    ASSERT_TRUE(opened.Succeeded()) << opened.GetFailure().GetMessage();
    // Needed before Run, as the database options_ pointed to until now has been destroyed. opened
    // owns the new one for this round.
    options_.database = opened.GetValue().get();
    auto result = Run();
    ASSERT_EQ(result.Failed(), cutShort);
    if (cutShort) {
      EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::CorruptData);
      EXPECT_EQ(std::string(result.GetFailure().GetMessage()),
                "The patch database " + path + " was left by a run cut short before all it wrote reached the disk");
    } else {
      // The same file and row as in the other round, so the mark is the one difference between
      // clean and refused.
      EXPECT_TRUE(result.GetValue().IsClean());
    }
  }
}

// A reading of the files compares each with the release itself, whatever a database
// says: a byte changed with the file's size and time kept is found, in a file's first
// chunk or its last, and so are a file of another size, mode or kind, a link to elsewhere,
// a file missing or a folder in its place, and what the release does not list; the
// release's own folders are never extra, and a whole install gives nothing to name.
TEST_F(InstallVerificationTest, AReadingOfTheFilesComparesEachWithTheRelease) {
  ReleaseWriter::Options writerOptions;
  writerOptions.chunkSize = 32;
  ReleaseWriter writer(writerOptions);
  ReleaseWriter::File tool;
  tool.path = "bin/tool";
  // 103 bytes make four chunks of 32, 32, 32 and 7 bytes. Offset 101, changed in a case below, is
  // the n of "end" and lies in the last chunk.
  tool.content = std::string(100, 't') + "end";
  tool.executable = true;
  writer.AddFile(tool);
  // 36 bytes, so one full chunk of 32 and a second of 4; offset 3 lies in the first.
  writer.AddFile("data/f", "AAAABBBBCCCCDDDDEEEEFFFFGGGGHHHHIIII");
  ReleaseWriter::File link;
  link.path = "data/link";
  link.symlinkTarget = "f";
  writer.AddFile(link);
  auto parsed = ParseFile(writer.Build().manifestFile);
  ASSERT_TRUE(parsed.Succeeded()) << parsed.GetFailure().GetMessage();
  manifest_ = parsed.TakeValue();
  options_.manifest = manifest_.get();
  auto pool = TaskPool::Create({2, 2}, "Verifier");
  ASSERT_TRUE(pool.Succeeded()) << pool.GetFailure().GetMessage();

  const std::string f = install_ + "/data/f";
  // The time is read before the write and put back after it, as writing changes it. Flipping 0x20
  // changes the case of a letter, A to a, so the size stays too and the content alone can tell.
  const auto ChangeKeepingTime = [](const std::string& path, size_t at) {
    const fs::file_time_type time = fs::last_write_time(path);
    std::string bytes = ReadWholeFile(path);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    WriteWholeFile(path, bytes);
    fs::last_write_time(path, time);
  };
  // The changes to a whole install and the paths they must give. A folder in a file's place counts
  // twice, as a missing file and as an extra folder; a link or a file of the wrong kind counts as
  // changed. The file put in the link's place holds "f", the link's own target, so its bytes
  // cannot give it away by being different text.
  const struct {
    const char* name;
    std::function<void()> change;
    Strings missing;
    Strings changed;
    Strings extraFiles;
    Strings extraDirs;
  } cases[] = {
      {"the release whole", [] {}, {}, {}, {}, {}},
      {"a byte of the first chunk, size and time kept", [&] { ChangeKeepingTime(f, 3); }, {}, {"data/f"}, {}, {}},
      {"a byte of the last chunk, size and time kept",
       [&] { ChangeKeepingTime(install_ + "/bin/tool", 101); }, {}, {"bin/tool"}, {}, {}},
      {"a file of another size", [&] { WriteWholeFile(f, "AAAA"); }, {}, {"data/f"}, {}, {}},
      {"a program that no longer runs", [&] { fs::permissions(install_ + "/bin/tool", fs::perms(0644)); },
       {}, {"bin/tool"}, {}, {}},
      {"a link to elsewhere", [&] {
         fs::remove(install_ + "/data/link");
         fs::create_symlink("../bin/tool", install_ + "/data/link");
       }, {}, {"data/link"}, {}, {}},
      {"a file in the link's place", [&] {
         fs::remove(install_ + "/data/link");
         WriteWholeFile(install_ + "/data/link", "f");
       }, {}, {"data/link"}, {}, {}},
      {"a file gone, and a folder in another's place", [&] {
         fs::remove(f);
         fs::remove(install_ + "/bin/tool");
         fs::create_directories(install_ + "/bin/tool");
       }, {"bin/tool", "data/f"}, {}, {}, {"bin/tool"}},
      {"what the release does not list", [&] {
         WriteWholeFile(install_ + "/data/notes.txt", "mine");
         fs::create_directories(install_ + "/saves/slot1");
       }, {}, {}, {"data/notes.txt"}, {"saves", "saves/slot1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, because the changes delete and replace files.
    fs::remove_all(install_);
    fs::create_directories(install_ + "/bin");
    fs::create_directories(install_ + "/data");
    WriteWholeFile(install_ + "/bin/tool", tool.content);
    // The release lists the tool as executable; without this mode it would be named as changed in
    // the other cases as well.
    fs::permissions(install_ + "/bin/tool", fs::perms(0755));
    WriteWholeFile(f, "AAAABBBBCCCCDDDDEEEEFFFFGGGGHHHHIIII");
    fs::create_symlink("f", install_ + "/data/link");
    c.change();
    // The database in options_ has no rows here, and still nothing of the release is extra: what
    // is expected comes from the manifest.
    PatchEngine::VerifyContext context{{0, 0, 0}, sink_.MakeLogger(0), fileSystem_.get()};
    auto result = PatchEngine::VerifyContents(context, options_, pool.GetValue().get(), nullptr);
    ASSERT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
    EXPECT_EQ(result->missingFiles, c.missing);
    EXPECT_EQ(result->changedFiles, c.changed);
    EXPECT_EQ(result->extraFiles, c.extraFiles);
    EXPECT_EQ(result->extraDirs, c.extraDirs);
  }
}

// Files this account may not read (another account's, private to it) stop nothing: every
// other file is read and what differs is found, and each file left unread is named with
// why.
TEST_F(InstallVerificationTest, AReadingNamesTheFilesItCannotReadAndReadsTheRest) {
  if (!CanActAsOtherAccounts()) GTEST_SKIP() << "a file this account may not read needs another account";
  ReleaseWriter::Options writerOptions;
  writerOptions.chunkSize = 32;
  ReleaseWriter writer(writerOptions);
  const Strings names = {"data/a", "data/b", "data/c", "data/d"};
  // Each file is its own last letter 100 times, so the files have the same size and differ in
  // content.
  for (const std::string& name : names) writer.AddFile(name, std::string(100, name.back()));
  auto parsed = ParseFile(writer.Build().manifestFile);
  ASSERT_TRUE(parsed.Succeeded()) << parsed.GetFailure().GetMessage();
  manifest_ = parsed.TakeValue();
  options_.manifest = manifest_.get();
  for (const std::string& name : names) Disk(name, std::string(100, name.back()));
  // Same size of 100 bytes, with the last one a capital: found by reading, not by the size.
  Disk("data/c", std::string(99, 'c') + "C");
  // Readable by the owner alone, and the reading below runs under another account.
  for (const char* private_ : {"data/a", "data/d"}) fs::permissions(install_ + "/" + private_, fs::perms(0600));
  // The other account has to get through this folder to the install and create said.txt in it.
  ASSERT_TRUE(OpenToEveryAccount(folder_.Path()));
  const std::string said = folder_.Path("said.txt");

  // The findings come back as text in a file and a number, not through the fixture's members, so
  // they do not depend on memory shared with the code that ran as the other account.
  const int read = RunAsAccount(kStrangerId, kStrangerId, [&] {
    const PatchEngine::VerifyContext context{{0, 0, 0}, PatchLogger(), fileSystem_.get()};
    // No pool is given here, unlike in the test above, and the files are read all the same.
    auto result = PatchEngine::VerifyContents(context, options_, nullptr, nullptr);
    // Opened before the result is looked at, so that a failure's message also gets into the file
    // and is shown by the assertion below.
    std::ofstream out(said);
    if (result.Failed()) {
      out << result.GetFailure().GetMessage();
      return 1;
    }
    for (const std::string& path : result->changedFiles) out << "changed " << path << "\n";
    for (const auto& unread : result->unreadFiles) out << "unread " << unread.path << " (" << unread.why << ")\n";
    return 0;
  });
  ASSERT_EQ(read, 0) << ReadWholeFile(said);
  const std::string found = ReadWholeFile(said);
  // rfind from 0 asks whether the text starts so. The system's own reason follows the colon and is
  // left out of the comparison, since its wording is not the test's concern.
  EXPECT_EQ(found.rfind("changed data/c\nunread data/a (Error opening it: ", 0), 0u) << found;
  EXPECT_NE(found.find("\nunread data/d (Error opening it: "), std::string::npos) << found;
  // data/b is readable and as released, so it must be named neither as changed nor as unread.
  EXPECT_EQ(found.find("data/b"), std::string::npos) << found;
}

TEST_F(InstallVerificationTest, VerifyLogsTheInstallAndPrefixesFindings) {
  Installed("f", "1");
  fs::remove(install_ + "/f");
  PatchEngine::VerifyOptions request = options_;
  // The outer call names the install first and puts "Verification: " before each finding; the
  // inner call behind Run logs the same finding without it.
  auto result = PatchEngine::Verify(sink_.MakeLogger(0), {0, 0, 0}, fileSystem_.get(), request, nullptr);
  ASSERT_TRUE(result.Succeeded());
  EXPECT_EQ(sink_.Messages(),
            (Strings{"Verifying install " + install_, "Verification: File f is missing"}));
}

}  // namespace
}  // namespace Vell::Testing
