// The release tool: makes a release of a folder as the content servers hold it.
//   vell_make_release [options] <folder> <output folder>
// writes <output folder>/manifests/<release ID>.manifest and the bundle files under
// <output folder>/bundles/, the layout a patch run derives from the manifest URL, and
// prints the manifest's path relative to the output folder. Every file, folder and
// symbolic link below <folder> goes into the release; executable files stay executable.
//   --key <private key PEM>    signs the manifest (RSA/SHA-256); unsigned without it
//   --chunk-size <bytes>       the size of the fixed chunks (default 65536)
//   --bundle-chunks <count>    the most chunks one bundle holds (default 64)
//   --first-bundle-id <number> the first bundle's ID, so releases can share a folder
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/Paths.h"
#include "patching/formats/PosixPatchFileSystem.h"
#include "tools/release/ReleaseWriter.h"

namespace {

using Vell::Releases::Release;
using Vell::Releases::ReleaseWriter;

// The failure's text; some failures carry only a code.
std::string Text(const Vell::Failure& failure) {
  const char* message = failure.GetMessage();
  return message != nullptr ? message : "error " + std::to_string(failure.GetCode());
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "vell_make_release: %s\n", message.c_str());
  return 1;
}

bool ReadFile(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool ParseNumber(const char* text, uint64_t& value) {
  char* end = nullptr;
  value = std::strtoull(text, &end, 10);
  return end != text && *end == '\0';
}

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

std::unique_ptr<EVP_PKEY, KeyDeleter> ReadPrivateKey(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  return std::unique_ptr<EVP_PKEY, KeyDeleter>(key);
}

const char kUsage[] =
    "usage: vell_make_release [--key <private key PEM>] [--chunk-size <bytes>]\n"
    "                         [--bundle-chunks <count>] [--first-bundle-id <number>]\n"
    "                         <folder> <output folder>\n";

}  // namespace

int main(int argc, char** argv) {
  ReleaseWriter::Options options;
  std::string keyPath;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool hasValue = i + 1 < argc;
    uint64_t number = 0;
    if (argument == "--key" && hasValue) {
      keyPath = argv[++i];
    } else if (argument == "--chunk-size" && hasValue && ParseNumber(argv[++i], number) &&
               number >= 32 && number <= (8u << 20)) {
      options.chunkSize = static_cast<uint32_t>(number);
    } else if (argument == "--bundle-chunks" && hasValue && ParseNumber(argv[++i], number) &&
               number >= 1 && number <= 1000000) {
      options.maxChunksPerBundle = static_cast<uint32_t>(number);
    } else if (argument == "--first-bundle-id" && hasValue && ParseNumber(argv[++i], number) &&
               number >= 1) {
      options.firstBundleId = number;
    } else if (argument.rfind("--", 0) != 0) {
      positional.push_back(argument);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (positional.size() != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string here = Vell::Paths::GetCurrentDirectory();
  const std::string folder = Vell::Paths::MakeAbsolute(positional[0], here);
  const std::string output = Vell::Paths::MakeAbsolute(positional[1], here);

  Vell::Releases::ManifestFileOptions fileOptions;
  std::unique_ptr<EVP_PKEY, KeyDeleter> key;
  if (!keyPath.empty()) {
    key = ReadPrivateKey(keyPath);
    if (!key) return Fail("cannot read the private key " + keyPath);
    fileOptions.signingKey = key.get();
  }

  ReleaseWriter writer(options);
  Vell::PosixPatchFileSystem fileSystem;
  std::string problem;
  auto listed = fileSystem.ListDirectory(
      folder,
      [&](Vell::PatchFileSystem::DirectoryEntry& entry) -> Vell::MaybeType<Vell::Failure, void> {
        if (entry.status.isDirectory) return Vell::Ok();  // made from the files' paths
        ReleaseWriter::File file;
        file.path = entry.path;
        file.symlinkTarget = entry.status.symlinkTarget;
        file.executable = (entry.status.permissions & Vell::kPermissionExecutable) != 0;
        if (file.symlinkTarget.empty() && !ReadFile(folder + "/" + entry.path, file.content)) {
          problem = "cannot read " + folder + "/" + entry.path;
        }
        writer.AddFile(std::move(file));
        return Vell::Ok();
      },
      true);
  if (listed.Failed()) return Fail(std::string("cannot list ") + folder + ": " +
                                   Text(listed.GetFailure()));
  if (!problem.empty()) return Fail(problem);

  const Release release = writer.Build(fileOptions);
  for (const char* sub : {"/manifests", "/bundles"}) {
    auto made = fileSystem.CreateDirectories(output + sub);
    if (made.Failed()) return Fail("cannot make " + output + sub + ": " +
                                   Text(made.GetFailure()));
  }
  for (const Release::Bundle& bundle : release.bundles) {
    const std::string path = output + "/bundles/" + Release::BundleFileName(bundle.id);
    if (!WriteFile(path, bundle.file)) return Fail("cannot write " + path);
  }
  char name[32];
  std::snprintf(name, sizeof name, "%016llX.manifest",
                static_cast<unsigned long long>(release.releaseId));
  const std::string manifest = std::string("manifests/") + name;
  if (!WriteFile(output + "/" + manifest, release.manifestFile)) {
    return Fail("cannot write " + output + "/" + manifest);
  }
  std::printf("%s\n", manifest.c_str());
  return 0;
}
