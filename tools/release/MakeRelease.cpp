// The release tool: makes a release of a folder as the content servers hold it.
//   vell_make_release [options] <folder> <output folder>
// writes <output folder>/manifests/<release ID>.manifest and the bundle files under
// <output folder>/bundles/, the layout a patch run derives from the manifest URL, and
// prints the manifest's path relative to the output folder. Every file, folder and
// symbolic link below <folder> goes into the release; executable files stay executable;
// what a patch run would not install is refused, naming it (FolderRelease.h). Releases
// may share an output folder: a release takes bundle IDs after those already there and
// never writes over a bundle or manifest that is there, and one run at a time writes
// there (a second one waits for the first, saying so). The key is checked before
// anything is written. A run that fails, or that SIGINT or SIGTERM stops, removes what
// it made and says what it removed; a stopped run then ends by that signal. It streams
// the files' contents (FolderRelease.h): the chunks in flight stay within a few MiB
// whatever the files' sizes, while what the manifest keeps of every file and chunk grows
// with the tree (about 1 KiB a file and 0.2 KiB a chunk); and it cuts, hashes and
// compresses on every core. Options are listed by kUsage. A refusal or
// failure is the last line on standard error; unusable arguments exit with 2, a failed
// release with 1.
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/CancellationToken.h"
#include "base/FolderInTheWay.h"
#include "base/OpenSslUtilities.h"
#include "base/Paths.h"
#include "base/platform/CurrentProcess.h"
#include "base/platform/Folder.h"
#include "base/platform/StopSignals.h"
#include "patching/formats/ReleaseManifest.h"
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
using KeyPointer = std::unique_ptr<EVP_PKEY, KeyDeleter>;

struct MdContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Whether the key asked for a passphrase, and whether one was read.
struct Passphrase {
  bool mayAsk = false;  // a user is there, on a terminal
  bool needed = false;
  bool given = false;
};

// The passphrase of an encrypted key: asked for on the terminal when a user is there;
// none without one, so that a run from a script never waits for an answer.
int AskPassphrase(char* buffer, int size, int writing, void* data) {
  Passphrase& passphrase = *static_cast<Passphrase*>(data);
  passphrase.needed = true;
  if (!passphrase.mayAsk) return -1;
  const int length = PEM_def_callback(buffer, size, writing, nullptr);
  passphrase.given = length > 0;
  return length;
}

// The private key in the PEM file at `path`, checked before anything is written: one
// that manifests are signed with (RSA/SHA-256, the signature patch and the launcher
// check) and that signs. Empty on success; else why not, naming the file.
std::string ReadSigningKey(const std::string& path, KeyPointer& key) {
  Vell::Platform::FileAttributes attributes;
  const uint32_t looked = Vell::Platform::GetResolvedAttributes(path, attributes);
  if (looked == 0 && !attributes.isRegularFile) {
    return "cannot read the private key " + path + ": it is " +
           (attributes.isDirectory ? "a folder" : "not a regular file but a pipe, a device or a socket");
  }
  Passphrase passphrase;
  passphrase.mayAsk = Vell::Platform::StandardInputIsTerminal();
  ERR_clear_error();
  key.reset(Vell::ReadPemPrivateKeyFile(path, AskPassphrase, &passphrase));
  if (!key && errno != 0 && ERR_peek_error() == 0) {
    return "cannot read the private key " + path + ": " + std::strerror(errno);
  }
  if (!key) {
    const std::string error = Vell::OpenSslErrorFailure().GetMessage();
    if (passphrase.needed && !passphrase.mayAsk) {
      return "cannot use the private key " + path +
             ": it is protected by a passphrase, which is asked for only on a terminal (standard input is none); "
             "run the tool on a terminal, or give it a copy of the key without the passphrase";
    }
    if (passphrase.needed && !passphrase.given) {
      return "cannot use the private key " + path + ": it is protected by a passphrase, and none was given";
    }
    if (passphrase.needed) {
      return "cannot use the private key " + path + ": the passphrase does not open it (" + error + ")";
    }
    return "cannot read the private key " + path + ": it holds no PEM private key (" + error + ")";
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    const char* type = EVP_PKEY_get0_type_name(key.get());
    return "cannot sign with the private key " + path + ": it is a key of type " +
           (type != nullptr ? type : "unknown") +
           ", and manifests are signed with RSA keys (RSA/SHA-256, the signature patch and the launcher check)";
  }
  const int bits = EVP_PKEY_get_bits(key.get());
  if (bits < Vell::kMinimumManifestKeyBits) {
    return "cannot sign with the private key " + path + ": it is an RSA key of " + std::to_string(bits) +
           " bits, and manifests are signed with RSA keys of at least " +
           std::to_string(Vell::kMinimumManifestKeyBits) + " bits (patch and the launcher take no smaller key)";
  }
  // A signature of a few bytes, as the manifest's is made.
  std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
  static const unsigned char kProbe[] = "release";
  size_t size = 0;
  std::vector<unsigned char> signature;
  bool signs = context != nullptr &&
               EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
               EVP_DigestSign(context.get(), nullptr, &size, kProbe, sizeof kProbe) == 1;
  if (signs) {
    signature.resize(size);
    signs = EVP_DigestSign(context.get(), signature.data(), &size, kProbe, sizeof kProbe) == 1;
  }
  if (!signs) {
    return "cannot sign with the private key " + path + ": " + Vell::OpenSslErrorFailure().GetMessage();
  }
  return std::string();
}

const char kUsage[] =
    "usage: vell_make_release [options] <folder> <output folder>\n"
    "\n"
    "Makes a release of the folder: <output folder>/manifests/<release ID>.manifest and\n"
    "its bundles in <output folder>/bundles/, and prints the manifest's path below the\n"
    "output folder. Files, folders and symbolic links go in as they are; a link that\n"
    "leads out of the folder, a pipe, a socket, a device, an empty folder or a name that\n"
    "patch refuses is refused, naming it, and so is an output folder inside the\n"
    "folder. Releases may share an output folder: each takes bundle IDs after those\n"
    "already there, and none is ever written over; one run at a time writes there (a\n"
    "second waits for the first, 10 minutes at most). A run that fails or is stopped\n"
    "removes what it made.\n"
    "\n"
    "options:\n"
    "  --key <private key PEM>    sign the manifest with this RSA key (RSA/SHA-256);\n"
    "                             its passphrase, if any, is asked for on a terminal;\n"
    "                             without --key the manifest is unsigned, and patch\n"
    "                             refuses it\n"
    "  --chunk-size <bytes>       the mean chunk size, 32 to 8388608 (default 65536):\n"
    "                             files are cut by their content into chunks of that\n"
    "                             size on average, from a third or a half of it to four\n"
    "                             times it (32 bytes to 8 MiB), so a change costs the\n"
    "                             chunks around it\n"
    "  --bundle-chunks <count>    the most chunks one bundle holds, 1 to 1000000\n"
    "                             (default 64)\n"
    "  --first-bundle-id <number> the first bundle's ID (default: one past the highest\n"
    "                             in <output folder>/bundles); every ID the release may\n"
    "                             need must be free there\n"
    "  --threads <count>          the worker threads, 1 to 1024 (default: one a core)\n"
    "  --help                     print this text\n"
    "\n"
    "Exits with 0 on success, 1 when the release could not be made, 2 for unusable\n"
    "arguments; stopped by SIGINT or SIGTERM, it ends by that signal.\n";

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
      // No release takes the largest ID (FolderRelease.h): a release of one bundle takes
      // at most the one before it.
      {"--first-bundle-id", 1, UINT64_MAX - 1},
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
  // Absolute, each ".." where the system takes it (after a link, the folder above the one
  // it leads to); what the system cannot reach either is kept as written from there, for
  // the run to refuse where the system would.
  const std::string here = Vell::Paths::GetCurrentDirectory();
  const std::string folder = Vell::AbsoluteNamedPath(positional[0], here).path;
  const std::string output = Vell::AbsoluteNamedPath(positional[1], here).path;

  Vell::Releases::ManifestFileOptions fileOptions;
  KeyPointer key;
  if (!keyPath.empty()) {
    const std::string refused = ReadSigningKey(keyPath, key);
    if (!refused.empty()) return Fail(refused);
    fileOptions.signingKey = key.get();
  } else {
    std::fputs("vell_make_release: no --key: the manifest is unsigned, and patch and the launcher refuse it\n",
               stderr);
  }

  // Stopped, the run removes what it made, says so, and then ends by the signal.
  static Vell::CancellationToken stop;
  Vell::Platform::CancelOnStopSignals(stop);
  options.cancel = &stop;
  options.notice = [](const std::string& line) { std::fprintf(stderr, "vell_make_release: %s\n", line.c_str()); };
  auto made = Vell::Releases::WriteFolderRelease(options, folder, output, fileOptions);
  if (made.Failed()) {
    Fail(Text(made.GetFailure()));
    Vell::Platform::EndByCaughtStopSignal();
    return 1;
  }
  std::printf("%s\n", made->manifestPath.c_str());
  return 0;
}
