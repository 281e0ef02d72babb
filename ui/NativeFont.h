// FontStyle and NativeFont: a theme's text style and a font made from it.
//
// A FontStyle names a face, a size and a letter spacing, as the theme's "font-style"
// (with the locale's overrides) gives them. A NativeFont is that style opened at a cell
// height of size × 1.3 pixels: the style's face first, then its fallback faces, which
// supply glyphs the first one lacks. The font owns its faces and keeps every glyph it
// has rendered, so that a glyph is rasterised once per font.
//
// Thread-safety: none; a font belongs to the bitmap (and thread) that draws with it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/Failure.h"
#include "base/MaybeType.h"
#include "ui/platform/FontEngine.h"

namespace Vell {

struct FontStyle {
  std::string face;
  int32_t size = 0;
  double spacing = 1.0;
};

// The text style indices of the font operations; any other index names "default".
enum TextStyle : int32_t {
  kBody1 = 0,
  kBody2 = 1,
  kButton1 = 2,
  kButton1Subtext = 3,
  kButton2 = 4,
  kButton3 = 5,
  kCaption = 6,
  kH5 = 7,
  kInstallAction = 8,
  kInstallEta = 9,
};
inline constexpr int32_t kTextStyleCount = 10;

// "Body-1" ... "Install-ETA" for the indices above, "default" for any other.
const char* TextStyleClassName(int32_t index);

class NativeFont {
 public:
  NativeFont(FontStyle style, int32_t cellHeight, std::vector<std::unique_ptr<FontEngine::Face>> faces)
      : style_(std::move(style)), cellHeight_(cellHeight), faces_(std::move(faces)) {}

  const FontStyle& GetStyle() const { return style_; }
  int32_t GetCellHeight() const { return cellHeight_; }
  // The style's face first, then its fallbacks; never empty.
  const std::vector<std::unique_ptr<FontEngine::Face>>& GetFaces() const { return faces_; }
  // The first face that has a glyph for `character`, or null.
  const FontEngine::Face* FaceFor(char32_t character) const {
    for (const auto& face : faces_) {
      if (face->HasGlyph(character)) return face.get();
    }
    return nullptr;
  }
  // Pixels from the top of the cell to the baseline: the style's face's ascender.
  int32_t GetAscent() const { return faces_.front()->Ascender(); }
  // The glyph for `character` from FaceFor (the style's face's missing-glyph shape when
  // no face has one), rendered on first use; the pointer lives as long as the font.
  MaybeType<Failure, const FontEngine::Glyph*> GetGlyph(char32_t character);

 private:
  FontStyle style_;
  int32_t cellHeight_;
  std::vector<std::unique_ptr<FontEngine::Face>> faces_;
  // Latin text stays in the flat table; everything else goes to the map.
  static constexpr char32_t kFlatGlyphs = 0x250;
  std::vector<std::unique_ptr<FontEngine::Glyph>> flatGlyphs_;
  std::unordered_map<char32_t, std::unique_ptr<FontEngine::Glyph>> otherGlyphs_;
};

}  // namespace Vell
