// Parsing a release manifest of 100,000 files and 2,000,000 chunks against the floor on
// the same bytes: zstd decompression into a buffer of the body's size plus the
// FlatBuffers verifier over it, the least any reader of the format must do. Ours does
// that and more: the header checks, XXH64 of the body, the readers' checks, the seven
// sorted indexes and the path checks. Target: at least half the floor's throughput.
//
// Dropping our parsed manifest is paused out of our turns. Signatures are left out on
// both sides (the file is unsigned and taken with the opt-out), since the floor has no
// signature to check.
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/support/Comparison.h"
#include "patching/formats/ReleaseManifest.h"
#include "tests/support/ReleaseWriter.h"

namespace {

constexpr uint32_t kFiles = 100000;
constexpr uint32_t kChunksPerFile = 20;
constexpr uint32_t kChunksPerBundle = 1000;
constexpr uint32_t kDirectories = 1000;

// A release of random chunk IDs (as hashes are), every chunk listed once, files spread
// over a two-level folder tree.
const std::string& ManifestFile() {
  static const std::string file = [] {
    Vell::Testing::ManifestTables tables;
    tables.chunkingParameterSets.push_back({0, 3, 16384, 65536, 262144});
    tables.directories.push_back({0, 0, ""});
    for (uint64_t d = 1; d <= kDirectories; ++d) {
      tables.directories.push_back({d, d <= 30 ? 0 : 1 + d % 30, "folder" + std::to_string(d)});
    }
    uint64_t state = 0x9E3779B97F4A7C15ull;
    Vell::Testing::ManifestTables::Bundle bundle;
    for (uint32_t f = 0; f < kFiles; ++f) {
      Vell::Testing::ManifestTables::File file;
      file.id = 0x1000000ull + f * 7919ull;
      file.directoryId = 1 + f % kDirectories;
      file.name = "file" + std::to_string(f) + ".dat";
      for (uint32_t c = 0; c < kChunksPerFile; ++c) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const uint32_t size = 60000 + static_cast<uint32_t>(state % 10000);
        file.chunkIds.push_back(state);
        file.size += size;
        bundle.chunks.push_back({state, size / 2, size});
        if (bundle.chunks.size() == kChunksPerBundle) {
          bundle.id = tables.bundles.size() + 1;
          tables.bundles.push_back(std::move(bundle));
          bundle = {};
        }
      }
      tables.files.push_back(std::move(file));
    }
    return Vell::Testing::EncodeManifestFile(Vell::Testing::WriteManifestBody(tables));
  }();
  return file;
}

bool Floor(const std::string& file) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
  const uint32_t bodyOffset = *reinterpret_cast<const uint32_t*>(bytes + 8);
  const uint32_t compressedSize = *reinterpret_cast<const uint32_t*>(bytes + 12);
  const uint32_t bodySize = *reinterpret_cast<const uint32_t*>(bytes + 24);
  std::unique_ptr<uint8_t[]> body(new uint8_t[bodySize]);
  if (ZSTD_decompress(body.get(), bodySize, bytes + bodyOffset, compressedSize) != bodySize) return false;
  flatbuffers::Verifier::Options options;
  options.max_tables = 4000000000u;
  flatbuffers::Verifier verifier(body.get(), bodySize, options);
  return verifier.VerifyBuffer<Vell::ManifestBody>(nullptr);
}

void ParseAgainstFloor(benchmark::State& state) {
  const std::string& file = ManifestFile();
  Vell::ReleaseManifest::Options options;
  options.allowUnsignedManifests = true;
  options.maxSize = 0;
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "release manifest of 2,000,000 chunks parsed");
    comparison
        .Ours("ParseData",
              [&](VellBench::Turn& turn) {
                auto parsed = Vell::ReleaseManifest::ParseData(options, file.data(), file.size());
                turn.Pause();
                if (parsed.Failed()) state.SkipWithError(parsed.GetFailure().GetMessage());
                parsed = {};
                turn.Resume();
              })
        .Peer("zstd and verifier",
              [&](VellBench::Turn&) {
                if (!Floor(file)) state.SkipWithError("the floor failed");
              })
        .SpeedAtLeast("ParseData", "zstd and verifier", 0.5)
        .Run();
  }
  state.counters["file_MB"] = static_cast<double>(file.size()) / 1e6;
}
VELL_COMPARISON(ParseAgainstFloor, benchmark::kMillisecond);

}  // namespace

VELL_BENCHMARK_MAIN();
