/*
 * Keeps font files by name and, on top of them, a table of faces that refer to those files. Files
 * must be added before the table that names them, because AddFaceTable checks each face against
 * the files present at that moment. CreateFont relies on that check and builds a chain of opened
 * faces, the primary one first and its fallbacks after it.
 */
#include "ui/FontCollection.h"

namespace Vell {

// An index outside the table, negative ones included, gives "default".
const char* TextStyleClassName(int32_t index) {
  static const char* const kNames[kTextStyleCount] = {
      "Body-1", "Body-2", "Button-1", "Button-1-Subtext", "Button-2",
      "Button-3", "Caption", "H5", "Install-Action", "Install-ETA"};
  return index >= 0 && index < kTextStyleCount ? kNames[index] : "default";
}

// The bytes are parsed before anything is stored, so a failed call leaves the collection as it
// was. Adding a name again replaces its file.
MaybeType<Failure, void> FontCollection::AddFontFile(const std::string& fileName, const uint8_t* data, size_t size) {
  auto file = FontEngine::FontFile::FromMemory(data, size);
  if (file.Failed()) return file.TakeFailure().AddContext("Failed to register font '{file}'", fileName);
  if (files_.empty()) firstFile_ = fileName;
  files_[fileName] = file.TakeValue();
  return Ok();
}

MaybeType<Failure, void> FontCollection::AddFaceTable(const BindingProperty& table) {
  std::vector<std::string> unusable;
  const BindingProperty& faces = table.Find("faces");
  for (auto it = faces.MembersBegin(); it != faces.MembersEnd(); ++it) {
    const BindingProperty& value = it->Value();
    FaceEntry entry;
    static const std::string kNone;
    entry.file = *value.Find("file").GetString(&kNone);
    entry.index = static_cast<int32_t>(value.Find("index").GetInteger(0));
    auto file = files_.find(entry.file);
    // The test for a missing file comes first, as the face count is read through the iterator.
    if (file == files_.end() || entry.index < 0 || entry.index >= file->second->FaceCount()) {
      unusable.push_back(it->Name());
      continue;
    }
    const BindingProperty& fallbacks = value.Find("fallbacks");
    for (size_t i = 0; i < fallbacks.Size() && fallbacks.IsCollection(); ++i) {
      entry.fallbacks.push_back(*fallbacks.At(i).GetString(&kNone));
    }
    faces_[it->Name()] = std::move(entry);
  }
  // A table without a default keeps the one set by an earlier table.
  if (const std::string* name = table.Find("default").GetString(nullptr)) defaultFace_ = *name;
  if (unusable.empty()) return Ok();
  std::string names;
  for (const std::string& name : unusable) names += (names.empty() ? "" : ", ") + name;
  return Failure("Font faces name no registered font file: {faces}", names);
}

MaybeType<Failure, std::unique_ptr<NativeFont>> FontCollection::CreateFont(const FontStyle& style,
                                                                          int32_t cellHeight) const {
  if (files_.empty()) return Failure("CreateFont failed loading font '{fontName}'", style.face);
  // The at() lookups cannot miss: faces_ holds only faces whose file was found, files are never
  // removed, and firstFile_ is set once files_ is not empty.
  auto open = [&](const std::string& name) -> MaybeType<Failure, std::unique_ptr<FontEngine::Face>> {
    auto face = faces_.find(name);
    if (face == faces_.end()) face = faces_.find(defaultFace_);
    if (face == faces_.end()) return FontEngine::Face::Open(files_.at(firstFile_), 0, cellHeight);
    return FontEngine::Face::Open(files_.at(face->second.file), face->second.index, cellHeight);
  };
  std::vector<std::unique_ptr<FontEngine::Face>> chain;
  auto primary = open(style.face);
  if (primary.Failed()) {
    return primary.TakeFailure().AddContext("CreateFont failed loading font '{fontName}'", style.face);
  }
  chain.push_back(primary.TakeValue());
  // Looked up again for the fallbacks, so an unknown face also gets those of the default face.
  auto entry = faces_.find(style.face);
  if (entry == faces_.end()) entry = faces_.find(defaultFace_);
  if (entry != faces_.end()) {
    // Unknown names are skipped because open would add the default face in their place. The
    // fallbacks of a fallback are not followed.
    for (const std::string& fallback : entry->second.fallbacks) {
      // A fallback that cannot be opened only costs the glyphs it would have given.
      if (!faces_.count(fallback)) continue;
      auto face = open(fallback);
      if (face.Succeeded()) chain.push_back(face.TakeValue());
    }
  }
  return std::make_unique<NativeFont>(style, cellHeight, std::move(chain));
}

}  // namespace Vell
