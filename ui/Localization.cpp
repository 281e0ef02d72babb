/*
 * Holds the text table of the current locale and chooses that locale. Detection walks the user's
 * languages and passes each to SetLocale, which resolves the name and has LoadLocale check it and
 * read its file; GetText then looks keys up in the merged table. Everything shares one state
 * without a lock, so a locale change must not overlap with lookups. Available names given before
 * SetDefaultLocale limit its detection; given later, they only send an unlisted current locale
 * back to the default.
 */
#include "ui/Localization.h"

#include "base/PlatformString.h"
#include "base/StringUtils.h"
#include "base/platform/Environment.h"
#include "logging/Log.h"
#include "ui/LocaleIdentifiers.h"
#include "ui/NativeResourceManager.h"

namespace Vell::Localization {

namespace {

struct State {
  BindingProperty table;
  std::string currentLocale;
  std::string defaultLocale;
  std::vector<std::string> available;
};

State& GetState() {
  static State state;
  return state;
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  return Text::ToLower(a) == Text::ToLower(b);
}

std::string Environment(const char* name) {
  PlatformString value;
  // Unset and set but empty look the same to the callers.
  if (!GetEnvironmentVariable(name, value)) return "";
  return std::string(value.Data(), value.Length());
}

// "de_DE.UTF-8@euro" names the locale "de_DE".
std::string WithoutCodesetAndModifier(const std::string& locale) {
  return locale.substr(0, locale.find_first_of(".@"));
}

}  // namespace

std::string UserLocaleName() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::string value = Environment(variable);
    if (value.empty()) continue;
    // The first variable that is set decides, as it does for the C library; the C
    // locale names no language.
    const std::string locale = WithoutCodesetAndModifier(value);
    // With LC_ALL=C and LANG=de_DE.UTF-8 the answer is empty: LC_ALL decides and LANG is not
    // consulted. C.UTF-8 is cut to C first and ends the same way.
    return locale == "C" || locale == "POSIX" ? "" : locale;
  }
  return "";
}

std::vector<std::string> PreferredUiLanguages() {
  std::vector<std::string> languages;
  const std::string list = Environment("LANGUAGE");
  if (!list.empty()) {
    for (const std::string& entry : Text::Split(list, ":")) {
      const std::string language = WithoutCodesetAndModifier(entry);
      if (!language.empty() && language != "C" && language != "POSIX") languages.push_back(language);
    }
  }
  // The locale comes after the LANGUAGE entries: LANGUAGE=de:fr_FR.UTF-8 with only
  // LANG=de_DE.UTF-8 set gives de, fr_FR, de_DE.
  const std::string locale = UserLocaleName();
  if (!locale.empty()) languages.push_back(locale);
  return languages;
}

void SetDefaultLocale(const std::string& name) {
  GetState().defaultLocale = name;
  DetectUserLocale();
}

void SetAvailableLocales(const BindingProperty& names) {
  State& state = GetState();
  state.available.clear();
  // Names that are not a collection leave the list empty, which IsLocaleAvailable takes as no
  // restriction.
  for (size_t i = 0; names.IsCollection() && i < names.Size(); ++i) {
    const std::string* text = names.At(i).GetString(nullptr);
    state.available.push_back(text != nullptr ? *text : std::string());
  }
  if (!state.currentLocale.empty() && !IsLocaleAvailable(state.currentLocale)) SetLocale("");
}

bool SetLocale(const std::string& name) {
  if (!name.empty()) {
    NativeResourceManager* resources = NativeResourceManager::Get();
    return LoadLocale(resources != nullptr ? resources->ResolveLocale(name) : name);
  }
  // An empty name asks for the default, then for en_US. This path returns true even if neither
  // loads, so true does not prove that a table is present.
  if (!LoadLocale(GetState().defaultLocale)) LoadLocale("en_US");
  return true;
}

bool LoadLocale(const std::string& name) {
  if (!IsLocaleAvailable(name)) {
    Log::Write(Log::WARN, Log::Channel::DBG, "Failed to set locale %s because it is not supported by the install",
               name.c_str());
    return false;
  }
  NativeResourceManager* resources = NativeResourceManager::Get();
  if (resources == nullptr) {
    Log::Write(Log::ERROR, Log::Channel::DBG, "Failed to load locale %s: no resource manager", name.c_str());
    return false;
  }
  auto table = resources->ReadLocalizationFile(name + ".json");
  if (table.Failed()) {
    Log::Write(Log::ERROR, Log::Channel::DBG, "%s", table.GetFailure().GetMessage());
    return false;
  }
  // The failures above return before this point, so a locale that cannot be read leaves the
  // previous table and name in use.
  State& state = GetState();
  state.table = BindingProperty();
  state.table.MoveFrom(*table);
  state.currentLocale = name;
  if (name != "en_US") {
    auto english = resources->ReadLocalizationFile("en_US.json");
    if (english.Failed()) {
      Log::Write(Log::ERROR, Log::Channel::DBG, "%s", english.GetFailure().GetMessage());
    } else {
      for (auto it = english->MembersBegin(); it != english->MembersEnd(); ++it) {
        // Only keys the locale lacks are filled in, so an untranslated text appears in English and
        // not as its key.
        if (!state.table.Has(it->Name())) state.table[it->Name()] = it->Value();
      }
    }
  }
  return true;
}

void DetectUserLocale() {
  for (std::string language : PreferredUiLanguages()) {
    // "en-US" is spelled "en_US" here; a name shorter than three characters has no
    // separator to replace.
    if (language.size() >= 3) language[2] = '_';
    if (SetLocale(language)) return;
  }
  const std::string locale = UserLocaleName();
  const auto rows = LocaleRows();
  const LocaleRow* identified = nullptr;
  for (const LocaleRow& row : rows) {
    if (locale == row.name) {
      identified = &row;
      break;
    }
  }
  if (identified != nullptr) {
    if (SetLocale(identified->name)) return;
    for (const LocaleRow& row : rows) {
      // For fr_CA, 0x0C0C, the first row ending in 0x0C is fr_BE, 0x080C. Only that row is tried;
      // if it fails, the default follows.
      if ((row.lcid & 0xFF) == (identified->lcid & 0xFF)) {
        if (SetLocale(row.name)) return;
        break;
      }
    }
  }
  SetLocale("");
}

const std::string& GetCurrentLocale() { return GetState().currentLocale; }

std::string GetText(const std::string& key) {
  const std::string* text = GetState().table.Find(key).GetString(nullptr);
  // A key without a text is shown as itself; TryGetText reports a failure instead.
  return text != nullptr ? *text : key;
}

MaybeType<Failure, std::string> TryGetText(const std::string& key) {
  const std::string* text = GetState().table.Find(key).GetString(nullptr);
  if (text != nullptr) return *text;
  Failure failure;
  failure.SetMessage("Unable to find localization for \"" + key + "\"");
  Log::Write(Log::ERROR, Log::Channel::DBG, "%s", failure.GetMessage());
  return failure;
}

bool IsLocaleAvailable(const std::string& name) {
  const State& state = GetState();
  if (state.available.empty()) return true;
  for (const std::string& available : state.available) {
    if (EqualsNoCase(available, name)) return true;
  }
  return false;
}

}  // namespace Vell::Localization
