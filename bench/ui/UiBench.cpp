// Decoding theme images and reading fonts out of the embedded archive, against the bare
// libraries doing the same work:
//  - CreateFromPng (header check, bounds, libpng decode to BGRA, premultiplied in the
//    same pass) against a bare libpng decode to BGRA of the same bytes, for the
//    392 x 488 splash background and a 2048 x 2048 RGBA image made here;
//  - WadFileSet::Open of the largest font (lookup, bounded read, digest check, one
//    zstd call) against a bare ZSTD_decompress plus SHA-256 of the same stored bytes.
// Both sides allocate their output through malloc. Targets: at least 0.9 of the bare
// decode's speed for both images, and 0.95 of the bare archive read's.
#include <openssl/evp.h>
#include <png.h>
#include <zstd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/PlatformString.h"
#include "bench/support/Comparison.h"
#include "resources/EmbeddedAssets.h"
#include "ui/NativeBitmap.h"
#include "ui/WadFile.h"

namespace {

std::vector<uint8_t> EmbeddedAsset(const char* name) {
  for (const auto& asset : Vell::EmbeddedAssets::All()) {
    if (std::strcmp(asset.name, name) == 0) return {asset.data, asset.data + asset.size};
  }
  std::abort();
}

void Append(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// A 2048 x 2048 RGBA image with smooth gradients, soft shapes and some noise, so that it
// compresses as artwork does rather than as a flat fill.
std::vector<uint8_t> LargeRgba() {
  const uint32_t side = 2048;
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, Append, nullptr);
  png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t> row(side * 4);
  uint32_t noise = 12345;
  for (uint32_t y = 0; y < side; ++y) {
    for (uint32_t x = 0; x < side; ++x) {
      noise = noise * 1103515245 + 12345;
      const double d = std::hypot(x - 1024.0, y - 900.0) / 1024.0;
      row[x * 4 + 0] = static_cast<uint8_t>(x / 8);
      row[x * 4 + 1] = static_cast<uint8_t>(y / 8);
      row[x * 4 + 2] = static_cast<uint8_t>(128 + 100 * std::sin(x / 50.0) + (noise >> 29));
      row[x * 4 + 3] = static_cast<uint8_t>(d > 1 ? 0 : 255 * (1 - d));
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

struct Reader {
  const uint8_t* bytes;
  size_t position;
};

void ReadBytes(png_structp png, png_bytep out, size_t count) {
  auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
  std::memcpy(out, reader->bytes + reader->position, count);
  reader->position += count;
}

// libpng alone: the same transformations to BGRA, no premultiplication.
uint8_t* BareLibpngDecode(const std::vector<uint8_t>& bytes) {
  Reader reader{bytes.data(), 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_read_fn(png, &reader, ReadBytes);
  png_read_info(png, info);
  const uint32_t width = png_get_image_width(png, info), height = png_get_image_height(png, info);
  const bool alpha = (png_get_color_type(png, info) & PNG_COLOR_MASK_ALPHA) != 0;
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_bgr(png);
  if (!alpha) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  png_read_update_info(png, info);
  auto* pixels = static_cast<uint8_t*>(std::malloc(size_t{width} * height * 4));
  for (uint32_t y = 0; y < height; ++y) png_read_row(png, pixels + size_t{y} * width * 4, nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return pixels;
}

const std::vector<uint8_t>& Splash() {
  static const std::vector<uint8_t> bytes = EmbeddedAsset("THEMES/DEFAULT/SPLASHSCREEN.PNG");
  return bytes;
}

const std::vector<uint8_t>& Large() {
  static const std::vector<uint8_t> bytes = LargeRgba();
  return bytes;
}

void PngAgainstLibpng(benchmark::State& state, const std::vector<uint8_t>& bytes, const char* title) {
  for (auto _ : state) {
    VellBench::Comparison comparison(state, title);
    comparison
        .Ours("CreateFromPng",
              [&](VellBench::Turn&) {
                auto bitmap = Vell::NativeBitmap::CreateFromPng(bytes.data(), bytes.size());
                if (bitmap.Failed()) std::abort();
                benchmark::DoNotOptimize((*bitmap)->Pixels());
              })
        .Peer("libpng",
              [&](VellBench::Turn&) {
                uint8_t* pixels = BareLibpngDecode(bytes);
                benchmark::DoNotOptimize(pixels);
                std::free(pixels);
              })
        .SpeedAtLeast("CreateFromPng", "libpng", 0.9)
        .Run();
  }
}

void PngBackground(benchmark::State& state) {
  PngAgainstLibpng(state, Splash(), "PNG decode of the 392 x 488 background");
}
VELL_COMPARISON(PngBackground, benchmark::kMicrosecond);

void PngRgba2048(benchmark::State& state) {
  PngAgainstLibpng(state, Large(), "PNG decode of a 2048 x 2048 RGBA image");
}
VELL_COMPARISON(PngRgba2048, benchmark::kMillisecond);

// The largest font of the embedded archive: its path and its stored bytes.
struct LargestFont {
  std::string path;
  std::vector<uint8_t> stored;
  uint32_t size = 0;
};

const std::vector<uint8_t>& FontArchive() {
  static const std::vector<uint8_t> bytes = EmbeddedAsset("FONTS.WAD");
  return bytes;
}

const LargestFont& Largest() {
  static const LargestFont font = [] {
    LargestFont result;
    const std::vector<uint8_t>& archive = FontArchive();
    const uint32_t count = Vell::Wad::ReadLe32(archive.data() + Vell::Wad::kCountOffset);
    for (const char* name : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSansCondensed-Bold.ttf"}) {
      const std::string path = std::string("Fonts/") + name;
      const uint64_t key = Vell::Wad::PathKey(path.data(), path.size());
      for (uint32_t i = 0; i < count; ++i) {
        const Vell::Wad::Entry entry =
            Vell::Wad::DecodeEntry(archive.data() + Vell::Wad::kHeaderSize + i * Vell::Wad::kEntrySize);
        if (entry.pathKey == key && entry.size > result.size) {
          result.path = path;
          result.size = entry.size;
          result.stored.assign(archive.data() + entry.offset, archive.data() + entry.offset + entry.storedSize);
        }
      }
    }
    return result;
  }();
  return font;
}

void WadOpen(benchmark::State& state) {
  const auto key = Vell::EmbeddedAssets::WadPublicKey();
  Vell::WadFileSet set(key.data(), key.size());
  std::unique_ptr<Vell::FileSystem::Stream> stream = std::make_unique<Vell::FileSystem::MemoryFile>(
      FontArchive().data(), static_cast<uint32_t>(FontArchive().size()), false);
  if (!set.Mount(Vell::AString("Fonts/fonts.wad"), stream, nullptr)) std::abort();
  const Vell::AString path(Largest().path.c_str());
  const LargestFont& font = Largest();
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "the largest font read out of the archive");
    comparison
        .Ours("WadFileSet::Open",
              [&](VellBench::Turn&) {
                auto file = set.Open(path);
                if (!file || file->GetSize() != font.size) std::abort();
                benchmark::DoNotOptimize(file.get());
              })
        .Peer("zstd and SHA-256",
              [&](VellBench::Turn&) {
                uint8_t digest[EVP_MAX_MD_SIZE];
                unsigned int length = 0;
                EVP_Digest(font.stored.data(), font.stored.size(), digest, &length, EVP_sha256(), nullptr);
                void* out = std::malloc(font.size);
                const size_t n = ZSTD_decompress(out, font.size, font.stored.data(), font.stored.size());
                if (n != font.size) std::abort();
                benchmark::DoNotOptimize(out);
                benchmark::DoNotOptimize(digest);
                std::free(out);
              })
        .SpeedAtLeast("WadFileSet::Open", "zstd and SHA-256", 0.95)
        .Run();
  }
}
VELL_COMPARISON(WadOpen, benchmark::kMicrosecond);

}  // namespace

VELL_BENCHMARK_MAIN();
