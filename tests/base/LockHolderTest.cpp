// Who holds a lock that a program waits for: found among the processes by the lock they
// hold through one of their open files, of whatever kind; and an attempt at a lock file
// says when what is held is the lock of its folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/platform/FileHolders.h"
#include "base/platform/FileLock.h"
#include "base/platform/Folder.h"
#include "tests/base/ScratchFolder.h"

namespace Vell {
namespace {

namespace fs = std::filesystem;

enum class Held { kNothing, kFolder, kRange, kProcessRange };

// The byte a lock file's lock covers (FileLock).
constexpr off_t kLockOffset = static_cast<off_t>(0x7FFFFFFF00000000LL);

// A child process that opens `path` and takes the lock `held` on it, and holds it until
// the object goes. Synchronised by pipes: the lock is held once the constructor returns
// (Holding()).
class LockingChild {
 public:
  LockingChild(const std::string& path, Held held) {
    int ready[2];
    int release[2];
    if (pipe(ready) != 0) return;
    if (pipe(release) != 0) {
      close(ready[0]);
      close(ready[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      const int fd = open(path.c_str(), held == Held::kFolder ? O_RDONLY | O_DIRECTORY : O_RDWR);
      struct flock range = {};
      range.l_type = F_WRLCK;
      range.l_whence = SEEK_SET;
      range.l_start = kLockOffset;
      range.l_len = 1;
      const bool locked = fd >= 0 && (held == Held::kNothing || (held == Held::kFolder && flock(fd, LOCK_EX) == 0) ||
                                       (held == Held::kRange && fcntl(fd, F_OFD_SETLK, &range) == 0) ||
                                       (held == Held::kProcessRange && fcntl(fd, F_SETLK, &range) == 0));
      char byte = locked ? 1 : 0;
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      while (read(release[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char byte = 0;
    holding_ = pid_ > 0 && read(ready[0], &byte, 1) == 1 && byte == 1;
    close(ready[0]);
  }
  ~LockingChild() {
    if (release_ >= 0) close(release_);
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
  }
  LockingChild(const LockingChild&) = delete;
  LockingChild& operator=(const LockingChild&) = delete;

  bool Holding() const { return holding_; }
  pid_t Id() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool holding_ = false;
};

TEST(LockHolder, TheProcessThatHoldsALockIsFoundWhateverItsKind) {
  Testing::ScratchFolder folder;
  const std::string file = folder / "some.lock";
  const std::string locked = folder / "locked";
  fs::create_directories(locked);
  { std::FILE* made = std::fopen(file.c_str(), "w"); ASSERT_NE(made, nullptr); std::fclose(made); }
  const std::string program = fs::read_symlink("/proc/self/exe").string();
  const struct {
    const char* what;
    Held held;
    std::string path;
  } cases[] = {
      {"a lock on a folder", Held::kFolder, locked},
      {"a lock on a range of an open file", Held::kRange, file},
      {"a process's lock on a range", Held::kProcessRange, file},
      {"a file open without a lock", Held::kNothing, file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LockingChild child(c.path, c.held);
    ASSERT_TRUE(child.Holding());
    Platform::FileIdentity identity;
    ASSERT_EQ(Platform::GetResolvedIdentity(c.path, identity), 0u);
    Platform::FileHolder holder;
    const bool found = Platform::FindLockHolder(identity, holder);
    if (c.held == Held::kNothing) {
      EXPECT_FALSE(found) << holder.processId;
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(holder.processId, static_cast<uint32_t>(child.Id()));
    EXPECT_EQ(holder.programPath, program);
  }
}

// Anyone who may read a folder of lock files may lock the folder itself: an attempt says
// that this, and not the lock file, is what is held.
TEST(LockHolder, AnAttemptSaysWhenTheFolderItselfIsLocked) {
  Testing::ScratchFolder folder;
  const std::string locks = folder / "locks";
  fs::create_directories(locks);
  const Platform::OpenedFolder opened = Platform::OpenTrustedFolder(locks);
  ASSERT_EQ(opened.error, 0u);
  const std::string file = locks + "/update.lock";
  { std::FILE* made = std::fopen(file.c_str(), "w"); ASSERT_NE(made, nullptr); std::fclose(made); }
  for (const Held held : {Held::kFolder, Held::kRange}) {
    SCOPED_TRACE(held == Held::kFolder ? "the folder" : "the lock file");
    LockingChild child(held == Held::kFolder ? locks : file, held);
    ASSERT_TRUE(child.Holding());
    FileLock::Attempt attempt = FileLock::TakeExclusive(opened.folder.Get(), "update.lock", locks + "/update.lock");
    EXPECT_EQ(attempt.found, FileLock::Found::kHeld);
    EXPECT_EQ(attempt.folderHeld, held == Held::kFolder);
  }
}

}  // namespace
}  // namespace Vell
