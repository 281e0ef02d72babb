/*
 * Checks PNG decoding and the drawing operations of NativeBitmap. For decoding, WritePng encodes a
 * small image into memory with libpng and records the straight colour of each pixel; the tests
 * decode those bytes and compare the result with the same colours after Premultiplied. Header and
 * damage tests start from one such valid file and patch or cut its bytes. The drawing tests fill
 * tiny bitmaps with one colour, run an operation and compare pixels, each a 32-bit value with
 * alpha in the top byte, then red, green and blue.
 */
#include "ui/NativeBitmap.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/Memory.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/Png.h"

namespace Vell {
namespace {

// An image as libpng is given it: one sample vector per row.
struct PngCase {
  // Label printed when a check on this image fails.
  const char* what;
  int colorType;
  int bitDepth;
  bool interlaced;
  bool transparency;  // a tRNS chunk (palette alphas, or a grey / RGB colour key)
};

// Five pixels do not fill whole bytes at depths 1, 2 and 4 (5, 10 and 20 bits), so rows end in
// padding bits. Four rows also leave one Adam7 pass empty, the one that starts at row 4.
constexpr uint32_t kWidth = 5, kHeight = 4;

// The straight (not premultiplied) RGBA colour the test puts at (x, y), in 8 bits.
struct Rgba {
  uint32_t r, g, b, a;
};

// The largest value a sample can hold: 1 for depth 1, 15 for depth 4, 255 for depth 8.
uint32_t MaxSample(int depth) { return (1u << depth) - 1; }

// A sample of `depth` bits for pixel index i and channel c.
uint32_t Sample(uint32_t i, int c, int depth) { return (i * 7 + static_cast<uint32_t>(c) * 3 + 1) % (MaxSample(depth) + 1); }

// 16-bit samples are multiples of 257, so that scaling them to 8 bits is exact.
uint32_t Sample16(uint32_t i, int c) { return ((i * 37 + static_cast<uint32_t>(c) * 61 + 5) % 256) * 257; }

// The division is exact at each depth used: 255 is a multiple of 1, 3, 15 and 255, so a 4-bit
// sample of 10 becomes 10 * 255 / 15 = 170. At 16 bits it relies on Sample16 giving multiples of
// 257.
uint32_t To8(uint32_t value, int depth) { return depth == 16 ? value / 257 : value * 255 / MaxSample(depth); }

// An encoded file together with the colours it should decode to, stored row by row, so that pixel
// (x, y) is expected[y * kWidth + x].
struct Written {
  std::vector<uint8_t> png;
  std::vector<Rgba> expected;
};

// Write callback for libpng, which hands over the file in pieces. The pointer registered with
// png_set_write_fn is the output vector, and each piece goes to its end.
void Append(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// Encodes one case and works out the expected colours from the same samples. The order of the
// libpng calls matters: header, palette and transparency are set first, png_write_info writes them
// out, and only then are the row transformations chosen and the rows written.
Written WritePng(const PngCase& image) {
  Written result;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &result.png, Append, nullptr);
  png_set_IHDR(png, info, kWidth, kHeight, image.bitDepth, image.colorType,
               image.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  const int depth = image.bitDepth;
  std::vector<png_color> palette;
  std::vector<png_byte> alphas;
  png_color_16 key = {};
  if (image.colorType == PNG_COLOR_TYPE_PALETTE) {
    // The palette gets an entry for each value a sample of this depth can take, so looking up a
    // sample below never leaves the vector. Entry 7, for example, is (24, 115, 118) with alpha 27.
    for (uint32_t i = 0; i <= MaxSample(depth); ++i) {
      palette.push_back({static_cast<png_byte>(i * 40 % 256), static_cast<png_byte>(255 - i * 20 % 256),
                         static_cast<png_byte>(i * 90 % 256)});
      alphas.push_back(static_cast<png_byte>(i * 77 % 256));
    }
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    if (image.transparency) png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
  } else if (image.transparency) {
    // The colour of pixel 0 becomes transparent.
    key.gray = static_cast<png_uint_16>(depth == 16 ? Sample16(0, 0) : Sample(0, 0, depth));
    // Libpng reads the gray field for grey images and the three colour fields for RGB ones, so
    // filling all four serves both. At depth 8 the key is red 1, green 4, blue 7.
    key.red = key.gray;
    key.green = static_cast<png_uint_16>(depth == 16 ? Sample16(0, 1) : Sample(0, 1, depth));
    key.blue = static_cast<png_uint_16>(depth == 16 ? Sample16(0, 2) : Sample(0, 2, depth));
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  // The palette and transparency chunks go out here, so they have to be set by now.
  png_write_info(png, info);
  // With packing on, the rows below can hold one byte per sample at depths 1, 2 and 4, and libpng
  // squeezes them together itself.
  if (depth < 8) png_set_packing(png);
  if (depth == 16) png_set_swap(png);  // rows below hold native little-endian 16-bit samples
  // This is 1 for grey and palette, 2 for grey with alpha, 3 for RGB and 4 for RGBA, so samples[4]
  // below is large enough.
  const int channels = png_get_channels(png, info);
  // Palette images have the colour bit set too, so they do not count as grey here.
  const bool grey = (image.colorType & PNG_COLOR_MASK_COLOR) == 0;
  std::vector<std::vector<uint8_t>> rows(kHeight);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      const uint32_t i = y * kWidth + x;
      uint32_t samples[4];
      for (int c = 0; c < channels; ++c) {
        // In a grey image channel 1 is alpha; keep every pixel distinct from the key.
        samples[c] = depth == 16 ? Sample16(i, grey && c == 1 ? 2 : c) : Sample(i, grey && c == 1 ? 2 : c, depth);
        if (depth == 16) {
          // Low byte first, which is the order that png_set_swap above turns into the big-endian
          // order of the file.
          rows[y].push_back(static_cast<uint8_t>(samples[c]));
          rows[y].push_back(static_cast<uint8_t>(samples[c] >> 8));
        } else {
          rows[y].push_back(static_cast<uint8_t>(samples[c]));
        }
      }
      Rgba colour{};
      if (image.colorType == PNG_COLOR_TYPE_PALETTE) {
        const png_color& entry = palette[samples[0]];
        // Without a tRNS chunk the palette alphas are not in the file, so the entry has to come
        // out opaque.
        colour = {entry.red, entry.green, entry.blue, image.transparency ? alphas[samples[0]] : 255u};
      } else if (grey) {
        const uint32_t v = To8(samples[0], depth);
        const bool alpha = (image.colorType & PNG_COLOR_MASK_ALPHA) != 0;
        // Compared by value and not by pixel index, since a sample can recur. At depth 4 pixel 16
        // has 16 * 7 + 1 = 113, and 113 % 16 = 1 is the sample of pixel 0, so both become
        // transparent.
        const bool keyed = image.transparency && samples[0] == key.gray;
        colour = {v, v, v, alpha ? To8(samples[1], depth) : (keyed ? 0u : 255u)};
      } else {
        const bool alpha = (image.colorType & PNG_COLOR_MASK_ALPHA) != 0;
        // In an RGB image all three channels have to equal the key; one matching channel leaves
        // the pixel opaque.
        const bool keyed = image.transparency && samples[0] == key.red && samples[1] == key.green &&
                           samples[2] == key.blue;
        colour = {To8(samples[0], depth), To8(samples[1], depth), To8(samples[2], depth),
                  alpha ? To8(samples[3], depth) : (keyed ? 0u : 255u)};
      }
      result.expected.push_back(colour);
    }
  }
  std::vector<png_bytep> pointers;
  // The pointers are taken once the rows are complete, because a push_back could move a row's
  // storage and leave its pointer dangling.
  for (auto& row : rows) pointers.push_back(row.data());
  // png_write_image runs through the Adam7 passes itself, so interlaced cases need no loop of
  // their own.
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return result;
}

uint32_t Premultiplied(const Rgba& c) {
  auto mul = [&](uint32_t v) { return static_cast<uint32_t>(std::lround(v * c.a / 255.0)); };
  return c.a << 24 | mul(c.r) << 16 | mul(c.g) << 8 | mul(c.b);
}

TEST(PngDecoding, EveryColourTypeAndDepthGivesPremultipliedBgra) {
  const PngCase images[] = {
      {"grey 1", PNG_COLOR_TYPE_GRAY, 1, false, false},
      {"grey 2 interlaced", PNG_COLOR_TYPE_GRAY, 2, true, false},
      {"grey 4 keyed", PNG_COLOR_TYPE_GRAY, 4, false, true},
      {"grey 8", PNG_COLOR_TYPE_GRAY, 8, false, false},
      {"grey 16 keyed", PNG_COLOR_TYPE_GRAY, 16, false, true},
      {"grey alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false},
      {"grey alpha 16 interlaced", PNG_COLOR_TYPE_GRAY_ALPHA, 16, true, false},
      {"rgb 8", PNG_COLOR_TYPE_RGB, 8, false, false},
      {"rgb 8 keyed interlaced", PNG_COLOR_TYPE_RGB, 8, true, true},
      {"rgb 16", PNG_COLOR_TYPE_RGB, 16, false, false},
      {"rgba 8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false},
      {"rgba 8 interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 8, true, false},
      {"rgba 16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, false},
      {"palette 1", PNG_COLOR_TYPE_PALETTE, 1, false, false},
      {"palette 2 with alpha", PNG_COLOR_TYPE_PALETTE, 2, false, true},
      {"palette 4 with alpha interlaced", PNG_COLOR_TYPE_PALETTE, 4, true, true},
      {"palette 8 with alpha", PNG_COLOR_TYPE_PALETTE, 8, false, true},
  };
  for (const PngCase& image : images) {
    const Written written = WritePng(image);
    auto bitmap = NativeBitmap::CreateFromPng(written.png.data(), written.png.size());
    // Fatal, because the lines below dereference the result.
    ASSERT_TRUE(bitmap.Succeeded()) << image.what << ": " << bitmap.GetFailure().GetMessage();
    ASSERT_EQ((*bitmap)->Width(), static_cast<int32_t>(kWidth));
    ASSERT_EQ((*bitmap)->Height(), static_cast<int32_t>(kHeight));
    for (uint32_t i = 0; i < kWidth * kHeight; ++i) {
      // Pixels() is indexed straight through, which requires rows to follow one another without
      // padding.
      EXPECT_EQ((*bitmap)->Pixels()[i], Premultiplied(written.expected[i]))
          << image.what << " pixel " << i << std::hex;
    }
  }
}

TEST(PngHeader, IsCheckedInOrder) {
  const Written written = WritePng({"rgba", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false});
  auto ok = Png::CheckHeader(written.png.data(), written.png.size());
  ASSERT_TRUE(ok.Succeeded());
  EXPECT_EQ(ok->width, kWidth);
  EXPECT_EQ(ok->height, kHeight);

  struct Case {
    const char* what;
    size_t offset;  // the byte changed, or the size cut to, when `cut`
    uint8_t value;
    bool cut;
    const char* message;
  };
  // A PNG starts with 8 signature bytes, a 4-byte length, the chunk type and 13 bytes of IHDR
  // data, 29 in all, so 28 is one short. Offset 11 is the lowest byte of the big-endian length,
  // where writing 12 replaces 13. Offset 12 is the first letter of the type.
  const Case cases[] = {
      {"28 bytes", 28, 0, true, "Bad png size."},
      {"signature", 1, 'Q', false, "Bad png signature."},
      {"IHDR length", 11, 12, false, "IHDR chunk wrong size: 12, expected: 13"},
      {"chunk type", 12, 'i', false, "Expected IHDR chunk."},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = written.png;
    if (c.cut) {
      bytes.resize(c.offset);
    } else {
      bytes[c.offset] = c.value;
    }
    auto header = Png::CheckHeader(bytes.data(), bytes.size());
    ASSERT_TRUE(header.Failed()) << c.what;
    EXPECT_STREQ(header.GetFailure().GetMessage(), c.message) << c.what;
    // CreateFromPng has to pass on the header check's message unchanged.
    auto bitmap = NativeBitmap::CreateFromPng(bytes.data(), bytes.size());
    EXPECT_STREQ(bitmap.GetFailure().GetMessage(), c.message) << c.what;
  }
}

TEST(PngDecoding, RefusesEmptyHugeAndDamagedImagesWithoutALargeAllocation) {
  const Written written = WritePng({"rgba", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false});
  // Returns a copy of the valid file with other dimensions written into IHDR, where the width sits
  // at bytes 16 to 19 and the height at 20 to 23, highest byte first. A width of 8193 becomes 0,
  // 0, 0x20, 0x01. The chunk's CRC stays as it was and no longer fits the patched fields.
  auto withSize = [&](uint32_t width, uint32_t height) {
    std::vector<uint8_t> bytes = written.png;
    for (int i = 0; i < 4; ++i) {
      bytes[16 + i] = static_cast<uint8_t>(width >> (24 - 8 * i));
      bytes[20 + i] = static_cast<uint8_t>(height >> (24 - 8 * i));
    }
    return bytes;
  };
  // Each pair probes another limit: a zero on either side, a side that is too long although the
  // area is small, values that turn into -1 as signed 32-bit integers, and 65536 by 65536, whose
  // product is 2^32 and wraps to 0 in 32 bits.
  for (auto [width, height] : {std::pair{0u, 4u}, std::pair{5u, 0u}, std::pair{8193u, 1u},
                               std::pair{0xFFFFFFFFu, 0xFFFFFFFFu}, std::pair{65536u, 65536u}}) {
    const std::vector<uint8_t> bytes = withSize(width, height);
    // The counters cover the whole process, so only the difference around the call says something
    // about the decoder.
    const Memory::Counters before = Memory::ReadProcessCounters();
    auto bitmap = NativeBitmap::CreateFromPng(bytes.data(), bytes.size());
    EXPECT_LT(Memory::ReadProcessCounters().bytesAllocated - before.bytesAllocated, 64u * 1024) << width;
    ASSERT_TRUE(bitmap.Failed());
    EXPECT_STREQ(bitmap.GetFailure().GetMessage(), "Failed to create DIB section for bitmap.") << width;
  }
  // A header within bounds whose data does not match it, and data cut short: the
  // decoder's failure, with libpng's reason as a field.
  for (const std::vector<uint8_t>& bytes :
       {withSize(6, 4), std::vector<uint8_t>(written.png.begin(), written.png.begin() + written.png.size() - 30)}) {
    // Cutting 30 bytes removes the 12-byte IEND chunk and reaches into the image data before it.
    // The header check still passes for both files, so the failure comes from the later decoding
    // step.
    auto bitmap = NativeBitmap::CreateFromPng(bytes.data(), bytes.size());
    ASSERT_TRUE(bitmap.Failed());
    EXPECT_STREQ(bitmap.GetFailure().GetMessage(), "Could not unlock bitmap bits.");
    EXPECT_EQ(bitmap.GetFailure().GetFields().count("png_error"), 1u);
  }
}

// Small bitmaps filled with one colour, premultiplied BGRA.
std::unique_ptr<NativeBitmap> Filled(int32_t width, int32_t height, uint32_t pixel) {
  auto bitmap = std::make_unique<NativeBitmap>(width, height);
  for (int32_t i = 0; i < width * height; ++i) bitmap->Pixels()[i] = pixel;
  return bitmap;
}

TEST(NativeBitmap, BlitCopiesOpaquePixelsAndLaysTheOthersOver) {
  auto target = Filled(4, 3, 0x80402010);  // half-transparent
  auto source = Filled(2, 2, 0xFF0000FF);
  // Lands at (3, 1) of the target. There red is 64 * 191 / 255 = 47 plus 32, which makes 79; green
  // is 23 and blue 11, so the pixel ends as 0xFF4F170B.
  source->PixelAt(1, 0) = 0x40200000;  // red 32 at alpha 64, premultiplied
  source->PixelAt(0, 1) = 0x00000000;
  // At (2, 1) the 2x2 source ends exactly at the target's right and bottom edges, the furthest
  // position that is still allowed.
  ASSERT_TRUE(target->Blit(*source, {2, 1}).Succeeded());
  EXPECT_EQ(target->PixelAt(2, 1), 0xFF0000FFu);
  // target × (255 - 64) / 255 + source, truncated, and opaque.
  EXPECT_EQ(target->PixelAt(3, 1), 0xFF000000u | (0x40 * 191 / 255 + 0x20) << 16 | (0x20 * 191 / 255) << 8 |
                                        (0x10 * 191 / 255));
  EXPECT_EQ(target->PixelAt(2, 2), 0xFF402010u);  // a transparent pixel only makes the target opaque
  EXPECT_EQ(target->PixelAt(1, 1), 0x80402010u);  // outside the source: untouched

  // A copy of all 4 * 3 = 12 pixels, to show that a refused blit has written nothing, not even the
  // part that would have fitted.
  auto before = std::vector<uint32_t>(target->Pixels(), target->Pixels() + 12);
  auto crossing = target->Blit(*source, {3, 0});
  ASSERT_TRUE(crossing.Failed());
  EXPECT_STREQ(crossing.GetFailure().GetMessage(), "copyRect (3,0) (5,2) was outside bitmap extents of 4x3");
  EXPECT_EQ(std::vector<uint32_t>(target->Pixels(), target->Pixels() + 12), before);
  EXPECT_TRUE(target->Blit(*source, {-1, 0}).Failed());
  // Adding the source's width of 2 to this position exceeds the signed 32-bit range, so the bounds
  // check must refuse it without being misled by a wrapped sum.
  EXPECT_TRUE(target->Blit(*source, {2147483647, 0}).Failed());
  // A negative width gives a bitmap without pixels, and Blit must report that before it tries to
  // copy.
  NativeBitmap empty(-1, 2);
  EXPECT_STREQ(target->Blit(empty, {0, 0}).GetFailure().GetMessage(),
               "mBitmapPixels or source.mBitmapPixels is invalid.");
}

TEST(NativeBitmap, RestoreRectCopiesOnlyTheRectangleFromABitmapOfTheSameSize) {
  auto target = Filled(4, 4, 0x11111111);
  auto backdrop = Filled(4, 4, 0x22222222);
  // Right and bottom are exclusive: columns 1 and 2 and rows 1 to 3 are copied.
  target->RestoreRect(*backdrop, {1, 1, 3, 4});
  for (int32_t y = 0; y < 4; ++y) {
    for (int32_t x = 0; x < 4; ++x) {
      const bool inside = x >= 1 && x < 3 && y >= 1;
      EXPECT_EQ(target->PixelAt(x, y), inside ? 0x22222222u : 0x11111111u) << x << "," << y;
    }
  }
  // RestoreRect's refusals are checked through the log, so the capture has to be in place before
  // the two bad calls.
  Testing::LoggedLines log;
  auto small = Filled(3, 4, 0x33333333);
  // The rectangle itself would fit both bitmaps; the differing width alone is the reason for
  // refusal.
  target->RestoreRect(*small, {0, 0, 1, 1});
  target->RestoreRect(*backdrop, {0, 0, 5, 1});
  EXPECT_TRUE(log.Contains("Source bitmap differed in size 3x4 from 4x4"));
  EXPECT_TRUE(log.Contains("Rect (0,0) (5,1) was outside bitmap extents of 4x4"));
  EXPECT_EQ(target->PixelAt(0, 0), 0x11111111u);
}

TEST(NativeBitmap, FillRoundedRectFillsRoundsAndRings) {
  // No radius and no border: the whole rectangle, colour and alpha byte.
  auto plain = Filled(6, 5, 0xFF000000);
  // The last two arguments are the corner radius and the border width; a border of 0 means that
  // the shape is filled.
  plain->FillRoundedRect({1, 1, 5, 4}, MakeColor(10, 20, 30), 0, 0);
  for (int32_t y = 0; y < 5; ++y) {
    for (int32_t x = 0; x < 6; ++x) {
      const bool inside = x >= 1 && x < 5 && y >= 1 && y < 4;
      EXPECT_EQ(plain->PixelAt(x, y), inside ? MakeColor(10, 20, 30) : 0xFF000000u) << x << "," << y;
    }
  }
  // A translucent colour mixes and keeps the pixel's alpha byte.
  auto mixed = Filled(2, 2, 0xFF646464);
  // Alpha 51 is 0.2 of 255 and 0x64 is 100, so red is 80 + 40 = 120, green 80 and blue 80 + 20 =
  // 100. Unlike Blit, the fill takes a colour that is not premultiplied.
  mixed->FillRoundedRect({0, 0, 2, 2}, MakeColor(200, 0, 100, 51), 0, 0);
  EXPECT_EQ(mixed->PixelAt(0, 0), MakeColor(static_cast<uint8_t>(100 * 0.8 + 200 * 0.2), 80,
                                            static_cast<uint8_t>(100 * 0.8 + 100 * 0.2)));

  // A radius leaves the corners out and keeps the middle.
  auto round = Filled(20, 20, 0xFF000000);
  round->FillRoundedRect({0, 0, 20, 20}, MakeColor(255, 255, 255), 8, 0);
  EXPECT_EQ(round->PixelAt(0, 0), 0xFF000000u);
  EXPECT_EQ(round->PixelAt(19, 19), 0xFF000000u);
  EXPECT_EQ(round->PixelAt(10, 10), 0xFFFFFFFFu);
  EXPECT_EQ(round->PixelAt(10, 0), 0xFFFFFFFFu);
  // The corner's circle has its centre at (8, 8). The middle of this pixel, (1.5, 3.5), is about
  // 7.9 away from it, so the edge at radius 8 runs through the pixel. The middle of (0, 0) is
  // about 10.6 away and stays outside.
  const uint32_t edge = round->PixelAt(1, 3);  // on the curve: partly covered
  EXPECT_GT(edge & 0xFF, 0u);
  EXPECT_LT(edge & 0xFF, 255u);

  // A border leaves the inside of the ring alone.
  auto ring = Filled(20, 20, 0xFF000000);
  // With a border of 2, columns 0 and 1 belong to the ring, while column 4 and the middle keep the
  // background.
  ring->FillRoundedRect({0, 0, 20, 20}, MakeColor(255, 255, 255), 0, 2);
  EXPECT_EQ(ring->PixelAt(0, 10), 0xFFFFFFFFu);
  EXPECT_EQ(ring->PixelAt(1, 10), 0xFFFFFFFFu);
  EXPECT_EQ(ring->PixelAt(10, 10), 0xFF000000u);
  EXPECT_EQ(ring->PixelAt(4, 10), 0xFF000000u);

  Testing::LoggedLines log;
  // The right edge of 21 is one past the width of 20. The call draws nothing at all, so even the
  // first pixel of the rectangle, which lies inside the bitmap, stays black.
  ring->FillRoundedRect({10, 10, 21, 12}, MakeColor(1, 2, 3), 0, 0);
  EXPECT_TRUE(log.Contains("Rect (10,10) (21,12) was outside bitmap extents of 20x20"));
  EXPECT_EQ(ring->PixelAt(10, 10), 0xFF000000u);
}

TEST(NativeBitmap, ContainsRectIncludesTheEdges) {
  NativeBitmap bitmap(10, 5);
  struct Case {
    Rect rect;
    bool inside;
  };
  // A right or bottom edge equal to the size still counts as inside, and so does an empty
  // rectangle in the far corner. The three refused cases each cross a single edge: right, left and
  // bottom.
  for (const Case& c : {Case{{0, 0, 10, 5}, true}, Case{{10, 5, 10, 5}, true}, Case{{0, 0, 11, 5}, false},
                        Case{{-1, 0, 3, 3}, false}, Case{{0, 0, 3, 6}, false}}) {
    EXPECT_EQ(bitmap.ContainsRect(c.rect), c.inside) << c.rect.left << "," << c.rect.top << "," << c.rect.right;
  }
}

}  // namespace
}  // namespace Vell
