#include "launcher/PatchCommand.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/OpenSslUtilities.h"
#include "base/Paths.h"
#include "base/platform/CurrentProcess.h"
#include "patching/progress/PatchErrors.h"
#include "patching/engine/InstallVerification.h"
#include "patching/engine/PatchEngine.h"
#include "patching/formats/PatchDatabase.h"
#include "patching/formats/PosixPatchFileSystem.h"
#include "patching/formats/ReleaseManifest.h"

namespace Vell::Launcher {

namespace {

using PatchProgress::ProgressKind;
using PatchProgress::ProgressState;

struct PatchArguments {
  std::string manifestUrl;
  std::string installPath;
  std::string keyFile;
  std::string databasePath;
  std::string manifestPath;
  std::vector<std::string> seedBundlePaths;
  bool repair = false;
  bool skipUpdate = false;
  bool verify = false;
  bool verbose = false;
  bool help = false;
};

// Fills `parsed`; the problem's text, or empty when the arguments are usable.
std::string ParseArguments(const std::vector<std::string>& arguments, PatchArguments& parsed) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    if (argument == "--help" || argument == "-h") {
      parsed.help = true;
    } else if (argument == "--repair") {
      parsed.repair = true;
    } else if (argument == "--skip-update") {
      parsed.skipUpdate = true;
    } else if (argument == "--verify") {
      parsed.verify = true;
    } else if (argument == "--verbose") {
      parsed.verbose = true;
    } else if (argument == "--database" || argument == "--manifest-file" ||
               argument == "--seed-bundles") {
      if (!hasValue) return argument + " needs a value";
      const std::string& value = arguments[++i];
      if (value.empty()) return argument + " needs a non-empty value";
      if (argument == "--database") parsed.databasePath = value;
      if (argument == "--manifest-file") parsed.manifestPath = value;
      if (argument == "--seed-bundles") parsed.seedBundlePaths.push_back(value);
    } else if (argument.size() > 1 && argument[0] == '-') {
      return "unknown option " + argument;
    } else {
      positional.push_back(argument);
    }
  }
  if (parsed.help) return {};
  if (positional.size() != 3) {
    return "expected a manifest URL, an install folder and a public key file";
  }
  parsed.manifestUrl = positional[0];
  parsed.keyFile = positional[2];
  const std::string here = Paths::GetCurrentDirectory();
  parsed.installPath = Paths::MakeAbsolute(positional[1], here);
  if (parsed.installPath.empty() || Paths::IsRoot(parsed.installPath)) {
    return "the install folder must be a folder below the root";
  }
  if (parsed.databasePath.empty()) parsed.databasePath = parsed.installPath + ".patchdb";
  if (parsed.manifestPath.empty()) parsed.manifestPath = parsed.installPath + ".manifest";
  parsed.databasePath = Paths::MakeAbsolute(parsed.databasePath, here);
  parsed.manifestPath = Paths::MakeAbsolute(parsed.manifestPath, here);
  for (std::string& path : parsed.seedBundlePaths) path = Paths::MakeAbsolute(path, here);
  return {};
}

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { FreeEvpPkey(key); }
};
using PublicKey = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// A file named on the command line, read whole through the patcher's file layer (which
// bounds its size).
MaybeType<Failure, std::string> ReadLocalFile(const std::string& path) {
  PosixPatchFileSystem fileSystem;
  return Paths::ReadWholeFile(fileSystem, path);
}

// The public key of a DER file (SubjectPublicKeyInfo or an RSA public key) or of a PEM
// file holding either.
MaybeType<Failure, PublicKey> ReadPublicKey(const std::string& path) {
  MaybeType<Failure, std::string> read = ReadLocalFile(path);
  if (read.Failed()) return read.TakeFailure().AddContext("Cannot read the public key file {path}", path);
  const std::string bytes = read.TakeValue();
  std::string der = bytes;
  if (bytes.find("-----BEGIN") != std::string::npos) {
    der.clear();
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (bio != nullptr && PEM_read_bio(bio, &name, &header, &data, &length) == 1) {
      der.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    } else {
      ERR_clear_error();  // the reason is given below
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    BIO_free(bio);
  }
  PublicKey key(ReadDerPublicKey(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
  if (!key) return Failure(PatchErrors::InvalidArgument, "No RSA public key in {path}", path);
  return key;
}

std::string Size(uint64_t bytes) {
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < (1ull << 20)) {
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
  } else if (bytes < (1ull << 30)) {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
  } else {
    std::snprintf(text, sizeof text, "%.2f GiB", static_cast<double>(bytes) / 1073741824.0);
  }
  return text;
}

// The progress bar and the log lines that interrupt it, on one mutex.
class ProgressDisplay {
 public:
  explicit ProgressDisplay(bool terminal) : terminal_(terminal) {}

  void Show(const ProgressState& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    Count(state);
    const char* label = state.kind == ProgressKind::FileDownload ? "manifest"
                        : state.kind == ProgressKind::Update     ? "update"
                        : state.kind == ProgressKind::Rechunk    ? "rechunk"
                                                                 : nullptr;
    if (label == nullptr) return;
    const int tenths = static_cast<int>(state.percent * 10.0);
    const int step = terminal_ ? tenths : tenths / 100;  // a line per tenth of the bar otherwise
    if (label == label_ && step == step_) return;
    if (label != label_) EndLine();  // a finished bar stays on its line
    label_ = label;
    step_ = step;
    constexpr int kWidth = 30;
    const int filled = std::min(kWidth, tenths * kWidth / 1000);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '.');
    std::printf("%s%-8s [%s] %5.1f%%%s", terminal_ ? "\r" : "", label, bar.c_str(),
                static_cast<double>(tenths) / 10.0, terminal_ ? "" : "\n");
    std::fflush(stdout);
    open_ = terminal_;
  }

  void Log(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    EndLine();
    std::fprintf(stderr, "%s\n", message.c_str());
  }

  void Finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    EndLine();
  }

  // Over every update of the run (a repair may start more than one): the bytes fetched
  // and the bytes the updates planned to write.
  uint64_t Fetched() const { return fetched_ + episodeFetched_; }
  uint64_t Changed() const { return changed_ + episodeChanged_; }

 private:
  void Count(const ProgressState& state) {
    if (state.kind != ProgressKind::Update) {
      inUpdate_ = false;
      return;
    }
    if (!inUpdate_ || state.writtenTotal != episodeChanged_ ||
        state.downloadedBytes < episodeFetched_) {
      fetched_ += episodeFetched_;
      changed_ += episodeChanged_;
      episodeFetched_ = 0;
    }
    inUpdate_ = true;
    episodeFetched_ = state.downloadedBytes;
    episodeChanged_ = state.writtenTotal;
  }

  void EndLine() {
    if (!open_) return;
    std::printf("\n");
    std::fflush(stdout);
    open_ = false;
  }

  const bool terminal_;
  std::mutex mutex_;
  const char* label_ = nullptr;
  int step_ = -1;
  bool open_ = false;
  bool inUpdate_ = false;
  uint64_t fetched_ = 0;
  uint64_t changed_ = 0;
  uint64_t episodeFetched_ = 0;
  uint64_t episodeChanged_ = 0;
};

struct InstallFigures {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

InstallFigures CountInstall(PatchFileSystem& fileSystem, const std::string& installPath) {
  InstallFigures figures;
  auto listed = fileSystem.ListDirectory(
      installPath,
      [&figures](PatchFileSystem::DirectoryEntry& entry) -> MaybeType<Failure, void> {
        if (entry.status.isDirectory) return Ok();
        ++figures.files;
        figures.bytes += entry.status.size;
        return Ok();
      },
      true);
  (void)listed;  // the figures are for the summary only
  return figures;
}

// Compares the install with its database and the manifest the run stored; the number of
// findings (each logged), or the failure that kept the check from running.
MaybeType<Failure, size_t> VerifyAgainstRelease(const PatchArguments& arguments,
                                                const ManifestSettings& settings,
                                                PatchFileSystem& fileSystem,
                                                const PatchLogger& logger) {
  MaybeType<Failure, std::string> read = ReadLocalFile(arguments.manifestPath);
  if (read.Failed()) return read.TakeFailure().AddContext("Cannot read {path}", arguments.manifestPath);
  const std::string bytes = read.TakeValue();
  auto manifest = ReleaseManifest::ParseData(ReleaseManifest::Options::FromSettings(settings),
                                             bytes.data(), bytes.size());
  if (manifest.Failed()) {
    Failure failure = manifest.GetFailure();
    return failure.AddContext(std::string("Error reading release manifest"));
  }
  auto database = PatchDatabase::OpenForVerify(PatchDatabase::Options(), arguments.databasePath,
                                               true);
  if (database.Failed()) {
    Failure failure = database.GetFailure();
    return failure.AddContext(std::string("Error opening patch database"));
  }
  PatchEngine::VerifyContext context;
  context.logger = PatchLogger::WithPrefix(logger, "Verification: ");
  context.fileSystem = &fileSystem;
  PatchEngine::VerifyOptions options;
  options.installPath = arguments.installPath;
  options.database = database.GetValue().get();
  options.manifest = manifest.GetValue().get();
  auto result = PatchEngine::VerifyInstall(context, options, nullptr);
  if (result.Failed()) return result.GetFailure();
  const PatchEngine::VerifyResult& found = result.GetValue();
  return found.missingFiles.size() + found.inconsistentFiles.size() + found.extraFiles.size() +
         found.extraDirs.size();
}

}  // namespace

std::string PatchCommandUsage() {
  return "usage: VellClientServices patch <manifest URL> <install folder> <public key file> "
         "[options]\n"
         "\n"
         "Brings the install folder to the release that the manifest URL names (the\n"
         "manifest's file name is the release ID in hexadecimal; bundles are fetched from\n"
         "the \"bundles\" folder beside its folder), installing it when the folder is empty\n"
         "or missing. The manifest must be signed by the key in the public key file (RSA,\n"
         "DER or PEM).\n"
         "\n"
         "options:\n"
         "  --repair               verify the install and rebuild its database first, then\n"
         "                         update (repairs damaged, changed or missing files)\n"
         "  --skip-update          stop after loading the manifest (and the repair)\n"
         "  --verify               afterwards, compare the install with the release and\n"
         "                         fail when anything differs\n"
         "  --seed-bundles <dir>   read chunks from the bundles in <dir> before fetching\n"
         "                         them (may be given more than once)\n"
         "  --database <file>      the patch database (default <install folder>.patchdb)\n"
         "  --manifest-file <file> the local copy of the manifest (default\n"
         "                         <install folder>.manifest)\n"
         "  --verbose              print the run's log messages, not only its warnings\n"
         "  --help                 print this text\n"
         "\n"
         "Exits with 0 on success, 1 when the run or the verification failed, 2 for\n"
         "unusable arguments.\n";
}

int RunPatchCommand(const std::vector<std::string>& arguments, const PatchCommandHooks& hooks) {
  PatchArguments parsed;
  const std::string problem = ParseArguments(arguments, parsed);
  if (parsed.help) {
    std::printf("%s", PatchCommandUsage().c_str());
    return 0;
  }
  if (!problem.empty()) {
    std::fprintf(stderr, "patch: %s\n\n%s", problem.c_str(), PatchCommandUsage().c_str());
    return 2;
  }
  auto key = ReadPublicKey(parsed.keyFile);
  if (key.Failed()) {
    std::fprintf(stderr, "patch: %s\n", key.GetFailure().GetMessage());
    return 2;
  }

  ProgressDisplay display(Platform::StandardOutputIsTerminal());
  const bool verbose = parsed.verbose;
  PatchLogger logger(
      [&display, verbose](int32_t level, PatchLogger::FieldMap&, const std::string& message) {
        // Level 0 is progress talk; 1 to 3 are warnings, errors and what must always show.
        if (message.empty() || (level == 0 && !verbose)) return;
        display.Log(message);
      },
      verbose ? 3 : 1);
  PosixPatchFileSystem fileSystem(parsed.installPath);

  PatchEngine::Options options;
  options.manifest.publicKey = key.GetValue().get();
  PatchEngine::Request request;
  request.manifestUrl = parsed.manifestUrl;
  request.installPath = parsed.installPath;
  request.databasePath = parsed.databasePath;
  request.manifestPath = parsed.manifestPath;
  request.seedBundlePaths = parsed.seedBundlePaths;
  request.repair = parsed.repair;
  request.skipUpdate = parsed.skipUpdate;
  request.onProgress = [&display, &hooks](const ProgressState& state) {
    display.Show(state);
    if (hooks.onProgress) hooks.onProgress(state);
  };

  std::printf("Patching %s to release %s\n", parsed.installPath.c_str(),
              Paths::GetStem(parsed.manifestUrl).c_str());
  std::fflush(stdout);
  const auto started = std::chrono::steady_clock::now();
  auto result = PatchEngine::Start(options, logger, &fileSystem, PatchEngine::ClientFactory(),
                                   request, nullptr);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  display.Finish();
  if (result.Failed()) {
    std::fprintf(stderr, "patch failed: %s\n", result.GetFailure().GetMessage());
    return 1;
  }
  const InstallFigures figures = CountInstall(fileSystem, parsed.installPath);
  std::printf("Done in %.1f s: fetched %s for %s changed; the install holds %llu files, %s\n",
              seconds, Size(display.Fetched()).c_str(), Size(display.Changed()).c_str(),
              static_cast<unsigned long long>(figures.files), Size(figures.bytes).c_str());

  if (parsed.verify) {
    // Every finding is worth showing, whatever the run's verbosity.
    PatchLogger verifyLogger(
        [&display](int32_t, PatchLogger::FieldMap&, const std::string& message) {
          if (!message.empty()) display.Log(message);
        },
        3);
    auto findings = VerifyAgainstRelease(parsed, options.manifest, fileSystem, verifyLogger);
    if (findings.Failed()) {
      std::fprintf(stderr, "verification failed: %s\n", findings.GetFailure().GetMessage());
      return 1;
    }
    if (findings.GetValue() != 0) {
      std::fprintf(stderr, "verification: %zu differences between the install and the release\n",
                   findings.GetValue());
      return 1;
    }
    std::printf("Verified: the install matches the release\n");
  }
  return 0;
}

}  // namespace Vell::Launcher
