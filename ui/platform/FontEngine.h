// FontEngine: font files read from memory and faces opened at a pixel size, over the
// system's font rasteriser. Fonts are parsed by the rasteriser alone.
//
// A FontFile holds a copy of a font file's bytes; the faces opened from it share them
// and keep them alive. A Face is one face of a file at one cell height (the height of
// the glyph cell in pixels, ascender to descender); it renders glyphs as 8-bit coverage
// images with whole-pixel advances.
//
// Thread-safety: opening and closing faces is serialised inside; one Face is used by
// one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/Failure.h"
#include "base/MaybeType.h"

namespace Vell::FontEngine {

class FontFile {
 public:
  // Copies the bytes and checks that the rasteriser reads them as a font; a failure
  // carries the rasteriser's reason.
  static MaybeType<Failure, std::shared_ptr<const FontFile>> FromMemory(const uint8_t* data, size_t size);

  int32_t FaceCount() const { return faceCount_; }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  int32_t faceCount_ = 0;
};

// One rendered glyph: a coverage image (0 clear to 255 covered), `width` wide and
// `rows` high, whose top-left pixel lies `left` pixels right of the pen and `top` pixels
// above the baseline; `advance` moves the pen, in whole pixels.
struct Glyph {
  int32_t advance = 0;
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t rows = 0;
  std::vector<uint8_t> coverage;
};

class Face {
 public:
  // Face `index` of `file`, sized so that its glyph cell is `cellHeight` pixels high.
  static MaybeType<Failure, std::unique_ptr<Face>> Open(std::shared_ptr<const FontFile> file,
                                                        int32_t index, int32_t cellHeight);
  ~Face();
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  bool HasGlyph(char32_t character) const;
  std::string FamilyName() const;
  std::string StyleName() const;
  // Metrics at the face's size, in whole pixels.
  int32_t Ascender() const;
  int32_t Descender() const;  // negative below the baseline
  int32_t LineHeight() const;
  // Renders `character` (the face's missing-glyph shape when it has none) with light
  // hinting in grey levels. Fails with the rasteriser's reason.
  MaybeType<Failure, Glyph> RenderGlyph(char32_t character) const;

 private:
  Face() = default;

  std::shared_ptr<const FontFile> file_;
  void* face_ = nullptr;  // the rasteriser's face
};

}  // namespace Vell::FontEngine
