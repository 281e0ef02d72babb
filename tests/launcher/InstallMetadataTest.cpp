// The self-update metadata files: their byte format, what reading makes of files written
// by either line-end convention, and the release a recorded manifest URL names.
#include "launcher/InstallMetadata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/base/ScratchFolder.h"
#include "tests/support/OtherAccount.h"

namespace Vell {
namespace {

namespace fs = std::filesystem;
using Testing::ReadWholeFile;
using Testing::WriteWholeFile;

TEST(InstallMetadata, FilesEndTheirLinesWithCrLfAndReadEitherEnd) {
  Testing::ScratchFolder folder;
  const InstallMetadataFile ok(folder / "N.ok");
  ASSERT_TRUE(WriteInstallMetadataUrl(ok, "http://h/r/0123456789ABCDEF.manifest", {"a", ""}).Succeeded());
  EXPECT_EQ(ReadWholeFile(ok.Path()), "http://h/r/0123456789ABCDEF.manifest\r\na\r\n\r\n");
  auto read = ReadInstallMetadataUrl(ok);
  ASSERT_TRUE(read.Succeeded());
  EXPECT_EQ(read->url, "http://h/r/0123456789ABCDEF.manifest");
  EXPECT_EQ(read->lines, (std::vector<std::string>{"a", ""}));

  const InstallMetadataFile level(folder / "N.level");
  ASSERT_TRUE(WriteInstallMetadataLevel(level, 3).Succeeded());
  EXPECT_EQ(ReadWholeFile(level.Path()), "3\r\n");

  // A file with plain line feeds and no last line end.
  WriteWholeFile(ok.Path(), "u\nb");
  read = ReadInstallMetadataUrl(ok);
  ASSERT_TRUE(read.Succeeded());
  EXPECT_EQ(read->url, "u");
  EXPECT_EQ(read->lines, std::vector<std::string>{"b"});
}

TEST(InstallMetadata, UnreadableFilesFail) {
  Testing::ScratchFolder folder;
  const InstallMetadataFile missing(folder / "missing.ok");
  EXPECT_STREQ(ReadInstallMetadataUrl(missing).GetFailure().GetMessage(),
               ("Failed to open " + missing.Path()).c_str());
  const InstallMetadataFile empty(folder / "empty.ok");
  WriteWholeFile(empty.Path(), "");
  EXPECT_STREQ(ReadInstallMetadataUrl(empty).GetFailure().GetMessage(), ("Didn't find url in " + empty.Path()).c_str());
  // Nothing this large is a seal.
  WriteWholeFile(empty.Path(), std::string(2 << 20, 'u'));
  EXPECT_TRUE(ReadInstallMetadataUrl(empty).Failed());
  // A folder in the way of a write.
  std::filesystem::create_directory(folder / "dir.level");
  EXPECT_STREQ(WriteInstallMetadataLevel(InstallMetadataFile(folder / "dir.level"), 1).GetFailure().GetMessage(),
               ("Failed to open " + (folder / "dir.level")).c_str());
}

TEST(InstallMetadata, ReleaseOfARecordedUrl) {
  const struct {
    const char* url;
    const char* release;  // null: "Invalid url"
  } cases[] = {
      {"https://cdn/a/releases/0123456789ABCDEF.manifest", "0123456789ABCDEF"},
      {"http://other/path/0123456789ABCDEF.manifest", "0123456789ABCDEF"},
      {"x/y/short.manifest", "short.manifest"},
      {"host/0123456789ABCDEF.manifest", nullptr},  // one '/' only
      {"nothing", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto release = GetReleaseFromMetadataUrl(c.url);
    if (c.release == nullptr) {
      EXPECT_STREQ(release.GetFailure().GetMessage(), "Invalid url") << c.url;
    } else {
      EXPECT_EQ(release.GetValue(), c.release) << c.url;
    }
  }
  auto split = SplitMetadataUrl("http://h/a/b/c.manifest");
  EXPECT_EQ(split->first, "http://h/a");
  EXPECT_EQ(split->second, "c.manifest");
}

TEST(InstallMetadata, LevelsAndPlaces) {
  const std::pair<const char*, int32_t> levels[] = {{"3", 3},     {"-12", -12}, {"7abc", 7},        {"abc", 0},
                                                    {"", 0},      {" 42", 42},  {"99999999999", 0}};
  for (const auto& [text, level] : levels) EXPECT_EQ(ParseLevel(text), level) << text;

  const InstallMetadataPaths paths = GetInstallMetadataPaths("/data", "/opt/Vell Games/Vell Client/");
  EXPECT_EQ(paths.folder, "/data/Vell Client");
  EXPECT_EQ(paths.base, "/data/Vell Client/Vell Client");
  EXPECT_EQ(SelfUpdateIgnoredFiles(), std::vector<std::string>{"VellClientServices.old"});
}

// In a data root a group shares, a metadata folder made for an installation is the
// group's where the installation is (every member writes its seal and database), and this
// account's own where the installation is no group's to change, or where nothing tells
// whose it is (its records then stay records nobody else could have written). A metadata
// folder that stands keeps its rights.
TEST(InstallMetadata, AFolderMadeInAGroupsDataRootIsTheGroupsOnlyWithItsInstallation) {
  if (!Testing::CanActAsOtherAccounts()) GTEST_SKIP() << "giving folders to a group needs root";
  const std::optional<gid_t> group = Testing::SharedGroup();
  if (!group) GTEST_SKIP() << "this machine has no group \"users\"";
  // Without a default access list, the group's write reaches what is made only through
  // the umask.
  const Testing::ScopedUmask restored(002);
  Testing::ScratchFolder scratch;
  bool withAccessList = false;
  ASSERT_TRUE(Testing::MakeSharedFolder(scratch / "data", *group, withAccessList));
  ASSERT_TRUE(Testing::MakeSharedFolder(scratch / "shared", *group, withAccessList));
  fs::create_directories(scratch / "own/Vell Client");
  ASSERT_EQ(::chmod((scratch / "own").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((scratch / "own/Vell Client").c_str(), 0755), 0);
  fs::create_directories(scratch / "shared/Vell Client");
  const struct {
    const char* what;
    const char* installation;
    bool groups;
  } cases[] = {
      {"an installation the group shares", "shared/Vell Client", true},
      {"an installation of this account's own", "own/Vell Client", false},
      {"an installation nothing tells of: neither it nor its folder stands", "nowhere/Vell Client", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(scratch / "data/Vell Client");
    const InstallMetadataPaths paths = GetInstallMetadataPaths(scratch / "data", scratch / c.installation);
    auto reached = InstallMetadataFolder::Reach(paths);
    ASSERT_TRUE(reached.Succeeded()) << reached.GetFailure().GetMessage();
    struct stat made {};
    ASSERT_EQ(::stat(paths.folder.c_str(), &made), 0);
    EXPECT_EQ((made.st_mode & S_IWGRP) != 0, c.groups) << std::oct << made.st_mode;
    EXPECT_EQ(made.st_mode & S_IWOTH, 0u);
  }
  // One that stands, the group's, stays so for either.
  ASSERT_TRUE(InstallMetadataFolder::Reach(GetInstallMetadataPaths(scratch / "data", scratch / "own/Vell Client"))
                  .Succeeded());
  ASSERT_EQ(::chmod((scratch / "data/Vell Client").c_str(), 02775), 0);
  ASSERT_TRUE(InstallMetadataFolder::Reach(GetInstallMetadataPaths(scratch / "data", scratch / "own/Vell Client"))
                  .Succeeded());
  struct stat standing {};
  ASSERT_EQ(::stat((scratch / "data/Vell Client").c_str(), &standing), 0);
  EXPECT_EQ(standing.st_mode & 07777, 02775u);
}

}  // namespace
}  // namespace Vell
