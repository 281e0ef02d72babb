#include "agent/ThirdPartyDependencyJob.h"

#include <algorithm>
#include <utility>

#include "base/CancellationToken.h"
#include "base/DirectoryRemoval.h"
#include "base/Mutex.h"
#include "base/OpenSslUtilities.h"
#include "base/Paths.h"
#include "base/platform/FolderPermissionsByPath.h"
#include "base/platform/Process.h"
#include "http/TrustAnchors.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "patching/engine/OneOffFetch.h"
#include "base/PosixPatchFileSystem.h"

namespace Vell {

namespace {

constexpr char kLogPrefix[] = "Third party dependency download: ";
constexpr char kDataReceivedEvent[] = "downloader.file_download_data_received";
constexpr char kSignatureSuffix[] = ".sig";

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
      : request_(std::move(request)), options_(options), folder_(Paths::Join(request_.downloadRoot, request_.name)) {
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

    auto verified = CodeSigning::OpenVerified(
        installer, options_.anchors != nullptr ? *options_.anchors : CodeSigning::BuiltInTrustAnchors());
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

  // The folder, new and for administrators only: whatever was there is removed first
  // (a link itself, never what it leads to), so nothing planted in it beforehand is
  // written through and no stray name blocks the job.
  MaybeType<Failure, void> MakeDownloadFolder() {
    (void)RemoveDownloadTree();
    PosixPatchFileSystem fileSystem;
    MaybeType<Failure, void> created = fileSystem.CreateDirectories(folder_);
    if (created.Failed()) return created.TakeFailure().AddContext("Failed creating output directory");
    MaybeType<Failure, void> restricted =
        Permissions::CreateDirectoryWithPermissions(folder_, Permissions::kAdministratorsOnly);
    if (restricted.Failed()) {
      (void)RemoveDownloadTree();
      return restricted.TakeFailure().AddContext("Failed setting output path to administrator-only");
    }
    return Ok();
  }

  // The download root lies in the data folder, which the shared group may write: the
  // folder is reached from it, and everything in the folder from there, without
  // following a link.
  MaybeType<Failure, void> RemoveDownloadTree() {
    const Platform::HeldFolderOrError root = Platform::HoldTrustedFolder(request_.downloadRoot);
    if (root.error != 0) return Failure::FromWin32Error(root.error, "Failed to open {path}", request_.downloadRoot);
    return RemoveDirectoryTreesBeneath({RemovalRoot{folder_, &root.held}});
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

  MaybeType<Failure, void> Save(PosixPatchFileSystem& fileSystem, const std::string& path, const std::string& body) {
    auto file = fileSystem.OpenForWriting(path);
    if (file.Failed()) return file.TakeFailure().AddContext("Error opening file for writing");
    MaybeType<Failure, void> written = fileSystem.Write(*file, 0, body.data(), body.size());
    fileSystem.Close(*file);
    if (written.Failed()) return written.TakeFailure().AddContext("Error writing file");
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
    const std::string path = Paths::Join(folder_, kInstallerFileName);
    PosixPatchFileSystem fileSystem(folder_);

    reportProgress_ = true;
    MaybeType<Failure, std::string> body = Fetch(url);
    reportProgress_ = false;
    if (body.Failed()) return body.TakeFailure();
    MaybeType<Failure, void> saved = Save(fileSystem, path, body.GetValue());
    if (saved.Failed()) return saved.TakeFailure().AddContext("Failed to save '{path}'", path);

    // Without its signature the installer stays unsigned, and the check refuses it.
    MaybeType<Failure, std::string> signature = Fetch(SignatureUrl(url));
    if (signature.Failed()) {
      Log::Write(Log::WARN, Log::Channel::DBG, "%s%s", kLogPrefix, signature.GetFailure().GetMessage());
    } else {
      const std::string signaturePath = path + kSignatureSuffix;
      saved = Save(fileSystem, signaturePath, signature.GetValue());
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
      auto started = ProcessSpawnImage(image, path.c_str(), folder_.c_str(), request_.arguments);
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
  const std::string folder_;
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
