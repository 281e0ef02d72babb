#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/PosixPatchFileSystem.h"
#include "patching/formats/InstallPaths.h"
#include "patching/progress/PatchErrors.h"
#include "tests/base/PatchFileSystemTestSupport.h"

namespace Vell {
namespace {

namespace fs = std::filesystem;
using Testing::WriteWholeFile;
using Testing::TestFolder;

TEST(InstallPaths, RefusesComponentsThatCouldLeaveTheInstall) {
  struct Case {
    std::string path;
    const char* reason;  // null: accepted
  };
  const Case cases[] = {
      {"game/data/file.pak", nullptr},
      {"file", nullptr},
      {".hidden/..dots../x.", nullptr},
      {"", "empty"},
      {"/etc/passwd", "absolute"},
      {"\\server\\share", "absolute"},
      {"C:/Windows", "absolute"},
      {"C:file", "absolute"},
      {"a/C:/b", "colon"},
      {"a/b:c", "colon"},
      {"a\\..\\..\\b", "backslash"},
      {std::string("a/b\0/c", 6), "NUL byte"},
      {"a//b", "empty component"},
      {"a/b/", "empty component"},
      {"../outside", "dot component"},
      {"a/../../outside", "dot component"},
      {"a/./b", "dot component"},
      {".", "dot component"},
  };
  for (const Case& c : cases) {
    auto checked = CheckInstallRelativePath(c.path);
    if (c.reason == nullptr) {
      EXPECT_TRUE(checked.Succeeded()) << c.path << ": " << checked.GetFailure().GetMessage();
      continue;
    }
    ASSERT_TRUE(checked.Failed()) << c.path;
    EXPECT_EQ(checked.GetFailure().GetCode(), PatchErrors::InvalidArgument);
    EXPECT_EQ(checked.GetFailure().GetFields().at("reason").text, c.reason) << c.path;
  }
  auto joined = JoinInstallPath("/games/vell/", "bin/game");
  ASSERT_TRUE(joined.Succeeded());
  EXPECT_EQ(joined.GetValue(), "/games/vell/bin/game");
  auto refused = JoinInstallPath("/games/vell", "../../etc/cron.d/x");
  ASSERT_TRUE(refused.Failed());
  EXPECT_STREQ(refused.GetFailure().GetMessage(),
               "Unsafe install path ../../etc/cron.d/x: dot component");
}

// An install whose folders a hostile user could have replaced with links to elsewhere.
class InstallRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.Ok());
    fs::create_directories(install_ + "/data");
    fs::create_directories(outside_);
    WriteWholeFile(outside_ + "/victim", "precious");
    fs::create_directory_symlink(outside_, install_ + "/planted");
    fs::create_symlink(outside_ + "/victim", install_ + "/data/file-link");
  }

  void ExpectRefused(const MaybeType<Failure, void>& result, const std::string& what) {
    ASSERT_TRUE(result.Failed()) << what;
    EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::AccessDenied)
        << what << ": " << result.GetFailure().GetMessage();
  }
  template <typename T>
  void ExpectRefused(const MaybeType<Failure, T>& result, const std::string& what) {
    ASSERT_TRUE(result.Failed()) << what;
    EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::AccessDenied)
        << what << ": " << result.GetFailure().GetMessage();
  }

  TestFolder folder_{fs::temp_directory_path().string()};
  const std::string install_ = folder_ / "install";
  const std::string outside_ = folder_ / "outside";
  PosixPatchFileSystem fileSystem_{install_ + "/"};
};

TEST_F(InstallRoot, LinksOnTheWayOrAtTheEndAreRefusedAsAccessDenied) {
  const auto noop = [](PatchFileSystem::DirectoryEntry&) { return Ok(); };
  const std::string planted = install_ + "/planted";  // a folder link
  const std::string fileLink = install_ + "/data/file-link";
  PatchFileSystem& files = fileSystem_;
  ExpectRefused(files.OpenForWriting(planted + "/victim"), "write through a folder link");
  ExpectRefused(files.OpenForWriting(planted + "/new"), "create through a folder link");
  ExpectRefused(files.OpenForReading(planted + "/victim"), "read through a folder link");
  ExpectRefused(files.OpenForWriting(fileLink), "write a file link");
  ExpectRefused(files.OpenForReading(fileLink), "read a file link");
  ExpectRefused(files.Delete(planted + "/victim"), "delete through a folder link");
  ExpectRefused(files.GetStatus(planted + "/victim"), "status through a folder link");
  ExpectRefused(files.CreateDirectories(planted + "/sub"), "folders through a link");
  ExpectRefused(files.CreateSymbolicLink(planted + "/l", "x"), "link through a link");
  ExpectRefused(files.CreateTemporaryFile(planted), "temporary file in a link");
  ExpectRefused(files.ListDirectory(planted, noop, false), "list a link");
  ExpectRefused(files.OpenForWriting(install_ + "/data/../../outside/victim"), "climb out");
  ExpectRefused(files.GetStatus(install_ + "/../outside/victim"), "spelled to climb out");

  EXPECT_EQ(Testing::ReadWholeFile(outside_ + "/victim"), "precious");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);

  // Status and delete act on the links themselves.
  auto link = fileSystem_.GetStatus(install_ + "/planted");
  ASSERT_TRUE(link.Succeeded());
  EXPECT_EQ(link->symlinkTarget, outside_);
  EXPECT_TRUE(fileSystem_.Delete(install_ + "/data/file-link").Succeeded());
  EXPECT_TRUE(fileSystem_.Delete(install_ + "/planted").Succeeded());
  EXPECT_EQ(Testing::ReadWholeFile(outside_ + "/victim"), "precious");

  // Once the link is gone the path works as a folder of the install.
  EXPECT_TRUE(fileSystem_.CreateDirectories(install_ + "/planted/sub").Succeeded());
  auto handle = fileSystem_.OpenForWriting(install_ + "/planted/sub/file");
  ASSERT_TRUE(handle.Succeeded()) << handle.GetFailure().GetMessage();
  fileSystem_.Close(handle.GetValue());
  EXPECT_TRUE(fs::is_regular_file(install_ + "/planted/sub/file"));
}

TEST_F(InstallRoot, ARefusedLinkCarriesTheAccessFields) {
  auto opened = fileSystem_.OpenForWriting(install_ + "/data/file-link");
  ASSERT_TRUE(opened.Failed());
  const Failure& failure = opened.GetFailure();
  EXPECT_STREQ(failure.GetMessage(), "Error code 5: Permission denied");
  const auto& fields = failure.GetFields();
  EXPECT_EQ(fields.at("path").text, install_ + "/data/file-link");
  EXPECT_EQ(fields.at("userSid").text, std::to_string(geteuid()));
  EXPECT_EQ(fields.at("userElevation").text, geteuid() == 0 ? "full" : "default");
  EXPECT_EQ(fields.at("userAdmin").AsBool(), geteuid() == 0);
  EXPECT_EQ(fields.at("sddl").text, "O:" + std::to_string(geteuid()) + "G:" +
                                        std::to_string(getegid()) + "M:lrwxrwxrwx");
  EXPECT_FALSE(fields.contains("userIntegrityLevel"));
}

TEST(PosixPatchFileSystem, WithoutARootOnlyWritesRefuseALinkAtTheEnd) {
  TestFolder folder(fs::temp_directory_path().string());
  ASSERT_TRUE(folder.Ok());
  WriteWholeFile(folder / "target", "data");
  fs::create_symlink(folder / "target", folder / "link");
  fs::create_directory(folder / "dir");
  fs::create_directory_symlink(folder / "dir", folder / "dirlink");
  PosixPatchFileSystem fileSystem;
  EXPECT_EQ(fileSystem.OpenForWriting(folder / "link").GetFailure().GetCode(),
            PatchErrors::AccessDenied);
  // Reading follows the link, and so does the size it reads.
  auto read = Paths::ReadWholeFile(fileSystem, folder / "link");
  ASSERT_TRUE(read.Succeeded()) << read.GetFailure().GetMessage();
  EXPECT_EQ(read.GetValue(), "data");
  auto created = fileSystem.OpenForWriting(folder / "dirlink/inside");
  ASSERT_TRUE(created.Succeeded()) << created.GetFailure().GetMessage();
  fileSystem.Close(created.GetValue());
  EXPECT_TRUE(fs::exists(folder / "dir/inside"));
}

}  // namespace
}  // namespace Vell
