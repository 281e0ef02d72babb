#include "base/platform/RemovableByOthers.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/DirectoryRemoval.h"
#include "base/PosixPatchFileSystem.h"
#include "base/platform/ErrorText.h"
#include "base/platform/SharedFiles.h"
#include "tests/base/LogCapture.h"
#include "tests/base/ScratchFolder.h"
#include "tests/support/AccessList.h"
#include "tests/support/OtherAccount.h"

namespace Vell::Platform {
namespace {

namespace fs = std::filesystem;
using Testing::kSecondStrangerId;
using Testing::kStrangerId;

// The group whose members may write the shared folders, and another one.
constexpr gid_t kGroup = kStrangerId;
constexpr gid_t kOtherGroup = kSecondStrangerId;

void Folder(const std::string& path, mode_t mode, gid_t group = kGroup, uid_t owner = ::geteuid()) {
  fs::create_directories(path);
  ASSERT_EQ(::chown(path.c_str(), owner, group), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The verdict on `relative` below `root`: nothing there counts as removable.
bool OthersCouldRemove(int root, std::string_view relative) {
  const JudgedEntry judged = JudgeRemoval(root, relative);
  if (judged.error == Win32Error::FileNotFound || judged.error == Win32Error::PathNotFound) return true;
  return judged.error == 0 && judged.othersCould;
}

void File(const std::string& path, uid_t owner = ::geteuid()) {
  std::ofstream(path) << "mine";
  ASSERT_EQ(::chown(path.c_str(), owner, kGroup), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0) << path;
}

// What the others who may write a folder could have removed themselves: whatever they may
// reach and unlink, but not the account's private folder (nor what it holds) that they
// may have moved in, a folder of a group they need not be in, another account's private
// folder (its owner need not be one of them), or the account's entry of a sticky folder.
TEST(RemovableByOthers, OnlyWhatTheOthersWhoMayWriteCouldHaveRemovedThemselves) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "giving files to other accounts needs root";
  Testing::ScratchFolder scratch;
  const struct {
    const char* name;
    mode_t rootMode;
    std::function<void(const std::string& root)> plant;
    std::vector<std::pair<const char*, bool>> entries;  // path below the root, whether they could remove it
  } cases[] = {
      {"a folder only this account may write", 0755,
       [](const std::string& root) {
         Folder(root + "/private", 0700);
         File(root + "/private/notes.txt");
       },
       {{"private", true}, {"private/notes.txt", true}, {"missing", true}}},
      {"the account's private folder in a folder its group may write", 02775,
       [](const std::string& root) {
         File(root + "/loose.txt");
         Folder(root + "/private", 0700);
         File(root + "/private/notes.txt");
         Folder(root + "/empty", 0700);
         fs::create_directory_symlink(root + "/private", root + "/link");
       },
       {{"loose.txt", true},
        {"private", false},
        {"private/notes.txt", false},
        {"empty", true},
        {"link", true},
        {"missing", true}}},
      {"a shared folder holding the account's private folder", 02775,
       [](const std::string& root) {
         Folder(root + "/shared", 02775);
         File(root + "/shared/x.txt");
         Folder(root + "/shared/private", 0700);
         File(root + "/shared/private/slot1.sav");
       },
       {{"shared", false}, {"shared/x.txt", true}, {"shared/private", false}}},
      {"a folder of a group the others need not be in", 02775,
       [](const std::string& root) {
         Folder(root + "/other", 02770, kOtherGroup);
         File(root + "/other/file");
       },
       {{"other", false}, {"other/file", false}}},
      {"a folder everyone may write inside the account's own", 0755,
       [](const std::string& root) {
         Folder(root + "/open", 0777);
         File(root + "/open/y.txt");
         Folder(root + "/open/private", 0700);
         File(root + "/open/private/z.txt");
       },
       {{"open", false}, {"open/y.txt", true}, {"open/private", false}, {"open/private/z.txt", false}}},
      {"a sticky folder everyone may write", 01777,
       [](const std::string& root) {
         File(root + "/mine");
         File(root + "/theirs", kStrangerId);
       },
       {{"mine", false}, {"theirs", true}}},
      {"another account's private folder holding the account's file", 02775,
       [](const std::string& root) {
         Folder(root + "/theirs", 0700, kStrangerId, kStrangerId);
         File(root + "/theirs/f");
       },
       {{"theirs", false}, {"theirs/f", false}}},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = scratch / std::to_string(index++);
    Folder(root, c.rootMode);
    c.plant(root);
    const OpenedFolder held = OpenTrustedFolder(root);
    ASSERT_EQ(held.error, 0u);
    for (const auto& [path, could] : c.entries) {
      EXPECT_EQ(OthersCouldRemove(held.folder.Get(), path), could) << path;
    }
  }
}

// Where a folder has an access list, its rights are read from the list as the system
// checks them, not from the mode (whose group bits are then the mask): the account a
// folder is shared with may write it, the owning group only as its own entry says, and
// every named entry no further than the mask allows. A folder with a default list alone
// keeps its mode's rights.
TEST(RemovableByOthers, AFoldersAccessListIsReadAsItIs) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "giving files to other accounts needs root";
  Testing::ScratchFolder scratch;
  constexpr uid_t kFriend = kSecondStrangerId;
  using Testing::AccessEntry;
  using Testing::SharedWith;
  const struct {
    const char* name;
    mode_t rootMode;  // the root's, in the group kGroup
    mode_t sharedMode;
    std::vector<AccessEntry> list;  // of the folder "shared" below the root, which holds "file"
    bool isDefault;
    std::vector<std::pair<const char*, bool>> entries;
  } cases[] = {
      // setfacl -m u:friend:rwx on a folder 0755 in a folder the group may write: the mode
      // shows the group rwx (the mask), the group's own entry gives it r-x.
      {"a folder shared with one account, in a folder the group may write", 02775, 0755,
       SharedWith(0755, kFriend, 7), false,
       {{"shared/file", false}, {"shared", false}}},
      {"a folder shared with one account, in the account's own", 0755, 0755, SharedWith(0755, kFriend, 7), false,
       {{"shared/file", true}, {"shared/private", false}, {"shared/private/notes.txt", false}}},
      {"a folder shared with another group, in a folder the group may write", 02775, 0755,
       SharedWith(0755, kOtherGroup, 7, true), false,
       {{"shared/file", false}}},
      {"a folder shared with the group by a named entry", 02775, 0755, SharedWith(0755, kGroup, 7, true), false,
       {{"shared/file", true}, {"shared/private", false}}},
      {"the owning group's entry gives the group its rights", 02775, 0775, SharedWith(0775, kFriend, 7), false,
       {{"shared/file", true}}},
      {"the owning group's entry bounded by the mask", 02775, 0775,
       {{ACL_USER_OBJ, 7}, {ACL_USER, 7, kFriend}, {ACL_GROUP_OBJ, 7}, {ACL_MASK, 5}, {ACL_OTHER, 5}}, false,
       {{"shared/file", false}}},
      {"a named account that may not write, who may be one of the group", 02775, 0775,
       SharedWith(0775, kFriend, 5), false,
       {{"shared/file", false}}},
      {"a default list alone", 02775, 02775,
       {{ACL_USER_OBJ, 7}, {ACL_GROUP_OBJ, 7}, {ACL_OTHER, 5}}, true,
       {{"shared/file", true}, {"shared/private", false}}},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = scratch / std::to_string(index++);
    Folder(root, c.rootMode);
    Folder(root + "/shared", c.sharedMode);
    File(root + "/shared/file");
    Folder(root + "/shared/private", 0700);
    File(root + "/shared/private/notes.txt");
    if (!Testing::SetAccessList(root + "/shared", c.list, c.isDefault)) {
      GTEST_SKIP() << "the file system here keeps no access lists";
    }
    const OpenedFolder held = OpenTrustedFolder(root);
    ASSERT_EQ(held.error, 0u);
    for (const auto& [path, could] : c.entries) {
      EXPECT_EQ(OthersCouldRemove(held.folder.Get(), path), could) << path;
    }
  }
}

// A removal below a folder others may write leaves what they could not have removed, with
// the folders that hold it, names it, and fails; everything else goes.
TEST(RemovableByOthers, ARemovalLeavesWhatTheOthersCouldNotHaveRemovedAndSaysSo) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "giving files to other accounts needs root";
  Testing::ScratchFolder scratch;
  const std::string root = scratch / "Demo Game";
  Folder(root, 02775);
  Folder(root + "/data", 02775);
  File(root + "/data/level.dat");
  Folder(root + "/shared", 02775);
  File(root + "/shared/x.txt");
  Folder(root + "/shared/private", 0700);
  File(root + "/shared/private/notes.txt");
  Folder(root + "/shared/private/saves", 0700);
  File(root + "/shared/private/saves/slot1.sav");
  Testing::LogCapture log;
  const HeldFolderOrError held = HoldTrustedFolder(scratch.Path().string());
  ASSERT_EQ(held.error, 0u);
  const MaybeType<Failure, void> removed = RemoveDirectoryTreesBeneath({RemovalRoot{root, &held.held}});
  ASSERT_TRUE(removed.Failed());
  const std::string line = "Not removing " + root +
                           "/shared/private: other accounts may write a folder on its way, and they could not have "
                           "removed it, with all it holds, themselves";
  EXPECT_EQ(std::string(removed.GetFailure().GetMessage()), line);
  size_t said = 0;
  for (const Testing::LogCapture::Line& logged : log.Lines()) said += logged.message == line;
  EXPECT_EQ(said, 1u);
  EXPECT_TRUE(fs::exists(root + "/shared/private/notes.txt"));
  EXPECT_TRUE(fs::exists(root + "/shared/private/saves/slot1.sav"));
  EXPECT_FALSE(fs::exists(root + "/shared/x.txt"));
  EXPECT_FALSE(fs::exists(root + "/data"));
}

// The product's folder, which the group may write, holds a folder of the account's shared
// with one friend (setfacl -m u:friend:rwx on a folder 0755). The group could not have
// removed its files, so the removal leaves them, names the folder, and fails.
TEST(RemovableByOthers, ARemovalKeepsWhatAFolderSharedWithOneAccountHolds) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "giving files to other accounts needs root";
  Testing::ScratchFolder scratch;
  const std::string root = scratch / "Demo Game";
  Folder(root, 02775);
  File(root + "/level.dat");
  Folder(root + "/shared", 0755);
  File(root + "/shared/notes.txt");
  if (!Testing::SetAccessList(root + "/shared", Testing::SharedWith(0755, kSecondStrangerId, 7))) {
    GTEST_SKIP() << "the file system here keeps no access lists";
  }
  const HeldFolderOrError held = HoldTrustedFolder(scratch.Path().string());
  ASSERT_EQ(held.error, 0u);
  const MaybeType<Failure, void> removed = RemoveDirectoryTreesBeneath({RemovalRoot{root, &held.held}});
  ASSERT_TRUE(removed.Failed());
  EXPECT_EQ(std::string(removed.GetFailure().GetMessage()),
            "Not removing " + root +
                "/shared: other accounts may write a folder on its way, and they could not have removed it, with "
                "all it holds, themselves");
  EXPECT_TRUE(fs::exists(root + "/shared/notes.txt"));
  EXPECT_FALSE(fs::exists(root + "/level.dat"));
}

// While writes are judged, a run writes into a folder below the held one only where the
// others who may write the folder that holds it, who could have put it there, may write it
// themselves: not the account's folder the group may not write, nor anything inside it,
// nor another account's, nor a folder shared with one friend by an access list; a sticky
// folder's entry that is not theirs is written as ever, and so is the group's own folder.
// Each write (a file made, opened, renamed, removed or given a new file's permissions, a
// folder, link or temporary file made) fails there, naming the folder, and changes nothing.
TEST(WriteRule, NothingIsWrittenIntoAFolderThatOthersCouldHavePutThereAndMayNotWrite) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "giving folders to other accounts needs root";
  Testing::ScratchFolder scratch;
  const std::string root = scratch / "install";
  const struct {
    const char* what;
    std::function<bool()> plant;  // false: the case does not apply here
    const char* folder;
    bool writable;
  } cases[] = {
      {"the group's folder", [&] { return Folder(root + "/shared", 02775), true; }, "shared", true},
      {"the account's folder, which the group may not write", [&] { return Folder(root + "/private", 0755), true; },
       "private", false},
      {"the group's folder inside the account's",
       [&] {
         Folder(root + "/private", 0755);
         Folder(root + "/private/inner", 02775);
         return true;
       },
       "private/inner", false},
      {"another account's folder",
       [&] { return Folder(root + "/theirs", 0755, kSecondStrangerId, kSecondStrangerId), true; }, "theirs", false},
      {"a folder shared with one account by an access list",
       [&] {
         Folder(root + "/friend", 0755);
         return Testing::SetAccessList(root + "/friend", Testing::SharedWith(0755, kSecondStrangerId, 7));
       },
       "friend", false},
      {"the account's folder in a sticky folder of the group's",
       [&] {
         Folder(root + "/sticky", 03775);
         Folder(root + "/sticky/mine", 0755);
         return true;
       },
       "sticky/mine", true},
  };
  using Write = std::function<MaybeType<Failure, void>(PatchFileSystem&, const std::string& folder)>;
  const auto Closed = [](PatchFileSystem& fileSystem, MaybeType<Failure, FileHandle> opened) -> MaybeType<Failure, void> {
    if (opened.Failed()) return opened.TakeFailure();
    fileSystem.Close(opened.GetValue());
    return Ok();
  };
  const struct {
    const char* what;
    Write write;
  } writes[] = {
      {"a new file", [&](PatchFileSystem& f, const std::string& in) { return Closed(f, f.OpenForWriting(in + "/new")); }},
      {"a file in place", [&](PatchFileSystem& f, const std::string& in) { return Closed(f, f.OpenForWriting(in + "/old")); }},
      {"a folder", [](PatchFileSystem& f, const std::string& in) { return f.CreateDirectories(in + "/made/deeper"); }},
      {"a link", [](PatchFileSystem& f, const std::string& in) { return f.CreateSymbolicLink(in + "/link", "old"); }},
      {"a rename", [](PatchFileSystem& f, const std::string& in) { return f.Rename(in + "/old", in + "/renamed"); }},
      {"a removal", [](PatchFileSystem& f, const std::string& in) { return f.Delete(in + "/old"); }},
      {"a new file's permissions", [](PatchFileSystem& f, const std::string& in) { return f.SetPermissionsAsNew(in + "/old", 0); }},
      {"a temporary file",
       [&](PatchFileSystem& f, const std::string& in) -> MaybeType<Failure, void> {
         MaybeType<Failure, PatchFileSystem::TemporaryFile> made = f.CreateTemporaryFile(in);
         if (made.Failed()) return made.TakeFailure();
         f.Close(made->handle);
         return f.Delete(made->path);
       }},
  };
  // Every entry of a folder, with its mode and bytes.
  const auto EntriesOf = [](const std::string& folder) {
    std::map<std::string, std::pair<mode_t, std::string>> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
      struct stat info {};
      EXPECT_EQ(::lstat(entry.path().c_str(), &info), 0);
      entries[entry.path().string()] = {info.st_mode, entry.is_regular_file() ? Testing::ReadWholeFile(entry.path()) : ""};
    }
    return entries;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    Folder(root, 02775);
    if (!c.plant()) {
      std::printf("skipped \"%s\": the file system here keeps no access lists\n", c.what);
      continue;
    }
    const std::string folder = root + "/" + c.folder;
    for (const auto& w : writes) {
      SCOPED_TRACE(w.what);
      fs::remove(folder + "/renamed");
      Testing::WriteWholeFile(folder + "/old", "old");
      ASSERT_EQ(::chmod((folder + "/old").c_str(), 0600), 0);
      const auto before = EntriesOf(root);
      PosixPatchFileSystem fileSystem(root);
      PatchFileSystem::KeepingFolders keep(fileSystem);
      ASSERT_TRUE(fileSystem.JudgeWrites({}).Succeeded());
      ASSERT_TRUE(fileSystem.HoldFolder(root).Succeeded());
      const MaybeType<Failure, void> written = w.write(fileSystem, folder);
      if (c.writable) {
        EXPECT_TRUE(written.Succeeded()) << written.GetFailure().GetMessage();
        EXPECT_FALSE(fileSystem.FirstWriteRefusal().has_value());
        fs::remove_all(folder + "/made");
        fs::remove(folder + "/new");
        fs::remove(folder + "/link");
        continue;
      }
      ASSERT_TRUE(written.Failed());
      EXPECT_TRUE(IsWriteRefusal(written.GetFailure()));
      const std::string message = written.GetFailure().GetMessage();
      EXPECT_NE(message.find("Nothing is written into " + folder), std::string::npos) << message;
      EXPECT_NE(message.find("the members of group " + GroupName(kGroup) + " could have put"), std::string::npos)
          << message;
      EXPECT_TRUE(EntriesOf(root) == before) << "a refused write changed the install";
      ASSERT_TRUE(fileSystem.FirstWriteRefusal().has_value());
    }
  }
}

// The held folder itself is judged from the file system's root down: the account's folder
// that the group may have put where the install stands, or one inside it, may not be
// written; a folder below one only this account may write may be. A folder the run makes
// itself, where the group may write, is its own whatever its mode, until the run ends.
TEST(WriteRule, TheHeldFolderIsJudgedFromTheRootDownAndAFolderTheRunMadeIsItsOwn) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "giving folders to other accounts needs root";
  Testing::ScratchFolder scratch;
  const struct {
    const char* what;
    std::vector<std::pair<const char*, mode_t>> folders;  // from the scratch folder down to the install
    bool writable;
  } cases[] = {
      {"the group's install in the group's folder", {{"games", 02775}, {"game", 02775}}, true},
      {"the account's folder where the install stands", {{"games", 02775}, {"game", 0755}}, false},
      {"an install inside the account's folder there", {{"games", 02775}, {"private", 0755}, {"game", 0755}}, false},
      {"the account's folder in its own", {{"own", 0755}, {"game", 0755}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string install = scratch / c.what;
    Folder(install, 0755);
    for (const auto& [name, mode] : c.folders) Folder(install += std::string("/") + name, mode);
    PosixPatchFileSystem fileSystem(install);
    PatchFileSystem::KeepingFolders keep(fileSystem);
    ASSERT_TRUE(fileSystem.JudgeWrites({}).Succeeded());
    const MaybeType<Failure, FileIdentity> held = fileSystem.HoldFolder(install);
    EXPECT_EQ(held.Succeeded(), c.writable) << (held.Failed() ? held.GetFailure().GetMessage() : "");
    if (held.Failed()) {
      EXPECT_TRUE(IsWriteRefusal(held.GetFailure()));
    }
    const MaybeType<Failure, FileHandle> opened = fileSystem.OpenForWriting(install + "/file");
    EXPECT_EQ(opened.Succeeded(), c.writable);
    if (opened.Succeeded()) fileSystem.Close(opened.GetValue());

    // A folder made below the file system's root before anything is held (the install
    // folder that a run makes in the folder given to hold it) is made only where the rule
    // lets it: the root is judged too.
    PosixPatchFileSystem rooted(install);
    PatchFileSystem::KeepingFolders keepRooted(rooted);
    ASSERT_TRUE(rooted.JudgeWrites({}).Succeeded());
    const MaybeType<Failure, void> made = rooted.CreateDirectories(install + "/new");
    EXPECT_EQ(made.Succeeded(), c.writable) << (made.Failed() ? made.GetFailure().GetMessage() : "");
    EXPECT_EQ(fs::exists(install + "/new"), c.writable);
  }

  // Made by the run in the group's folder under a umask that keeps the group from writing it.
  const std::string games = scratch / "made";
  Folder(games, 02775);
  const mode_t previous = ::umask(022);
  {
    PosixPatchFileSystem fileSystem(games);
    PatchFileSystem::KeepingFolders keep(fileSystem);
    ASSERT_TRUE(fileSystem.JudgeWrites({}).Succeeded());
    ASSERT_TRUE(fileSystem.HoldFolder(games).Succeeded());
    ASSERT_TRUE(fileSystem.CreateDirectories(games + "/data/deep").Succeeded());
    const MaybeType<Failure, FileHandle> opened = fileSystem.OpenForWriting(games + "/data/deep/file");
    ASSERT_TRUE(opened.Succeeded()) << opened.GetFailure().GetMessage();
    fileSystem.Close(opened.GetValue());
  }
  ::umask(previous);
  // A later run did not make it.
  PosixPatchFileSystem later(games);
  PatchFileSystem::KeepingFolders keep(later);
  ASSERT_TRUE(later.JudgeWrites({}).Succeeded());
  ASSERT_TRUE(later.HoldFolder(games).Succeeded());
  const MaybeType<Failure, FileHandle> refused = later.OpenForWriting(games + "/data/deep/other");
  ASSERT_TRUE(refused.Failed());
  EXPECT_TRUE(IsWriteRefusal(refused.GetFailure()));
}

// A group that the group database shows to hold nobody but root (root's own group) counts
// as no other accounts: a folder of root's in a folder root's group may write is root's
// to write into, run after run, though it did not make it. A group of other accounts there
// still makes it one they could have put there.
TEST(WriteRule, AGroupThatHoldsNobodyButRootIsNoOtherAccounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "judged as root";
  const struct group* root = ::getgrgid(0);
  if (root == nullptr) GTEST_SKIP() << "this machine has no group 0";
  for (char** member = root->gr_mem; *member != nullptr; ++member) {
    if (std::string(*member) != "root") GTEST_SKIP() << "root's group holds " << *member << " here";
  }
  Testing::ScratchFolder scratch;
  for (const auto& [group, writable] : {std::pair<gid_t, bool>{0, true}, {kGroup, false}}) {
    SCOPED_TRACE(group);
    const std::string games = scratch / std::to_string(group);
    Folder(games, 0775, group);
    Folder(games + "/game", 0755, group);
    PosixPatchFileSystem fileSystem(games);
    PatchFileSystem::KeepingFolders keep(fileSystem);
    ASSERT_TRUE(fileSystem.JudgeWrites({}).Succeeded());
    const MaybeType<Failure, FileIdentity> held = fileSystem.HoldFolder(games + "/game");
    EXPECT_EQ(held.Succeeded(), writable) << (held.Failed() ? held.GetFailure().GetMessage() : "");
    const MaybeType<Failure, FileHandle> opened = fileSystem.OpenForWriting(games + "/game/file");
    EXPECT_EQ(opened.Succeeded(), writable);
    if (opened.Succeeded()) fileSystem.Close(opened.GetValue());
  }
}

}  // namespace
}  // namespace Vell::Platform
