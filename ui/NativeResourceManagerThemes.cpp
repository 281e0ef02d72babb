// The theme and font operations of NativeResourceManager.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/NamedTask.h"
#include "base/StringUtils.h"
#include "base/platform/PathBuffer.h"
#include "binding/Yaml.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "base/StringPrintf.h"
#include "ui/Localization.h"
#include "ui/NativeResourceManager.h"

namespace Vell {

namespace {

// Follows the parts down from root and returns a pointer into its tree, valid only as long as root
// is. An empty value counts as absent and gives null, which is what lets GetThemeProperty move on
// to the default theme.
const BindingProperty* Walk(const BindingProperty& root, const std::vector<std::string>& parts) {
  const BindingProperty* node = &root;
  for (const std::string& part : parts) {
    node = &node->Find(part);
    if (node->IsEmpty()) return nullptr;
  }
  return node;
}

// The value as a whole number when it can be read as one.
bool ToInteger(const BindingProperty& value, int64_t& out) {
  // ToInt64 gives back its argument when it cannot convert, so two different fall-backs expose a
  // failure: an unreadable value yields the minimum and then the maximum, while 12 yields 12 both
  // times. No number has to be reserved to mean "unreadable".
  const int64_t low = value.ToInt64(std::numeric_limits<int64_t>::min());
  const int64_t high = value.ToInt64(std::numeric_limits<int64_t>::max());
  if (low != high) return false;
  out = low;
  return true;
}

}  // namespace

const Theme* NativeResourceManager::FindTheme(const std::string& name) const {
  auto it = themes_.find(name);
  return it == themes_.end() ? nullptr : &it->second;
}

// Makes the named theme current, parsing its file only the first time. Each failure returns before
// currentTheme_ is touched, so the previous theme stays in force.
MaybeType<Failure, void> NativeResourceManager::LoadTheme(const std::string& name) {
  if (FindTheme(name) == nullptr) {
    auto bytes = ReadAssetFile("Themes", name + ".yaml");
    if (bytes.Failed()) return bytes.TakeFailure();
    BindingResult parsed = Yaml::Parse(std::string(reinterpret_cast<const char*>(bytes->data), bytes->size));
    if (!parsed.Succeeded()) {
      return Failure("Failed to deserialize yaml file '{path}': {error}", StringPrintf("Themes/%s.yaml", name),
                     parsed.GetError());
    }
    // Built aside and stored only when complete, so that FindTheme cannot return a half-read
    // theme.
    Theme theme;
    const BindingProperty& resources = parsed.Find("resources");
    for (auto it = resources.MembersBegin(); it != resources.MembersEnd(); ++it) {
      theme.resources[it->Name()] = it->Value().ToString();
    }
    const BindingProperty& colors = parsed.Find("colors");
    for (auto it = colors.MembersBegin(); it != colors.MembersEnd(); ++it) {
      const BindingProperty& items = it->Value();
      // A colour is a list of at least three channels: [255, 128, 0] gets alpha 255, and a fourth
      // item would replace that alpha. A shorter list or a plain value is skipped, and GetColor
      // then falls back as for a missing name.
      if (!items.IsCollection() || items.Size() < 3) continue;
      auto channel = [&](size_t i, int64_t fallback) {
        return static_cast<uint8_t>(items.At(i).GetInteger(fallback));
      };
      theme.colors[it->Name()] = MakeColor(channel(0, 0), channel(1, 0), channel(2, 0),
                                           items.Size() > 3 ? channel(3, 255) : 255);
    }
    theme.properties = parsed.Find("properties");
    theme.lightTheme = parsed.Find("light_theme").GetBool(false);
    themes_.emplace(name, std::move(theme));
  }
  currentTheme_ = name;
  return Ok();
}

MaybeType<Failure, AssetBuffer> NativeResourceManager::GetThemeResource(const std::string& theme,
                                                                        const std::string& key) {
  const Theme* found = FindTheme(theme);
  if (found == nullptr) return Failure("Unable to locate theme '{theme}'", theme);
  auto file = found->resources.find(key);
  if (file == found->resources.end()) {
    return Failure("Unable to locate resource '{resource}' in theme '{theme}'", key, theme);
  }
  // The map holds file names relative to the theme's own folder: a key mapped to "logo.png" in
  // theme "dark" is read from "Themes/dark".
  return ReadAssetFile(StringPrintf("Themes/%s", theme), file->second);
}

MaybeType<Failure, AssetBuffer> NativeResourceManager::GetResource(const std::string& key) {
  if (currentTheme_) {
    auto found = GetThemeResource(*currentTheme_, key);
    // Any failure leads on to the default theme, whether the key is missing or its file cannot be
    // read. If that fails too, only the default theme's failure is returned.
    if (found.Succeeded()) return found;
  }
  return GetThemeResource("default", key);
}

BindingProperty NativeResourceManager::GetThemeProperty(const std::string& path) {
  const std::vector<std::string> parts = Text::Split(path, ".");
  // A hit in the current theme replaces the default's value whole, without merging: if both have
  // "font-style", the caller gets only the current theme's subtree.
  for (const std::string& theme : {currentTheme_.value_or(std::string()), std::string("default")}) {
    const Theme* found = FindTheme(theme);
    if (found == nullptr) continue;
    if (const BindingProperty* value = Walk(found->properties, parts)) return *value;
  }
  return BindingProperty();
}

bool NativeResourceManager::IsLightTheme() const {
  if (currentTheme_) {
    if (const Theme* theme = FindTheme(*currentTheme_)) return theme->lightTheme;
  }
  // The default theme can be absent too, since the constructor only logs a failure to load it; the
  // answer is then false.
  const Theme* fallback = FindTheme("default");
  return fallback != nullptr && fallback->lightTheme;
}

std::string NativeResourceManager::GetThemeName() const { return currentTheme_.value_or("default"); }

Color NativeResourceManager::GetColor(const std::string& name) const {
  // Searched colour by colour, so a theme can leave out a colour and get the default theme's;
  // kDefaultColor is the answer when neither has the name.
  for (const std::string& theme : {currentTheme_.value_or(std::string()), std::string("default")}) {
    const Theme* found = FindTheme(theme);
    if (found == nullptr) continue;
    auto color = found->colors.find(name);
    if (color != found->colors.end()) return color->second;
  }
  return kDefaultColor;
}

MaybeType<Failure, std::unique_ptr<NativeBitmap>> NativeResourceManager::LoadThemeBitmap(const std::string& key) {
  auto bytes = GetResource(key);
  if (bytes.Failed()) return bytes.TakeFailure().AddContext(StringPrintf("Failed to load resource for %s", key));
  auto bitmap = NativeBitmap::CreateFromPng(bytes->data, bytes->size);
  if (bitmap.Failed()) {
    return bitmap.TakeFailure().AddContext(StringPrintf("Failed to create png buffer resource for %s", key));
  }
  return bitmap;
}

// Builds the style in two layers. The "font-style" entry must give a face and an integer size;
// then the "locale-font-style" entry for the current locale replaces face, size and spacing
// independently of each other.
MaybeType<Failure, FontStyle> NativeResourceManager::GetFontStyle(int32_t index) {
  const std::string className = TextStyleClassName(index);
  // Kept in a local because style and face below point into it. A current theme with its own
  // "font-style" must hold each class it is asked for, as gaps are not filled from the default
  // theme.
  const BindingProperty styles = GetThemeProperty("font-style");
  const BindingProperty& style = styles.Find(className);
  if (style.IsEmpty()) return Failure("Unable to find font style for {className}", className);
  const std::string* face = style.Find("font-face").GetString(nullptr);
  if (face == nullptr) return Failure("Font style for {className} has no font-face property", className);
  if (!style.Find("font-size").IsInteger()) {
    return Failure("Font style for {className} has no font-size property", className);
  }
  FontStyle result;
  result.face = *face;
  result.size = static_cast<int32_t>(style.Find("font-size").GetInteger(0));
  result.spacing = style.Find("font-spacing").GetFloat(1.0);

  const BindingProperty overrides = GetThemeProperty("locale-font-style");
  const std::string& locale = Localization::GetCurrentLocale();
  // The full locale is tried first, then the language: "es_MX" becomes "es" when the overrides
  // have no "es_MX" entry. Without an underscore the locale is used unchanged.
  const std::string localeKey = overrides.Has(locale) ? locale : locale.substr(0, locale.find('_'));
  // With no override for this class, none of the three tests below succeeds and the base style
  // stands.
  const BindingProperty& local = overrides.Find(localeKey).Find(className);
  if (const std::string* localFace = local.Find("font-face").GetString(nullptr)) result.face = *localFace;
  int64_t size = 0;
  if (ToInteger(local.Find("font-size"), size)) result.size = static_cast<int32_t>(size);
  // Only a value of float kind replaces the spacing, whereas the size above takes whatever
  // converts to a whole number.
  if (local.Find("font-spacing").Kind() == BindingProperty::kFloat) {
    result.spacing = local.Find("font-spacing").GetFloat(1.0);
  }
  return result;
}

MaybeType<Failure, std::unique_ptr<NativeFont>> NativeResourceManager::CreateFont(int32_t index) {
  auto style = GetFontStyle(index);
  if (style.Failed()) return style.TakeFailure();
  // A size of 14 gives 18.2 and so a cell of 18 pixels; 16 gives 20.8 and so 21.
  const auto cellHeight = static_cast<int32_t>(std::round(style->size * 1.3));
  return fonts_.CreateFont(*style, cellHeight);
}

MaybeType<Failure, void> NativeResourceManager::RegisterFonts() {
  auto tableBytes = ReadAssetFile("Fonts", "faces.yaml");
  if (tableBytes.Failed()) return tableBytes.TakeFailure().AddContext("Registering fonts");
  BindingResult table =
      Yaml::Parse(std::string(reinterpret_cast<const char*>(tableBytes->data), tableBytes->size));
  if (!table.Succeeded()) return Failure("Failed to deserialize yaml file '{path}': {error}", "Fonts/faces.yaml",
                                         table.GetError());
  const BindingProperty& files = table.Find("files");
  std::vector<std::string> names;
  for (size_t i = 0; i < files.Size() && files.IsCollection(); ++i) names.push_back(files.At(i).ToString());
  const auto key = [](const std::string& name) { return Platform::PathJoinToString("Fonts", name.c_str()); };
  // The files that are not cached yet are unpacked at the same time, each on a named
  // thread of its own (ReadAssetFile's reading, without its cache); they are cached and
  // registered here, in the table's order.
  std::vector<NamedTask<AssetBuffer>> reads(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // The cache is not written until the second loop, so a file the table names twice gets two
    // reads here.
    if (assetCache_.count(key(names[i])) != 0) continue;
    // The task has its own copy of the name and must stay away from assetCache_, which has no
    // lock. The second loop waits for each started task, so they are done with this manager before
    // the function returns.
    reads[i] = NamedTask<AssetBuffer>("FontUnpack", [this, name = names[i]] {
      auto read = ReadFromWad("Fonts", name);
      return read.Failed() ? ReadEmbeddedResource("Fonts", name) : read;
    });
  }
  // A font that cannot be read or registered costs only itself: the faces on it fall
  // back to the default face.
  for (size_t i = 0; i < names.size(); ++i) {
    // No task was started for a file that was already cached; ReadAssetFile then finds it there.
    const bool unpackedHere = reads[i].IsValid();
    MaybeType<Failure, AssetBuffer> bytes = unpackedHere ? reads[i].Future().Get() : ReadAssetFile("Fonts", names[i]);
    if (bytes.Succeeded() && unpackedHere && !assetCache_.emplace(key(names[i]), *bytes).second) {
      // A file the table names twice: the first copy stays.
      if (bytes->release != nullptr) bytes->release(&bytes.GetValue());
      // For the list a, b, a the third emplace is refused and its bytes are released, so bytes has
      // to be pointed at the cached first copy before AddFontFile uses it.
      bytes = ReadAssetFile("Fonts", names[i]);
    }
    if (bytes.Failed()) {
      Log::Write(Log::WARN, Log::Channel::DBG, "Failed to load font %s.", names[i].c_str());
      continue;
    }
    MaybeType<Failure, void> added = fonts_.AddFontFile(names[i], bytes->data, bytes->size);
    if (added.Failed()) {
      Log::Write(Log::WARN, Log::Channel::DBG, "Failed to add font resource %s.", names[i].c_str());
    }
  }
  // Comes after the loop, so that the table's faces meet files already registered. A failure is
  // logged and not returned, in keeping with the rule that only an unreadable table fails the
  // call.
  MaybeType<Failure, void> faces = fonts_.AddFaceTable(table);
  if (faces.Failed()) StructuredLogging::Log(Log::WARN, faces.TakeFailure());
  return Ok();
}

}  // namespace Vell
