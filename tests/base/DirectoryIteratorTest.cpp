/*
 * Exercises path normalization, wildcard directory listing and in-memory files. The listing tests
 * build a scratch folder, open a pattern on it and compare the collected names or paths with an
 * exact list, so the order of entries is checked as well as the matching. The memory file test
 * follows one read position through reads, seeks and a refused write, then checks who frees the
 * bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/DirectoryIterator.h"
#include "base/FileSystemPaths.h"
#include "base/Memory.h"
#include "base/MemoryFile.h"
#include "tests/base/ScratchFolder.h"

namespace Vell::FileSystem {
namespace {

namespace fs = std::filesystem;

// Copies what the callback returns for the current entry before Next moves on. The loop
// dereferences the iterator without a null check, so it relies on OpenDirectory returning an
// object even when nothing can be listed.
std::vector<std::string> Walk(const char* pattern, uint32_t flags,
                              std::string (*what)(const DirectoryIterator&)) {
  std::vector<std::string> seen;
  for (auto it = OpenDirectory(pattern, flags); it->IsValid(); it->Next()) {
    seen.push_back(what(*it));
  }
  return seen;
}

std::string FullPath(const DirectoryIterator& it) { return it.GetFullPath(); }
std::string RelativePath(const DirectoryIterator& it) { return it.GetRelativePath(); }

TEST(FileSystemPaths, NormalizesSeparators) {
  struct Case {
    const char* in;
    bool strip;
    const char* out;
  } cases[] = {
      {"C:\\a\\\\b\\", false, "C:/a/b/"},
      {"C:\\a\\\\b\\", true, "C:/a/b"},
      {"\\\\server\\share", false, "//server/share"},
      {"///a", false, "//a"},
      {"a//b///c", false, "a/b/c"},
      {"/", true, ""},
      {"", true, ""},
      {"plain", true, "plain"},
  };
  // A leading pair of separators survives while longer runs shrink, so "///a" becomes "//a" but
  // "a//b///c" becomes "a/b/c". Stripping also applies to a lone "/", which leaves an empty string
  // of length 0.
  for (const Case& c : cases) {
    char out[64];
    uint32_t length = NormalizePathChars(c.in, out, c.strip);
    EXPECT_STREQ(out, c.out) << c.in;
    EXPECT_EQ(length, std::strlen(c.out)) << c.in;
  }
  std::string inPlace = "x\\\\y\\";
  NormalizePath(inPlace);
  EXPECT_EQ(inPlace, "x/y/");
  EXPECT_EQ(NormalizePathChars(nullptr, nullptr, false), 0u);
}

TEST(DirectoryIterator, ListsMatchingEntriesWithTheirPaths) {
  Testing::ScratchFolder folder;
  const std::string root = folder.Path().string();
  Testing::WriteWholeFile(folder / "a.log", "1");
  Testing::WriteWholeFile(folder / "b.log", "2");
  Testing::WriteWholeFile(folder / "c.txt", "3");
  // A folder whose name fits the pattern is listed beside the files, and is all that remains with
  // kDirectoriesOnly.
  fs::create_directory(root + "/sub.log");

  const std::string pattern = root + "/*.log";
  auto it = OpenDirectory(pattern.c_str(), 0);
  EXPECT_EQ(std::string(it->GetRootPath()), root);
  EXPECT_EQ(Walk(pattern.c_str(), 0, FullPath),
            (std::vector<std::string>{root + "/a.log", root + "/b.log",
                                      root + "/sub.log"}));
  EXPECT_EQ(Walk(pattern.c_str(), 0, RelativePath),
            (std::vector<std::string>{"a.log", "b.log", "sub.log"}));
  EXPECT_EQ(Walk(pattern.c_str(), kDirectoriesOnly, RelativePath),
            (std::vector<std::string>{"sub.log"}));

  // Everything, but never "." or "..".
  const std::string all = root + "/*";
  // Three files and one folder make four.
  EXPECT_EQ(Walk(all.c_str(), 0, RelativePath).size(), 4u);
  // As plain text this pattern matches both "." and "..", so an empty result shows that they are
  // skipped.
  const std::string dots = root + "/.*";
  EXPECT_TRUE(Walk(dots.c_str(), 0, RelativePath).empty());
}

TEST(DirectoryIterator, NamesKeepBackslashesAndColonsAsTheyStand) {
  Testing::ScratchFolder folder;
  const std::string root = folder.Path().string();
  // Each of these, read as a path, would name another file: a/b, /lead, or the drive c:.
  for (const char* name : {"a\\b", "\\lead", "c:name"}) Testing::WriteWholeFile(folder / name, "");
  // With a real a/b in place, an iterator that took the backslash for a separator would reach an
  // existing file instead of failing visibly.
  fs::create_directory(root + "/a");
  Testing::WriteWholeFile(root + "/a/b", "another file");

  const std::string pattern = root + "/*";
  std::vector<std::string> names;
  for (auto it = OpenDirectory(pattern.c_str(), 0); it->IsValid(); it->Next()) {
    names.push_back(it->GetName());
    EXPECT_EQ(std::string(it->GetFullPath()), root + "/" + it->GetName());
    EXPECT_STREQ(it->GetRelativePath(), it->GetName());
  }
  // In byte order the backslash sorts before the lowercase letters. The file inside folder a is
  // absent because a listing does not descend.
  EXPECT_EQ(names, (std::vector<std::string>{"\\lead", "a", "a\\b", "c:name"}));
}

TEST(DirectoryIterator, PatternWithoutFolderListsTheWorkingFolder) {
  Testing::ScratchFolder folder;
  const std::string root = folder.Path().string();
  Testing::WriteWholeFile(folder / "x1.log", "");
  Testing::WriteWholeFile(folder / "x2.log", "");
  // The working folder belongs to the whole process, so it is put back before the scratch folder
  // goes. The checks in between are EXPECTs, which let the test run on to the restoring line after
  // a failure.
  const fs::path previous = fs::current_path();
  fs::current_path(root);
  auto it = OpenDirectory("x*.log", 0);
  EXPECT_STREQ(it->GetRootPath(), "");
  EXPECT_EQ(Walk("x*.log", 0, FullPath), (std::vector<std::string>{"x1.log", "x2.log"}));
  fs::current_path(previous);
}

TEST(DirectoryIterator, IsNotValidWhenNothingCanBeListed) {
  Testing::ScratchFolder folder;
  const std::string root = folder.Path().string();
  Testing::WriteWholeFile(folder / "a.txt", "");
  const std::string noMatch = root + "/*.log";
  const std::string missing = root + "/missing/*.log";
  // A name of 300 bytes exceeds the 255 that common Linux file systems allow, so opening this
  // folder fails for a reason other than absence.
  const std::string tooLong = root + "/" + std::string(300, 'x') + "/*";
  for (const std::string& path : {noMatch, missing, tooLong}) {
    auto it = OpenDirectory(path.c_str(), 0);
    ASSERT_NE(it, nullptr);
    EXPECT_FALSE(it->IsValid()) << path;
  }
}

// Brackets stand for themselves: "a[1]*" finds "a[1].log", and "[ab]*" finds nothing although
// names starting with a and b exist. A question mark takes exactly one character, so "a?.log"
// leaves out "abc.log", while a star may match nothing, as at the end of "*.log*".
TEST(DirectoryIterator, OnlyStarsAndQuestionMarksAreWildcards) {
  Testing::ScratchFolder folder;
  const std::string root = folder.Path().string();
  for (const char* name : {"a[1].log", "ab.log", "abc.log", "x_Launcher.3.log", "b.log"}) {
    Testing::WriteWholeFile(folder / name, "");
  }
  struct Case {
    const char* pattern;
    std::vector<std::string> names;
  } cases[] = {
      {"a?.log", {"ab.log"}},
      {"a[1]*", {"a[1].log"}},
      {"[ab]*", {}},
      {"*b*c*", {"abc.log"}},
      {"*Launcher*.log", {"x_Launcher.3.log"}},
      {"*.log*", {"a[1].log", "ab.log", "abc.log", "b.log", "x_Launcher.3.log"}},
      {"b.log", {"b.log"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    const std::string pattern = root + "/" + c.pattern;
    EXPECT_EQ(Walk(pattern.c_str(), 0, RelativePath), c.names) << c.pattern;
  }
}

TEST(MemoryFile, ReadsSeeksAndRefusesWrites) {
  const char bytes[] = "0123456789";
  // The size of 10 leaves out the terminating zero, and false means the file only borrows the
  // array.
  MemoryFile file(bytes, 10, false);
  char out[100];
  EXPECT_EQ(file.Read(out, 4), 4u);
  EXPECT_EQ(std::string(out, 4), "0123");
  // Asking for more than is left gives a short read: 4 of 10 bytes are consumed, so 6 come back.
  EXPECT_EQ(file.Read(out, 100), 6u);
  EXPECT_EQ(std::string(out, 6), "456789");
  EXPECT_EQ(file.Read(out, 1), 0u);
  // Seeking to the end itself is allowed, one past it is not, and the refused seek leaves the
  // position at 3.
  EXPECT_TRUE(file.Seek(10));
  EXPECT_TRUE(file.Seek(3));
  EXPECT_FALSE(file.Seek(11));
  EXPECT_EQ(file.Tell(), 3u);
  EXPECT_EQ(file.Write("zz", 2), 0u);
  // Reading '3' shows that the refused write moved neither the position nor the data.
  EXPECT_EQ(file.Read(out, 1), 1u);
  EXPECT_EQ(out[0], '3');
  EXPECT_EQ(file.GetSize(), 10u);

  // An owning file frees its bytes (the leak checker watches).
  void* owned = Memory::Malloc(16, 1);
  ASSERT_NE(owned, nullptr);
  MemoryFile owner(owned, 16, true);
  EXPECT_EQ(owner.Read(out, 20), 16u);
  // Its bytes may be taken over (then it is empty, and the taker frees them); a borrowing
  // file has none to give.
  EXPECT_EQ(file.TakeData(), nullptr);
  void* given = Memory::Malloc(8, 1);
  ASSERT_NE(given, nullptr);
  {
    MemoryFile giver(given, 8, true);
    EXPECT_EQ(giver.TakeData(), given);
    EXPECT_EQ(giver.GetSize(), 0u);
    EXPECT_EQ(giver.Read(out, 8), 0u);
    EXPECT_EQ(giver.TakeData(), nullptr);
  }
  // The giver has been destroyed by now, so this would be a double free if it had kept ownership
  // after TakeData.
  Memory::Free(given);
}

}  // namespace
}  // namespace Vell::FileSystem
