#include "ui/Localization.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/base/TestEnvironment.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/NativeResourceManager.h"

namespace Vell {
namespace {

// Sets an environment variable for a scope; null removes it.
class ScopedEnvironment : public Testing::ScopedEnvironmentVariable {
 public:
  ScopedEnvironment(const char* name, const char* value)
      : ScopedEnvironmentVariable(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt) {}
};

BindingProperty List(std::initializer_list<const char*> names) {
  BindingProperty list;
  list.MakeCollection();
  for (const char* name : names) list.Append() = name;
  return list;
}

// Each test starts from every locale available, the default empty and en_US loaded, in
// an environment that names no language.
class LocalizationTest : public ::testing::Test {
 protected:
  LocalizationTest()
      : language_("LANGUAGE", nullptr), all_("LC_ALL", nullptr), messages_("LC_MESSAGES", nullptr),
        lang_("LANG", nullptr), manager_("") {
    Localization::SetAvailableLocales(List({}));
    Localization::SetDefaultLocale("");
  }

  void MountTables(const std::vector<std::pair<std::string, std::string>>& tables) {
    WadWriter::Archive archive;
    for (const auto& [name, json] : tables) archive.Add("Localization/" + name, Testing::Bytes(json));
    ASSERT_TRUE(manager_.MountWad("Test/tables.wad", Testing::StreamOver(archive.Write(Testing::BuildKey())))
                    .Succeeded());
  }

  ScopedEnvironment language_, all_, messages_, lang_;
  NativeResourceManager manager_;
};

TEST_F(LocalizationTest, WithNothingToGoOnTheUsEnglishTableIsLoaded) {
  EXPECT_EQ(Localization::GetCurrentLocale(), "en_US");
  EXPECT_EQ(Localization::GetText("title.vellClientInstaller"), "Vell Client Installer");
  EXPECT_EQ(Localization::GetText("progress.eta"), "%02d:%02d");
  EXPECT_EQ(Localization::GetText("no.such.key"), "no.such.key");
  Testing::LoggedLines log;
  auto missing = Localization::TryGetText("no.such.key");
  ASSERT_TRUE(missing.Failed());
  EXPECT_STREQ(missing.GetFailure().GetMessage(), "Unable to find localization for \"no.such.key\"");
  EXPECT_TRUE(log.Contains("Unable to find localization for \"no.such.key\""));
  EXPECT_EQ(*Localization::TryGetText("error.exit"), "Exit");
}

TEST_F(LocalizationTest, AnAvailableListLimitsLocalesWithoutRegardToCase) {
  EXPECT_TRUE(Localization::IsLocaleAvailable("tr_TR"));
  Localization::SetAvailableLocales(List({"EN_us", "de_DE"}));
  EXPECT_TRUE(Localization::IsLocaleAvailable("de_de"));
  Testing::LoggedLines log;
  EXPECT_FALSE(Localization::SetLocale("ru_RU"));
  EXPECT_TRUE(log.Contains("Failed to set locale ru_RU because it is not supported by the install"));
  EXPECT_EQ(Localization::GetCurrentLocale(), "en_US");
  EXPECT_TRUE(Localization::SetLocale("de_AT"));
  EXPECT_EQ(Localization::GetCurrentLocale(), "de_DE");
  EXPECT_EQ(Localization::GetText("error.exit"), "Beenden");

  // A list that drops the current locale brings back the default, or US English.
  Localization::SetAvailableLocales(List({"en_US", "ru_RU"}));
  EXPECT_EQ(Localization::GetCurrentLocale(), "en_US");
  Localization::SetDefaultLocale("ru_RU");
  Localization::SetAvailableLocales(List({"en_US", "ru_RU", "de_DE"}));
  ASSERT_TRUE(Localization::SetLocale("de_DE"));
  Localization::SetAvailableLocales(List({"ru_RU"}));
  EXPECT_EQ(Localization::GetCurrentLocale(), "ru_RU");
  EXPECT_EQ(Localization::GetText("error.exit"), "Выйти");
}

TEST_F(LocalizationTest, MissingKeysAreFilledFromUsEnglishButUsEnglishIsNotMerged) {
  MountTables({{"xx_XX.json", R"({"error.exit": "Sortir"})"}, {"en_US.json", R"({"error.exit": "Leave"})"}});
  // The embedded table read at start-up is cached, and the cache comes first.
  ASSERT_TRUE(manager_.TakeCachedResource("Localization", "en_US.json").Succeeded());
  ASSERT_TRUE(Localization::LoadLocale("en_US"));
  EXPECT_EQ(Localization::GetText("error.exit"), "Leave");
  EXPECT_EQ(Localization::GetText("error.restart"), "error.restart");
  manager_.UnmountWad("Test/tables.wad");
  auto fromArchive = manager_.TakeCachedResource("Localization", "en_US.json");
  ASSERT_TRUE(fromArchive.Succeeded());
  ASSERT_NE(fromArchive->release, nullptr);
  fromArchive->release(&*fromArchive);

  MountTables({{"xx_XX.json", R"({"error.exit": "Sortir"})"}});
  ASSERT_TRUE(Localization::LoadLocale("xx_XX"));
  EXPECT_EQ(Localization::GetCurrentLocale(), "xx_XX");
  EXPECT_EQ(Localization::GetText("error.exit"), "Sortir");
  EXPECT_EQ(Localization::GetText("error.restart"), "Retry");

  // A table that cannot be read leaves the loaded one in place.
  EXPECT_FALSE(Localization::LoadLocale("zz_ZZ"));
  EXPECT_EQ(Localization::GetCurrentLocale(), "xx_XX");
}

TEST_F(LocalizationTest, DetectionWalksThePreferredLanguagesInOrder) {
  struct Case {
    const char* language;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* expected;
  };
  const Case cases[] = {
      {"xx:ru_RU:de_DE", nullptr, nullptr, nullptr, "ru_RU"},
      {"d", nullptr, nullptr, "de_DE.UTF-8", "de_DE"},  // a one-letter entry is read safely
      {"de", nullptr, nullptr, nullptr, "de_DE"},
      {nullptr, "pt_PT.UTF-8@euro", nullptr, "ru_RU", "pt_BR"},
      {nullptr, nullptr, "ru_RU.KOI8-R", "de_DE.UTF-8", "ru_RU"},
      {nullptr, "C.UTF-8", nullptr, "de_DE.UTF-8", "en_US"},  // the C locale names no language
      {nullptr, "POSIX", nullptr, nullptr, "en_US"},
      {"xx_YY", nullptr, nullptr, nullptr, "en_US"},
  };
  for (const Case& c : cases) {
    ScopedEnvironment language("LANGUAGE", c.language), all("LC_ALL", c.lcAll), messages("LC_MESSAGES", c.lcMessages),
        lang("LANG", c.lang);
    Localization::DetectUserLocale();
    EXPECT_EQ(Localization::GetCurrentLocale(), c.expected) << (c.language ? c.language : "-") << " "
                                                           << (c.lcAll ? c.lcAll : "-");
  }
}

TEST_F(LocalizationTest, DetectionFallsBackToTheLanguageOfTheLocaleIdentifier) {
  // es_CO resolves to es_MX, which the install does not offer; the first row of the
  // identifier table with Spanish's primary language is es_AR, which it does.
  Localization::SetAvailableLocales(List({"es_AR", "en_US"}));
  ScopedEnvironment lang("LANG", "es_CO.UTF-8");
  Localization::DetectUserLocale();
  EXPECT_EQ(Localization::GetCurrentLocale(), "es_AR");

  // No table and no other locale of that language: the default locale.
  Localization::SetAvailableLocales(List({}));
  Localization::SetDefaultLocale("de_DE");
  ScopedEnvironment unknown("LANG", "sw_KE.UTF-8");
  Localization::DetectUserLocale();
  EXPECT_EQ(Localization::GetCurrentLocale(), "de_DE");
}

TEST(LocaleIdentifierTable, KeepsTheFirstRowOfEachIdentifier) {
  const auto& table = Localization::LocaleFromLcid();
  EXPECT_EQ(table.size(), 188u);  // 190 rows, two of them repeated
  EXPECT_EQ(table.at(0x0409), "en_US");
  EXPECT_EQ(table.at(0x0445), "bn_BN");
  EXPECT_EQ(table.at(0x001A), "hr_HR");
  EXPECT_EQ(table.at(0x0814), "no_NO");
  EXPECT_EQ(table.at(0x0C0A), "es_ES");
  EXPECT_EQ(table.count(0x0804), 0u);  // no Chinese (PRC) row
}

}  // namespace
}  // namespace Vell
