// The `patch` command in detail (see launcher/PatchCommand.h).
//
// While the run goes, the progress bar (redrawn in place on a terminal, a line per tenth
// otherwise) shows the run's percentage and bytes (launcher/ProgressLine.h); a
// --seed-bundles folder that is not there is named on the standard error. At the end the
// run's own summary gives the bytes fetched against the bytes changed, the files written,
// deleted and kept, the files of the install, the time taken and that of each phase, and
// what the verifications found (--verify asks the run to compare the install with the
// release once it is done). A run that leaves files the release does not list, in an
// install folder it does not take for the install's own, ends with a line on standard
// error that names the first of them, says why and how the folder is claimed (`patch
// --repair`); that alone changes no exit code.
//
// Arguments it cannot use, which exit with 2: a manifest URL that is not http, https or
// file:// or whose file name is no release ID, a key file that is a folder, a pipe, a
// device, larger than 64 KiB or no RSA public key of at least 2048 bits, an install
// folder that is a file. Messages show at most the first 200 characters of an argument.
// Everything the command writes goes out on its own "Progress" thread, so an output that
// takes nothing holds up no thread of the run.
//
// The database and the manifest lie beside the install folder so that the install holds
// exactly the release's files; while a run works on the install it holds
// <database>.lock. A run whose downloads get nowhere for five minutes fails with the
// last download failure.

#include "launcher/PatchCommand.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/FolderInTheWay.h"
#include "base/Mutex.h"
#include "base/OpenSslUtilities.h"
#include "base/Paths.h"
#include "base/ServiceThread.h"
#include "base/StringUtils.h"
#include "base/UrlRedaction.h"
#include "base/WriteCheck.h"
#include "base/HeldPatchFileSystem.h"
#include "base/platform/CurrentProcess.h"
#include "base/platform/FileReplace.h"
#include "base/platform/Folder.h"
#include "base/platform/ErrorText.h"
#include "base/platform/TrustedPath.h"
#include "launcher/ProgressLine.h"
#include "patching/progress/NumberParsing.h"
#include "patching/progress/PatchErrors.h"
#include "patching/engine/PatchEngine.h"
#include "patching/formats/ReleaseManifest.h"
#include "ui/InstallOptions.h"

namespace Vell::Launcher {

namespace {

using PatchProgress::ProgressState;

// Messages show at most this many characters of an argument.
constexpr size_t kMostShownCharacters = 200;
// A public key file holds at most this many bytes; anything larger is no key file.
constexpr uint64_t kMostKeyFileBytes = 64 * 1024;

// An argument as a message shows it: whole when it is short, else its first 200
// characters (never half of one) and its length.
std::string Shown(const std::string& argument) {
  if (argument.size() <= kMostShownCharacters) return argument;
  size_t cut = kMostShownCharacters;
  while (cut > 0 && (static_cast<unsigned char>(argument[cut]) & 0xC0) == 0x80) --cut;
  return argument.substr(0, cut) + "... (" + std::to_string(argument.size()) + " characters)";
}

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

// Why the command cannot patch from this manifest URL; empty when it can. It fetches
// http and https URLs, and reads "file://" URLs and plain paths; the file name must be a
// release ID.
std::string CheckManifestUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme != std::string::npos) {
    const std::string name = Text::ToLower(url.substr(0, scheme));
    if (name != "http" && name != "https" && url.compare(0, 7, "file://") != 0) {
      return "the manifest URL " + Shown(RedactUrl(url)) + " is neither http, https nor file://";
    }
  }
  MaybeType<Failure, uint64_t> releaseId = StringToUInt64(Paths::GetStem(url), 16);
  if (releaseId.Failed()) {
    return "Unable to determine release ID from URL " + Shown(RedactUrl(url)) + ": " +
           releaseId.GetFailure().GetMessage();
  }
  return {};
}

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
      return "unknown option " + Shown(argument);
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
  const std::string urlProblem = CheckManifestUrl(parsed.manifestUrl);
  if (!urlProblem.empty()) return urlProblem;
  const std::string here = Paths::GetCurrentDirectory();
  // Absolute, each ".." where the system takes it; what the system cannot reach either is
  // no place to use.
  const auto absolute = [&here](const char* what, std::string& path) {
    const NamedPath named = AbsoluteNamedPath(path, here);
    path = named.path;
    if (named.error == 0) return std::string();
    return std::string(Failure::FromWin32Error(named.error, std::string(what) + " " + Shown(path) +
                                                                " cannot be reached").GetMessage());
  };
  parsed.installPath = positional[1];
  std::string unreachable = absolute("the install folder", parsed.installPath);
  if (!unreachable.empty()) return unreachable;
  if (parsed.installPath.empty() || Paths::IsRoot(parsed.installPath)) {
    return "the install folder must be a folder below the root";
  }
  if (parsed.databasePath.empty()) parsed.databasePath = parsed.installPath + ".patchdb";
  if (parsed.manifestPath.empty()) parsed.manifestPath = parsed.installPath + ".manifest";
  for (auto [what, path] : {std::pair{"the database", &parsed.databasePath},
                            std::pair{"the local manifest", &parsed.manifestPath}}) {
    unreachable = absolute(what, *path);
    if (!unreachable.empty()) return unreachable;
  }
  for (std::string& path : parsed.seedBundlePaths) absolute("", path);
  return {};
}

using PublicKey = EvpPkeyPtr;

// A file named on the command line, read whole through the patcher's file layer (which
// bounds its size).
MaybeType<Failure, std::string> ReadLocalFile(const std::string& path, uint64_t maxSize = UINT64_MAX) {
  return Paths::ReadWholeFile(*MakeReadingPatchFileSystem(), path, maxSize);
}

// What `path` names, through its links; false when it cannot be looked at or its links
// lead nowhere (or round in a circle).
bool GetAttributesThroughLinks(const std::string& path, Platform::FileAttributes& attributes) {
  return Platform::GetResolvedAttributes(path, attributes) == 0;
}

// Why `path` (through its links) cannot be a key file before anything is read from it:
// a folder, a pipe, a device or a socket, or a file too large for a key. Empty when it
// may be one, or when it cannot be looked at (the read then says why).
std::string KeyFileProblem(const std::string& path) {
  Platform::FileAttributes attributes;
  if (!GetAttributesThroughLinks(path, attributes)) return {};
  const std::string shown = Shown(path);
  if (attributes.isDirectory) return "the public key file " + shown + " is a folder";
  if (!attributes.isRegularFile) {
    return "the public key file " + shown + " is not a regular file but a pipe, a device or a socket";
  }
  if (attributes.size > kMostKeyFileBytes) {
    return "the public key file " + shown + " holds " + std::to_string(attributes.size) +
           " bytes, more than a key file's " + std::to_string(kMostKeyFileBytes);
  }
  return {};
}

// Why the install folder cannot be one: something that is no folder (a file, a pipe, a
// link to either) is at its name, or a link on its way leads through more links than the
// system follows. Empty when it is a folder or is not there yet (the run makes it), or
// when it cannot be looked at (the run then says why).
std::string InstallFolderProblem(const std::string& path) {
  Platform::FileAttributes attributes;
  const uint32_t error = Platform::GetResolvedAttributes(path, attributes);
  if (error == Win32Error::CannotResolveFilename) {
    if (const std::optional<NotAFolder> loop = FindNotAFolder(path)) {
      return "the install folder " + Shown(path) + " cannot be reached: " +
             (loop->path == path ? std::string("it") : Shown(loop->path)) + " is " + loop->What();
    }
  }
  if (error != 0 || attributes.isDirectory) return {};
  return "the install folder " + Shown(path) + " is not a folder";
}

// Why the run would pass over the seed bundle folder `path` in silence: nothing is there
// (or it cannot be looked at). Empty when something is (the run says what is wrong with
// anything but a folder).
std::string SeedFolderProblem(const std::string& path) {
  Platform::FileAttributes attributes;
  if (GetAttributesThroughLinks(path, attributes)) return {};
  return "the seed bundle folder " + Shown(path) + " does not exist or cannot be looked at; no chunks are read from it";
}

// The public key of a DER file (SubjectPublicKeyInfo or an RSA public key) or of a PEM
// file holding either.
MaybeType<Failure, PublicKey> ReadPublicKey(const std::string& path) {
  const std::string problem = KeyFileProblem(path);
  if (!problem.empty()) return Failure(PatchErrors::InvalidArgument, "{}", problem);
  MaybeType<Failure, std::string> read = ReadLocalFile(path, kMostKeyFileBytes);
  if (read.Failed()) {
    return read.TakeFailure().AddContext("Cannot read the public key file {path}", Shown(path));
  }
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
  // Manifests carry an RSA/SHA-256 signature: no other key can check one.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    std::string what = "it holds no public key in DER or PEM form";
    if (key) {
      const char* type = EVP_PKEY_get0_type_name(key.get());
      what = std::string("it holds a key of type ") + (type != nullptr ? type : "unknown");
    }
    return Failure(PatchErrors::InvalidArgument, "the public key file {path} is not an RSA public key ({what})",
                   Shown(path), what);
  }
  const int bits = EVP_PKEY_get_bits(key.get());
  if (bits < kMinimumManifestKeyBits) {
    return Failure(PatchErrors::InvalidArgument,
                   "the public key file {path} holds an RSA key of {bits} bits, and release manifests are signed "
                   "with RSA keys of at least {minimum} bits",
                   Shown(path), bits, kMinimumManifestKeyBits);
  }
  return key;
}

std::string Size(uint64_t bytes) { return ByteCountText(bytes); }

// The progress bar and the lines of text that interrupt it. The run's threads only hand
// them over (Show, Line, Log): the display's own "Progress" thread writes them, in the
// order they came, so a terminal or pipe that takes no output holds up that thread and
// none of the run's. Bars that wait are merged into the newest; lines that pile up
// beyond kMostWaitingLines are counted and left out.
class ProgressDisplay {
 public:
  ProgressDisplay(bool terminal, std::vector<std::string> arguments)
      : terminal_(terminal), arguments_(std::move(arguments)) {}
  ~ProgressDisplay() { Finish(); }

  MaybeType<Failure, void> Start() { return service_.Start(ThreadName("Progress"), [this] { Run(); }); }

  void Show(const ProgressState& state) {
    MutexLock lock(service_.Mutex());
    const char* label = ProgressPhase(state);
    if (label == nullptr) return;
    const int tenths = ProgressTenths(state);
    const int step = terminal_ ? tenths : tenths / 100;  // a line per tenth of the bar otherwise
    std::string bytes = ProgressBytes(state);
    // The end of a bar is shown with its last bytes, which may come after its 100 %.
    if (label == label_ && step == step_ && (tenths != 1000 || bytes == bytes_)) return;
    label_ = label;
    step_ = step;
    bytes_ = bytes;
    if (!waiting_.empty() && waiting_.back().label == label) {
      waiting_.back().tenths = tenths;
      waiting_.back().text = std::move(bytes);
    } else {
      waiting_.push_back({label, tenths, std::move(bytes), false});
    }
    service_.Wake().NotifyOne();
  }

  // A line for standard output, or (`error`) standard error.
  void Line(const std::string& text, bool error = false) {
    MutexLock lock(service_.Mutex());
    if (waitingLines_ >= kMostWaitingLines) {
      ++leftOut_;
      return;
    }
    ++waitingLines_;
    waiting_.push_back({nullptr, 0, Shorten(text), error});
    service_.Wake().NotifyOne();
  }

  void Log(const std::string& message) { Line(message, true); }

  // Writes what waits and ends the thread; afterwards the caller writes alone.
  void Finish() {
    service_.Stop();
    EndLine();
  }

  // `text` with every long argument shown as Shown shows it.
  std::string Shorten(std::string text) const {
    for (const std::string& argument : arguments_) {
      if (argument.size() <= kMostShownCharacters) continue;
      const std::string shown = Shown(argument);
      for (size_t at = text.find(argument); at != std::string::npos; at = text.find(argument, at + shown.size())) {
        text.replace(at, argument.size(), shown);
      }
    }
    return text;
  }

 private:
  static constexpr size_t kMostWaitingLines = 1000;

  // A bar (label set; text: its bytes) or a line.
  struct Item {
    const char* label;
    int tenths;
    std::string text;
    bool error;
  };

  void Run() {
    for (;;) {
      std::deque<Item> taken;
      uint64_t leftOut = 0;
      {
        MutexLock lock(service_.Mutex());
        service_.Wake().Wait(service_.Mutex(), [this]() REQUIRES(service_.Mutex()) {
          return service_.StopRequested() || !waiting_.empty();
        });
        if (waiting_.empty()) return;  // asked to stop, with everything written
        taken.swap(waiting_);
        waitingLines_ = 0;
        leftOut = leftOut_;
        leftOut_ = 0;
      }
      for (const Item& item : taken) Write(item);
      if (leftOut != 0) Write({nullptr, 0, std::to_string(leftOut) + " more messages left out", true});
    }
  }

  // On the display's thread only (or the caller's once it has ended).
  void Write(const Item& item) {
    if (item.label == nullptr) {
      EndLine();
      std::fprintf(item.error ? stderr : stdout, "%s\n", item.text.c_str());
      std::fflush(item.error ? stderr : stdout);
      return;
    }
    if (item.label != shownLabel_) EndLine();  // a finished bar stays on its line
    shownLabel_ = item.label;
    constexpr int kWidth = 30;
    const int filled = std::min(kWidth, item.tenths * kWidth / 1000);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '.');
    char head[64];
    std::snprintf(head, sizeof head, "%-8s [%s] %5.1f%%", item.label, bar.c_str(),
                  static_cast<double>(item.tenths) / 10.0);
    std::string line = item.text.empty() ? std::string(head) : std::string(head) + "  " + item.text;
    // A bar redrawn in place covers the whole of the longer one before it.
    const size_t width = line.size();
    if (terminal_ && line.size() < shownWidth_) line.append(shownWidth_ - line.size(), ' ');
    shownWidth_ = width;
    std::printf("%s%s%s", terminal_ ? "\r" : "", line.c_str(), terminal_ ? "" : "\n");
    std::fflush(stdout);
    open_ = terminal_;
  }

  void EndLine() {
    if (!open_) return;
    std::printf("\n");
    std::fflush(stdout);
    open_ = false;
    shownWidth_ = 0;
  }

  const bool terminal_;
  const std::vector<std::string> arguments_;  // shown shortened wherever they appear
  // The thread, and the lock that guards everything down to the counters.
  ServiceThread service_;
  std::deque<Item> waiting_ GUARDED_BY(service_.Mutex());
  size_t waitingLines_ GUARDED_BY(service_.Mutex()) = 0;
  uint64_t leftOut_ GUARDED_BY(service_.Mutex()) = 0;
  const char* label_ GUARDED_BY(service_.Mutex()) = nullptr;  // the bar last handed over, and its step
  int step_ GUARDED_BY(service_.Mutex()) = -1;
  std::string bytes_ GUARDED_BY(service_.Mutex());
  // The display thread's: the bar last written, and whether its line is still open.
  const char* shownLabel_ = nullptr;
  bool open_ = false;
  size_t shownWidth_ = 0;
};

// The arguments that name something, as the messages may echo them.
std::vector<std::string> ArgumentsOf(const PatchArguments& parsed) {
  std::vector<std::string> named = {parsed.manifestUrl, RedactUrl(parsed.manifestUrl), parsed.installPath,
                                    parsed.keyFile,     parsed.databasePath,             parsed.manifestPath};
  named.insert(named.end(), parsed.seedBundlePaths.begin(), parsed.seedBundlePaths.end());
  return named;
}

// The run's summary as the command's last lines: what was fetched and changed, the
// files, the time of each phase and, with --verify, what the verification found.
std::vector<std::string> SummaryLines(const PatchEngine::RunSummary& summary) {
  char line[512];
  // Without the update the install holds what it held: what its database records.
  const std::string holds =
      summary.databaseUnread
          ? std::string("no update (--skip-update): the install's database cannot be read")
          : std::string(summary.updateSkipped ? "no update (--skip-update): the install's database records "
                                              : "the install holds ") +
                std::to_string(summary.installFiles) + " files, " + Size(summary.installBytes);
  std::snprintf(line, sizeof line,
                "Done in %.1f s: fetched %s for %s changed; wrote %llu files, deleted %llu, kept %llu; %s",
                summary.seconds, Size(summary.bytesFetched).c_str(), Size(summary.bytesChanged).c_str(),
                static_cast<unsigned long long>(summary.filesWritten),
                static_cast<unsigned long long>(summary.filesDeleted),
                static_cast<unsigned long long>(summary.filesKept), holds.c_str());
  std::vector<std::string> lines = {line};
  std::string phases = "Phases:";
  for (const auto& [name, seconds] : summary.phases) {
    std::snprintf(line, sizeof line, " %s %.2f s,", name.c_str(), seconds);
    phases += line;
  }
  phases.pop_back();
  lines.push_back(phases);
  for (const PatchDownloader::RangeLimitedServer& server : summary.rangeLimitedServers) {
    lines.push_back("The server " + server.server + " limits range requests (" +
                    (server.ignoresRanges ? "it ignores them" : "one range a request") + "): its whole-file answers cost " +
                    Size(server.extraBytes) + " beyond the requested ranges");
  }
  const PatchEngine::VerifyFindings& found = summary.findings;
  if (found.Total() != 0) {
    // Extra: what the release does not list (what the run removes, or leaves, below);
    // files it lists that the database did not record are read and recorded.
    const std::string unrecorded =
        found.unrecordedFiles == 0
            ? std::string()
            : ", " + std::to_string(found.unrecordedFiles) + " of the release's files not recorded";
    std::snprintf(line, sizeof line,
                  "The install differed from its database before the run: %llu missing, %llu changed, %llu extra "
                  "files, %llu extra folders%s%s",
                  static_cast<unsigned long long>(found.missingFiles),
                  static_cast<unsigned long long>(found.inconsistentFiles),
                  static_cast<unsigned long long>(found.extraFiles),
                  static_cast<unsigned long long>(found.extraDirectories), unrecorded.c_str(),
                  !summary.repaired ? ""
                  : summary.left.Any() || !summary.unreadLeft.empty()
                      ? "; the release's files were put right, the rest was left (below)"
                      : "; repaired");
    lines.push_back(line);
  }
  if (found.recutFiles != 0) {
    lines.push_back("The release cuts " + std::to_string(found.recutFiles) +
                    " files otherwise than the install's database records them: they were read and cut as the "
                    "release cuts them");
  }
  return lines;
}

// Says that the run took the release's manifest from the install's local copy, which held
// it, and so never read the manifest URL: a run for the release the install is at asks
// its server for nothing, and its verification checks the install, not the server.
std::string ManifestCopyLine(const PatchEngine::RunSummary& summary, const PatchArguments& parsed) {
  const std::string release = Paths::GetStem(parsed.manifestUrl);
  std::string line = summary.updateSkipped
                         ? "The install's local copy of the manifest " + parsed.manifestPath + " holds release " +
                               release
                         : "The install is at release " + release + ", whose manifest it keeps in " +
                               parsed.manifestPath;
  line += ", so the manifest URL " + RedactUrl(parsed.manifestUrl) + " was not read";
  if (summary.bytesFetched == 0) line += " and nothing was fetched";
  return line + " (a run to another release, or one without that copy, reads it)";
}

std::string Counted(uint64_t count, const char* what) {
  return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

// What the run left in the install folder, why, and, in a folder it does not take for the
// install's own, how the folder is claimed; empty when nothing was left.
std::string RemovalLeftLine(const PatchEngine::RunSummary& summary, const PatchArguments& parsed) {
  using Outcome = PatchEngine::InstallFolderClaim::Outcome;
  const PatchEngine::InstallFolderClaim::Left& left = summary.left;
  if (!left.Any()) return {};
  std::string line = "patch: left ";
  if (left.files != 0) line += Counted(left.files, "file");
  if (left.files != 0 && left.folders != 0) line += " and ";
  if (left.folders != 0) line += Counted(left.folders, "folder");
  line += " that the release does not list in " + parsed.installPath + " (";
  for (size_t i = 0; i < left.named.size(); ++i) line += (i == 0 ? "" : ", ") + left.named[i];
  if (left.files + left.folders > left.named.size()) line += ", ...";
  line += "): ";
  const std::string& database = parsed.databasePath;
  switch (summary.folderClaim) {
    case Outcome::kWritableByOthers:
      return line + "its patch database " + database +
             " could have been written by an account that may not write this folder (or has a second name), so no "
             "folder is taken for the install's own, not even with --repair; once only this account, or accounts "
             "that may write this folder, may write the database, `patch --repair` on this folder takes it and "
             "removes them";
    case Outcome::kIdentityUnknown:
      return line + "which folder it is cannot be told, so nothing is removed from it";
    case Outcome::kClaimed:
      return line + "other accounts may write the folders that hold them, and they could not have removed them "
                    "themselves, so they stay where they are";
    case Outcome::kCannotTell:
      line += "neither its file system nor its patch database " + database +
              " tells it from a folder made later at the same number, so the record does not prove it the "
              "install's own";
      break;
    case Outcome::kNoRecord:
      line += "its patch database " + database + " records no install folder (it is new, or was lost or damaged)";
      break;
    case Outcome::kRecordNotHere:
      line += "the record of the install folder in its patch database " + database +
              " does not match where the database lies now, as " + summary.folderClaimWhy;
      break;
    case Outcome::kAnotherFolder:
      line += "it is not the folder its patch database " + database + " records as the install's own (its " +
              summary.folderClaimWhy + " differs from the record's)";
      break;
    case Outcome::kNoFolder:
      line += "the folder is not the install's own";
      break;
  }
  return line +
         ", so nothing is removed there; `patch --repair` on this folder (this command again with --repair) "
         "takes it for the install's own and removes them";
}

// The run's line about what it left: what RemovalLeftLine says, and the folders the release
// does not list that this account may not read, which stay whatever the folder's claim;
// empty when nothing was left.
std::string LeftLine(const PatchEngine::RunSummary& summary, const PatchArguments& parsed) {
  const std::string removal = RemovalLeftLine(summary, parsed);
  const std::vector<std::string>& unread = summary.unreadLeft;
  if (unread.empty()) return removal;
  const bool one = unread.size() == 1;
  std::string line = "left " + Counted(unread.size(), "folder") + " in " + parsed.installPath +
                     " that this account may not read (";
  for (size_t i = 0; i < unread.size(); ++i) line += (i == 0 ? "" : ", ") + unread[i] + "/";
  line += std::string("): the release does not list ") + (one ? "it" : "them") + ", and what " +
          (one ? "it holds" : "they hold") + " cannot be looked at, so " + (one ? "it stays where it is" : "they stay where they are");
  return removal.empty() ? "patch: " + line : removal + "; and " + line;
}

// What a run that failed with `failure` says after "patch failed: ": a file system that
// could make no more files (no free inodes) as that, with the folder where a file could not
// be made; a full disk as the install flows name it, with the install folder `installPath`
// and the space free and needed (FullDiskFigures); anything else by its message.
std::string FailureText(const Failure& failure, const std::string& installPath) {
  if (!PatchErrors::IsNoDiskSpace(failure)) return failure.GetMessage();
  if (const std::string folder = NoFreeInodesFolderOf(failure); !folder.empty()) {
    const auto count = failure.GetFields().find(kInodeCountField);
    const std::string all =
        count == failure.GetFields().end() ? std::string("all") : "all " + count->second.text;
    return "no more files can be made in " + folder + ": its file system has no free inodes (" + all +
           " are in use), whatever space it has free; removing files from that file system, or installing on "
           "one with free inodes, settles it; the error met: " +
           std::string(failure.GetMessage());
  }
  const std::optional<uint64_t> needed = PatchErrors::NeededBytesOf(failure);
  const std::string full = PatchErrors::FullFolderOf(failure);
  return "there is not enough disk space. " +
         FullDiskFigures(installPath, FreeSpaceOfFolder(installPath),
                         needed ? MaybeType<Failure, uint64_t>(*needed)
                                : MaybeType<Failure, uint64_t>(Failure("it was not worked out")),
                         full.empty() ? MaybeType<Failure, uint64_t>(Failure("not measured")) : FreeSpaceOfFolder(full),
                         failure);
}

// The folders this run made on its way to the folders the user named, and the install
// folder it made, each where it made it: the write rule passes them (by identity), whoever
// could have put a folder at their names. Unless kept (the run did what it was asked),
// they are taken away again (the deepest first, each where it stands in the folder it was
// made in, while it is empty), so that a refused run, or one that failed before it wrote
// into them, leaves nothing it made.
class MadeFolders {
 public:
  MadeFolders() = default;
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;
  ~MadeFolders() {
    if (kept_) return;
    for (auto made = made_.rbegin(); made != made_.rend(); ++made) {
      (void)Platform::RemoveMadeFolderIn(made->in.Get(), made->name, made->identity);
    }
  }

  // The folder `folder` that this run made (Platform::MakeFolderIn) at `name` in `in`.
  void Add(const Platform::OwnedFolder& in, const std::string& name, int folder) {
    Made made{in.Duplicate(), name, {}};
    if (made.in.IsOpen() && Platform::GetIdentityOfOpen(folder, made.identity) == 0) {
      made_.push_back(std::move(made));
    }
  }
  std::vector<Platform::FileIdentity> Identities() const {
    std::vector<Platform::FileIdentity> identities;
    for (const Made& made : made_) identities.push_back(made.identity);
    return identities;
  }
  // The run goes on with them: they stay.
  void Keep() { kept_ = true; }

 private:
  struct Made {
    Platform::OwnedFolder in;
    std::string name;
    Platform::FileIdentity identity;
  };
  std::vector<Made> made_;
  bool kept_ = false;
};

// The folders a run reaches everything through, each opened once.
struct RunFolders {
  Platform::HeldFolder install;  // the folder that holds the install folder
  std::string installPath;       // the install folder, below `install`
  Platform::HeldFolder database;  // the database's folder
  Platform::HeldFolder manifest;  // the local manifest's folder
  std::unique_ptr<MadeFolders> made;  // the folders this run made on the way to them, or for the install
};

// The failure for the folder at `path`, which holds what the user named as `named`, where
// a link on the way to it is not followed (base/platform/TrustedPath.h).
std::optional<Failure> LinkNotFollowed(const std::string& path, const std::string& named) {
  const std::optional<std::string> link = LinkNotFollowedOn(path, Paths::GetFileName(named));
  if (!link) return std::nullopt;
  return Failure("Cannot open the folder {path}: {link}", Shown(path), *link);
}

// The failure for the folder at `path`, which the user named for `named` (the folder
// itself or a file in it), where it could not be reached with the Win32 error `error`: a
// file in the way, and a link on the way that is not followed, are named.
Failure NotReached(const std::string& path, const std::string& named, uint32_t error) {
  if (error == Win32Error::AccessDenied) {
    if (std::optional<Failure> link = LinkNotFollowed(path, named)) return std::move(*link);
  }
  if (const std::optional<NotAFolder> inTheWay = FindNotAFolder(path)) {
    return Failure("Cannot open the folder {path}: {part} is {what}", Shown(path),
                   inTheWay->path == path ? std::string("it") : Shown(inTheWay->path), inTheWay->What());
  }
  return Failure::FromWin32Error(error, "Cannot open the folder {path}", Shown(path));
}

// A folder the user named, as far as it stands: the deepest folder of its path that
// stands, held, and the names below it still to be made, from the top down; and what
// settles a refusal of the write rule there.
struct NamedFolder {
  std::string path;
  std::string named;  // what the user named: the folder itself or a file in it
  Platform::HeldFolder standing;
  std::vector<std::string> missing;
  RefusalAdvice advice;
};

// Finds the folder at `path` that the user named for `named`, as far as it stands,
// making nothing.
MaybeType<Failure, NamedFolder> FindNamedFolder(const std::string& path, const std::string& named) {
  NamedFolder found{path, named, {}, {}, {}};
  for (std::string at = path;;) {
    Platform::HeldFolderOrError held = Platform::HoldTrustedFolder(at);
    if (held.error == 0) {
      found.standing = std::move(held.held);
      std::reverse(found.missing.begin(), found.missing.end());
      return found;
    }
    const std::string up = Paths::GetParentPath(at);
    if ((held.error != Win32Error::FileNotFound && held.error != Win32Error::PathNotFound) || up.empty() ||
        up == at) {
      return NotReached(path, named, held.error);
    }
    found.missing.push_back(Paths::GetFileName(at));
    at = up;
  }
}

// Makes the folders of `folder` still missing, each in the one above it by its name (no
// link followed), and holds the last; those it made go to `made`, each only where the
// folder opened is the very one made (another account may have renamed a folder to the
// name meanwhile: that one is judged as it stands).
MaybeType<Failure, Platform::HeldFolder> MakeNamedFolder(NamedFolder& folder, MadeFolders& made) {
  Platform::OwnedFolder at = std::move(folder.standing.folder);
  for (const std::string& name : folder.missing) {
    Platform::MadeFolder making = Platform::MakeFolderIn(at.Get(), name);
    Platform::OpenedFolder next;
    if (!making.created && making.error == Win32Error::AlreadyExists) {
      next = Platform::ResolveFolder(at.Get(), name);  // made since it was looked for (by this run, say)
    } else {
      next = {std::move(making.folder), making.error};
    }
    if (next.error != 0) return NotReached(folder.path, folder.named, next.error);
    if (making.made) made.Add(at, name, next.folder.Get());
    at = std::move(next.folder);
  }
  return Platform::HeldFolder{folder.path, std::move(at)};
}

MaybeType<Failure, RunFolders> HoldRunFolders(const PatchArguments& parsed) {
  RunFolders folders;
  folders.installPath = parsed.installPath;
  // A link at the install's name, or on the way to it, leads to the install folder as the
  // user named it where no other account could have put it there; below the folder it
  // leads to nothing is followed. Another account's link stops the run before anything is
  // written: it could lead anywhere this account may write.
  const Platform::TrustedPath walked = Platform::WalkTrustedPath(parsed.installPath);
  if (walked.refused) {
    return Failure("Cannot use the install folder {path}: {link}", Shown(parsed.installPath),
                   NotFollowedText(*walked.refused));
  }
  if (walked.error == 0 && walked.isFolder && !Paths::IsRoot(walked.real)) folders.installPath = walked.real;
  // So too on the way to the database and the manifest, before any folder is made.
  for (const std::string* named : {&parsed.databasePath, &parsed.manifestPath}) {
    if (std::optional<Failure> link = LinkNotFollowed(Paths::GetParentPath(*named), *named)) return std::move(*link);
  }
  // Each folder the user named, as far as it stands: nothing is made yet.
  std::vector<NamedFolder> named;
  for (const std::string* path : {static_cast<const std::string*>(&folders.installPath), &parsed.databasePath,
                                   &parsed.manifestPath}) {
    MaybeType<Failure, NamedFolder> found = FindNamedFolder(Paths::GetParentPath(*path), *path);
    if (found.Failed()) return found.TakeFailure();
    named.push_back(found.TakeValue());
  }
  NamedFolder& install = named[0];
  // What settles a refusal of each: the user gives the others write on the folder refused,
  // or names another folder for what goes there.
  const std::string installElsewhere = "name an install folder elsewhere";
  install.advice = {"the install folder " + Shown(folders.installPath) + " goes there", installElsewhere,
                    installElsewhere};
  const std::string databaseElsewhere = "name a folder elsewhere for it with --database";
  named[1].advice = {"the patch database " + Shown(parsed.databasePath) + " goes there (--database)",
                     databaseElsewhere, databaseElsewhere};
  const std::string manifestElsewhere = "name a folder elsewhere for it with --manifest-file";
  named[2].advice = {"the local manifest " + Shown(parsed.manifestPath) + " goes there (--manifest-file)",
                     manifestElsewhere, manifestElsewhere};

  // Every folder the run will write in is judged by the write rule before anything is made
  // or written anywhere: one that another account could have put where it stands gets
  // nothing it may not write itself, an empty one of this account's as well. For a run
  // that writes into the install, the install folder where it stands, else the folder it
  // is made in (as far as it stands); then the folders of the database and of the
  // manifest, each as far as it stands.
  struct Judged {
    const Platform::HeldFolder* folder;
    RefusalAdvice advice;
  };
  std::vector<Judged> judged;
  std::optional<Platform::HeldFolder> installFolder;
  if ((parsed.repair || !parsed.skipUpdate) && install.missing.empty()) {
    Platform::OpenedFolder opened =
        Platform::OpenFolderIn(install.standing.folder.Get(), Paths::GetFileName(folders.installPath));
    if (opened.error == 0) {
      installFolder = Platform::HeldFolder{folders.installPath, std::move(opened.folder)};
      // A folder of the install's own is made anew once it is removed.
      judged.push_back({&*installFolder, {"it is the install folder", "remove it", installElsewhere}});
    } else {
      judged.push_back({&install.standing, install.advice});  // where the install folder is made
    }
  } else if (!install.missing.empty()) {
    judged.push_back({&install.standing, install.advice});
  }
  for (const NamedFolder& folder : named) {
    if (&folder != &install) judged.push_back({&folder.standing, folder.advice});
  }
  auto made = std::make_unique<MadeFolders>();
  for (const Judged& folder : judged) {
    MaybeType<Failure, void> checked = CheckWriteRuleInto(*folder.folder, {}, folder.advice);
    if (checked.Failed()) return checked.TakeFailure();
  }

  // Then what is missing is made, and each folder the run made on its way judged again as
  // it now stands: a folder put at the name of one it made is no folder it made. A run
  // refused here takes away the folders it made (MadeFolders).
  std::vector<Platform::HeldFolder> held;
  for (NamedFolder& folder : named) {
    const bool making = !folder.missing.empty();
    MaybeType<Failure, Platform::HeldFolder> reached = MakeNamedFolder(folder, *made);
    if (reached.Failed()) return reached.TakeFailure();
    if (making) {
      MaybeType<Failure, void> checked = CheckWriteRuleInto(reached.GetValue(), made->Identities(), folder.advice);
      if (checked.Failed()) return checked.TakeFailure();
    }
    held.push_back(reached.TakeValue());
  }
  // So too the install folder, for a run that makes it where it is missing: made here and
  // judged as it is opened, before anything is written anywhere. Where it cannot be made,
  // or stands by now, the run meets it as it is.
  if (!parsed.skipUpdate && !installFolder) {
    const std::string name = Paths::GetFileName(folders.installPath);
    Platform::MadeFolder making = Platform::MakeFolderIn(held[0].folder.Get(), name);
    if (making.created) {
      if (making.error != 0) return NotReached(folders.installPath, folders.installPath, making.error);
      if (making.made) made->Add(held[0].folder, name, making.folder.Get());
      MaybeType<Failure, void> checked =
          CheckWriteRuleInto(Platform::HeldFolder{folders.installPath, std::move(making.folder)}, made->Identities(),
                             {"it is the install folder", "remove it", installElsewhere});
      if (checked.Failed()) return checked.TakeFailure();
    }
  }
  folders.install = std::move(held[0]);
  folders.database = std::move(held[1]);
  folders.manifest = std::move(held[2]);
  folders.made = std::move(made);
  return folders;
}

}  // namespace

std::string PatchCommandUsage() {
  return "usage: VellClientServices patch <manifest URL> <install folder> <public key file> "
         "[options]\n"
         "\n"
         "Brings the install folder to the release that the manifest URL names (the\n"
         "manifest's file name is the release ID in hexadecimal; bundles are fetched from\n"
         "the \"bundles\" folder beside its folder), installing it when the folder is empty\n"
         "or missing. The manifest must be signed by the key in the public key file (RSA\n"
         "of at least 2048 bits, DER or PEM). Every run repairs the install as it goes: it\n"
         "compares the files with its patch database (kinds, sizes and times), fetches\n"
         "missing and changed files again, and removes the files and folders that the\n"
         "release does not list: only from the folder its patch database records, one it\n"
         "installed into (made, or found empty) or claimed with --repair; where other\n"
         "accounts could have written the database (a group's shared install), only a\n"
         "folder they may write themselves; there, too, only what the other accounts who\n"
         "could have written the database or may write its folders could have removed\n"
         "themselves.\n"
         "It names what it left.\n"
         "\n"
         "options:\n"
         "  --repair               read every file of the install and rebuild its database\n"
         "                         first, then update (also finds damage that kept a\n"
         "                         file's size and time, and gives each file the mode a\n"
         "                         fresh install gives it); takes the install folder for\n"
         "                         the install's own, as when its database was lost\n"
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
    // The usage first: the problem is the last line.
    std::fprintf(stderr, "%s\npatch: %s\n", PatchCommandUsage().c_str(), problem.c_str());
    return 2;
  }
  auto key = ReadPublicKey(parsed.keyFile);
  if (key.Failed()) {
    std::fprintf(stderr, "patch: %s\n", key.GetFailure().GetMessage());
    return 2;
  }
  const std::string installProblem = InstallFolderProblem(parsed.installPath);
  if (!installProblem.empty()) {
    std::fprintf(stderr, "patch: %s\n", installProblem.c_str());
    return 2;
  }

  // The folders the user named are opened once, each as the system finds it, and the run
  // reaches everything through them: the install below the folder that holds it (no link
  // followed there), the database and the manifest in theirs.
  MaybeType<Failure, RunFolders> held = HoldRunFolders(parsed);
  if (held.Failed()) {
    std::fprintf(stderr, "patch failed: %s\n", held.GetFailure().GetMessage());
    return 1;
  }
  RunFolders& folders = held.GetValue();

  // From here on everything the command says goes through the display's thread.
  ProgressDisplay display(Platform::StandardOutputIsTerminal(), ArgumentsOf(parsed));
  MaybeType<Failure, void> displayed = display.Start();
  if (displayed.Failed()) {
    std::fprintf(stderr, "patch: %s\n", displayed.GetFailure().GetMessage());
    return 1;
  }
  const bool verbose = parsed.verbose;
  PatchLogger logger(
      [&display, verbose](int32_t level, PatchLogger::FieldMap&, const std::string& message) {
        // Level 0 is progress talk; 1 to 3 are warnings, errors and what must always show.
        if (message.empty() || (level == 0 && !verbose)) return;
        display.Log(message);
      },
      verbose ? 3 : 1);
  const std::unique_ptr<PatchFileSystem> fileSystem =
      MakeHeldPatchFileSystem(std::move(folders.install), {}, false, folders.made->Identities());

  PatchEngine::Options options;
  options.manifest.publicKey = key.GetValue().get();
  PatchEngine::Request request;
  request.manifestUrl = parsed.manifestUrl;
  request.installPath = folders.installPath;
  request.databaseIn = PatchEngine::Request::FileIn{&folders.database, Paths::GetFileName(parsed.databasePath)};
  request.manifestIn = PatchEngine::Request::FileIn{&folders.manifest, Paths::GetFileName(parsed.manifestPath)};
  request.seedBundlePaths = parsed.seedBundlePaths;
  request.repair = parsed.repair;
  // Asking for a repair of this folder is asking to take it for the install's own.
  request.claimInstallFolder = parsed.repair;
  request.skipUpdate = parsed.skipUpdate;
  request.verifyAfter = parsed.verify;
  request.onProgress = [&display, &hooks](const ProgressState& state) {
    display.Show(state);
    if (hooks.onProgress) hooks.onProgress(state);
  };

  for (const std::string& seed : parsed.seedBundlePaths) {
    const std::string seedProblem = SeedFolderProblem(seed);
    if (!seedProblem.empty()) display.Log("patch: " + seedProblem);
  }
  display.Line("Patching " + parsed.installPath + " to release " + Paths::GetStem(parsed.manifestUrl));
  auto result = PatchEngine::Start(options, logger, fileSystem.get(), PatchEngine::ClientFactory(),
                                   request, nullptr);
  // The folders the run made stay where it did what it was asked; else those it left empty
  // go as it ends.
  if (result.Succeeded()) folders.made->Keep();
  if (result.Failed()) {
    display.Log("patch failed: " + FailureText(result.GetFailure(), folders.installPath));
    return 1;
  }
  const PatchEngine::RunSummary& summary = result.GetValue();
  for (const std::string& line : SummaryLines(summary)) display.Line(line);
  if (summary.manifestFromCopy) display.Line(ManifestCopyLine(summary, parsed));
  // What was left is the last word: a run that leaves files the release does not list
  // succeeds, and fails only a verification, which finds them.
  const std::string left = LeftLine(summary, parsed);
  int status = 0;
  if (summary.verified) {
    // Every finding is worth showing, whatever the run's verbosity.
    for (const std::string& finding : summary.finalFindingLines) display.Log("verification: " + finding);
    if (summary.finalFindings.Total() != 0) {
      display.Log("verification: " + std::to_string(summary.finalFindings.Total()) +
                  " differences between the install and the release");
      status = 1;
    } else {
      display.Line("Verified: the install matches the release");
    }
  }
  if (!left.empty()) display.Log(left);
  return status;
}

}  // namespace Vell::Launcher
