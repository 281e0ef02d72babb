#include "base/platform/Folder.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <type_traits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/platform/ErrorText.h"
#include "base/platform/FileReplace.h"
#include "base/platform/FileTree.h"
#include "tests/base/FileOrigins.h"
#include "tests/base/LoopFileSystem.h"
#include "tests/base/PrivateMounts.h"
#include "tests/base/ScratchFolder.h"
#include "tests/base/SystemCalls.h"
#include "tests/support/AccessList.h"
#include "tests/support/OtherAccount.h"

namespace Vell::Platform {
namespace {

namespace fs = std::filesystem;
using Testing::ReadWholeFile;
using Testing::ScratchFolder;

void Write(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

bool IsOpenDescriptor(int descriptor) { return fcntl(descriptor, F_GETFD) != -1; }

// The resolver, with openat2 and with the walk a system without it falls back on: with
// statx's mount mark, and on systems before it, with the mount IDs of file handles or of
// the open file table.
class Resolver : public ::testing::TestWithParam<Testing::SystemCalls> {
 protected:
  void SetUp() override { Testing::Use(GetParam()); }
  void TearDown() override { Testing::Use(Testing::kAllSystemCalls); }
};

INSTANTIATE_TEST_SUITE_P(Ways, Resolver, ::testing::ValuesIn(Testing::kWaysThatTellMounts), Testing::NameOf);

// Below a root, no link is followed on the way or at the end, and nothing above the root
// is reached, whatever the text asks for.
TEST_P(Resolver, ReachesBelowTheRootWithoutALinkOrAWayUp) {
  ScratchFolder folder;
  fs::create_directories(folder / "root/a/b");
  fs::create_directories(folder / "outside");
  Write(folder / "root/a/b/file", "inside");
  Write(folder / "outside/file", "outside");
  fs::create_directory_symlink(folder / "outside", folder / "root/a/link");
  fs::create_symlink(folder / "outside/file", folder / "root/a/b/filelink");
  fs::create_symlink(folder / "nowhere", folder / "root/dangling");
  const OpenedFolder root = OpenTrustedFolder(folder / "root");
  ASSERT_EQ(root.error, 0u);

  const struct {
    const char* relative;
    uint32_t error;
  } cases[] = {
      {"a/b/file", 0},
      {"a//b/./file", 0},
      {"a/link/file", Win32Error::AccessDenied},
      {"a/b/filelink", Win32Error::AccessDenied},
      {"dangling", Win32Error::AccessDenied},
      {"a/missing/file", Win32Error::FileNotFound},
      {"a/b/missing", Win32Error::FileNotFound},
      {"a/b/file/more", Win32Error::PathNotFound},
      {"../outside/file", Win32Error::InvalidParameter},
      {"a/../../outside/file", Win32Error::InvalidParameter},
      {"/etc/passwd", Win32Error::InvalidParameter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    const OpenedFile opened = Resolve(root.folder.Get(), c.relative, O_RDONLY);
    EXPECT_EQ(opened.error, c.error);
    if (opened.error == 0) {
      char text[16] = {};
      EXPECT_EQ(::read(opened.file.Get(), text, sizeof text - 1), 6);
      EXPECT_STREQ(text, "inside");
    }
  }
  FileIdentity identity;
  const OpenedFolder b = ResolveFolder(root.folder.Get(), "a/b", identity);
  ASSERT_EQ(b.error, 0u);
  struct stat info;
  ASSERT_EQ(::stat((folder / "root/a/b").c_str(), &info), 0);
  EXPECT_EQ(identity.inode, static_cast<uint64_t>(info.st_ino));
  EXPECT_EQ(ResolveFolder(root.folder.Get(), "a/link").error, Win32Error::AccessDenied);
  EXPECT_EQ(ResolveFolder(root.folder.Get(), "").error, 0u);
}

// A mount point below the root, of another file system or a bind mount of the same one,
// is never crossed: what lies there is not reached.
TEST_P(Resolver, CrossesNoMountPoint) {
  ScratchFolder folder;
  fs::create_directories(folder / "root/bound");
  fs::create_directories(folder / "root/memory");
  fs::create_directories(folder / "outside");
  Write(folder / "outside/file", "outside");
  Testing::PrivateMounts mounts;
  if (!mounts.Bind(folder / "outside", folder / "root/bound") || !mounts.MemoryFileSystem(folder / "root/memory")) {
    GTEST_SKIP() << mounts.Refusal();
  }
  Write(folder / "root/memory/file", "memory");
  const OpenedFolder root = OpenTrustedFolder(folder / "root");
  ASSERT_EQ(root.error, 0u);
  for (const char* relative : {"bound/file", "memory/file", "bound", "memory"}) {
    SCOPED_TRACE(relative);
    const OpenedFile opened = Resolve(root.folder.Get(), relative, O_RDONLY);
    EXPECT_EQ(opened.error, Win32Error::AccessDenied);
  }
  // The mount point itself is a root of its own.
  const OpenedFolder memory = OpenTrustedFolder(folder / "root/memory");
  ASSERT_EQ(memory.error, 0u);
  const OpenedFile file = Resolve(memory.folder.Get(), "file", O_RDONLY);
  EXPECT_EQ(file.error, 0u);
}

// Each way into a folder is one mode of the chase, and each keeps its own rules at a link,
// a file, a mount point and a missing name: beneath a root nothing but a folder of the
// root's mount is reached; one name of a folder crosses a mount but takes no link; a
// trusted path is taken as the system resolves it. Listing adds the mount mark.
TEST(Chase, EachWayKeepsItsRulesAtALinkAFileAMountAndAMissingName) {
  ScratchFolder folder;
  fs::create_directories(folder / "root/folder");
  fs::create_directories(folder / "root/mounted");
  fs::create_symlink("folder", folder / "root/link");
  Write(folder / "root/file", "file");
  Testing::PrivateMounts mounts;
  const bool mounted = mounts.MemoryFileSystem(folder / "root/mounted");
  const OpenedFolder root = OpenTrustedFolder(folder / "root");
  ASSERT_EQ(root.error, 0u);
  const Chase kList = ChaseMode::kOneName | ChaseModifier::kToList;
  struct Case {
    Chase ways;
    const char* name;
    uint32_t error;
    bool mountMark = false;  // the identity says the folder is a mount's root
  };
  const Case cases[] = {
      {ChaseMode::kBeneath, "folder", 0},
      {ChaseMode::kOneName, "folder", 0},
      {kList, "folder", 0},
      {ChaseMode::kTrusted, "folder", 0},
      {ChaseMode::kBeneath, "link", Win32Error::AccessDenied},
      {ChaseMode::kOneName, "link", Win32Error::AccessDenied},
      {kList, "link", Win32Error::AccessDenied},
      {ChaseMode::kTrusted, "link", 0},
      {ChaseMode::kBeneath, "file", Win32Error::PathNotFound},
      {ChaseMode::kOneName, "file", Win32Error::PathNotFound},
      {kList, "file", Win32Error::PathNotFound},
      {ChaseMode::kTrusted, "file", Win32Error::PathNotFound},
      {ChaseMode::kBeneath, "missing", Win32Error::FileNotFound},
      {ChaseMode::kOneName, "missing", Win32Error::FileNotFound},
      {kList, "missing", Win32Error::FileNotFound},
      {ChaseMode::kTrusted, "missing", Win32Error::FileNotFound},
      {ChaseMode::kBeneath, "mounted", Win32Error::AccessDenied},
      {ChaseMode::kOneName, "mounted", 0},
      {kList, "mounted", 0, true},
      {ChaseMode::kTrusted, "mounted", 0},
      {ChaseMode::kOneName, "folder/", Win32Error::InvalidParameter},
      {ChaseMode::kBeneath, "../root", Win32Error::InvalidParameter},
  };
  for (const Case& c : cases) {
    const std::string path = c.ways.mode == ChaseMode::kTrusted ? folder / ("root/" + std::string(c.name)) : c.name;
    SCOPED_TRACE(path + " " + std::to_string(static_cast<int>(c.ways.mode)) + "/" +
                 std::to_string(static_cast<int>(c.ways.modifiers)));
    if (!mounted && std::string(c.name) == "mounted") continue;
    FileIdentity identity;
    identity.isMountRoot = !c.mountMark;
    const ChasedFolder chased = ChaseFolder(root.folder.Get(), path, c.ways, &identity);
    EXPECT_EQ(chased.error, c.error);
    EXPECT_EQ(chased.folder.IsOpen(), c.error == 0);
    if (c.error != 0) continue;
    EXPECT_EQ(identity.isMountRoot, c.mountMark);
    struct stat seen;
    ASSERT_EQ(::stat((folder / ("root/" + std::string(c.name))).c_str(), &seen), 0);
    EXPECT_EQ(identity.device, static_cast<uint64_t>(seen.st_dev));
    EXPECT_EQ(identity.inode, static_cast<uint64_t>(seen.st_ino));
  }
  // The folder that holds the last name, and the name; missing folders made where asked.
  const ChasedFolder parent = ChaseFolder(root.folder.Get(), "new/deeper/last",
                                            ChaseMode::kBeneath | ChaseModifier::kParent | ChaseModifier::kMakeMissing);
  ASSERT_EQ(parent.error, 0u);
  EXPECT_EQ(parent.name, "last");
  EXPECT_TRUE(fs::is_directory(folder / "root/new/deeper"));
  EXPECT_FALSE(fs::exists(folder / "root/new/deeper/last"));
  const ChasedFolder trusted = ChaseFolder(kNoFile, folder / "root/link/made", ChaseMode::kTrusted | ChaseModifier::kMakeMissing);
  ASSERT_EQ(trusted.error, 0u);
  EXPECT_TRUE(fs::is_directory(folder / "root/folder/made"));
}

// Two modes cannot be joined: only a mode and its modifiers can.
template <typename One, typename Other>
concept Joinable = requires(One one, Other other) { one | other; };
static_assert(!Joinable<ChaseMode, ChaseMode>);
static_assert(!Joinable<Chase, ChaseMode>);
static_assert(Joinable<ChaseMode, ChaseModifier> && Joinable<Chase, ChaseModifier>);

// A chase that means nothing is refused (87) before anything is touched: a modifier its
// mode does not take, a trusted parent whose missing folders would be made, an identity
// asked of a parent's chase (no folder of the path is reached), and a first folder made
// asked where none is made or told. Nothing is made, nothing opened, and the identity
// is left as it was.
TEST(Chase, AChaseThatMeansNothingIsRefused) {
  ScratchFolder folder;
  fs::create_directories(folder / "root/folder");
  const OpenedFolder root = OpenTrustedFolder(folder / "root");
  ASSERT_EQ(root.error, 0u);
  const struct Case {
    const char* what;
    Chase ways;
    const char* name;  // below root/ (given whole where trusted)
    bool identity;
    bool firstMade;
  } cases[] = {
      {"one name, making missing folders", ChaseMode::kOneName | ChaseModifier::kMakeMissing, "missing", false, false},
      {"one name's parent", ChaseMode::kOneName | ChaseModifier::kParent, "folder", false, false},
      {"listing beneath", ChaseMode::kBeneath | ChaseModifier::kToList, "folder", false, false},
      {"listing trusted", ChaseMode::kTrusted | ChaseModifier::kToList, "folder", false, false},
      {"a trusted parent, making missing folders",
       ChaseMode::kTrusted | ChaseModifier::kParent | ChaseModifier::kMakeMissing, "missing/last", false, false},
      {"the identity of a parent beneath", ChaseMode::kBeneath | ChaseModifier::kParent, "folder/last", true, false},
      {"the identity of a trusted parent", ChaseMode::kTrusted | ChaseModifier::kParent, "folder/last", true, false},
      {"a folder made where none is", ChaseMode::kBeneath, "missing", false, true},
      {"a folder made, trusted", ChaseMode::kTrusted | ChaseModifier::kMakeMissing, "missing", false, true},
      {"a folder made for a parent",
       ChaseMode::kBeneath | ChaseModifier::kParent | ChaseModifier::kMakeMissing, "missing/last", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.ways.mode == ChaseMode::kTrusted ? folder / ("root/" + std::string(c.name)) : c.name;
    FileIdentity identity;
    identity.inode = 7;
    OwnedFolder firstMade;
    const ChasedFolder chased = ChaseFolder(root.folder.Get(), path, c.ways, c.identity ? &identity : nullptr,
                                            c.firstMade ? &firstMade : nullptr);
    EXPECT_EQ(chased.error, Win32Error::InvalidParameter);
    EXPECT_FALSE(chased.folder.IsOpen());
    EXPECT_TRUE(chased.name.empty());
    EXPECT_FALSE(firstMade.IsOpen());
    EXPECT_EQ(identity.inode, 7u);
    EXPECT_FALSE(fs::exists(folder / "root/missing"));
  }
}

// Only what was checked is opened for what the caller asks: a file mounted from outside
// is refused before anything is done to it (opened to be cut, it keeps its contents),
// and no link is followed to make a file. A file made is made exclusively; one that
// stands at the name is opened, and cut where asked.
TEST_P(Resolver, OpensAndMakesOnlyWhatItChecked) {
  ScratchFolder folder;
  fs::create_directories(folder / "root/a/b");
  fs::create_directories(folder / "outside");
  Write(folder / "root/a/b/file", "inside");
  Write(folder / "root/a/b/kept", "kept");
  Write(folder / "root/a/bound", "");
  Write(folder / "root/bound", "");
  Write(folder / "outside/file", "someone's own");
  fs::create_symlink(folder / "outside/file", folder / "root/a/b/filelink");
  fs::create_symlink(folder / "outside/new", folder / "root/a/b/dangling");
  Testing::PrivateMounts mounts;
  if (!mounts.Bind(folder / "outside/file", folder / "root/a/bound") ||
      !mounts.Bind(folder / "outside/file", folder / "root/bound")) {
    GTEST_SKIP() << mounts.Refusal();
  }
  const OpenedFolder root = OpenTrustedFolder(folder / "root");
  ASSERT_EQ(root.error, 0u);

  const struct {
    const char* relative;
    int flags;
    uint32_t error;
    const char* contents;  // of the file at `relative` afterwards, where it is below the root
  } cases[] = {
      {"bound", O_WRONLY | O_TRUNC, Win32Error::AccessDenied, nullptr},
      {"a/bound", O_RDWR | O_TRUNC, Win32Error::AccessDenied, nullptr},
      {"a/bound", O_RDWR | O_CREAT, Win32Error::AccessDenied, nullptr},
      {"a/b/filelink", O_WRONLY | O_TRUNC, Win32Error::AccessDenied, nullptr},
      {"a/b/dangling", O_WRONLY | O_CREAT, Win32Error::AccessDenied, nullptr},
      {"a/b/file", O_WRONLY | O_TRUNC, 0, ""},
      {"a/b/kept", O_RDWR | O_CREAT, 0, "kept"},
      {"a/b/kept", O_RDWR | O_CREAT | O_EXCL, Win32Error::AlreadyExists, "kept"},
      {"a/b/new", O_RDWR | O_CREAT | O_EXCL, 0, ""},
      {"a/new", O_RDWR | O_CREAT, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    const OpenedFile opened = Resolve(root.folder.Get(), c.relative, c.flags, 0600);
    EXPECT_EQ(opened.error, c.error);
    if (opened.error == 0) {
      EXPECT_EQ(::fcntl(opened.file.Get(), F_GETFL) & O_NONBLOCK, 0);
    }
    if (c.contents != nullptr) {
      EXPECT_EQ(ReadWholeFile(folder / ("root/" + std::string(c.relative))), c.contents);
    }
  }
  EXPECT_EQ(ReadWholeFile(folder / "outside/file"), "someone's own");
  EXPECT_FALSE(fs::exists(folder / "outside/new"));
  struct stat made;
  ASSERT_EQ(::stat((folder / "root/a/new").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0077, 0u);
  const OpenedFile listing = Resolve(root.folder.Get(), "a/b", O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(listing.error, 0u);
  std::vector<FolderItem> items;
  EXPECT_EQ(ListKinds(listing.file.Get(), items), 0u);
  EXPECT_EQ(items.size(), 5u);
}

// A refusal of the file asked for (EPERM: a file that may not be changed) is that file's
// answer: it does not make the process give up openat2 for the walk.
TEST(Resolver, AFileThatMayNotBeChangedKeepsOpenat2InUse) {
  ScratchFolder folder;
  fs::create_directories(folder / "root/a");
  Write(folder / "root/a/file", "inside");
  Write(folder / "root/fixed", "fixed");
  const int file = ::open((folder / "root/fixed").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  int flags = 0;
  ASSERT_EQ(::ioctl(file, FS_IOC_GETFLAGS, &flags), 0);
  const int immutable = flags | FS_IMMUTABLE_FL;
  if (::ioctl(file, FS_IOC_SETFLAGS, &immutable) != 0) {
    ::close(file);
    GTEST_SKIP() << "no files that may not be changed here";
  }
  const OpenedFolder root = OpenTrustedFolder(folder / "root");
  ASSERT_EQ(root.error, 0u);
  // The walk would now refuse every step: only openat2 reaches "a/file".
  Testing::SystemCalls openat2Only = Testing::kNothingTellsMounts;
  openat2Only.openat2 = true;
  {
    const Testing::UsingSystemCalls calls(openat2Only);
    const OpenedFile refused = Resolve(root.folder.Get(), "fixed", O_WRONLY);
    EXPECT_EQ(refused.error, Win32Error::AccessDenied);
    const OpenedFile reached = Resolve(root.folder.Get(), "a/file", O_RDONLY);
    EXPECT_EQ(reached.error, 0u);
  }
  ::ioctl(file, FS_IOC_SETFLAGS, &flags);
  ::close(file);
}

// The folder that holds a path's last name, and the name, as the resolver reaches the
// folder; and folders made where missing on the way, each reached as any step, so that
// none is made through a link or below a file.
TEST_P(Resolver, ReachesTheFolderOfTheLastNameAndMakesMissingFoldersOnlyBelowTheRoot) {
  ScratchFolder folder;
  fs::create_directories(folder / "root/a/b");
  fs::create_directories(folder / "outside");
  Write(folder / "root/a/b/file", "inside");
  fs::create_directory_symlink(folder / "outside", folder / "root/a/link");
  const OpenedFolder root = OpenTrustedFolder(folder / "root");
  ASSERT_EQ(root.error, 0u);
  struct stat b;
  ASSERT_EQ(::stat((folder / "root/a/b").c_str(), &b), 0);

  const struct {
    const char* relative;
    MissingFolders missing;
    uint32_t error;
    const char* name;
  } cases[] = {
      {"a/b/file", MissingFolders::kFail, 0, "file"},
      {"a//b/./missing", MissingFolders::kFail, 0, "missing"},
      {"top", MissingFolders::kFail, 0, "top"},
      {"a/missing/file", MissingFolders::kFail, Win32Error::FileNotFound, nullptr},
      {"a/link/file", MissingFolders::kMake, Win32Error::AccessDenied, nullptr},
      {"a/link/new/file", MissingFolders::kMake, Win32Error::AccessDenied, nullptr},
      {"a/b/file/new/file", MissingFolders::kMake, Win32Error::PathNotFound, nullptr},
      {"", MissingFolders::kFail, Win32Error::InvalidParameter, nullptr},
      {".", MissingFolders::kMake, Win32Error::InvalidParameter, nullptr},
      {"../outside/file", MissingFolders::kMake, Win32Error::InvalidParameter, nullptr},
      {"a/new/deeper/file", MissingFolders::kMake, 0, "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    const FolderAndName reached = ResolveParent(root.folder.Get(), c.relative, c.missing);
    EXPECT_EQ(reached.error, c.error);
    EXPECT_EQ(reached.folder.IsOpen(), c.error == 0);
    if (c.name != nullptr) {
      EXPECT_EQ(reached.name, c.name);
    }
  }
  const FolderAndName inB = ResolveParent(root.folder.Get(), "a/b/file");
  FileIdentity identity;
  ASSERT_EQ(GetIdentityOfOpen(inB.folder.Get(), identity), 0u);
  EXPECT_EQ(identity.inode, static_cast<uint64_t>(b.st_ino));
  EXPECT_TRUE(fs::is_directory(folder / "root/a/new/deeper"));
  EXPECT_FALSE(fs::exists(folder / "root/a/new/deeper/file"));
  EXPECT_TRUE(fs::is_empty(folder / "outside"));

  OwnedFolder first;
  const OpenedFolder made = ResolveFolder(root.folder.Get(), "a/b/x/y", MissingFolders::kMake, &first);
  ASSERT_EQ(made.error, 0u);
  ASSERT_TRUE(first.IsOpen());
  ASSERT_EQ(GetIdentityOfOpen(first.Get(), identity), 0u);
  ASSERT_EQ(::stat((folder / "root/a/b/x").c_str(), &b), 0);
  EXPECT_EQ(identity.inode, static_cast<uint64_t>(b.st_ino));
  OwnedFolder none;
  EXPECT_EQ(ResolveFolder(root.folder.Get(), "a/b/x", MissingFolders::kMake, &none).error, 0u);
  EXPECT_FALSE(none.IsOpen());
}

// Where nothing tells whether a step is a mount point, the walk takes it for one: it
// reaches the root and nothing below it.
TEST(Resolver, WhereNothingTellsAMountPointTheWalkReachesNothingBelowTheRoot) {
  ScratchFolder folder;
  fs::create_directories(folder / "root/a");
  Write(folder / "root/a/file", "inside");
  const OpenedFolder root = OpenTrustedFolder(folder / "root");
  ASSERT_EQ(root.error, 0u);
  const Testing::UsingSystemCalls nothing(Testing::kNothingTellsMounts);
  for (const char* relative : {"a", "a/file"}) {
    SCOPED_TRACE(relative);
    const OpenedFile opened = Resolve(root.folder.Get(), relative, O_RDONLY);
    EXPECT_EQ(opened.error, Win32Error::AccessDenied);
  }
  EXPECT_EQ(ResolveFolder(root.folder.Get(), "").error, 0u);
}

// The file system of a folder is flushed through a folder opened only to reach entries
// from (which names no file to flush through) as through one opened to read; a
// descriptor that is not open fails.
TEST(FolderOperations, FlushTheFileSystemOfAFolderHoweverItIsOpen) {
  ScratchFolder folder;
  fs::create_directories(folder / "held");
  const OpenedFolder reached = OpenTrustedFolder(folder / "held");
  ASSERT_EQ(reached.error, 0u);
  ASSERT_NE(fcntl(reached.folder.Get(), F_GETFL) & O_PATH, 0);
  FileIdentity identity;
  const OpenedFolder listed = OpenFolderToListIn(reached.folder.Get(), ".", identity);
  ASSERT_EQ(listed.error, 0u);
  ASSERT_EQ(fcntl(listed.folder.Get(), F_GETFL) & O_PATH, 0);
  EXPECT_EQ(SyncFileSystemOf(reached.folder.Get()), 0u);
  EXPECT_EQ(SyncFileSystemOf(listed.folder.Get()), 0u);
  EXPECT_NE(SyncFileSystemOf(kNoFile), 0u);
}

// A new name never replaces what stands there, in either way of a file system: with the
// rename that refuses, and where renames cannot refuse (a second name, then the first
// removed), which takes only a regular file.
TEST(FolderOperations, GiveANewNameWithoutReplacingWhatIsThere) {
  for (const bool refusing : {true, false}) {
    SCOPED_TRACE(refusing ? "a rename that refuses" : "renames that cannot refuse");
    struct Way {
      explicit Way(bool use) { UseRenameNoReplaceForTesting(use); }
      ~Way() { UseRenameNoReplaceForTesting(true); }
    } way(refusing);
    ScratchFolder folder;
    Write(folder / "moved", "mine");
    Write(folder / "file", "theirs");
    fs::create_symlink(folder / "file", folder / "link");
    fs::create_symlink(folder / "missing", folder / "nowhere");
    fs::create_directory(folder / "folder");
    const OpenedFolder held = OpenTrustedFolder(folder.Path());
    ASSERT_EQ(held.error, 0u);
    for (const char* taken : {"file", "link", "nowhere", "folder"}) {
      SCOPED_TRACE(taken);
      EXPECT_EQ(RenameNewIn(held.folder.Get(), "moved", taken), Win32Error::AlreadyExists);
      EXPECT_EQ(ReadWholeFile(folder / "moved"), "mine");
    }
    EXPECT_EQ(ReadWholeFile(folder / "file"), "theirs");
    EXPECT_EQ(fs::read_symlink(folder / "link"), folder / "file");
    EXPECT_EQ(fs::read_symlink(folder / "nowhere"), folder / "missing");
    EXPECT_TRUE(fs::is_directory(folder / "folder"));

    EXPECT_EQ(RenameNewIn(held.folder.Get(), "moved", "free"), 0u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "moved")));
    EXPECT_EQ(ReadWholeFile(folder / "free"), "mine");
    EXPECT_EQ(fs::hard_link_count(folder / "free"), 1u);
    EXPECT_NE(RenameNewIn(held.folder.Get(), "free", "a/b"), 0u);
    EXPECT_EQ(ReadWholeFile(folder / "free"), "mine");
  }
}

// What is done inside an open folder takes one name: a text of several steps (which
// could pass a link on the way), "", "." and ".." are refused and change nothing.
TEST(FolderOperations, TakeOneNameOnly) {
  ScratchFolder folder;
  fs::create_directories(folder / "held/sub");
  Write(folder / "held/sub/file", "kept");
  const OpenedFolder held = OpenTrustedFolder(folder / "held");
  ASSERT_EQ(held.error, 0u);
  const int at = held.folder.Get();
  const std::vector<std::pair<const char*, std::function<uint32_t(const std::string&)>>> operations = {
      {"RemoveIn", [&](const std::string& name) { return RemoveIn(at, name); }},
      {"RemoveFileIn", [&](const std::string& name) { return RemoveFileIn(at, name); }},
      {"RemoveListedIn", [&](const std::string& name) { return RemoveListedIn(at, name, nullptr).error; }},
      {"MakeDirectoryIn", [&](const std::string& name) { return MakeDirectoryIn(at, name + "/new"); }},
      {"MakeSymbolicLinkIn", [&](const std::string& name) { return MakeSymbolicLinkIn(at, name + "/new", "x"); }},
      {"RenameIn", [&](const std::string& name) { return RenameIn(at, name, at, "renamed"); }},
      {"LinkIn", [&](const std::string& name) { return LinkIn(at, name, at, "linked"); }},
      {"OpenForWritingIn",
       [&](const std::string& name) {
         const OpenedFile opened = OpenForWritingIn(at, name);
         return opened.error;
       }},
      {"OpenFolderIn", [&](const std::string& name) { return OpenFolderIn(at, name).error; }},
  };
  for (const auto& [operation, call] : operations) {
    for (const std::string name : {"sub/file", "", ".", ".."}) {
      SCOPED_TRACE(std::string(operation) + " \"" + name + "\"");
      EXPECT_EQ(call(name), Win32Error::InvalidParameter);
    }
  }
  EXPECT_EQ(ReadWholeFile(folder / "held/sub/file"), "kept");
  EXPECT_FALSE(fs::exists(folder / "held/renamed"));
  EXPECT_FALSE(fs::exists(folder / "held/linked"));
}

// What tells a file from one made later at its number is compared only where both
// identities know it; a record names a file only where one of them is known on both sides.
// A record names the file system by the identity that outlasts a new mount where both
// know it, else by the device number; one that differs says which part does.
TEST(FileIdentity, ComparesWhatBothSidesKnow) {
  const auto identity = [](uint64_t inode, std::optional<int64_t> birth, std::optional<uint32_t> generation,
                           uint64_t device = 2049, std::optional<uint64_t> system = std::nullopt) {
    FileIdentity made{device, inode};
    made.birthTime = birth;
    made.generation = generation;
    made.fileSystem = system;
    return made;
  };
  using Match = FileIdentity::Match;
  using Part = FileIdentity::Part;
  const struct {
    const char* name;
    FileIdentity one;
    FileIdentity other;
    bool same;
    Match record;  // what `other`, a record, says of `one`, and `one` of `other`
    Part differs;
  } cases[] = {
      {"device and inode only", identity(7, {}, {}), identity(7, {}, {}), true, Match::kCannotTell, Part::kNone},
      {"another inode", identity(7, 5, 1), identity(8, 5, 1), false, Match::kAnotherFile, Part::kInode},
      {"another device", identity(7, {}, {}), FileIdentity{2050, 7}, false, Match::kAnotherFile, Part::kFileSystem},
      {"all known and equal", identity(7, 5, 1), identity(7, 5, 1), true, Match::kThisFile, Part::kNone},
      {"known on one side only", identity(7, 5, 1), identity(7, {}, {}), true, Match::kCannotTell, Part::kNone},
      {"birth time on one side, generation on both", identity(7, 5, 1), identity(7, {}, 1), true, Match::kThisFile,
       Part::kNone},
      {"birth time on one side, generation on the other", identity(7, 5, {}), identity(7, {}, 1), true,
       Match::kCannotTell, Part::kNone},
      {"another birth time", identity(7, 5, 1), identity(7, 6, 1), false, Match::kAnotherFile, Part::kBirthTime},
      {"another generation", identity(7, 5, 1), identity(7, 5, 2), false, Match::kAnotherFile, Part::kGeneration},
      {"another generation, birth known on one side", identity(7, {}, 1), identity(7, 5, 2), false,
       Match::kAnotherFile, Part::kGeneration},
      {"one lasting file system on another device", identity(7, 5, 1, 2049, 0xAB), identity(7, 5, 1, 2050, 0xAB),
       false, Match::kThisFile, Part::kNone},
      {"another lasting file system on one device", identity(7, 5, 1, 2049, 0xAB), identity(7, 5, 1, 2049, 0xCD),
       true, Match::kAnotherFile, Part::kFileSystem},
      {"a lasting file system on one side only, another device", identity(7, 5, 1, 2049, 0xAB),
       identity(7, 5, 1, 2050), false, Match::kAnotherFile, Part::kFileSystem},
      {"a lasting file system on one side only, one device", identity(7, 5, 1, 2049, 0xAB), identity(7, 5, 1), true,
       Match::kThisFile, Part::kNone},
      {"one lasting file system, another inode", identity(7, 5, 1, 2049, 0xAB), identity(8, 5, 1, 2050, 0xAB), false,
       Match::kAnotherFile, Part::kInode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.one.IsSameFile(c.other), c.same);
    EXPECT_EQ(c.other.IsSameFile(c.one), c.same);
    EXPECT_EQ(c.one == c.other, c.same);
    EXPECT_EQ(c.one.MatchRecord(c.other), c.record);
    EXPECT_EQ(c.other.MatchRecord(c.one), c.record);
    EXPECT_EQ(c.one.DifferingPart(c.other), c.differs);
    EXPECT_EQ(c.other.DifferingPart(c.one), c.differs);
  }
}

// A copy of a btrfs mounted beside its original has another identity while it stays
// mounted (the system shows it: the statfs identities differ), so its folders have none
// that lasts; the original keeps its own, and the copy has the original's back once it is
// mounted alone. Skipped where the machine cannot mount a copy beside its original.
TEST(FileIdentity, AFileSystemIdentityThatLastsOnlyWhileMountedIsNone) {
  ScratchFolder scratch;
  Testing::PrivateMounts mounts;
  if (!mounts.Refusal().empty()) GTEST_SKIP() << mounts.Refusal();
  const std::string original = scratch / "original";
  const std::string copy = scratch / "copy";
  fs::create_directory(original);
  fs::create_directory(copy);
  Testing::LoopFileSystem loop(mounts, scratch / "original.img", original, 160, Testing::LoopFileSystem::Type::kBtrfs);
  if (!loop.Refusal().empty()) GTEST_SKIP() << loop.Refusal();
  ASSERT_TRUE(loop.UnmountOnceLetGo(original)) << loop.Refusal();
  ASSERT_TRUE(loop.CopyImage(scratch / "copy.img"));
  ASSERT_TRUE(loop.Mount(scratch / "original.img", original)) << loop.Refusal();
  if (!loop.Mount(scratch / "copy.img", copy)) GTEST_SKIP() << "no copy is mounted beside its original here";
  const auto Told = [](const std::string& at) {
    struct statfs system {};
    EXPECT_EQ(statfs(at.c_str(), &system), 0);
    return std::make_pair(system.f_fsid.__val[0], system.f_fsid.__val[1]);
  };
  if (Told(copy) == Told(original)) GTEST_SKIP() << "the copy mounted beside its original has the original's identity";
  const auto Read = [](const std::string& at) {
    const OpenedFolder held = OpenTrustedFolder(at);
    FileIdentity identity;
    EXPECT_EQ(held.error, 0u) << at;
    EXPECT_EQ(GetIdentityOfOpen(held.folder.Get(), identity), 0u) << at;
    return identity;
  };
  const FileIdentity kept = Read(original);
  ASSERT_TRUE(kept.fileSystem.has_value());
  EXPECT_FALSE(Read(copy).fileSystem.has_value());

  ASSERT_TRUE(loop.UnmountOnceLetGo(copy)) << loop.Refusal();
  ASSERT_TRUE(loop.UnmountOnceLetGo(original)) << loop.Refusal();
  ASSERT_TRUE(loop.Mount(scratch / "copy.img", copy)) << loop.Refusal();
  EXPECT_EQ(Read(copy).fileSystem, kept.fileSystem);
}

// Where the identity of a folder is read, and what the file system there tells.
struct ReusedNumberCase {
  const char* name;
  bool statx;
  bool overlay;    // on an overlay mounted in the test's folder
  bool origins;    // the identity is read with what tells a file from a later one
};

void PrintTo(const ReusedNumberCase& c, std::ostream* out) { *out << c.name; }

// The file system gives the number of a removed folder to the next folder it makes: that
// folder is not taken for the removed one where the file system itself tells them apart
// (asked directly: statx, the generation's ioctl), whether its identity is read at its
// name or from a descriptor, with statx or with the older call, and a removal of the folder
// met there before leaves it. Where it tells neither (an overlay, or an identity read
// without them), a record of the removed folder proves nothing of the new one.
class ReusedNumber : public ::testing::TestWithParam<ReusedNumberCase> {
 protected:
  void SetUp() override {
    UseStatxForTesting(GetParam().statx);
    UseFileOriginsForTesting(GetParam().origins);
  }
  void TearDown() override {
    UseStatxForTesting(true);
    UseFileOriginsForTesting(true);
  }
};

INSTANTIATE_TEST_SUITE_P(Ways, ReusedNumber,
                         ::testing::Values(ReusedNumberCase{"Statx", true, false, true},
                                           ReusedNumberCase{"Fstat", false, false, true},
                                           ReusedNumberCase{"Overlay", true, true, true},
                                           ReusedNumberCase{"WithoutOrigins", true, false, false}),
                         [](const ::testing::TestParamInfo<ReusedNumberCase>& info) { return info.param.name; });

TEST_P(ReusedNumber, AFolderMadeAtTheNumberOfARemovedOneIsAnotherFolder) {
  ScratchFolder scratch;
  std::optional<Testing::PrivateMounts> mounts;  // gone before the folder
  std::string where = scratch.Path().string();
  if (GetParam().overlay) {
    for (const char* made : {"lower", "upper", "work", "merged"}) fs::create_directory(scratch / made);
    mounts.emplace();
    if (!mounts->Overlay(scratch / "lower", scratch / "upper", scratch / "work", scratch / "merged")) {
      GTEST_SKIP() << "no overlay here: " << mounts->Refusal();
    }
    where = scratch / "merged";
  }
  const OpenedFolder held = OpenTrustedFolder(where);
  ASSERT_EQ(held.error, 0u);
  const int at = held.folder.Get();
  ASSERT_EQ(MakeDirectoryIn(at, "d"), 0u);
  FileIdentity removed;
  ASSERT_EQ(GetIdentityIn(at, "d", removed), 0u);
  const Testing::FileOrigins asked = Testing::AskFileSystem(where + "/d");
  const bool told = asked.Tell(GetParam().statx) && GetParam().origins;
  FileIdentity made;
  bool reused = false;
  for (int attempt = 0; attempt < 200 && !reused; ++attempt) {
    ASSERT_EQ(RemoveIn(at, "d"), 0u);
    ASSERT_EQ(MakeDirectoryIn(at, "d"), 0u);
    ASSERT_EQ(GetIdentityIn(at, "d", made), 0u);
    reused = made.device == removed.device && made.inode == removed.inode;
  }
  if (!reused) GTEST_SKIP() << "the file system gave no folder number twice";
  EXPECT_EQ(made.TellsFromLaterFiles(), told);
  FileIdentity opened;
  const OpenedFolder reached = OpenFolderIn(at, "d", opened);
  ASSERT_EQ(reached.error, 0u);
  EXPECT_TRUE(opened.IsSameFile(made));
  if (!told) {
    EXPECT_EQ(made.MatchRecord(removed), FileIdentity::Match::kCannotTell);
    EXPECT_EQ(opened.MatchRecord(removed), FileIdentity::Match::kCannotTell);
    return;
  }
  EXPECT_FALSE(made.IsSameFile(removed));
  EXPECT_EQ(made.MatchRecord(removed), FileIdentity::Match::kAnotherFile);
  EXPECT_FALSE(opened.IsSameFile(removed));
  EXPECT_EQ(opened.MatchRecord(made), FileIdentity::Match::kThisFile);

  const RemovalResult left = RemoveListedIn(at, "d", &removed);
  EXPECT_EQ(left.error, 0u);
  EXPECT_TRUE(left.replaced);
  EXPECT_TRUE(fs::is_directory(where + "/d"));
  EXPECT_EQ(RemoveListedIn(at, "d", &made).error, 0u);
  EXPECT_FALSE(fs::exists(where + "/d"));
}

class MadeHere : public ReusedNumber {};

INSTANTIATE_TEST_SUITE_P(Ways, MadeHere,
                         ::testing::Values(ReusedNumberCase{"Statx", true, false, true},
                                           ReusedNumberCase{"Fstat", false, false, true},
                                           ReusedNumberCase{"Overlay", true, true, true},
                                           ReusedNumberCase{"WithoutOrigins", true, false, false}),
                         [](const ::testing::TestParamInfo<ReusedNumberCase>& info) { return info.param.name; });

// A folder made and then opened at its name is the folder made only where the folder
// opened shows it: an empty folder of this account's, made a moment before, that is
// renamed to the name between the making and the opening (anyone who may write the folder
// could do so) is opened, and never taken for the one made. That holds however the made
// folder is told (by its birth time where the file system stamps one, by a sticky bit
// where it does not, on an overlay or where the identity is read without statx), for
// each way a folder is made: one name, the resolver's missing folders (the topmost made),
// and a folder reached at its name. The folder made keeps the mode a plain mkdir gives,
// also under a default access list.
TEST_P(MadeHere, AFolderRenamedToTheNameOfOneJustMadeIsNotTheOneMade) {
  ScratchFolder scratch;
  std::optional<Testing::PrivateMounts> mounts;  // gone before the folder
  std::string where = scratch.Path().string();
  if (GetParam().overlay) {
    for (const char* made : {"lower", "upper", "work", "merged"}) fs::create_directory(scratch / made);
    mounts.emplace();
    if (!mounts->Overlay(scratch / "lower", scratch / "upper", scratch / "work", scratch / "merged")) {
      GTEST_SKIP() << "no overlay here: " << mounts->Refusal();
    }
    where = scratch / "merged";
  }
  struct Way {
    const char* what;
    // Makes "Name" in the open folder: whether the folder opened is the one made, and the
    // folder opened (kNoFile where none was).
    std::function<std::pair<bool, OwnedFolder>(int at)> make;
  };
  const Way ways[] = {
      {"one name",
       [](int at) {
         MadeFolder made = MakeFolderIn(at, "Name");
         EXPECT_TRUE(made.created);
         EXPECT_EQ(made.error, 0u);
         return std::pair{made.made, std::move(made.folder)};
       }},
      {"the resolver's missing folders",
       [](int at) {
         OwnedFolder first;
         OpenedFolder opened = ResolveFolder(at, "Name/below", MissingFolders::kMake, &first);
         EXPECT_EQ(opened.error, 0u);
         const bool made = first.IsOpen();
         OpenedFolder name = ResolveFolder(at, "Name");
         return std::pair{made, std::move(name.folder)};
       }},
      {"a folder reached at its name",
       [](int at) {
         ReachedFolder reached = ReachFolderIn(at, "Name", 2);
         EXPECT_EQ(reached.outcome, FolderReach::kOpened);
         return std::pair{reached.made && reached.emptyWhenOpened, std::move(reached.folder.folder)};
       }},
  };
  for (const bool withAccessList : {false, true}) {
    const std::string parent = where + (withAccessList ? "/shared" : "/plain");
    fs::create_directory(parent);
    if (withAccessList && !Testing::SetAccessList(parent, Testing::SharedWith(0770, 0, 7, true), true)) {
      std::printf("skipped the default access list: the file system here keeps none\n");
      continue;
    }
    // What a plain mkdir makes there.
    const std::string plain = parent + "/plain";
    ASSERT_EQ(::mkdir(plain.c_str(), 0777), 0);
    struct stat control {};
    ASSERT_EQ(::stat(plain.c_str(), &control), 0);
    const OpenedFolder held = OpenTrustedFolder(parent);
    ASSERT_EQ(held.error, 0u);
    for (const Way& way : ways) {
      for (const bool renamed : {false, true}) {
        SCOPED_TRACE(std::string(way.what) + (renamed ? ", a folder renamed to its name" : ", nothing renamed") +
                     (withAccessList ? ", under a default access list" : ""));
        fs::remove_all(parent + "/Name");
        fs::remove_all(parent + "/other");
        // This account's own empty folder, made before (the clock moves on past its birth).
        ASSERT_EQ(::mkdir((parent + "/other").c_str(), 0755), 0);
        struct stat other {};
        ASSERT_EQ(::stat((parent + "/other").c_str(), &other), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        bool exchanged = false;
        SetFolderMadeHookForTesting([&](int folder, const std::string& name) {
          if (!renamed || exchanged || name != "Name") return;
          exchanged = ::renameat2(folder, "other", folder, "Name", RENAME_EXCHANGE) == 0;
        });
        auto [made, opened] = way.make(held.folder.Get());
        SetFolderMadeHookForTesting({});
        ASSERT_EQ(exchanged, renamed) << "the names were not exchanged";
        ASSERT_TRUE(opened.IsOpen());
        struct stat seen {};
        ASSERT_EQ(::fstat(opened.Get(), &seen), 0);
        // The folder opened is what stands at the name: the one renamed there, where it was.
        EXPECT_EQ(seen.st_ino == other.st_ino, renamed);
        EXPECT_EQ(made, !renamed);
        if (!renamed) {
          EXPECT_EQ(seen.st_mode, control.st_mode) << std::oct << seen.st_mode << " " << control.st_mode;
        }
      }
    }
  }
}

// A unique file is made in the open folder itself: a prefix that would make a name of
// several steps is refused and makes nothing anywhere.
TEST(FolderOperations, MakeAUniqueFileInTheFolderItselfOnly) {
  ScratchFolder folder;
  fs::create_directories(folder / "held/sub");
  const OpenedFolder held = OpenTrustedFolder(folder / "held");
  ASSERT_EQ(held.error, 0u);
  for (const char* prefix : {"../escaped-", "sub/", "sub/../"}) {
    SCOPED_TRACE(prefix);
    std::string name;
    const OpenedFile made = CreateUniqueFileIn(held.folder.Get(), prefix, name);
    EXPECT_EQ(made.error, Win32Error::InvalidParameter);
  }
  const auto count = [](const std::string& path) {
    return std::distance(fs::directory_iterator(path), fs::directory_iterator());
  };
  EXPECT_EQ(count(folder.Path().string()), 1);
  EXPECT_EQ(count(folder / "held"), 1);
  EXPECT_EQ(count(folder / "held/sub"), 0);

  std::string name;
  const OpenedFile made = CreateUniqueFileIn(held.folder.Get(), "..", name);
  ASSERT_EQ(made.error, 0u);
  EXPECT_EQ(name.size(), 8u);
  EXPECT_TRUE(fs::is_regular_file(folder / ("held/" + name)));
}

// Opening a file for writing makes a read-only one (no write bit for its owner) writable
// only where it is this account's own with one name, as clearing a read-only attribute
// would; another account's file and one with a second name keep their mode, and the open
// fails. Root may open any of them, so as root (which alone can give a file to another
// account) the open itself does not keep them apart.
TEST(FolderOperations, OpeningForWritingChangesTheModeOnlyOfThisAccountsOwnFileWithOneName) {
  ScratchFolder folder;
  const OpenedFolder held = OpenTrustedFolder(folder.Path().string());
  ASSERT_EQ(held.error, 0u);
  const struct {
    const char* name;
    mode_t mode;
    bool theirs;      // given to another account
    bool secondName;  // has a second name beside it
    bool opens;
  } cases[] = {
      {"own read-only", 0444, false, false, true},
      {"own read-only with a second name", 0444, false, true, false},
      {"another account's read-only", 0444, true, false, false},
      {"another account's writable", 0664, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder / c.name;
    Write(path, "kept");
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.secondName) {
      ASSERT_EQ(::link(path.c_str(), (path + " too").c_str()), 0);
    }
    if (c.theirs && ::chown(path.c_str(), Testing::kStrangerId, Testing::kStrangerId) != 0) {
      ASSERT_EQ(errno, EPERM);
      continue;  // only root gives a file away
    }
    struct stat before;
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    const OpenedFile opened = OpenForWritingIn(held.folder.Get(), c.name);
    struct stat after;
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(opened.error, c.opens ? 0u : static_cast<uint32_t>(Win32Error::AccessDenied));
    EXPECT_EQ(opened.file.IsOpen(), c.opens);
    const mode_t expected = c.opens && !c.theirs ? c.mode | S_IWUSR : c.mode;
    EXPECT_EQ(after.st_mode & 07777, expected);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    EXPECT_EQ(after.st_size, 4);
  }
}

// An owned folder closes its descriptor when it goes, and a move hands the descriptor on
// without closing it.
TEST(OwnedFolder, ClosesItsDescriptorOnceWhereverItWasMoved) {
  ScratchFolder folder;
  OpenedFolder opened = OpenTrustedFolder(folder.Path().string());
  ASSERT_EQ(opened.error, 0u);
  const int descriptor = opened.folder.Get();
  OwnedFolder moved = std::move(opened.folder);
  EXPECT_FALSE(opened.folder.IsOpen());
  EXPECT_EQ(moved.Get(), descriptor);
  OwnedFolder copy = moved.Duplicate();
  ASSERT_TRUE(copy.IsOpen());
  EXPECT_NE(copy.Get(), descriptor);
  const int copied = copy.Get();
  { OwnedFolder last = std::move(moved); }
  EXPECT_FALSE(IsOpenDescriptor(descriptor));
  EXPECT_TRUE(IsOpenDescriptor(copied));
}

// An owned file closes its descriptor once, where its last holder goes: a holder it was
// moved out of, or that released it, closes nothing, not even a number the system has
// given to another file since; a holder given another file closes the one it held.
TEST(OwnedFile, ClosesItsDescriptorOnceWhereverItWasMoved) {
  ScratchFolder folder;
  const OpenedFolder held = OpenTrustedFolder(folder.Path().string());
  ASSERT_EQ(held.error, 0u);
  int reused = kNoFile;
  {
    OpenedFile made = CreateNewFileIn(held.folder.Get(), "file", 0600);
    ASSERT_EQ(made.error, 0u);
    const int descriptor = made.file.Get();
    OwnedFile copy = made.file.Duplicate();
    ASSERT_TRUE(copy.IsOpen());
    EXPECT_NE(copy.Get(), descriptor);
    OwnedFile assigned;
    assigned = std::move(made.file);
    { OwnedFile last = std::move(assigned); }
    EXPECT_FALSE(made.file.IsOpen());
    EXPECT_FALSE(IsOpenDescriptor(descriptor));
    const int copied = copy.Get();
    copy = OpenForReadingIn(held.folder.Get(), "file").file;
    EXPECT_FALSE(IsOpenDescriptor(copied));
    const int released = copy.Release();
    EXPECT_TRUE(IsOpenDescriptor(released));
    ::close(released);
    // The lowest free number, which the emptied holders must leave open when they go.
    reused = ::open(folder.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(reused, 0);
  }
  EXPECT_TRUE(IsOpenDescriptor(reused));
  ::close(reused);
}

// The two kinds of holder are kept apart, a holder that goes leaves errno as the failure
// it was telling set it, and a file's duplicate is the same open file: it shares the
// offset and the locks.
static_assert(!std::is_same_v<OwnedFolder, OwnedFile>);
static_assert(!std::is_constructible_v<OwnedFolder, OwnedFile&&>);
static_assert(!std::is_copy_constructible_v<OwnedFile>);
TEST(OwnedFile, GoesKeepingErrnoAndDuplicatesTheOpenFileItself) {
  ScratchFolder folder;
  const OpenedFolder held = OpenTrustedFolder(folder.Path().string());
  ASSERT_EQ(held.error, 0u);
  OpenedFile made = CreateNewFileIn(held.folder.Get(), "file", 0600);
  ASSERT_EQ(made.error, 0u);
  OwnedFile copy = made.file.Duplicate();
  ASSERT_TRUE(copy.IsOpen());
  ASSERT_EQ(::write(made.file.Get(), "abc", 3), 3);
  EXPECT_EQ(::lseek(copy.Get(), 0, SEEK_CUR), 3);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(made.file.Get(), F_OFD_SETLK, &lock), 0);
  lock.l_type = F_UNLCK;
  ASSERT_EQ(::fcntl(copy.Get(), F_OFD_SETLK, &lock), 0);  // the lock is the open file's
  OwnedFile other = OpenForReadingIn(held.folder.Get(), "file").file;
  ASSERT_TRUE(other.IsOpen());
  lock.l_type = F_RDLCK;
  EXPECT_EQ(::fcntl(other.Get(), F_OFD_SETLK, &lock), 0);
  {
    OwnedFolder second = held.folder.Duplicate();
    ASSERT_TRUE(second.IsOpen());
    EXPECT_NE(second.Get(), held.folder.Get());
    // A number no longer open, whose close fails (EBADF) on the way out.
    const int stale = ::fcntl(second.Get(), F_DUPFD_CLOEXEC, 900);
    ASSERT_GE(stale, 900);
    ASSERT_EQ(::close(stale), 0);
    OwnedFile gone(stale);
    errno = ENOENT;
  }
  EXPECT_EQ(errno, ENOENT);
  errno = ENOSPC;
  made.file = OwnedFile();
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(OwnedFile().Duplicate().IsOpen());
}

// A tree keeps to the root it holds: once the root has been moved away and a link put at
// its name, paths below the root's path still lead into the folder held, never behind the
// link.
TEST(FileTree, PathsBelowTheRootKeepToTheFolderItHolds) {
  ScratchFolder folder;
  fs::create_directories(folder / "root");
  fs::create_directories(folder / "outside");
  FileTree tree(folder / "root", OpenTrustedFolder(folder / "root").folder);
  fs::rename(folder / "root", folder / "moved");
  fs::create_directory_symlink(folder / "outside", folder / "root");

  const OpenedFile written = tree.OpenForWriting(folder / "root/file");
  ASSERT_EQ(written.error, 0u);
  EXPECT_EQ(tree.MakeDirectory(folder / "root/sub"), 0u);
  EXPECT_TRUE(fs::exists(folder / "moved/file"));
  EXPECT_TRUE(fs::is_directory(folder / "moved/sub"));
  EXPECT_TRUE(fs::is_empty(folder / "outside"));

  // A root given as a handle that is not open reaches nothing, not even by its path.
  FileTree closed(folder / "moved", OwnedFolder());
  FileAttributes attributes;
  EXPECT_EQ(closed.GetAttributes(folder / "moved/file", attributes), Win32Error::InvalidHandle);
}

}  // namespace
}  // namespace Vell::Platform
