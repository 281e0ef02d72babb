#include "base/platform/FileReplace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/SettingsFile.h"
#include "base/platform/KeyStore.h"
#include "tests/base/ScratchFolder.h"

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
// is: never followed, opened or emptied.
TEST(FileReplace, StrayNamesAreMovedAsideAsTheyAre) {
  ScratchFolder folder;
  WriteWholeFile(folder / "target", "someone else's");
  fs::create_directories(folder / "folder/inside");
  ASSERT_EQ(mkfifo((folder / "pipe").c_str(), 0666), 0);
  fs::create_symlink(folder / "nowhere", folder / "dangling");
  fs::create_symlink(folder / "target", folder / "link");
  WriteWholeFile(folder / "file", "mine");
  const struct {
    const char* name;
    bool moved;  // by MoveAsideUnlessRegularFile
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
    EXPECT_EQ(MoveAsideUnlessRegularFile(path, movedTo), 0u);
    EXPECT_EQ(movedTo.empty(), !c.moved);
    if (!c.moved) continue;
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_EQ(movedTo.rfind(path + ".stale-", 0), 0u) << movedTo;
    EXPECT_EQ(movedTo.size(), path.size() + 13);
    EXPECT_EQ(fs::symlink_status(movedTo).type(), c.type);
    if (c.type == fs::file_type::directory) {
      EXPECT_TRUE(fs::exists(fs::path(movedTo) / "inside"));
    }
  }
  EXPECT_EQ(ReadWholeFile(folder / "target"), "someone else's");
  EXPECT_EQ(ReadWholeFile(folder / "file"), "mine");

  // Anything at all, by MoveAside; nothing there is "file not found".
  std::string movedTo;
  ASSERT_EQ(MoveAside(folder / "file", movedTo), 0u);
  EXPECT_EQ(ReadWholeFile(movedTo), "mine");
  EXPECT_EQ(MoveAside(folder / "file", movedTo), 2u);
  EXPECT_TRUE(movedTo.empty());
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

}  // namespace
}  // namespace Vell::Platform
