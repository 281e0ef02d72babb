#include "base/platform/FileLockByPath.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/ErrorText.h"
#include "base/platform/Folder.h"
#include "base/platform/Process.h"
#include "tests/base/ScratchFolder.h"
#include "tests/support/OtherAccount.h"

namespace Vell {
namespace {

using Testing::MovedAside;
using Testing::ScratchFolder;
namespace fs = std::filesystem;

constexpr char kHolderFlag[] = "--vell-test-lock-holder";

// When this test binary is started as `<exe> --vell-test-lock-holder <mode> <path>`, it
// takes the lock, announces it with <path>.ready, holds it until <path>.release appears
// and exits before the test runner starts.
bool RunAsLockHolderWhenAsked() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
  if (args.size() != 4 || args[1] != kHolderFlag) return false;
  const int32_t mode = args[2] == "exclusive" ? FileLock::kExclusive : FileLock::kShared;
  auto lock = FileLockAtPath::TryLock(args[3].c_str(), mode);
  if (!lock) std::_Exit(2);
  std::ofstream(args[3] + ".ready") << "locked";
  for (int i = 0; i < 3000 && !fs::exists(args[3] + ".release"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  lock.reset();
  std::_Exit(0);
}
const bool kRanAsHolder = RunAsLockHolderWhenAsked();

// A second process holding a lock on `path` until it is destroyed.
class LockHolderProcess {
 public:
  LockHolderProcess(const std::string& path, const char* mode) : path_(path) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    auto spawned = ProcessSpawn(self.c_str(), nullptr, {kHolderFlag, mode, path}, false);
    EXPECT_TRUE(spawned.Succeeded()) << spawned.GetFailure().GetMessage();
    if (spawned.Succeeded()) process_ = spawned.TakeValue();
    for (int i = 0; i < 1000 && !fs::exists(path + ".ready"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~LockHolderProcess() { Release(); }

  bool Holding() const { return fs::exists(path_ + ".ready"); }
  int32_t Release() {
    if (!process_) return -1;
    std::ofstream(path_ + ".release") << "go";
    EXPECT_EQ(ProcessWait(process_.get(), 30000), kProcessEnded);
    int32_t code = -1;
    ProcessGetExitCode(process_.get(), &code);
    process_.reset();
    return code;
  }

 private:
  std::string path_;
  std::unique_ptr<ProcessHandle> process_;
};

// The folder forms take one name: a text of several steps, "", "." and ".." are refused
// and make nothing.
TEST(FileLockIn, TakesOneNameOnly) {
  ScratchFolder folder;
  std::filesystem::create_directories(folder.Path() / "sub");
  const Platform::OpenedFolder held = Platform::OpenTrustedFolder(folder.Path().string());
  ASSERT_EQ(held.error, 0u);
  for (const std::string name : {"sub/lock", "", ".", ".."}) {
    SCOPED_TRACE("\"" + name + "\"");
    const std::string path = folder / name;
    EXPECT_EQ(FileLock::AcquireIn(held.folder.Get(), name, path, false, FileLock::kExclusive), nullptr);
    EXPECT_EQ(FileLock::TryLockExclusiveIn(held.folder.Get(), name, path).error, Win32Error::InvalidParameter);
    EXPECT_EQ(FileLock::TakeExclusive(held.folder.Get(), name, path).error, Win32Error::InvalidParameter);
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder.Path() / "sub"));
}

TEST(FileLock, SharedHolderInAnotherProcessBlocksExclusiveTryButAdmitsShared) {
  ASSERT_FALSE(kRanAsHolder);
  ScratchFolder folder;
  const std::string path = folder / "config.lock";
  LockHolderProcess holder(path, "shared");
  ASSERT_TRUE(holder.Holding());

  // The holder keeps its lock until it is told to let go: a try that waited would not end.
  EXPECT_EQ(FileLockAtPath::TryLockExclusive(path.c_str()), nullptr);
  auto shared = FileLockAtPath::TryLock(path.c_str(), FileLock::kShared);
  EXPECT_NE(shared, nullptr);
  shared.reset();

  EXPECT_EQ(holder.Release(), 0);
  EXPECT_NE(FileLockAtPath::TryLockExclusive(path.c_str()), nullptr);
}

TEST(FileLock, ExclusiveHolderInAnotherProcessBlocksEveryTry) {
  ScratchFolder folder;
  const std::string path = folder / "product.lock";
  LockHolderProcess holder(path, "exclusive");
  ASSERT_TRUE(holder.Holding());
  EXPECT_EQ(FileLockAtPath::TryLock(path.c_str(), FileLock::kShared), nullptr);
  EXPECT_EQ(FileLockAtPath::TryLockExclusive(path.c_str()), nullptr);
  EXPECT_EQ(holder.Release(), 0);
  // The holder deleted the file on release; a new lock creates it again.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_NE(FileLockAtPath::TryLock(path.c_str(), FileLock::kShared), nullptr);
}

TEST(FileLock, ReleasingExclusiveRemovesTheFileAndSharedKeepsIt) {
  struct Case {
    int32_t mode;
    bool file_remains;
  };
  for (const Case& c : {Case{FileLock::kExclusive, false}, Case{FileLock::kShared, true},
                        Case{7, true}}) {
    ScratchFolder folder;
    const std::string path = folder / "x.lock";
    auto lock = FileLockAtPath::TryLock(path.c_str(), c.mode);
    ASSERT_NE(lock, nullptr) << c.mode;
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 0u) << "the lock byte lies beyond the data";
    lock.reset();
    EXPECT_EQ(fs::exists(path), c.file_remains) << c.mode;
  }
}

// Letting go of an exclusive lock removes its file from the folder the lock was taken
// in, wherever that folder has gone since; not from another folder put at its old path,
// also where a second name of the lock file stands in it.
TEST(FileLock, ReleaseRemovesTheLockFileFromTheFolderItWasTakenIn) {
  using Take = std::function<std::unique_ptr<FileLock>(const std::string& folder, const std::string& name)>;
  const struct {
    const char* what;
    Take take;
  } forms[] = {
      {"a plain lock",
       [](const std::string& folder, const std::string& name) {
         return FileLockAtPath::TryLockExclusive((folder + "/" + name).c_str());
       }},
      {"a lock that clears the way",
       [](const std::string& folder, const std::string& name) {
         return std::move(FileLockAtPath::TakeExclusive((folder + "/" + name).c_str()).lock);
       }},
      {"a lock in an open folder",
       [](const std::string& folder, const std::string& name) {
         const int opened = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
         std::unique_ptr<FileLock> lock = std::move(FileLock::TakeExclusive(opened, name, folder + "/" + name).lock);
         close(opened);
         return lock;
       }},
  };
  for (const auto& form : forms) {
    for (const bool secondName : {false, true}) {
      SCOPED_TRACE(std::string(form.what) + (secondName ? ", a second name of it at the old path" : ""));
      ScratchFolder scratch;
      const std::string folder = scratch / "locks";
      const std::string moved = scratch / "moved";
      fs::create_directory(folder);
      std::unique_ptr<FileLock> lock = form.take(folder, "x.lock");
      ASSERT_NE(lock, nullptr);
      fs::rename(folder, moved);
      fs::create_directory(folder);
      if (secondName) fs::create_hard_link(moved + "/x.lock", folder + "/x.lock");
      lock.reset();
      EXPECT_FALSE(fs::exists(moved + "/x.lock")) << "left behind in its folder";
      EXPECT_EQ(fs::exists(folder + "/x.lock"), secondName) << "removed from another folder";
    }
  }
}

TEST(FileLock, LocksOfOneProcessExcludeEachOtherLikeProcessesDo) {
  ScratchFolder folder;
  const std::string path = folder / "a.lock";
  auto first = FileLockAtPath::TryLock(path.c_str(), FileLock::kShared);
  auto second = FileLockAtPath::TryLock(path.c_str(), FileLock::kShared);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(FileLockAtPath::TryLockExclusive(path.c_str()), nullptr);
  first.reset();
  EXPECT_EQ(FileLockAtPath::TryLockExclusive(path.c_str()), nullptr);
  second.reset();
  EXPECT_NE(FileLockAtPath::TryLockExclusive(path.c_str()), nullptr);
}

TEST(FileLock, WaiterGrantedOnADeletedFileLocksTheFileThePathNamesNow) {
  ScratchFolder folder;
  const std::string path = folder / "w.lock";
  auto holder = FileLockAtPath::TryLockExclusive(path.c_str());
  ASSERT_NE(holder, nullptr);

  std::unique_ptr<FileLock> waiter;
  std::thread thread([&] { waiter = FileLockAtPath::LockExclusive(path.c_str()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(waiter, nullptr);
  holder.reset();  // deletes the file the waiter opened
  thread.join();

  ASSERT_NE(waiter, nullptr);
  EXPECT_TRUE(fs::exists(path));
  // A newcomer must be shut out: the waiter's lock is on the file the path names.
  EXPECT_EQ(FileLockAtPath::TryLock(path.c_str(), FileLock::kShared), nullptr);
}

// Lock folders may be writable by a whole group while an elevated process takes the
// lock: what another user planted at the path must not be followed or waited on.
TEST(FileLock, LinksAndPipesAtThePathGiveNoLock) {
  ScratchFolder folder;
  const std::string target = folder / "elsewhere";
  const std::string link = folder / "link.lock";
  fs::create_symlink(target, link);
  const std::string existing = folder / "existing";
  Testing::WriteWholeFile(existing, "keep");
  const std::string existing_link = folder / "existing.lock";
  fs::create_symlink(existing, existing_link);
  const std::string pipe = folder / "pipe.lock";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0666), 0);

  for (int32_t mode : {FileLock::kShared, FileLock::kExclusive}) {
    EXPECT_EQ(FileLockAtPath::TryLock(link.c_str(), mode), nullptr) << mode;
    EXPECT_EQ(FileLockAtPath::TryLock(existing_link.c_str(), mode), nullptr) << mode;
    // A pipe would block the open itself, with no writer ever coming.
    EXPECT_EQ(FileLockAtPath::Acquire(pipe.c_str(), true, mode), nullptr) << mode;
  }
  EXPECT_FALSE(fs::exists(target)) << "the link's target was created";
  EXPECT_TRUE(fs::is_symlink(existing_link));
  EXPECT_EQ(Testing::ReadWholeFile(existing), "keep");
  EXPECT_TRUE(fs::is_fifo(pipe));
}

// A caller waits for a holder, which lets go in the end; anything else in the way, which
// another user may have put there, it must be told apart from one.
TEST(FileLock, AnAttemptSaysWhetherAHolderOrSomethingElseIsInTheWay) {
  ScratchFolder folder;
  const std::string held = folder / "held.lock";
  auto holder = FileLockAtPath::TryLockExclusive(held.c_str());
  ASSERT_NE(holder, nullptr);
  fs::create_directories(folder / "folder.lock/inside");
  ASSERT_EQ(mkfifo((folder / "pipe.lock").c_str(), 0666), 0);
  fs::create_symlink(folder / "nowhere", folder / "dangling.lock");
  fs::create_symlink(held, folder / "link.lock");
  const struct {
    const char* name;
    FileLock::Found found;
  } cases[] = {
      {"free.lock", FileLock::Found::kLocked},
      {"held.lock", FileLock::Found::kHeld},
      {"folder.lock", FileLock::Found::kNotAFile},
      {"pipe.lock", FileLock::Found::kNotAFile},
      {"dangling.lock", FileLock::Found::kNotAFile},
      {"link.lock", FileLock::Found::kNotAFile},
      {"missing/x.lock", FileLock::Found::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileLock::Attempt attempt = FileLockAtPath::TryLockExclusiveOrSayWhy((folder / c.name).c_str());
    EXPECT_EQ(attempt.found, c.found);
    EXPECT_EQ(attempt.lock != nullptr, c.found == FileLock::Found::kLocked);
  }
  EXPECT_FALSE(fs::exists(folder / "nowhere")) << "the link's target was created";
}

// Another account that may not open a lock file to lock it reads it to see whether it is
// held: a lock taken under any umask leaves the file readable by everyone.
TEST(FileLock, ALockFileIsReadableByEveryoneWhateverTheUmask) {
  ScratchFolder folder;
  for (const mode_t mask : {mode_t{077}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    const std::string path = folder / ("umask" + std::to_string(mask) + ".lock");
    const mode_t previous = umask(mask);
    auto lock = FileLockAtPath::TryLockExclusive(path.c_str());
    umask(previous);
    ASSERT_NE(lock, nullptr);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0444, 0444u);
    EXPECT_EQ(info.st_mode & 0002, 0u) << "a lock file is never world-writable";
  }
}

// A socket file at `path` with `mode`, as a process that listened there leaves it.
bool MakeSocketAt(const std::string& path, mode_t mode) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  path.copy(address.sun_path, path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound && chmod(path.c_str(), mode) == 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A lock file is taken only from a name that holds nothing but such a file: whatever
// else stands there, which anyone who may write the folder can have put there, is moved
// aside as it is (never followed, opened for writing or changed) and the lock is taken
// on a file of this process's own making.
TEST(FileLock, TakingALockMovesAsideWhatNoHolderCanHold) {
  ScratchFolder folder;
  const std::string lock = folder / "u.lock";
  const std::string privateFile = folder / "private";
  const std::string privateText = "the account's own";
  const bool strangers = Testing::CanActAsOtherAccounts();
  const struct {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"a pipe", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0); }},
      {"a socket", [&] { ASSERT_TRUE(MakeSocketAt(lock, 0755)); }},
      {"a folder", [&] { fs::create_directories(lock + "/inside"); }},
      {"a link to a file", [&] { fs::create_symlink(privateFile, lock); }},
      {"a link that leads nowhere", [&] { fs::create_symlink(folder / "nowhere", lock); }},
      {"a second name of the account's private file", [&] { fs::create_hard_link(privateFile, lock); }},
      {"a file not everyone may read",
       [&] {
         Testing::WriteWholeFile(lock, "");
         ASSERT_EQ(chmod(lock.c_str(), 0600), 0);
       }},
      {"another account's file nobody may open",
       [&] {
         if (!strangers) return;  // only root can act as another account
         ASSERT_EQ(chmod(folder.Path().c_str(), 0777), 0);
         ASSERT_EQ(Testing::RunAsStranger([&] {
                     const int fd = open(lock.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0);
                     return fd >= 0 && close(fd) == 0 ? 0 : 1;
                   }),
                   0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Testing::WriteWholeFile(privateFile, privateText);
    ASSERT_EQ(chmod(privateFile.c_str(), 0600), 0);
    c.plant();
    if (!fs::exists(fs::symlink_status(lock))) continue;  // a case this machine cannot make
    struct stat planted;
    ASSERT_EQ(lstat(lock.c_str(), &planted), 0);

    FileLock::Attempt taken = FileLockAtPath::TakeExclusive(lock.c_str());
    ASSERT_EQ(taken.found, FileLock::Found::kLocked) << taken.error;
    ASSERT_NE(taken.lock, nullptr);
    const std::vector<fs::path> moved = MovedAside(lock);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(taken.movedAside, std::vector<std::string>{moved[0].string()});
    struct stat aside;
    ASSERT_EQ(lstat(moved[0].c_str(), &aside), 0);
    EXPECT_EQ(aside.st_ino, planted.st_ino) << "moved as it was";
    EXPECT_EQ(aside.st_mode, planted.st_mode) << "its mode is its own";
    struct stat made;
    ASSERT_EQ(lstat(lock.c_str(), &made), 0);
    EXPECT_TRUE(S_ISREG(made.st_mode));
    EXPECT_EQ(made.st_nlink, 1u);
    EXPECT_EQ(FileLockAtPath::TryLockExclusive(lock.c_str()), nullptr) << "the lock is held";
    EXPECT_EQ(Testing::ReadWholeFile(privateFile), privateText);
    EXPECT_EQ(ModeOf(privateFile), 0600u);

    taken.lock.reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
    fs::remove_all(moved[0]);
  }
  EXPECT_FALSE(fs::exists(folder / "nowhere")) << "the link's target was made";
}

// A lock file that a holder holds is waited for, never moved, whatever the account that
// holds it; and one that this process could lock but did not make keeps its mode.
TEST(FileLock, AHeldLockFileStaysAndAFileLockedInPassingKeepsItsMode) {
  ScratchFolder folder;
  const std::string held = folder / "held.lock";
  LockHolderProcess holder(held, "exclusive");
  ASSERT_TRUE(holder.Holding());
  FileLock::Attempt waiting = FileLockAtPath::TakeExclusive(held.c_str());
  EXPECT_EQ(waiting.found, FileLock::Found::kHeld);
  EXPECT_TRUE(waiting.movedAside.empty());
  EXPECT_TRUE(MovedAside(held).empty());
  if (Testing::CanActAsOtherAccounts()) {
    // Seen by an account that may read it but not open it to lock it.
    EXPECT_EQ(Testing::RunAsStranger([&] {
                FileLock::Attempt seen = FileLockAtPath::TakeExclusive(held.c_str());
                return seen.found == FileLock::Found::kHeld && seen.movedAside.empty() ? 0 : 1;
              }),
              0);
    EXPECT_TRUE(MovedAside(held).empty());
  }
  EXPECT_EQ(holder.Release(), 0);

  // The plain locks take any regular file there, and leave it as it was.
  const std::string privateFile = folder / "private";
  Testing::WriteWholeFile(privateFile, "mine");
  ASSERT_EQ(chmod(privateFile.c_str(), 0600), 0);
  const std::string linked = folder / "linked.lock";
  fs::create_hard_link(privateFile, linked);
  for (const int32_t mode : {FileLock::kExclusive, FileLock::kShared}) {
    SCOPED_TRACE(mode);
    auto lock = FileLockAtPath::TryLock(linked.c_str(), mode);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(ModeOf(privateFile), 0600u);
  }
  EXPECT_EQ(Testing::ReadWholeFile(privateFile), "mine");
}

// A pipe or socket that another account made with mode 000 cannot even be opened by a
// third one; it is no lock file all the same, and no reason to go without the lock.
TEST(FileLock, ThingsOfAnotherAccountThatNobodyMayOpenAreStale) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "only root can act as other accounts";
  ScratchFolder folder;
  // Writable by both strangers, without the sticky bit that would keep one from moving
  // the other's names (the shared folders are group-writable, not sticky).
  ASSERT_TRUE(Testing::OpenToEveryAccount(folder.Path().string()));
  const std::string shared = folder / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  const struct {
    const char* what;
    std::function<bool(const std::string&)> make;
    FileLock::Found found;
  } cases[] = {
      {"a pipe", [](const std::string& at) { return mkfifo(at.c_str(), 0) == 0 && chmod(at.c_str(), 0) == 0; },
       FileLock::Found::kNotAFile},
      {"a socket", [](const std::string& at) { return MakeSocketAt(at, 0); }, FileLock::Found::kNotAFile},
      {"a file",
       [](const std::string& at) {
         const int fd = open(at.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0);
         return fd >= 0 && close(fd) == 0;
       },
       FileLock::Found::kUnopenable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string lock = shared + "/" + c.what[2] + ".lock";
    ASSERT_EQ(Testing::RunAsStranger([&] { return c.make(lock) ? 0 : 1; }), 0);
    ASSERT_EQ(ModeOf(lock), 0u);
    const int said = Testing::RunAsAccount(Testing::kSecondStrangerId, Testing::kSecondStrangerId, [&] {
      return static_cast<int>(FileLockAtPath::TryLockExclusiveOrSayWhy(lock.c_str()).found);
    });
    EXPECT_EQ(said, static_cast<int>(c.found));
    const int taken = Testing::RunAsAccount(Testing::kSecondStrangerId, Testing::kSecondStrangerId, [&] {
      FileLock::Attempt attempt = FileLockAtPath::TakeExclusive(lock.c_str());
      if (attempt.found != FileLock::Found::kLocked) return 10 + static_cast<int>(attempt.found);
      struct stat made;
      return lstat(lock.c_str(), &made) == 0 && made.st_uid == Testing::kSecondStrangerId &&
                     attempt.movedAside.size() == 1
                 ? 0
                 : 1;
    });
    EXPECT_EQ(taken, 0);
    const std::vector<fs::path> moved = MovedAside(lock);
    ASSERT_EQ(moved.size(), 1u);
    struct stat aside;
    ASSERT_EQ(lstat(moved[0].c_str(), &aside), 0);
    EXPECT_EQ(aside.st_uid, Testing::kStrangerId);
    EXPECT_EQ(aside.st_mode & 07777, 0u);
  }
}

// Two processes that meet the same stray thing at once: the second must not move aside
// the lock file that the first has just made in its place and holds. Here the first
// clears the name and takes its lock just as the second has found the stray thing.
TEST(FileLock, OfTwoThatClearTheSameNameAtOnceOnlyOneHolds) {
  ScratchFolder folder;
  const std::string lock = folder / "race.lock";
  ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0);
  FileLock::Attempt first;
  bool raced = false;
  FileLock::SetStaleFoundHookForTesting([&] {
    if (raced) return;
    raced = true;
    first = FileLockAtPath::TakeExclusive(lock.c_str());
  });
  FileLock::Attempt second = FileLockAtPath::TakeExclusive(lock.c_str());
  FileLock::SetStaleFoundHookForTesting(nullptr);
  ASSERT_TRUE(raced);
  ASSERT_EQ(first.found, FileLock::Found::kLocked);
  EXPECT_EQ(first.movedAside.size(), 1u);
  EXPECT_EQ(second.found, FileLock::Found::kHeld);
  EXPECT_TRUE(second.movedAside.empty());
  EXPECT_EQ(MovedAside(lock).size(), 1u);
  // The first one's lock file is the one at the name.
  struct stat atName;
  ASSERT_EQ(lstat(lock.c_str(), &atName), 0);
  EXPECT_TRUE(S_ISREG(atName.st_mode));
  EXPECT_EQ(FileLockAtPath::TryLockExclusiveOrSayWhy(lock.c_str()).found, FileLock::Found::kHeld);
}

// A lock taken in an open folder is taken, and let go, in that folder by its one name,
// wherever the folder has gone and whatever its old name leads to now.
TEST(FileLock, ALockInAnOpenFolderIsTakenAndLetGoThereByItsName) {
  ScratchFolder folder;
  const std::string data = folder / "data";
  const std::string moved = folder / "data.moved";
  fs::create_directories(data);
  const Platform::OpenedFolder held = Platform::OpenTrustedFolder(data);
  ASSERT_EQ(held.error, 0u);
  fs::rename(data, moved);
  fs::create_directories(folder / "elsewhere");
  fs::create_directory_symlink(folder / "elsewhere", data);

  auto lock = FileLock::AcquireIn(held.folder.Get(), "x.lock", data + "/x.lock", false, FileLock::kExclusive);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(lock->GetPath(), data + "/x.lock");
  EXPECT_TRUE(fs::exists(moved + "/x.lock"));
  EXPECT_TRUE(fs::is_empty(folder / "elsewhere"));
  EXPECT_EQ(FileLock::AcquireIn(held.folder.Get(), "x.lock", data + "/x.lock", false, FileLock::kExclusive), nullptr)
      << "held";
  lock.reset();
  EXPECT_FALSE(fs::exists(moved + "/x.lock"));

  fs::create_symlink(folder / "elsewhere/y.lock", moved + "/y.lock");
  EXPECT_EQ(FileLock::AcquireIn(held.folder.Get(), "y.lock", data + "/y.lock", false, FileLock::kExclusive), nullptr);
  EXPECT_FALSE(fs::exists(folder / "elsewhere/y.lock"));
  EXPECT_EQ(FileLock::AcquireIn(held.folder.Get(), "../x.lock", data, false, FileLock::kExclusive), nullptr);
}

TEST(FileLock, UnopenablePathGivesNoLock) {
  ScratchFolder folder;
  EXPECT_EQ(FileLockAtPath::TryLockExclusive((folder / "missing/dir/x.lock").c_str()), nullptr);
  EXPECT_EQ(FileLockAtPath::TryLockExclusive(""), nullptr);
  EXPECT_EQ(FileLockAtPath::TryLock(folder.Path().c_str(), FileLock::kExclusive), nullptr);
}

}  // namespace
}  // namespace Vell
