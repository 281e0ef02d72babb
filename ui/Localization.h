// Localization: the user-interface language and the texts of the locale tables.
//
// The module picks a locale from an explicit choice, the user's preferred languages or
// the user's locale, loads that locale's table through the resource manager
// (ui/NativeResourceManager.h), fills every key the table lacks from the US English
// table, and answers lookups by key. Locale names are a language, "_" and a region
// ("en_US"); a table is the JSON file of the name followed by ".json".
//
// The preferred languages are the entries of LANGUAGE (separated by ':'), then the
// locale of the first of LC_ALL, LC_MESSAGES and LANG that is set, without its codeset
// and modifier; a "C" or "POSIX" locale names no language.
//
// Process-wide state used from the UI thread only; no locks.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/Failure.h"
#include "base/MaybeType.h"
#include "binding/BindingProperty.h"

namespace Vell::Localization {

// Stores the default locale, then runs DetectUserLocale.
void SetDefaultLocale(const std::string& name);
// Replaces the available locales with the texts of `names` (anything else counts as
// ""); an empty list accepts every locale. A current locale that is no longer
// available is replaced as SetLocale("") does.
void SetAvailableLocales(const BindingProperty& names);
// A non-empty name loads the table that ResolveLocale gives for it and returns whether
// that worked. An empty name loads the default locale, else "en_US", and returns true.
bool SetLocale(const std::string& name);
// Loads the table of exactly `name`, fills it from "en_US", and makes it current.
bool LoadLocale(const std::string& name);
// Tries the preferred languages in order, then the locale's identifier and its
// language's, then SetLocale("").
void DetectUserLocale();

const std::string& GetCurrentLocale();
// The text for `key`, or the key itself when the table has no text for it.
std::string GetText(const std::string& key);
// The text, or "Unable to find localization for \"<key>\"" (also logged).
MaybeType<Failure, std::string> TryGetText(const std::string& key);
bool IsLocaleAvailable(const std::string& name);

// The preferred languages as DetectUserLocale reads them from the environment.
std::vector<std::string> PreferredUiLanguages();
// The locale of LC_ALL, LC_MESSAGES or LANG, or "" when none names one.
std::string UserLocaleName();

// The locale identifier table: Windows locale identifiers to locale names.
const std::unordered_map<uint32_t, std::string>& LocaleFromLcid();

}  // namespace Vell::Localization
