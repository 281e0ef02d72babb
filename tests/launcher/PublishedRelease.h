// A release made with the release writer and served by nginx for the launcher's patch
// command, as the tests that run the launcher as a process install from it.
#pragma once

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "tests/support/NginxServer.h"
#include "tests/support/ReleaseWriter.h"

namespace Vell::Testing {

// Serves `files` as a release under /<name>/ (manifests and bundles beside each other, as
// the patch command expects them), signed with `signingKey`; the manifest's URL.
inline std::string PublishRelease(const NginxServer& server, const std::string& name,
                                  const std::map<std::string, std::string>& files, EVP_PKEY* signingKey) {
  ReleaseWriter::Options options;
  options.chunkSize = 4096;
  options.maxChunksPerBundle = 16;
  ReleaseWriter writer(options);
  for (const auto& [path, content] : files) writer.AddFile(path, content);
  ManifestFileOptions framing;
  framing.signingKey = signingKey;
  const Release release = writer.Build(framing);
  for (const Release::Bundle& bundle : release.bundles) {
    server.WriteFile(name + "/bundles/" + Release::BundleFileName(bundle.id), bundle.file);
  }
  char manifest[64];
  std::snprintf(manifest, sizeof manifest, "/manifests/%016llX.manifest",
                static_cast<unsigned long long>(release.releaseId));
  server.WriteFile(name + manifest, release.manifestFile);
  return server.HttpUrl("/" + name + manifest);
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
