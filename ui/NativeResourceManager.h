// NativeResourceManager: read access to the assets the program carries (settings,
// locale tables, themes and their images, the font archive), the loaded themes, and
// the fonts built from a theme's text styles.
//
// An asset is named by a folder and a file; its key joins them with "/". A read looks
// in the cache, then in the mounted WAD archives, then among the embedded assets
// (resources/EmbeddedAssets.h), first by the joined path and then by the bare file
// name (the locale tables sit at the top level), without regard to case. Every asset
// read is cached for the life of the manager, unless TakeCachedResource hands it over.
// The theme "default" is loaded by the constructor and is the fall-back of every theme
// lookup.
//
// It is a process-wide singleton: the constructor sets the pointer Get() returns and
// the destructor clears it. The manager is used from the UI thread (and from start-up
// before other threads exist); only the archive set has a lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/Failure.h"
#include "base/MaybeType.h"
#include "binding/BindingProperty.h"
#include "binding/BindingResult.h"
#include "ui/Color.h"
#include "ui/FontCollection.h"
#include "ui/NativeBitmap.h"
#include "ui/NativeFont.h"
#include "ui/WadFile.h"

namespace Vell {

// The bytes of one asset. `release` frees them when they were read from an archive;
// it is null for bytes that live in the program's image.
struct AssetBuffer {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  void (*release)(AssetBuffer* buffer) = nullptr;
};

struct Theme {
  std::unordered_map<std::string, std::string> resources;  // resource key to file name
  std::unordered_map<std::string, Color> colors;
  BindingProperty properties;
  bool lightTheme = false;
};

class NativeResourceManager {
 public:
  // Loads the theme "default"; a failure is logged and the manager works all the same.
  explicit NativeResourceManager(const std::string& applicationRoot);
  virtual ~NativeResourceManager();
  NativeResourceManager(const NativeResourceManager&) = delete;
  NativeResourceManager& operator=(const NativeResourceManager&) = delete;

  // The living manager, or null.
  static NativeResourceManager* Get();

  const std::string& GetApplicationRoot() const { return applicationRoot_; }

  // Assets. The buffers of ReadAssetFile stay owned by the cache.
  MaybeType<Failure, AssetBuffer> ReadAssetFile(const std::string& folder, const std::string& file);
  MaybeType<Failure, AssetBuffer> ReadEmbeddedResource(const std::string& folder, const std::string& file);
  MaybeType<Failure, AssetBuffer> ReadFromWad(const std::string& folder, const std::string& file);
  // Removes the asset from the cache; the caller calls its release function, if any.
  MaybeType<Failure, AssetBuffer> TakeCachedResource(const std::string& folder, const std::string& file);
  // Mounts the archive asset (folder, file) under the name folder + "/" + file.
  MaybeType<Failure, void> MountWadFromResource(const std::string& folder, const std::string& file);
  // Mounts the archive in `stream` under `name`, checked with the embedded public key.
  // The stream is kept when the mount succeeds; on failure "Failed to mount in-memory
  // WadFile '<name>'".
  MaybeType<Failure, void> MountWad(const std::string& name, std::unique_ptr<FileSystem::Stream> stream);
  bool UnmountWad(const std::string& name);
  void OnWadCorruption(const AString& path, uint64_t chunk);
  // The embedded "system.yaml", parsed.
  BindingResult LoadSystemSettings();

  // Themes.
  MaybeType<Failure, void> LoadTheme(const std::string& name);
  MaybeType<Failure, AssetBuffer> GetThemeResource(const std::string& theme, const std::string& key);
  MaybeType<Failure, AssetBuffer> GetResource(const std::string& key);
  // The value at the dotted path in the current theme's properties, else in those of
  // "default"; an empty value when neither has it.
  BindingProperty GetThemeProperty(const std::string& path);
  bool IsLightTheme() const;
  std::string GetThemeName() const;
  Color GetColor(const std::string& name) const;
  MaybeType<Failure, std::unique_ptr<NativeBitmap>> LoadThemeBitmap(const std::string& key);

  // Fonts.
  MaybeType<Failure, FontStyle> GetFontStyle(int32_t index);
  MaybeType<Failure, std::unique_ptr<NativeFont>> CreateFont(int32_t index);
  // Registers the shipped fonts: the face table "Fonts/faces.yaml" and every font file
  // it lists, read as assets (from the mounted font archive). A file that cannot be read
  // logs "Failed to load font <file>.", one that is no font "Failed to add font resource
  // <file>." (both WARN), and the others are registered all the same; the faces on a
  // missing file get the default face. Fails only when the face table cannot be read.
  MaybeType<Failure, void> RegisterFonts();
  FontCollection& GetFonts() { return fonts_; }

  // Locale tables (ui/Localization.h).
  // The name of a carried locale table for `requested`: itself when a table of that
  // locale exists, else the last table of the same language, else unchanged.
  std::string ResolveLocale(const std::string& requested);
  MaybeType<Failure, BindingProperty> ReadLocalizationFile(const std::string& file);

 private:
  const Theme* FindTheme(const std::string& name) const;

  std::unordered_map<std::string, Theme> themes_;
  std::unordered_map<std::string, AssetBuffer> assetCache_;
  std::optional<std::string> currentTheme_;
  std::string applicationRoot_;
  std::unique_ptr<WadFileSet> wadFiles_;
  FontCollection fonts_;
};

}  // namespace Vell
