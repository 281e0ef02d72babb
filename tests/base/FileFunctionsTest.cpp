/*
 * Runs the file functions on real files in a scratch folder and compares the return value, the
 * Win32-style error left for GetLastError, and what std::filesystem finds on disk afterwards. A
 * later call may overwrite the error, so a test reads it right after the call it is about. Paths
 * come as UTF-8, as raw bytes for the forms ending in A, or as UTF-16 for ExistsW. Some tests
 * change state of the whole process, such as the file-size limit, the rename switch or the current
 * directory, and put it back themselves.
 */
#include "base/platform/FileFunctions.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/TextConverter.h"
#include "base/platform/ErrorText.h"
#include "tests/base/ScratchFolder.h"

namespace Vell::FileSystem {
namespace {

namespace fs = std::filesystem;
using Testing::ReadWholeFile;
using Testing::WriteWholeFile;

class FileFunctions : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return folder_ / name; }
  Testing::ScratchFolder folder_;
};

uint32_t LastError() { return GetLastError(); }

TEST_F(FileFunctions, TellsFilesFromFolders) {
  WriteWholeFile(Path("file"), "x");
  fs::create_directory(Path("folder"));
  fs::create_symlink(Path("folder"), Path("folderLink"));
  fs::create_symlink(Path("missing"), Path("danglingLink"));
  struct Case {
    std::string name;
    bool exists, isFile, isDirectory;
  };
  // A link to a folder counts as the folder, while a link that leads nowhere still exists and
  // counts as a file. "file/below" has a file where a folder is needed, and the name of 5000
  // characters is longer than Linux file systems allow; both must come out as plain absence.
  const Case cases[] = {
      {"file", true, true, false},          {"folder", true, false, true},
      {"folderLink", true, false, true},    {"danglingLink", true, true, false},
      {"missing", false, false, false},     {"file/below", false, false, false},
      {std::string(5000, 'n'), false, false, false},
  };
  for (const Case& c : cases) {
    std::string path = Path(c.name);
    EXPECT_EQ(Exists(path.c_str()), c.exists) << c.name;
    EXPECT_EQ(ExistsA(path.c_str()), c.exists) << c.name;
    EXPECT_EQ(IsFile(path.c_str()), c.isFile) << c.name;
    EXPECT_EQ(IsDirectory(path.c_str()), c.isDirectory) << c.name;
  }
  EXPECT_FALSE(Exists(nullptr));
  EXPECT_TRUE(AccessA(Path("file").c_str(), 6));
  EXPECT_TRUE(AccessA(Path("file").c_str(), 0));
  EXPECT_FALSE(AccessA(Path("missing").c_str(), 0));
  EXPECT_FALSE(AccessA(Path("file").c_str(), 1));
}

TEST_F(FileFunctions, DeleteSucceedsForWhatIsNotThere) {
  WriteWholeFile(Path("file"), "x");
  fs::create_directory(Path("folder"));
  EXPECT_TRUE(DeleteFile(Path("file").c_str()));
  EXPECT_FALSE(fs::exists(Path("file")));
  // The file is already gone: success means that nothing stands at the path afterwards, not that
  // this call removed it.
  EXPECT_TRUE(DeleteFile(Path("file").c_str()));
  EXPECT_TRUE(DeleteFileA(Path("missing/below").c_str()));

  EXPECT_FALSE(DeleteFile(Path("folder").c_str()));
  EXPECT_EQ(LastError(), Win32Error::AccessDenied);
  EXPECT_TRUE(fs::exists(Path("folder")));
}

TEST_F(FileFunctions, CreatesFoldersAndTheirParents) {
  // Starts at 99 so that the 0 expected below proves that success writes the value too.
  uint32_t error = 99;
  std::string deep = Path("a/b/c/");
  EXPECT_TRUE(CreateDirectoriesWithError(deep.c_str(), error));
  EXPECT_EQ(error, 0u);
  EXPECT_TRUE(fs::is_directory(Path("a/b/c")));

  // Existing folders: nothing to do.
  EXPECT_TRUE(CreateDirectoriesWithError(Path("a/b").c_str(), error));
  EXPECT_EQ(error, 0u);
  // CreateDirectory succeeds on an existing folder but still leaves AlreadyExists as the error, so
  // a caller can tell a found folder from a new one; CreateDirectoriesWithError reports 0 in the
  // same case.
  EXPECT_TRUE(CreateDirectory(Path("a").c_str()));
  EXPECT_EQ(LastError(), Win32Error::AlreadyExists);
  EXPECT_TRUE(CreateDirectoriesWithError("", error));
  EXPECT_TRUE(CreateDirectories(Path("x\\y")));  // both separators count
  // Accepts either outcome on disk, since a backslash is an ordinary character in a Linux file
  // name: one folder with it in the name, or y inside x.
  EXPECT_TRUE(fs::is_directory(Path("x\\y")) || fs::is_directory(Path("x/y")));
  EXPECT_TRUE(CreateDirectoriesCString(Path("p//q").c_str()));
  EXPECT_TRUE(fs::is_directory(Path("p/q")));
}

TEST_F(FileFunctions, FolderCreationReportsWhatStoodInTheWay) {
  WriteWholeFile(Path("file"), "x");
  struct Case {
    std::string path;
    uint32_t error;
  };
  const Case cases[] = {
      {Path("file"), Win32Error::AlreadyExists},  // a file where the folder should be
      {Path("file/below"), Win32Error::PathNotFound},
      {Path("file/below/deeper"), Win32Error::PathNotFound},
      {Path(std::string(5000, 'n')), Win32Error::FilenameExceedsRange},
  };
  for (const Case& c : cases) {
    uint32_t error = 0;
    EXPECT_FALSE(CreateDirectoriesWithError(c.path.c_str(), error)) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
    EXPECT_EQ(LastError(), c.error);
  }
  EXPECT_FALSE(CreateDirectory(Path("file").c_str()));
  // The std::string form sees the text past the embedded zero. Handled as a C string the path
  // would end at "a", and that folder would be made, which the next line rules out.
  EXPECT_FALSE(CreateDirectories(Path("a") + std::string(1, '\0') + "b"));
  EXPECT_FALSE(fs::exists(Path("a")));
}

TEST_F(FileFunctions, CopiesContentsAndRefusesToClobber) {
  std::string content(200000, 'c');
  WriteWholeFile(Path("source"), content);
  // Two days back, so that equal times can only come from the copy taking them over, not from both
  // files being written within the same moment.
  fs::last_write_time(Path("source"), fs::file_time_type::clock::now() - std::chrono::hours(48));
  ASSERT_TRUE(CopyFile(Path("source").c_str(), Path("copy").c_str(), true));
  EXPECT_EQ(ReadWholeFile(Path("copy")), content);
  EXPECT_EQ(fs::last_write_time(Path("copy")), fs::last_write_time(Path("source")));

  WriteWholeFile(Path("other"), "other");
  EXPECT_FALSE(CopyFile(Path("other").c_str(), Path("copy").c_str(), true));
  EXPECT_EQ(LastError(), Win32Error::AlreadyExists);
  EXPECT_EQ(ReadWholeFile(Path("copy")), content);
  ASSERT_TRUE(CopyFile(Path("other").c_str(), Path("copy").c_str(), false));
  EXPECT_EQ(ReadWholeFile(Path("copy")), "other");

  // Onto itself, even under another name, it would empty the source first.
  fs::create_symlink(Path("source"), Path("alias"));
  EXPECT_FALSE(CopyFile(Path("source").c_str(), Path("alias").c_str(), false));
  EXPECT_EQ(LastError(), Win32Error::SharingViolation);
  EXPECT_EQ(ReadWholeFile(Path("source")), content);

  EXPECT_FALSE(CopyFile(Path("missing").c_str(), Path("copy2").c_str(), false));
  EXPECT_EQ(LastError(), Win32Error::FileNotFound);
  fs::create_directory(Path("folder"));
  EXPECT_FALSE(CopyFile(Path("folder").c_str(), Path("copy3").c_str(), false));
  EXPECT_EQ(LastError(), Win32Error::AccessDenied);
}

TEST_F(FileFunctions, CopyThatRunsOutOfRoomLeavesTheOldDestinationWhole) {
  WriteWholeFile(Path("source"), std::string(256 * 1024, 's'));
  WriteWholeFile(Path("destination"), "old");
  // A file-size limit stands in for a full disk: writing beyond it fails.
  struct sigaction ignore = {};
  // By default SIGXFSZ ends the process; ignored, it lets the write fail with an error that
  // CopyFile can report.
  ignore.sa_handler = SIG_IGN;
  struct sigaction previousAction;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previousAction), 0);
  rlimit previousLimit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previousLimit), 0);
  rlimit limit = previousLimit;
  // The 256 KiB source meets the limit after 64 KiB, a quarter of the way. Only the soft limit
  // goes down, because a process without privileges could not raise a lowered hard limit again.
  limit.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const bool copied = CopyFile(Path("source").c_str(), Path("destination").c_str(), false);
  // Saved before the calls that restore the process, which could change the error. The checks come
  // after the limit is lifted, so their own output is not subject to it.
  const uint32_t error = LastError();
  setrlimit(RLIMIT_FSIZE, &previousLimit);
  sigaction(SIGXFSZ, &previousAction, nullptr);

  EXPECT_FALSE(copied);
  EXPECT_NE(error, Win32Error::Success);
  EXPECT_EQ(ReadWholeFile(Path("destination")), "old");
  // The two entries are source and destination; a temporary file left over would make three.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_.Path()), fs::directory_iterator()), 2)
      << "no partial copy stays behind";
}

TEST_F(FileFunctions, MovesOnlyOverDestinationsItMayReplace) {
  WriteWholeFile(Path("a"), "first");
  WriteWholeFile(Path("b"), "second");
  EXPECT_FALSE(MoveFile(Path("a").c_str(), Path("b").c_str(), 0));
  EXPECT_EQ(LastError(), Win32Error::AlreadyExists);
  EXPECT_EQ(ReadWholeFile(Path("b")), "second");

  EXPECT_TRUE(MoveFile(Path("a").c_str(), Path("b").c_str(), kMoveReplaceExisting));
  EXPECT_FALSE(fs::exists(Path("a")));
  EXPECT_EQ(ReadWholeFile(Path("b")), "first");

  EXPECT_TRUE(MoveFileA(Path("b").c_str(), Path("c").c_str(), kMoveCopyAllowed));
  EXPECT_EQ(ReadWholeFile(Path("c")), "first");
  EXPECT_FALSE(MoveFile(Path("missing").c_str(), Path("d").c_str(), 0));
  EXPECT_EQ(LastError(), Win32Error::FileNotFound);
  EXPECT_FALSE(MoveFile(Path("c").c_str(), Path("d").c_str(), kMoveDelayUntilReboot));
  EXPECT_TRUE(fs::exists(Path("c")));
}

// Where the file system cannot refuse to replace in a rename, a move that may not
// replace still never does, whatever stands at the destination: a file, a link (one
// that leads nowhere too) or a folder stays as it was, and so does the file moved. A file
// moved to a free name leaves its old one; a folder is not moved that way at all.
TEST_F(FileFunctions, MovesWithoutReplacingWhereRenamesCannotRefuse) {
  // The switch outlives a test, so the destructor sets it back even when an ASSERT returns early.
  struct RenameWithoutRefusal {
    RenameWithoutRefusal() { UseRenameNoReplaceForTesting(false); }
    ~RenameWithoutRefusal() { UseRenameNoReplaceForTesting(true); }
  } withoutRefusal;
  WriteWholeFile(Path("moved"), "mine");
  WriteWholeFile(Path("file"), "theirs");
  fs::create_symlink(Path("file"), Path("link"));
  fs::create_symlink(Path("missing"), Path("nowhere"));
  fs::create_directory(Path("folder"));
  for (const char* taken : {"file", "link", "nowhere", "folder"}) {
    SCOPED_TRACE(taken);
    EXPECT_FALSE(MoveFile(Path("moved").c_str(), Path(taken).c_str(), 0));
    EXPECT_EQ(LastError(), Win32Error::AlreadyExists);
    EXPECT_EQ(ReadWholeFile(Path("moved")), "mine");
  }
  EXPECT_EQ(ReadWholeFile(Path("file")), "theirs");
  EXPECT_EQ(fs::read_symlink(Path("link")), Path("file"));
  EXPECT_EQ(fs::read_symlink(Path("nowhere")), Path("missing"));
  EXPECT_TRUE(fs::is_directory(Path("folder")));

  EXPECT_TRUE(MoveFile(Path("moved").c_str(), Path("free").c_str(), 0));
  EXPECT_FALSE(fs::exists(Path("moved")));
  EXPECT_EQ(ReadWholeFile(Path("free")), "mine");
  // A count of 2 would mean that the file still had another name somewhere.
  EXPECT_EQ(fs::hard_link_count(Path("free")), 1u);

  EXPECT_FALSE(MoveFile(Path("folder").c_str(), Path("elsewhere").c_str(), 0));
  EXPECT_TRUE(fs::is_directory(Path("folder")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("elsewhere"))));
}

TEST_F(FileFunctions, OpensStreamsOnlyWithValidModes) {
  WriteWholeFile(Path("file"), "content");
  fs::create_directory(Path("folder"));
  struct Case {
    std::string name;
    const char* mode;
    bool opens;
  };
  // The rows run in order on shared files: "wb" creates "new", so the exclusive "wxb" needs the
  // unused "new2". x is taken with w but not with r, b and t exclude each other, and a second b is
  // refused, as is a ccs part. The folder row matters because fopen in glibc opens a folder for
  // reading and lets only the first read fail.
  const Case cases[] = {
      {"file", "rb", true},      {"file", "r", true},        {"file", "a+t", true},
      {"new", "wb", true},       {"file", "r+b", true},      {"file", "rN", true},
      {"file", "wx", false},     {"new2", "wxb", true},      {"file", "rx", false},
      {"file", "q", false},      {"file", "rbt", false},     {"file", "rbb", false},
      {"file", "", false},       {"file", "r,ccs=UTF-8", false},
      {"missing", "rb", false},  {"folder", "rb", false},
  };
  for (const Case& c : cases) {
    FILE* stream = OpenFile(Path(c.name).c_str(), c.mode);
    EXPECT_EQ(stream != nullptr, c.opens) << c.name << " " << c.mode;
    if (stream != nullptr) std::fclose(stream);
  }
  EXPECT_EQ(OpenFile(Path("file").c_str(), nullptr), nullptr);
  EXPECT_EQ(LastError(), Win32Error::InvalidParameter);
  EXPECT_EQ(OpenFile(Path("folder").c_str(), "r"), nullptr);
  EXPECT_EQ(LastError(), Win32Error::AccessDenied);

  FILE* shared = OpenFileShared(Path("log").c_str(), "wt", kShareDenyWrite);
  ASSERT_NE(shared, nullptr);
  std::fputs("line\n", shared);
  std::fclose(shared);
  EXPECT_EQ(ReadWholeFile(Path("log")), "line\n");
  // The file exists and mode r is accepted above, so only the share value can be the reason for
  // the null.
  EXPECT_EQ(OpenFileShared(Path("log").c_str(), "r", 0x99), nullptr);

  FILE* narrow = FOpenA(Path("file").c_str(), "rb");
  ASSERT_NE(narrow, nullptr);
  char text[8] = {};
  EXPECT_EQ(std::fread(text, 1, 7, narrow), 7u);
  EXPECT_STREQ(text, "content");
  std::fclose(narrow);
}

TEST_F(FileFunctions, Utf8FamilyRefusesMalformedPathsTheNarrowOneTakesThem) {
  // A file whose name is not UTF-8, as other programs may leave behind.
  std::string bad = Path("bad\xFF");
  WriteWholeFile(bad, "x");
  ASSERT_TRUE(fs::exists(bad));
  std::string good = Path("good");
  WriteWholeFile(good, "x");

  // The argument is evaluated before the body runs, so GetLastError still holds the error of the
  // call just made.
  auto refused = [](bool result) { return !result && GetLastError() == Win32Error::NoUnicodeTranslation; };
  uint32_t error = 0;
  EXPECT_TRUE(refused(Exists(bad.c_str())));
  EXPECT_TRUE(refused(IsFile(bad.c_str())));
  EXPECT_TRUE(refused(IsDirectory(bad.c_str())));
  EXPECT_TRUE(refused(DeleteFile(bad.c_str())));
  EXPECT_TRUE(refused(CopyFile(good.c_str(), bad.c_str(), false)));
  EXPECT_TRUE(refused(CopyFile(bad.c_str(), good.c_str(), false)));
  EXPECT_TRUE(refused(MoveFile(good.c_str(), bad.c_str(), kMoveReplaceExisting)));
  // Malformed in other ways than 0xFF: an overlong form here, an encoded surrogate half in the
  // next line, there in a parent folder rather than in the last name.
  EXPECT_TRUE(refused(CreateDirectory(Path("dir\xC0\x80").c_str())));
  EXPECT_TRUE(refused(CreateDirectoriesWithError(Path("a\xED\xA0\x80/b").c_str(), error)));
  EXPECT_EQ(error, Win32Error::NoUnicodeTranslation);
  EXPECT_TRUE(refused(OpenFile(bad.c_str(), "rb") != nullptr));
  EXPECT_EQ(ReadWholeFile(good), "x");

  EXPECT_TRUE(ExistsA(bad.c_str()));
  FILE* stream = FOpenA(bad.c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  std::fclose(stream);
  EXPECT_TRUE(DeleteFileA(bad.c_str()));
  EXPECT_FALSE(fs::exists(bad));
}

TEST_F(FileFunctions, WidePathsNameTheSameFiles) {
  std::string name = Path("gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80");
  WriteWholeFile(name, "x");
  EXPECT_TRUE(ExistsW(Text::Utf8ToWide(name).c_str()));
  EXPECT_TRUE(Exists(name.c_str()));
  EXPECT_FALSE(ExistsW(Text::Utf8ToWide(Path("missing")).c_str()));
  // 0xD800 is the first half of a surrogate pair and u'b' is no second half, so the text has no
  // UTF-8 form.
  const char16_t unpaired[] = {u'a', 0xD800, u'b', 0};
  EXPECT_FALSE(ExistsW(unpaired));
  EXPECT_EQ(GetLastError(), Win32Error::NoUnicodeTranslation);
  EXPECT_FALSE(ExistsW(nullptr));
}

TEST_F(FileFunctions, DiskFreeSpaceDescribesTheVolume) {
  uint32_t bytesPerCluster = 0, freeClusters = 0, totalClusters = 0;
  ASSERT_TRUE(GetDiskFreeSpace(folder_.Path().c_str(), bytesPerCluster, &freeClusters,
                               &totalClusters));
  fs::space_info space = fs::space(folder_.Path());
  EXPECT_GT(bytesPerCluster, 0u);
  EXPECT_EQ(uint64_t{bytesPerCluster} * totalClusters / bytesPerCluster, totalClusters);
  // Together with the next check this makes totalClusters the capacity divided by the cluster
  // size, rounded down: with 10000 bytes and clusters of 4096 it is 2, as 8192 fits and 12288 does
  // not. Since the count has 32 bits, clusters of 4096 bytes reach only 16 TiB, and a larger
  // volume must be described with larger ones.
  EXPECT_LE(uint64_t{bytesPerCluster} * totalClusters, space.capacity);
  EXPECT_GT(uint64_t{bytesPerCluster} * (totalClusters + 1), space.capacity);
  EXPECT_LE(freeClusters, totalClusters);
  EXPECT_TRUE(GetDiskFreeSpace(folder_.Path().c_str(), bytesPerCluster, nullptr, nullptr));

  uint32_t untouched = 7, freeUntouched = 8, totalUntouched = 9;
  EXPECT_FALSE(GetDiskFreeSpace(Path("missing").c_str(), untouched, &freeUntouched,
                                &totalUntouched));
  EXPECT_EQ(untouched, 7u);
  EXPECT_EQ(freeUntouched, 8u);
  EXPECT_EQ(totalUntouched, 9u);
}

TEST_F(FileFunctions, CurrentDirectoryIsTheProcesssOwn) {
  fs::path before = fs::current_path();
  std::string current = GetCurrentDirectory();
  EXPECT_EQ(current, before.string());

  // A directory too long for the 260-byte buffer gives the empty text, never a cut path.
  fs::path deep = folder_.Path();
  while (deep.string().size() < 300) deep /= std::string(40, 'd');
  fs::create_directories(deep);
  fs::current_path(deep);
  std::string tooLong = GetCurrentDirectory();
  // Back before the check, as the working directory belongs to the process and later tests would
  // start in the deep folder.
  fs::current_path(before);
  EXPECT_EQ(tooLong, "");
}

}  // namespace
}  // namespace Vell::FileSystem
