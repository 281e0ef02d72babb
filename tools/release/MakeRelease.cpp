// The release tool: makes a release of a folder as the content servers hold it.
//   vell_make_release [options] <folder> <output folder>
// writes <output folder>/manifests/<release ID>.manifest and the bundle files under
// <output folder>/bundles/, the layout a patch run derives from the manifest URL, and
// prints the manifest's path relative to the output folder. Every file, folder and
// symbolic link below <folder> goes into the release; executable files stay executable;
// what a patch run would not install is refused, naming it (FolderRelease.h). Releases
// may share an output folder: a release takes bundle IDs after those already there and
// never writes over a bundle or manifest that is there. It streams the tree
// (FolderRelease.h): its memory stays bounded whatever the tree's size, and it cuts,
// hashes and compresses on every core. Options are listed by kUsage. A refusal or
// failure is the last line on standard error; unusable arguments exit with 2, a failed
// release with 1.
#include <openssl/pem.h>

#include <cerrno>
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

// A decimal number from `least` to `most`, digits only.
bool ParseNumber(const std::string& text, uint64_t least, uint64_t most, uint64_t& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  value = std::strtoull(text.c_str(), nullptr, 10);
  return errno != ERANGE && value >= least && value <= most;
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
    "usage: vell_make_release [options] <folder> <output folder>\n"
    "\n"
    "Makes a release of the folder: <output folder>/manifests/<release ID>.manifest and\n"
    "its bundles in <output folder>/bundles/, and prints the manifest's path below the\n"
    "output folder. Files, folders and symbolic links go in as they are; a link that\n"
    "leads out of the folder, a pipe, a socket, a device, an empty folder or a name that\n"
    "patch refuses is refused, naming it. Releases may share an output folder: each\n"
    "takes bundle IDs after those already there, and none is ever written over.\n"
    "\n"
    "options:\n"
    "  --key <private key PEM>    sign the manifest (RSA/SHA-256); without it the\n"
    "                             manifest is unsigned, and patch refuses it\n"
    "  --chunk-size <bytes>       the average chunk size, 32 to 8388608 (default\n"
    "                             65536): files are cut by their content into chunks\n"
    "                             of a quarter of it to four times it (32 bytes to\n"
    "                             8 MiB), so a change costs the chunks around it\n"
    "  --bundle-chunks <count>    the most chunks one bundle holds, 1 to 1000000\n"
    "                             (default 64)\n"
    "  --first-bundle-id <number> the first bundle's ID (default: one past the highest\n"
    "                             in <output folder>/bundles); every ID the release may\n"
    "                             need must be free there\n"
    "  --threads <count>          the worker threads, 1 to 1024 (default: one a core)\n"
    "  --help                     print this text\n"
    "\n"
    "Exits with 0 on success, 1 when the release could not be made, 2 for unusable\n"
    "arguments.\n";

// The usage, then the problem as the last line.
int Unusable(const std::string& problem) {
  std::fprintf(stderr, "%s\nvell_make_release: %s\n", kUsage, problem.c_str());
  return 2;
}

struct NumberOption {
  const char* name;
  uint64_t least;
  uint64_t most;
};

}  // namespace

int main(int argc, char** argv) {
  Vell::Releases::FolderReleaseOptions options;
  options.firstBundleId = Vell::Releases::kAfterExistingBundles;
  std::string keyPath;
  std::vector<std::string> positional;
  static constexpr NumberOption kNumbers[] = {
      {"--chunk-size", 32, 8u << 20},
      {"--bundle-chunks", 1, 1000000},
      {"--first-bundle-id", 1, UINT64_MAX},
      {"--threads", 1, 1024},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argument.size() < 2 || argument[0] != '-') {
      positional.push_back(argument);
      continue;
    }
    if (argument == "--key") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return Unusable("--key needs the path of a private key");
      keyPath = argv[++i];
      continue;
    }
    const NumberOption* option = nullptr;
    for (const NumberOption& candidate : kNumbers) {
      if (argument == candidate.name) option = &candidate;
    }
    if (option == nullptr) return Unusable("unknown option " + argument);
    const std::string range = std::to_string(option->least) + " to " + std::to_string(option->most);
    if (i + 1 >= argc) return Unusable(argument + " needs a number from " + range);
    const std::string value = argv[++i];
    uint64_t number = 0;
    if (!ParseNumber(value, option->least, option->most, number)) {
      return Unusable(argument + " " + value + ": not a number from " + range);
    }
    if (argument == "--chunk-size") options.chunkSize = static_cast<uint32_t>(number);
    if (argument == "--bundle-chunks") options.maxChunksPerBundle = static_cast<uint32_t>(number);
    if (argument == "--first-bundle-id") options.firstBundleId = number;
    if (argument == "--threads") options.threads = static_cast<uint32_t>(number);
  }
  if (positional.size() != 2) {
    return Unusable("expected a folder and an output folder, got " + std::to_string(positional.size()) +
                    (positional.size() == 1 ? " argument" : " arguments"));
  }
  const std::string here = Vell::Paths::GetCurrentDirectory();
  const std::string folder = Vell::Paths::MakeAbsolute(positional[0], here);
  const std::string output = Vell::Paths::MakeAbsolute(positional[1], here);

  Vell::Releases::ManifestFileOptions fileOptions;
  std::unique_ptr<EVP_PKEY, KeyDeleter> key;
  if (!keyPath.empty()) {
    key = ReadPrivateKey(keyPath);
    if (!key) return Fail("cannot read the private key " + keyPath + " (a PEM private key file)");
    fileOptions.signingKey = key.get();
  } else {
    std::fputs("vell_make_release: no --key: the manifest is unsigned, and patch and the launcher refuse it\n",
               stderr);
  }

  auto made = Vell::Releases::WriteFolderRelease(options, folder, output, fileOptions);
  if (made.Failed()) return Fail(Text(made.GetFailure()));
  std::printf("%s\n", made->manifestPath.c_str());
  return 0;
}
