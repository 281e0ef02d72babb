#include "agent/ThirdPartyDependencyJob.h"

#include <algorithm>
#include <utility>

#include "base/CancellationToken.h"
#include "base/DirectoryRemoval.h"
#include "base/Mutex.h"
#include "base/OpenSslUtilities.h"
#include "base/Paths.h"
#include "base/ReachFailure.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileReplace.h"
#include "base/platform/FolderPermissions.h"
#include "base/platform/Process.h"
#include "http/TrustAnchors.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "patching/engine/OneOffFetch.h"

namespace Vell {

namespace {

constexpr char kLogPrefix[] = "Third party dependency download: ";
constexpr char kDataReceivedEvent[] = "downloader.file_download_data_received";
constexpr char kSignatureSuffix[] = ".sig";
// How often the download folder's name is tried while something new keeps standing there.
constexpr int kReachAttempts = 8;

// The signature's URL: ".sig" after the path, before a query or fragment.
std::string SignatureUrl(const std::string& url) {
  const size_t end = url.find_first_of("?#");
  if (end == std::string::npos) return url + kSignatureSuffix;
  return url.substr(0, end) + kSignatureSuffix + url.substr(end);
}

// The last "/" segment of the URL's path: empty for a URL that names no file.
std::string LastSegment(const std::string& url) {
  const std::string path = url.substr(0, url.find_first_of("?#"));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

uint64_t FieldNumber(const StructuredLogging::FieldMap& fields, const char* name) {
  auto found = fields.find(name);
  if (found == fields.end()) return 0;
  const StructuredLogging::Field& field = found->second;
  if (field.tag == StructuredLogging::Field::kUInt) return field.AsUInt();
  if (field.tag == StructuredLogging::Field::kInt && field.AsInt() > 0) return static_cast<uint64_t>(field.AsInt());
  return 0;
}

class DependencyJob final : public ThirdPartyDependencyJob {
 public:
  DependencyJob(AgentQueuedRequest request, const ThirdPartyDependencyJobOptions& options)
      : request_(std::move(request)),
        options_(options),
        folderPath_(Paths::Join(request_.downloadRoot, request_.name)),
        root_(request_.heldDownloadRoot) {
    status_.id = request_.id;
    status_.dependency = request_.name;
    status_.phase = kDependencyWaiting;
    status_.arguments = request_.arguments;
  }

  ~DependencyJob() override {
    // The fetcher's threads and callbacks end before what they use.
    fetcher_.reset();
    if (dependencyRoot_ != nullptr) X509_free(dependencyRoot_);
  }

  MaybeType<Failure, void> Run() override {
    MaybeType<Failure, void> result = DownloadAndInstall();
    Failure failure = result.Failed() ? result.GetFailure() : Failure();
    Update([&](ThirdPartyDependencyStatus& status) {
      if (cancel_.IsCancelled()) {
        status.phase = kDependencyCancelled;
      } else if (result.Failed()) {
        status.phase = kDependencyFailed;
        status.error = failure.GetMessage();
      } else {
        status.phase = kDependencySucceeded;
        status.progress = 100.0;
      }
    });
    if (result.Failed() && !cancel_.IsCancelled()) StructuredLogging::Log(Log::ERROR, failure);
    return result;
  }

  void Cancel(const std::optional<std::string>& requestId) override {
    if (requestId.has_value() && *requestId != request_.id) return;
    MutexLock hold(processMutex_);
    cancel_.Cancel();
    if (installer_ != nullptr) ProcessTerminate(installer_);
  }

 private:
  // Changes the status under its lock, then reports the new status outside it.
  template <typename Change>
  void Update(Change change) {
    ThirdPartyDependencyStatus reported;
    {
      MutexLock hold(statusMutex_);
      change(status_);
      reported = status_;
    }
    if (request_.statusCallback) request_.statusCallback(reported);
  }

  void EnsureDownloader() {
    if (fetcher_ != nullptr) return;
    if (trusted_.empty()) {
      dependencyRoot_ = GetDependencyDownloadRootCertificate();
      if (dependencyRoot_ != nullptr) trusted_.push_back(dependencyRoot_);
      trusted_.insert(trusted_.end(), options_.trustedCertificates.begin(), options_.trustedCertificates.end());
    }
    PatchEngine::OneOffFetcher::Options fetchOptions;
    fetchOptions.downloader = options_.downloader;
    fetchOptions.downloader.httpClient.extraCaCertificates = trusted_;

    const PatchLogger prefixed = PatchLogger::WithPrefix(PatchLogger(1), kLogPrefix);
    // The download's progress comes as events; everything else goes to the log.
    PatchLogger::Sink sink = [this, prefixed](int32_t level, PatchLogger::FieldMap& fields,
                                              const std::string& message) {
      auto event = fields.find(PatchLogger::kEventField);
      if (event != fields.end() && event->second.text == kDataReceivedEvent) {
        if (reportProgress_) OnDownloadProgress(FieldNumber(fields, "size"), FieldNumber(fields, "writtenBytes"));
        return;
      }
      if (FieldNumber(fields, PatchLogger::kVerbosityField) > 1) return;
      if (prefixed.HasSink()) prefixed.GetSink()(level, fields, message);
    };
    auto fetcher = PatchEngine::OneOffFetcher::Create(fetchOptions, PatchLogger(sink, 1));
    if (fetcher.Succeeded()) fetcher_ = fetcher.TakeValue();
  }

  void OnDownloadProgress(uint64_t size, uint64_t written) {
    Update([&](ThirdPartyDependencyStatus& status) {
      status.download = DownloadProgress::Of(written, size);
      status.progress = size == 0 ? 0.0 : static_cast<double>(written) * 90.0 / static_cast<double>(size);
    });
  }

  MaybeType<Failure, void> DownloadAndInstall() {
    EnsureDownloader();
    MaybeType<Failure, void> made = MakeDownloadFolder();
    if (made.Failed()) return made.TakeFailure().AddContext("Failed to make download directory");

    MaybeType<Failure, std::string> downloaded = Download();
    if (downloaded.Failed()) {
      RemoveDownloadFolder();
      return downloaded.TakeFailure().AddContext("Failed to download and save file");
    }
    const std::string installer = downloaded.TakeValue();
    StructuredLogging::Log(Log::OKAY, "Successfully downloaded third-party dependency '{url}'", request_.url);

    auto verified =
        CodeSigning::OpenVerifiedIn(folder_.Get(), kInstallerFileName, installer,
                                    options_.anchors != nullptr ? *options_.anchors : CodeSigning::BuiltInTrustAnchors());
    if (verified.Failed()) {
      RemoveDownloadFolder();
      return verified.TakeFailure().AddContext("Failed verifying installer signature");
    }
    const std::unique_ptr<Platform::FileImage> image = verified.TakeValue();
    StructuredLogging::Log(Log::OKAY, "Successfully verified third-party dependency installer '{file}'",
                           std::string(kInstallerFileName));

    MaybeType<Failure, void> installed = RunInstallerProcess(*image, installer);
    if (installed.Failed()) {
      RemoveDownloadFolder();
      return installed.TakeFailure().AddContext("Unable to run installation");
    }
    StructuredLogging::Log(Log::OKAY, "Successfully installed third-party dependency '{name}'", request_.name);

    // The digest of the bytes that ran, which are those that were checked.
    const std::string hash = BytesToHex(Sha256(image->Data(), static_cast<size_t>(image->Size())));
    Update([&](ThirdPartyDependencyStatus& status) { status.hash = hash; });
    RemoveDownloadFolder();
    return Ok();
  }

  // The folder, new and for administrators only, held open from here on. The download
  // root lies in the data folder, which the shared group may write: the folder is reached
  // in the held root by its name, and nothing in it through a link. Whatever was there is
  // removed first (a link itself, never what it leads to), anything but a folder that
  // stands there by the time the folder is made is moved aside, and what a folder put
  // there in between holds is removed once only administrators can add anything.
  MaybeType<Failure, void> MakeDownloadFolder() {
    if (root_ == nullptr) {
      Platform::HeldFolderOrError held = Platform::HoldOrMakeTrustedFolder(request_.downloadRoot);
      if (held.error != 0) {
        return Failure::FromWin32Error(held.error, "Failed to open {path}", request_.downloadRoot)
            .AddContext("Failed creating output directory");
      }
      root_ = std::make_shared<const Platform::HeldFolder>(std::move(held.held));
    }
    (void)RemoveDownloadTree();
    Platform::ReachedFolder reached = Platform::ReachFolderIn(root_->folder.Get(), request_.name, kReachAttempts);
    for (const std::string& aside : reached.movedAside) {
      Log::Write(Log::WARN, Log::Channel::DBG, "%sMoved '%s', which was no folder, out of the way to '%s'", kLogPrefix,
                 folderPath_.c_str(), Paths::Join(request_.downloadRoot, aside).c_str());
    }
    if (reached.outcome != Platform::FolderReach::kOpened) {
      return ReachFailure(reached, folderPath_, "the download folder").AddContext("Failed creating output directory");
    }
    folder_ = std::move(reached.folder.folder);
    identity_ = reached.identity;
    MaybeType<Failure, void> restricted =
        Permissions::ApplyFolderPermissions(folder_.Get(), folderPath_, Permissions::kAdministratorsOnly);
    if (restricted.Failed()) {
      (void)RemoveDownloadTree();
      return restricted.TakeFailure().AddContext("Failed setting output path to administrator-only");
    }
    if (!reached.made || !reached.emptyWhenOpened) {
      MaybeType<Failure, void> emptied =
          RemoveDirectoryTreesBeneath({RemovalRoot{folderPath_, root_.get(), true, identity_}});
      if (emptied.Failed()) {
        (void)RemoveDownloadTree();
        return emptied.TakeFailure().AddContext("Failed creating output directory");
      }
    }
    return Ok();
  }

  // The folder at its name below the held root: the one this job made once it has one
  // (anything else standing there is left alone), else whatever is there.
  MaybeType<Failure, void> RemoveDownloadTree() {
    return RemoveDirectoryTreesBeneath({RemovalRoot{folderPath_, root_.get(), false, identity_}});
  }

  void RemoveDownloadFolder() {
    MaybeType<Failure, void> removed = RemoveDownloadTree();
    if (removed.Failed()) {
      StructuredLogging::Log(Log::ERROR, removed.TakeFailure().AddContext(
                                             "Failed cleaning up dependency location {#error_name!}",
                                             std::string("dependency_install_cleanup")));
    }
  }

  MaybeType<Failure, std::string> Fetch(const std::string& url) {
    if (fetcher_ == nullptr) return Failure("Failed to start download of third-party dependency {url}", url);
    MaybeType<Failure, std::string> body = fetcher_->FetchFile(url, &cancel_);
    if (body.Failed()) return body.TakeFailure().AddContext("Failed to download file");
    return body;
  }

  // Writes `body` as the new file `name` of the held folder; nothing may stand there.
  MaybeType<Failure, void> Save(const std::string& name, const std::string& body) {
    const Platform::OpenedFile file = Platform::CreateNewFileIn(folder_.Get(), name, 0600);
    if (file.error != 0) return Failure::FromWin32Error(file.error, "Error opening file for writing");
    uint32_t error = 0;
    for (uint64_t written = 0; written < body.size() && error == 0;) {
      const Platform::Transferred put = Platform::WriteAt(file.file.Get(), written, body.data() + written,
                                                          body.size() - written);
      error = put.error != 0 ? put.error : (put.bytes == 0 ? Win32Error::IoDevice : 0);
      written += put.bytes;
    }
    if (error != 0) return Failure::FromWin32Error(error, "Error writing file");
    return Ok();
  }

  MaybeType<Failure, std::string> Download() {
    Update([](ThirdPartyDependencyStatus& status) {
      status.phase = kDependencyDownload;
      status.download = DownloadProgress{0, 100};
      status.progress = 0.0;
    });
    const std::string& url = request_.url;
    if (url.rfind("https://", 0) != 0) return Failure("Only https URLs are downloaded: {url}", url);
    if (LastSegment(url).empty()) return Failure("The URL names no file: {url}", url);
    const std::string path = Paths::Join(folderPath_, kInstallerFileName);

    reportProgress_ = true;
    MaybeType<Failure, std::string> body = Fetch(url);
    reportProgress_ = false;
    if (body.Failed()) return body.TakeFailure();
    MaybeType<Failure, void> saved = Save(kInstallerFileName, body.GetValue());
    if (saved.Failed()) return saved.TakeFailure().AddContext("Failed to save '{path}'", path);

    // Without its signature the installer stays unsigned, and the check refuses it.
    MaybeType<Failure, std::string> signature = Fetch(SignatureUrl(url));
    if (signature.Failed()) {
      Log::Write(Log::WARN, Log::Channel::DBG, "%s%s", kLogPrefix, signature.GetFailure().GetMessage());
    } else {
      const std::string signaturePath = path + kSignatureSuffix;
      saved = Save(std::string(kInstallerFileName) + kSignatureSuffix, signature.GetValue());
      if (saved.Failed()) return saved.TakeFailure().AddContext("Failed to save '{path}'", signaturePath);
    }
    return path;
  }

  MaybeType<Failure, void> RunInstallerProcess(const Platform::FileImage& image, const std::string& path) {
    Update([](ThirdPartyDependencyStatus& status) {
      status.phase = kDependencyInstall;
      status.progress = 90.0;
    });
    std::unique_ptr<ProcessHandle> process;
    {
      // Started and held under the lock that Cancel takes, so a cancel either comes
      // first and nothing starts, or finds the installer to end.
      MutexLock hold(processMutex_);
      if (cancel_.IsCancelled()) return Failure(1, "Cancelled");
      auto started = ProcessSpawnImageIn(image, path.c_str(), folder_.Get(), request_.arguments);
      if (started.Failed()) return started.TakeFailure().AddContext("Failed spawning installer");
      process = started.TakeValue();
      installer_ = process.get();
    }
    // An installer that never ends would hold the agent's worker, and every request queued
    // after it, for good.
    const auto limit = std::clamp<int64_t>(options_.installerTimeout.count(), 0, kProcessWaitForever - 1);
    const int32_t waited = ProcessWait(process.get(), static_cast<uint32_t>(limit));
    MutexLock hold(processMutex_);
    installer_ = nullptr;
    if (waited == kProcessWaitTimedOut) {
      ProcessTerminate(process.get());
      return Failure("The installer did not end within {milliseconds} ms and was stopped", limit);
    }
    if (waited != kProcessEnded) {
      return Failure("Waiting on installation process failed with result {code}", waited);
    }
    int32_t exitCode = -1;
    if (ProcessGetExitCode(process.get(), &exitCode) != kProcessExitCodeReady) {
      return Failure("Failed to get process exit code");
    }
    if (exitCode != 0) return Failure("Process exited with non-zero exit code {exitCode}", exitCode);
    return Ok();
  }

  const AgentQueuedRequest request_;
  const ThirdPartyDependencyJobOptions options_;
  const std::string folderPath_;  // where the download folder is known, for messages
  std::shared_ptr<const Platform::HeldFolder> root_;  // the download root
  Platform::OwnedFolder folder_;  // the download folder, once made
  std::optional<Platform::FileIdentity> identity_;  // and its identity
  CancellationToken cancel_;

  Mutex statusMutex_;
  ThirdPartyDependencyStatus status_ GUARDED_BY(statusMutex_);

  Mutex processMutex_;
  ProcessHandle* installer_ GUARDED_BY(processMutex_) = nullptr;  // while the installer runs

  std::atomic<bool> reportProgress_{false};
  X509* dependencyRoot_ = nullptr;
  std::vector<X509*> trusted_;
  std::unique_ptr<PatchEngine::OneOffFetcher> fetcher_;
};

}  // namespace

ThirdPartyDependencyJobOptions::ThirdPartyDependencyJobOptions() {
  downloader.maxRetries = 3;
  downloader.maxWholeFileSize = kMaxInstallerSize;
}

std::unique_ptr<ThirdPartyDependencyJob> MakeThirdPartyDependencyJob(const AgentQueuedRequest& request,
                                                                     const ThirdPartyDependencyJobOptions& options) {
  return std::make_unique<DependencyJob>(request, options);
}

ThirdPartyDependencyJobFactory ThirdPartyDependencyJobFactoryWith(const ThirdPartyDependencyJobOptions& options) {
  return [options](const AgentQueuedRequest& request) { return MakeThirdPartyDependencyJob(request, options); };
}

}  // namespace Vell
