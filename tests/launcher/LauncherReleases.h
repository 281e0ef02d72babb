// Releases for the self-update tests: files written as the content servers hold them
// (<name>/manifests/<release ID>.manifest and <name>/bundles/), signed with the build's
// release key, which the launcher accepts (cmake/VellReleaseSigning.cmake).
#pragma once

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "tests/base/ScratchFolder.h"
#include "tests/support/ReleaseWriter.h"

namespace Vell::Testing {

inline constexpr char kBuildReleaseKey[] = VELL_BUILD_RELEASE_KEY;

// The build's release signing key, read once.
inline EVP_PKEY* BuildReleaseKey() {
  static EVP_PKEY* key = [] {
    std::FILE* file = std::fopen(kBuildReleaseKey, "rb");
    EVP_PKEY* read = file != nullptr ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
    if (file != nullptr) std::fclose(file);
    return read;
  }();
  return key;
}

struct ReleaseFile {
  std::string content;
  bool executable = false;
};
using ReleaseFiles = std::map<std::string, ReleaseFile>;

// Writes the release below `root` and returns its manifest's path relative to `root`.
// Releases that share a folder give distinct `firstBundleId`s. A null key leaves the
// manifest unsigned.
inline std::string WriteRelease(const std::string& root, const std::string& name, const ReleaseFiles& files,
                                EVP_PKEY* key, uint64_t firstBundleId = 1, uint32_t chunkSize = 4096) {
  ReleaseWriter::Options options;
  options.chunkSize = chunkSize;
  options.maxChunksPerBundle = 16;
  options.firstBundleId = firstBundleId;
  ReleaseWriter writer(options);
  for (const auto& [path, file] : files) {
    ReleaseWriter::File entry;
    entry.path = path;
    entry.content = file.content;
    entry.executable = file.executable;
    writer.AddFile(std::move(entry));
  }
  ManifestFileOptions framing;
  framing.signingKey = key;
  const Release release = writer.Build(framing);
  const std::filesystem::path folder = std::filesystem::path(root) / name;
  std::filesystem::create_directories(folder / "bundles");
  std::filesystem::create_directories(folder / "manifests");
  for (const Release::Bundle& bundle : release.bundles) {
    WriteWholeFile((folder / "bundles" / Release::BundleFileName(bundle.id)).string(), bundle.file);
  }
  char manifest[64];
  std::snprintf(manifest, sizeof manifest, "manifests/%016llX.manifest", static_cast<unsigned long long>(release.releaseId));
  WriteWholeFile((folder / manifest).string(), release.manifestFile);
  return name + "/" + manifest;
}

// The release ID of a manifest path: its file name without extension.
inline std::string ReleaseOf(const std::string& manifestPath) {
  return std::filesystem::path(manifestPath).stem().string();
}

}  // namespace Vell::Testing
