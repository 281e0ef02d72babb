// Shared by the chunker tests: files held in memory, read through the chunkers' read
// callback, and the chunks a cut reports.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "patching/formats/PatchChunker.h"

namespace Vell::Testing {

struct FoundChunk {
  uint64_t chunkId;
  uint64_t offset;
  uint32_t size;
  bool operator==(const FoundChunk&) const = default;
};

// A read callback over `bytes`, which must outlive it; reads past the end fail.
inline PatchChunker::ReadData MemoryReader(const std::string& bytes) {
  return [&bytes](uint8_t* destination, uint64_t offset, uint32_t size) -> MaybeType<Failure, void> {
    if (offset > bytes.size() || bytes.size() - offset < size) return Failure("Read past the end");
    std::memcpy(destination, bytes.data() + offset, size);
    return Ok();
  };
}

inline PatchChunker::ChunkFound Collector(std::vector<FoundChunk>& chunks) {
  return [&chunks](uint64_t chunkId, uint64_t offset, uint32_t size) -> MaybeType<Failure, void> {
    chunks.push_back({chunkId, offset, size});
    return Ok();
  };
}

// Deterministic bytes that look random.
inline std::string NoiseBytes(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : data) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    c = static_cast<char>(state >> 56);
  }
  return data;
}

// Cuts `bytes` whole with the default registry.
inline MaybeType<Failure, std::vector<FoundChunk>> CutFile(
    const std::string& bytes, uint8_t formatId, const PatchChunker::ChunkingParameters& parameters,
    std::vector<uint8_t> key = {}) {
  PatchChunker::Options options;
  options.key = std::move(key);
  PatchChunker chunker(options, parameters);
  std::vector<FoundChunk> chunks;
  auto cut = chunker.Chunk(bytes.size(), formatId, MemoryReader(bytes), Collector(chunks));
  if (cut.Failed()) return cut.TakeFailure();
  return chunks;
}

}  // namespace Vell::Testing
