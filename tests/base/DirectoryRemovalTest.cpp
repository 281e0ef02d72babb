#include "base/DirectoryRemoval.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/Paths.h"
#include "base/PosixPatchFileSystem.h"
#include "tests/base/LogCapture.h"
#include "tests/base/PrivateMounts.h"
#include "tests/base/ScratchFolder.h"
#include "tests/base/SystemCalls.h"
#include "tests/base/TestEnvironment.h"
#include "tests/support/OtherAccount.h"

namespace Vell {
namespace {

namespace fs = std::filesystem;

// A folder the test trusts, held open as a caller of the removal holds one.
Platform::HeldFolder Held(const fs::path& path) {
  Platform::HeldFolderOrError held = Platform::HoldTrustedFolder(path.string());
  EXPECT_EQ(held.error, 0u) << path;
  return std::move(held.held);
}

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

struct Report {
  double percent;
  uint64_t total;
  uint64_t handled;
};

Platform::FileIdentity IdentityOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino), false};
}

std::vector<int> OpenDescriptors() {
  std::vector<int> open;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) open.push_back(std::stoi(entry.path().filename()));
  std::sort(open.begin(), open.end());
  return open;
}

// Lowers this process's limit of open descriptors while it exists.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    set_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  bool Set() const { return set_; }

 private:
  rlimit saved_{};
  bool set_ = false;
};

TEST(DirectoryRemoval, RemovesTreesWithoutFollowingLinksAndReportsUpToOneHundred) {
  Testing::ScratchFolder scratch;
  const fs::path a = scratch.Path() / "a";
  const fs::path b = scratch.Path() / "b";
  const fs::path outside = scratch.Path() / "outside";
  WriteFile(a / "one.txt", "1");
  WriteFile(a / "sub" / "deep" / "two.txt", "2");
  WriteFile(a / "sub" / "read-only.txt", "3");
  ::chmod((a / "sub" / "read-only.txt").c_str(), 0444);
  WriteFile(outside / "keep.txt", "keep");
  fs::create_directory_symlink(outside, a / "sub" / "link-to-outside");
  fs::create_symlink(outside / "keep.txt", a / "file-link");
  fs::create_directories(b);

  std::vector<Report> reports;
  // "a" twice is removed once; a root that is not there costs one step and no error.
  const Platform::HeldFolder held = Held(scratch.Path());
  ASSERT_TRUE(RemoveDirectoryTreesBeneath({RemovalRoot{a.string(), &held}, RemovalRoot{b.string() + "/", &held},
                                           RemovalRoot{a.string(), &held},
                                           RemovalRoot{(scratch.Path() / "gone").string(), &held}},
                                          [&](double percent, uint64_t total, uint64_t handled) {
                                            reports.push_back({percent, total, handled});
                                          })
                  .Succeeded());

  EXPECT_FALSE(fs::exists(fs::symlink_status(a)));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_EQ(fs::directory_entry(outside / "keep.txt").file_size(), 4u);
  // a: 7 entries (2 files, 1 read-only file, 2 links, 2 folders) and itself; b; gone.
  ASSERT_EQ(reports.size(), 10u);
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].total, 10u);
    EXPECT_EQ(reports[i].handled, i + 1);
    EXPECT_LE(reports[i].percent, 100.0);
  }
  EXPECT_DOUBLE_EQ(reports.back().percent, 100.0);
}

// A root given without a folder held above it would be reached as the system resolves
// its path, through any link on the way: it is refused whole.
TEST(DirectoryRemoval, ARootWithoutAFolderHeldAboveItIsRefusedWhole) {
  Testing::ScratchFolder scratch;
  const fs::path root = scratch.Path() / "root";
  WriteFile(root / "sub" / "keep.txt", "keep");
  Testing::LogCapture log;
  auto refused = RemoveDirectoryTreesBeneath({RemovalRoot{root.string()}});
  ASSERT_TRUE(refused.Failed());
  const std::string line = "Refusing to remove folder " + root.string() + ": no folder above it is held";
  EXPECT_EQ(refused.GetFailure().GetMessage(), line);
  EXPECT_TRUE(log.Contains(line));
  EXPECT_EQ(Testing::ReadWholeFile((root / "sub" / "keep.txt").string()), "keep");
}

TEST(DirectoryRemoval, ARootThatIsALinkLosesOnlyTheLink) {
  Testing::ScratchFolder scratch;
  const fs::path target = scratch.Path() / "target";
  WriteFile(target / "keep.txt", "keep");
  const fs::path link = scratch.Path() / "link";
  fs::create_directory_symlink(target, link);
  const Platform::HeldFolder held = Held(scratch.Path());
  ASSERT_TRUE(RemoveDirectoryTreesBeneath({RemovalRoot{link.string(), &held}}).Succeeded());
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(target / "keep.txt"));
}

TEST(DirectoryRemoval, SystemFoldersAndTheHomeFolderAreNeverRemoved) {
  Testing::ScratchFolder scratch;
  const fs::path home = scratch.Path() / "home" / "player";
  WriteFile(home / "notes.txt", "mine");
  Testing::ScopedEnvironmentVariable homeVariable("HOME", home.string());

  for (const char* folder : {"/", "/usr", "/etc", "/var", "/opt", "/home", "/tmp", "/usr/lib", "/usr/local/share",
                             "/var/lib", "/usr/../etc", "", "//"}) {
    EXPECT_TRUE(IsProtectedFolder(folder)) << folder;
  }
  EXPECT_TRUE(IsProtectedFolder(home.string()));
  EXPECT_TRUE(IsProtectedFolder(home.string() + "/"));
  EXPECT_TRUE(IsProtectedFolder((scratch.Path() / "home").string()));
  EXPECT_FALSE(IsProtectedFolder("/opt/Vell Games"));
  EXPECT_FALSE(IsProtectedFolder((home / "Games").string()));
  // What a link really names counts.
  fs::create_directory_symlink("/usr", scratch.Path() / "usr-link");
  EXPECT_TRUE(IsProtectedFolder((scratch.Path() / "usr-link").string()));
  EXPECT_TRUE(IsProtectedFolder((scratch.Path() / "usr-link" / "lib").string()));
  // Where another account could have put a link on the way, where it leads is theirs to
  // choose: the folder counts as protected. This account's own link leads as it says.
  fs::create_directories(scratch.Path() / "games" / "game");
  fs::create_directory_symlink(scratch.Path() / "games", scratch.Path() / "own-link");
  EXPECT_FALSE(IsProtectedFolder((scratch.Path() / "own-link" / "game").string()));
  if (Testing::CanActAsOtherAccounts()) {
    const fs::path theirs = scratch.Path() / "their-link";
    fs::create_directory_symlink(scratch.Path() / "games", theirs);
    ASSERT_EQ(::lchown(theirs.c_str(), Testing::kStrangerId, Testing::kStrangerId), 0);
    struct stat link {};
    ASSERT_EQ(::lstat(theirs.c_str(), &link), 0);
    ASSERT_EQ(link.st_uid, Testing::kStrangerId);
    EXPECT_TRUE(IsProtectedFolder((theirs / "game").string()));
  }

  Testing::LogCapture log;
  uint64_t lastHandled = 0;
  const Platform::HeldFolder held = Held(scratch.Path());
  ASSERT_TRUE(RemoveDirectoryTreesBeneath({RemovalRoot{home.string(), &held}},
                                          [&](double, uint64_t, uint64_t handled) { lastHandled = handled; })
                  .Failed());
  EXPECT_TRUE(fs::exists(home / "notes.txt"));
  EXPECT_EQ(lastHandled, 1u);
  EXPECT_TRUE(log.Contains("Refusing to remove protected folder " + home.string()));
}

TEST(DirectoryRemoval, RootsReachedBeneathAFolderNeverFollowALinkOnTheWay) {
  Testing::ScratchFolder scratch;
  const fs::path install = scratch.Path() / "install";
  const fs::path outside = scratch.Path() / "outside";
  for (const char* name : {"x1", "x2", "x3"}) {
    WriteFile(outside / "Game" / name, "keep");
    WriteFile(install / "Game" / "sub" / name, "go");
  }

  // A folder on the way to the root is a link before the removal starts: the root is
  // refused where the link stands, and only the link's own entry could go.
  fs::create_directories(install / "Vell");
  fs::create_directory_symlink(outside, install / "Vell" / "Maker");
  Testing::LogCapture log;
  const Platform::HeldFolder held = Held(install);
  ASSERT_TRUE(RemoveDirectoryTreesBeneath({RemovalRoot{(install / "Vell" / "Maker" / "Game").string(), &held}})
                  .Succeeded());
  EXPECT_TRUE(fs::exists(outside / "Game" / "x1"));
  EXPECT_TRUE(log.Contains("Error removing root dir"));

  // A folder inside the tree is swapped for a link after its first file went: the rest
  // of its listed entries go from the folder that was moved away, never from the link's
  // target.
  bool swapped = false;
  ASSERT_TRUE(RemoveDirectoryTreesBeneath({RemovalRoot{(install / "Game").string(), &held}},
                                          [&](double, uint64_t, uint64_t) {
                                            if (swapped) return;
                                            swapped = true;
                                            fs::rename(install / "Game" / "sub", scratch.Path() / "moved");
                                            fs::create_directory_symlink(outside / "Game", install / "Game" / "sub");
                                          })
                  .Succeeded());
  EXPECT_TRUE(swapped);
  for (const char* name : {"x1", "x2", "x3"}) EXPECT_TRUE(fs::exists(outside / "Game" / name)) << name;
  EXPECT_FALSE(fs::exists(fs::symlink_status(install / "Game")));
  EXPECT_TRUE(fs::is_empty(scratch.Path() / "moved"));
}

TEST(DirectoryRemoval, AKeptRootLosesOnlyWhatItHoldsAndARootOutsideItsBaseIsRefused) {
  Testing::ScratchFolder scratch;
  const fs::path root = scratch.Path() / "root";
  WriteFile(root / "a" / "one.txt", "1");
  WriteFile(root / "two.txt", "2");
  WriteFile(scratch.Path() / "elsewhere" / "keep.txt", "keep");

  Testing::LogCapture log;
  uint64_t lastTotal = 0, lastHandled = 0;
  const Platform::HeldFolder held = Held(root);
  auto removed = RemoveDirectoryTreesBeneath({RemovalRoot{root.string(), &held, true},
                                              RemovalRoot{(scratch.Path() / "elsewhere").string(), &held}},
                                             [&](double, uint64_t total, uint64_t handled) {
                                               lastTotal = total;
                                               lastHandled = handled;
                                             });
  // The refused root fails the call once the other has been handled.
  ASSERT_TRUE(removed.Failed());
  EXPECT_NE(std::string(removed.GetFailure().GetMessage()).find("it does not lie below " + root.string()),
            std::string::npos)
      << removed.GetFailure().GetMessage();
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_TRUE(fs::exists(scratch.Path() / "elsewhere" / "keep.txt"));
  EXPECT_TRUE(log.Contains("it does not lie below " + root.string()));
  // Three entries and the kept root, then the refused root.
  EXPECT_EQ(lastTotal, 5u);
  EXPECT_EQ(lastHandled, 5u);
}

// Someone who may rename in the folders being removed puts another folder (one of the
// removing account's own, or a link to it) where a listed one was, or where a listed file
// was, while the removal runs: what the removal removes is what it listed, so the folder
// put there keeps everything it holds, even where its names are the listed ones, and the
// swap is logged. Where that happens at a root, the folder listed was not removed (its
// files are still somewhere): the removal fails with the line that says so, once every
// root has been handled.
TEST(DirectoryRemoval, AFolderPutInPlaceOfAListedEntryIsLeftWithAllItHolds) {
  struct Case {
    const char* name;
    int swapAfter;                  // reports before the swap
    std::string listed;             // what is moved away, relative to the product folder
    std::vector<std::string> mine;  // the files of the folder put in its place
    bool keepRoot = false;
    bool link = false;  // a link to that folder is put there, not the folder itself
  };
  const std::vector<std::string> all = {"a/1.txt", "a/2.txt", "b/3.txt", "own.txt"};
  const std::vector<Case> cases = {
      {"the product folder, before its removal starts", 2, "", all},
      {"the product folder, once its removal runs", 3, "", all},
      {"the product folder, where it is only emptied", 2, "", all, true},
      {"a link in place of the product folder", 2, "", all, false, true},
      {"a folder inside it", 3, "a", {"1.txt", "2.txt", "own.txt"}},
      {"a file inside it", 3, "a/1.txt", {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Testing::ScratchFolder scratch;
    const fs::path first = scratch.Path() / "first";
    const fs::path product = scratch.Path() / "product";
    const fs::path mine = scratch.Path() / "mine";
    WriteFile(first / "w.txt", "w");
    for (const char* name : {"top.txt", "b/4.txt", "b/3.txt", "a/2.txt", "a/1.txt"}) WriteFile(product / name, "go");
    fs::create_directories(mine);
    for (const std::string& name : test.mine) WriteFile(mine / name, "mine");
    const fs::path swapped = test.listed.empty() ? product : product / test.listed;

    const Platform::HeldFolder held = Held(scratch.Path());
    Testing::LogCapture log;
    int reports = 0;
    Report last{};
    auto removed = RemoveDirectoryTreesBeneath(
        {RemovalRoot{first.string(), &held}, RemovalRoot{product.string(), &held, test.keepRoot}},
        [&](double percent, uint64_t total, uint64_t handled) {
          last = {percent, total, handled};
          if (++reports != test.swapAfter) return;
          fs::rename(swapped, scratch.Path() / "moved");
          if (test.link) {
            fs::create_directory_symlink(mine, swapped);
          } else {
            fs::rename(mine, swapped);
          }
        });

    ASSERT_GE(reports, test.swapAfter);
    EXPECT_EQ(fs::symlink_status(swapped).type(), test.link ? fs::file_type::symlink : fs::file_type::directory);
    for (const std::string& name : test.mine) {
      EXPECT_EQ(Testing::ReadWholeFile((swapped / name).string()), "mine") << name;
    }
    const std::string line = "Not removing " + swapped.string() + ": it is not what was listed for removal, " +
                             (test.link ? "something else" : "another folder") + " stands there now";
    EXPECT_TRUE(log.Contains(line));
    ASSERT_EQ(removed.Failed(), test.listed.empty());
    if (removed.Failed()) {
      EXPECT_NE(std::string(removed.GetFailure().GetMessage()).find(line), std::string::npos)
          << removed.GetFailure().GetMessage();
    }
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(last.handled, last.total);
    EXPECT_DOUBLE_EQ(last.percent, 100.0);
  }
}

// A root given with the identity of the folder that must stand at its name (one the
// caller made) goes only while that folder is there: anything else put at the name since
// is left as it is and fails the removal, and where nothing stands there is nothing to do.
TEST(DirectoryRemoval, ARootGivenWithItsFolderGoesOnlyWhileThatFolderStandsThere) {
  enum class Put { kNothingElse, kAnotherFolder, kALinkToIt, kNothing };
  struct Case {
    const char* name;
    Put put;
    const char* refusal;  // null: the call succeeds
  };
  const std::vector<Case> cases = {
      {"the folder itself", Put::kNothingElse, nullptr},
      {"another folder", Put::kAnotherFolder, "it is not the folder expected there, another folder stands there now"},
      {"a link to the folder", Put::kALinkToIt, "it is not the folder expected there, something else stands there now"},
      {"nothing", Put::kNothing, nullptr},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Testing::ScratchFolder scratch;
    const fs::path made = scratch.Path() / "made";
    const fs::path moved = scratch.Path() / "moved";
    const fs::path mine = scratch.Path() / "mine";
    WriteFile(made / "sub" / "partial.bin", "partial");
    WriteFile(mine / "sub" / "own.txt", "mine");
    const Platform::FileIdentity identity = IdentityOf(made);
    if (test.put != Put::kNothingElse) fs::rename(made, moved);
    if (test.put == Put::kAnotherFolder) fs::rename(mine, made);
    if (test.put == Put::kALinkToIt) fs::create_directory_symlink(moved, made);

    Testing::LogCapture log;
    const Platform::HeldFolder held = Held(scratch.Path());
    RemovalRoot root{made.string(), &held};
    root.identity = identity;
    auto removed = RemoveDirectoryTreesBeneath({root});

    if (test.refusal == nullptr) {
      EXPECT_TRUE(removed.Succeeded()) << removed.GetFailure().GetMessage();
    } else {
      const std::string line = "Not removing " + made.string() + ": " + test.refusal;
      ASSERT_TRUE(removed.Failed());
      EXPECT_NE(std::string(removed.GetFailure().GetMessage()).find(line), std::string::npos)
          << removed.GetFailure().GetMessage();
      EXPECT_TRUE(log.Contains(line));
    }
    EXPECT_EQ(fs::exists(fs::symlink_status(made)), test.put == Put::kAnotherFolder || test.put == Put::kALinkToIt);
    if (test.put != Put::kNothingElse) {
      EXPECT_EQ(Testing::ReadWholeFile((moved / "sub" / "partial.bin").string()), "partial");
    }
    const fs::path own = test.put == Put::kAnotherFolder ? made : mine;
    EXPECT_EQ(Testing::ReadWholeFile((own / "sub" / "own.txt").string()), "mine");
  }
}

// Someone who may write a folder being removed builds in it a chain of folders far deeper
// than any install: the removal enters no more of them than kRemovalDepthLimit, so it
// never holds more descriptors than that, and files the rest of the process opens
// meanwhile still open. The folder beyond the limit is left whole and logged.
TEST(DirectoryRemoval, AChainOfFoldersDeeperThanTheLimitIsLeftWholeAndTakesNoDescriptorsFromTheProcess) {
  Testing::ScratchFolder scratch;
  const fs::path root = scratch.Path() / "product";
  WriteFile(root / "top.txt", "go");
  fs::path deepest = root;
  fs::path beyond;
  for (uint32_t level = 1; level <= 3 * kRemovalDepthLimit; ++level) {
    deepest /= "d";
    if (level == kRemovalDepthLimit + 1) beyond = deepest;
  }
  WriteFile(deepest / "bottom.txt", "kept");

  const Platform::HeldFolder held = Held(scratch.Path());
  const std::vector<int> before = OpenDescriptors();
  int refused = 0;
  int reports = 0;
  Testing::LogCapture log;
  {
    // Room for the removal's own descriptors and a few more, far fewer than the chain's.
    const DescriptorLimit limit(static_cast<rlim_t>(before.size() + kRemovalDepthLimit + 32));
    ASSERT_TRUE(limit.Set());
    ASSERT_TRUE(RemoveDirectoryTreesBeneath({RemovalRoot{root.string(), &held}},
                                            [&](double, uint64_t, uint64_t) {
                                              ++reports;
                                              const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                                              if (probe < 0) ++refused;
                                              ::close(probe);
                                            })
                    .Succeeded());
  }

  EXPECT_GT(reports, 0);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_FALSE(fs::exists(root / "top.txt"));
  EXPECT_EQ(Testing::ReadWholeFile((deepest / "bottom.txt").string()), "kept");
  EXPECT_TRUE(log.Contains("Not removing " + beyond.string() + ": it lies more than"));
}

// A root its caller needs gone before the roots after it: while anything of it stays (an
// entry this account may not remove, or one the removal leaves out), the call says so,
// fails naming what stays and why, and leaves the roots after it whole. A root that
// another folder replaced before the removal stays too: its files are wherever it went,
// and the folder put at its name is left whole.
TEST(DirectoryRemoval, ARootThatMustGoFirstKeepsTheRootsAfterItWhileAnythingOfItStays) {
  enum class Put { kNothing, kNotRemovable, kTooDeep, kAnotherFolder };
  struct Case {
    const char* name;
    Put put;
    const char* why;  // in the failure; null: nothing of the root stays
  };
  const std::vector<Case> cases = {
      {"all of it goes", Put::kNothing, nullptr},
      {"an entry this account may not remove", Put::kNotRemovable, "Permission denied"},
      {"a folder deeper than the limit", Put::kTooDeep, "folders below"},
      {"another folder put at its name", Put::kAnotherFolder, "another folder stands there now"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    if (test.put == Put::kNotRemovable && !Testing::CanActAsOtherAccounts()) continue;
    Testing::ScratchFolder scratch;
    const fs::path first = scratch.Path() / "first";
    const fs::path after = scratch.Path() / "after";
    WriteFile(first / "data" / "a.bin", "a");
    WriteFile(after / "b.bin", "b");
    const Platform::FileIdentity identity = IdentityOf(first);
    if (test.put == Put::kTooDeep) {
      fs::path deepest = first;
      for (uint32_t level = 0; level <= kRemovalDepthLimit; ++level) deepest /= "d";
      fs::create_directories(deepest);
    }
    if (test.put == Put::kAnotherFolder) {
      fs::rename(first, scratch.Path() / "moved");
      fs::create_directories(first);
    }
    // Another account removes, in a folder of its own that holds one of root's.
    if (test.put == Put::kNotRemovable) {
      for (const fs::directory_entry& entry : fs::recursive_directory_iterator(scratch.Path())) {
        ASSERT_EQ(::lchown(entry.path().c_str(), Testing::kStrangerId, Testing::kStrangerId), 0);
      }
      ASSERT_EQ(::chown(scratch.Path().c_str(), Testing::kStrangerId, Testing::kStrangerId), 0);
      ASSERT_EQ(::chown((first / "data").c_str(), 0, 0), 0);
      ASSERT_EQ(::chown((first / "data" / "a.bin").c_str(), 0, 0), 0);
      ASSERT_TRUE(Testing::OpenToEveryAccount(scratch.Path().string()));
    }

    auto remove = [&](std::string& message) {
      const Platform::HeldFolder held = Held(scratch.Path());
      bool stays = true;
      RemovalRoot root{first.string(), &held, false, identity, &stays};
      auto removed = RemoveDirectoryTreesBeneath({root, RemovalRoot{after.string(), &held}});
      message = removed.Failed() ? removed.GetFailure().GetMessage() : "";
      return stays;
    };
    std::string message;
    bool stays = false;
    if (test.put == Put::kNotRemovable) {
      const std::string said = (scratch.Path() / "said.txt").string();
      const int ran = Testing::RunAsAccount(Testing::kStrangerId, Testing::kStrangerId, [&] {
        const bool kept = remove(message);
        Testing::WriteWholeFile(said, message);
        return kept ? 1 : 0;
      });
      ASSERT_GE(ran, 0);
      stays = ran == 1;
      message = Testing::ReadWholeFile(said);
    } else {
      stays = remove(message);
    }

    EXPECT_EQ(stays, test.why != nullptr) << message;
    EXPECT_EQ(fs::exists(after), test.why != nullptr);
    if (test.why != nullptr) {
      EXPECT_NE(message.find(test.why), std::string::npos) << message;
      EXPECT_TRUE(fs::exists(first));
      if (test.put == Put::kAnotherFolder) {
        EXPECT_EQ(Testing::ReadWholeFile((scratch.Path() / "moved" / "data" / "a.bin").string()), "a");
      }
    } else {
      EXPECT_EQ(message, "");
      EXPECT_FALSE(fs::exists(first));
    }
  }
}

// Every entry below `folder`, relative to it and sorted; no link is followed.
std::vector<std::string> EntriesBelow(const fs::path& folder) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    entries.push_back(fs::relative(entry.path(), folder).generic_string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The removals on each way the system tells a mount point: with statx, and on systems
// without openat2 and statx by mount IDs.
class RemovalAcrossMounts : public ::testing::TestWithParam<Testing::SystemCalls> {};

INSTANTIATE_TEST_SUITE_P(Ways, RemovalAcrossMounts, ::testing::ValuesIn(Testing::kWaysThatTellMounts),
                         Testing::NameOf);

// Another file system mounted below a root, or a folder of the same one mounted there
// again, is another tree: the removal neither enters nor removes it, and a root reached
// through one is refused whole.
TEST_P(RemovalAcrossMounts, NeverCrossesAMountPoint) {
  Testing::ScratchFolder scratch;
  const fs::path root = scratch.Path() / "root";
  const fs::path elsewhere = scratch.Path() / "elsewhere";
  WriteFile(elsewhere / "sub" / "keep.txt", "keep");
  WriteFile(root / "data" / "one.txt", "1");
  for (const char* folder : {"data/bound", "memory", "through"}) fs::create_directories(root / folder);
  Testing::PrivateMounts mounts;
  if (!mounts.Bind(elsewhere.string(), (root / "data" / "bound").string()) ||
      !mounts.MemoryFileSystem((root / "memory").string()) ||
      !mounts.Bind(elsewhere.string(), (root / "through").string())) {
    GTEST_SKIP() << mounts.Refusal();
  }
  WriteFile(root / "memory" / "cache.bin", "cache");
  const Testing::UsingSystemCalls calls(GetParam());

  Testing::LogCapture log;
  const Platform::HeldFolder held = Held(root);
  auto refused = RemoveDirectoryTreesBeneath({RemovalRoot{(root / "through" / "sub").string(), &held}});
  ASSERT_TRUE(refused.Failed());
  EXPECT_NE(std::string(refused.GetFailure().GetMessage()).find((root / "through").string() + " is a mount point"),
            std::string::npos)
      << refused.GetFailure().GetMessage();
  EXPECT_TRUE(fs::exists(elsewhere / "sub" / "keep.txt"));
  EXPECT_TRUE(log.Contains((root / "through").string() + " is a mount point"));

  ASSERT_TRUE(RemoveDirectoryTreesBeneath({RemovalRoot{root.string(), &held}}).Succeeded());
  EXPECT_TRUE(fs::exists(elsewhere / "sub" / "keep.txt"));
  EXPECT_TRUE(fs::exists(root / "memory" / "cache.bin"));
  EXPECT_FALSE(fs::exists(root / "data" / "one.txt"));
  EXPECT_TRUE(log.Contains("Not removing mount point " + (root / "data" / "bound").string()));
  EXPECT_TRUE(log.Contains("Not removing mount point " + (root / "memory").string()));
}

// A folder from outside mounted again (the same file system) below an install and below
// a product, as root can: the update's repair removes what its listing of the install
// found, the uninstall removes the product's tree. Neither reaches into the mounted
// folder. Where nothing tells a mount point, the repair removes no folder below the
// install, and the product (which could be one itself) is refused whole.
void ExpectAFolderMountedBelowKeepsAllItHolds(const Testing::SystemCalls& way) {
  Testing::ScratchFolder scratch;
  const fs::path install = scratch.Path() / "Vell Client";
  const fs::path product = scratch.Path() / "Demo Game";
  const fs::path outside = scratch.Path() / "outside";
  WriteFile(outside / "nested" / "file", "someone's");
  WriteFile(outside / "top", "someone's too");
  for (const fs::path& root : {install, product}) {
    WriteFile(root / "program", "go");
    WriteFile(root / "data" / "level.dat", "go");
  }
  fs::create_directories(install / "data" / "bind");
  fs::create_directories(product / "bind");
  Testing::PrivateMounts mounts;
  if (!mounts.Bind(outside.string(), (install / "data" / "bind").string()) ||
      !mounts.Bind(outside.string(), (product / "bind").string())) {
    GTEST_SKIP() << mounts.Refusal();
  }
  const bool told = way.openat2 || way.statx || way.fileHandles || way.openFileTable;
  const Testing::UsingSystemCalls calls(way);
  Testing::LogCapture log;

  {
    Platform::HeldFolderOrError held = Platform::HoldTrustedFolder(install.string());
    ASSERT_EQ(held.error, 0u);
    PosixPatchFileSystem fileSystem(std::move(held.held), PosixPatchFileSystem::Writes::kBeneathRoot);
    auto listed = fileSystem.ListDirectoryPaths(install.string(), true, true, nullptr);
    ASSERT_TRUE(listed.Succeeded()) << listed.GetFailure().GetMessage();
    std::vector<std::string> paths = listed.TakeValue();
    std::sort(paths.rbegin(), paths.rend());
    for (const std::string& path : paths) (void)fileSystem.Delete(Paths::Join(install.string(), path));
  }
  EXPECT_FALSE(fs::exists(install / "program"));
  EXPECT_EQ(fs::exists(install / "data" / "level.dat"), !told);

  const Platform::HeldFolder held = Held(scratch.Path());
  auto removed = RemoveDirectoryTreesBeneath({RemovalRoot{product.string(), &held}});
  EXPECT_EQ(EntriesBelow(outside), (std::vector<std::string>{"nested", "nested/file", "top"}));
  EXPECT_EQ(Testing::ReadWholeFile((outside / "nested" / "file").string()), "someone's");
  EXPECT_EQ(Testing::ReadWholeFile((outside / "top").string()), "someone's too");
  EXPECT_EQ(fs::exists(product / "program"), !told);
  EXPECT_EQ(fs::exists(product / "data" / "level.dat"), !told);
  if (told) {
    EXPECT_TRUE(removed.Succeeded()) << removed.GetFailure().GetMessage();
    EXPECT_TRUE(log.Contains("Leaving " + (install / "data" / "bind").string() + " alone: a file system is mounted there"));
    EXPECT_TRUE(log.Contains("Not removing mount point " + (product / "bind").string()));
  } else {
    EXPECT_TRUE(log.Contains("Leaving " + (install / "data").string() +
                             " alone: the system does not tell whether a file system is mounted there"));
    ASSERT_TRUE(removed.Failed());
    EXPECT_EQ(std::string(removed.GetFailure().GetMessage()),
              "Refusing to remove folder " + product.string() + ": the system does not tell whether " +
                  product.string() + " is a mount point");
  }
}

TEST_P(RemovalAcrossMounts, AFolderMountedBelowAnInstallOrAProductKeepsAllItHolds) {
  ExpectAFolderMountedBelowKeepsAllItHolds(GetParam());
}

TEST(DirectoryRemoval, WhereNothingTellsAMountPointNoFolderBelowARootIsRemoved) {
  ExpectAFolderMountedBelowKeepsAllItHolds(Testing::kNothingTellsMounts);
}

}  // namespace
}  // namespace Vell
