// The self-update metadata files: their byte format, what reading makes of files written
// by either line-end convention, and the release a recorded manifest URL names.
#include "launcher/InstallMetadata.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/base/ScratchFolder.h"

namespace Vell {
namespace {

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

}  // namespace
}  // namespace Vell
