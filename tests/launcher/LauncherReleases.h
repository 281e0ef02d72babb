// Releases for the self-update tests: files written as the content servers hold them
// (<name>/manifests/<release ID>.manifest and <name>/bundles/), signed with the build's
// release key, which the launcher accepts (cmake/VellReleaseSigning.cmake).
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/platform/FileLockByPath.h"
#include "tests/base/ScratchFolder.h"
#include "tests/support/CodeSigningFixtures.h"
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

namespace ReleaseDetail {

inline std::string Write(const std::string& root, const std::string& name, const ReleaseFiles& files, EVP_PKEY* key,
                         uint64_t firstBundleId, uint32_t chunkSize) {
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

inline std::string Hex(const unsigned char* bytes, unsigned int size) {
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    hex += pair;
  }
  return hex;
}

// The SHA-256, in hexadecimal, of everything a written release depends on.
inline std::string Digest(const std::string& name, const ReleaseFiles& files, EVP_PKEY* key, uint64_t firstBundleId,
                          uint32_t chunkSize) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  auto add = [&context](const void* bytes, size_t size) {
    const uint64_t length = size;
    EVP_DigestUpdate(context.get(), &length, sizeof length);
    EVP_DigestUpdate(context.get(), bytes, size);
  };
  add(name.data(), name.size());
  add(&firstBundleId, sizeof firstBundleId);
  add(&chunkSize, sizeof chunkSize);
  unsigned char* publicKey = nullptr;
  const int publicKeySize = key != nullptr ? i2d_PUBKEY(key, &publicKey) : 0;
  add(publicKey, publicKeySize > 0 ? static_cast<size_t>(publicKeySize) : 0);
  OPENSSL_free(publicKey);
  for (const auto& [path, file] : files) {
    add(path.data(), path.size());
    add(file.content.data(), file.content.size());
    add(&file.executable, sizeof file.executable);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context.get(), digest, &size);
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    text += pair;
  }
  return text;
}

// The build's release cache, held by this process: the test processes take turns. Another
// process writes a release for a good while, but not for ever: without the cache after
// four minutes, the caller does its work by itself.
class CacheLock {
 public:
  CacheLock() : folder_(VELL_TEST_RELEASE_CACHE) {
    std::filesystem::create_directories(folder_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    while (!(lock_ = FileLockAtPath::TryLockExclusive((folder_ / "lock").string().c_str())) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  bool Held() const { return lock_ != nullptr; }
  const std::filesystem::path& Folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<FileLock> lock_;
};

// Releases at least this large are kept in the build's release cache.
inline constexpr uint64_t kCachedReleaseSize = 16u << 20;
// How many releases the cache keeps, the most recently used.
inline constexpr size_t kCachedReleases = 6;

}  // namespace ReleaseDetail

// Writes the release below `root` and returns its manifest's path relative to `root`.
// Releases that share a folder give distinct `firstBundleId`s. A null key leaves the
// manifest unsigned.
//
// A large release (the launcher's own, with the program in it) takes a sanitizer build
// a good while to write, and every test of a suite runs in a process of its own: such a
// release is written once into the build's release cache (VELL_TEST_RELEASE_CACHE),
// under the digest of everything it is made of, and copied from there afterwards. The
// processes take turns through a lock file; the cache keeps the last few releases used.
inline std::string WriteRelease(const std::string& root, const std::string& name, const ReleaseFiles& files,
                                EVP_PKEY* key, uint64_t firstBundleId = 1, uint32_t chunkSize = 4096) {
  namespace fs = std::filesystem;
  uint64_t size = 0;
  for (const auto& entry : files) size += entry.second.content.size();
  if (size < ReleaseDetail::kCachedReleaseSize) return ReleaseDetail::Write(root, name, files, key, firstBundleId, chunkSize);

  ReleaseDetail::CacheLock lock;
  if (!lock.Held()) return ReleaseDetail::Write(root, name, files, key, firstBundleId, chunkSize);
  const fs::path& cache = lock.Folder();
  const fs::path entry = cache / ReleaseDetail::Digest(name, files, key, firstBundleId, chunkSize);
  const fs::path marker = entry / "manifest-path";
  if (!fs::exists(marker)) {
    std::error_code ignored;
    fs::remove_all(entry, ignored);
    const std::string manifest = ReleaseDetail::Write(entry.string(), name, files, key, firstBundleId, chunkSize);
    WriteWholeFile(marker.string(), manifest);
    // The least recently used releases go.
    std::vector<std::pair<fs::file_time_type, fs::path>> kept;
    for (const auto& other : fs::directory_iterator(cache)) {
      const fs::path otherMarker = other.path() / "manifest-path";
      if (other.is_directory() && fs::exists(otherMarker)) kept.emplace_back(fs::last_write_time(otherMarker), other.path());
    }
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t i = ReleaseDetail::kCachedReleases; i < kept.size(); ++i) fs::remove_all(kept[i].second, ignored);
  }
  fs::last_write_time(marker, fs::file_time_type::clock::now());
  fs::create_directories(root);
  fs::copy(entry / name, fs::path(root) / name, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  return ReadWholeFile(marker.string());
}

// WriteRelease without the release cache: for a release made once per build anyway
// (SharedBuildFolder), which the cache's lock would only hold up.
inline std::string WriteUncachedRelease(const std::string& root, const std::string& name, const ReleaseFiles& files,
                                        EVP_PKEY* key, uint64_t firstBundleId = 1, uint32_t chunkSize = 4096) {
  return ReleaseDetail::Write(root, name, files, key, firstBundleId, chunkSize);
}

// A detached signature of `content` by the build's signer. Signatures carry their
// signing time, so a release that holds one would differ from run to run: the signature
// of a large file is kept in the release cache, under the file's digest, and made once.
inline std::string BuildSignature(const std::string& content) {
  auto sign = [&content] {
    const FileSigner signer = LoadSigner(VELL_BUILD_SIGNER_CERTIFICATE, VELL_BUILD_SIGNER_KEY);
    return SignDetached(content, signer.certificate.get(), signer.key.get());
  };
  if (content.size() < ReleaseDetail::kCachedReleaseSize) return sign();
  ReleaseDetail::CacheLock lock;
  if (!lock.Held()) return sign();
  const std::string path =
      (lock.Folder() / (ReleaseDetail::Digest("signature", {{"", {content, false}}}, nullptr, 0, 0) + ".sig")).string();
  std::string signature = ReadWholeFile(path);
  if (signature.empty()) {
    signature = sign();
    WriteWholeFile(path + ".tmp", signature);
    std::filesystem::rename(path + ".tmp", path);
  }
  return signature;
}

// SHA-256 digests, in hexadecimal: the process tests compare the large files of their
// releases by digest instead of holding them.
inline std::string TextDigest(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return ReleaseDetail::Hex(digest, size);
}
// The digest of a file's bytes, read piece by piece; empty when it cannot be read.
inline std::string FileDigest(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return {};
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  std::vector<char> piece(1 << 20);
  for (size_t read; (read = std::fread(piece.data(), 1, piece.size(), file)) > 0;) {
    EVP_DigestUpdate(context.get(), piece.data(), read);
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context.get(), digest, &size);
  return ReleaseDetail::Hex(digest, size);
}
// A release's files as digests, by path; kept in a file of lines "<digest> <path>".
using ReleaseDigests = std::map<std::string, std::string>;
inline ReleaseDigests DigestsOf(const ReleaseFiles& files) {
  ReleaseDigests digests;
  for (const auto& [path, file] : files) digests[path] = TextDigest(file.content);
  return digests;
}
inline void WriteDigests(const std::string& path, const ReleaseDigests& digests) {
  std::string text;
  for (const auto& [name, digest] : digests) text += digest + " " + name + "\n";
  WriteWholeFile(path, text);
}
inline ReleaseDigests ReadDigests(const std::string& path) {
  ReleaseDigests digests;
  const std::string text = ReadWholeFile(path);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const size_t space = text.find(' ', start);
    if (space < end) digests[text.substr(space + 1, end - space - 1)] = text.substr(start, space - start);
    start = end + 1;
  }
  return digests;
}

// A folder of the build tree for what many test processes need once per build (the
// releases made of the launcher, which every process test of a suite serves):
// <VELL_TEST_SHARED_RELEASES>/<purpose>/<key>, the key naming the size and the time of
// each of `inputs`. The first process makes it with `make`, under a lock, and the others
// take it as it is; folders that earlier builds made for `purpose` go. A `make` that
// failed (false) or did not finish is done again by the next process.
inline std::filesystem::path SharedBuildFolder(const std::string& purpose, const std::vector<std::string>& inputs,
                                               const std::function<bool(const std::filesystem::path&)>& make) {
  namespace fs = std::filesystem;
  const fs::path shared = fs::path(VELL_TEST_SHARED_RELEASES) / purpose;
  fs::create_directories(shared);
  std::string key;
  for (const std::string& input : inputs) {
    key += (key.empty() ? "" : "-") + std::to_string(fs::file_size(input)) + "-" +
           std::to_string(fs::last_write_time(input).time_since_epoch().count());
  }
  const fs::path folder = shared / ReleaseDetail::Digest(key, {}, nullptr, 0, 0);
  const std::unique_ptr<FileLock> lock = FileLockAtPath::LockExclusive((shared / "lock").string().c_str());
  for (const auto& entry : fs::directory_iterator(shared)) {
    std::error_code ignored;
    if (entry.is_directory() && entry.path() != folder) fs::remove_all(entry.path(), ignored);
  }
  if (!fs::exists(folder / "made")) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder);
    if (make(folder)) WriteWholeFile((folder / "made").string(), key);
  }
  return folder;
}

// The release ID of a manifest path: its file name without extension.
inline std::string ReleaseOf(const std::string& manifestPath) {
  return std::filesystem::path(manifestPath).stem().string();
}

}  // namespace Vell::Testing
