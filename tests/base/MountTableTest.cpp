// The mount table: read without looking at any mounted file system, with the paths as
// the system escapes them put back as they are.
#include "base/platform/MountTable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/base/PrivateMounts.h"
#include "tests/base/ScratchFolder.h"

namespace Vell {
namespace {

// Mounts made here show in the table at their folders, names with spaces, tabs and
// backslashes included, with the device of the file system mounted there, after the
// mounts they are made over.
TEST(MountTable, ListsEveryMountAtItsFolderWithItsDevice) {
  const std::vector<Platform::MountEntry> before = Platform::ReadMountTable();
  EXPECT_TRUE(std::any_of(before.begin(), before.end(),
                          [](const Platform::MountEntry& entry) { return entry.mountPoint == "/"; }));

  Testing::ScratchFolder folder;
  const std::string plain = folder / "plain";
  const std::string odd = folder / "a name\twith \\ and spaces";
  std::filesystem::create_directories(plain);
  std::filesystem::create_directories(odd);
  Testing::PrivateMounts mounts;
  if (!mounts.MemoryFileSystem(plain) || !mounts.MemoryFileSystem(odd)) GTEST_SKIP() << mounts.Refusal();
  const std::vector<Platform::MountEntry> table = Platform::ReadMountTable();
  for (const std::string& at : {plain, odd}) {
    const auto found = std::find_if(table.begin(), table.end(),
                                    [&](const Platform::MountEntry& entry) { return entry.mountPoint == at; });
    ASSERT_NE(found, table.end()) << at;
    struct stat info {};
    ASSERT_EQ(::stat(at.c_str(), &info), 0);
    EXPECT_EQ(found->device, static_cast<uint64_t>(info.st_dev)) << at;
  }
  EXPECT_EQ(table.back().mountPoint, odd);
}

}  // namespace
}  // namespace Vell
