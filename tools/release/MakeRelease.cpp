// The release tool: makes a release of a folder as the content servers hold it.
//   vell_make_release [options] <folder> <output folder>
// writes <output folder>/manifests/<release ID>.manifest and the bundle files under
// <output folder>/bundles/, the layout a patch run derives from the manifest URL, and
// prints the manifest's path relative to the output folder. Every file, folder and
// symbolic link below <folder> goes into the release; executable files stay executable.
// It streams the tree (FolderRelease.h): its memory stays bounded whatever the tree's
// size, and it cuts, hashes and compresses on every core.
//   --key <private key PEM>    signs the manifest (RSA/SHA-256); unsigned without it
//   --chunk-size <bytes>       the size of the fixed chunks (default 65536)
//   --bundle-chunks <count>    the most chunks one bundle holds (default 64)
//   --first-bundle-id <number> the first bundle's ID, so releases can share a folder
//   --threads <count>          the worker threads (default: one a core)
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/Paths.h"
#include "tools/release/FolderRelease.h"

namespace {

// The failure's text; some failures carry only a code.
std::string Text(const Vell::Failure& failure) {
  const char* message = failure.GetMessage();
  return message != nullptr ? message : "error " + std::to_string(failure.GetCode());
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "vell_make_release: %s\n", message.c_str());
  return 1;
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
    "                         [--threads <count>] <folder> <output folder>\n";

}  // namespace

int main(int argc, char** argv) {
  Vell::Releases::FolderReleaseOptions options;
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
    } else if (argument == "--threads" && hasValue && ParseNumber(argv[++i], number) && number >= 1 &&
               number <= 1024) {
      options.threads = static_cast<uint32_t>(number);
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

  auto made = Vell::Releases::WriteFolderRelease(options, folder, output, fileOptions);
  if (made.Failed()) return Fail(Text(made.GetFailure()));
  std::printf("%s\n", made->manifestPath.c_str());
  return 0;
}
