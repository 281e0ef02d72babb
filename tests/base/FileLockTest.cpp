#include "base/platform/FileLock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/Process.h"
#include "tests/base/ScratchFolder.h"

namespace Vell {
namespace {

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
  auto lock = FileLock::TryLock(args[3].c_str(), mode);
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

TEST(FileLock, SharedHolderInAnotherProcessBlocksExclusiveTryButAdmitsShared) {
  ASSERT_FALSE(kRanAsHolder);
  ScratchFolder folder;
  const std::string path = folder / "config.lock";
  LockHolderProcess holder(path, "shared");
  ASSERT_TRUE(holder.Holding());

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(FileLock::TryLockExclusive(path.c_str()), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  auto shared = FileLock::TryLock(path.c_str(), FileLock::kShared);
  EXPECT_NE(shared, nullptr);
  shared.reset();

  EXPECT_EQ(holder.Release(), 0);
  EXPECT_NE(FileLock::TryLockExclusive(path.c_str()), nullptr);
}

TEST(FileLock, ExclusiveHolderInAnotherProcessBlocksEveryTry) {
  ScratchFolder folder;
  const std::string path = folder / "product.lock";
  LockHolderProcess holder(path, "exclusive");
  ASSERT_TRUE(holder.Holding());
  EXPECT_EQ(FileLock::TryLock(path.c_str(), FileLock::kShared), nullptr);
  EXPECT_EQ(FileLock::TryLockExclusive(path.c_str()), nullptr);
  EXPECT_EQ(holder.Release(), 0);
  // The holder deleted the file on release; a new lock creates it again.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_NE(FileLock::TryLock(path.c_str(), FileLock::kShared), nullptr);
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
    auto lock = FileLock::TryLock(path.c_str(), c.mode);
    ASSERT_NE(lock, nullptr) << c.mode;
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 0u) << "the lock byte lies beyond the data";
    lock.reset();
    EXPECT_EQ(fs::exists(path), c.file_remains) << c.mode;
  }
}

TEST(FileLock, LocksOfOneProcessExcludeEachOtherLikeProcessesDo) {
  ScratchFolder folder;
  const std::string path = folder / "a.lock";
  auto first = FileLock::TryLock(path.c_str(), FileLock::kShared);
  auto second = FileLock::TryLock(path.c_str(), FileLock::kShared);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(FileLock::TryLockExclusive(path.c_str()), nullptr);
  first.reset();
  EXPECT_EQ(FileLock::TryLockExclusive(path.c_str()), nullptr);
  second.reset();
  EXPECT_NE(FileLock::TryLockExclusive(path.c_str()), nullptr);
}

TEST(FileLock, WaiterGrantedOnADeletedFileLocksTheFileThePathNamesNow) {
  ScratchFolder folder;
  const std::string path = folder / "w.lock";
  auto holder = FileLock::TryLockExclusive(path.c_str());
  ASSERT_NE(holder, nullptr);

  std::unique_ptr<FileLock> waiter;
  std::thread thread([&] { waiter = FileLock::LockExclusive(path.c_str()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(waiter, nullptr);
  holder.reset();  // deletes the file the waiter opened
  thread.join();

  ASSERT_NE(waiter, nullptr);
  EXPECT_TRUE(fs::exists(path));
  // A newcomer must be shut out: the waiter's lock is on the file the path names.
  EXPECT_EQ(FileLock::TryLock(path.c_str(), FileLock::kShared), nullptr);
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
    EXPECT_EQ(FileLock::TryLock(link.c_str(), mode), nullptr) << mode;
    EXPECT_EQ(FileLock::TryLock(existing_link.c_str(), mode), nullptr) << mode;
    // A pipe would block the open itself, with no writer ever coming.
    EXPECT_EQ(FileLock::Acquire(pipe.c_str(), true, mode), nullptr) << mode;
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
  auto holder = FileLock::TryLockExclusive(held.c_str());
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
    FileLock::Attempt attempt = FileLock::TryLockExclusiveOrSayWhy((folder / c.name).c_str());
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
    auto lock = FileLock::TryLockExclusive(path.c_str());
    umask(previous);
    ASSERT_NE(lock, nullptr);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0444, 0444u);
    EXPECT_EQ(info.st_mode & 0002, 0u) << "a lock file is never world-writable";
  }
}

TEST(FileLock, UnopenablePathGivesNoLock) {
  ScratchFolder folder;
  EXPECT_EQ(FileLock::TryLockExclusive((folder / "missing/dir/x.lock").c_str()), nullptr);
  EXPECT_EQ(FileLock::TryLockExclusive(""), nullptr);
  EXPECT_EQ(FileLock::TryLock(folder.Path().c_str(), FileLock::kExclusive), nullptr);
}

}  // namespace
}  // namespace Vell
