// FontCollection: the fonts the program has registered, and the face names it knows.
//
// Font files are added from memory (the collection keeps a copy); a face table maps
// each face name a theme may use to a file, a face index in it and fallback faces
// (resources/Fonts/faces.yaml). CreateFont opens a face by name: a name the table does
// not know gets the default face (the table's "default", else the first face of the
// first file added).
//
// Thread-safety: none; the collection is filled and used on the UI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/Failure.h"
#include "base/MaybeType.h"
#include "binding/BindingProperty.h"
#include "ui/NativeFont.h"
#include "ui/platform/FontEngine.h"

namespace Vell {

class FontCollection {
 public:
  // Adds a font file under its file name; fails when the bytes are not a font.
  MaybeType<Failure, void> AddFontFile(const std::string& fileName, const uint8_t* data, size_t size);
  // Adds the faces of a face table: "faces" maps names to {file, index, fallbacks},
  // "default" names the default face. A face that names a file that was not added, or an
  // index the file does not have, is left out (it gets the default face); the result then
  // fails, naming those faces, while the others are added.
  MaybeType<Failure, void> AddFaceTable(const BindingProperty& table);

  bool IsEmpty() const { return files_.empty(); }
  bool HasFace(const std::string& face) const { return faces_.count(face) != 0; }

  // Opens `style`'s face (or the default face) and its fallbacks at `cellHeight`
  // pixels. Fails with "CreateFont failed loading font '<face>'" when no font is
  // registered, followed by the rasteriser's reason when the face cannot be opened.
  MaybeType<Failure, std::unique_ptr<NativeFont>> CreateFont(const FontStyle& style, int32_t cellHeight) const;

 private:
  struct FaceEntry {
    std::string file;
    int32_t index = 0;
    std::vector<std::string> fallbacks;
  };

  std::unordered_map<std::string, std::shared_ptr<const FontEngine::FontFile>> files_;
  std::string firstFile_;
  std::unordered_map<std::string, FaceEntry> faces_;
  std::string defaultFace_;
};

}  // namespace Vell
