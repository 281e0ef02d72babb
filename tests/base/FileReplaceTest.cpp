#include "base/platform/FileReplaceByPath.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/SettingsFile.h"
#include "base/platform/KeyStore.h"
#include "tests/base/ScratchFolder.h"
#include "tests/support/OtherAccount.h"

namespace Vell::Platform {
namespace {

using Testing::ReadWholeFile;
using Testing::ScratchFolder;
using Testing::WriteWholeFile;
namespace fs = std::filesystem;

size_t EntriesIn(const fs::path& folder) {
  size_t count = 0;
  for (auto it = fs::directory_iterator(folder); it != fs::directory_iterator(); ++it) ++count;
  return count;
}

TEST(FileReplace, ReplacesWholeAndKeepsThePermissionBits) {
  ScratchFolder folder;
  const std::string path = folder / "settings.cfg";
  ASSERT_EQ(ReplaceFileContents(path, "first\n", 0640), 0u);
  EXPECT_EQ(ReadWholeFile(path), "first\n");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
  fs::permissions(path, fs::perms(0604));
  ASSERT_EQ(ReplaceFileContents(path, std::string("second\0bytes", 12)), 0u);
  EXPECT_EQ(ReadWholeFile(path), std::string("second\0bytes", 12));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0604));
  EXPECT_EQ(EntriesIn(folder.Path()), 1u) << "no temporary file stays behind";
}

TEST(FileReplace, FailedReplacementLeavesWhatWasThere) {
  ScratchFolder folder;
  // A folder in the way makes the final rename fail after the data was written.
  const std::string blocked = folder / "blocked";
  fs::create_directories(blocked + "/inside");
  EXPECT_NE(ReplaceFileContents(blocked, "data"), 0u);
  EXPECT_TRUE(fs::is_directory(blocked + "/inside"));
  EXPECT_EQ(EntriesIn(folder.Path()), 1u) << "the temporary file was removed";

  EXPECT_EQ(ReplaceFileContents(folder / "missing/file", "data"), 3u);
  EXPECT_EQ(ReplaceFileContents("", "data"), 87u);
}

TEST(FileReplace, ReadsWholeFilesWithinTheLimit) {
  ScratchFolder folder;
  const std::string path = folder / "data";
  WriteWholeFile(path, std::string(5000, 'x'));
  std::string content = "old";
  EXPECT_EQ(ReadFileContents(path, 5000, content), 0u);
  EXPECT_EQ(content.size(), 5000u);
  EXPECT_EQ(ReadFileContents(path, 4999, content), 223u);
  EXPECT_TRUE(content.empty());
  EXPECT_EQ(ReadFileContents(folder / "none", 10, content), 2u);
  EXPECT_EQ(ReadFileContents(folder.Path().string(), 10, content), 5u);
}

TEST(FileReplace, ReadsOnlyRegularFilesAndNeverWaitsToOpen) {
  ScratchFolder folder;
  // Opening a pipe for reading waits for a writer that never comes.
  const std::string pipe = folder / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0666), 0);
  for (const std::string& path : {pipe, std::string("/dev/zero")}) {
    std::string content;
    EXPECT_EQ(ReadFileContents(path, 1 << 20, content), 5u) << path;
    EXPECT_TRUE(content.empty()) << path;
  }
  // The readers built on it: the settings file and the key store, which reads while it
  // holds the store's lock.
  SettingsFile settings(pipe);
  EXPECT_FALSE(settings.Load());
  KeyStore store(pipe);
  EXPECT_EQ(store.OpenKey("A"), 5u);
  EXPECT_EQ(store.CreateKey("A"), 5u);
  EXPECT_EQ(store.CreateKey("A"), 5u) << "the lock was let go";
  EXPECT_TRUE(fs::is_fifo(pipe));
}

// A record that only this account or root can have written: anything another account
// could have put in its place or changed is refused, the key store's own reads with it.
TEST(FileReplace, ReadsOwnFilesOnlyWhenNobodyElseCanHaveWrittenThem) {
  ScratchFolder folder;
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> prepare;
    uint32_t expected;
  };
  const Case cases[] = {
      {"own file", [](const std::string&) {}, 0},
      {"group may write", [](const std::string& path) { fs::permissions(path, fs::perms(0664)); }, 5},
      {"others may write", [](const std::string& path) { fs::permissions(path, fs::perms(0646)); }, 5},
      {"second name", [](const std::string& path) { fs::create_hard_link(path, path + ".alias"); }, 5},
      {"link to an own file",
       [](const std::string& path) {
         fs::rename(path, path + ".target");
         fs::create_symlink(path + ".target", path);
       },
       5},
      {"another account's",
       [](const std::string& path) {
         if (geteuid() == 0) {
           ASSERT_EQ(chown(path.c_str(), 4321, 4321), 0);
         }
       },
       geteuid() == 0 ? 5u : 0u},
      {"missing", [](const std::string& path) { fs::remove(path); }, 2},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string path = folder / ("record" + std::to_string(index++));
    ASSERT_EQ(ReplaceFileContents(path, "key A\nvalue V=x\n", 0644), 0u);
    c.prepare(path);
    std::string content = "old";
    EXPECT_EQ(ReadOwnFileContents(path, 1024, content), c.expected) << c.name;
    EXPECT_EQ(content, c.expected == 0 ? "key A\nvalue V=x\n" : "") << c.name;
    std::string value;
    EXPECT_EQ(KeyStore(path).QueryOwnValue("A", "V", value), c.expected) << c.name;
    EXPECT_EQ(KeyStore(path).QueryValue("A", "V", value), c.expected == 2 ? 2u : 0u) << c.name;
  }

  // Read for the account that owns it, another account's file is that account's own.
  if (geteuid() == 0) {
    const std::string path = folder / "theirs";
    ASSERT_EQ(ReplaceFileContents(path, "key A\nvalue V=x\n", 0644), 0u);
    ASSERT_EQ(chown(path.c_str(), 4321, 4321), 0);
    std::string content;
    EXPECT_EQ(ReadOwnFileContents(path, 1024, content, 4321), 0u);
    EXPECT_EQ(content, "key A\nvalue V=x\n");
    EXPECT_EQ(ReadOwnFileContents(path, 1024, content, 4322), 5u);
    std::string value;
    EXPECT_EQ(KeyStore(path).QueryOwnValue("A", "V", value, 4321), 0u);
    EXPECT_EQ(value, "x");
    EXPECT_EQ(KeyStore(path).QueryOwnValue("A", "V", value, 4322), 5u);
  }
}

// What another user left at a name the program needs is renamed out of its way as it
// is, inside the folder it lies in: never followed, opened or emptied.
TEST(FileReplace, StrayNamesAreMovedAsideAsTheyAre) {
  ScratchFolder folder;
  WriteWholeFile(folder / "target", "someone else's");
  fs::create_directories(folder / "folder/inside");
  ASSERT_EQ(mkfifo((folder / "pipe").c_str(), 0666), 0);
  fs::create_symlink(folder / "nowhere", folder / "dangling");
  fs::create_symlink(folder / "target", folder / "link");
  WriteWholeFile(folder / "file", "mine");
  const OpenedFolder held = OpenTrustedFolder(folder.Path().string());
  ASSERT_EQ(held.error, 0u);
  const struct {
    int descriptor;
  } opened{held.folder.Get()};
  const struct {
    const char* name;
    bool moved;  // by MoveAsideUnlessRegularFileIn
    fs::file_type type;
  } cases[] = {
      {"folder", true, fs::file_type::directory}, {"pipe", true, fs::file_type::fifo},
      {"dangling", true, fs::file_type::symlink}, {"link", true, fs::file_type::symlink},
      {"file", false, fs::file_type::regular},    {"missing", false, fs::file_type::not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder / c.name;
    std::string movedTo = "?";
    EXPECT_EQ(MoveAsideUnlessRegularFileIn(opened.descriptor, c.name, movedTo), 0u);
    EXPECT_EQ(movedTo.empty(), !c.moved);
    if (!c.moved) continue;
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_EQ(movedTo.rfind(std::string(c.name) + ".stale-", 0), 0u) << movedTo;
    EXPECT_EQ(movedTo.size(), std::string(c.name).size() + 13);
    EXPECT_EQ(fs::symlink_status(folder / movedTo).type(), c.type);
    if (c.type == fs::file_type::directory) {
      EXPECT_TRUE(fs::exists(folder / (movedTo + "/inside")));
    }
  }
  EXPECT_EQ(ReadWholeFile(folder / "target"), "someone else's");
  EXPECT_EQ(ReadWholeFile(folder / "file"), "mine");

  // Anything at all, by MoveAsideIn; nothing there is "file not found".
  std::string movedTo;
  ASSERT_EQ(MoveAsideIn(opened.descriptor, "file", movedTo), 0u);
  EXPECT_EQ(ReadWholeFile(folder / movedTo), "mine");
  EXPECT_EQ(MoveAsideIn(opened.descriptor, "file", movedTo), 2u);
  EXPECT_TRUE(movedTo.empty());
}

// What replacements of a file cut short left beside it goes when asked: only names of
// their own pattern, only this account's own regular file with one link, and, in a folder
// others may write, only what those others could have removed themselves (not this
// account's file in a sticky folder). The file itself and everything else stay.
TEST(FileReplace, WhatReplacementsCutShortLeftGoesAndNothingElse) {
  ScratchFolder scratch;
  enum class Kind { kOwnFile, kAnotherAccountsFile, kSecondName, kFolder, kLink };
  const struct {
    const char* name;
    Kind kind;
    bool goes;
  } entries[] = {
      {"game.manifest.tmp-Ab3xY9", Kind::kOwnFile, true},
      {"game.manifest.tmp-Ab3xY", Kind::kOwnFile, false},
      {"game.manifest.tmp-Ab3xY9z", Kind::kOwnFile, false},
      {"game.manifest.tmp-Ab3_Y9", Kind::kOwnFile, false},
      {"other.manifest.tmp-Ab3xY9", Kind::kOwnFile, false},
      {"game.manifest.tmp-Others", Kind::kAnotherAccountsFile, false},
      {"game.manifest.tmp-Linked", Kind::kSecondName, false},
      {"game.manifest.tmp-Folder", Kind::kFolder, false},
      {"game.manifest.tmp-Symlnk", Kind::kLink, false},
  };
  const struct {
    const char* what;
    mode_t mode;
    bool ownFileGoes;
  } places[] = {
      {"a folder only this account may write", 0755, true},
      {"a folder everyone may write", 0777, true},
      {"a sticky folder everyone may write", 01777, false},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.what);
    const std::string folder = scratch / std::to_string(place.mode);
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(place.mode));
    WriteWholeFile(folder + "/game.manifest", "the copy");
    for (const auto& entry : entries) {
      const std::string path = folder + "/" + entry.name;
      switch (entry.kind) {
        case Kind::kFolder: fs::create_directory(path); break;
        case Kind::kLink: fs::create_symlink(folder + "/game.manifest", path); break;
        default:
          WriteWholeFile(path, "left");
          if (entry.kind == Kind::kSecondName) fs::create_hard_link(path, folder + "/kept");
          if (entry.kind == Kind::kAnotherAccountsFile) {
            ASSERT_EQ(::chown(path.c_str(), Testing::kStrangerId, Testing::kStrangerId), 0);
          }
      }
    }
    const OpenedFolder held = OpenTrustedFolder(folder);
    ASSERT_EQ(held.error, 0u);
    std::vector<std::string> removed;
    ASSERT_EQ(RemoveLeftReplacementsIn(held.folder.Get(), "game.manifest", removed), 0u);
    for (const auto& entry : entries) {
      SCOPED_TRACE(entry.name);
      const bool goes = entry.goes && place.ownFileGoes;
      EXPECT_NE(fs::exists(fs::symlink_status(folder + "/" + entry.name)), goes);
      EXPECT_EQ(std::count(removed.begin(), removed.end(), entry.name), goes ? 1 : 0);
    }
    EXPECT_EQ(ReadWholeFile(folder + "/game.manifest"), "the copy");
    EXPECT_EQ(ReadWholeFile(folder + "/kept"), "left");
  }
}

// The folder at a name is reached without following a link: a folder there is taken as
// it is, nothing there is made a folder, and anything else (a link, whatever it leads to,
// a file, a pipe) is moved aside whole before the folder is made. Someone who keeps
// putting things at the name is given up on after the attempts allowed.
TEST(FileReplace, AFolderIsReachedAtItsNameWithStrayNamesMovedAside) {
  const struct {
    const char* what;
    std::function<void(const ScratchFolder& folder, const std::string& at)> plant;
    int attempts;
    FolderReach outcome;
    bool made;
    fs::file_type movedAside;  // none: nothing moved
  } cases[] = {
      {"nothing", [](const ScratchFolder&, const std::string&) {}, 2, FolderReach::kOpened, true,
       fs::file_type::none},
      {"a folder holding a file",
       [](const ScratchFolder&, const std::string& at) {
         fs::create_directories(at);
         WriteWholeFile(at + "/kept", "kept");
       },
       1, FolderReach::kOpened, false, fs::file_type::none},
      {"a link to a folder",
       [](const ScratchFolder& folder, const std::string& at) { fs::create_directory_symlink(folder / "elsewhere", at); },
       3, FolderReach::kOpened, true, fs::file_type::symlink},
      {"a link that leads nowhere",
       [](const ScratchFolder& folder, const std::string& at) { fs::create_symlink(folder / "nowhere", at); }, 3,
       FolderReach::kOpened, true, fs::file_type::symlink},
      {"a file", [](const ScratchFolder&, const std::string& at) { WriteWholeFile(at, "a file"); }, 3,
       FolderReach::kOpened, true, fs::file_type::regular},
      {"a pipe", [](const ScratchFolder&, const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }, 3,
       FolderReach::kOpened, true, fs::file_type::fifo},
      // Moved aside, then made, with no attempt left to open what stands there then.
      {"a file, with too few attempts", [](const ScratchFolder&, const std::string& at) { WriteWholeFile(at, "a file"); },
       2, FolderReach::kKeepsChanging, false, fs::file_type::regular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    fs::create_directories(folder / "elsewhere/inside");
    const std::string at = folder / "Name";
    c.plant(folder, at);
    const OpenedFolder parent = OpenTrustedFolder(folder.Path().string());
    ASSERT_EQ(parent.error, 0u);
    const ReachedFolder reached = ReachFolderIn(parent.folder.Get(), "Name", c.attempts);

    EXPECT_EQ(reached.outcome, c.outcome);
    EXPECT_EQ(reached.folder.error, 0u);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(at)));
    if (c.outcome == FolderReach::kOpened) {
      ASSERT_TRUE(reached.folder.folder.IsOpen());
      // The descriptor and the identity are those of the folder now at the name.
      FileIdentity atName;
      ASSERT_EQ(GetResolvedIdentity(at, atName), 0u);
      EXPECT_TRUE(reached.identity.IsSameFile(atName));
      FileIdentity opened;
      ASSERT_EQ(GetIdentityOfOpen(reached.folder.folder.Get(), opened), 0u);
      EXPECT_TRUE(opened.IsSameFile(atName));
      EXPECT_EQ(reached.made, c.made);
      EXPECT_EQ(reached.emptyWhenOpened, c.made);
      if (!c.made) {
        EXPECT_EQ(ReadWholeFile(at + "/kept"), "kept");
      }
    } else {
      EXPECT_FALSE(reached.folder.folder.IsOpen());
    }
    if (c.movedAside == fs::file_type::none) {
      EXPECT_TRUE(reached.movedAside.empty());
    } else {
      ASSERT_EQ(reached.movedAside.size(), 1u);
      EXPECT_TRUE(reached.movedAside[0].starts_with("Name.stale-") && reached.movedAside[0].size() == 17)
          << reached.movedAside[0];
      EXPECT_EQ(fs::symlink_status(folder / reached.movedAside[0]).type(), c.movedAside);
    }
    std::vector<std::string> elsewhere;
    for (const auto& entry : fs::recursive_directory_iterator(folder / "elsewhere")) {
      elsewhere.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(elsewhere, std::vector<std::string>{"inside"}) << "nothing is made where a link leads";
  }
}

// What keeps a folder from being reached at its name is told by the step it failed at,
// with the system's error, and what stands there stays as it is. Each subject runs in a
// child as another account (root is refused nothing), in a folder of root's; a folder of
// root's that the other account may not even read is reached all the same, as it is.
TEST(FileReplace, WhatStandsInAFoldersWayIsToldAndStays) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "needs root to act as another account";
  const struct {
    const char* what;
    fs::perms parentMode;
    std::function<void(const std::string& at)> plant;
    bool noDescriptorLeft;  // the child may open no further file
    FolderReach outcome;
    uint32_t error;
  } cases[] = {
      {"another account's private folder", fs::perms(0755),
       [](const std::string& at) {
         fs::create_directories(at);
         WriteWholeFile(at + "/kept", "kept");
         fs::permissions(at, fs::perms(0700));
       },
       false, FolderReach::kOpened, 0},
      {"nothing, in a folder this account may not write", fs::perms(0755), [](const std::string&) {}, false,
       FolderReach::kNotMade, 5},
      {"a file, in a folder this account may not write", fs::perms(0755),
       [](const std::string& at) { WriteWholeFile(at, "kept"); }, false, FolderReach::kNotMovedAside, 5},
      {"a file, in a folder this account may not search", fs::perms(0700),
       [](const std::string& at) { WriteWholeFile(at, "kept"); }, false, FolderReach::kNotLooked, 5},
      {"a folder, with no descriptor left to open it", fs::perms(0777),
       [](const std::string& at) {
         fs::create_directories(at);
         WriteWholeFile(at + "/kept", "kept");
       },
       true, FolderReach::kFolderNotOpened, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    ASSERT_TRUE(Testing::OpenToEveryAccount(folder.Path().string()));
    const std::string parent = folder / "parent";
    fs::create_directories(parent);
    const std::string at = parent + "/Name";
    c.plant(at);
    fs::permissions(parent, c.parentMode);
    // No assertion can be made in the child: its exit code tells the outcome, the error,
    // whether a folder was opened and whether anything was moved aside or made.
    const auto code = [](FolderReach outcome, uint32_t error, bool opened) {
      return static_cast<int>(outcome) * 10 + static_cast<int>(error < 9 ? error : 9) + (opened ? 64 : 0);
    };
    const int outcome = Testing::RunAsStranger([&] {
      const OpenedFolder held = OpenTrustedFolder(parent);
      if (held.error != 0) return 255;
      const int folder = held.folder.Get();
      if (c.noDescriptorLeft) {
        const int next = dup(folder);
        close(next);
        const rlimit none{static_cast<rlim_t>(next), static_cast<rlim_t>(next)};
        if (next < 0 || setrlimit(RLIMIT_NOFILE, &none) != 0) return 254;
      }
      const ReachedFolder reached = ReachFolderIn(folder, "Name", 4);
      const bool open = reached.folder.folder.IsOpen();
      return code(reached.outcome, reached.folder.error, open) |
             (reached.movedAside.empty() && !reached.made ? 0 : 128);
    });
    EXPECT_EQ(outcome, code(c.outcome, c.error, c.outcome == FolderReach::kOpened));
    fs::permissions(parent, fs::perms(0755));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(parent)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>(fs::exists(fs::symlink_status(at)) ? 1 : 0, "Name"))
        << "nothing was moved aside or made";
    if (fs::is_directory(at)) {
      EXPECT_EQ(ReadWholeFile(at + "/kept"), "kept");
    } else if (fs::is_regular_file(at)) {
      EXPECT_EQ(ReadWholeFile(at), "kept");
    }
  }
}

TEST(FileReplace, AReadThatMustNotFollowALinkRefusesOne) {
  ScratchFolder folder;
  WriteWholeFile(folder / "file", "data");
  fs::create_symlink(folder / "file", folder / "link");
  std::string content;
  EXPECT_EQ(ReadFileContentsNoFollow(folder / "file", 10, content), 0u);
  EXPECT_EQ(content, "data");
  EXPECT_EQ(ReadFileContentsNoFollow(folder / "link", 10, content), 5u);
  EXPECT_TRUE(content.empty());
  EXPECT_EQ(ReadFileContents(folder / "link", 10, content), 0u) << "the plain read follows it";
}

// A trusted folder that is not there yet is made, each missing folder in the one above it
// and reached there by its name: a link where one is missing leads nothing anywhere.
TEST(FileReplace, ATrustedFolderIsMadeWhereMissingWithoutFollowingALinkToMakeIt) {
  const struct {
    const char* what;
    std::function<void(const std::string& folder)> plant;
    uint32_t error;
  } cases[] = {
      {"all there", [](const std::string& folder) { fs::create_directories(folder + "/a/b/c"); }, 0},
      {"two folders missing", [](const std::string& folder) { fs::create_directories(folder + "/a"); }, 0},
      {"a link that leads nowhere where a folder is missing",
       [](const std::string& folder) {
         fs::create_directories(folder + "/a");
         fs::create_directory_symlink(folder + "/nowhere", folder + "/a/b");
       },
       5},
      {"a file on the way",
       [](const std::string& folder) {
         fs::create_directories(folder + "/a");
         WriteWholeFile(folder + "/a/b", "x");
       },
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    c.plant(folder.Path().string());
    const std::string path = folder / "a/b/c";
    const HeldFolderOrError held = HoldOrMakeTrustedFolder(path);
    EXPECT_EQ(held.error, c.error);
    EXPECT_FALSE(fs::exists(folder / "nowhere"));
    if (c.error != 0) continue;
    EXPECT_EQ(held.held.path, path);
    FileIdentity opened;
    FileIdentity named;
    ASSERT_EQ(GetIdentityOfOpen(held.held.folder.Get(), opened), 0u);
    ASSERT_EQ(GetResolvedIdentity(path, named), 0u);
    EXPECT_EQ(opened, named);
  }
}

}  // namespace
}  // namespace Vell::Platform
