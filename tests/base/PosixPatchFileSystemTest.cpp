#include "base/PosixPatchFileSystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/FailureCodes.h"
#include "base/platform/TimeText.h"
#include "tests/base/LoopFileSystem.h"
#include "tests/base/PatchFileSystemTestSupport.h"
#include "tests/base/PrivateMounts.h"
#include "tests/base/ScratchFolder.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/OtherAccount.h"

namespace Vell {
namespace {

namespace fs = std::filesystem;
using Testing::WriteWholeFile;
using Testing::TestFolder;

constexpr long kTmpfsMagic = 0x01021994;

std::string FieldText(const Failure& failure, const char* name) {
  auto it = failure.GetFields().find(name);
  return it == failure.GetFields().end() ? std::string("<none>") : it->second.text;
}

int64_t FieldInt(const Failure& failure, const char* name) {
  auto it = failure.GetFields().find(name);
  return it == failure.GetFields().end() ? -1 : it->second.AsInt();
}

uint32_t ModeOf(const std::string& path) {
  struct stat info {};
  lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Every test runs on the build disk and on tmpfs.
class PatchFileSystemOn : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const std::string base = GetParam();
    if (base == "tmpfs") {
      struct statfs info {};
      if (statfs("/dev/shm", &info) != 0 || info.f_type != kTmpfsMagic) {
        GTEST_SKIP() << "no tmpfs at /dev/shm";
      }
      folder_ = std::make_unique<TestFolder>("/dev/shm");
    } else {
      folder_ = std::make_unique<TestFolder>(fs::temp_directory_path().string());
    }
    ASSERT_TRUE(folder_->Ok());
  }

  std::string At(const std::string& name) const { return *folder_ / name; }

  FileHandle OpenWritable(const std::string& path) {
    auto opened = fileSystem_.OpenForWriting(path);
    EXPECT_TRUE(opened.Succeeded()) << opened.GetFailure().GetMessage();
    return opened.Succeeded() ? opened.GetValue() : kInvalidFileHandle;
  }

  std::unique_ptr<TestFolder> folder_;
  PosixPatchFileSystem fileSystem_;
};

INSTANTIATE_TEST_SUITE_P(Disks, PatchFileSystemOn, ::testing::Values("disk", "tmpfs"));

TEST_P(PatchFileSystemOn, TransfersInPortionsAtOffsetsPastFourGiBOfASparseFile) {
  // Portions of 3 bytes stand in for the system's 2^31 - 1 byte limit.
  fileSystem_.SetSingleTransferLimit(3);
  const std::string path = At("sparse");
  const FileHandle handle = OpenWritable(path);
  const uint64_t offset = (uint64_t{5} << 30) + 7;
  const std::string data = "0123456789abcdefghij";
  ASSERT_TRUE(fileSystem_.Write(handle, offset, data.data(), data.size()).Succeeded());
  std::string back(data.size(), '\0');
  ASSERT_TRUE(fileSystem_.Read(handle, offset, back.data(), back.size()).Succeeded());
  EXPECT_EQ(back, data);
  // The hole reads as zeros.
  char hole[4] = {1, 1, 1, 1};
  ASSERT_TRUE(fileSystem_.Read(handle, uint64_t{1} << 32, hole, sizeof hole).Succeeded());
  EXPECT_EQ(std::string(hole, 4), std::string(4, '\0'));

  // Zero bytes succeed without a buffer and without touching the file.
  EXPECT_TRUE(fileSystem_.Write(handle, uint64_t{9} << 30, nullptr, 0).Succeeded());
  EXPECT_TRUE(fileSystem_.Read(handle, 0, nullptr, 0).Succeeded());
  auto status = fileSystem_.GetStatus(path);
  ASSERT_TRUE(status.Succeeded());
  EXPECT_EQ(status->size, offset + data.size());

  ASSERT_TRUE(fileSystem_.Resize(handle, 10).Succeeded());
  EXPECT_EQ(fs::file_size(path), 10u);
  fileSystem_.Close(handle);
}

TEST_P(PatchFileSystemOn, TransferArgumentsAreCheckedBeforeAnySystemCall) {
  const FileHandle handle = OpenWritable(At("f"));
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  char byte = 'x';
  struct Case {
    FileHandle handle;
    uint64_t offset;
    char* data;
    uint64_t size;
    const char* message;  // null: the range check passes (the system then refuses)
  };
  const Case cases[] = {
      {kInvalidFileHandle, 0, &byte, 1, "Invalid file handle"},
      {kInvalidFileHandle, 0, nullptr, 0, "Invalid file handle"},
      {handle, 0, nullptr, 1, "Argument data can't be null"},
      {handle, kMax - 1, &byte, 1, nullptr},
      {handle, kMax - 1, &byte, 2, "Invalid size"},
      {handle, kMax, &byte, 1, "Invalid size"},
      {handle, kMax, nullptr, 1, "Argument data can't be null"},
  };
  for (const Case& c : cases) {
    for (bool write : {false, true}) {
      auto done = write ? fileSystem_.Write(c.handle, c.offset, c.data, c.size)
                        : fileSystem_.Read(c.handle, c.offset, c.data, c.size);
      ASSERT_TRUE(done.Failed());
      if (c.message != nullptr) {
        EXPECT_STREQ(done.GetFailure().GetMessage(), c.message) << c.offset;
        EXPECT_EQ(done.GetFailure().GetCode(), PatchErrors::InvalidArgument);
      } else {
        EXPECT_EQ(std::string(done.GetFailure().GetMessage())
                      .find(write ? "Error writing 1 bytes at offset 18446744073709551614: "
                                  : "Error reading 1 bytes at offset 18446744073709551614: "),
                  0u)
            << done.GetFailure().GetMessage();
      }
    }
  }
  EXPECT_EQ(fileSystem_.Resize(kInvalidFileHandle, 1).GetFailure().GetMessage(),
            std::string("Invalid file handle"));
  EXPECT_EQ(fileSystem_.SetPermissions(kInvalidFileHandle, 1).GetFailure().GetMessage(),
            std::string("Invalid file handle"));
  fileSystem_.Close(handle);
  fileSystem_.Close(kInvalidFileHandle);
}

TEST_P(PatchFileSystemOn, ShortReadsAndRefusedTransfersSayHowFarTheyGot) {
  fileSystem_.SetSingleTransferLimit(4);
  const std::string path = At("ten");
  WriteWholeFile(path, "0123456789");
  auto opened = fileSystem_.OpenForReading(path);
  ASSERT_TRUE(opened.Succeeded());
  std::string buffer(20, '\0');
  auto read = fileSystem_.Read(opened.GetValue(), 0, buffer.data(), buffer.size());
  ASSERT_TRUE(read.Failed());
  EXPECT_EQ(read.GetFailure().GetCode(), PatchErrors::CorruptData);
  EXPECT_STREQ(read.GetFailure().GetMessage(), "Could only read 10 out of 20 bytes");
  EXPECT_EQ(buffer.substr(0, 10), "0123456789");

  // A descriptor open for reading refuses writes: the failure names the portion and carries
  // the system's error, with no path and so no diagnostics.
  auto written = fileSystem_.Write(opened.GetValue(), 6, "abcdef", 6);
  ASSERT_TRUE(written.Failed());
  EXPECT_STREQ(written.GetFailure().GetMessage(),
               "Error writing 4 bytes at offset 6: Error code 6: Bad file descriptor");
  EXPECT_EQ(FieldInt(written.GetFailure(), "errorCode"), 6);
  EXPECT_EQ(written.GetFailure().GetFields().at("size"), StructuredLogging::Field::UInt(4));
  EXPECT_EQ(written.GetFailure().GetFields().at("offset"), StructuredLogging::Field::UInt(6));
  EXPECT_FALSE(written.GetFailure().GetFields().contains("path"));
  fileSystem_.Close(opened.GetValue());
}

TEST_P(PatchFileSystemOn, MissingPathsAreNotFoundAndDeletingThemSucceeds) {
  WriteWholeFile(At("file"), "x");
  for (const std::string name : {"missing", "missing/below", "file/below"}) {
    auto status = fileSystem_.GetStatus(At(name));
    ASSERT_TRUE(status.Failed()) << name;
    EXPECT_EQ(status.GetFailure().GetCode(), PatchErrors::FileNotFound) << name;
    auto exists = fileSystem_.Exists(At(name));
    ASSERT_TRUE(exists.Succeeded()) << name;
    EXPECT_FALSE(exists.GetValue()) << name;
    EXPECT_TRUE(fileSystem_.Delete(At(name)).Succeeded()) << name;
    EXPECT_EQ(fileSystem_.OpenForReading(At(name)).GetFailure().GetCode(),
              PatchErrors::FileNotFound);
  }
  auto missing = fileSystem_.GetStatus(At("missing"));
  EXPECT_STREQ(missing.GetFailure().GetMessage(), "Error code 2: No such file or directory");
  EXPECT_EQ(FieldText(missing.GetFailure(), "message"), "No such file or directory");

  EXPECT_STREQ(fileSystem_.GetStatus("").GetFailure().GetMessage(), "Empty path");
  EXPECT_STREQ(fileSystem_.Delete("").GetFailure().GetMessage(), "Empty path");
  EXPECT_STREQ(fileSystem_.OpenForReading("").GetFailure().GetMessage(), "Empty path");
  EXPECT_EQ(fileSystem_.OpenForWriting("").GetFailure().GetCode(), PatchErrors::InvalidArgument);
}

TEST_P(PatchFileSystemOn, DeletesFilesLinksAndOnlyEmptyFolders) {
  WriteWholeFile(At("readonly"), "x");
  fs::permissions(At("readonly"), fs::perms(0444));
  fs::create_directories(At("full/inner"));
  fs::create_symlink(At("full"), At("link"));
  EXPECT_TRUE(fileSystem_.Delete(At("readonly")).Succeeded());
  EXPECT_FALSE(fs::exists(At("readonly")));
  EXPECT_TRUE(fileSystem_.Delete(At("link")).Succeeded());
  EXPECT_TRUE(fs::exists(At("full/inner"))) << "the link went, not what it pointed to";

  auto refused = fileSystem_.Delete(At("full"));
  ASSERT_TRUE(refused.Failed());
  EXPECT_EQ(refused.GetFailure().GetCode(), PatchErrors::Unspecified);
  EXPECT_EQ(FieldInt(refused.GetFailure(), "errorCode"), 145);
  EXPECT_TRUE(fileSystem_.Delete(At("full/inner")).Succeeded());
  EXPECT_TRUE(fileSystem_.Delete(At("full")).Succeeded());
  EXPECT_FALSE(fs::exists(At("full")));
}

TEST_P(PatchFileSystemOn, OpeningAReadOnlyFileForWritingMakesItWritable) {
  const std::string path = At("readonly");
  WriteWholeFile(path, "kept");
  fs::permissions(path, fs::perms(0444));
  const FileHandle handle = OpenWritable(path);
  EXPECT_EQ(ModeOf(path) & 0200, 0200u);
  ASSERT_TRUE(fileSystem_.Write(handle, 4, "!", 1).Succeeded());
  fileSystem_.Close(handle);
  EXPECT_EQ(Testing::ReadWholeFile(path), "kept!");

  // Folders are not files to open.
  fs::create_directory(At("folder"));
  EXPECT_EQ(fileSystem_.OpenForReading(At("folder")).GetFailure().GetCode(),
            PatchErrors::AccessDenied);
  EXPECT_EQ(fileSystem_.OpenForWriting(At("folder")).GetFailure().GetCode(),
            PatchErrors::AccessDenied);
}

// A file of this account's elsewhere that someone gave a second name at a file the run
// writes (as anyone may who can write it and the folder), or a pipe put there: the write
// never reaches the file through that name, nor opens the pipe. A new file takes the
// name, with the file's bytes to read and build on; the other name keeps every byte.
TEST_P(PatchFileSystemOn, NoWriteReachesAFileThroughASecondName) {
  const std::string root = At("install");
  fs::create_directories(root + "/sub");
  const std::string theirs = At("private file");
  const struct {
    const char* what;
    bool pipe;         // else a second name of `theirs`
    bool keptFolders;  // reached through the run's kept folders, else by its path
  } cases[] = {
      {"a second name, by path", false, false},
      {"a second name, in a kept folder", false, true},
      {"a pipe, by path", true, false},
      {"a pipe, in a kept folder", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = root + "/sub/README.txt";
    fs::remove(path);
    WriteWholeFile(theirs, "this account's own");
    fs::permissions(theirs, fs::perms(0664));
    if (c.pipe) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
    } else {
      fs::create_hard_link(theirs, path);
    }
    PosixPatchFileSystem files(root);
    if (c.keptFolders) files.KeepFolders();
    auto opened = files.OpenForWriting(path);
    ASSERT_TRUE(opened.Succeeded()) << opened.GetFailure().GetMessage();
    char old[4] = {};
    if (!c.pipe) {
      ASSERT_TRUE(files.Read(opened.GetValue(), 0, old, 4).Succeeded());
      EXPECT_EQ(std::string(old, 4), "this");
    }
    ASSERT_TRUE(files.Write(opened.GetValue(), 0, "THAT", 4).Succeeded());
    files.Close(opened.GetValue());
    if (c.keptFolders) files.ReleaseFolders();
    EXPECT_EQ(Testing::ReadWholeFile(theirs), "this account's own");
    EXPECT_EQ(Testing::ReadWholeFile(path), c.pipe ? "THAT" : "THAT account's own");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(fs::hard_link_count(path), 1u);
    EXPECT_EQ(fs::hard_link_count(theirs), 1u);
    if (!c.pipe) {
      EXPECT_EQ(ModeOf(path), 0664u);
    }
    // Nothing else is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(root + "/sub"), fs::directory_iterator()), 1);
  }
}

TEST_P(PatchFileSystemOn, StatusCarriesTimeSizeAndTheExecutableBit) {
  const std::string path = At("program");
  WriteWholeFile(path, "12345");
  fs::permissions(path, fs::perms(0644));
  // 2020-01-01 00:00:00 UTC and 123456789 ns.
  const struct timespec times[2] = {{1577836800, 0}, {1577836800, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  auto status = fileSystem_.GetStatus(path);
  ASSERT_TRUE(status.Succeeded());
  const uint64_t expectedTime = kUnixEpochFileTime + 1577836800ull * 10000000 + 1234567;
  EXPECT_EQ(*status, (FileStatus{"", 5, expectedTime, 0, false}));
  EXPECT_EQ(FileTimeToSystemTime(status->lastWriteTime).time_since_epoch().count(),
            1577836800ll * 10000000 + 1234567);

  const FileHandle handle = OpenWritable(path);
  ASSERT_TRUE(fileSystem_.SetPermissions(handle, kPermissionExecutable).Succeeded());
  EXPECT_EQ(ModeOf(path), 0755u) << "whoever may read the program may run it";
  EXPECT_EQ(fileSystem_.GetStatus(path)->permissions, kPermissionExecutable);
  ASSERT_TRUE(fileSystem_.SetPermissions(handle, 0).Succeeded());
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(fileSystem_.GetStatus(path)->permissions, 0u);
  fileSystem_.Close(handle);

  fs::create_directory(At("folder"));
  auto folder = fileSystem_.GetStatus(At("folder"));
  ASSERT_TRUE(folder.Succeeded());
  EXPECT_TRUE(folder->isDirectory);
  EXPECT_EQ(folder->size, 0u);
  EXPECT_EQ(folder->permissions, 0u);
}

// A file given the permissions of a fresh install gets those a file made in its folder
// now gets (0666 less the umask, or as the folder's default access list has it), and the
// execute bits of whoever may read it when it runs; set-id bits go. Only this account's
// own file with one name is changed: a link, a file with a second name and another
// account's file are refused and stay as they are, unless they have that mode already.
TEST_P(PatchFileSystemOn, AFileGetsThePermissionsOfAFileMadeBesideItOnlyWhereItIsItsOwn) {
  struct ScopedUmask {
    explicit ScopedUmask(mode_t mask) : previous(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous); }
    const mode_t previous;
  } const umask(027);
  fs::create_directory(At("plain"));
  fs::create_directory(At("shared"));
  // A default access list of owner rwx, group rwx, others r-x, as a folder the group may
  // modify has.
  struct {
    posix_acl_xattr_header header;
    posix_acl_xattr_entry entries[3];
  } list{};
  list.header.a_version = POSIX_ACL_XATTR_VERSION;
  const uint16_t tags[3] = {ACL_USER_OBJ, ACL_GROUP_OBJ, ACL_OTHER};
  const uint16_t perms[3] = {7, 7, 5};
  for (int i = 0; i < 3; ++i) list.entries[i] = {tags[i], perms[i], static_cast<uint32_t>(ACL_UNDEFINED_ID)};
  const bool lists = setxattr(At("shared").c_str(), "system.posix_acl_default", &list, sizeof list, 0) == 0;
  const struct {
    const char* folder;
    uint32_t permissions;
    uint32_t mode;
  } cases[] = {{"plain", 0, 0640}, {"plain", kPermissionExecutable, 0750},
               {"shared", 0, 0664}, {"shared", kPermissionExecutable, 0775}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + (c.permissions != 0 ? ", runs" : ""));
    if (std::string(c.folder) == "shared" && !lists) continue;  // a file system without access lists
    const std::string path = At(std::string(c.folder) + "/file");
    WriteWholeFile(path, "x");
    EXPECT_EQ(ModeOf(path), c.mode & 0666) << "as a file made there";
    ASSERT_EQ(chmod(path.c_str(), 04700), 0);
    ASSERT_TRUE(fileSystem_.SetPermissionsAsNew(path, c.permissions).Succeeded());
    EXPECT_EQ(ModeOf(path), c.mode);
    fs::remove(path);
  }

  const std::string target = At("plain/target");
  WriteWholeFile(target, "x");
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  fs::create_symlink(target, At("plain/link"));
  fs::create_hard_link(target, At("plain/second-name"));
  const std::string theirs = At("plain/theirs");
  WriteWholeFile(theirs, "x");
  ASSERT_EQ(chmod(theirs.c_str(), 0600), 0);
  const bool chowned = geteuid() == 0 && chown(theirs.c_str(), 65534, 65534) == 0;
  for (const std::string name : {"link", "second-name", "theirs"}) {
    SCOPED_TRACE(name);
    if (name == "theirs" && !chowned) continue;  // only root gives a file away
    auto refused = fileSystem_.SetPermissionsAsNew(At("plain/" + name), 0);
    ASSERT_TRUE(refused.Failed());
    EXPECT_EQ(refused.GetFailure().GetCode(), PatchErrors::AccessDenied);
  }
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(ModeOf(theirs), 0600u);

  // Those that have the mode already need nothing: each counts as given it, and stays.
  for (const std::string name : {"second-name", "theirs"}) {
    SCOPED_TRACE(name + ", with the mode already");
    if (name == "theirs" && !chowned) continue;
    ASSERT_EQ(chmod(At("plain/" + name).c_str(), 0640), 0);
    EXPECT_TRUE(fileSystem_.SetPermissionsAsNew(At("plain/" + name), 0).Succeeded());
    EXPECT_EQ(ModeOf(At("plain/" + name)), 0640u);
  }
}

// The bits of a fresh install's file are worked out once for each folder a file system
// gives files such bits in (a run's), not once a file: the run's files of one folder all
// get the bits that folder gave when the run first asked, though the umask changes on the
// way; a new file system (the next run) works them out afresh.
TEST_P(PatchFileSystemOn, TheBitsOfANewFileAreWorkedOutOnceAFolder) {
  const Testing::ScopedUmask restored(022);
  fs::create_directory(At("folder"));
  for (const char* name : {"a", "b", "c"}) WriteWholeFile(At(std::string("folder/") + name), "x");
  ASSERT_TRUE(fileSystem_.SetPermissionsAsNew(At("folder/a"), 0).Succeeded());
  ::umask(077);
  ASSERT_TRUE(fileSystem_.SetPermissionsAsNew(At("folder/b"), 0).Succeeded());
  PosixPatchFileSystem nextRun;
  ASSERT_TRUE(nextRun.SetPermissionsAsNew(At("folder/c"), 0).Succeeded());
  EXPECT_EQ(ModeOf(At("folder/a")), 0644u);
  EXPECT_EQ(ModeOf(At("folder/b")), 0644u);
  EXPECT_EQ(ModeOf(At("folder/c")), 0600u);
}

TEST(FileTimeToSystemTime, CountsFromNineteenSeventyAndClampsEarlierTimes) {
  EXPECT_EQ(FileTimeToSystemTime(0).time_since_epoch().count(), 0);
  EXPECT_EQ(FileTimeToSystemTime(kUnixEpochFileTime - 1).time_since_epoch().count(), 0);
  EXPECT_EQ(FileTimeToSystemTime(kUnixEpochFileTime + 10000000),
            FileSystemTimePoint(std::chrono::seconds(1)));
}

TEST_P(PatchFileSystemOn, LinksReportOnlyTheirTargetAndListingsNeverEnterThem) {
  fs::create_directories(At("tree/sub/deeper"));
  WriteWholeFile(At("tree/top.txt"), "t");
  WriteWholeFile(At("tree/sub/mid.txt"), "mm");
  WriteWholeFile(At("tree/sub/deeper/low.txt"), "lll");
  fs::create_directories(At("elsewhere"));
  WriteWholeFile(At("elsewhere/never.txt"), "n");
  // The target is stored exactly as given.
  ASSERT_TRUE(fileSystem_.CreateSymbolicLink(At("tree/link"), *folder_ / "elsewhere/").Succeeded());

  auto link = fileSystem_.GetStatus(At("tree/link"));
  ASSERT_TRUE(link.Succeeded());
  EXPECT_EQ(*link, (FileStatus{*folder_ / "elsewhere/", 0, 0, 0, false}));

  std::vector<std::string> listed;
  auto done = fileSystem_.ListDirectory(
      At("tree/"),
      [&](PatchFileSystem::DirectoryEntry& entry) -> MaybeType<Failure, void> {
        listed.push_back(entry.path);
        if (entry.path == "sub/mid.txt") {
          EXPECT_EQ(entry.status.size, 2u);
        }
        if (entry.path == "link") {
          EXPECT_FALSE(entry.status.symlinkTarget.empty());
        }
        return Ok();
      },
      true);
  ASSERT_TRUE(done.Succeeded()) << done.GetFailure().GetMessage();
  std::vector<std::string> sorted = listed;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"link", "sub", "sub/deeper", "sub/deeper/low.txt",
                                              "sub/mid.txt", "top.txt"}));
  // The folder's own entries come first, then each subfolder in full.
  const auto firstNested = std::find_if(listed.begin(), listed.end(), [](const std::string& p) {
    return p.find('/') != std::string::npos;
  });
  EXPECT_EQ(firstNested - listed.begin(), 3);

  // Without recursion only the folder's own entries; a failing callback ends the listing.
  int calls = 0;
  auto stopped = fileSystem_.ListDirectory(
      At("tree"),
      [&](PatchFileSystem::DirectoryEntry&) -> MaybeType<Failure, void> {
        ++calls;
        return Failure(7, "enough");
      },
      false);
  EXPECT_EQ(calls, 1);
  EXPECT_STREQ(stopped.GetFailure().GetMessage(), "enough");

  auto missing = fileSystem_.ListDirectory(
      At("nothing"), [](PatchFileSystem::DirectoryEntry&) { return Ok(); }, true);
  ASSERT_TRUE(missing.Failed());
  EXPECT_EQ(missing.GetFailure().GetCode(), PatchErrors::FileNotFound);
  EXPECT_EQ(std::string(missing.GetFailure().GetMessage()),
            "Error listing files in directory " + At("nothing") +
                ": Error code 2: No such file or directory");

  EXPECT_STREQ(fileSystem_.CreateSymbolicLink("", "x").GetFailure().GetMessage(),
               "Empty link path");
  EXPECT_STREQ(fileSystem_.CreateSymbolicLink(At("l2"), "").GetFailure().GetMessage(),
               "Empty link target");
  auto taken = fileSystem_.CreateSymbolicLink(At("tree/link"), "x");
  EXPECT_EQ(FieldInt(taken.GetFailure(), "errorCode"), 183);
}

TEST_P(PatchFileSystemOn, ListingHelpersCollectEntriesOrPathsAndStopWhenCancelled) {
  fs::create_directories(At("tree/sub"));
  WriteWholeFile(At("tree/top.txt"), "t");
  WriteWholeFile(At("tree/sub/low.txt"), "ll");
  const auto sorted = [](std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  using Paths = std::vector<std::string>;
  struct Case {
    bool includeDirectories;
    bool recursive;
    Paths expected;
  };
  const Case cases[] = {
      {false, false, {"top.txt"}},
      {true, false, {"sub", "top.txt"}},
      {false, true, {"sub/low.txt", "top.txt"}},
      {true, true, {"sub", "sub/low.txt", "top.txt"}},
  };
  for (const Case& c : cases) {
    auto paths = fileSystem_.ListDirectoryPaths(At("tree"), c.includeDirectories, c.recursive, nullptr);
    ASSERT_TRUE(paths.Succeeded()) << paths.GetFailure().GetMessage();
    EXPECT_EQ(sorted(*paths), c.expected) << c.includeDirectories << c.recursive;
  }

  CancellationToken token;
  auto entries = fileSystem_.ListDirectoryEntries(At("tree"), false, true, &token);
  ASSERT_TRUE(entries.Succeeded());
  ASSERT_EQ(entries->size(), 2u);
  for (const auto& entry : *entries) {
    EXPECT_EQ(entry.status.size, entry.path == "top.txt" ? 1u : 2u) << entry.path;
  }

  token.Cancel();
  auto cancelled = fileSystem_.ListDirectoryPaths(At("tree"), true, true, &token);
  ASSERT_TRUE(cancelled.Failed());
  EXPECT_EQ(cancelled.GetFailure().GetCode(), PatchErrors::Cancelled);
  EXPECT_STREQ(cancelled.GetFailure().GetMessage(), "Cancelled");

  // The listing's own failure comes back as it is.
  auto missing = fileSystem_.ListDirectoryEntries(At("nothing"), true, true, nullptr);
  ASSERT_TRUE(missing.Failed());
  EXPECT_EQ(missing.GetFailure().GetCode(), PatchErrors::FileNotFound);
}

TEST_P(PatchFileSystemOn, CreatesFoldersButNotOverOrBelowAFile) {
  EXPECT_TRUE(fileSystem_.CreateDirectories(At("a/b/c/")).Succeeded());
  EXPECT_TRUE(fs::is_directory(At("a/b/c")));
  EXPECT_TRUE(fileSystem_.CreateDirectories(At("a/b")).Succeeded());

  WriteWholeFile(At("file"), "x");
  auto over = fileSystem_.CreateDirectories(At("file"));
  ASSERT_TRUE(over.Failed());
  EXPECT_EQ(over.GetFailure().GetCode(), PatchErrors::Unspecified);
  EXPECT_EQ(std::string(over.GetFailure().GetMessage()), "Path " + At("file") + " is a file");

  auto below = fileSystem_.CreateDirectories(At("file/sub"));
  ASSERT_TRUE(below.Failed());
  EXPECT_EQ(below.GetFailure().GetCode(), PatchErrors::FileNotFound);
  EXPECT_EQ(FieldInt(below.GetFailure(), "errorCode"), 3);
}

TEST_P(PatchFileSystemOn, TemporaryFilesArePrivateAndNamedTmp) {
  auto made = fileSystem_.CreateTemporaryFile(At("new/folder/"));
  ASSERT_TRUE(made.Succeeded()) << made.GetFailure().GetMessage();
  EXPECT_EQ(made->path.rfind(At("new/folder/tmp"), 0), 0u) << made->path;
  EXPECT_EQ(made->path.size(), At("new/folder/tmp").size() + 6);
  EXPECT_EQ(ModeOf(made->path), 0600u);
  ASSERT_TRUE(fileSystem_.Write(made->handle, 0, "abc", 3).Succeeded());
  fileSystem_.Close(made->handle);
  EXPECT_EQ(Testing::ReadWholeFile(made->path), "abc");

  auto second = fileSystem_.CreateTemporaryFile(At("new/folder"));
  ASSERT_TRUE(second.Succeeded());
  EXPECT_NE(second->path, made->path);
  fileSystem_.Close(second->handle);

  WriteWholeFile(At("plain"), "x");
  auto blocked = fileSystem_.CreateTemporaryFile(At("plain"));
  ASSERT_TRUE(blocked.Failed());
  EXPECT_EQ(std::string(blocked.GetFailure().GetMessage()),
            "Error creating directory for temporary file: Path " + At("plain") + " is a file");
}

TEST(PosixPatchFileSystem, TemporaryFilesGoToTheTemporaryFolderWhenNoneIsNamed) {
  PosixPatchFileSystem fileSystem;
  auto made = fileSystem.CreateTemporaryFile("");
  ASSERT_TRUE(made.Succeeded()) << made.GetFailure().GetMessage();
  std::string temp = fs::temp_directory_path().string();
  EXPECT_EQ(made->path.rfind(temp + "/tmp", 0), 0u) << made->path;
  fileSystem.Close(made->handle);
  EXPECT_TRUE(fileSystem.Delete(made->path).Succeeded());
}

TEST_P(PatchFileSystemOn, ReadsWholeFilesUpToTwoGiB) {
  WriteWholeFile(At("small"), std::string("a\0b\r\n", 5));
  auto small = Paths::ReadWholeFile(fileSystem_, At("small"));
  ASSERT_TRUE(small.Succeeded());
  EXPECT_EQ(small.GetValue(), std::string("a\0b\r\n", 5));

  WriteWholeFile(At("large"), "");
  fs::resize_file(At("large"), uint64_t{1} << 31);  // sparse
  auto large = Paths::ReadWholeFile(fileSystem_, At("large"));
  ASSERT_TRUE(large.Failed());
  EXPECT_STREQ(large.GetFailure().GetMessage(), "File too large at 2147483648 bytes");

  auto missing = Paths::ReadWholeFile(fileSystem_, At("missing"));
  EXPECT_STREQ(missing.GetFailure().GetMessage(),
               "Error opening file: Error code 2: No such file or directory");
}

// Waits (up to 30 s) until `child` runs `program`, looking at what the process runs
// rather than opening the file: while anyone holds it open for writing, the program
// cannot start (exec fails "text file busy").
bool AwaitRunning(const Testing::ChildProcess& child, const std::string& program) {
  const std::string exe = "/proc/" + std::to_string(child.ProcessId()) + "/exe";
  for (int i = 0; i < 3000; ++i) {
    std::error_code error;
    if (child.ProcessId() > 0 && fs::read_symlink(exe, error) == fs::path(program)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A program started from the folder: writing it fails busy and names the process.
TEST(PosixPatchFileSystem, WritingARunningProgramFailsLockedAndNamesItsProcess) {
  TestFolder folder(fs::temp_directory_path().string());
  ASSERT_TRUE(folder.Ok());
  const std::string program = folder / "sleeper";
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms(0755));
  Testing::ChildProcess child;
  ASSERT_EQ(child.Start({program, "30"}), 0);

  ASSERT_TRUE(AwaitRunning(child, program));

  PosixPatchFileSystem fileSystem;
  MaybeType<Failure, FileHandle> opened = fileSystem.OpenForWriting(program);
  if (opened.Succeeded()) fileSystem.Close(opened.GetValue());
  child.Stop();
  ASSERT_TRUE(opened.Failed());
  const Failure& failure = opened.GetFailure();
  EXPECT_EQ(failure.GetCode(), PatchErrors::FileLocked);
  const std::string message = failure.GetMessage();
  EXPECT_EQ(message.rfind("File is locked by process sleeper with PID ", 0), 0u) << message;
  EXPECT_NE(message.find(" secs ago: Error code 32: Text file busy"), std::string::npos) << message;
  EXPECT_EQ(FieldText(failure, "process"), "sleeper");
  EXPECT_GT(failure.GetFields().at("pid").AsUInt(), 0u);
  const double started = failure.GetFields().at("started").AsDouble();
  EXPECT_GE(started, 0.0);
  EXPECT_LT(started, 60.0);
  EXPECT_EQ(FieldInt(failure, "errorCode"), 32);
}

TEST(PosixPatchFileSystem, RenamesOverARunningProgramAndNeverThroughALink) {
  TestFolder folder(fs::temp_directory_path().string());
  ASSERT_TRUE(folder.Ok());
  const std::string root = folder / "install";
  fs::create_directories(root + "/sub");
  PosixPatchFileSystem fileSystem(root);
  const std::string program = root + "/sleeper";
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms(0755));
  Testing::ChildProcess child;
  ASSERT_EQ(child.Start({program, "30"}), 0);
  ASSERT_TRUE(AwaitRunning(child, program));

  // The new bytes, written and flushed beside it, take its name; the program runs on.
  const FileHandle handle = fileSystem.OpenForWriting(program + ".new").GetValue();
  ASSERT_TRUE(fileSystem.Write(handle, 0, "new", 3).Succeeded());
  ASSERT_TRUE(fileSystem.Sync(handle).Succeeded());
  fileSystem.Close(handle);
  auto renamed = fileSystem.Rename(program + ".new", program);
  ASSERT_TRUE(renamed.Succeeded()) << renamed.GetFailure().GetMessage();
  EXPECT_EQ(Testing::ReadWholeFile(program), "new");
  EXPECT_FALSE(fs::exists(program + ".new"));
  child.Poll();
  EXPECT_FALSE(child.Exited());
  child.Stop();

  // A link where a folder of either path should be is refused, and nothing moves.
  fs::create_directories(folder / "elsewhere");
  WriteWholeFile(folder / "elsewhere/x", "outside");
  WriteWholeFile(root + "/sub/file", "inside");
  fs::create_directory_symlink(folder / "elsewhere", root + "/linked");
  for (const auto& [from, to] : {std::pair<std::string, std::string>{root + "/linked/x", root + "/y"},
                                 {root + "/sub/file", root + "/linked/z"}}) {
    auto refused = fileSystem.Rename(from, to);
    ASSERT_TRUE(refused.Failed()) << from << " -> " << to;
    EXPECT_EQ(refused.GetFailure().GetCode(), PatchErrors::AccessDenied);
  }
  EXPECT_EQ(Testing::ReadWholeFile(folder / "elsewhere/x"), "outside");
  EXPECT_EQ(Testing::ReadWholeFile(root + "/sub/file"), "inside");
  EXPECT_FALSE(fs::exists(folder / "elsewhere/z"));
}

// For code that takes only paths, a folder held open is reached by the path of its
// descriptor: what is made there lands in that folder after it has been moved away and a
// link has taken its name, never behind the link.
TEST(FileTree, APathThroughAnOpenFolderLeadsToItWhereverItHasGone) {
  TestFolder folder(fs::temp_directory_path().string());
  ASSERT_TRUE(folder.Ok());
  fs::create_directories(folder / "held");
  fs::create_directories(folder / "outside");
  Platform::OpenedFolder held = Platform::OpenTrustedFolder(folder / "held");
  ASSERT_EQ(held.error, 0u);
  fs::rename(folder / "held", folder / "moved");
  fs::create_directory_symlink(folder / "outside", folder / "held");

  WriteWholeFile(Platform::PathOfOpenFolder(held.folder.Get()) + "/file", "made");
  held.folder = Platform::OwnedFolder();
  EXPECT_EQ(Testing::ReadWholeFile(folder / "moved/file"), "made");
  EXPECT_TRUE(fs::is_empty(folder / "outside"));
}

// Where a file of the program's own is expected, only a file or a link loses its name
// there, a link never what it leads to; whatever else stands there is left as it is.
TEST(FileTree, AFileIsRemovedFromAnOpenFolderOnlyWhereAFileOrALinkStands) {
  TestFolder folder(fs::temp_directory_path().string());
  ASSERT_TRUE(folder.Ok());
  fs::create_directories(folder / "held");
  fs::create_directories(folder / "outside/inner");
  WriteWholeFile(folder / "outside/file", "someone's");
  const Platform::OpenedFolder opened = Platform::OpenTrustedFolder(folder / "held");
  ASSERT_EQ(opened.error, 0u);
  const struct {
    int descriptor;
  } held{opened.folder.Get()};
  const struct {
    const char* name;
    std::function<void(const std::string&)> plant;
    uint32_t error;
  } cases[] = {
      {"file", [](const std::string& at) { WriteWholeFile(at, "own"); }, 0},
      {"link to a file", [&](const std::string& at) { fs::create_symlink(folder / "outside/file", at); }, 0},
      {"link to a folder", [&](const std::string& at) { fs::create_directory_symlink(folder / "outside", at); }, 0},
      {"empty folder", [](const std::string& at) { fs::create_directory(at); }, 5},
      {"folder", [](const std::string& at) { fs::create_directories(at + "/inner"); }, 5},
      {"pipe", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, 5},
      {"missing", nullptr, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string at = folder / (std::string("held/") + c.name);
    if (c.plant) c.plant(at);
    EXPECT_EQ(Platform::RemoveFileIn(held.descriptor, c.name), c.error);
    EXPECT_EQ(fs::exists(fs::symlink_status(at)), c.error == 5);
  }
  for (const char* name : {"", ".", "..", "outside/file"}) {
    EXPECT_EQ(Platform::RemoveFileIn(held.descriptor, name), 87u) << name;
  }
  EXPECT_EQ(Testing::ReadWholeFile(folder / "outside/file"), "someone's");
  EXPECT_TRUE(fs::is_directory(folder / "outside/inner"));
}

// A root held open is the folder held at its own path too: once it has been moved away
// and another folder, or a link, stands at its path, its status, identity and listing, a
// temporary file made in it and a file written below it are all the held folder's.
// Another account's file that this one may not write where it lies (root's 0644 file in
// a group's install, as a member meets it) is written through a copy that takes its name,
// with its bytes and the mode a file made in that folder now gets, where the other
// accounts who may write the folders on its way could have replaced it themselves. Where
// they could not (it lies in this account's private folder within the group's, which they
// may not enter) it stays as it is, and the open fails.
TEST(PosixPatchFileSystem, AnotherAccountsFileIsReplacedWithANewFilesModeOnlyWhereTheOthersCouldHave) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "acting as a member of a group needs root";
  const std::optional<gid_t> group = Testing::SharedGroup();
  if (!group) GTEST_SKIP() << "this machine has no group \"users\"";
  Testing::ScratchFolder scratch;
  ASSERT_TRUE(Testing::OpenToEveryAccount(scratch.Path().string()));
  const std::string install = scratch / "install";
  const struct {
    const char* what;
    const char* path;  // below the install
    bool keptFolders;  // reached through the run's kept folders, else by its path
    bool replaced;
  } cases[] = {
      {"in the group's folder, by path", "data/level.bin", false, true},
      {"in the group's folder, in a kept folder", "data/level.bin", true, true},
      {"in this account's private folder, by path", "private/level.bin", false, false},
      {"in this account's private folder, in a kept folder", "private/level.bin", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(install);
    for (const auto& [folder, owner, mode] : {std::tuple<std::string, uid_t, mode_t>{install, 0, 02775},
                                              {install + "/data", 0, 02775},
                                              {install + "/private", Testing::kStrangerId, 0700}}) {
      fs::create_directory(folder);
      ASSERT_EQ(::chown(folder.c_str(), owner, *group), 0);
      ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    }
    // Another account's, as the run before left it.
    const std::string path = install + "/" + c.path;
    WriteWholeFile(path, "release one");
    ASSERT_EQ(::chown(path.c_str(), Testing::kSecondStrangerId, *group), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

    const int written = Testing::RunAsAccount(Testing::kStrangerId, *group, [&] {
      ::umask(002);
      PosixPatchFileSystem files(install);
      if (c.keptFolders) files.KeepFolders();
      auto opened = files.OpenForWriting(path);
      if (opened.Failed()) return opened.GetFailure().GetCode() == PatchErrors::AccessDenied ? 2 : 3;
      char old[7] = {};
      const bool done = files.Read(opened.GetValue(), 0, old, 7).Succeeded() &&
                        std::string(old, 7) == "release" && files.Write(opened.GetValue(), 0, "RELEASE", 7).Succeeded();
      files.Close(opened.GetValue());
      return done ? 0 : 4;
    });
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    if (c.replaced) {
      EXPECT_EQ(written, 0);
      EXPECT_EQ(Testing::ReadWholeFile(path), "RELEASE one");
      EXPECT_EQ(info.st_uid, Testing::kStrangerId);
      EXPECT_EQ(info.st_mode & 07777, 0664u) << "the mode a file made there gets";
    } else {
      EXPECT_EQ(written, 2);
      EXPECT_EQ(Testing::ReadWholeFile(path), "release one");
      EXPECT_EQ(info.st_uid, Testing::kSecondStrangerId);
    }
    // Nothing else is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path).parent_path()), fs::directory_iterator()), 1);
  }
}

// The replacement of another account's file goes into the install folder the run holds,
// never into one a member put at its name since: with the install held and then moved
// away, and a folder of the member's made at its name with a file at the same path, the
// held folder's file is written and the member's stays as it was.
TEST(PosixPatchFileSystem, AnotherAccountsFileIsReplacedInTheHeldInstallThoughAnotherStandsAtItsName) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "acting as a member of a group needs root";
  const std::optional<gid_t> group = Testing::SharedGroup();
  if (!group) GTEST_SKIP() << "this machine has no group \"users\"";
  Testing::ScratchFolder scratch;
  ASSERT_TRUE(Testing::OpenToEveryAccount(scratch.Path().string()));
  const std::string games = scratch / "games";
  const std::string install = games + "/install";
  for (const std::string& folder : {games, install, install + "/data"}) {
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), 0, *group), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 02775), 0);
  }
  const std::string path = install + "/data/level.bin";
  WriteWholeFile(path, "release one");
  ASSERT_EQ(::chown(path.c_str(), Testing::kSecondStrangerId, *group), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

  const int written = Testing::RunAsAccount(Testing::kStrangerId, *group, [&] {
    ::umask(002);
    PosixPatchFileSystem files(games);
    files.KeepFolders();
    if (files.JudgeWrites({}).Failed() || files.HoldFolder(install).Failed()) return 1;
    std::error_code error;
    fs::rename(install, games + "/moved", error);
    fs::create_directories(install + "/data", error);
    if (error) return 2;
    WriteWholeFile(path, "release one");
    auto opened = files.OpenForWriting(path);
    if (opened.Failed()) return 3;
    const bool done = files.Write(opened.GetValue(), 0, "RELEASE", 7).Succeeded();
    files.Close(opened.GetValue());
    return done ? 0 : 4;
  });
  EXPECT_EQ(written, 0);
  EXPECT_EQ(Testing::ReadWholeFile(games + "/moved/data/level.bin"), "RELEASE one");
  EXPECT_EQ(Testing::ReadWholeFile(path), "release one") << "written into the folder put at the install's name";
}

TEST(PosixPatchFileSystem, AHeldRootIsTheFolderHeldAtItsOwnPathToo) {
  TestFolder folder(fs::temp_directory_path().string());
  ASSERT_TRUE(folder.Ok());
  const std::string root = folder / "install";
  const std::string moved = folder / "moved";
  fs::create_directories(folder / "outside");
  WriteWholeFile(folder / "outside/theirs", "theirs");
  const struct {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"another folder", [&] { fs::create_directories(root + "/theirs"); }},
      {"a link", [&] { fs::create_directory_symlink(folder / "outside", root); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(root + "/sub");
    WriteWholeFile(root + "/sub/file", "the install's");
    Platform::HeldFolderOrError held = Platform::HoldTrustedFolder(root);
    ASSERT_EQ(held.error, 0u);
    PosixPatchFileSystem fileSystem(std::move(held.held));
    fs::rename(root, moved);
    c.plant();

    auto status = fileSystem.GetStatus(root);
    ASSERT_TRUE(status.Succeeded()) << status.GetFailure().GetMessage();
    EXPECT_TRUE(status->isDirectory);
    EXPECT_TRUE(status->symlinkTarget.empty());
    auto identity = fileSystem.GetIdentity(root);
    ASSERT_TRUE(identity.Succeeded()) << identity.GetFailure().GetMessage();
    Platform::FileIdentity movedIdentity;
    ASSERT_EQ(Platform::GetResolvedIdentity(moved, movedIdentity), 0u);
    EXPECT_TRUE(identity->IsSameFile(movedIdentity));
    auto listed = fileSystem.ListDirectoryPaths(root, true, true, nullptr);
    ASSERT_TRUE(listed.Succeeded()) << listed.GetFailure().GetMessage();
    std::vector<std::string> paths = listed.TakeValue();
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"sub", "sub/file"}));
    auto temporary = fileSystem.CreateTemporaryFile(root);
    ASSERT_TRUE(temporary.Succeeded()) << temporary.GetFailure().GetMessage();
    fileSystem.Close(temporary->handle);
    EXPECT_TRUE(fs::exists(moved + "/" + fs::path(temporary->path).filename().string()));

    EXPECT_EQ(Testing::ReadWholeFile(folder / "outside/theirs"), "theirs");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / "outside"), fs::directory_iterator()), 1);
    if (fs::is_symlink(root)) {
      fs::remove(root);
    } else {
      fs::remove_all(root);
    }
    fs::remove_all(moved);
  }
}

// A removal judged by the rule leaves what it cannot look at (here a link on the way, which
// no removal goes through) where it stands, and fails with the error a disk that fails
// answers (an xfs shut down, as it shuts itself down on an error it cannot mend) rather
// than taking that for what stays.
TEST(PosixPatchFileSystem, ARemovalOnAFailingDiskFailsWithTheErrorItMet) {
  TestFolder folder(fs::temp_directory_path().string());
  ASSERT_TRUE(folder.Ok());
  Testing::PrivateMounts mounts;
  if (!mounts.Refusal().empty()) GTEST_SKIP() << mounts.Refusal();
  const std::string disk = folder / "disk";
  fs::create_directories(disk);
  Testing::LoopFileSystem xfs(mounts, folder / "xfs.img", disk, 320, Testing::LoopFileSystem::Type::kXfs);
  if (!xfs.Refusal().empty()) GTEST_SKIP() << xfs.Refusal();
  const std::string install = disk + "/install";
  fs::create_directories(install + "/data");
  fs::create_directories(disk + "/elsewhere");
  WriteWholeFile(install + "/data/old.bin", "old");
  WriteWholeFile(disk + "/elsewhere/old.bin", "elsewhere");
  fs::create_directory_symlink(disk + "/elsewhere", install + "/linked");
  PosixPatchFileSystem files(install);
  files.KeepFolders();
  ASSERT_TRUE(files.HoldFolder(install).Succeeded());
  const struct {
    const char* what;
    std::string path;
    bool fails;  // the disk fails first
  } cases[] = {
      {"a link on the way", install + "/linked/old.bin", false},
      {"a disk that fails", install + "/data/old.bin", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fails) {
      ASSERT_EQ(Testing::RunProgram({"xfs_io", "-x", "-c", "shutdown", disk}, 60000), 0);
      struct stat info {};
      ASSERT_NE(::stat((install + "/data").c_str(), &info), 0);
      ASSERT_EQ(errno, EIO) << "the disk does not fail";
    }
    const MaybeType<Failure, bool> removed = files.RemoveWhereOthersCould(install, c.path, {});
    if (c.fails) {
      ASSERT_TRUE(removed.Failed()) << "the failing disk was taken for a file that stays";
      EXPECT_EQ(removed.GetFailure().GetCode(), PatchErrors::CorruptData);
      EXPECT_NE(std::string(removed.GetFailure().GetMessage()).find(c.path), std::string::npos)
          << removed.GetFailure().GetMessage();
    } else {
      ASSERT_TRUE(removed.Succeeded()) << removed.GetFailure().GetMessage();
      EXPECT_FALSE(removed.GetValue());
      EXPECT_EQ(Testing::ReadWholeFile(disk + "/elsewhere/old.bin"), "elsewhere");
    }
  }
  files.ReleaseFolders();
}

// A full disk met where a file is to be made is told from one short of bytes by the file
// system's own figures: where it has no free inodes, the failure names the folder the file
// was to be made in and the inodes the file system holds; where it is short of bytes
// only, it names none (the file is made, and its writing fails).
TEST(PosixPatchFileSystem, AFullDiskThatCanMakeNoMoreFilesIsToldFromOneShortOfBytes) {
  TestFolder folder(fs::temp_directory_path().string());
  ASSERT_TRUE(folder.Ok());
  Testing::PrivateMounts mounts;
  if (!mounts.Refusal().empty()) GTEST_SKIP() << mounts.Refusal();
  const struct {
    const char* what;
    const char* options;
    bool inodes;  // no free inodes, else no free bytes
  } cases[] = {
      {"no free inodes", "size=16m,nr_inodes=16", true},
      {"no free bytes", "size=64k", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string disk = folder / (std::string("disk-") + (c.inodes ? "inodes" : "bytes"));
    fs::create_directories(disk);
    ASSERT_TRUE(mounts.MemoryFileSystem(disk, c.options)) << mounts.Refusal();
    const std::string install = disk + "/install";
    fs::create_directories(install + "/data");
    // Filled: files made until no more can be, or one file written until the disk is full.
    if (c.inodes) {
      for (int i = 0;; ++i) {
        const int made = ::open((disk + "/filler" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (made < 0) {
          ASSERT_EQ(errno, ENOSPC);
          break;
        }
        ::close(made);
      }
    } else {
      const int filler = ::open((disk + "/filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(filler, 0);
      const std::string block(4096, 'x');
      while (::write(filler, block.data(), block.size()) > 0) {
      }
      ::close(filler);
    }
    struct statvfs figures {};
    ASSERT_EQ(::statvfs(disk.c_str(), &figures), 0);
    ASSERT_EQ(c.inodes ? figures.f_ffree : figures.f_bavail, 0u) << "the file system is not full";
    ASSERT_NE(c.inodes ? figures.f_bavail : figures.f_ffree, 0u) << "the file system lacks both";

    PosixPatchFileSystem files(install);
    MaybeType<Failure, FileHandle> opened = files.OpenForWriting(install + "/data/new.bin");
    Failure failure;
    if (opened.Succeeded()) {
      const std::string bytes(64 * 1024, 'n');
      MaybeType<Failure, void> written = files.Write(opened.GetValue(), 0, bytes.data(), bytes.size());
      files.Close(opened.GetValue());
      ASSERT_TRUE(written.Failed()) << "the full disk took the bytes";
      failure = written.TakeFailure();
    } else {
      failure = opened.TakeFailure();
    }
    EXPECT_EQ(failure.GetCode(), PatchErrors::NoDiskSpace) << failure.GetMessage();
    EXPECT_EQ(NoFreeInodesFolderOf(failure), c.inodes ? install + "/data" : std::string()) << failure.GetMessage();
    EXPECT_EQ(FieldText(failure, kInodeCountField), c.inodes ? std::to_string(figures.f_files) : "<none>");
  }
}

}  // namespace
}  // namespace Vell
