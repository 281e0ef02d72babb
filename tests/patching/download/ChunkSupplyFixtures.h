// Shared pieces of the chunk-supply suites: a small release parsed into a manifest, a
// chunk source double that answers from the release and records what it was asked, and
// ready-made futures.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Promise.h"
#include "patching/download/ChunkSource.h"
#include "patching/formats/ReleaseManifest.h"
#include "patching/progress/PatchErrors.h"
#include "tests/patching/formats/ManifestFixtures.h"
#include "tests/support/ReleaseWriter.h"

namespace Vell::Testing {

inline ResultFuture<std::string> ReadyFuture(MaybeType<Failure, std::string> value) {
  Promise<std::string> promise = Promise<std::string>::MakeState();
  promise.SetResult(std::move(value));
  return promise.GetFuture();
}

// A release of `files` files of pseudo-random content cut into `chunkSize` chunks, with
// its parsed manifest.
struct ParsedRelease {
  Release release;
  std::unique_ptr<ReleaseManifest> manifest;

  static ParsedRelease Make(uint32_t files, uint32_t fileSize, const ReleaseWriter::Options& options) {
    ReleaseWriter writer(options);
    uint64_t state = 88172645463325252ull;
    for (uint32_t f = 0; f < files; ++f) {
      std::string content(fileSize, '\0');
      for (size_t i = 0; i < content.size(); ++i) {
        // Half random, half repeated, so that chunks compress to various sizes.
        if (i % 2 == 0) {
          state ^= state << 13;
          state ^= state >> 7;
          state ^= state << 17;
        }
        content[i] = static_cast<char>(state >> (8 * (i % 8)));
      }
      writer.AddFile("file" + std::to_string(f) + ".bin", content);
    }
    ParsedRelease parsed;
    parsed.release = writer.Build();
    auto manifest = ParseFile(parsed.release.manifestFile);
    EXPECT_TRUE(manifest.Succeeded()) << manifest.GetFailure().GetMessage();
    if (manifest.Succeeded()) parsed.manifest = manifest.TakeValue();
    return parsed;
  }

  // The compressed bytes of a chunk, cut from its bundle file.
  std::string Compressed(uint64_t chunkId) const {
    const Release::Chunk& chunk = release.chunks.at(chunkId);
    for (const Release::Bundle& bundle : release.bundles) {
      if (bundle.id == chunk.bundleId) return bundle.file.substr(chunk.offset, chunk.compressedSize);
    }
    return std::string();
  }

  std::vector<uint64_t> ChunkIds() const {
    std::vector<uint64_t> ids;
    for (const Release::Bundle& bundle : release.bundles) ids.insert(ids.end(), bundle.chunkIds.begin(), bundle.chunkIds.end());
    return ids;
  }
};

// A chunk source that answers at once with the release's content (or a failure set per
// chunk, or never for `held` chunks) and records every call.
class RecordingSource {
 public:
  explicit RecordingSource(const Release* release) : release_(release) {}

  ChunkSource Source() {
    return [this](const ReleaseManifest*, const std::vector<uint64_t>& chunkIds, uint8_t) {
      std::vector<ResultFuture<std::string>> futures;
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(chunkIds);
      for (uint64_t chunkId : chunkIds) {
        if (held_) {
          Promise<std::string> promise = Promise<std::string>::MakeState();
          heldPromises_.push_back(promise);
          futures.push_back(promise.GetFuture());
        } else if (release_->contents.count(chunkId) != 0) {
          futures.push_back(ReadyFuture(release_->contents.at(chunkId)));
        } else {
          futures.push_back(ReadyFuture(Failure(PatchErrors::InvalidArgument, "Unknown chunk")));
        }
      }
      return futures;
    };
  }

  // Every chunk ID asked for, in order, over all calls.
  std::vector<uint64_t> Asked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint64_t> all;
    for (const auto& call : calls_) all.insert(all.end(), call.begin(), call.end());
    return all;
  }
  size_t Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }
  void Hold() { held_ = true; }

 private:
  const Release* release_;
  mutable std::mutex mutex_;
  std::vector<std::vector<uint64_t>> calls_;
  bool held_ = false;
  std::vector<Promise<std::string>> heldPromises_;
};

}  // namespace Vell::Testing
