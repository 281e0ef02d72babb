// Paths through an open folder ("/proc/self/fd/<n>/...") in the file layer.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/platform/FileLockByPath.h"
#include "base/platform/FileReplace.h"
#include "base/platform/FileTree.h"
#include "tests/base/PrivateMounts.h"
#include "tests/support/TemporaryFolder.h"

namespace Vell::Testing {
namespace {

// With /proc hidden (as in a sandbox), a path through an open folder still reaches below
// that folder, through its descriptor, one component at a time and no link followed:
// reading, the folder holding a file, a lock file there and a removal. A link on the way,
// a climb out of it and a number that names no descriptor are refused.
TEST(OpenFolderPaths, AreReachedThroughTheFoldersDescriptorWithoutProc) {
  ScopedTemporaryFolder folder("vell-open-folder-path");
  std::filesystem::create_directory(folder.Path("sub"));
  std::ofstream(folder.Path("a")) << "alpha";
  std::ofstream(folder.Path("sub/b")) << "beta";
  std::filesystem::create_directory_symlink(folder.Path("sub"), folder.Path("linked"));
  const int opened = open(folder.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  const struct CloseFolder {
    int fd;
    ~CloseFolder() { close(fd); }
  } closeFolder{opened};
  const std::string at = Platform::PathOfOpenFolder(opened);
  PrivateMounts mounts;
  if (!mounts.MemoryFileSystem("/proc")) GTEST_SKIP() << mounts.Refusal();
  ASSERT_FALSE(std::filesystem::exists(at)) << "/proc is still there";

  const struct {
    const char* name;
    std::string path;
    uint32_t error;  // 0: read
    const char* content;
  } cases[] = {
      {"an entry", at + "/a", 0, "alpha"},
      {"an entry below a folder", at + "/sub/b", 0, "beta"},
      {"a link on the way", at + "/linked/b", 5, ""},
      {"a climb out", at + "/../a", 5, ""},
      {"no descriptor's number", "/proc/self/fd/x/a", 87, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Platform::OpenedFile file = Platform::FileTree().OpenForReading(c.path);
    EXPECT_EQ(file.error, c.error);
    if (file.error != 0) continue;
    char buffer[16] = {};
    EXPECT_EQ(Platform::ReadAt(file.file.Get(), 0, buffer, sizeof buffer).bytes, std::string(c.content).size());
    EXPECT_EQ(std::string(buffer), c.content);
  }

  std::string content;
  EXPECT_EQ(Platform::ReadFileContentsNoFollow(at + "/a", 100, content), 0u);
  EXPECT_EQ(content, "alpha");
  std::string name;
  const Platform::OpenedFolder parent = Platform::FileTree().OpenParent(at + "/sub/b", name);
  ASSERT_EQ(parent.error, 0u);
  EXPECT_EQ(name, "b");
  {
    FileLock::Attempt locked = FileLockAtPath::TryLockExclusiveOrSayWhy((at + "/run.lock").c_str());
    EXPECT_EQ(locked.found, FileLock::Found::kLocked) << locked.error;
    EXPECT_TRUE(std::filesystem::exists(folder.Path("run.lock")));
  }
  EXPECT_EQ(Platform::FileTree().Remove(at + "/a"), 0u);
  EXPECT_FALSE(std::filesystem::exists(folder.Path("a")));
}

}  // namespace
}  // namespace Vell::Testing
