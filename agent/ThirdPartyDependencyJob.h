// ThirdPartyDependencyJob: one queued third-party dependency request as the request
// worker (agent/AgentRequestWorker.h) runs it: download the installer, check it, run it,
// and report every step as a ThirdPartyDependencyStatus through the request's status
// callback. The worker makes each job with its job factory when it takes the request;
// the program's job is MakeThirdPartyDependencyJob's.
//
// Run is called once, on the worker's thread; Cancel may come from any thread, also
// while Run is in progress, and must return quickly without waiting for the job. The
// status callback runs on the worker's thread or the download's, never under a lock of
// the job, one call at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "agent/AgentTypes.h"
#include "base/CodeSigning.h"
#include "base/MaybeType.h"
#include "base/platform/Folder.h"
#include "patching/download/DownloaderOptions.h"

namespace Vell {

// What the queue route hands the worker for one request.
struct AgentQueuedRequest {
  std::string id;
  std::string name;  // the dependency's name, one safe path component
  std::vector<std::string> arguments;  // for the installer
  std::string downloadRoot;  // the lock file and the download folder go below it
  // The download root held open by the worker that took the request (and took its lock
  // there); null: the job opens it itself.
  std::shared_ptr<const Platform::HeldFolder> heldDownloadRoot;
  std::string url;
  std::function<void(const ThirdPartyDependencyStatus&)> statusCallback;
};

class ThirdPartyDependencyJob {
 public:
  virtual ~ThirdPartyDependencyJob() = default;
  // The whole job. Reports its statuses through the request's callback, its final one
  // (Succeeded, Failed or Cancelled) included; the result only says how it ended.
  virtual MaybeType<Failure, void> Run() = 0;
  // Without an id, or with the job's own request id, stops the job as soon as it can
  // (it then ends Cancelled); another id is ignored.
  virtual void Cancel(const std::optional<std::string>& requestId) = 0;
};

using ThirdPartyDependencyJobFactory =
    std::function<std::unique_ptr<ThirdPartyDependencyJob>(const AgentQueuedRequest& request)>;

// How long the program's jobs let an installer run.
inline constexpr std::chrono::milliseconds kInstallerTimeout = std::chrono::hours(1);

// How the program's jobs download and check.
struct ThirdPartyDependencyJobOptions {
  ThirdPartyDependencyJobOptions();

  // The downloader's settings: its defaults, except 3 retries and installers of up to
  // kMaxInstallerSize bytes.
  PatchDownloader::Options downloader;
  // Trusted for downloads besides the system's authorities and the dependency download
  // root; borrowed, they outlive the jobs.
  std::vector<X509*> trustedCertificates;
  // The signers an installer must come from; null: the program's own.
  const CodeSigning::TrustAnchors* anchors = nullptr;
  // How long an installer may run; one that runs longer is stopped and fails the job.
  std::chrono::milliseconds installerTimeout = kInstallerTimeout;
};

// The largest installer a job downloads (it is held in memory whole).
inline constexpr uint64_t kMaxInstallerSize = 1ull << 30;
// The name the installer is saved and run under in its download folder.
inline constexpr char kInstallerFileName[] = "installer";

// The program's job for `request`, which runs with the agent's rights:
//   1. The download root is held open (the one the worker holds, or else opened once,
//      made when missing), and the download folder "<download root>/<name>" is made
//      afresh in it by its name: what a previous run left there is removed first, and
//      anything but a folder that stands at the name by then is moved aside. The folder
//      is given to administrators only, emptied, and held open for the job's length;
//      nothing below reaches it by its path again.
//   2. The installer is downloaded over HTTPS (other URLs are refused; a URL ending in
//      "/" names no file) and written into the held folder as a new file "installer",
//      together with its detached signature "<URL>.sig" as "installer.sig" (a missing
//      signature leaves it unsigned).
//   3. Its signature is checked on a sealed copy of its bytes, read from the held folder
//      (base/CodeSigning.h), and exactly that copy runs, in that folder, with the
//      request's arguments; an unsigned or wrongly signed installer never starts. Any
//      exit code but 0 fails the job, and so does an installer still running after the
//      options' installerTimeout (an hour by default), which is stopped.
//   4. The SHA-256 of the bytes that ran is reported, and the folder removed from the
//      held download root when it still stands at its name (by identity).
// Statuses: Download (bytes_to_download 100 until the size is known, then the bytes
// received; progress 0 to 90), Install (90), one with the hash, then exactly one of
// Succeeded (100), Failed (the failure's message in "error", every step's context in
// front) or Cancelled (also when the installer had finished). Cancel ends a download
// through its token and kills a running installer.
std::unique_ptr<ThirdPartyDependencyJob> MakeThirdPartyDependencyJob(
    const AgentQueuedRequest& request, const ThirdPartyDependencyJobOptions& options = ThirdPartyDependencyJobOptions());
// A factory of such jobs; `options` is copied.
ThirdPartyDependencyJobFactory ThirdPartyDependencyJobFactoryWith(const ThirdPartyDependencyJobOptions& options);

}  // namespace Vell
