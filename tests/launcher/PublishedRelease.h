// A release made with the release writer and served by nginx for the launcher's patch
// command, as the tests that run the launcher as a process install from it.
#pragma once

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tests/support/NginxServer.h"
#include "tests/support/ReleaseWriter.h"

namespace Vell::Testing {

// `files` as a release signed with `signingKey`, in chunks of `chunkSize` bytes.
inline Release BuildRelease(const std::map<std::string, std::string>& files, EVP_PKEY* signingKey,
                            uint32_t chunkSize = 4096) {
  ReleaseWriter::Options options;
  options.chunkSize = chunkSize;
  options.maxChunksPerBundle = 16;
  ReleaseWriter writer(options);
  for (const auto& [path, content] : files) writer.AddFile(path, content);
  ManifestFileOptions framing;
  framing.signingKey = signingKey;
  return writer.Build(framing);
}

// "/manifests/<release ID>.manifest": where a release's manifest lies below its folder.
inline std::string ManifestPathOf(const Release& release) {
  char manifest[64];
  std::snprintf(manifest, sizeof manifest, "/manifests/%016llX.manifest",
                static_cast<unsigned long long>(release.releaseId));
  return manifest;
}

// Serves `release` under /<name>/ (manifests and bundles beside each other, as the patch
// command expects them); the manifest's URL.
inline std::string PublishRelease(const NginxServer& server, const std::string& name, const Release& release) {
  for (const Release::Bundle& bundle : release.bundles) {
    server.WriteFile(name + "/bundles/" + Release::BundleFileName(bundle.id), bundle.file);
  }
  server.WriteFile(name + ManifestPathOf(release), release.manifestFile);
  return server.HttpUrl("/" + name + ManifestPathOf(release));
}

// Serves `files` as a release under /<name>/, signed with `signingKey`; the manifest's URL.
inline std::string PublishRelease(const NginxServer& server, const std::string& name,
                                  const std::map<std::string, std::string>& files, EVP_PKEY* signingKey) {
  return PublishRelease(server, name, BuildRelease(files, signingKey));
}

// Writes `release` into the folder `folder` as the release tool lays one out (which must
// exist); the manifest's path.
inline std::string WriteRelease(const std::string& folder, const Release& release) {
  for (const char* below : {"/bundles", "/manifests"}) {
    if (!std::filesystem::is_directory(folder + below)) std::filesystem::create_directory(folder + below);
  }
  for (const Release::Bundle& bundle : release.bundles) {
    std::ofstream(folder + "/bundles/" + Release::BundleFileName(bundle.id), std::ios::binary) << bundle.file;
  }
  std::ofstream(folder + ManifestPathOf(release), std::ios::binary) << release.manifestFile;
  return folder + ManifestPathOf(release);
}

// Writes the public half of `key` to `path` in DER form, one of the forms the patch
// command reads.
inline ::testing::AssertionResult WritePublicKeyDer(EVP_PKEY* key, const std::string& path) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  if (length <= 0) return ::testing::AssertionFailure() << "the key has no DER form";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(der), length);
  OPENSSL_free(der);
  return ::testing::AssertionSuccess();
}

}  // namespace Vell::Testing
