/*
 * Looks up a character's glyph in one of two caches and renders it on a miss. Blank glyphs for
 * control characters and successful renders are kept, while a failed render leaves nothing behind
 * and is tried again on the next call.
 */
#include "ui/NativeFont.h"

namespace Vell {

MaybeType<Failure, const FontEngine::Glyph*> NativeFont::GetGlyph(char32_t character) {
  std::unique_ptr<FontEngine::Glyph>* slot = nullptr;
  if (character < kFlatGlyphs) {
    if (flatGlyphs_.empty()) flatGlyphs_.resize(kFlatGlyphs);
    slot = &flatGlyphs_[character];
  } else {
    slot = &otherGlyphs_[character];
  }
  if (*slot) return static_cast<const FontEngine::Glyph*>(slot->get());
  // Control characters (line feeds above all) take no room and show nothing, rather
  // than the missing-glyph box.
  if (character < 0x20 || (character >= 0x7F && character < 0xA0)) {
    *slot = std::make_unique<FontEngine::Glyph>();
    return static_cast<const FontEngine::Glyph*>(slot->get());
  }
  const FontEngine::Face* face = FaceFor(character);
  if (face == nullptr) face = faces_.front().get();
  auto glyph = face->RenderGlyph(character);
  if (glyph.Failed()) {
    // The lookup above has already put an empty entry into the map, so it is removed; a flat slot
    // just stays null.
    if (character >= kFlatGlyphs) otherGlyphs_.erase(character);
    return glyph.TakeFailure();
  }
  *slot = std::make_unique<FontEngine::Glyph>(glyph.TakeValue());
  return static_cast<const FontEngine::Glyph*>(slot->get());
}

}  // namespace Vell
