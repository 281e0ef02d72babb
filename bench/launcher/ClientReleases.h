// The client releases the launcher's install and self-update benchmarks serve: the
// launcher, a signed component and data files (four bits of entropy a byte), made by the
// release writer, signed with the build's release key and written below nginx's document
// root; and the wait for the launcher processes they start.
#pragma once

#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/patching/BenchTrees.h"
#include "base/PosixPatchFileSystem.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ReleaseWriter.h"

namespace VellBench {

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The private key at `keyPath`, its public half written to `publicKeyPath` as PEM; null
// when either fails. The caller frees the key.
inline EVP_PKEY* ReadReleaseKey(const char* keyPath, const std::string& publicKeyPath) {
  std::FILE* keyFile = std::fopen(keyPath, "rb");
  EVP_PKEY* key = keyFile != nullptr ? PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr) : nullptr;
  if (keyFile != nullptr) std::fclose(keyFile);
  if (key == nullptr) return nullptr;
  std::FILE* publicFile = std::fopen(publicKeyPath.c_str(), "wb");
  const bool written = publicFile != nullptr && PEM_write_PUBKEY(publicFile, key) == 1;
  if (publicFile != nullptr) std::fclose(publicFile);
  if (written) return key;
  EVP_PKEY_free(key);
  return nullptr;
}

struct ClientRelease {
  std::string launcher, component, signature;
  uint64_t totalBytes = 0;  // the data files fill the release up to this size
  uint64_t dataFileSize = 0;
  // May change data file `number` (its content as made).
  std::function<void(uint32_t number, std::string& content)> change;
};

// Reads the launcher, the component and its signature into `files`; false when one
// cannot be read.
inline bool ReadClientReleaseFiles(const char* launcher, const char* component, ClientRelease& files) {
  files.launcher = ReadWholeFile(launcher);
  files.component = ReadWholeFile(component);
  files.signature = ReadWholeFile(std::string(component) + ".sig");
  return !files.launcher.empty() && !files.component.empty() && !files.signature.empty();
}

// Writes the release under <document root>/<name>/ (bundles/ and manifests/) with bundle
// IDs from `firstBundleId`; its manifest's URL, or empty when a file cannot be written.
inline std::string PublishClientRelease(const Vell::Testing::NginxServer& server, const std::string& name,
                                        EVP_PKEY* key, uint64_t firstBundleId, const ClientRelease& files) {
  using Vell::Releases::Release;
  using Vell::Releases::ReleaseWriter;
  ReleaseWriter::Options options;
  options.chunkSize = 64 * 1024;
  options.maxChunksPerBundle = 64;
  options.firstBundleId = firstBundleId;
  ReleaseWriter writer(options);
  ReleaseWriter::File executable;
  executable.path = "VellClientServices";
  executable.content = files.launcher;
  executable.executable = true;
  writer.AddFile(executable);
  writer.AddFile("Corvane.so", files.component);
  writer.AddFile("Corvane.so.sig", files.signature);
  uint64_t state = 42;
  const uint64_t fixed = files.launcher.size() + files.component.size() + files.signature.size();
  uint64_t left = files.totalBytes - std::min(files.totalBytes, fixed);
  for (uint32_t number = 0; left > 0; ++number) {
    const uint64_t size = std::min(left, files.dataFileSize);
    left -= size;
    std::string content = TreeContent(size, state);
    if (files.change) files.change(number, content);
    writer.AddFile(TreeFilePath(number), std::move(content));
  }
  Vell::Releases::ManifestFileOptions framing;
  framing.signingKey = key;
  const Release release = writer.Build(framing);
  Vell::PosixPatchFileSystem fileSystem;
  const std::string root = server.DocumentRoot() + "/" + name;
  if (fileSystem.CreateDirectories(root + "/bundles").Failed() || fileSystem.CreateDirectories(root + "/manifests").Failed()) {
    return std::string();
  }
  for (const Release::Bundle& bundle : release.bundles) {
    if (!WriteTreeFile(fileSystem, root + "/bundles/" + Release::BundleFileName(bundle.id), bundle.file)) {
      return std::string();
    }
  }
  char manifest[48];
  std::snprintf(manifest, sizeof manifest, "/manifests/%016llX.manifest", static_cast<unsigned long long>(release.releaseId));
  if (!WriteTreeFile(fileSystem, root + manifest, release.manifestFile)) return std::string();
  return server.HttpUrl("/" + name + manifest);
}

// Waits until every launcher process that wrote a log file in one of `logFolders`
// ("<time>_<pid>_Launcher.log") has ended, at most five minutes.
inline void WaitForLaunchers(const std::vector<std::string>& logFolders) {
  for (int wait = 0; wait < 60000; ++wait) {
    bool running = false;
    std::error_code ignored;
    for (const std::string& logs : logFolders) {
      for (const auto& entry : std::filesystem::directory_iterator(logs, ignored)) {
        const std::string name = entry.path().filename().string();
        const size_t first = name.find('_');
        const size_t second = name.find('_', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        running = running || std::filesystem::exists("/proc/" + name.substr(first + 1, second - first - 1));
      }
    }
    if (!running) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace VellBench
