/*
 * Checks that paths below an install cannot lead out of it, first with pure string checks and then
 * with PosixPatchFileSystem on real scratch folders. The parameterised fixture puts an install
 * beside an outside folder, plants links from one to the other, and runs its tests both without
 * and with a live KeepingFolders, which decides whether folders already reached are remembered.
 * Several tests change the disk through std::filesystem between two calls, then compare the
 * returned result with what is really on disk. Two plain tests build their own file system: one
 * holds a folder while its name passes to another, one has no root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Paths.h"
#include "base/PosixPatchFileSystem.h"
#include "patching/formats/InstallPaths.h"
#include "patching/progress/PatchErrors.h"
#include "tests/base/PatchFileSystemTestSupport.h"

namespace Vell {
namespace {

namespace fs = std::filesystem;
using Testing::WriteWholeFile;
using Testing::TestFolder;

// The reason text is compared exactly, so it is part of what callers may rely on. Some rows also
// fix which reason wins when several fit: "C:/Windows" is "absolute" although it has a colon, and
// "a\..\..\b" is "backslash" rather than "dot component".
TEST(InstallPaths, RefusesComponentsThatCouldLeaveTheInstall) {
  struct Case {
    std::string path;
    const char* reason;  // null: accepted
  };
  // The NUL row passes its length, 6, because a std::string made from the bare literal would end
  // at the NUL and become the ordinary path "a/b".
  const Case cases[] = {
      {"game/data/file.pak", nullptr},
      {"file", nullptr},
      {".hidden/..dots../x.", nullptr},
      {"", "empty"},
      {"/etc/passwd", "absolute"},
      {"\\server\\share", "absolute"},
      {"C:/Windows", "absolute"},
      {"C:file", "absolute"},
      {"a/C:/b", "colon"},
      {"a/b:c", "colon"},
      {"a\\..\\..\\b", "backslash"},
      {std::string("a/b\0/c", 6), "NUL byte"},
      {"a//b", "empty component"},
      {"a/b/", "empty component"},
      {"../outside", "dot component"},
      {"a/../../outside", "dot component"},
      {"a/./b", "dot component"},
      {".", "dot component"},
  };
  for (const Case& c : cases) {
    auto checked = CheckInstallRelativePath(c.path);
    if (c.reason == nullptr) {
      // gtest evaluates the streamed message only when the expectation fails, so GetFailure() is
      // not called on a result that succeeded.
      EXPECT_TRUE(checked.Succeeded()) << c.path << ": " << checked.GetFailure().GetMessage();
      continue;
    }
    // This has to be an ASSERT: the next lines take the failure out of the result, which needs one
    // to be there.
    ASSERT_TRUE(checked.Failed()) << c.path;
    EXPECT_EQ(checked.GetFailure().GetCode(), PatchErrors::InvalidArgument);
    EXPECT_EQ(checked.GetFailure().GetFields().at("reason").text, c.reason) << c.path;
  }
  // The root is given with a trailing slash here and without one below; the join must still put a
  // single slash between root and path.
  auto joined = JoinInstallPath("/games/vell/", "bin/game");
  ASSERT_TRUE(joined.Succeeded());
  EXPECT_EQ(joined.GetValue(), "/games/vell/bin/game");
  auto refused = JoinInstallPath("/games/vell", "../../etc/cron.d/x");
  ASSERT_TRUE(refused.Failed());
  EXPECT_STREQ(refused.GetFailure().GetMessage(),
               "Unsafe install path ../../etc/cron.d/x: dot component");
}

// An install whose folders a hostile user could have replaced with links to elsewhere;
// each test runs with every path walked from the root and again while a run keeps the
// folders it reaches.
class InstallRoot : public ::testing::TestWithParam<bool> {
 protected:
  // The layout is made with std::filesystem, so it does not depend on the class under test. A
  // fatal failure here makes gtest skip the test body, which could not work without its folders.
  void SetUp() override {
    ASSERT_TRUE(folder_.Ok());
    fs::create_directories(install_ + "/data");
    fs::create_directories(outside_);
    WriteWholeFile(outside_ + "/victim", "precious");
    // One link stands for a folder and is met in the middle of a path, the other stands for a file
    // at the end of a path inside a real folder, so both places where a link can be met are
    // covered.
    fs::create_directory_symlink(outside_, install_ + "/planted");
    fs::create_symlink(outside_ + "/victim", install_ + "/data/file-link");
    if (GetParam()) keep_.emplace(fileSystem_);
  }

  // Writes `content` into the file at `path` (below the install), made when missing.
  MaybeType<Failure, void> Write(const std::string& path, const std::string& content) {
    auto opened = fileSystem_.OpenForWriting(install_ + "/" + path);
    if (opened.Failed()) return opened.TakeFailure();
    auto written = fileSystem_.Write(*opened, 0, content.data(), content.size());
    // Closed before the result of the write is returned, so a failed write leaves no descriptor
    // open; the test that counts descriptors depends on this.
    fileSystem_.Close(*opened);
    return written;
  }

  // Only what SetUp put there.
  void ExpectOutsideUntouched() {
    EXPECT_EQ(Testing::ReadWholeFile(outside_ + "/victim"), "precious");
    // The content check alone would miss files that were added. A file made through a link, such
    // as outside/new, raises this count from 1 to 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
  }

  // For a void result this plain function and the template below both match, and the plain one is
  // preferred. The ASSERT leaves only this helper, so the calling test goes on with its next
  // check.
  void ExpectRefused(const MaybeType<Failure, void>& result, const std::string& what) {
    ASSERT_TRUE(result.Failed()) << what;
    EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::AccessDenied)
        << what << ": " << result.GetFailure().GetMessage();
  }
  template <typename T>
  void ExpectRefused(const MaybeType<Failure, T>& result, const std::string& what) {
    ASSERT_TRUE(result.Failed()) << what;
    EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::AccessDenied)
        << what << ": " << result.GetFailure().GetMessage();
  }

  // The order of these members matters: the two paths are built from folder_, and fileSystem_ from
  // install_. Destruction runs backwards, so keep_ ends while the fileSystem_ it was made from
  // still exists.
  TestFolder folder_{fs::temp_directory_path().string()};
  const std::string install_ = folder_ / "install";
  const std::string outside_ = folder_ / "outside";
  PosixPatchFileSystem fileSystem_{install_ + "/"};
  std::optional<PatchFileSystem::KeepingFolders> keep_;
};

// False leaves keep_ empty and true fills it in SetUp; the names replace the plain index at the
// end of each test's name.
INSTANTIATE_TEST_SUITE_P(WalkedAndKept, InstallRoot, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "FoldersKept" : "EachPathWalked");
                         });

TEST_P(InstallRoot, LinksOnTheWayOrAtTheEndAreRefusedAsAccessDenied) {
  const auto noop = [](PatchFileSystem::DirectoryEntry&) { return Ok(); };
  const std::string planted = install_ + "/planted";  // a folder link
  const std::string fileLink = install_ + "/data/file-link";
  PatchFileSystem& files = fileSystem_;
  ExpectRefused(files.OpenForWriting(planted + "/victim"), "write through a folder link");
  ExpectRefused(files.OpenForWriting(planted + "/new"), "create through a folder link");
  ExpectRefused(files.OpenForReading(planted + "/victim"), "read through a folder link");
  ExpectRefused(files.OpenForWriting(fileLink), "write a file link");
  ExpectRefused(files.OpenForReading(fileLink), "read a file link");
  ExpectRefused(files.Delete(planted + "/victim"), "delete through a folder link");
  ExpectRefused(files.GetStatus(planted + "/victim"), "status through a folder link");
  ExpectRefused(files.CreateDirectories(planted + "/sub"), "folders through a link");
  ExpectRefused(files.CreateSymbolicLink(planted + "/l", "x"), "link through a link");
  ExpectRefused(files.CreateTemporaryFile(planted), "temporary file in a link");
  ExpectRefused(files.ListDirectory(planted, noop, false), "list a link");
  // This spelling meets no link at all: data/.. is the install, the next .. is the folder around
  // it, and outside/victim is a real file there. Only the dot components can be the ground for
  // refusing it.
  ExpectRefused(files.OpenForWriting(install_ + "/data/../../outside/victim"), "climb out");
  ExpectRefused(files.GetStatus(install_ + "/../outside/victim"), "spelled to climb out");

  // Done before the deletions below, so that a "new", "sub", "l" or temporary file that slipped
  // through one of the calls above is still there to be counted.
  ExpectOutsideUntouched();

  // Status and delete act on the links themselves.
  auto link = fileSystem_.GetStatus(install_ + "/planted");
  ASSERT_TRUE(link.Succeeded());
  // A status that followed the link would describe the outside folder and have no target to
  // report.
  EXPECT_EQ(link->symlinkTarget, outside_);
  EXPECT_TRUE(fileSystem_.Delete(install_ + "/data/file-link").Succeeded());
  // Deleting a folder link must remove the link alone. The victim is read again afterwards to show
  // that the folder behind it kept its content.
  EXPECT_TRUE(fileSystem_.Delete(install_ + "/planted").Succeeded());
  EXPECT_EQ(Testing::ReadWholeFile(outside_ + "/victim"), "precious");

  // Once the link is gone the path works as a folder of the install.
  EXPECT_TRUE(fileSystem_.CreateDirectories(install_ + "/planted/sub").Succeeded());
  // With folders kept, this also requires that the refusals above left nothing remembered for the
  // name "planted" that would spoil its later use as a real folder.
  auto handle = fileSystem_.OpenForWriting(install_ + "/planted/sub/file");
  ASSERT_TRUE(handle.Succeeded()) << handle.GetFailure().GetMessage();
  fileSystem_.Close(handle.GetValue());
  EXPECT_TRUE(fs::is_regular_file(install_ + "/planted/sub/file"));
}

TEST_P(InstallRoot, ARefusedLinkCarriesTheAccessFields) {
  auto opened = fileSystem_.OpenForWriting(install_ + "/data/file-link");
  ASSERT_TRUE(opened.Failed());
  const Failure& failure = opened.GetFailure();
  EXPECT_STREQ(failure.GetMessage(), "Error code 5: Permission denied");
  const auto& fields = failure.GetFields();
  EXPECT_EQ(fields.at("path").text, install_ + "/data/file-link");
  EXPECT_EQ(fields.at("userSid").text, std::to_string(geteuid()));
  // The expected values follow the effective user, so the test holds both for root and for an
  // ordinary account.
  EXPECT_EQ(fields.at("userElevation").text, geteuid() == 0 ? "full" : "default");
  EXPECT_EQ(fields.at("userAdmin").AsBool(), geteuid() == 0);
  // The description is of the link itself, not of the file it leads to: the mode starts with "l".
  // For user 1000 in group 1000 the text is "O:1000G:1000M:lrwxrwxrwx".
  EXPECT_EQ(fields.at("sddl").text, "O:" + std::to_string(geteuid()) + "G:" +
                                        std::to_string(getegid()) + "M:lrwxrwxrwx");
  EXPECT_FALSE(fields.contains("userIntegrityLevel"));
}

// A stranger who may write the install moves a folder the run has reached, or removes
// it, and puts a link to elsewhere in its place before the run's next file there.
TEST_P(InstallRoot, AFolderSwappedForALinkAfterItWasReachedIsNeverWrittenThrough) {
  keep_.reset();  // a run of its own for each case
  for (const bool moved : {true, false}) {
    SCOPED_TRACE(moved ? "moved away" : "removed");
    std::optional<PatchFileSystem::KeepingFolders> run;
    // Lives for one pass of the loop, so nothing kept in the "moved away" pass is left when the
    // "removed" pass starts.
    if (GetParam()) run.emplace(fileSystem_);
    ASSERT_TRUE(fileSystem_.CreateDirectories(install_ + "/data/sub").Succeeded());
    ASSERT_TRUE(Write("data/sub/first", "1").Succeeded());
    if (moved) {
      fs::rename(install_ + "/data", install_ + "/data.old");
    } else {
      // remove_all deletes the planted data/file-link without following it, so the victim outside
      // survives this step.
      fs::remove_all(install_ + "/data");
    }
    fs::create_directory_symlink(outside_, install_ + "/data");

    // Both results are stored before they are judged, because the outside folder must be untouched
    // whether the calls succeed or fail.
    MaybeType<Failure, void> made = fileSystem_.CreateDirectories(install_ + "/data/sub");
    MaybeType<Failure, void> written = Write("data/sub/second", "2");
    ExpectOutsideUntouched();
    // Of the four combinations only this one succeeds. Without kept folders the walk from the root
    // meets the link, and a removed folder can no longer be used even if it was kept, so the path
    // meets the link then too.
    if (moved && GetParam()) {
      // The kept folder is still the one the run reached, wherever it is now.
      EXPECT_TRUE(made.Succeeded()) << made.GetFailure().GetMessage();
      EXPECT_TRUE(written.Succeeded()) << written.GetFailure().GetMessage();
      EXPECT_EQ(Testing::ReadWholeFile(install_ + "/data.old/sub/second"), "2");
    } else {
      ExpectRefused(made, "folders through the link");
      ExpectRefused(written, "a file through the link");
    }
    // fs::remove takes away the link and not its target. data.old exists only in the "moved away"
    // pass; remove_all on a missing path does nothing.
    fs::remove(install_ + "/data");
    fs::remove_all(install_ + "/data.old");
  }
}

// What the run deletes or renames, and what someone else removes, is reached afresh.
TEST_P(InstallRoot, FoldersDeletedRenamedOrRemovedAreMadeAgainWhereThePathSays) {
  // Each change runs between two identical rounds of making the folder and writing the file. An
  // ASSERT inside a change leaves only that lambda, so the rest of the round still runs.
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::string folder = install_ + "/a/b";
  const Case cases[] = {
      {"renamed by the run", [&] { ASSERT_TRUE(fileSystem_.Rename(folder, install_ + "/a/renamed").Succeeded()); }},
      {"a folder above renamed by the run",
       [&] { ASSERT_TRUE(fileSystem_.Rename(install_ + "/a", install_ + "/renamed").Succeeded()); }},
      {"deleted by the run",
       [&] {
         ASSERT_TRUE(fileSystem_.Delete(folder + "/f").Succeeded());
         ASSERT_TRUE(fileSystem_.Delete(folder).Succeeded());
       }},
      {"removed by someone else", [&] { fs::remove_all(install_ + "/a"); }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ASSERT_TRUE(fileSystem_.CreateDirectories(folder).Succeeded());
    ASSERT_TRUE(Write("a/b/f", "old").Succeeded());
    test.change();
    // If a folder remembered from the first round were used here, "new" could land in the renamed
    // folder instead of at the path asked for.
    ASSERT_TRUE(fileSystem_.CreateDirectories(folder).Succeeded());
    ASSERT_TRUE(Write("a/b/f", "new").Succeeded());
    // Read by plain path and not through fileSystem_, so it shows what really stands there. "old"
    // and "new" are both 3 bytes long, so this check, not the size below, tells the two files
    // apart.
    EXPECT_EQ(Testing::ReadWholeFile(folder + "/f"), "new");
    auto status = fileSystem_.GetStatus(folder + "/f");
    ASSERT_TRUE(status.Succeeded()) << status.GetFailure().GetMessage();
    EXPECT_EQ(status->size, 3u);
    // Frees both names for the next case, which may rename onto them. The file system is not told
    // of it, so the next round also starts from folders removed behind its back.
    fs::remove_all(install_ + "/a");
    fs::remove_all(install_ + "/renamed");
  }
}

// Open descriptors of this process.
size_t OpenDescriptors() {
  // Listing the folder opens a descriptor that is counted too. It is part of every count, so it
  // cancels out when two counts are compared.
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST_P(InstallRoot, AtMostTheBoundOfFoldersIsKeptAndTheRunClosesThem) {
  // Taken after SetUp, before this test has reached any folder, so the last line can demand
  // exactly this number again.
  const size_t before = OpenDescriptors();
  {
    PatchFileSystem::KeepingFolders run(fileSystem_);
    for (int i = 0; i < 200; ++i) {
      const std::string path = "many/f" + std::to_string(i) + "/sub/file";
      // The 200 rounds make 401 folders: "many", and one "fN" and one "sub" for each round.
      ASSERT_TRUE(fileSystem_.CreateDirectories(Paths::GetParentPath(install_ + "/" + path)).Succeeded());
      ASSERT_TRUE(Write(path, std::to_string(i)).Succeeded());
      ASSERT_LE(fileSystem_.KeptFolderCount(), PosixPatchFileSystem::kKeptFolders);
    }
    // Write closes each file it opens, so kept folders are the only descriptors that may have been
    // added by now.
    EXPECT_LE(OpenDescriptors(), before + PosixPatchFileSystem::kKeptFolders);
    for (int i = 0; i < 200; ++i) {
      // Each file holds its own number, so a write that went to the folder of another round would
      // show as a wrong or missing value.
      EXPECT_EQ(Testing::ReadWholeFile(install_ + "/many/f" + std::to_string(i) + "/sub/file"), std::to_string(i));
    }
  }
  if (GetParam()) {
    // The test's own KeepFolders still holds them.
    EXPECT_GT(fileSystem_.KeptFolderCount(), 0u);
    // Keeping can be nested: the end of the inner run drops nothing while the fixture's own is
    // alive, and the folders are closed when the last one ends.
    keep_.reset();
  }
  EXPECT_EQ(fileSystem_.KeptFolderCount(), 0u);
  EXPECT_EQ(OpenDescriptors(), before);
}

// Threads write files in more folders than are kept, so that folders are dropped from
// the kept ones while other threads work in them.
TEST_P(InstallRoot, ThreadsShareTheKeptFolders) {
  constexpr int kThreads = 4;
  constexpr int kFiles = 150;
  std::vector<std::thread> threads;
  // Given its full size before the threads start, so each thread writes its own element without a
  // lock and no element moves.
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the thread runs; everything else is captured
    // by reference and outlives the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFiles && failures[t].empty(); ++i) {
        // 7 and 100 share no factor, so a thread visits all 100 folders in its first 100 files and
        // returns to 50 of them. Threads meet in the same folders at different times: thread 1
        // starts in folder 1, which thread 0 reaches at i = 43, as 301 % 100 is 1.
        const std::string folder = "shared/" + std::to_string((i * 7 + t) % 100);
        const std::string path = folder + "/t" + std::to_string(t) + "-" + std::to_string(i);
        MaybeType<Failure, void> made = fileSystem_.CreateDirectories(install_ + "/" + folder);
        if (made.Succeeded()) made = Write(path, path);
        if (made.Failed()) failures[t] = path + ": " + made.GetFailure().GetMessage();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], "");
    for (int i = 0; i < kFiles; ++i) {
      // Must stay the same formula as in the threads. Each file contains its own path, so mixed-up
      // writes are noticed.
      const std::string path = "shared/" + std::to_string((i * 7 + t) % 100) + "/t" + std::to_string(t) + "-" +
                               std::to_string(i);
      EXPECT_EQ(Testing::ReadWholeFile(install_ + "/" + path), path);
    }
  }
}

// A run holds its install folder, the root or a folder below it: once another folder is
// renamed to its name and the held one is elsewhere (by anyone who may write the folder
// around it), every operation on a path below that name still acts in the folder held,
// and the other folder is left as it was. Once the held folder is removed, what lies below
// it is missing rather than made at the name; once the run ends, the name leads on again.
TEST(HeldFolder, PathsBelowItReachTheFolderHeldWhateverStandsAtItsName) {
  using Files = std::map<std::string, std::string>;
  const auto Contents = [](const std::string& folder) {
    Files files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
      const std::string relative = entry.path().lexically_relative(folder).generic_string();
      // Asked first because is_directory follows links and would report a link to a folder as a
      // folder.
      if (entry.is_symlink()) {
        files[relative] = "-> " + fs::read_symlink(entry.path()).string();
      } else if (entry.is_directory()) {
        files[relative] = "/";
      } else {
        files[relative] = Testing::ReadWholeFile(entry.path().string());
      }
    }
    return files;
  };
  const auto Fill = [](const std::string& folder, const Files& files) {
    for (const auto& [path, content] : files) {
      fs::create_directories(fs::path(folder + "/" + path).parent_path());
      WriteWholeFile(folder + "/" + path, content);
    }
  };
  for (const bool atRoot : {true, false}) {
    SCOPED_TRACE(atRoot ? "the root held" : "a folder below the root held");
    TestFolder folder(fs::temp_directory_path().string());
    ASSERT_TRUE(folder.Ok());
    const std::string install = folder / "install";
    const std::string away = folder / "away";
    const std::string other = folder / "other";
    Fill(install, {{"data/kept.bin", "held"}, {"data/old.txt", "held old"}, {"gone.txt", "held, to go"}});
    Fill(other, {{"data/kept.bin", "other"}, {"data/old.txt", "other old"}, {"gone.txt", "other's"}, {"own.txt", "o"}});
    // Taken while the folder still has its own name; after the renames it is compared with what
    // stands at the install's name.
    const Files otherBefore = Contents(other);
    struct stat installInfo {};
    ASSERT_EQ(stat(install.c_str(), &installInfo), 0);

    PosixPatchFileSystem fileSystem(atRoot ? install : folder.Path());
    {
      PatchFileSystem::KeepingFolders run(fileSystem);
      // A folder reached through the name before it is held is reached afresh.
      ASSERT_TRUE(fileSystem.GetStatus(install + "/data/kept.bin").Succeeded());
      MaybeType<Failure, Platform::FileIdentity> held = fileSystem.HoldFolder(install);
      ASSERT_TRUE(held.Succeeded()) << held.GetFailure().GetMessage();
      EXPECT_EQ(held.GetValue(), (Platform::FileIdentity{installInfo.st_dev, installInfo.st_ino}));
      // From here on the same path means two things: std::filesystem finds the other folder at
      // `install`, while calls on fileSystem must reach the held one, now at `away`.
      fs::rename(install, away);
      fs::rename(other, install);

      const auto WriteFile = [&](const std::string& path, const std::string& content) -> MaybeType<Failure, void> {
        auto opened = fileSystem.OpenForWriting(install + "/" + path);
        if (opened.Failed()) return opened.TakeFailure();
        auto written = fileSystem.Write(*opened, 0, content.data(), content.size());
        fileSystem.Close(*opened);
        return written;
      };
      EXPECT_TRUE(WriteFile("data/kept.bin", "HELD").Succeeded());
      EXPECT_TRUE(WriteFile("new.txt", "new").Succeeded());
      auto read = fileSystem.OpenForReading(install + "/data/old.txt");
      ASSERT_TRUE(read.Succeeded()) << read.GetFailure().GetMessage();
      // Eight bytes, the length of "held old"; the file of the same name in the other folder would
      // fill them with "other ol".
      std::string text(8, '\0');
      EXPECT_TRUE(fileSystem.Read(*read, 0, text.data(), text.size()).Succeeded());
      fileSystem.Close(*read);
      EXPECT_EQ(text, "held old");
      auto status = fileSystem.GetStatus(install + "/gone.txt");
      ASSERT_TRUE(status.Succeeded()) << status.GetFailure().GetMessage();
      // 11 bytes in the held folder, against 7 for "other's" in the folder now at the name.
      EXPECT_EQ(status->size, std::string("held, to go").size());
      EXPECT_TRUE(fileSystem.Delete(install + "/gone.txt").Succeeded());
      EXPECT_TRUE(fileSystem.CreateDirectories(install + "/made/deeper").Succeeded());
      EXPECT_TRUE(fileSystem.CreateSymbolicLink(install + "/link", "data/kept.bin").Succeeded());
      EXPECT_TRUE(fileSystem.Rename(install + "/data/old.txt", install + "/data/renamed.txt").Succeeded());
      auto listed = fileSystem.ListDirectoryPaths(install, true, true, nullptr);
      ASSERT_TRUE(listed.Succeeded()) << listed.GetFailure().GetMessage();
      // Sorted before comparing, so the test does not depend on the order in which entries are
      // listed.
      std::sort(listed->begin(), listed->end());
      const Files heldAfter = {{"data", "/"},        {"data/kept.bin", "HELD"},      {"data/renamed.txt", "held old"},
                               {"made", "/"},        {"made/deeper", "/"},           {"link", "-> data/kept.bin"},
                               {"new.txt", "new"}};
      EXPECT_EQ(Contents(away), heldAfter);
      std::vector<std::string> expected;
      for (const auto& [path, content] : heldAfter) expected.push_back(path);
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(listed.GetValue(), expected);
      EXPECT_EQ(Contents(install), otherBefore);

      // The held folder is now gone while a usable folder stands at its name, which is where a
      // fallback to the path would write.
      fs::remove_all(away);
      EXPECT_TRUE(WriteFile("late.txt", "late").Failed());
      EXPECT_TRUE(fileSystem.CreateDirectories(install + "/late").Failed());
      EXPECT_EQ(Contents(install), otherBefore);
    }
    EXPECT_TRUE(fileSystem.GetStatus(install + "/own.txt").Succeeded()) << "the name leads on once the run ended";
  }
}

// Contrasts with the InstallRoot tests: with no root given, a link in the middle of a path is
// followed even for writing, so dirlink/inside is created as dir/inside.
TEST(PosixPatchFileSystem, WithoutARootOnlyWritesRefuseALinkAtTheEnd) {
  TestFolder folder(fs::temp_directory_path().string());
  ASSERT_TRUE(folder.Ok());
  WriteWholeFile(folder / "target", "data");
  fs::create_symlink(folder / "target", folder / "link");
  fs::create_directory(folder / "dir");
  fs::create_directory_symlink(folder / "dir", folder / "dirlink");
  PosixPatchFileSystem fileSystem;
  EXPECT_EQ(fileSystem.OpenForWriting(folder / "link").GetFailure().GetCode(),
            PatchErrors::AccessDenied);
  // Reading follows the link, and so does the size it reads.
  auto read = Paths::ReadWholeFile(fileSystem, folder / "link");
  ASSERT_TRUE(read.Succeeded()) << read.GetFailure().GetMessage();
  EXPECT_EQ(read.GetValue(), "data");
  auto created = fileSystem.OpenForWriting(folder / "dirlink/inside");
  ASSERT_TRUE(created.Succeeded()) << created.GetFailure().GetMessage();
  fileSystem.Close(created.GetValue());
  EXPECT_TRUE(fs::exists(folder / "dir/inside"));
}

}  // namespace
}  // namespace Vell
