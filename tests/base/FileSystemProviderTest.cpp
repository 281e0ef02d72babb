/*
 * Checks directory listing, provider registration, separator normalizing and two kinds of file,
 * one on disk and one in memory. Listing tests run Walk over real entries in a scratch folder, or
 * over names served by FakeProvider. Registered providers are kept as plain pointers in a list
 * that outlives a single test, so a test that registers its local fakes calls
 * ClearProvidersForTesting before they go out of scope.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/DirectoryIterator.h"
#include "base/FileSystemPaths.h"
#include "base/FileSystemProvider.h"
#include "base/Memory.h"
#include "base/MemoryFile.h"
#include "base/NativeFileSystemProvider.h"
#include "tests/base/ScratchFolder.h"

namespace Vell::FileSystem {
namespace {

namespace fs = std::filesystem;

// Copies one string per entry, since the iterator moves on after each. The order is kept as
// delivered, so the exact comparisons below also check that real folders are listed in sorted
// order.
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

// Lists a fixed set of names for any path that starts with "fake/".
class FakeProvider : public Provider {
 public:
  explicit FakeProvider(std::vector<std::string> names) : names_(std::move(names)) {}

  // The fake takes part in listings alone: opening a file yields null and an access check yields
  // -1.
  std::unique_ptr<File> OpenFile(const char*, const char*) override { return nullptr; }
  int Access(const char*, int) override { return -1; }
  std::unique_ptr<Directory> OpenDirectory(const char* path, uint32_t) override {
    if (std::strncmp(path, "fake/", 5) != 0) return nullptr;
    return std::make_unique<Listing>(names_);
  }

 private:
  class Listing : public Directory {
   public:
    explicit Listing(const std::vector<std::string>& names) : names_(names) {}
    // Open means that there is a current entry, which GetName relies on for its index. With two
    // names, next_ goes 0, 1, 2 and the listing closes at 2; an empty list is closed from the
    // start.
    bool IsOpen() const override { return next_ < names_.size(); }
    void Next() override { ++next_; }
    const char* GetName() const override { return names_[next_].c_str(); }
    bool IsDirectory() const override { return false; }
    bool IsReadOnly() const override { return false; }

   private:
    // Refers to the provider's own vector, so the provider must outlive its listings.
    const std::vector<std::string>& names_;
    size_t next_ = 0;
  };
  std::vector<std::string> names_;
};

TEST(FileSystemProviders, RegistersEachProviderOnceAndAtMostFour) {
  FakeProvider providers[5] = {FakeProvider({}), FakeProvider({}), FakeProvider({}),
                               FakeProvider({}), FakeProvider({})};
  RegisterProvider(&providers[0]);
  RegisterProvider(&providers[0]);
  EXPECT_EQ(GetProviderCount(), 1);
  // Offers providers[0] once more, which changes nothing, then fills the three free places;
  // providers[4] finds the list full and is left out.
  for (FakeProvider& provider : providers) RegisterProvider(&provider);
  ASSERT_EQ(GetProviderCount(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(GetProvider(i), &providers[i]);
  EXPECT_EQ(GetProvider(4), nullptr);
  ClearProvidersForTesting();
  EXPECT_EQ(GetProviderCount(), 0);
}

TEST(FileSystemPaths, NormalizesSeparators) {
  // Backslashes become slashes and runs shrink to one, except that a leading pair survives for
  // share names, so "///a" gives "//a". With strip set the trailing slash goes too, which turns
  // "/" into an empty string.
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
  for (const Case& c : cases) {
    char out[64];
    uint32_t length = NormalizePathChars(c.in, out, c.strip);
    EXPECT_STREQ(out, c.out) << c.in;
    EXPECT_EQ(length, std::strlen(c.out)) << c.in;
  }
  // Five characters shrink to four, and the comparison below counts length, so the string itself
  // must be resized too.
  std::string inPlace = "x\\\\y\\";
  NormalizePath(inPlace);
  EXPECT_EQ(inPlace, "x/y/");
  // Null input returns 0 before anything is written to the output, which is null here as well.
  EXPECT_EQ(NormalizePathChars(nullptr, nullptr, false), 0u);
}

TEST(DirectoryIterator, ListsMatchingEntriesWithTheirPaths) {
  Testing::ScratchFolder folder;
  const std::string root = folder.Path().string();
  Testing::WriteWholeFile(folder / "a.log", "1");
  Testing::WriteWholeFile(folder / "b.log", "2");
  Testing::WriteWholeFile(folder / "c.txt", "3");
  // A folder whose name fits "*.log": it is listed along with the files when flags is 0, and alone
  // with kDirectoriesOnly.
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
  EXPECT_EQ(Walk(all.c_str(), 0, RelativePath).size(), 4u);
  const std::string dots = root + "/.*";
  // No entry made here starts with a dot, so the pattern could match just "." and "..", and both
  // are dropped.
  EXPECT_TRUE(Walk(dots.c_str(), 0, RelativePath).empty());
}

TEST(DirectoryIterator, NamesKeepBackslashesAndColonsAsTheyStand) {
  Testing::ScratchFolder folder;
  const std::string root = folder.Path().string();
  // Each of these, read as a path, would name another file: a/b, /lead, or the drive c:.
  for (const char* name : {"a\\b", "\\lead", "c:name"}) Testing::WriteWholeFile(folder / name, "");
  // Makes a/b real, so a name "a\b" converted to a path would reach an existing but wrong file.
  fs::create_directory(root + "/a");
  Testing::WriteWholeFile(root + "/a/b", "another file");

  const std::string pattern = root + "/*";
  std::vector<std::string> names;
  for (auto it = OpenDirectory(pattern.c_str(), 0); it->IsValid(); it->Next()) {
    names.push_back(it->GetName());
    EXPECT_EQ(std::string(it->GetFullPath()), root + "/" + it->GetName());
    EXPECT_STREQ(it->GetRelativePath(), it->GetName());
  }
  // Byte order: the backslash sorts before lowercase letters, and "a" before the longer name it
  // begins.
  EXPECT_EQ(names, (std::vector<std::string>{"\\lead", "a", "a\\b", "c:name"}));
}

TEST(DirectoryIterator, PatternWithoutFolderListsTheWorkingFolder) {
  Testing::ScratchFolder folder;
  const std::string root = folder.Path().string();
  Testing::WriteWholeFile(folder / "x1.log", "");
  Testing::WriteWholeFile(folder / "x2.log", "");
  // The working folder belongs to the whole process, so it is put back at the end for the tests
  // that follow.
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
  // One name of 300 characters is over the 255-byte limit of common file systems, so opening fails
  // for another reason than a missing folder.
  const std::string tooLong = root + "/" + std::string(300, 'x') + "/*";
  for (const std::string& path : {noMatch, missing, tooLong}) {
    auto it = OpenDirectory(path.c_str(), 0);
    // Failure shows as an iterator that is not valid, never as null in these cases, which is why
    // Walk can use the result unchecked.
    ASSERT_NE(it, nullptr);
    EXPECT_FALSE(it->IsValid()) << path;
  }
}

TEST(DirectoryIterator, WalksProvidersOneAfterTheOther) {
  FakeProvider first({"a", "b"});
  FakeProvider second({"b", "c"});
  RegisterProvider(&first);
  EXPECT_EQ(Walk("fake/*", 0, FullPath), (std::vector<std::string>{"fake/a", "fake/b"}));
  RegisterProvider(&second);
  // Entries follow registration order, and "b" appears twice because names shared by providers are
  // not merged.
  EXPECT_EQ(Walk("fake/*", 0, RelativePath),
            (std::vector<std::string>{"a", "b", "b", "c"}));
  ClearProvidersForTesting();
}

TEST(StdioFile, ReadsTheWholeContentOnce) {
  Testing::ScratchFolder folder;
  const std::string root = folder.Path().string();
  // The length is given because the text holds a zero byte; without it the string would end after
  // "ab".
  Testing::WriteWholeFile(folder / "data.bin", std::string("ab\0cd\r\n", 7));
  const std::string path = root + "/data.bin";
  std::unique_ptr<File> file = NativeProvider::Instance()->OpenFile(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->IsOpen());
  EXPECT_EQ(file->GetSize(), 7u);
  EXPECT_EQ(file->GetPath(), path);
  const char* contents = file->GetContents();
  ASSERT_NE(contents, nullptr);
  // Seven bytes of content plus a terminating zero that GetSize does not count; "\r\n" arrives
  // unconverted.
  EXPECT_EQ(std::string(contents, 8), std::string("ab\0cd\r\n\0", 8));
  EXPECT_EQ(file->GetContents(), contents);

  EXPECT_EQ(NativeProvider::Instance()->OpenFile((path + ".missing").c_str(), "rb"), nullptr);
  EXPECT_EQ(NativeProvider::Instance()->Access(path.c_str(), 4), 0);
  EXPECT_EQ(NativeProvider::Instance()->Access((path + ".missing").c_str(), 0), -1);
}

TEST(StdioFile, ReadsLinesAndSeeks) {
  Testing::ScratchFolder folder;
  const std::string root = folder.Path().string();
  Testing::WriteWholeFile(folder / "lines.txt", "one\ntwo\n");
  const std::string path = root + "/lines.txt";
  auto file = NativeProvider::Instance()->OpenFile(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  char line[16];
  ASSERT_NE(file->ReadLine(line, sizeof(line)), nullptr);
  EXPECT_STREQ(line, "one\n");
  EXPECT_EQ(file->Tell(), 4);
  // The file has 8 bytes, so 4 back from the end is offset 4, the start of "two".
  EXPECT_EQ(file->Seek(-4, SEEK_END), 0);
  char word[3];
  EXPECT_EQ(file->Read(word, 1, 3), 3u);
  EXPECT_EQ(std::string(word, 3), "two");
  // Three of the last four bytes are read, so the end has not been hit yet. The next read asks for
  // 3, gets the newline alone, and that short read sets the flag.
  EXPECT_EQ(file->IsEof(), 0);
  EXPECT_EQ(file->Read(word, 1, 3), 1u);
  EXPECT_NE(file->IsEof(), 0);
}

TEST(MemoryFile, ReadsSeeksAndRefusesWrites) {
  const char bytes[] = "0123456789";
  // The array is on the stack, so the file must not own it; size 10 leaves out the terminator.
  MemoryFile file(bytes, 10, false);
  char out[100];
  EXPECT_EQ(file.Read(out, 4), 4u);
  EXPECT_EQ(std::string(out, 4), "0123");
  EXPECT_EQ(file.Read(out, 100), 6u);
  EXPECT_EQ(std::string(out, 6), "456789");
  EXPECT_EQ(file.Read(out, 1), 0u);
  // The position may equal the size, but 11 is refused and leaves it at 3.
  EXPECT_TRUE(file.Seek(10));
  EXPECT_TRUE(file.Seek(3));
  EXPECT_FALSE(file.Seek(11));
  EXPECT_EQ(file.Tell(), 3u);
  // A refused write reports 0 bytes and does not move the position, so the next read still gives
  // '3'.
  EXPECT_EQ(file.Write("zz", 2), 0u);
  EXPECT_EQ(file.Read(out, 1), 1u);
  EXPECT_EQ(out[0], '3');
  EXPECT_EQ(file.GetSize(), 10u);

  // An owning file frees its bytes (the leak checker watches).
  void* owned = Memory::Malloc(16, 1);
  ASSERT_NE(owned, nullptr);
  MemoryFile owner(owned, 16, true);
  // Asks for 20 and gets the 16 there are; the count alone is checked, as the test never fills the
  // block.
  EXPECT_EQ(owner.Read(out, 20), 16u);
}

}  // namespace
}  // namespace Vell::FileSystem
