/*
 * Turns asset names into bytes and builds the loading of settings, locale tables and archives on
 * that one path. ReadAssetFile hands out pointers to bytes the cache keeps, so its callers must
 * not release them. An archive loaded as an asset is mounted over its cached bytes, which ties the
 * cache to the mounted set and fixes the order of teardown. The two raw readers, ReadFromWad and
 * ReadEmbeddedResource, leave the cache alone, so font loading can run them on other threads.
 */
#include "ui/NativeResourceManager.h"

#include <algorithm>
#include <cstring>

#include "base/Memory.h"
#include "base/platform/PathBuffer.h"
#include "binding/Json.h"
#include "binding/Yaml.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "base/StringPrintf.h"
#include "resources/EmbeddedAssets.h"

namespace Vell {

namespace {

NativeResourceManager* gResourceManager = nullptr;

void FreeAssetBytes(AssetBuffer* buffer) {
  Memory::Free(const_cast<uint8_t*>(buffer->data));
  buffer->data = nullptr;
}

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The embedded asset named `name` without regard to case, or null.
const EmbeddedAssets::Asset* FindEmbedded(const std::string& name) {
  // The binary search depends on All() being ordered by strcmp on upper-case names:
  // "Themes/default.yaml" is looked up as "THEMES/DEFAULT.YAML".
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(), UpperAscii);
  const auto assets = EmbeddedAssets::All();
  auto it = std::lower_bound(assets.begin(), assets.end(), upper,
                             [](const EmbeddedAssets::Asset& asset, const std::string& key) {
                               return std::strcmp(asset.name, key.c_str()) < 0;
                             });
  // lower_bound gives the first name not less than the key, so a missing asset lands on its
  // neighbour and needs the equality test.
  if (it == assets.end() || upper != it->name) return nullptr;
  return &*it;
}

}  // namespace

NativeResourceManager::NativeResourceManager(const std::string& applicationRoot)
    : applicationRoot_(applicationRoot) {
  gResourceManager = this;
  auto loaded = LoadTheme("default");
  if (loaded.Failed()) StructuredLogging::Log(Log::ERROR, loaded.TakeFailure().AddContext("Starting NativeResourceManager"));
}

NativeResourceManager::~NativeResourceManager() {
  // Mounted archives may read from bytes the cache owns, and their corruption callback captures
  // this manager, so the set has to go before the buffers are released.
  if (wadFiles_) wadFiles_->UnmountAll();
  wadFiles_.reset();
  for (auto& [key, buffer] : assetCache_) {
    if (buffer.release != nullptr) buffer.release(&buffer);
  }
  // A manager created later may have taken the pointer over; then it is left alone.
  if (gResourceManager == this) gResourceManager = nullptr;
}

NativeResourceManager* NativeResourceManager::Get() { return gResourceManager; }

MaybeType<Failure, AssetBuffer> NativeResourceManager::ReadAssetFile(const std::string& folder,
                                                                     const std::string& file) {
  const std::string key = Platform::PathJoinToString(folder.c_str(), file.c_str());
  auto cached = assetCache_.find(key);
  if (cached != assetCache_.end()) return cached->second;
  auto read = ReadFromWad(folder, file);
  // When both sources fail, the caller sees the failure of the embedded lookup and the archive's
  // is dropped. Failures are not cached, so an asset can still turn up once its archive is
  // mounted.
  if (read.Failed()) read = ReadEmbeddedResource(folder, file);
  if (read.Failed()) return read;
  assetCache_.emplace(key, *read);
  return read;
}

MaybeType<Failure, AssetBuffer> NativeResourceManager::ReadEmbeddedResource(const std::string& folder,
                                                                            const std::string& file) {
  const std::string path = Platform::PathJoinToString(folder.c_str(), file.c_str());
  const EmbeddedAssets::Asset* asset = FindEmbedded(path);
  // For "Localization/es_MX.json" this second try finds a table stored simply as "es_MX.json".
  if (asset == nullptr) asset = FindEmbedded(file);
  if (asset == nullptr) {
    Failure failure;
    failure.SetMessage(StringPrintf("Failed to find resource \"%1\" or \"%2\".", path, file));
    return failure;
  }
  return AssetBuffer{asset->data, static_cast<uint32_t>(asset->size), nullptr};
}

MaybeType<Failure, AssetBuffer> NativeResourceManager::ReadFromWad(const std::string& folder, const std::string& file) {
  if (!wadFiles_) return Failure("No WAD files mounted");
  const std::string path = Platform::PathJoinToString(folder.c_str(), file.c_str());
  const AString name(path.c_str());
  if (!wadFiles_->Exists(name)) return Failure("No file named {path} exists in any mounted WAD file", path);
  auto stream = wadFiles_->Open(name);
  if (!stream) return Failure("Reading file {path} from WAD file failed", path);
  const uint64_t size = stream->GetSize();
  // An unpacked entry's bytes are taken over as they are, not copied.
  if (const uint8_t* owned = stream->TakeData()) return AssetBuffer{owned, static_cast<uint32_t>(size), FreeAssetBytes};
  // An empty entry still asks for one byte, so that a null pointer here means a failed allocation
  // and not an empty file.
  auto* bytes = static_cast<uint8_t*>(Memory::Allocate(size > 0 ? size : 1));
  if (bytes == nullptr || stream->Read(bytes, size) != size) {
    Memory::Free(bytes);
    return Failure("Reading file {path} from WAD file failed", path);
  }
  return AssetBuffer{bytes, static_cast<uint32_t>(size), FreeAssetBytes};
}

MaybeType<Failure, AssetBuffer> NativeResourceManager::TakeCachedResource(const std::string& folder,
                                                                          const std::string& file) {
  const std::string key = Platform::PathJoinToString(folder.c_str(), file.c_str());
  auto cached = assetCache_.find(key);
  if (cached == assetCache_.end()) {
    Failure failure;
    failure.SetMessage(StringPrintf("No cached resource named '%s'", key));
    return failure;
  }
  // Ownership passes to the caller with this copy: once the entry is erased, the destructor no
  // longer releases the bytes. An archive mounted from the cache must stay there while it is
  // mounted, since its stream reads these bytes.
  AssetBuffer buffer = cached->second;
  assetCache_.erase(cached);
  return buffer;
}

MaybeType<Failure, void> NativeResourceManager::MountWadFromResource(const std::string& folder,
                                                                     const std::string& file) {
  // UnmountWad has to be given this same joined name.
  const std::string name = folder + "/" + file;
  auto bytes = ReadAssetFile(folder, file);
  if (bytes.Failed()) {
    return bytes.TakeFailure().AddContext("Failed to load WadFile data through resource '{path}'", name);
  }
  // The cache keeps the archive's bytes; the stream only borrows them.
  return MountWad(name, std::make_unique<FileSystem::MemoryFile>(bytes->data, bytes->size, false));
}

MaybeType<Failure, void> NativeResourceManager::MountWad(const std::string& name,
                                                         std::unique_ptr<FileSystem::Stream> stream) {
  // The first mount creates the set with its key; until then ReadFromWad fails at once and reads
  // go on to the embedded assets.
  if (!wadFiles_) {
    const auto key = EmbeddedAssets::WadPublicKey();
    wadFiles_ = std::make_unique<WadFileSet>(key.data(), key.size());
  }
  const bool mounted = wadFiles_->Mount(AString(name.c_str()), stream, [this](const AString& path, uint64_t chunk) {
    OnWadCorruption(path, chunk);
  });
  if (!mounted) return Failure("Failed to mount in-memory WadFile '{path}'", name);
  return Ok();
}

bool NativeResourceManager::UnmountWad(const std::string& name) {
  return wadFiles_ && wadFiles_->Unmount(AString(name.c_str()));
}

void NativeResourceManager::OnWadCorruption(const AString& path, uint64_t chunk) {
  Log::Write(Log::ERROR, Log::Channel::DBG, "Data corruption detected. WadFile chunk verification failed: %s chunk %llu",
             path.Data(), static_cast<unsigned long long>(chunk));
}

BindingResult NativeResourceManager::LoadSystemSettings() {
  auto bytes = ReadAssetFile("", "system.yaml");
  if (bytes.Failed()) return BindingResult::FromError(bytes.GetFailure().GetMessage());
  return Yaml::Parse(std::string(reinterpret_cast<const char*>(bytes->data), bytes->size));
}

std::string NativeResourceManager::ResolveLocale(const std::string& requested) {
  std::string wanted(requested);
  std::transform(wanted.begin(), wanted.end(), wanted.begin(), LowerAscii);
  std::string candidate;
  // In ascending order of name, so that among several tables of one language the last
  // one wins (es_MX over es_AR and es_ES, zh_TW over zh_CN and zh_MY).
  for (const EmbeddedAssets::Asset& asset : EmbeddedAssets::All()) {
    std::string name(asset.name);
    std::transform(name.begin(), name.end(), name.begin(), LowerAscii);
    // A locale table is named like "es_MX.json": five characters of locale and then ".json", ten
    // in all, with no folder in front.
    if (name.size() < 10 || name.compare(5, 5, ".json") != 0) continue;
    // An exact match ends the search and beats a candidate found earlier. The caller's own
    // spelling is returned, not the table's.
    if (wanted.size() >= 5 && name.compare(0, 5, wanted, 0, 5) == 0) return requested;
    // With tables es_AR, es_ES and es_MX, a request for "es_CO" sets the candidate three times and
    // ends with "es_mx".
    if (wanted.size() >= 2 && name.compare(0, 2, wanted, 0, 2) == 0) candidate = name.substr(0, 5);
  }
  if (candidate.empty()) return requested;
  // The names were lowered for comparison, so the region gets its capitals back: "es_mx" becomes
  // "es_MX".
  candidate[3] = UpperAscii(candidate[3]);
  candidate[4] = UpperAscii(candidate[4]);
  return candidate;
}

MaybeType<Failure, BindingProperty> NativeResourceManager::ReadLocalizationFile(const std::string& file) {
  auto bytes = ReadAssetFile("Localization", file);
  if (bytes.Failed()) return Failure("Failed to find localization file: {#localization}", file);
  BindingResult parsed = Json::Parse(std::string(reinterpret_cast<const char*>(bytes->data), bytes->size));
  if (!parsed.Succeeded()) return Failure("Failed to parse localization file: {#localization}", file);
  BindingProperty table;
  table.MoveFrom(parsed);
  return table;
}

}  // namespace Vell
