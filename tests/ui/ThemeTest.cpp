/*
 * Checks how NativeResourceManager resolves themes, colours, images, font styles and fonts, with
 * FontCollection and MakeShades tested directly as well. Each fixture test gets a new manager that
 * already has the default theme loaded; a test then mounts further archives or loads another theme
 * by name and compares the lookups with fixed values or failure texts. Mounting only makes files
 * available: themes still need LoadTheme, and fonts need RegisterFonts. The locale is not held by
 * the fixture but set through Localization, so the tests that walk through several locales finish
 * by loading en_US.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/StringUtils.h"
#include "base/TextConverter.h"
#include "binding/Yaml.h"
#include "resources/EmbeddedAssets.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/Color.h"
#include "ui/FontCollection.h"
#include "ui/Localization.h"
#include "ui/NativeResourceManager.h"

namespace Vell {
namespace {

class ThemeTest : public ::testing::Test {
 protected:
  ThemeTest() : manager_("") {}

  // Packs the path and content pairs into one archive signed with the build's key, which the
  // manager accepts, and mounts it. No theme is loaded here, so the caller follows with LoadTheme
  // or RegisterFonts. A failed ASSERT in this helper returns from the helper alone; the calling
  // test carries on.
  void MountThemes(const std::vector<std::pair<std::string, std::string>>& files) {
    WadWriter::Archive archive;
    for (const auto& [path, content] : files) archive.Add(path, Testing::Bytes(content));
    ASSERT_TRUE(manager_.MountWad("Test/themes.wad", Testing::StreamOver(archive.Write(Testing::BuildKey())))
                    .Succeeded());
  }
  // The mount has to come first, because RegisterFonts reads the face table and the font files out
  // of mounted archives.
  void RegisterShippedFonts() {
    ASSERT_TRUE(manager_.MountWadFromResource("Fonts", "fonts.wad").Succeeded());
    ASSERT_TRUE(manager_.RegisterFonts().Succeeded());
  }

  NativeResourceManager manager_;
};

TEST_F(ThemeTest, DefaultThemeIsLoadedAtStart) {
  EXPECT_EQ(manager_.GetThemeName(), "default");
  EXPECT_TRUE(manager_.IsLightTheme());
  EXPECT_EQ(manager_.GetColor("primary"), MakeColor(209, 54, 57));
  // An unknown colour name is no failure: the caller gets kDefaultColor and cannot tell it from a
  // colour of that value.
  EXPECT_EQ(manager_.GetColor("no-such-colour"), kDefaultColor);
  EXPECT_EQ(manager_.GetThemeProperty("logo").At(1).GetInteger(0), 125);
  // Dots step down into nested properties, and a step that does not exist gives an empty value
  // instead of an error.
  EXPECT_TRUE(manager_.GetThemeProperty("font-style.nothing").IsEmpty());
}

TEST_F(ThemeTest, AnotherThemeFallsBackToDefaultForWhatItLacks) {
  ASSERT_TRUE(manager_.LoadTheme("manifest").Succeeded());
  EXPECT_EQ(manager_.GetThemeName(), "manifest");
  EXPECT_FALSE(manager_.IsLightTheme());
  EXPECT_EQ(manager_.GetColor("primary"), MakeColor(89, 247, 255));
  EXPECT_EQ(manager_.GetThemeProperty("logo").At(0).GetInteger(0), 41);
  EXPECT_EQ(manager_.GetThemeProperty("font-style.Caption.font-size").GetInteger(0), 11);

  // The manifest theme has no "splash" of its own, as the last check of this test shows, so
  // GetResource must hand back the data of the default theme. "install_logo" is in both themes,
  // and there the current theme's copy wins.
  auto splash = manager_.GetResource("splash");
  auto defaultSplash = manager_.GetThemeResource("default", "splash");
  ASSERT_TRUE(splash.Succeeded());
  ASSERT_TRUE(defaultSplash.Succeeded());
  EXPECT_EQ(splash->data, defaultSplash->data);
  auto own = manager_.GetResource("install_logo");
  ASSERT_TRUE(own.Succeeded());
  EXPECT_NE(own->data, manager_.GetThemeResource("default", "install_logo")->data);

  // GetThemeResource asks the named theme alone, without the fallback that GetResource has. An
  // unknown theme and an unknown key therefore fail with different messages.
  auto unknownTheme = manager_.GetThemeResource("neon", "splash");
  EXPECT_STREQ(unknownTheme.GetFailure().GetMessage(), "Unable to locate theme 'neon'");
  auto unknownKey = manager_.GetThemeResource("manifest", "splash");
  EXPECT_STREQ(unknownKey.GetFailure().GetMessage(), "Unable to locate resource 'splash' in theme 'manifest'");
}

TEST_F(ThemeTest, EveryImageOfTheShippedThemesDecodes) {
  for (const char* theme : {"default", "manifest"}) {
    ASSERT_TRUE(manager_.LoadTheme(theme).Succeeded());
    for (const char* key : {"screen_install", "screen_install_muted", "install_logo", "text_underline_m"}) {
      auto bitmap = manager_.LoadThemeBitmap(key);
      ASSERT_TRUE(bitmap.Succeeded()) << theme << " " << key << ": " << bitmap.GetFailure().GetMessage();
    }
  }
  // The loop above leaves "manifest" as the current theme, so these images come from it or, like
  // "splash", from the default theme. Whichever theme supplies them, they must have the same size
  // of 392 by 488.
  for (const char* key : {"splash", "screen_blank", "screen_error", "old_style_screen_blank", "screen_install"}) {
    auto bitmap = manager_.LoadThemeBitmap(key);
    ASSERT_TRUE(bitmap.Succeeded()) << key;
    EXPECT_EQ((*bitmap)->Width(), 392);
    EXPECT_EQ((*bitmap)->Height(), 488);
  }
  auto controls = manager_.LoadThemeBitmap("controls_win_close_hover");
  ASSERT_TRUE(controls.Succeeded());
  EXPECT_EQ((*controls)->Width(), 50);
  EXPECT_EQ((*controls)->Height(), 40);
  auto macOnly = manager_.LoadThemeBitmap("controls_mac_close_hover");
  ASSERT_TRUE(macOnly.Failed());
  // A position of 0 from rfind with start 0 means that the message begins with this text. The
  // reason that follows the prefix is left open.
  EXPECT_EQ(std::string(macOnly.GetFailure().GetMessage()).rfind("Failed to load resource for controls_mac_close_hover: ", 0),
            0u);
}

TEST_F(ThemeTest, ThemeFilesAreReadAsTheyAreWritten) {
  // A theme called "test" is read from Themes/test.yaml, and its resources are looked up in the
  // folder Themes/test/. So "pic" leads to Themes/test/notapng.png.
  MountThemes({{"Themes/test.yaml", "colors:\n  blue: [0, 0, 255]\n  short: [1, 2]\n  glass: [1, 2, 3, 4]\n"
                                    "  text: red\nresources:\n  pic: notapng.png\n"},
               {"Themes/test/notapng.png", "not a png at all, but long enough to have a header"},
               {"Themes/broken.yaml", "colors: [unclosed\n"}});
  ASSERT_TRUE(manager_.LoadTheme("test").Succeeded());
  // Three numbers are red, green and blue with an alpha of 255, which sits in the top byte: [0, 0,
  // 255] becomes 0xFF0000FF. A fourth number, as in "glass", replaces that alpha.
  EXPECT_EQ(manager_.GetColor("blue"), 0xFF0000FFu);
  EXPECT_EQ(manager_.GetColor("glass"), MakeColor(1, 2, 3, 4));
  // Two numbers do not make a colour, so the entry reads as kDefaultColor, just like an unknown
  // name.
  EXPECT_EQ(manager_.GetColor("short"), kDefaultColor);
  EXPECT_EQ(manager_.GetColor("error"), MakeColor(190, 41, 204));  // from "default"
  EXPECT_FALSE(manager_.IsLightTheme());
  auto notPng = manager_.LoadThemeBitmap("pic");
  EXPECT_STREQ(notPng.GetFailure().GetMessage(), "Failed to create png buffer resource for pic: Bad png signature.");

  // The list in broken.yaml is never closed, so parsing fails. A failed load must leave the
  // current theme in place, hence the check below that it is still "test".
  auto broken = manager_.LoadTheme("broken");
  ASSERT_TRUE(broken.Failed());
  EXPECT_EQ(std::string(broken.GetFailure().GetMessage()).rfind("Failed to deserialize yaml file 'Themes/broken.yaml': ", 0),
            0u);
  EXPECT_EQ(manager_.GetThemeName(), "test");
  EXPECT_TRUE(manager_.LoadTheme("absent").Failed());
}

// Checks the face, size and spacing that a text style gets once the locale's overrides are applied
// to the default theme.
TEST_F(ThemeTest, FontStylesFollowTheLocale) {
  struct Case {
    const char* locale;
    int32_t index;
    const char* face;
    int32_t size;
    double spacing;
  };
  // An override may change some properties and leave others: kCaption has size 11 in en_US, 14 in
  // th_TH and 12 in ko_KR, while its spacing stays 1.1 in all three.
  const Case cases[] = {
      {"en_US", kCaption, "MarkPro-NarrowHeavy", 11, 1.1},
      {"en_US", kBody2, "MarkPro-Medium", 15, 1.0},
      {"th_TH", kCaption, "NeueFrutigerWorld-Black", 14, 1.1},
      {"th_TH", kButton3, "NeueFrutigerWorld-Black", 13, 1.0},
      {"ru_RU", kInstallEta, "NeueFrutigerWorld-Heavy", 25, 1.0},
      {"zh_TW", kBody2, "MXiangHeHeiTC-Regular", 15, 1.0},
      {"zh_CN", kBody2, "MXiangHeHeiSCPro-Regular", 15, 1.0},
      {"ja_JP", kBody1, "TazuganeGothicStdN-Medium", 17, 0.98},
      {"ja_JP", kButton3, "TazuganeGothicStdN-Black", 14, 1.0},
      {"ko_KR", kCaption, "SeolSans-Medium", 12, 1.1},
  };
  for (const Case& c : cases) {
    // The theme is not loaded again between rows, so GetFontStyle has to follow the locale in
    // force at the time of the call.
    ASSERT_TRUE(Localization::LoadLocale(c.locale));
    auto style = manager_.GetFontStyle(c.index);
    ASSERT_TRUE(style.Succeeded()) << c.locale;
    EXPECT_EQ(style->face, c.face) << c.locale << " " << c.index;
    EXPECT_EQ(style->size, c.size) << c.locale << " " << c.index;
    EXPECT_DOUBLE_EQ(style->spacing, c.spacing) << c.locale << " " << c.index;
  }
  // An index that belongs to no text style is reported under the name "default", so the message
  // does not contain the number.
  auto other = manager_.GetFontStyle(42);
  ASSERT_TRUE(other.Failed());
  EXPECT_STREQ(other.GetFailure().GetMessage(), "Unable to find font style for default");
  // The locale outlives this test's manager. The CreateFont test, for one, expects MarkPro-Medium
  // for kBody1 before it loads a locale itself.
  ASSERT_TRUE(Localization::LoadLocale("en_US"));
}

TEST_F(ThemeTest, IncompleteFontStylesAreRefused) {
  // Each style has one thing amiss: Body-1 lacks a face, Body-2 has text where a number belongs,
  // and Button-1 gives its spacing as an integer.
  MountThemes({{"Themes/styles.yaml", "properties:\n  font-style:\n    Body-1: {font-size: 3}\n"
                                      "    Body-2: {font-face: X, font-size: big}\n"
                                      "    Button-1: {font-face: X, font-size: 9, font-spacing: 2}\n"}});
  ASSERT_TRUE(manager_.LoadTheme("styles").Succeeded());
  EXPECT_STREQ(manager_.GetFontStyle(kBody1).GetFailure().GetMessage(), "Font style for Body-1 has no font-face property");
  // A size of the wrong type is reported just like a missing one.
  EXPECT_STREQ(manager_.GetFontStyle(kBody2).GetFailure().GetMessage(), "Font style for Body-2 has no font-size property");
  EXPECT_DOUBLE_EQ(manager_.GetFontStyle(kButton1)->spacing, 1.0);  // an integer spacing is not taken
  // The current theme's "font-style" replaces the default theme's whole.
  EXPECT_STREQ(manager_.GetFontStyle(kCaption).GetFailure().GetMessage(), "Unable to find font style for Caption");
}

TEST_F(ThemeTest, CreateFontAsksForACellOfSizeTimesOnePointThree) {
  // No fonts are registered yet. The style itself is found, so the failure comes from creating the
  // font and names the face that was wanted.
  auto none = manager_.CreateFont(kBody1);
  ASSERT_TRUE(none.Failed());
  EXPECT_STREQ(none.GetFailure().GetMessage(), "CreateFont failed loading font 'MarkPro-Medium'");

  RegisterShippedFonts();
  ASSERT_TRUE(Localization::LoadLocale("en_US"));
  // kBody2 has size 15 in en_US, and 15 times 1.3 is 19.5, which rounds to a cell height of 20.
  for (auto [index, height] : {std::pair{kBody2, 20}, std::pair{kBody1, 22}, std::pair{kH5, 34}}) {
    auto font = manager_.CreateFont(index);
    ASSERT_TRUE(font.Succeeded()) << font.GetFailure().GetMessage();
    EXPECT_EQ((*font)->GetCellHeight(), height);
    const FontEngine::Face& face = *(*font)->GetFaces().front();
    // The real-dimension request makes ascender to descender the cell height.
    EXPECT_NEAR(face.Ascender() - face.Descender(), height, 1) << index;
  }
  // The style asks for MarkPro-NarrowHeavy, yet the font that arrives is DejaVu Sans Condensed
  // Bold. Face names are keys of the shipped face table, which says what file stands behind them,
  // so they need not match the family name inside the file.
  auto narrow = manager_.CreateFont(kCaption);
  ASSERT_TRUE(narrow.Succeeded());
  EXPECT_EQ((*narrow)->GetFaces().front()->FamilyName(), "DejaVu Sans");
  EXPECT_EQ((*narrow)->GetFaces().front()->StyleName(), "Condensed Bold");
  EXPECT_EQ((*narrow)->GetFaces().size(), 2u);  // with its fallback
}

TEST_F(ThemeTest, FontCollectionKnowsFacesAndFallsBackToTheDefault) {
  RegisterShippedFonts();
  FontCollection fonts;
  auto bytes = manager_.ReadAssetFile("Fonts", "DejaVuSans-Bold.ttf");
  ASSERT_TRUE(bytes.Succeeded());
  // The first 100 bytes of a real font are refused. The file added next must still become the
  // first one of the collection, which the default face below relies on.
  EXPECT_TRUE(fonts.AddFontFile("broken.ttf", bytes->data, 100).Failed());
  ASSERT_TRUE(fonts.AddFontFile("bold.ttf", bytes->data, bytes->size).Succeeded());
  // Without a face table every face is the first file's first face.
  auto any = fonts.CreateFont({"Whatever", 10, 1.0}, 13);
  ASSERT_TRUE(any.Succeeded());
  EXPECT_EQ((*any)->GetFaces().front()->StyleName(), "Bold");

  // Faces on a file that was not added, or on an index it does not have, are left out;
  // the others are added.
  BindingResult table = Yaml::Parse(
      "faces:\n  Bad: {file: missing.ttf, index: 0}\n  Worse: {file: bold.ttf, index: 3}\n"
      "  Fine: {file: bold.ttf, index: 0}\n");
  auto added = fonts.AddFaceTable(table);
  // The failure is a report, not a rollback: it lists the refused faces in the order of the table,
  // while "Fine" stays usable.
  ASSERT_TRUE(added.Failed());
  EXPECT_STREQ(added.GetFailure().GetMessage(), "Font faces name no registered font file: Bad, Worse");
  EXPECT_FALSE(fonts.HasFace("Bad"));
  EXPECT_FALSE(fonts.HasFace("Worse"));
  EXPECT_TRUE(fonts.HasFace("Fine"));
}

// A font file that is missing from the archive, or is no font, is logged and passed over;
// the files after it are still registered, and the faces on the lost files fall back to
// the default face.
TEST_F(ThemeTest, AFontThatFailsToRegisterCostsOnlyItself) {
  std::string bold;
  {
    // A second manager supplies the font bytes, so manager_ never mounts the shipped archive and
    // the faces.yaml below is the one it registers. The bytes are copied into `bold` because the
    // manager and the result end with this block.
    NativeResourceManager shipped("");
    ASSERT_TRUE(shipped.MountWadFromResource("Fonts", "fonts.wad").Succeeded());
    auto bytes = shipped.ReadAssetFile("Fonts", "DejaVuSans-Bold.ttf");
    ASSERT_TRUE(bytes.Succeeded());
    bold.assign(reinterpret_cast<const char*>(bytes->data), bytes->size);
  }
  // The file that works stands last in the list, so it is registered only if the loop goes on
  // after a missing file and after a damaged one.
  MountThemes({{"Fonts/faces.yaml",
                "default: Good\n"
                "files: [missing.ttf, broken.ttf, good.ttf]\n"
                "faces:\n"
                "  Lost: {file: missing.ttf, index: 0}\n"
                "  Broken: {file: broken.ttf, index: 0}\n"
                "  Good: {file: good.ttf, index: 0}\n"},
               {"Fonts/broken.ttf", bold.substr(0, 100)},
               {"Fonts/good.ttf", bold}});
  // Has to exist before RegisterFonts runs, since it holds only the messages written during its
  // lifetime.
  Testing::LoggedLines logged;
  ASSERT_TRUE(manager_.RegisterFonts().Succeeded());
  EXPECT_TRUE(logged.Contains("Failed to load font missing.ttf."));
  EXPECT_TRUE(logged.Contains("Failed to add font resource broken.ttf."));
  EXPECT_TRUE(manager_.GetFonts().HasFace("Good"));
  EXPECT_FALSE(manager_.GetFonts().HasFace("Lost"));
  EXPECT_FALSE(manager_.GetFonts().HasFace("Broken"));
  // "Lost" is not in the collection, but CreateFont still succeeds with the table's default face
  // "Good", whose style name is Bold.
  auto lost = manager_.GetFonts().CreateFont({"Lost", 10, 1.0}, 13);
  ASSERT_TRUE(lost.Succeeded()) << lost.GetFailure().GetMessage();
  EXPECT_EQ((*lost)->GetFaces().front()->StyleName(), "Bold");
}

// Every text style of the default theme, with each locale's overrides, can draw every
// character of that locale's table.
TEST_F(ThemeTest, ShippedFontsCoverEveryTextOfEveryTable) {
  RegisterShippedFonts();
  for (const auto& asset : EmbeddedAssets::All()) {
    std::string name = asset.name;
    // Picks the localization tables out of the embedded assets by the shape of their names: two
    // letters, a separator, two letters and ".JSON" make 10 characters.
    if (name.size() != 10 || name.compare(5, 5, ".JSON") != 0) continue;
    // Only the language part is lowered and the region is kept as it is: EN_US.JSON gives en_US.
    const std::string locale = Text::ToLower(name.substr(0, 2)) + "_" + name.substr(3, 2);
    // Needed before the fonts are created, because CreateFont takes the overrides of the locale in
    // force. The table read next supplies only the texts to check.
    ASSERT_TRUE(Localization::LoadLocale(locale)) << locale;
    auto table = manager_.ReadLocalizationFile(locale + ".json");
    ASSERT_TRUE(table.Succeeded());
    for (int32_t index = 0; index < kTextStyleCount; ++index) {
      auto font = manager_.CreateFont(index);
      ASSERT_TRUE(font.Succeeded()) << locale << " " << index;
      for (auto it = table->MembersBegin(); it != table->MembersEnd(); ++it) {
        // The text is split into code points first, since a face is chosen for a whole character
        // and not for one byte of its UTF-8 form.
        for (char32_t c : Text::Utf8ToUtf32(it->Value().ToString())) {
          EXPECT_NE((*font)->FaceFor(c), nullptr)
              << locale << " style " << index << " key " << it->Name() << " U+" << std::hex << uint32_t{c};
        }
      }
    }
  }
  ASSERT_TRUE(Localization::LoadLocale("en_US"));
}

// The first shade is the base itself. In the other three the brightest channel drops by about 20,
// 41 and 128: 255 gives 235, 214 and 127, and 128 gives 108, 87 and 0. A base of 10 is darker than
// the smallest step, so its shades are black at once. Alpha is passed on unchanged, as the 200 in
// the red case shows.
TEST(MakeShades, DarkensAndSaturatesWithinTheByteRange) {
  struct Case {
    Color base;
    std::array<Color, 4> shades;
  };
  const Case cases[] = {
      // A grey has hue 0, so extra saturation tints it red.
      {MakeColor(128, 128, 128), {MakeColor(128, 128, 128), MakeColor(108, 102, 102), MakeColor(87, 75, 75),
                                  MakeColor(0, 0, 0)}},
      // Saturation pushed past 1 would take channels below 0: they stop at 0.
      {MakeColor(255, 0, 0, 200), {MakeColor(255, 0, 0, 200), MakeColor(235, 0, 0, 200), MakeColor(214, 0, 0, 200),
                                   MakeColor(127, 0, 0, 200)}},
      {MakeColor(10, 10, 10), {MakeColor(10, 10, 10), MakeColor(0, 0, 0), MakeColor(0, 0, 0), MakeColor(0, 0, 0)}},
  };
  for (const Case& c : cases) {
    const auto shades = MakeShades(c.base);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(shades[i], c.shades[i]) << std::hex << c.base << " shade " << i;
  }
}

}  // namespace
}  // namespace Vell
