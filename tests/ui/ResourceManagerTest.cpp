/*
 * Checks how the resource manager finds files in mounted archives and among the embedded assets,
 * and what it reports when it cannot. Most archives are built in memory, signed, wrapped in a
 * stream and mounted under a name that later serves for unmounting and appears in messages. Each
 * test creates its own manager and lets it die at the end, which matters because a living manager
 * is visible to the whole process. Failure messages are compared word for word, so rewording one
 * means changing the test too.
 */
#include "ui/NativeResourceManager.h"

#include <gtest/gtest.h>

#include <string>

#include "base/StringUtils.h"
#include "resources/EmbeddedAssets.h"
#include "tests/ui/UiTestSupport.h"

namespace Vell {
namespace {

using Testing::BuildKey;
using Testing::Bytes;
using Testing::StreamOver;

// Builds the string from pointer and size, as the buffer is not taken to end in a zero byte.
std::string AsText(const AssetBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data), buffer.size);
}

// Signs with the key the manager accepts. An archive signed with another key is refused, as
// MountFailuresNameTheArchive shows.
std::vector<uint8_t> SignedByTheBuild(const std::vector<std::pair<std::string, std::string>>& files) {
  WadWriter::Archive archive;
  for (const auto& [path, content] : files) archive.Add(path, Bytes(content));
  return archive.Write(BuildKey());
}

TEST(NativeResourceManager, IsTheProcessWideManagerWhileItLives) {
  // Holds only if no earlier test left a manager alive.
  EXPECT_EQ(NativeResourceManager::Get(), nullptr);
  {
    NativeResourceManager manager("/opt/vell");
    EXPECT_EQ(NativeResourceManager::Get(), &manager);
    EXPECT_EQ(manager.GetApplicationRoot(), "/opt/vell");
  }
  EXPECT_EQ(NativeResourceManager::Get(), nullptr);
}

TEST(NativeResourceManager, EmbeddedAssetsAreSortedUpperCaseNames) {
  const auto assets = EmbeddedAssets::All();
  ASSERT_GT(assets.size(), 30u);
  for (size_t i = 1; i < assets.size(); ++i) {
    // Strictly less, so a duplicate name fails as well as a wrong order.
    EXPECT_LT(std::string(assets[i - 1].name), std::string(assets[i].name));
  }
  for (const auto& asset : assets) EXPECT_EQ(std::string(asset.name), Text::ToUpper(asset.name));
  EXPECT_EQ(EmbeddedAssets::WadPublicKey().size(), 294u);
}

TEST(NativeResourceManager, FindsEmbeddedAssetsByPathThenByBareNameAndCachesThem) {
  NativeResourceManager manager("");
  // Locale tables are stored at the top level and found by their bare name.
  auto table = manager.ReadAssetFile("Localization", "en_US.json");
  ASSERT_TRUE(table.Succeeded()) << table.GetFailure().GetMessage();
  // Embedded bytes come without a release function; a buffer read from an archive has one, as the
  // next test checks.
  EXPECT_EQ(table->release, nullptr);
  EXPECT_NE(AsText(*table).find("\"title.vellClient\": \"Vell Client\""), std::string::npos);
  // A different case must reach the same cached entry, so the data pointer is compared and not
  // just the content.
  auto again = manager.ReadAssetFile("Localization", "EN_us.JSON");
  ASSERT_TRUE(again.Succeeded());
  EXPECT_EQ(again->data, table->data);

  // A backslash in the directory works as a separator too.
  auto image = manager.ReadAssetFile("Themes\\default", "SplashScreen.png");
  ASSERT_TRUE(image.Succeeded());
  EXPECT_GT(image->size, 100u);

  auto missing = manager.ReadAssetFile("Nope", "missing.txt");
  ASSERT_TRUE(missing.Failed());
  EXPECT_STREQ(missing.GetFailure().GetMessage(), "Failed to find resource \"Nope/missing.txt\" or \"missing.txt\".");

  // Taking a cached asset hands it over once.
  EXPECT_TRUE(manager.TakeCachedResource("Localization", "en_US.json").Succeeded());
  // The first take removed the entry, so the second fails although the asset itself is still
  // embedded.
  auto gone = manager.TakeCachedResource("Localization", "en_US.json");
  ASSERT_TRUE(gone.Failed());
  EXPECT_STREQ(gone.GetFailure().GetMessage(), "No cached resource named 'Localization/en_US.json'");
}

TEST(NativeResourceManager, MountedArchivesComeBeforeEmbeddedAssets) {
  NativeResourceManager manager("");
  // Having no archive at all gives a different message from a file that is absent from the mounted
  // ones, checked further down.
  auto unmounted = manager.ReadFromWad("", "system.yaml");
  ASSERT_TRUE(unmounted.Failed());
  EXPECT_STREQ(unmounted.GetFailure().GetMessage(), "No WAD files mounted");

  ASSERT_TRUE(manager.MountWad("Test/override.wad",
                               StreamOver(SignedByTheBuild({{"system.yaml", "from: archive\n"}})))
                  .Succeeded());
  // An embedded system.yaml exists as well, so reading the archive's text proves which source
  // wins.
  auto settings = manager.ReadAssetFile("", "system.yaml");
  ASSERT_TRUE(settings.Succeeded());
  EXPECT_EQ(AsText(*settings), "from: archive\n");
  EXPECT_NE(settings->release, nullptr);
  // The settings loader follows the same order and sees the archive's file.
  EXPECT_EQ(manager.LoadSystemSettings().Find("from").ToString(), "archive");

  auto absent = manager.ReadFromWad("Fonts", "absent.ttf");
  ASSERT_TRUE(absent.Failed());
  EXPECT_STREQ(absent.GetFailure().GetMessage(), "No file named Fonts/absent.ttf exists in any mounted WAD file");
  EXPECT_TRUE(manager.UnmountWad("Test/override.wad"));
  // The name went with the first unmount, so a second one reports false.
  EXPECT_FALSE(manager.UnmountWad("Test/override.wad"));
}

TEST(NativeResourceManager, ReportsCorruptArchiveEntries) {
  NativeResourceManager manager("");
  std::vector<uint8_t> archive = SignedByTheBuild({{"Fonts/broken.ttf", "font bytes"}});
  // Flipping one bit in the last byte damages the stored content but not the archive's directory.
  // Mounting therefore still succeeds, and the damage comes to light only when the entry is read.
  archive.back() ^= 1;
  ASSERT_TRUE(manager.MountWad("Test/broken.wad", StreamOver(archive)).Succeeded());
  Testing::LoggedLines log;
  auto read = manager.ReadFromWad("Fonts", "broken.ttf");
  ASSERT_TRUE(read.Failed());
  EXPECT_STREQ(read.GetFailure().GetMessage(), "Reading file Fonts/broken.ttf from WAD file failed");
  // The returned failure names the file, while the log names the archive and the chunk. The
  // chunk's key is computed from the lower-case path, although the file was added as
  // "Fonts/broken.ttf".
  EXPECT_TRUE(log.Contains("Data corruption detected. WadFile chunk verification failed: Test/broken.wad chunk " +
                           std::to_string(WadFile::PathKey(AString("fonts/broken.ttf")))));
}

TEST(NativeResourceManager, MountFailuresNameTheArchive) {
  NativeResourceManager manager("");
  // The lookup's own message is appended to the mount failure, so both names it tried appear.
  auto missing = manager.MountWadFromResource("Fonts", "missing.wad");
  ASSERT_TRUE(missing.Failed());
  EXPECT_STREQ(missing.GetFailure().GetMessage(),
               "Failed to load WadFile data through resource 'Fonts/missing.wad': "
               "Failed to find resource \"Fonts/missing.wad\" or \"missing.wad\".");
  // This file is found but is not an archive, which gives a message without a lookup part.
  auto notAnArchive = manager.MountWadFromResource("Settings", "system.yaml");
  ASSERT_TRUE(notAnArchive.Failed());
  EXPECT_STREQ(notAnArchive.GetFailure().GetMessage(), "Failed to mount in-memory WadFile 'Settings/system.yaml'");
  // The archive is well formed; only its signing key differs from the build's.
  WadWriter::Key stranger = WadWriter::GenerateKey();
  WadWriter::Archive archive;
  archive.Add("a", Bytes("b"));
  EXPECT_TRUE(manager.MountWad("Test/stranger.wad", StreamOver(archive.Write(stranger.get()))).Failed());
}

// The embedded font archive is signed with the build's key, and its fonts survive the
// archive being unmounted and its bytes handed back, as the screen manager does.
TEST(NativeResourceManager, EmbeddedFontArchiveMountsAndItsFontsRegister) {
  NativeResourceManager manager("");
  auto mounted = manager.MountWadFromResource("Fonts", "fonts.wad");
  ASSERT_TRUE(mounted.Succeeded()) << mounted.GetFailure().GetMessage();
  auto registered = manager.RegisterFonts();
  ASSERT_TRUE(registered.Succeeded()) << registered.GetFailure().GetMessage();
  // Read while the archive is still mounted.
  EXPECT_TRUE(manager.ReadAssetFile("Fonts", "LICENSE-DejaVu.txt").Succeeded());
  // An archive mounted from a resource goes by its directory and file name joined with a slash. It
  // is unmounted before its bytes are taken out of the cache, so no mounted archive is left
  // reading them.
  EXPECT_TRUE(manager.UnmountWad("Fonts/fonts.wad"));
  auto archive = manager.TakeCachedResource("Fonts", "fonts.wad");
  ASSERT_TRUE(archive.Succeeded());
  EXPECT_EQ(archive->release, nullptr);

  EXPECT_TRUE(manager.GetFonts().HasFace("MarkPro-NarrowHeavy"));
  // The font is created after archive and bytes are gone, so it cannot depend on either.
  auto font = manager.CreateFont(kBody1);
  ASSERT_TRUE(font.Succeeded()) << font.GetFailure().GetMessage();
  EXPECT_EQ((*font)->GetFaces().front()->FamilyName(), "DejaVu Sans");
}

TEST(NativeResourceManager, ResolvesARequestedLocaleToACarriedTable) {
  NativeResourceManager manager("");
  struct Case {
    const char* requested;
    const char* resolved;
  };
  // A region without its own table falls back to one of the same language, as pt_PT does to pt_BR.
  // A carried locale comes back exactly as requested, even in odd case, and an unknown one comes
  // back unchanged.
  for (const Case& c : {Case{"pt_PT", "pt_BR"}, Case{"de_AT", "de_DE"}, Case{"fr_CA", "fr_FR"},
                        Case{"en_NZ", "en_US"}, Case{"es_CO", "es_MX"}, Case{"zh_HK", "zh_TW"},
                        Case{"zh_SG", "zh_TW"}, Case{"en_GB", "en_GB"}, Case{"EN_gb", "EN_gb"},
                        Case{"fr", "fr_FR"}, Case{"xx_YY", "xx_YY"}, Case{"", ""}}) {
    EXPECT_EQ(manager.ResolveLocale(c.requested), c.resolved) << c.requested;
  }
}

TEST(NativeResourceManager, LocalizationFilesAreReadAndParsed) {
  NativeResourceManager manager("");
  auto table = manager.ReadLocalizationFile("ru_RU.json");
  ASSERT_TRUE(table.Succeeded());
  EXPECT_EQ(table->Find("progress.installing").ToString(), "УСТАНОВКА");
  auto missing = manager.ReadLocalizationFile("xx_XX.json");
  ASSERT_TRUE(missing.Failed());
  EXPECT_STREQ(missing.GetFailure().GetMessage(), "Failed to find localization file: xx_XX.json");
  // The broken table uses a locale that is not embedded, so the archive is its only source. Its
  // object is never closed, and the failure must speak of parsing, not of a missing file.
  ASSERT_TRUE(manager.MountWad("Test/bad.wad", StreamOver(SignedByTheBuild({{"Localization/yy_YY.json", "{nope"}})))
                  .Succeeded());
  auto broken = manager.ReadLocalizationFile("yy_YY.json");
  ASSERT_TRUE(broken.Failed());
  EXPECT_STREQ(broken.GetFailure().GetMessage(), "Failed to parse localization file: yy_YY.json");
}

}  // namespace
}  // namespace Vell
