/*
 * Turns a font file's bytes into FreeType faces and copies rendered glyphs out of them. FromMemory
 * keeps the bytes and asks FreeType how many faces they hold; Open makes a lasting FT_Face over
 * the same bytes and sizes it, and the metric and render methods read that face. FreeType reads
 * the bytes in place, so they must stay alive until FT_Done_Face has run. One FT_Library, started
 * on first use, serves all faces.
 */
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstddef>

#include "base/Mutex.h"
#include "ui/platform/FontEngine.h"

namespace Vell::FontEngine {

namespace {

// FreeType wants creating and destroying faces of one library serialised.
Mutex gLibraryMutex;
FT_Library gLibrary GUARDED_BY(gLibraryMutex) = nullptr;

// Starts FreeType when there is no library yet. A failed start leaves gLibrary null, so the next
// call tries again, and callers must check for null.
FT_Library Library() REQUIRES(gLibraryMutex) {
  if (gLibrary == nullptr && FT_Init_FreeType(&gLibrary) != 0) gLibrary = nullptr;
  return gLibrary;
}

// FT_Error_String gives null when FreeType was built without its messages; the number is then
// reported instead.
std::string ErrorText(FT_Error error) {
  const char* text = FT_Error_String(error);
  if (text != nullptr) return text;
  return "FreeType error " + std::to_string(error);
}

}  // namespace

MaybeType<Failure, std::shared_ptr<const FontFile>> FontFile::FromMemory(const uint8_t* data, size_t size) {
  auto file = std::make_shared<FontFile>();
  file->bytes_.assign(data, data + size);
  MutexLock hold(gLibraryMutex);
  FT_Library library = Library();
  if (library == nullptr) return Failure("Could not start the font rasteriser");
  FT_Face face = nullptr;
  // Index -1 only asks how many faces the file holds.
  const FT_Error error = FT_New_Memory_Face(library, file->bytes_.data(),
                                            static_cast<FT_Long>(file->bytes_.size()), -1, &face);
  if (error != 0) return Failure("Not a font file: {reason}", ErrorText(error));
  file->faceCount_ = static_cast<int32_t>(face->num_faces);
  FT_Done_Face(face);
  return std::shared_ptr<const FontFile>(std::move(file));
}

MaybeType<Failure, std::unique_ptr<Face>> Face::Open(std::shared_ptr<const FontFile> file, int32_t index,
                                                     int32_t cellHeight) {
  // A negative index must not get through: FreeType takes it as a query about the file, as
  // FromMemory does with -1.
  if (!file || index < 0 || index >= file->FaceCount()) return Failure("No such face in the font file");
  // Declared before the lock so that a failed return releases the lock first: ~Face takes
  // gLibraryMutex itself.
  std::unique_ptr<Face> result(new Face());
  result->file_ = std::move(file);
  MutexLock hold(gLibraryMutex);
  FT_Library library = Library();
  if (library == nullptr) return Failure("Could not start the font rasteriser");
  FT_Face face = nullptr;
  FT_Error error = FT_New_Memory_Face(library, result->file_->Bytes().data(),
                                      static_cast<FT_Long>(result->file_->Bytes().size()), index, &face);
  if (error != 0) return Failure("{reason}", ErrorText(error));
  result->face_ = face;
  // The cell height is the real (ascender to descender) size of the face.
  FT_Size_RequestRec request = {};
  request.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;
  // FreeType counts in 1/64 pixel, so a cell of 20 pixels is requested as 1280. The width stays 0,
  // which scales it like the height.
  request.height = static_cast<FT_Long>(cellHeight) * 64;
  error = FT_Request_Size(face, &request);
  if (error != 0) return Failure("{reason}", ErrorText(error));
  return result;
}

Face::~Face() {
  // Null when Open failed before it had a face. file_ is destroyed after this body, so
  // FT_Done_Face still finds the bytes.
  if (face_ == nullptr) return;
  MutexLock hold(gLibraryMutex);
  FT_Done_Face(static_cast<FT_Face>(face_));
}

// Glyph index 0 is the missing-glyph shape.
bool Face::HasGlyph(char32_t character) const {
  return FT_Get_Char_Index(static_cast<FT_Face>(face_), character) != 0;
}

std::string Face::FamilyName() const {
  const char* name = static_cast<FT_Face>(face_)->family_name;
  return name != nullptr ? name : "";
}

std::string Face::StyleName() const {
  const char* name = static_cast<FT_Face>(face_)->style_name;
  return name != nullptr ? name : "";
}

int32_t Face::Ascender() const {
  // Rounds up from 1/64 pixel so no part of a glyph is cut off: 700 gives 763 >> 6 = 11.
  return static_cast<int32_t>((static_cast<FT_Face>(face_)->size->metrics.ascender + 63) >> 6);
}

int32_t Face::Descender() const {
  // The shift rounds towards minus infinity, which is away from the baseline: -150 gives -3.
  return static_cast<int32_t>(static_cast<FT_Face>(face_)->size->metrics.descender >> 6);
}

int32_t Face::LineHeight() const {
  return static_cast<int32_t>((static_cast<FT_Face>(face_)->size->metrics.height + 63) >> 6);
}

MaybeType<Failure, Glyph> Face::RenderGlyph(char32_t character) const {
  auto* face = static_cast<FT_Face>(face_);
  FT_Error error = FT_Load_Char(face, character, FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT);
  if (error != 0) return Failure("{reason}", ErrorText(error));
  // The slot belongs to the face and the next load overwrites it, so the image is copied out
  // below.
  const FT_GlyphSlot slot = face->glyph;
  const FT_Bitmap& bitmap = slot->bitmap;
  if (bitmap.rows != 0 && bitmap.width != 0 &&
      (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY || bitmap.pitch < static_cast<int>(bitmap.width))) {
    return Failure("The font rasteriser gave a glyph that is not in grey levels");
  }
  // A glyph never comes near this at the sizes the themes use; a larger one is a broken
  // font, not something to allocate for.
  constexpr unsigned kMaxSide = 2048;
  if (bitmap.width > kMaxSide || bitmap.rows > kMaxSide) return Failure("Glyph too large");
  Glyph glyph;
  // Rounds to the nearest pixel: 620 / 64 is 9.7 and gives 10.
  glyph.advance = static_cast<int32_t>((slot->advance.x + 32) >> 6);
  glyph.left = slot->bitmap_left;
  glyph.top = slot->bitmap_top;
  glyph.width = static_cast<int32_t>(bitmap.width);
  glyph.rows = static_cast<int32_t>(bitmap.rows);
  glyph.coverage.resize(static_cast<size_t>(glyph.width) * glyph.rows);
  for (int32_t y = 0; y < glyph.rows; ++y) {
    // Rows are copied one at a time because the pitch may exceed the width; the copy is packed
    // without padding.
    const unsigned char* row = bitmap.buffer + static_cast<ptrdiff_t>(y) * bitmap.pitch;
    std::copy(row, row + glyph.width, glyph.coverage.begin() + static_cast<ptrdiff_t>(y) * glyph.width);
  }
  return glyph;
}

}  // namespace Vell::FontEngine
