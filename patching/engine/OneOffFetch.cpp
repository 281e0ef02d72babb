/*
 * Fetches single files or one signed manifest outside a patch run, and works out how many bytes an
 * install would write. Create wires a resolver into a downloader, and both fetch methods start a
 * download there and block on its future. LoadSignedManifest adds checks around that: the release
 * ID comes from the URL first, then the body is parsed against the key, then the two IDs are
 * compared. InstallSize needs no fetcher, only a parsed manifest, which it plans against an empty
 * database.
 */
#include "patching/engine/OneOffFetch.h"

#include <utility>

#include "base/UrlRedaction.h"
#include "patching/engine/PatchEngine.h"
#include "patching/engine/PatchPlanner.h"
#include "patching/formats/PatchDatabase.h"
#include "patching/progress/PatchErrors.h"

namespace Vell::PatchEngine {

namespace {

constexpr uint64_t kMaxManifestBytes = 64ull << 20;

}  // namespace

const std::vector<std::string>& PublicFallbackNameservers() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for callers that hold it.
  static const std::vector<std::string> kServers = {"1.1.1.1", "8.8.8.8", "208.67.222.222"};
  return kServers;
}

OneOffFetcher::Options::Options() {
  resolver.addressLifetimeSeconds = 60;
  resolver.fallbackNameservers = PublicFallbackNameservers();
}

MaybeType<Failure, std::unique_ptr<OneOffFetcher>> OneOffFetcher::Create(const Options& options,
                                                                         const PatchLogger& logger) {
  // The constructor is private, which std::make_unique cannot reach.
  std::unique_ptr<OneOffFetcher> fetcher(new OneOffFetcher());
  // Must exist before the downloader, whose resolve function is made from a reference to it.
  fetcher->resolver_ = std::make_unique<PatchResolver>(options.resolver, logger, &PatchResolver::Resolve);
  auto downloader = PatchDownloader::Downloader::Create(
      options.downloader, logger,
      [](const HttpClient::Options& httpOptions) { return PatchDownloader::CreateClient(nullptr, httpOptions); },
      PatchDownloader::ResolveWith(*fetcher->resolver_));
  // Returning here destroys the half-built fetcher: its downloader is still null, and the resolver
  // is stopped.
  if (downloader.Failed()) return downloader.TakeFailure().AddContext("Error starting the downloader");
  fetcher->downloader_ = downloader.TakeValue();
  return fetcher;
}

OneOffFetcher::~OneOffFetcher() {
  // The downloader asks the resolver until it has stopped.
  downloader_.reset();
  resolver_.reset();
}

MaybeType<Failure, std::string> OneOffFetcher::FetchFile(const std::string& url, const CancellationToken* token) {
  ResultFuture<std::string> download = downloader_->StartFileDownload(url, token);
  // An invalid future means no download began, so there is nothing to wait for; one that began and
  // failed reports that through Get.
  if (!download.IsValid()) return Failure(PatchErrors::InvalidArgument, "The download of {url} did not start", url);
  return download.Get();
}

MaybeType<Failure, SignedManifest> OneOffFetcher::LoadSignedManifest(const std::string& manifestUrl, EVP_PKEY* key,
                                                                     const CancellationToken* token) {
  // Read before any request, so a URL without a usable ID costs no download.
  MaybeType<Failure, uint64_t> releaseId = ReleaseIdFromUrl(manifestUrl);
  if (releaseId.Failed()) return releaseId.TakeFailure();
  // Asked for as two ranges, the manifest also shows how its server takes requests for
  // several ranges; the patch run that takes these bytes starts from that.
  ResultFuture<std::string> download = downloader_->StartFileDownloadLearningRanges(manifestUrl, token);
  if (!download.IsValid()) {
    return Failure(PatchErrors::InvalidArgument, "The download of {url} did not start", manifestUrl);
  }
  MaybeType<Failure, std::string> body = download.Get();
  if (body.Failed()) return body.TakeFailure();

  ManifestSettings settings;
  // Without a key every manifest is refused: none is ever taken unsigned.
  settings.publicKey = key;
  settings.maxSize = kMaxManifestBytes;
  SignedManifest loaded;
  // The body moves into its shared string before parsing, so the bytes checked are the very ones
  // returned.
  loaded.bytes = std::make_shared<const std::string>(body.TakeValue());
  auto parsed = ReleaseManifest::ParseData(ReleaseManifest::Options::FromSettings(settings), loaded.bytes->data(),
                                           loaded.bytes->size());
  if (parsed.Failed()) return parsed.TakeFailure().AddContext("Error reading manifest");
  const uint64_t id = parsed.GetValue()->GetManifestId();
  // A valid signature does not tell which release was asked for. A file name with the stem FF
  // expects ID 255, and a properly signed manifest with ID 256 is refused here.
  if (id != releaseId.GetValue()) {
    return Failure(PatchErrors::DownloadedCorruptData,
                   "The manifest {url} is that of another release: release {id@hex}, not release {expected@hex}, "
                   "which its file name names",
                   RedactUrl(manifestUrl), id, releaseId.GetValue());
  }
  loaded.manifest = parsed.TakeValue();
  loaded.rangeSupport = downloader_->KnownRangeSupport(manifestUrl);
  return loaded;
}

MaybeType<Failure, uint64_t> InstallSize(const ReleaseManifest& manifest, const PatchLogger& logger) {
  // SQLite keeps a ":memory:" database off the disk; it starts with no files recorded, so the plan
  // is that of a fresh install.
  auto database = PatchDatabase::OpenForWriting(PatchDatabase::Options(), ":memory:", false);
  if (database.Failed()) return database.TakeFailure();
  PatchPlanner::Options planner;
  planner.sliceSize = 64ull << 20;
  planner.maxStage = 255;
  auto plan = PatchPlanner::CreatePlan(planner, logger, database->get(), &manifest, {}, {});
  if (plan.Failed()) return plan.TakeFailure();
  // Planning can succeed without a plan, which means nothing to write and counts as 0 bytes.
  return plan.GetValue() ? plan.GetValue()->BytesWritten() : uint64_t{0};
}

}  // namespace Vell::PatchEngine
