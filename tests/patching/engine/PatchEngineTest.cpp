// Whole patch runs through Start: signed releases made by the release writer, served by
// a real nginx on 127.0.0.1 (or read from a local manifest file where the network is not
// the point), installed, updated, verified, repaired and seeded into temporary folders.
#include "patching/engine/PatchEngine.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "patching/download/DownloadClient.h"
#include "patching/engine/InstallVerification.h"
#include "patching/engine/OneOffFetch.h"
#include "patching/formats/ChunkId.h"
#include "base/PosixPatchFileSystem.h"
#include "base/platform/FileLockByPath.h"
#include "base/Thread.h"
#include "patching/progress/PatchErrors.h"
#include "tests/base/FileOrigins.h"
#include "tests/base/LoopFileSystem.h"
#include "tests/base/PrivateMounts.h"
#include "tests/base/ScratchFolder.h"
#include "tests/support/AccessList.h"
#include "tests/support/FaultInjectingPatchFileSystem.h"
#include "tests/support/FlushedFolder.h"
#include "tests/support/FullDiskVfs.h"
#include "tests/support/NameExchange.h"
#include "tests/support/NginxServer.h"
#include "tests/support/OtherAccount.h"
#include "tests/support/PowerCutPatchFileSystem.h"
#include "tests/support/RecordingPatchSink.h"
#include "tests/support/ReleaseWriter.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestCertificates.h"

namespace Vell::Testing {
namespace {

namespace fs = std::filesystem;
using PatchEngine::Options;
using PatchEngine::Request;
using PatchProgress::ProgressKind;
using PatchProgress::ProgressState;
using Contents = std::map<std::string, std::string>;  // install-relative path -> bytes

constexpr uint32_t kChunkSize = 8192;

EVP_PKEY* SigningKey() {
  static const EvpPkeyPtr key = GenerateKey(KeyKind::kRsa2048);
  return key.get();
}

std::string RandomBytes(size_t size, uint64_t seed) {
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    bytes[i] = static_cast<char>(state);
  }
  return bytes;
}

// Ten files of three chunks each, about 240 KiB.
Contents FirstContents() {
  Contents contents;
  for (uint64_t i = 0; i < 10; ++i) {
    contents["data/file" + std::to_string(i) + ".bin"] = RandomBytes(3 * kChunkSize, i);
  }
  contents["readme.txt"] = "The first release.\n";
  return contents;
}

// About a tenth changed: one chunk of two files rewritten, a file added, one deleted.
Contents SecondContents() {
  Contents contents = FirstContents();
  contents["data/file2.bin"].replace(kChunkSize, kChunkSize, RandomBytes(kChunkSize, 102));
  contents["data/file5.bin"].replace(0, kChunkSize, RandomBytes(kChunkSize, 105));
  contents["data/new/added.bin"] = RandomBytes(kChunkSize, 200);
  contents.erase("data/file9.bin");
  return contents;
}

// Twenty files of three chunks; `after` changes the first and last chunk of every file,
// so a bundle of a file's three chunks is asked for two ranges with a chunk between them.
void EndsChanged(Contents& before, Contents& after) {
  for (uint64_t i = 0; i < 20; ++i) {
    const std::string path = "data/file" + std::to_string(i) + ".bin";
    before[path] = RandomBytes(3 * kChunkSize, 500 + i);
    after[path] = before[path];
    after[path].replace(0, kChunkSize, RandomBytes(kChunkSize, 600 + i));
    after[path].replace(2 * kChunkSize, kChunkSize, RandomBytes(kChunkSize, 700 + i));
  }
}

// A release whose bundles hold `chunksPerBundle` chunks each. Releases published side by
// side need bundle IDs of their own.
Release MakeReleaseInBundles(const Contents& contents, uint32_t chunksPerBundle, uint64_t firstBundleId = 1,
                             bool sign = true) {
  ReleaseWriter::Options options;
  options.firstBundleId = firstBundleId;
  options.chunkSize = kChunkSize;
  options.maxChunksPerBundle = chunksPerBundle;
  ReleaseWriter writer(options);
  for (const auto& [path, bytes] : contents) writer.AddFile(path, bytes);
  ManifestFileOptions fileOptions;
  if (sign) fileOptions.signingKey = SigningKey();
  return writer.Build(fileOptions);
}

Release MakeRelease(const Contents& contents, uint64_t firstBundleId = 1, bool sign = true) {
  return MakeReleaseInBundles(contents, 8, firstBundleId, sign);
}

// What an update from `from` to `to` must fetch: the compressed size of the chunks `from`
// lacks, and the bundles that hold them with their whole size.
struct ChangedChunks {
  uint64_t compressed = 0;
  std::set<uint64_t> bundles;
  uint64_t bundleBytes = 0;
};

ChangedChunks ChangedBetween(const Release& from, const Release& to) {
  ChangedChunks changed;
  for (const auto& [id, chunk] : to.chunks) {
    if (from.chunks.contains(id)) continue;
    changed.compressed += chunk.compressedSize;
    changed.bundles.insert(chunk.bundleId);
  }
  for (const Release::Bundle& bundle : to.bundles) {
    if (changed.bundles.contains(bundle.id)) changed.bundleBytes += bundle.file.size();
  }
  return changed;
}

// Twenty files of three chunks, a bundle each, and the release that changes the first
// and last chunk of every file (EndsChanged): each bundle is asked for two ranges with a
// chunk between them.
struct EndsChangedReleases {
  Contents after;
  Release release1;
  Release release2;
  ChangedChunks changed;
};

EndsChangedReleases MakeEndsChangedReleases() {
  Contents before;
  EndsChangedReleases made;
  EndsChanged(before, made.after);
  made.release1 = MakeReleaseInBundles(before, 3, 1);
  made.release2 = MakeReleaseInBundles(made.after, 3, 1000);
  made.changed = ChangedBetween(made.release1, made.release2);
  return made;
}

// A folder's files, with their modes and times, into another (emptied first, kept).
void CopyFiles(const std::string& from, const std::string& to) {
  for (const fs::directory_entry& entry : fs::directory_iterator(to)) fs::remove_all(entry.path());
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(from)) {
    const fs::path target = fs::path(to) / fs::relative(entry.path(), from);
    if (entry.is_directory()) {
      fs::create_directories(target);
    } else if (entry.is_regular_file()) {
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
      fs::permissions(target, entry.status().permissions());
      fs::last_write_time(target, entry.last_write_time());
    }
  }
}

std::string ReleaseFileName(const Release& release) {
  char name[32];
  std::snprintf(name, sizeof(name), "%016llX.manifest", static_cast<unsigned long long>(release.releaseId));
  return name;
}

// How nginx answered the requests whose line in its access log `log` holds `part`: the
// count of each status, and the body bytes it sent.
struct Answers {
  std::map<int, int> statuses;
  uint64_t bytes = 0;
};

Answers AnswersIn(const std::string& log, const std::string& part) {
  Answers answers;
  std::istringstream lines(ReadWholeFile(log));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(part) == std::string::npos) continue;
    std::istringstream fields(line.substr(line.find("\" ", line.find(part)) + 2));
    int status = 0;
    uint64_t bytes = 0;
    fields >> status >> bytes;
    ++answers.statuses[status];
    answers.bytes += bytes;
  }
  return answers;
}

bool Contains(const std::vector<std::string>& messages, const std::string& part) {
  for (const std::string& message : messages) {
    if (message.find(part) != std::string::npos) return true;
  }
  return false;
}

// The names of this process's threads that a patch run starts, those whose work has not
// returned: a thread already joined is never among them.
std::vector<std::string> RunThreads() {
  static const std::set<std::string> names = {"Resolver",    "Downloader", "ChunkDownloader", "ChunkDecompress",
                                              "ChunkHasher", "Rechunker",  "HttpClient",      "PatchWorker",
                                              "ChunkDecode"};
  std::vector<std::string> found;
  for (std::string& name : LiveThreadNames()) {
    if (names.contains(name)) found.push_back(std::move(name));
  }
  return found;
}

class PatchEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install_);
    fs::create_directories(folder_.Path("state"));
  }

  // Quick retries and small pools; the manifest must carry the test key's signature.
  Options RunOptions() const {
    Options options;
    options.manifest.publicKey = SigningKey();
    options.downloader.connectionCount = 2;
    options.downloader.maxRetries = 0;
    options.downloader.retryInitialDelay = 0.01;
    options.downloader.retryMaxDelay = 0.01;
    options.rechunker.threadCount = 2;
    options.seedDownloader.decompressThreads = {1, 1};
    options.updater.executor.hasherPool = {2, 2};
    options.updater.chunkCache.directory = folder_.Path();
    for (RetryOptions* retry : {&options.manifestRetry, &options.rebuildRetry, &options.databaseRetry,
                                &options.verifyRetry, &options.seeder.retry, &options.updater.executor.retry,
                                &options.updater.repairRetry, &options.updater.fileRetry,
                                &options.updater.verifyRetry}) {
      *retry = {1, 0.01, 0.01};
    }
    return options;
  }

  Request MakeRequest(const std::string& manifestUrl) {
    Request request;
    request.manifestUrl = manifestUrl;
    request.installPath = install_;
    request.databasePath = folder_.Path("state/patch.db");
    request.manifestPath = folder_.Path("state/release.manifest");
    request.onProgress = [this](const ProgressState& state) {
      std::lock_guard<std::mutex> guard(progressMutex_);
      progress_.push_back(state);
    };
    return request;
  }

  // MakeRequest for the install `install`, whose database and manifest lie in `state`.
  Request RequestIn(const std::string& manifestUrl, const std::string& install, const std::string& state) {
    Request request = MakeRequest(manifestUrl);
    request.installPath = install;
    request.databasePath = state + "/patch.db";
    request.manifestPath = state + "/release.manifest";
    return request;
  }

  MaybeType<Failure, PatchEngine::RunSummary> RunPatch(const Options& options, const Request& request,
                                    const CancellationToken* token = nullptr) {
    return PatchEngine::Start(options, sink_.MakeLogger(0), &fileSystem_, {}, request, token);
  }

  // The release's manifest and bundles, below `prefix` ("" or a location ending in "/").
  void Publish(const Release& release, const std::string& prefix = "") {
    server_->WriteFile(prefix + "releases/" + ReleaseFileName(release), release.manifestFile);
    for (const Release::Bundle& bundle : release.bundles) {
      server_->WriteFile(prefix + "bundles/" + Release::BundleFileName(bundle.id), bundle.file);
    }
  }

  // The release's manifest and bundles in a folder, for runs where the network is not the
  // point: the path of its manifest.
  std::string PublishInFolder(const Release& release) {
    const std::string manifest = folder_.Path("www/releases/" + ReleaseFileName(release));
    fs::create_directories(folder_.Path("www/bundles"));
    fs::create_directories(fs::path(manifest).parent_path());
    WriteWholeFile(manifest, release.manifestFile);
    for (const Release::Bundle& bundle : release.bundles) {
      WriteWholeFile(folder_.Path("www/bundles/" + Release::BundleFileName(bundle.id)), bundle.file);
    }
    return manifest;
  }

  // An empty install and no state, then `release` installed from the server's root.
  void InstallAfresh(const Release& release) {
    fs::remove_all(install_);
    fs::create_directories(install_);
    fs::remove(folder_.Path("state/patch.db"));
    fs::remove(folder_.Path("state/release.manifest"));
    ASSERT_TRUE(RunPatch(RunOptions(), MakeRequest(ManifestUrl(release))).Succeeded());
  }

  std::string ManifestUrl(const Release& release) const {
    return server_->HttpUrl("/releases/" + ReleaseFileName(release));
  }

  void StartServer(const NginxServer::Options& options = {}) {
    auto started = NginxServer::Start(options);
    ASSERT_TRUE(started.Succeeded()) << started.GetFailure().GetMessage();
    server_ = started.TakeValue();
  }

  // The run threads of this process, sampled while a run goes: the most of each name seen
  // at once, and the most run threads seen at once.
  struct ThreadSampler {
    std::mutex mutex;
    std::vector<std::vector<std::string>> samples;

    void Sample() {
      std::vector<std::string> now = RunThreads();
      std::lock_guard<std::mutex> lock(mutex);
      samples.push_back(std::move(now));
    }

    // The most threads of each name at once, and of all names.
    std::pair<std::map<std::string, size_t>, size_t> Most() {
      std::lock_guard<std::mutex> lock(mutex);
      std::map<std::string, size_t> most;
      size_t mostInAll = 0;
      for (const auto& sample : samples) {
        std::map<std::string, size_t> now;
        for (const std::string& name : sample) ++now[name];
        for (const auto& [name, count] : now) most[name] = std::max(most[name], count);
        mostInAll = std::max(mostInAll, sample.size());
      }
      return {most, mostInAll};
    }
  };

  struct TwoReleases {
    Contents first;
    Contents second;
    Release release1;
    Release release2;
  };

  // The first and the second contents, each as a release, both served by nginx.
  TwoReleases ServeTwoReleases() {
    StartServer();
    TwoReleases both{FirstContents(), SecondContents(), {}, {}};
    both.release1 = MakeRelease(both.first);
    both.release2 = MakeRelease(both.second, 1000);
    Publish(both.release1);
    Publish(both.release2);
    return both;
  }

  // Every file of `contents` byte for byte, nothing else on disk, and a verification of
  // the run's database against `release` that finds nothing.
  void ExpectInstalled(const Contents& contents, const Release& release) {
    std::set<std::string> onDisk;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(install_)) {
      if (entry.is_regular_file()) onDisk.insert(fs::relative(entry.path(), install_).generic_string());
    }
    std::set<std::string> expected;
    for (const auto& [path, bytes] : contents) {
      expected.insert(path);
      EXPECT_TRUE(ReadWholeFile(install_ + "/" + path) == bytes) << path << " differs";
    }
    EXPECT_EQ(onDisk, expected);

    auto database = PatchDatabase::OpenForVerify({}, folder_.Path("state/patch.db"), true);
    ASSERT_TRUE(database.Succeeded()) << database.GetFailure().GetMessage();
    auto manifest = ReleaseManifest::ParseData(ReleaseManifest::Options::FromSettings(RunOptions().manifest),
                                               release.manifestFile.data(), release.manifestFile.size());
    ASSERT_TRUE(manifest.Succeeded()) << manifest.GetFailure().GetMessage();
    PatchEngine::VerifyContext context{{0, 0, 0}, PatchLogger(), &fileSystem_};
    PatchEngine::VerifyOptions options;
    options.installPath = install_;
    options.database = database.GetValue().get();
    options.manifest = manifest.GetValue().get();
    auto verified = PatchEngine::VerifyInstall(context, options, nullptr);
    ASSERT_TRUE(verified.Succeeded()) << verified.GetFailure().GetMessage();
    EXPECT_TRUE(verified.GetValue().IsClean());
  }

  // Copies the install and the state folder `state` aside; the call returned puts them back
  // as they were then.
  std::function<void()> SaveInstallAndState(const std::string& state) {
    const std::string saved = folder_.Path("saved");
    fs::remove_all(saved);
    fs::create_directories(saved + "/install");
    fs::create_directories(saved + "/state");
    CopyFiles(install_, saved + "/install");
    CopyFiles(state, saved + "/state");
    return [this, saved, state] {
      CopyFiles(saved + "/install", install_);
      CopyFiles(saved + "/state", state);
    };
  }

  std::vector<ProgressState> Progress() {
    std::lock_guard<std::mutex> guard(progressMutex_);
    return progress_;
  }

  // What the database on the disk claims that the install does not hold: a file row whose
  // file is not there as the row says (a regular file, or a link to the row's target), as
  // its path; a chunk row of a file that is there with its row's size and time whose bytes
  // do not hash to the chunk's ID, as "path@offset". (A file of another size or time than
  // its row's is one the next run reads again: its rows claim nothing.)
  std::vector<std::string> RowsTheDiskDoesNotHold() {
    auto database = PatchDatabase::OpenForVerify({}, folder_.Path("state/patch.db"), true);
    EXPECT_TRUE(database.Succeeded()) << database.GetFailure().GetMessage();
    if (database.Failed()) return {"the database"};
    std::vector<std::string> unheld;
    std::map<uint64_t, PatchDatabase::FileRecord> claimed;
    EXPECT_TRUE(database.GetValue()
                    ->EnumerateFiles([&](const PatchDatabase::FileRecord& record) {
                      const std::string path = install_ + "/" + record.path;
                      const MaybeType<Failure, FileStatus> status = fileSystem_.GetStatus(path);
                      if (status.Failed() || status->isDirectory || status->symlinkTarget != record.symlink) {
                        unheld.push_back(record.path);
                      } else if (status->size == record.size && status->lastWriteTime == record.timestamp) {
                        claimed[record.pathId] = record;
                      }
                      return Ok();
                    })
                    .Succeeded());
    EXPECT_TRUE(database.GetValue()
                    ->EnumerateAllChunks([&](const PatchDatabase::ChunkRecord& row) {
                      const auto file = claimed.find(row.pathId);
                      if (file == claimed.end()) return Ok();
                      const std::string content = ReadWholeFile(install_ + "/" + file->second.path);
                      if (row.offset + row.size > content.size() ||
                          ComputeChunkId(content.data() + row.offset, row.size, file->second.chunkingVersion) !=
                              row.chunkId) {
                        unheld.push_back(file->second.path + "@" + std::to_string(row.offset));
                      }
                      return Ok();
                    })
                    .Succeeded());
    return unheld;
  }

  ScopedTemporaryFolder folder_{"vell-patch-run"};
  const std::string install_ = folder_.Path("install");
  PosixPatchFileSystem fileSystem_{install_};
  RecordingSink sink_;
  std::unique_ptr<NginxServer> server_;
  std::mutex progressMutex_;
  std::vector<ProgressState> progress_;
};

TEST_F(PatchEngineTest, DefaultOptions) {
  const Options options;
  const RetryOptions retries[] = {options.manifestRetry,          options.rebuildRetry,
                                  options.databaseRetry,          options.verifyRetry,
                                  options.seeder.retry,           options.updater.executor.retry,
                                  options.updater.repairRetry,    options.updater.fileRetry,
                                  options.updater.verifyRetry};
  for (const RetryOptions& retry : retries) {
    EXPECT_EQ(retry.maxRetries, 3);
    EXPECT_EQ(retry.initialDelay, 0.5);
    EXPECT_EQ(retry.maxDelay, 3.0);
  }
  EXPECT_EQ(options.chunkDownloader.maxRequestBytes, 2097152u);
  EXPECT_EQ(options.chunkDownloader.maxOutstandingBytes, 33554432u);
  EXPECT_EQ(options.chunkDownloader.maxRanges, 64);
  EXPECT_EQ(options.chunkDownloader.maxGapBytes, 128u);
  EXPECT_EQ(options.chunkDownloader.maxRetries, 3);
  EXPECT_EQ(options.database.vfsName, nullptr);
  EXPECT_EQ(options.database.cacheSizeBytes, 8388608u);
  // No key and no opt-out: every manifest must be signed by a configured key.
  EXPECT_EQ(options.manifest.publicKey, nullptr);
  EXPECT_FALSE(options.manifest.allowUnsignedManifests);
  EXPECT_EQ(options.manifest.maxSize, 67108864u);
  EXPECT_FALSE(options.manifest.skipVerification);
  EXPECT_EQ(options.progressWeights, (PatchProgress::Tracker::CostWeights{1.0, 1.0, 20.0}));
  EXPECT_EQ(options.rechunker.threadCount, 0);
  EXPECT_EQ(options.rechunker.maximumThreads, 32);
  EXPECT_FALSE(options.rechunker.registry.empty());
  EXPECT_EQ(options.resolver.addressLifetimeSeconds, 60u);
  EXPECT_TRUE(options.resolver.fallbackNameservers.empty());
  EXPECT_TRUE(options.resolver.fallbackDohServers.empty());
  EXPECT_EQ(options.seeder.bundleSize, 16777216u);
  EXPECT_EQ(options.seeder.maxLocalBundleSize, 67108864u);
  EXPECT_EQ(options.seeder.sliceSize, 67108864u);
  EXPECT_EQ(options.seeder.maxStage, 255);
  EXPECT_EQ(options.seedDownloader.maxReadSize, 16777216u);
  EXPECT_EQ(options.seedDownloader.maxLocalBundleSize, 67108864u);
  EXPECT_EQ(options.seedDownloader.decompressThreads.count, 0);
  EXPECT_EQ(options.seedDownloader.decompressThreads.maximum, 8);
  EXPECT_EQ(options.updater.executor.downloadLimit, 67108864u);
  EXPECT_EQ(options.updater.executor.hasherPool.count, 0);
  EXPECT_EQ(options.updater.executor.hasherPool.maximum, 8);
  EXPECT_EQ(options.updater.planner.sliceSize, 16777216u);
  EXPECT_EQ(options.updater.planner.maxStage, 255);
  EXPECT_TRUE(options.updater.chunkCache.directory.empty());
  EXPECT_EQ(options.updater.chunkCache.capacity, 134217728u);
  EXPECT_TRUE(PatchEngine::CheckOptions(options).Succeeded());
}

// Default options take no unsigned manifest; the opt-out does.
TEST_F(PatchEngineTest, UnsignedManifestIsRefusedUnlessAllowed) {
  StartServer();
  const Contents contents = FirstContents();
  const Release release = MakeRelease(contents, 1, false);
  Publish(release);

  Options options = RunOptions();
  options.manifest.publicKey = nullptr;
  MaybeType<Failure, PatchEngine::RunSummary> refused = RunPatch(options, MakeRequest(ManifestUrl(release)));
  ASSERT_TRUE(refused.Failed());
  EXPECT_EQ(std::string(refused.GetFailure().GetMessage()).rfind("Error loading release manifest: ", 0), 0u)
      << refused.GetFailure().GetMessage();
  EXPECT_FALSE(fs::exists(folder_.Path("state/patch.db")));
  EXPECT_FALSE(fs::exists(install_ + "/readme.txt"));

  options.manifest.allowUnsignedManifests = true;
  MaybeType<Failure, PatchEngine::RunSummary> installed = RunPatch(options, MakeRequest(ManifestUrl(release)));
  ASSERT_TRUE(installed.Succeeded()) << installed.GetFailure().GetMessage();
  EXPECT_TRUE(ReadWholeFile(install_ + "/readme.txt") == contents.at("readme.txt"));
}

// A manifest fetched before the run (the installer's, which sized the install with it)
// stands in for the download: it is checked with the run's key like a download, and
// stored as the local copy; bytes changed since fail the run before anything is written.
TEST_F(PatchEngineTest, AManifestFetchedBeforeTheRunIsCheckedAndTakenInsteadOfADownload) {
  StartServer();
  const Contents contents = FirstContents();
  const Release release = MakeRelease(contents);
  Publish(release);
  auto fetcher = PatchEngine::OneOffFetcher::Create(PatchEngine::OneOffFetcher::Options(), sink_.MakeLogger(0));
  ASSERT_TRUE(fetcher.Succeeded()) << fetcher.GetFailure().GetMessage();
  auto fetched = fetcher.GetValue()->LoadSignedManifest(ManifestUrl(release), SigningKey(), nullptr);
  ASSERT_TRUE(fetched.Succeeded()) << fetched.GetFailure().GetMessage();
  EXPECT_TRUE(*fetched->bytes == std::string(release.manifestFile.begin(), release.manifestFile.end()));
  auto size = PatchEngine::InstallSize(*fetched->manifest, sink_.MakeLogger(0));
  ASSERT_TRUE(size.Succeeded()) << size.GetFailure().GetMessage();
  uint64_t expected = 0;
  for (const auto& [path, bytes] : contents) expected += bytes.size();
  EXPECT_EQ(size.GetValue(), expected);

  // Another key, and another release's name, are refused.
  EXPECT_TRUE(fetcher.GetValue()->LoadSignedManifest(ManifestUrl(release), GenerateKey(KeyKind::kRsa2048).get(),
                                                     nullptr).Failed());
  server_->WriteFile("releases/00000000000000AB.manifest", release.manifestFile);
  auto renamed = fetcher.GetValue()->LoadSignedManifest(server_->HttpUrl("/releases/00000000000000AB.manifest"),
                                                        SigningKey(), nullptr);
  ASSERT_TRUE(renamed.Failed());
  EXPECT_EQ(renamed.GetFailure().GetCode(), PatchErrors::DownloadedCorruptData);

  // The server no longer has the manifest: only the fetched bytes can serve the run.
  fs::remove(server_->DocumentRoot() + "/releases/" + ReleaseFileName(release));
  Request request = MakeRequest(ManifestUrl(release));
  auto changed = std::make_shared<std::string>(*fetched->bytes);
  (*changed)[changed->size() / 2] ^= 0x01;
  request.fetchedManifest = changed;
  MaybeType<Failure, PatchEngine::RunSummary> refused = RunPatch(RunOptions(), request);
  ASSERT_TRUE(refused.Failed());
  EXPECT_EQ(std::string(refused.GetFailure().GetMessage()).rfind("Error loading release manifest: ", 0), 0u)
      << refused.GetFailure().GetMessage();
  EXPECT_FALSE(fs::exists(install_ + "/readme.txt"));

  request.fetchedManifest = fetched->bytes;
  MaybeType<Failure, PatchEngine::RunSummary> installed = RunPatch(RunOptions(), request);
  ASSERT_TRUE(installed.Succeeded()) << installed.GetFailure().GetMessage();
  ExpectInstalled(contents, release);
  EXPECT_TRUE(ReadWholeFile(folder_.Path("state/release.manifest")) == *fetched->bytes);
}

TEST_F(PatchEngineTest, ReleaseIdIsTheManifestFileNameInHexadecimal) {
  auto parsed = PatchEngine::ReleaseIdFromUrl("https://cdn.example/channel/releases/0123456789ABCDEF.manifest");
  ASSERT_TRUE(parsed.Succeeded()) << parsed.GetFailure().GetMessage();
  EXPECT_EQ(parsed.GetValue(), 0x0123456789ABCDEFull);

  const std::vector<std::pair<std::string, std::string>> failures = {
      {"https://cdn.example/releases/.manifest", "Empty string"},
      {"https://cdn.example/releases/release.manifest", "Not a number"},
      {"https://cdn.example/releases/1FFFFFFFFFFFFFFFF.manifest", "Out of range"},
      {"", "Empty string"},
  };
  for (const auto& [url, cause] : failures) {
    SCOPED_TRACE(url);
    auto failed = PatchEngine::ReleaseIdFromUrl(url);
    ASSERT_TRUE(failed.Failed());
    EXPECT_EQ(failed.GetFailure().GetCode(), PatchErrors::InvalidArgument);
    EXPECT_EQ(std::string(failed.GetFailure().GetMessage()),
              "Unable to determine release ID from URL " + url + ": " + cause);
  }
  // A signed link's credentials stay out of the message.
  auto secret = PatchEngine::ReleaseIdFromUrl("https://user:pw@cdn.example/releases/x.manifest?sig=abc");
  ASSERT_TRUE(secret.Failed());
  const std::string message = secret.GetFailure().GetMessage();
  EXPECT_EQ(message.find("pw"), std::string::npos) << message;
  EXPECT_EQ(message.find("sig=abc"), std::string::npos) << message;

  Request request;
  request.manifestUrl = "https://cdn.example/a/releases/00AB.manifest";
  EXPECT_EQ(PatchEngine::BundlesUrlFor(request), "https://cdn.example/a/bundles");
  request.bundlesUrl = "https://mirror.example/b";
  EXPECT_EQ(PatchEngine::BundlesUrlFor(request), "https://mirror.example/b");
}

// Settings under which a run could never finish are refused before any thread starts.
TEST_F(PatchEngineTest, SettingsThatCannotProgressAreRefusedFirst) {
  struct Case {
    const char* name;
    void (*change)(Options&);
  };
  const Case cases[] = {
      {"hasher pool", [](Options& o) { o.updater.executor.hasherPool = {0, 0}; }},
      {"decompress pool", [](Options& o) { o.seedDownloader.decompressThreads = {0, 0}; }},
      {"rechunker pool", [](Options& o) {
         o.rechunker.threadCount = 0;
         o.rechunker.maximumThreads = 0;
       }},
      {"connections", [](Options& o) { o.downloader.connectionCount = 0; }},
      {"request bytes", [](Options& o) { o.chunkDownloader.maxRequestBytes = 0; }},
      {"outstanding bytes", [](Options& o) { o.chunkDownloader.maxOutstandingBytes = 0; }},
      {"ranges", [](Options& o) { o.chunkDownloader.maxRanges = 0; }},
      {"bundle size", [](Options& o) { o.seeder.bundleSize = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options = RunOptions();
    c.change(options);
    EXPECT_TRUE(PatchEngine::CheckOptions(options).Failed());
    const size_t records = sink_.Records().size();
    size_t threadsSeen = 0;
    Request request = MakeRequest("http://127.0.0.1:1/releases/00000000000000AB.manifest");
    request.onProgress = [&threadsSeen](const ProgressState&) { ++threadsSeen; };
    MaybeType<Failure, PatchEngine::RunSummary> result = RunPatch(options, request);
    ASSERT_TRUE(result.Failed());
    EXPECT_EQ(result.GetFailure().GetCode(), PatchErrors::InvalidArgument);
    EXPECT_EQ(std::string(result.GetFailure().GetMessage()).rfind("Invalid setting", 0), 0u)
        << result.GetFailure().GetMessage();
    EXPECT_EQ(threadsSeen, 0u);
    EXPECT_EQ(sink_.Records().size(), records);
  }
}

// A failure at each set-up step comes back with its context, touches nothing the later
// steps would, and leaves no thread of the run behind.
TEST_F(PatchEngineTest, TeardownJoinsEveryThreadAfterAFailureAtEachStep) {
  const Release release = MakeRelease(FirstContents());
  const std::string goodUrl = "http://127.0.0.1:1/releases/" + ReleaseFileName(release);
  struct Case {
    std::string name;
    std::string manifestUrl;
    std::string seedPath;
    bool writeManifest = false;
    bool damageDatabase = false;
    std::string prefix;
    int32_t code = -1;  // -1: the cause's
    bool cancelled = false;
  };
  const std::vector<Case> cases = {
      {"release ID empty", "http://127.0.0.1:1/releases/.manifest", "", false, false,
       "Unable to determine release ID from URL", PatchErrors::InvalidArgument},
      {"release ID not hex", "http://127.0.0.1:1/releases/latest.manifest", "", false, false,
       "Unable to determine release ID from URL", PatchErrors::InvalidArgument},
      {"release ID above 64 bits", "http://127.0.0.1:1/releases/10000000000000000.manifest", "", false, false,
       "Unable to determine release ID from URL", PatchErrors::InvalidArgument},
      {"manifest", folder_.Path("missing/releases/" + ReleaseFileName(release)), "", false, false,
       "Error loading release manifest", -1},
      // In seed mode a damaged database is not replaced.
      {"database", goodUrl, folder_.Path("seed"), true, true, "Error loading patch database", -1},
      // A database that exists loads while the manifest comes; the earlier step's failure
      // is the one reported.
      {"manifest, then database", folder_.Path("missing/releases/" + ReleaseFileName(release)),
       folder_.Path("seed"), false, true, "Error loading release manifest", -1},
      // A cancelled run stops at the first step that waits.
      {"cancelled", goodUrl, "", false, false, "Error loading release manifest", PatchErrors::Cancelled, true},
      // Set-up complete; the update's downloads find no server, and no repair follows.
      {"update", goodUrl, "", true, false, "Error performing update", PatchErrors::DownloaderConnection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_.Path("state"));
    fs::create_directories(folder_.Path("state"));
    if (c.writeManifest) WriteWholeFile(folder_.Path("state/release.manifest"), release.manifestFile);
    if (c.damageDatabase) WriteWholeFile(folder_.Path("state/patch.db"), std::string(8192, 'x'));
    Request request = MakeRequest(c.manifestUrl);
    request.seedPath = c.seedPath;
    CancellationToken token;
    if (c.cancelled) token.Cancel();
    MaybeType<Failure, PatchEngine::RunSummary> result = RunPatch(RunOptions(), request, &token);
    ASSERT_TRUE(result.Failed());
    EXPECT_EQ(std::string(result.GetFailure().GetMessage()).rfind(c.prefix, 0), 0u)
        << result.GetFailure().GetMessage();
    if (c.code >= 0) {
      EXPECT_EQ(result.GetFailure().GetCode(), c.code);
    }
    EXPECT_TRUE(RunThreads().empty()) << ::testing::PrintToString(RunThreads());
    if (!c.writeManifest && !c.damageDatabase) {
      EXPECT_FALSE(fs::exists(folder_.Path("state/patch.db")));
    }
    if (c.damageDatabase) {
      EXPECT_EQ(ReadWholeFile(folder_.Path("state/patch.db")), std::string(8192, 'x')) << "left as it was";
    }
    if (!c.writeManifest) {
      EXPECT_FALSE(fs::exists(folder_.Path("state/release.manifest")));
    }
    EXPECT_FALSE(fs::exists(folder_.Path("seed")));
    EXPECT_FALSE(fs::exists(install_ + "/readme.txt"));
  }
  EXPECT_FALSE(Contains(sink_.Messages(), "Performing full repair"));
  // A failed mode reports no completion.
  EXPECT_FALSE(Contains(sink_.Messages(), "Update completed in"));
}

// A manifest to be read from disk that cannot be read (none there, a folder in its
// place) ends the run at once with a failure that names the file: the file is read once,
// whatever the downloader's retries, where a failure taken for a passing one would be
// asked for again until the bound of time without progress.
TEST_F(PatchEngineTest, AManifestFileThatCannotBeReadEndsTheRunAtOnce) {
  const Release release = MakeRelease(FirstContents());
  const std::string folder = folder_.Path("folder/releases/" + ReleaseFileName(release));
  fs::create_directories(folder);
  Options options = RunOptions();
  options.downloader.maxRetries = -1;  // never gives up, as the launcher's runs
  options.downloader.noProgressTimeout = 5;
  const std::pair<std::string, int32_t> cases[] = {
      {folder_.Path("missing/releases/" + ReleaseFileName(release)), PatchErrors::FileNotFound},
      {folder, PatchErrors::AccessDenied},
  };
  for (const auto& [path, code] : cases) {
    for (const std::string& url : {path, "file://" + path}) {
      SCOPED_TRACE(url);
      sink_.Clear();
      MaybeType<Failure, PatchEngine::RunSummary> result = RunPatch(options, MakeRequest(url));
      ASSERT_TRUE(result.Failed());
      EXPECT_EQ(result.GetFailure().GetCode(), code);
      EXPECT_TRUE(std::string(result.GetFailure().GetMessage())
                      .starts_with("Error loading release manifest: Error reading the local file " + path + ": "))
          << result.GetFailure().GetMessage();
      EXPECT_EQ(sink_.CountEvents("downloader.file_download_failed"), 1u) << "read once";
      EXPECT_TRUE(RunThreads().empty());
      EXPECT_FALSE(fs::exists(folder_.Path("state/patch.db")));
    }
  }
}

// With the manifest already on disk no server is needed: skipUpdate loads it and leaves
// the install alone; a run that only reads makes no database either.
TEST_F(PatchEngineTest, SkipUpdateStopsAfterSetUp) {
  const Release release = MakeRelease(FirstContents());
  WriteWholeFile(folder_.Path("state/release.manifest"), release.manifestFile);
  WriteWholeFile(install_ + "/stray.txt", "left alone");
  Request request = MakeRequest("http://127.0.0.1:1/releases/" + ReleaseFileName(release));
  request.skipUpdate = true;
  MaybeType<Failure, PatchEngine::RunSummary> result = RunPatch(RunOptions(), request);
  ASSERT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
  EXPECT_FALSE(fs::exists(folder_.Path("state/patch.db")));
  EXPECT_EQ(ReadWholeFile(install_ + "/stray.txt"), "left alone");
  EXPECT_EQ(std::distance(fs::directory_iterator(install_), fs::directory_iterator()), 1);
  EXPECT_FALSE(Contains(sink_.Messages(), "Update completed in"));
  EXPECT_TRUE(RunThreads().empty());
}

TEST_F(PatchEngineTest, InstallsUpdatesAndRepairsFromNginx) {
  const auto [first, second, release1, release2] = ServeTwoReleases();
  const Options options = RunOptions();

  // Install from empty. The query of a signed link is not part of what the progress
  // follows, yet the manifest download is followed.
  MaybeType<Failure, PatchEngine::RunSummary> installed = RunPatch(options, MakeRequest(ManifestUrl(release1) + "?token=secret"));
  ASSERT_TRUE(installed.Succeeded()) << installed.GetFailure().GetMessage();
  ExpectInstalled(first, release1);
  // The run's summary: every file written, every byte of them, the manifest and every
  // chunk fetched (with the framing of multi-range answers), the phases in order.
  uint64_t firstBytes = 0;
  uint64_t firstCompressed = 0;
  for (const auto& [path, bytes] : first) firstBytes += bytes.size();
  for (const auto& [id, chunk] : release1.chunks) firstCompressed += chunk.compressedSize;
  {
    const PatchEngine::RunSummary& summary = installed.GetValue();
    EXPECT_EQ(summary.filesWritten, first.size());
    EXPECT_EQ(summary.filesDeleted, 0u);
    EXPECT_EQ(summary.filesKept, 0u);
    EXPECT_EQ(summary.installFiles, first.size());
    EXPECT_EQ(summary.installBytes, firstBytes);
    EXPECT_EQ(summary.bytesChanged, firstBytes);
    EXPECT_GE(summary.bytesFetched, firstCompressed + release1.manifestFile.size());
    EXPECT_LE(summary.bytesFetched, (firstCompressed + release1.manifestFile.size()) * 11 / 10);
    EXPECT_EQ(summary.findings.Total(), 0u);
    EXPECT_FALSE(summary.repaired);
    EXPECT_FALSE(summary.verified);
    std::vector<std::string> phases;
    for (const auto& [name, seconds] : summary.phases) phases.push_back(name);
    EXPECT_EQ(phases,
              (std::vector<std::string>{"set-up", "verification", "planning", "update", "flush", "teardown"}));
    EXPECT_GE(summary.seconds, summary.PhaseSeconds("update"));
  }
  bool manifestFollowed = false;
  for (const ProgressState& state : Progress()) {
    if (state.kind == ProgressKind::FileDownload && state.fileTotalBytes == release1.manifestFile.size()) {
      manifestFollowed = true;
    }
  }
  EXPECT_TRUE(manifestFollowed);
  EXPECT_TRUE(Contains(sink_.Messages(), "Update completed in "));

  // A second run finds nothing to do.
  Request verifying = MakeRequest(ManifestUrl(release1));
  verifying.verifyAfter = true;
  MaybeType<Failure, PatchEngine::RunSummary> again = RunPatch(options, verifying);
  ASSERT_TRUE(again.Succeeded()) << again.GetFailure().GetMessage();
  EXPECT_TRUE(Contains(sink_.Messages(), "Product install at " + install_ + " is up-to-date"));
  EXPECT_EQ(again->filesWritten, 0u);
  EXPECT_EQ(again->filesKept, first.size());
  EXPECT_EQ(again->bytesFetched, 0u) << "the manifest is on disk";
  EXPECT_TRUE(again->verified);
  EXPECT_EQ(again->finalFindings.Total(), 0u);

  // The update downloads only the chunks the first release lacks.
  const uint64_t changedCompressed = ChangedBetween(release1, release2).compressed;
  progress_.clear();
  MaybeType<Failure, PatchEngine::RunSummary> updated = RunPatch(options, MakeRequest(ManifestUrl(release2)));
  ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
  ExpectInstalled(second, release2);
  // Two files rewritten and one added; one deleted; the rest kept.
  EXPECT_EQ(updated->filesWritten, 3u);
  EXPECT_EQ(updated->filesDeleted, 1u);
  EXPECT_EQ(updated->filesKept, second.size() - 3);
  EXPECT_EQ(updated->bytesChanged, 3 * kChunkSize);
  EXPECT_GE(updated->bytesFetched, changedCompressed + release2.manifestFile.size());
  EXPECT_LE(updated->bytesFetched, (changedCompressed + release2.manifestFile.size()) * 11 / 10);
  const std::vector<ProgressState> states = Progress();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().kind, ProgressKind::Update);
  EXPECT_EQ(states.back().downloadTotalBytes, changedCompressed);
  EXPECT_NEAR(states.back().percent, 100.0, 0.01);

  // Damage: a file corrupted with its size and time kept (verification cannot see it), one
  // truncated, one deleted.
  const std::string corrupted = install_ + "/data/file3.bin";
  const auto Corrupt = [&] {
    const fs::file_time_type time = fs::last_write_time(corrupted);
    std::string bytes = ReadWholeFile(corrupted);
    bytes[kChunkSize + 5] ^= 0x5A;
    WriteWholeFile(corrupted, bytes);
    fs::last_write_time(corrupted, time);
  };
  Corrupt();
  fs::resize_file(install_ + "/data/file4.bin", kChunkSize / 2);
  fs::remove(install_ + "/data/file6.bin");

  // repair with skipUpdate rebuilds the database from the disk and writes nothing.
  Request repairOnly = MakeRequest(ManifestUrl(release2));
  repairOnly.repair = true;
  repairOnly.skipUpdate = true;
  MaybeType<Failure, PatchEngine::RunSummary> rebuilt = RunPatch(options, repairOnly);
  ASSERT_TRUE(rebuilt.Succeeded()) << rebuilt.GetFailure().GetMessage();
  EXPECT_FALSE(fs::exists(install_ + "/data/file6.bin"));
  EXPECT_FALSE(ReadWholeFile(corrupted) == second.at("data/file3.bin"));
  EXPECT_TRUE(Contains(sink_.Messages(), "Repair completed in "));

  // Now that the database says what is on disk, a plain update mends every file.
  Request mending = MakeRequest(ManifestUrl(release2));
  mending.verifyAfter = true;
  MaybeType<Failure, PatchEngine::RunSummary> mended = RunPatch(options, mending);
  ASSERT_TRUE(mended.Succeeded()) << mended.GetFailure().GetMessage();
  ExpectInstalled(second, release2);
  EXPECT_EQ(mended->filesWritten, 3u) << "the corrupted, the truncated and the deleted file";
  EXPECT_TRUE(mended->verified);
  EXPECT_EQ(mended->finalFindings.Total(), 0u);

  // A plain update trusts the database and misses a silent corruption; repair finds it.
  Corrupt();
  ASSERT_TRUE(RunPatch(options, MakeRequest(ManifestUrl(release2))).Succeeded());
  EXPECT_FALSE(ReadWholeFile(corrupted) == second.at("data/file3.bin"));
  Request repair = MakeRequest(ManifestUrl(release2));
  repair.repair = true;
  MaybeType<Failure, PatchEngine::RunSummary> repaired = RunPatch(options, repair);
  ASSERT_TRUE(repaired.Succeeded()) << repaired.GetFailure().GetMessage();
  ExpectInstalled(second, release2);
  EXPECT_TRUE(repaired->repaired);
  EXPECT_EQ(repaired->filesWritten, 1u) << "the corrupted file";
  EXPECT_EQ(repaired->phases.front().first, "set-up");
  EXPECT_GT(repaired->PhaseSeconds("repair"), 0.0);
  EXPECT_TRUE(RunThreads().empty());

  // What a final verification finds is in the summary, one line a finding.
  fs::remove(install_ + "/data/file1.bin");
  Request check = MakeRequest(ManifestUrl(release2));
  check.skipUpdate = true;
  check.verifyAfter = true;
  MaybeType<Failure, PatchEngine::RunSummary> checked = RunPatch(options, check);
  ASSERT_TRUE(checked.Succeeded()) << checked.GetFailure().GetMessage();
  EXPECT_EQ(checked->finalFindings.missingFiles, 1u);
  EXPECT_EQ(checked->finalFindingLines, std::vector<std::string>{"missing: data/file1.bin"});
}

// A folder that holds a file of the release (at any depth) is the release's, whether that
// file is on disk or not: a verification names the file, never its folder, and counts one
// difference a line; a run into a folder it does not take for the install's own leaves
// what the release does not list there, not the folder it writes the release's file into.
// A folder that holds none of the release's files is named, and left, as before.
TEST_F(PatchEngineTest, AFolderOfTheReleaseIsNeverNamedAsNotInItThoughItsFilesAreNot) {
  const Contents contents = {{"a.txt", "a\n"}, {"docs/b.txt", "b\n"}, {"maps/deep/c.txt", "c\n"}};
  const Release release = MakeRelease(contents);
  const std::string url = PublishInFolder(release);
  const std::string state = folder_.Path("state");
  const auto Put = [](const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    WriteWholeFile(path, bytes);
  };
  // Whether the install's folder `folder` holds none of the release's files (the case's
  // premise, asked of the disk).
  const auto HoldsNoneOfTheRelease = [&](const std::string& folder) {
    for (const auto& [path, bytes] : contents) {
      if (path.starts_with(folder + "/") && fs::exists(install_ + "/" + path)) return false;
    }
    return fs::is_directory(install_ + "/" + folder);
  };

  struct VerifyCase {
    const char* name;
    std::function<void()> change;
    const char* emptiedFolder;  // a folder of the release the change leaves without its files
    std::vector<std::string> lines;
  };
  const VerifyCase verifyCases[] = {
      {"folder emptied", [&] { fs::remove(install_ + "/docs/b.txt"); }, "docs", {"missing: docs/b.txt"}},
      {"nested folder emptied", [&] { fs::remove(install_ + "/maps/deep/c.txt"); }, "maps/deep",
       {"missing: maps/deep/c.txt"}},
      {"folder holding only extra files",
       [&] {
         fs::remove(install_ + "/docs/b.txt");
         Put(install_ + "/docs/mine.txt", "mine\n");
       },
       "docs", {"missing: docs/b.txt", "not in the release: docs/mine.txt"}},
      {"folder of no file of the release", [&] { Put(install_ + "/extra/x.txt", "x\n"); }, nullptr,
       {"not in the release: extra/x.txt", "folder not in the release: extra"}},
  };
  for (const VerifyCase& test : verifyCases) {
    SCOPED_TRACE(test.name);
    fs::remove_all(install_);
    fs::create_directories(install_);
    fs::remove(state + "/patch.db");
    fs::remove(state + "/release.manifest");
    ASSERT_TRUE(RunPatch(RunOptions(), RequestIn(url, install_, state)).Succeeded());
    test.change();
    if (test.emptiedFolder != nullptr) {
      ASSERT_TRUE(HoldsNoneOfTheRelease(test.emptiedFolder));
    }
    Request check = RequestIn(url, install_, state);
    check.skipUpdate = true;
    check.verifyAfter = true;
    MaybeType<Failure, PatchEngine::RunSummary> checked = RunPatch(RunOptions(), check);
    ASSERT_TRUE(checked.Succeeded()) << checked.GetFailure().GetMessage();
    std::vector<std::string> lines = checked->finalFindingLines;
    std::vector<std::string> expected = test.lines;
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(checked->finalFindings.Total(), checked->finalFindingLines.size());
  }

  // Runs into a folder that held files before the install, so not the install's own.
  struct RunCase {
    const char* name;
    std::vector<std::string> held;  // what the folder held before the run
    std::vector<std::string> left;  // what the run leaves and names, folders with "/"
  };
  const RunCase runCases[] = {
      {"folder holding only extra files", {"docs/mine.txt"}, {"docs/mine.txt"}},
      {"nested folder holding only extra files", {"maps/deep/mine.txt"}, {"maps/deep/mine.txt"}},
      {"folder of no file of the release", {"extra/x.txt"}, {"extra/x.txt", "extra/"}},
  };
  for (const RunCase& test : runCases) {
    SCOPED_TRACE(test.name);
    fs::remove_all(install_);
    fs::create_directories(install_);
    fs::remove(state + "/patch.db");
    fs::remove(state + "/release.manifest");
    for (const std::string& path : test.held) Put(install_ + "/" + path, "mine\n");
    MaybeType<Failure, PatchEngine::RunSummary> ran = RunPatch(RunOptions(), RequestIn(url, install_, state));
    ASSERT_TRUE(ran.Succeeded()) << ran.GetFailure().GetMessage();
    for (const auto& [path, bytes] : contents) EXPECT_EQ(ReadWholeFile(install_ + "/" + path), bytes) << path;
    for (const std::string& path : test.held) EXPECT_TRUE(fs::exists(install_ + "/" + path)) << path;
    std::vector<std::string> named = ran->left.named;
    std::sort(named.begin(), named.end());
    std::vector<std::string> left = test.left;
    std::sort(left.begin(), left.end());
    EXPECT_EQ(named, left);
    EXPECT_EQ(ran->left.files + ran->left.folders, test.left.size());
  }
}

// The release's files go into whatever folder is at the install path, but a run removes
// what the release does not list (the files an update drops, those a repair finds) only
// from the folder the install's database records as its own: one the run made or found
// empty, or one the user asked it to take. Neither the files a folder holds nor the rows
// of the database claim it: a copy of the install put in its place, a folder that held
// files before the first install, one renamed in, and any folder after the database was
// lost or made before folders were recorded keep everything but the release's files, and
// the run names what it left. A claimed folder is recorded: a later plain run removes
// what the release does not list there.
TEST_F(PatchEngineTest, OnlyTheFolderTheDatabaseRecordsLosesWhatTheReleaseDoesNotList) {
  const auto [first, second, release1, release2] = ServeTwoReleases();
  const std::string database = folder_.Path("state/patch.db");
  const std::string moved = install_ + ".moved";
  const auto SwapFolder = [&] {
    fs::rename(install_, moved);
    fs::create_directories(install_);
  };
  // A copy of the folder, times and all, put in its place.
  const auto PutCopyInPlace = [&] {
    const std::string copy = install_ + ".copy";
    fs::copy(install_, copy, fs::copy_options::recursive);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(install_)) {
      fs::last_write_time(copy + "/" + fs::relative(entry.path(), install_).string(), entry.last_write_time());
    }
    fs::remove_all(install_);
    fs::rename(copy, install_);
  };
  // What a database made before folders were recorded looks like.
  const auto ForgetFolder = [&] {
    sqlite3* connection = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &connection), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(connection, "drop table install_folder", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(connection);
  };
  const auto LoseDatabase = [&] { fs::remove(database); };
  // What a database's record looks like once a program that kept the folder's number
  // alone made it, or rewrote it.
  const auto NumberAlone = [&] {
    sqlite3* connection = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &connection), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(connection, "drop table folder_origins", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(connection);
  };
  // A member of a group that may write the install's folders removes the install folder;
  // this account later makes folders of its own beside it, until the file system gives
  // one the removed folder's number, and the member renames that one to the install's
  // name. Where another program takes the number first, the install is made afresh and
  // tried again, a few times; numberCameBack says whether it worked.
  bool numberCameBack = false;
  const std::string firstUrl = ManifestUrl(release1);
  // The install's folders as every account's to write, as a shared folder's are.
  const auto ShareFolders = [&] {
    ASSERT_EQ(::chmod(install_.c_str(), 0777), 0);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(install_)) {
      if (entry.is_directory()) {
        ASSERT_EQ(::chmod(entry.path().c_str(), 0777), 0);
      }
    }
  };
  const auto FolderMadeAtItsNumber = [&] {
    numberCameBack = false;
    ASSERT_TRUE(OpenToEveryAccount(folder_.Path()));
    ASSERT_EQ(::chmod(folder_.Path().c_str(), 0777), 0);  // a shared folder, without a sticky bit
    for (int round = 0; round < 5 && !numberCameBack; ++round) {
      if (round > 0) {
        fs::remove_all(install_);
        fs::remove(database);
        fs::create_directories(install_);
        ShareFolders();
        ASSERT_TRUE(RunPatch(RunOptions(), MakeRequest(firstUrl)).Succeeded());
      }
      struct stat removed {};
      ASSERT_EQ(::stat(install_.c_str(), &removed), 0);
      ShareFolders();
      ASSERT_EQ(RunAsStranger([&] {
                  std::error_code error;
                  fs::remove_all(install_, error);
                  return error ? 1 : 0;
                }),
                0);
      std::vector<std::string> others;
      std::string mine;
      for (int attempt = 0; attempt < 500 && mine.empty(); ++attempt) {
        const std::string made = install_ + ".mine" + std::to_string(attempt);
        ASSERT_TRUE(fs::create_directory(made));
        struct stat status {};
        ASSERT_EQ(::stat(made.c_str(), &status), 0);
        (status.st_dev == removed.st_dev && status.st_ino == removed.st_ino ? mine : others.emplace_back()) = made;
      }
      for (const std::string& other : others) fs::remove(other);
      if (mine.empty()) continue;
      numberCameBack = true;
      ASSERT_EQ(::chmod(mine.c_str(), 0777), 0);
      ASSERT_EQ(RunAsStranger([&] { return ::rename(mine.c_str(), install_.c_str()) == 0 ? 0 : 1; }), 0);
    }
  };
  // Ahead of the install of the first release, the install path holds nothing, an empty
  // folder or a folder with a file.
  enum Before { kNothing, kEmpty, kFile };
  using Outcome = PatchEngine::InstallFolderClaim::Outcome;
  const std::string notDescribed =
      "The folder " + install_ + " is not the install folder this install's database describes";
  // Which part of the identity differs, as the file system tells them: a folder made at a
  // removed one's number differs by its birth time where the system gives one.
  const std::string inodeDiffers = " (its inode number differs from the record's)";
  const std::string originDiffers =
      std::string(" (its ") + (AskFileSystem(folder_.Path()).birthTime ? "birth time" : "generation") +
      " differs from the record's)";
  const std::string noRecord = "records no install folder, so the folder " + install_;
  const std::string writable = "could have been written by another account than this one";
  // The database left writable by a group that other accounts hold: a number that no group
  // of the machine has, which root may give, else the group users (root's own group, or
  // this account's private one, holds nobody else).
  const auto GroupMayWrite = [&] {
    if (::chown(database.c_str(), static_cast<uid_t>(-1), kStrangerId) != 0) {
      if (const std::optional<gid_t> users = SharedGroup()) (void)::chown(database.c_str(), static_cast<uid_t>(-1), *users);
    }
    fs::permissions(database, fs::perms::group_write, fs::perm_options::add);
  };
  const struct {
    const char* name;
    Before before;
    std::function<void()> after;  // after it, before the files are planted
    bool asked;                   // the run asks to take the folder (the patch command's --repair)
    Outcome outcome;
    std::string said = {};        // where the folder is not the install's own: why
    bool sharedWithAnotherAccount = false;
    bool withoutOrigins = false;  // identities are read as where nothing tells a folder from a later one
  } cases[] = {
      {"a folder the run made", kNothing, [] {}, false, Outcome::kClaimed},
      {"an empty folder", kEmpty, [] {}, false, Outcome::kClaimed},
      {"a folder that held files", kFile, [] {}, false, Outcome::kNoRecord, noRecord},
      {"a folder renamed in", kEmpty, SwapFolder, false, Outcome::kAnotherFolder, notDescribed + inodeDiffers},
      {"a copy of its folder in its place", kEmpty, PutCopyInPlace, false, Outcome::kAnotherFolder,
       notDescribed + inodeDiffers},
      {"an older database and its folder", kEmpty, ForgetFolder, false, Outcome::kNoRecord, noRecord},
      {"a record of the folder's number alone, as earlier versions kept", kEmpty, NumberAlone, false,
       Outcome::kNoRecord, noRecord},
      {"a lost database", kEmpty, LoseDatabase, false, Outcome::kNoRecord, noRecord},
      {"a lost database, the folder taken as asked", kEmpty, LoseDatabase, true, Outcome::kClaimed},
      {"a folder that held files, taken as asked", kFile, [] {}, true, Outcome::kClaimed},
      {"a database its group may write", kEmpty, GroupMayWrite, false, Outcome::kWritableByOthers, writable},
      {"a database its group may write, though asked", kEmpty, GroupMayWrite, true,
       Outcome::kWritableByOthers, writable + ", so the folder " + install_ + " is not taken for this install's "
       "own, though asked to"},
      // Last: they share the install's folders with another account.
      {"a folder of this account's made at the removed folder's number", kEmpty, FolderMadeAtItsNumber, false,
       Outcome::kAnotherFolder, notDescribed + originDiffers, true},
      {"the same where nothing tells a folder from a later one at its number", kEmpty, FolderMadeAtItsNumber, false,
       Outcome::kCannotTell,
       "Neither the file system nor the record in " + database + " tells the folder " + install_ +
           " from one made later at the number of a removed folder, so the record does not prove it this install's "
           "own: the release's files are added and replaced there, and nothing else is removed",
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // As on an overlay, for the whole case.
    struct Origins {
      explicit Origins(bool read) { Platform::UseFileOriginsForTesting(read); }
      ~Origins() { Platform::UseFileOriginsForTesting(true); }
    } origins(!c.withoutOrigins);
    const bool own = c.outcome == Outcome::kClaimed;
    fs::remove_all(install_);
    fs::remove_all(moved);
    if (c.before != kNothing) fs::create_directories(install_);
    if (c.sharedWithAnotherAccount) ShareFolders();
    if (c.before == kFile) WriteWholeFile(install_ + "/early.txt", "before the install");
    fs::remove(database);
    fs::remove(folder_.Path("state/release.manifest"));
    ASSERT_TRUE(RunPatch(RunOptions(), MakeRequest(ManifestUrl(release1))).Succeeded());
    if (c.sharedWithAnotherAccount && !CanActAsOtherAccounts()) GTEST_SKIP() << "only root can act as another account";
    c.after();
    if (c.sharedWithAnotherAccount) {
      if (!numberCameBack) GTEST_SKIP() << "the file system gave no folder the removed folder's number";
      // Asked of the file system itself: where it tells no folder from a later one, only
      // the case that stands for such a file system applies.
      if (!c.withoutOrigins && !AskFileSystem(install_).Tell()) continue;
    }
    const bool hadFileNine = fs::exists(install_ + "/data/file9.bin");
    fs::create_directories(install_ + "/saves");
    WriteWholeFile(install_ + "/saves/a.sav", "a save");
    // In another product's folder, a file of a release file's name is the release's to
    // replace.
    if (!own) {
      fs::create_directories(install_ + "/data");
      WriteWholeFile(install_ + "/data/file3.bin", "another product's file");
    }
    if (c.sharedWithAnotherAccount) ShareFolders();
    sink_.Clear();

    // The update drops data/file9.bin, and its repair finds the planted files.
    Request update = MakeRequest(ManifestUrl(release2));
    update.repair = true;
    update.claimInstallFolder = c.asked;
    MaybeType<Failure, PatchEngine::RunSummary> updated = RunPatch(RunOptions(), update);
    ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
    EXPECT_EQ(updated->folderClaim, c.outcome);
    if (own) {
      ExpectInstalled(second, release2);
      EXPECT_FALSE(updated->left.Any());
      // Recorded: a plain run removes a stray file there.
      WriteWholeFile(install_ + "/stray.txt", "not the release's");
      MaybeType<Failure, PatchEngine::RunSummary> plain = RunPatch(RunOptions(), MakeRequest(ManifestUrl(release2)));
      ASSERT_TRUE(plain.Succeeded()) << plain.GetFailure().GetMessage();
      EXPECT_EQ(plain->folderClaim, Outcome::kClaimed);
      ExpectInstalled(second, release2);
      continue;
    }
    for (const auto& [path, bytes] : second) EXPECT_TRUE(ReadWholeFile(install_ + "/" + path) == bytes) << path;
    EXPECT_EQ(ReadWholeFile(install_ + "/saves/a.sav"), "a save");
    if (c.before == kFile) {
      EXPECT_EQ(ReadWholeFile(install_ + "/early.txt"), "before the install");
    }
    if (hadFileNine) {
      EXPECT_TRUE(ReadWholeFile(install_ + "/data/file9.bin") == first.at("data/file9.bin"));
    }
    EXPECT_EQ(updated->filesDeleted, 0u);
    EXPECT_TRUE(Contains(sink_.Messages(), c.said)) << c.said;
    // What was left, named.
    const PatchEngine::InstallFolderClaim::Left& left = updated->left;
    EXPECT_EQ(left.files, 1u + (c.before == kFile) + hadFileNine);
    EXPECT_EQ(left.folders, 1u);
    EXPECT_NE(std::find(left.named.begin(), left.named.end(), "saves/a.sav"), left.named.end());
    EXPECT_NE(std::find(left.named.begin(), left.named.end(), "saves/"), left.named.end());
    // The folder renamed away, the install's own, is as the first release left it.
    if (fs::exists(moved)) {
      for (const auto& [path, bytes] : first) EXPECT_TRUE(ReadWholeFile(moved + "/" + path) == bytes) << path;
    }

    // Nor does a later run take the folder for the install's, though its rows now
    // describe the files there truly.
    Request again = MakeRequest(ManifestUrl(release2));
    again.repair = true;
    MaybeType<Failure, PatchEngine::RunSummary> repeated = RunPatch(RunOptions(), again);
    ASSERT_TRUE(repeated.Succeeded()) << repeated.GetFailure().GetMessage();
    EXPECT_EQ(repeated->folderClaim, c.outcome);
    EXPECT_EQ(ReadWholeFile(install_ + "/saves/a.sav"), "a save");
  }
}

// A shared install: its folders belong to a group whose members may write them. A member
// moves a folder of the group's into it that holds the account's private folder (mode
// 0700, two files), which the member could not have removed. An update and a repair
// remove what the release does not list where the member could have removed it, and leave
// the private folder, with the folders that hold it, where it stands: the run succeeds,
// the release's files are whole, and what was left is named, with why.
TEST_F(PatchEngineTest, WhatOthersWhoMayWriteTheInstallCouldNotRemoveStays) {
  if (!CanActAsOtherAccounts()) GTEST_SKIP() << "planting as another account needs root";
  const auto [first, second, release1, release2] = ServeTwoReleases();
  constexpr gid_t kGroup = kStrangerId;
  const auto share = [&](const std::string& folder) {
    const auto give = [&](const fs::path& path, bool isFolder) {
      ASSERT_EQ(::chown(path.c_str(), ::geteuid(), kGroup), 0) << path;
      ASSERT_EQ(::chmod(path.c_str(), isFolder ? 02775 : 0664), 0) << path;
    };
    give(folder, true);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
      give(entry.path(), entry.is_directory());
    }
  };
  const std::string lobby = folder_.Path("lobby");
  const std::string planted = install_ + "/shared";
  for (const bool repair : {false, true}) {
    SCOPED_TRACE(repair ? "a repair" : "an update");
    InstallAfresh(release1);
    share(install_);
    fs::create_directories(lobby + "/shared/private/saves");
    WriteWholeFile(lobby + "/shared/x.txt", "the group's");
    share(lobby);
    WriteWholeFile(lobby + "/shared/private/notes.txt", "mine");
    WriteWholeFile(lobby + "/shared/private/saves/slot1.sav", "my save");
    for (const char* folder : {"/shared/private", "/shared/private/saves"}) {
      ASSERT_EQ(::chmod((lobby + folder).c_str(), 0700), 0);
    }
    ASSERT_TRUE(OpenToEveryAccount(folder_.Path()));
    ASSERT_EQ(RunAsAccount(kStrangerId, kGroup,
                           [&] { return ::rename((lobby + "/shared").c_str(), planted.c_str()) == 0 ? 0 : 1; }),
              0);
    sink_.Clear();

    Request update = MakeRequest(ManifestUrl(release2));
    update.repair = repair;
    MaybeType<Failure, PatchEngine::RunSummary> updated = RunPatch(RunOptions(), update);
    ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
    EXPECT_EQ(updated->folderClaim, PatchEngine::InstallFolderClaim::Outcome::kClaimed);
    for (const auto& [path, bytes] : second) EXPECT_TRUE(ReadWholeFile(install_ + "/" + path) == bytes) << path;
    EXPECT_FALSE(fs::exists(install_ + "/data/file9.bin"));
    EXPECT_EQ(ReadWholeFile(planted + "/private/notes.txt"), "mine");
    EXPECT_EQ(ReadWholeFile(planted + "/private/saves/slot1.sav"), "my save");
    const PatchEngine::InstallFolderClaim::Left& left = updated->left;
    EXPECT_FALSE(fs::exists(planted + "/x.txt"));
    EXPECT_EQ(left.files, 2u);
    EXPECT_EQ(left.folders, 3u);
    for (const char* named : {"shared/private/notes.txt", "shared/private/", "shared/"}) {
      EXPECT_NE(std::find(left.named.begin(), left.named.end(), named), left.named.end()) << named;
    }
    EXPECT_TRUE(Contains(sink_.Messages(), "Left 2 files and 3 folders that the release does not list in " +
                                               install_ + " ("));
    EXPECT_TRUE(Contains(sink_.Messages(), "other accounts may write the folders that hold them, and they could "
                                           "not have removed them themselves"));
  }
}

// A member of the group keeps a folder of its own ("junk", files it may remove) beside the
// account's "saves" (mode 0755, files of the same names) in an install the group may write,
// and exchanges the two names (renameat2 RENAME_EXCHANGE, which needs only the right to
// write the install) once the run has listed the install and before it removes what the
// release does not list: once, or once and then again and again in a loop. An update and
// a repair remove the member's files where they judged the member's folder and never reach
// the account's: every one of its files stays, and the run says what it left. The member's
// folder also holds a folder of its own that the group may not write, so that the run
// never empties it and takes it away: both names stand for every exchange, however few the
// exchanges the loop makes while the run removes.
TEST_F(PatchEngineTest, NamesExchangedDuringARunNeverLeadARemovalIntoTheAccountsFolder) {
  if (!CanActAsOtherAccounts()) GTEST_SKIP() << "acting as a member of the group needs root";
  const auto [first, second, release1, release2] = ServeTwoReleases();
  constexpr gid_t kGroup = kStrangerId;
  constexpr int kFiles = 400;
  const std::string junk = install_ + "/junk";
  const std::string saves = install_ + "/saves";
  const auto Named = [](int i) {
    char name[16];
    std::snprintf(name, sizeof name, "/f%03d", i);
    return std::string(name);
  };
  for (const bool repair : {false, true}) {
    for (const bool loop : {false, true}) {
      SCOPED_TRACE(std::string(repair ? "a repair" : "an update") + (loop ? ", exchanged in a loop" : ", once"));
      InstallAfresh(release1);
      // The install's folders are the group's: the member may write what the run writes.
      ASSERT_EQ(::chown(install_.c_str(), ::geteuid(), kGroup), 0);
      ASSERT_EQ(::chmod(install_.c_str(), 02775), 0);
      for (const fs::directory_entry& entry : fs::recursive_directory_iterator(install_)) {
        if (!entry.is_directory()) continue;
        ASSERT_EQ(::chown(entry.path().c_str(), ::geteuid(), kGroup), 0);
        ASSERT_EQ(::chmod(entry.path().c_str(), 02775), 0);
      }
      fs::create_directories(saves);
      fs::create_directories(junk);
      for (int i = 0; i < kFiles; ++i) {
        WriteWholeFile(saves + Named(i), "mine " + std::to_string(i));
        WriteWholeFile(junk + Named(i), "junk");
        ASSERT_EQ(::chown((junk + Named(i)).c_str(), kStrangerId, kGroup), 0);
      }
      fs::create_directories(junk + "/own");
      WriteWholeFile(junk + "/own/kept", "the member's");
      for (const std::string& own : {junk + "/own", junk + "/own/kept"}) {
        ASSERT_EQ(::chown(own.c_str(), kStrangerId, kStrangerId), 0);
      }
      ASSERT_EQ(::chmod((junk + "/own").c_str(), 0755), 0);
      ASSERT_EQ(::chmod(saves.c_str(), 0755), 0);
      ASSERT_EQ(::chown(junk.c_str(), kStrangerId, kGroup), 0);
      ASSERT_EQ(::chmod(junk.c_str(), 02775), 0);
      struct stat accounts;
      ASSERT_EQ(::stat(saves.c_str(), &accounts), 0);
      ASSERT_TRUE(OpenToEveryAccount(folder_.Path()));
      sink_.Clear();

      NameExchange member(kStrangerId, kGroup, junk, saves, loop);
      FaultInjectingPatchFileSystem hooked(fileSystem_);
      std::atomic<bool> listed{false};
      std::atomic<bool> exchanged{false};
      hooked.BeforeCall(FaultInjectingPatchFileSystem::Operation::ListDirectory, [&] { listed = true; });
      // The first removal after the listing: the exchange comes before anything is removed.
      hooked.BeforeCall(FaultInjectingPatchFileSystem::Operation::Delete, [&] {
        if (listed && !exchanged.exchange(true)) (void)member.Exchange();
      });
      Request update = MakeRequest(ManifestUrl(release2));
      update.repair = repair;
      MaybeType<Failure, PatchEngine::RunSummary> updated =
          PatchEngine::Start(RunOptions(), sink_.MakeLogger(0), &hooked, {}, update, nullptr);
      EXPECT_EQ(member.Stop(), 0);

      // First the account's folder, wherever the exchanges left it, whatever the run did.
      std::string mine;
      for (const std::string& folder : {junk, saves}) {
        struct stat found;
        if (::stat(folder.c_str(), &found) == 0 && found.st_ino == accounts.st_ino) mine = folder;
      }
      ASSERT_FALSE(mine.empty()) << "the account's folder is gone";
      int kept = 0;
      for (int i = 0; i < kFiles; ++i) kept += fs::exists(mine + Named(i)) && ReadWholeFile(mine + Named(i)) == "mine " + std::to_string(i);
      EXPECT_EQ(kept, kFiles);

      // Then the run's end.
      ASSERT_EQ(member.Exchanged(), 1) << "the member's exchange was not made while the run removed";
      ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
      for (const auto& [path, bytes] : second) EXPECT_TRUE(ReadWholeFile(install_ + "/" + path) == bytes) << path;
      EXPECT_TRUE(updated->left.Any());
      EXPECT_TRUE(Contains(sink_.Messages(), "that the release does not list in " + install_));
    }
  }
}

// The account shares a folder of its own in an install the group may write with one friend
// (setfacl -m u:friend:rwx on a folder 0755: the mode shows the group rwx, which is the
// mask, while the group's own entry gives it r-x). The group's members could not have
// removed its files, so an update and a repair leave them, and say so.
TEST_F(PatchEngineTest, AFolderSharedWithOneAccountKeepsItsFilesFromTheGroup) {
  if (!CanActAsOtherAccounts()) GTEST_SKIP() << "giving files to other accounts needs root";
  const auto [first, second, release1, release2] = ServeTwoReleases();
  constexpr gid_t kGroup = kStrangerId;
  const std::string shared = install_ + "/shared";
  for (const bool repair : {false, true}) {
    SCOPED_TRACE(repair ? "a repair" : "an update");
    InstallAfresh(release1);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(install_)) {
      ASSERT_EQ(::chown(entry.path().c_str(), ::geteuid(), kGroup), 0);
      ASSERT_EQ(::chmod(entry.path().c_str(), entry.is_directory() ? 02775 : 0664), 0);
    }
    ASSERT_EQ(::chown(install_.c_str(), ::geteuid(), kGroup), 0);
    ASSERT_EQ(::chmod(install_.c_str(), 02775), 0);
    fs::create_directories(shared);
    ASSERT_EQ(::chown(shared.c_str(), ::geteuid(), kGroup), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    WriteWholeFile(shared + "/notes.txt", "mine");
    if (!SetAccessList(shared, SharedWith(0755, kSecondStrangerId, 7))) {
      GTEST_SKIP() << "the file system here keeps no access lists";
    }
    sink_.Clear();

    Request update = MakeRequest(ManifestUrl(release2));
    update.repair = repair;
    MaybeType<Failure, PatchEngine::RunSummary> updated = RunPatch(RunOptions(), update);
    ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
    for (const auto& [path, bytes] : second) EXPECT_TRUE(ReadWholeFile(install_ + "/" + path) == bytes) << path;
    EXPECT_FALSE(fs::exists(install_ + "/data/file9.bin"));
    EXPECT_EQ(ReadWholeFile(shared + "/notes.txt"), "mine");
    const PatchEngine::InstallFolderClaim::Left& left = updated->left;
    EXPECT_EQ(left.files, 1u) << ::testing::PrintToString(left.named);
    EXPECT_NE(std::find(left.named.begin(), left.named.end(), "shared/notes.txt"), left.named.end());
  }
}

// A shared install is every member's: root installs it into a folder its group may write
// (setgid, with a default access list where the file system keeps one), members update it
// in turn, whoever wrote last, and root's later run still removes what its release does
// not list. A file root left that the group may not write in place (0644) is replaced by
// the member's run where any member could have replaced it. Each run takes the install
// folder for the install's own and leaves no mark, and none is moved aside. An account
// outside the group is stopped before it changes anything, with a line that names the
// group, and so is a member where the database is root's alone to write.
TEST_F(PatchEngineTest, ASharedInstallIsEveryMembersToUpdateAndRootStillRemovesWhatItsReleaseDropped) {
  if (!CanActAsOtherAccounts()) GTEST_SKIP() << "acting as the group's members needs root";
  const std::optional<gid_t> users = SharedGroup();
  if (!users) GTEST_SKIP() << "the machine has no group users";
  const auto [first, second, release1, release2] = ServeTwoReleases();
  ASSERT_TRUE(OpenToEveryAccount(folder_.Path()));
  const std::string shared = folder_.Path("shared");
  bool withAccessList = false;
  ASSERT_TRUE(MakeSharedFolder(shared, *users, withAccessList));
  // Without an access list, the members' umask leaves what they make to the group.
  const Testing::ScopedUmask umask(withAccessList ? 022 : 002);
  const std::string install = shared + "/install";
  const std::string said = folder_.Path("said.txt");
  using Outcome = PatchEngine::InstallFolderClaim::Outcome;
  // The run to `release` as `account` of `group` (root in this process): 0 when it
  // succeeded and took the install folder for the install's own, 2 when it succeeded
  // without, 1 when it failed, its failure's message in said.txt.
  const auto RunAs = [&](uid_t account, gid_t group, const Release& release) {
    Request request;
    request.manifestUrl = ManifestUrl(release);
    request.installPath = install;
    request.databasePath = shared + "/patch.db";
    request.manifestPath = shared + "/release.manifest";
    const auto body = [&] {
      PosixPatchFileSystem fileSystem(install);
      auto run = PatchEngine::Start(RunOptions(), PatchLogger(), &fileSystem, {}, request, nullptr);
      std::ofstream(said) << (run.Failed() ? std::string(run.GetFailure().GetMessage()) : std::string());
      if (run.Failed()) return 1;
      return run->folderClaim == Outcome::kClaimed ? 0 : 2;
    };
    fs::remove(said);
    return account == 0 ? body() : RunAsAccount(account, group, body, 120000);
  };
  const auto ExpectFiles = [&](const Contents& contents) {
    std::set<std::string> onDisk;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(install)) {
      if (entry.is_regular_file()) onDisk.insert(fs::relative(entry.path(), install).generic_string());
    }
    std::set<std::string> expected;
    for (const auto& [path, bytes] : contents) {
      expected.insert(path);
      EXPECT_TRUE(ReadWholeFile(install + "/" + path) == bytes) << path << " differs";
    }
    EXPECT_EQ(onDisk, expected);
    EXPECT_FALSE(fs::exists(shared + "/patch.db.unsynced"));
    for (const fs::directory_entry& entry : fs::directory_iterator(shared)) {
      EXPECT_EQ(entry.path().filename().string().find(".stale-"), std::string::npos) << entry.path();
    }
  };

  ASSERT_EQ(RunAs(0, 0, release1), 0) << ReadWholeFile(said);
  ExpectFiles(first);
  ASSERT_EQ(::chmod((install + "/data/file2.bin").c_str(), 0644), 0);
  const struct {
    const char* who;
    uid_t account;
    const Release& release;
    const Contents& contents;
  } runs[] = {
      {"member A updates", kStrangerId, release2, second},
      {"member B goes back", kSecondStrangerId, release1, first},
      {"member A updates again", kStrangerId, release2, second},
      {"root goes back", 0, release1, first},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.who);
    ASSERT_EQ(RunAs(run.account, run.account == 0 ? 0 : *users, run.release), 0) << ReadWholeFile(said);
    ExpectFiles(run.contents);
  }

  // An account that may not write the database is stopped before anything changes, and
  // told why: one outside the group, and a member where root's database is root's alone
  // to write (0644), though the member may write the install's folders.
  const auto Entries = [&] {
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(shared)) {
      entries[entry.path().string()] = entry.is_regular_file() ? ReadWholeFile(entry.path().string()) : "";
    }
    return entries;
  };
  const struct {
    const char* who;
    uid_t account;
    gid_t group;
    mode_t database;
    std::string said;
  } refused[] = {
      {"outside the group", kSecondStrangerId, kSecondStrangerId, 0664,
       "Cannot write the patch database " + shared +
           "/patch.db: it is root's (group users, mode 0664), and this account is not in the group users that may "
           "write it"},
      {"a member, the database root's alone", kStrangerId, *users, 0644,
       "Cannot write the patch database " + shared + "/patch.db"},
  };
  for (const auto& run : refused) {
    SCOPED_TRACE(run.who);
    ASSERT_EQ(::chmod((shared + "/patch.db").c_str(), run.database), 0);
    const std::map<std::string, std::string> before = Entries();
    const int ended = RunAs(run.account, run.group, release2);
    EXPECT_TRUE(Entries() == before) << "the run changed the install or its records";
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(ReadWholeFile(said).rfind(run.said, 0), 0u) << ReadWholeFile(said);
  }
}

// An install folder its group may write and that is sticky: a member of the group puts a
// file of its own at the name of a file, or of a link, that the next release adds, once the
// update has looked at the install. Only that member could remove it, so the update leaves
// it where it stands and fails, naming it, rather than removing it to put the release's
// file or link there.
TEST_F(PatchEngineTest, AFileAtANameTheReleaseAddsStaysWhereTheOthersCouldNotHaveRemovedIt) {
  if (!CanActAsOtherAccounts()) GTEST_SKIP() << "giving files to other accounts needs root";
  StartServer();
  constexpr gid_t kGroup = kStrangerId;
  const Release release1 = MakeRelease(FirstContents());
  ReleaseWriter::Options options;
  options.firstBundleId = 1000;
  options.chunkSize = kChunkSize;
  ReleaseWriter writer(options);
  for (const auto& [path, bytes] : FirstContents()) writer.AddFile(path, bytes);
  writer.AddFile("added.txt", "the release's");
  ReleaseWriter::File link;
  link.path = "link";
  link.symlinkTarget = "readme.txt";
  writer.AddFile(link);
  ManifestFileOptions signing;
  signing.signingKey = SigningKey();
  const Release release2 = writer.Build(signing);
  Publish(release1);
  Publish(release2);
  for (const char* name : {"added.txt", "link"}) {
    SCOPED_TRACE(name);
    InstallAfresh(release1);
    ASSERT_EQ(::chown(install_.c_str(), ::geteuid(), kGroup), 0);
    ASSERT_EQ(::chmod(install_.c_str(), 03775), 0);
    const std::string planted = install_ + "/" + name;
    // Once the run has listed the install, before it writes the first file.
    FaultInjectingPatchFileSystem hooked(fileSystem_);
    bool listed = false;
    bool put = false;
    hooked.BeforeCall(FaultInjectingPatchFileSystem::Operation::ListDirectory, [&] { listed = true; });
    hooked.BeforeCall(FaultInjectingPatchFileSystem::Operation::CreateDirectories, [&] {
      if (!listed || std::exchange(put, true)) return;
      WriteWholeFile(planted, "the member's");
      EXPECT_EQ(::chown(planted.c_str(), kStrangerId, kGroup), 0);
    });

    MaybeType<Failure, PatchEngine::RunSummary> updated =
        PatchEngine::Start(RunOptions(), sink_.MakeLogger(0), &hooked, {}, MakeRequest(ManifestUrl(release2)), nullptr);
    ASSERT_TRUE(put);
    ASSERT_TRUE(updated.Failed());
    const std::string message = updated.GetFailure().GetMessage();
    EXPECT_NE(message.find(planted), std::string::npos) << message;
    EXPECT_NE(message.find("stays: the other accounts who may write the folders that hold it could not have removed "
                           "it themselves"),
              std::string::npos)
        << message;
    struct stat found {};
    ASSERT_EQ(::lstat(planted.c_str(), &found), 0);
    EXPECT_TRUE(S_ISREG(found.st_mode));
    EXPECT_EQ(found.st_uid, kStrangerId);
    EXPECT_EQ(ReadWholeFile(planted), "the member's");
  }
}

// An install folder its group may write and that is sticky holds a member's own copy of a
// release's file, private to it (0600). Root's repair would give the file a fresh
// install's permissions by a copy put in its place, but only the member could have
// replaced it: the member's file stays as it is, and the repair, which could not do all
// it says, does not report success.
TEST_F(PatchEngineTest, ARepairLeavesAMembersFileThatOnlyTheMemberCouldHaveReplaced) {
  if (!CanActAsOtherAccounts()) GTEST_SKIP() << "giving files to other accounts needs root";
  const auto [first, second, release1, release2] = ServeTwoReleases();
  constexpr gid_t kGroup = kStrangerId;
  InstallAfresh(release1);
  ASSERT_EQ(::chown(install_.c_str(), ::geteuid(), kGroup), 0);
  ASSERT_EQ(::chmod(install_.c_str(), 03775), 0);
  const std::string members = install_ + "/readme.txt";
  ASSERT_EQ(::chown(members.c_str(), kStrangerId, kGroup), 0);
  ASSERT_EQ(::chmod(members.c_str(), 0600), 0);
  struct stat before {};
  ASSERT_EQ(::stat(members.c_str(), &before), 0);

  Request repair = MakeRequest(ManifestUrl(release1));
  repair.repair = true;
  MaybeType<Failure, PatchEngine::RunSummary> repaired = RunPatch(RunOptions(), repair);
  struct stat after {};
  ASSERT_EQ(::stat(members.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the member's file was replaced";
  EXPECT_EQ(after.st_uid, kStrangerId);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadWholeFile(members), first.at("readme.txt"));
  ASSERT_TRUE(repaired.Failed()) << "the repair reported success";
  EXPECT_NE(std::string(repaired.GetFailure().GetMessage()).find("readme.txt"), std::string::npos)
      << repaired.GetFailure().GetMessage();
}

// A member of the group replaces the install's database by a second name of another
// install's (a hard link in the folder they share). A repair moves that name aside, as a
// stranger's file at the database's name, starts a new database and ends as the release;
// the other install's database keeps every byte.
TEST_F(PatchEngineTest, ADatabaseWithASecondNameIsMovedAsideAndNeverWrittenThroughIt) {
  const auto [first, second, release1, release2] = ServeTwoReleases();
  const std::string database = folder_.Path("state/patch.db");
  const std::string other = folder_.Path("state/other.db");
  Request otherInstall = MakeRequest(ManifestUrl(release1));
  otherInstall.installPath = folder_.Path("other");
  otherInstall.databasePath = other;
  otherInstall.manifestPath = folder_.Path("state/other.manifest");
  fs::create_directories(otherInstall.installPath);
  PosixPatchFileSystem otherFileSystem(otherInstall.installPath);
  ASSERT_TRUE(PatchEngine::Start(RunOptions(), PatchLogger(), &otherFileSystem, {}, otherInstall, nullptr).Succeeded());
  InstallAfresh(release1);
  const std::string otherBytes = ReadWholeFile(other);
  fs::remove(database);
  fs::create_hard_link(other, database);
  sink_.Clear();

  Request repair = MakeRequest(ManifestUrl(release2));
  repair.repair = true;
  repair.claimInstallFolder = true;  // as the patch command's --repair asks
  MaybeType<Failure, PatchEngine::RunSummary> repaired = RunPatch(RunOptions(), repair);
  ASSERT_TRUE(repaired.Succeeded()) << repaired.GetFailure().GetMessage();
  EXPECT_TRUE(ReadWholeFile(other) == otherBytes) << "the other install's database was written";
  EXPECT_FALSE(fs::equivalent(database, other));
  EXPECT_EQ(fs::hard_link_count(database), 1u);
  std::string movedAside;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder_.Path("state"))) {
    if (entry.path().filename().string().starts_with("patch.db.stale-")) movedAside = entry.path().string();
  }
  ASSERT_FALSE(movedAside.empty()) << "nothing was moved aside";
  EXPECT_TRUE(fs::equivalent(movedAside, other));
  EXPECT_TRUE(Contains(sink_.Messages(), "Moved " + database + ", which has a second name, out of the database's way"));
  ExpectInstalled(second, release2);
}

// A run that may write only into the folder its database records (a program's update of
// its own install) fails, naming the folder, where another one stands at the install
// path, before it writes anything there, even into an empty one; the folder recorded, or
// any folder of a database that records none, is written as ever.
TEST_F(PatchEngineTest, ARunOnlyIntoTheRecordedFolderWritesNothingIntoAnother) {
  const auto [first, second, release1, release2] = ServeTwoReleases();
  const std::string database = folder_.Path("state/patch.db");
  const std::string moved = install_ + ".moved";
  const auto SwapFolder = [&](bool withFile) {
    return [&, withFile] {
      fs::rename(install_, moved);
      fs::create_directories(install_);
      if (withFile) WriteWholeFile(install_ + "/theirs.txt", "theirs");
    };
  };
  const auto Entries = [this] {
    std::set<std::string> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(install_)) {
      entries.insert(fs::relative(entry.path(), install_).generic_string());
    }
    return entries;
  };
  const struct {
    const char* what;
    std::function<void()> after;  // after the first release's install
    bool written;
  } cases[] = {
      {"the folder recorded", [] {}, true},
      {"a folder renamed in", SwapFolder(true), false},
      {"an empty folder renamed in", SwapFolder(false), false},
      {"any folder, the database lost", [&] { fs::remove(database); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(install_);
    fs::remove_all(moved);
    fs::remove(database);
    fs::remove(folder_.Path("state/release.manifest"));
    ASSERT_TRUE(RunPatch(RunOptions(), MakeRequest(ManifestUrl(release1))).Succeeded());
    c.after();
    const std::set<std::string> before = Entries();

    Request update = MakeRequest(ManifestUrl(release2));
    update.onlyRecordedFolder = true;
    MaybeType<Failure, PatchEngine::RunSummary> updated = RunPatch(RunOptions(), update);
    if (c.written) {
      ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
      for (const auto& [path, bytes] : second) EXPECT_TRUE(ReadWholeFile(install_ + "/" + path) == bytes) << path;
      continue;
    }
    ASSERT_TRUE(updated.Failed());
    const std::string message = updated.GetFailure().GetMessage();
    EXPECT_NE(message.find("The folder " + install_ +
                           " is not the install folder this install's database records, and this run writes only "
                           "into that one: nothing is written there"),
              std::string::npos)
        << message;
    EXPECT_EQ(Entries(), before);
    for (const auto& [path, bytes] : first) EXPECT_TRUE(ReadWholeFile(moved + "/" + path) == bytes) << path;
  }
}

// A repair gives every file it reads the permissions a fresh install gives it: the
// release says only whether a file runs, and a fresh install makes each file as every new
// file is made (0666 less the umask) and lets whoever may read a program run it; a file it
// may not change in place (one with a second name) is replaced by a copy that has them. A
// plain update reads, and so mends, the files its verification finds changed.
TEST_F(PatchEngineTest, ARepairGivesEachFileItReadsThePermissionsOfAFreshInstall) {
  StartServer();
  ReleaseWriter::Options writerOptions;
  writerOptions.chunkSize = kChunkSize;
  ReleaseWriter writer(writerOptions);
  ReleaseWriter::File program;
  program.path = "bin/tool";
  program.content = RandomBytes(2 * kChunkSize, 1);
  program.executable = true;
  writer.AddFile(program);
  writer.AddFile("data/table.bin", RandomBytes(2 * kChunkSize, 2));
  ManifestFileOptions signing;
  signing.signingKey = SigningKey();
  const Release release = writer.Build(signing);
  Publish(release);
  const std::string tool = install_ + "/bin/tool";
  const std::string table = install_ + "/data/table.bin";
  const auto ModeOf = [](const std::string& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  };
  const struct {
    mode_t umask;
    mode_t program;
    mode_t data;
  } cases[] = {{022, 0755, 0644}, {027, 0750, 0640}};
  for (const auto& c : cases) {
    SCOPED_TRACE("umask 0" + std::to_string(c.umask >> 3 & 7) + std::to_string(c.umask & 7));
    const Testing::ScopedUmask umask(c.umask);
    InstallAfresh(release);
    EXPECT_EQ(ModeOf(tool), c.program);
    EXPECT_EQ(ModeOf(table), c.data);
    // Behind the patcher's back: the program's mode changed, and the data file's mode and
    // bytes.
    ASSERT_EQ(chmod(tool.c_str(), 0600), 0);
    ASSERT_EQ(chmod(table.c_str(), 0600), 0);
    std::ofstream(table, std::ios::binary | std::ios::app) << "appended";

    MaybeType<Failure, PatchEngine::RunSummary> updated = RunPatch(RunOptions(), MakeRequest(ManifestUrl(release)));
    ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
    EXPECT_EQ(ModeOf(table), c.data);
    // A file with a second name elsewhere, whose mode the repair may not change in place:
    // the install's name gets a copy with the mode, the other name keeps the file.
    ASSERT_EQ(chmod(table.c_str(), 0600), 0);
    const std::string elsewhere = folder_.Path("elsewhere");
    fs::remove(elsewhere);
    fs::create_hard_link(table, elsewhere);
    const std::string tableBytes = ReadWholeFile(table);

    Request repair = MakeRequest(ManifestUrl(release));
    repair.repair = true;
    MaybeType<Failure, PatchEngine::RunSummary> repaired = RunPatch(RunOptions(), repair);
    ASSERT_TRUE(repaired.Succeeded()) << repaired.GetFailure().GetMessage();
    EXPECT_EQ(ModeOf(tool), c.program);
    EXPECT_EQ(ModeOf(table), c.data);
    EXPECT_TRUE(ReadWholeFile(tool) == program.content);
    EXPECT_TRUE(ReadWholeFile(table) == tableBytes);
    EXPECT_EQ(fs::hard_link_count(table), 1u);
    EXPECT_EQ(ModeOf(elsewhere), 0600u);
    EXPECT_TRUE(ReadWholeFile(elsewhere) == tableBytes);
    EXPECT_FALSE(Contains(sink_.Messages(), "Error giving file"));
  }
}

// Another folder renamed to the install's name once the run has claimed its own, and the
// install's own renamed back once the run has opened a file below that name, before it
// removes any: the run reads, writes and removes in the folder it claimed, wherever that
// is meanwhile, and the other folder keeps every file it held, be the run a repair (the
// folder renamed back as it cuts the first file again) or an update that drops a file (as
// it writes the first).
TEST_F(PatchEngineTest, AFolderSwappedInAndOutDuringARunKeepsEverythingItHeld) {
  const auto [first, second, release1, release2] = ServeTwoReleases();
  const std::string away = install_ + ".away";
  const std::string other = folder_.Path("other");
  const Contents held = {{"saves/a.sav", "a save"}, {"data/file9.bin", "not the release's"}, {"notes.txt", "notes"}};
  const struct {
    const char* name;
    const Release* release;
    bool repair;
    const Contents* after;
    FaultInjectingPatchFileSystem::Operation back;
  } cases[] = {
      {"a repair", &release1, true, &first, FaultInjectingPatchFileSystem::Operation::Read},
      {"an update", &release2, false, &second, FaultInjectingPatchFileSystem::Operation::Write},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallAfresh(release1);
    // A stray file in the install's own folder, which the run removes there.
    WriteWholeFile(install_ + "/stray.txt", "not the release's");
    fs::remove_all(other);
    for (const auto& [path, bytes] : held) {
      fs::create_directories(fs::path(other + "/" + path).parent_path());
      WriteWholeFile(other + "/" + path, bytes);
    }

    // In at the run's first listing, which follows the claim.
    FaultInjectingPatchFileSystem swapping(fileSystem_);
    std::once_flag in;
    std::once_flag out;
    std::atomic<bool> swappedIn = false;
    std::atomic<bool> swappedOut = false;
    const auto SwapOut = [&] {
      fs::rename(install_, other);
      fs::rename(away, install_);
    };
    swapping.BeforeCall(FaultInjectingPatchFileSystem::Operation::ListDirectory, [&] {
      std::call_once(in, [&] {
        fs::rename(install_, away);
        fs::rename(other, install_);
        swappedIn = true;
      });
    });
    swapping.BeforeCall(c.back, [&] {
      if (swappedIn) std::call_once(out, [&] {
          SwapOut();
          swappedOut = true;
        });
    });
    Request request = MakeRequest(ManifestUrl(*c.release));
    request.repair = c.repair;
    MaybeType<Failure, PatchEngine::RunSummary> ran =
        PatchEngine::Start(RunOptions(), sink_.MakeLogger(0), &swapping, {}, request, nullptr);
    if (swappedIn) std::call_once(out, SwapOut);
    ASSERT_TRUE(ran.Succeeded()) << ran.GetFailure().GetMessage();
    EXPECT_TRUE(swappedIn && swappedOut) << "the folders were swapped during the run";
    for (const auto& [path, bytes] : held) EXPECT_TRUE(ReadWholeFile(other + "/" + path) == bytes) << path;
    size_t files = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(other)) files += entry.is_regular_file();
    EXPECT_EQ(files, held.size()) << "nothing was added there either";
    ExpectInstalled(*c.after, *c.release);
  }
}

// Servers that answer several ranges with the whole file, and servers that ignore
// ranges: the update is the same, byte for byte, and what it fetches stays within the
// changed chunks' compressed size (a tenth more at most), or within the bundles that
// hold changed chunks, each fetched once. The manifest's answer shows the first kind
// before any bundle is asked for, so none of its bundles comes whole.
TEST_F(PatchEngineTest, ServersThatLimitRangesGiveTheSameUpdateWithinTheirBounds) {
  NginxServer::Options serverOptions;
  serverOptions.serverDirectives = NginxServer::kRangeLimitingLocations;
  StartServer(serverOptions);
  const auto [after, release1, release2, changed] = MakeEndsChangedReleases();
  Publish(release1);
  for (const std::string prefix : {"single/", "none/"}) Publish(release2, prefix);

  for (const std::string prefix : {"single/", "none/"}) {
    SCOPED_TRACE(prefix);
    InstallAfresh(release1);
    const std::string url = server_->HttpUrl("/" + prefix + "releases/" + ReleaseFileName(release2));
    MaybeType<Failure, PatchEngine::RunSummary> updated = RunPatch(RunOptions(), MakeRequest(url));
    ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
    ExpectInstalled(after, release2);
    const uint64_t bundleBytes = updated->bytesFetched - release2.manifestFile.size();
    if (prefix == "single/") {
      EXPECT_LE(bundleBytes, changed.compressed * 11 / 10) << changed.compressed;
      EXPECT_TRUE(Contains(sink_.Messages(), "answers a request for several ranges with the whole file"));
      EXPECT_FALSE(Contains(sink_.Messages(), "Server didn't honor range request"));
    } else {
      EXPECT_LE(bundleBytes, changed.bundleBytes);
      // The answers that sent the whole file are said to.
      EXPECT_TRUE(Contains(sink_.Messages(), "Server didn't honor range request"));
    }
    EXPECT_EQ(sink_.CountEvents("downloader.range_request_failed"), 0u) << "no answer is refused";
  }
}

// A server that ignores ranges and sends slowly: the update needs the first chunk of a
// bundle, so it is done while the rest of that whole-bundle answer still arrives and is
// cut off as the run ends. The summary counts every byte that came (about what nginx
// sent), and names all of them beyond the chunk as the cost of the server's refusal.
TEST_F(PatchEngineTest, AWholeBundleStillArrivingAtTheEndCountsInWhatWasFetched) {
  const std::string log = folder_.Path("slow.log");
  NginxServer::Options serverOptions;
  serverOptions.serverDirectives =
      "    location /slow/ { max_ranges 0; limit_rate 256k; access_log " + log + "; }\n";
  StartServer(serverOptions);
  Contents before;
  before["data/large.bin"] = RandomBytes(96 * kChunkSize, 1100);
  Contents after = before;
  after["data/large.bin"].replace(0, kChunkSize, RandomBytes(kChunkSize, 1101));
  const Release release1 = MakeReleaseInBundles(before, 96, 1);
  const Release release2 = MakeReleaseInBundles(after, 96, 1000);
  const ChangedChunks changed = ChangedBetween(release1, release2);
  ASSERT_EQ(changed.bundles.size(), 1u);
  Publish(release1);
  Publish(release2, "slow/");

  InstallAfresh(release1);
  const std::string url = server_->HttpUrl("/slow/releases/" + ReleaseFileName(release2));
  MaybeType<Failure, PatchEngine::RunSummary> updated = RunPatch(RunOptions(), MakeRequest(url));
  ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
  ExpectInstalled(after, release2);
  server_.reset();  // nginx writes its last log lines as it ends
  const uint64_t bundleBytes = updated->bytesFetched - release2.manifestFile.size();
  const Answers sent = AnswersIn(log, "/bundles/");
  EXPECT_LT(sent.bytes, changed.bundleBytes) << "the bundle was cut off, not sent whole";
  // What nginx wrote into the socket, less what was still on its way when the run ended.
  EXPECT_GE(bundleBytes + 64 * 1024, sent.bytes);
  EXPECT_LE(bundleBytes, sent.bytes);
  ASSERT_EQ(updated->rangeLimitedServers.size(), 1u);
  EXPECT_TRUE(updated->rangeLimitedServers[0].ignoresRanges);
  EXPECT_EQ(updated->rangeLimitedServers[0].extraBytes, bundleBytes - changed.compressed);
}

// A server that refuses a request for several ranges with an error and serves each range
// alone (400, 416, 501; the whole release, or its bundles only, behind it): the update
// gives the release and fetches little more than the changed chunks. The server is a
// one-range server for the rest of the run as soon as an answer shows it (the manifest's
// two ranges, or the first bundle requests), so no more than a request a connection is
// refused; nothing fails, and the log says what happened instead of "Error making".
TEST_F(PatchEngineTest, ServersThatRefuseSeveralRangesGiveTheUpdateOneRangeAtATime) {
  const int statuses[] = {400, 416, 501};
  std::string locations;
  for (const int status : statuses) {
    const std::string code = std::to_string(status);
    const std::string refuse = " { access_log " + folder_.Path(code + ".log") + "; if ($http_range ~ \",\") { return " +
                               code + "; } }\n";
    locations += "    location /refuse" + code + "/" + refuse;
    locations += "    location /bundles" + code + "/bundles/" + refuse;
  }
  NginxServer::Options serverOptions;
  serverOptions.serverDirectives = locations;
  StartServer(serverOptions);
  const auto [after, release1, release2, changed] = MakeEndsChangedReleases();
  Publish(release1);
  for (const int status : statuses) {
    for (const char* where : {"refuse", "bundles"}) Publish(release2, where + std::to_string(status) + "/");
  }

  const Options options = RunOptions();
  for (const int status : statuses) {
    for (const std::string where : {"refuse", "bundles"}) {
      const std::string prefix = where + std::to_string(status) + "/";
      SCOPED_TRACE(prefix);
      InstallAfresh(release1);
      sink_.Clear();
      const std::string log = folder_.Path(std::to_string(status) + ".log");
      if (fs::exists(log)) fs::resize_file(log, 0);
      const std::string url = server_->HttpUrl("/" + prefix + "releases/" + ReleaseFileName(release2));
      MaybeType<Failure, PatchEngine::RunSummary> updated = RunPatch(options, MakeRequest(url));
      ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
      ExpectInstalled(after, release2);
      const uint64_t needed = changed.compressed + release2.manifestFile.size();
      EXPECT_LE(updated->bytesFetched - release2.manifestFile.size(), changed.compressed * 11 / 10)
          << changed.compressed;
      std::printf("Update through a server that refuses several ranges with %d (%s): %llu bytes fetched for %llu "
                  "needed, %.3fx\n",
                  status, where == "refuse" ? "manifest and bundles" : "bundles only",
                  static_cast<unsigned long long>(updated->bytesFetched), static_cast<unsigned long long>(needed),
                  static_cast<double>(updated->bytesFetched) / static_cast<double>(needed));
      EXPECT_TRUE(Contains(sink_.Messages(), "refused several ranges in one request with HTTP status " +
                                                 std::to_string(status) + ": it is asked for one range at a time"));
      EXPECT_FALSE(Contains(sink_.Messages(), "Error making"));
      EXPECT_EQ(sink_.CountEvents("downloader.range_request_failed"), 0u);
      EXPECT_EQ(sink_.CountEvents("downloader.file_download_failed"), 0u);
      Answers bundles = AnswersIn(log, "/bundles/");
      EXPECT_GE(bundles.statuses[status], where == "bundles" ? 1 : 0);
      EXPECT_LE(bundles.statuses[status], options.downloader.connectionCount) << "refused once a connection at most";
      EXPECT_EQ(bundles.statuses[200], 0) << "no bundle was answered whole";
      EXPECT_GT(bundles.statuses[206], 0);
      Answers manifests = AnswersIn(log, "/releases/");
      EXPECT_EQ(manifests.statuses[status], where == "refuse" ? 1 : 0);
    }
  }
}

// A run that takes a manifest fetched before it (as the launcher's self-update and
// client install hand it one) starts from what the fetch's answer showed of the server:
// behind a server that allows one range a request, no bundle is answered whole, though
// the run never asks for the manifest itself.
TEST_F(PatchEngineTest, AManifestFetchedBeforeTheRunShowsHowItsServerTakesRanges) {
  const std::string log = folder_.Path("single.log");
  NginxServer::Options serverOptions;
  serverOptions.serverDirectives = "    location /single/ { max_ranges 1; access_log " + log + "; }\n";
  StartServer(serverOptions);
  const auto [after, release1, release2, changed] = MakeEndsChangedReleases();
  Publish(release1);
  for (const std::string prefix : {"", "single/"}) Publish(release2, prefix);
  auto fetcher = PatchEngine::OneOffFetcher::Create(PatchEngine::OneOffFetcher::Options(), sink_.MakeLogger(0));
  ASSERT_TRUE(fetcher.Succeeded()) << fetcher.GetFailure().GetMessage();
  const std::string server = "http://127.0.0.1:" + std::to_string(server_->HttpPort());

  PatchEngine::SignedManifest fetched;
  for (const auto& [prefix, severalRanges] : {std::pair{"", true}, std::pair{"single/", false}}) {
    SCOPED_TRACE(prefix);
    const std::string url = server_->HttpUrl("/" + std::string(prefix) + "releases/" + ReleaseFileName(release2));
    auto loaded = fetcher.GetValue()->LoadSignedManifest(url, SigningKey(), nullptr);
    ASSERT_TRUE(loaded.Succeeded()) << loaded.GetFailure().GetMessage();
    ASSERT_TRUE(loaded->rangeSupport.has_value());
    EXPECT_EQ(loaded->rangeSupport->server, server);
    EXPECT_EQ(loaded->rangeSupport->severalRanges, severalRanges);
    fetched = loaded.TakeValue();
  }

  InstallAfresh(release1);
  Request request = MakeRequest(server_->HttpUrl("/single/releases/" + ReleaseFileName(release2)));
  request.fetchedManifest = fetched.bytes;
  request.fetchedManifestRanges = fetched.rangeSupport;
  MaybeType<Failure, PatchEngine::RunSummary> updated = RunPatch(RunOptions(), request);
  ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
  ExpectInstalled(after, release2);
  Answers manifests = AnswersIn(log, "/releases/");
  EXPECT_EQ(manifests.statuses[200], 1) << "the fetcher's request, answered whole; none from the run";
  Answers bundles = AnswersIn(log, "/bundles/");
  EXPECT_EQ(bundles.statuses[200], 0) << "no bundle was answered whole";
  EXPECT_GT(bundles.statuses[206], 0);
  EXPECT_FALSE(Contains(sink_.Messages(), "Server didn't honor range request"));
}

// A release whose changed chunks are scattered over large bundles, a sixth of each:
// behind a server that honours one range a request, the update fetches the changed
// chunks and little more, and the server, known from the manifest's answer, never sends
// a whole bundle (what it writes into the socket counts, read or not); behind one that
// ignores ranges, each bundle that holds changed chunks once, although the executor's
// small window asks for its chunks over time (the later ones come from the spill file).
// Either way the install is the release, byte for byte, and the run names the server
// and what it cost.
TEST_F(PatchEngineTest, ScatteredChangesBehindServersThatLimitRanges) {
  const std::string singleLog = folder_.Path("single.log");
  const std::string log = folder_.Path("none.log");
  NginxServer::Options serverOptions;
  serverOptions.serverDirectives =
      "    location /single/ { max_ranges 1; access_log " + singleLog + "; }\n"
      "    location /none/ { max_ranges 0; access_log " + log + "; }\n";
  StartServer(serverOptions);
  constexpr uint64_t kChunks = 48;
  Contents before;
  Contents after;
  for (uint64_t i = 0; i < 8; ++i) {
    const std::string path = "data/file" + std::to_string(i) + ".bin";
    before[path] = RandomBytes(kChunks * kChunkSize, 800 + i);
    after[path] = before[path];
    for (uint64_t chunk = 2; chunk < kChunks; chunk += 6) {
      after[path].replace(chunk * kChunkSize, kChunkSize, RandomBytes(kChunkSize, 900 + i * kChunks + chunk));
    }
  }
  const Release release1 = MakeReleaseInBundles(before, kChunks, 1);  // a bundle a file
  const Release release2 = MakeReleaseInBundles(after, kChunks, 1000);
  const ChangedChunks changed = ChangedBetween(release1, release2);
  ASSERT_EQ(changed.bundles.size(), 8u);
  Publish(release1);
  for (const std::string prefix : {"single/", "none/"}) Publish(release2, prefix);

  for (const std::string prefix : {"single/", "none/"}) {
    SCOPED_TRACE(prefix);
    InstallAfresh(release1);
    Options options = RunOptions();
    options.updater.executor.downloadLimit = 128 * 1024;
    options.updater.planner.sliceSize = 32 * 1024;
    const std::string url = server_->HttpUrl("/" + prefix + "releases/" + ReleaseFileName(release2));
    MaybeType<Failure, PatchEngine::RunSummary> updated = RunPatch(options, MakeRequest(url));
    ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
    ExpectInstalled(after, release2);
    const uint64_t bundleBytes = updated->bytesFetched - release2.manifestFile.size();
    ASSERT_EQ(updated->rangeLimitedServers.size(), 1u);
    const PatchDownloader::RangeLimitedServer& server = updated->rangeLimitedServers[0];
    EXPECT_EQ(server.server, "http://127.0.0.1:" + std::to_string(server_->HttpPort()));
    if (prefix == "single/") {
      EXPECT_LE(bundleBytes, changed.compressed * 11 / 10) << changed.compressed;
      EXPECT_FALSE(server.ignoresRanges);
      // What nginx sent for the bundles, and how it answered each request.
      Answers bundles = AnswersIn(singleLog, "/bundles/");
      EXPECT_EQ(bundles.statuses[200], 0) << "no bundle was answered whole";
      EXPECT_GT(bundles.statuses[206], 0);
      EXPECT_LE(bundles.bytes, changed.compressed * 11 / 10) << changed.compressed;
    } else {
      EXPECT_LE(bundleBytes, changed.bundleBytes);
      EXPECT_TRUE(server.ignoresRanges);
      EXPECT_GT(server.extraBytes, 0u);
      std::map<std::string, int> asked;
      std::istringstream lines(ReadWholeFile(log));
      for (std::string line; std::getline(lines, line);) {
        const size_t name = line.find("/bundles/");
        if (name != std::string::npos) ++asked[line.substr(name + 9, 16)];
      }
      EXPECT_EQ(asked.size(), changed.bundles.size());
      for (const auto& [bundle, count] : asked) EXPECT_EQ(count, 1) << bundle;
    }
    EXPECT_TRUE(Contains(sink_.Messages(), "limits range requests")) << "the run names the server";
    EXPECT_EQ(sink_.CountEvents("downloader.range_request_failed"), 0u);
  }
}

// An install whose bundles are several times the download window, from a server that
// answers ranges and from one that sends whole bundles: what the run holds of its
// downloads stays within the window, a slice and the chunks waiting for a decoder.
TEST_F(PatchEngineTest, LargeBundlesStayWithinASmallDownloadWindow) {
  NginxServer::Options serverOptions;
  serverOptions.serverDirectives = "    location /none/ { max_ranges 0; }\n";
  StartServer(serverOptions);
  // One large file and many small ones (slices far below the largest), in bundles of
  // 256 chunks: 2 MiB each.
  Contents contents;
  contents["data/large.bin"] = RandomBytes(2 * 256 * kChunkSize, 1000);
  for (uint64_t i = 0; i < 40; ++i) contents["small/file" + std::to_string(i) + ".bin"] = RandomBytes(3000 + i, 1100 + i);
  const Release release = MakeReleaseInBundles(contents, 256);
  uint64_t largestBundle = 0;
  for (const Release::Bundle& bundle : release.bundles) largestBundle = std::max<uint64_t>(largestBundle, bundle.file.size());
  for (const std::string prefix : {"", "none/"}) Publish(release, prefix);

  Options options = RunOptions();
  options.updater.executor.downloadLimit = 256 * 1024;
  options.updater.planner.sliceSize = 64 * 1024;
  options.chunkDownloader.maxWaitingBytes = 32 * 1024;
  // The window, one slice past it, the chunks waiting, and a chunk being assembled or
  // decoded on each connection and each thread that decodes.
  const uint64_t chunkBytes = kChunkSize + 64;
  const uint64_t bound = options.updater.executor.downloadLimit + options.updater.planner.sliceSize +
                         options.chunkDownloader.maxWaitingBytes +
                         (options.downloader.connectionCount + 8) * chunkBytes;
  ASSERT_GT(largestBundle, 4 * bound) << "bundles far larger than the window";
  for (const std::string prefix : {"", "none/"}) {
    SCOPED_TRACE(prefix);
    fs::remove_all(install_);
    fs::create_directories(install_);
    fs::remove(folder_.Path("state/patch.db"));
    fs::remove(folder_.Path("state/release.manifest"));
    const std::string url = server_->HttpUrl("/" + prefix + "releases/" + ReleaseFileName(release));
    MaybeType<Failure, PatchEngine::RunSummary> installed = RunPatch(options, MakeRequest(url));
    ASSERT_TRUE(installed.Succeeded()) << installed.GetFailure().GetMessage();
    ExpectInstalled(contents, release);
    EXPECT_GT(installed->windowPeakBytes, 0u);
    EXPECT_LE(installed->windowPeakBytes, bound);
  }
}

// Bundles are fetched in the order the plan needs them, first slice first, whatever the
// order of their tables in the manifest: the first file's bundle, whose table the
// manifest holds last, comes first. One connection, so nginx logs the fetch order.
TEST_F(PatchEngineTest, BundlesComeInTheOrderThePlanNeedsThem) {
  const std::string log = folder_.Path("bundles.log");
  NginxServer::Options serverOptions;
  serverOptions.serverDirectives = "    location /bundles/ { access_log " + log + "; }\n";
  StartServer(serverOptions);
  Contents contents;
  for (uint64_t i = 0; i < 6; ++i) contents["file" + std::to_string(i) + ".bin"] = RandomBytes(3 * kChunkSize, 900 + i);
  const Release release = MakeReleaseInBundles(contents, 3);  // a bundle a file
  Publish(release);

  std::vector<uint64_t> need;  // the files' bundles, in the plan's order of the files
  for (const Release::Bundle& bundle : release.bundles) need.push_back(bundle.id);
  ASSERT_EQ(need.size(), contents.size());
  auto manifest = ReleaseManifest::ParseData(ReleaseManifest::Options::FromSettings(RunOptions().manifest),
                                             release.manifestFile.data(), release.manifestFile.size());
  ASSERT_TRUE(manifest.Succeeded()) << manifest.GetFailure().GetMessage();
  for (size_t i = 1; i < need.size(); ++i) {
    ASSERT_LT(manifest.GetValue()->FindBundle(need[i]), manifest.GetValue()->FindBundle(need[0]))
        << "the first bundle's table lies last";
  }

  Options options = RunOptions();
  options.downloader.connectionCount = 1;
  ASSERT_TRUE(RunPatch(options, MakeRequest(ManifestUrl(release))).Succeeded());
  ExpectInstalled(contents, release);
  std::vector<uint64_t> fetched;
  std::istringstream lines(ReadWholeFile(log));
  for (std::string line; std::getline(lines, line);) {
    const size_t name = line.find("/bundles/");
    ASSERT_NE(name, std::string::npos) << line;
    fetched.push_back(std::stoull(line.substr(name + 9, 16), nullptr, 16));
  }
  EXPECT_EQ(fetched, need);
}

// Whatever the mode, the CPU work runs on the run's worker pool and its connections
// share a few HTTP clients: a run holds its worker threads, the resolver, the
// downloader, the HTTP loops and the chunk downloader, and nothing else.
TEST_F(PatchEngineTest, EveryModeRunsOnTheWorkerPoolAndAFewServiceThreads) {
  const auto [first, second, release1, release2] = ServeTwoReleases();
  Options options = RunOptions();
  options.workers = {3, 3};
  const size_t loops = PatchDownloader::SharedLoopCount();
  struct Mode {
    const char* name;
    std::function<void(Request&)> adjust;
  };
  const Mode modes[] = {
      {"install", [](Request&) {}},
      {"update", [&](Request& request) { request.manifestUrl = ManifestUrl(release2); }},
      {"repair", [&](Request& request) {
         request.manifestUrl = ManifestUrl(release2);
         request.repair = true;
       }},
      {"seed", [&](Request& request) {
         request.databasePath.clear();
         request.seedPath = folder_.Path("seed");
       }},
      {"install from seed folders", [&](Request& request) {
         request.seedBundlePaths = {folder_.Path("seed"), folder_.Path("seed")};
       }},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    if (std::string(mode.name) == "install from seed folders") {
      fs::remove_all(install_);
      fs::create_directories(install_);
      fs::remove(folder_.Path("state/patch.db"));
    }
    ThreadSampler sampler;
    Request request = MakeRequest(ManifestUrl(release1));
    request.onProgress = [&sampler](const ProgressState&) { sampler.Sample(); };
    mode.adjust(request);
    MaybeType<Failure, PatchEngine::RunSummary> ran = RunPatch(options, request);
    ASSERT_TRUE(ran.Succeeded()) << ran.GetFailure().GetMessage();
    const auto [most, mostInAll] = sampler.Most();
    for (const auto& [name, count] : most) {
      const size_t allowed = name == "PatchWorker" ? 3 : name == "HttpClient" ? loops : 1;
      EXPECT_LE(count, allowed) << name;
      EXPECT_TRUE(name == "PatchWorker" || name == "Resolver" || name == "Downloader" || name == "HttpClient" ||
                  name == "ChunkDownloader")
          << name << " is no thread of the run";
    }
    EXPECT_LE(mostInAll, 3u + 3u + loops);
    EXPECT_EQ(most.count("PatchWorker"), 1u) << "sampled while the run went";
    EXPECT_TRUE(RunThreads().empty());
  }
}

// An update that cannot finish (its bundles' server gone, or no room on the disk) ends
// with a failure that says why, leaves the install and its database consistent, and the
// next run finishes the job.
TEST_F(PatchEngineTest, AnUpdateThatCannotFinishEndsAndTheNextRunFinishesIt) {
  const auto [first, second, release1, release2] = ServeTwoReleases();
  ASSERT_TRUE(RunPatch(RunOptions(), MakeRequest(ManifestUrl(release1))).Succeeded());

  // Nobody listens where the bundles are said to be: every attempt fails in a way that
  // may pass, and the run gives up once no download got anywhere for the bound.
  Options patient = RunOptions();
  patient.downloader.maxRetries = -1;
  patient.downloader.noProgressTimeout = 0.5;
  Request unreachable = MakeRequest(ManifestUrl(release2));
  unreachable.bundlesUrl = "http://127.0.0.1:1/bundles";
  // The release's manifest is kept already: the bound is the bundles', not the answer of a
  // busy server for the manifest.
  WriteWholeFile(unreachable.manifestPath, release2.manifestFile);
  // Retried without a limit, the run ends only by that bound, which its failure names.
  MaybeType<Failure, PatchEngine::RunSummary> gaveUp = RunPatch(patient, unreachable);
  ASSERT_TRUE(gaveUp.Failed());
  const std::string reason = gaveUp.GetFailure().GetMessage();
  EXPECT_NE(reason.find("Cannot download from 127.0.0.1:1: HTTP request failed with error code 7: "),
            std::string::npos)
      << reason;
  EXPECT_TRUE(reason.ends_with("; no download made progress in 0.5 secs")) << reason;
  EXPECT_EQ(gaveUp.GetFailure().GetCode(), PatchErrors::DownloaderConnection);

  // The disk fills up after a few writes.
  FaultInjectingPatchFileSystem full(fileSystem_);
  full.FailCall(FaultInjectingPatchFileSystem::Operation::Write, 3,
                Failure(PatchErrors::NoDiskSpace, "Error code 112: There is not enough space on the disk."),
                FaultInjectingPatchFileSystem::kEveryCallFromThen);
  MaybeType<Failure, PatchEngine::RunSummary> noRoom =
      PatchEngine::Start(RunOptions(), sink_.MakeLogger(0), &full, {}, MakeRequest(ManifestUrl(release2)), nullptr);
  ASSERT_TRUE(noRoom.Failed());
  EXPECT_EQ(noRoom.GetFailure().GetCode(), PatchErrors::NoDiskSpace);
  const std::string message = noRoom.GetFailure().GetMessage();
  EXPECT_TRUE(message.starts_with("The disk is full: the install " + install_ +
                                  " is partly updated, and running again with enough free space completes it: "))
      << message;
  EXPECT_TRUE(message.ends_with("There is not enough space on the disk.")) << message;
  EXPECT_TRUE(RowsTheDiskDoesNotHold().empty()) << ::testing::PrintToString(RowsTheDiskDoesNotHold());

  ASSERT_TRUE(RunPatch(RunOptions(), MakeRequest(ManifestUrl(release2))).Succeeded());
  ExpectInstalled(second, release2);
}

// A server that is down ends the run, once no download got anywhere for the bound, with
// a line that says what failed and why first: what the run was doing, the server and the
// transport's reason, then the bound; not the summary of the last request (its size, its
// ranges, its IDs, its connection), which the log has from each failed attempt.
TEST_F(PatchEngineTest, AServerThatIsDownEndsTheRunWithWhatFailedAndWhyFirst) {
  const Release release = MakeRelease(FirstContents());
  const std::string inFolder = PublishInFolder(release);
  Options patient = RunOptions();
  patient.downloader.maxRetries = -1;
  patient.downloader.noProgressTimeout = 1;
  // Nothing listens on port 1 of the loopback: each connection is refused at once.
  const std::string down = "http://127.0.0.1:1";
  const std::string cause = "Cannot download from 127.0.0.1:1: HTTP request failed with error code 7: ";
  const struct {
    const char* what;
    std::string manifestUrl;
    std::string bundlesUrl;
    std::string begins;  // what the run was doing, up to the cause
    size_t longest;
  } cases[] = {
      {"the manifest's server", down + "/releases/" + ReleaseFileName(release), "",
       "Error loading release manifest: " + cause, 250},
      // (The chunk being fetched, and the file it is for, come before the cause.)
      {"the bundles' server", inFolder, down + "/bundles", "Error performing update: Error processing file ", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(folder_.Path("state/patch.db"));
    fs::remove(folder_.Path("state/release.manifest"));
    Request request = MakeRequest(c.manifestUrl);
    request.bundlesUrl = c.bundlesUrl;
    MaybeType<Failure, PatchEngine::RunSummary> gaveUp = RunPatch(patient, request);
    ASSERT_TRUE(gaveUp.Failed());
    const std::string line = gaveUp.GetFailure().GetMessage();
    EXPECT_EQ(gaveUp.GetFailure().GetCode(), PatchErrors::DownloaderConnection) << line;
    EXPECT_TRUE(line.starts_with(c.begins)) << line;
    EXPECT_NE(line.find(cause), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("; no download made progress in 1 secs")) << line;
    EXPECT_EQ(line.find("request with ID"), std::string::npos) << line;
    EXPECT_LE(line.size(), c.longest) << line;
  }
}

// A run that ends on a full disk leaves the install settled, whatever the full disk
// stopped: the writes of the files, and the database's final commit with them (which
// SQLite then takes back) or its writes as the disk filled; or the making of files, with
// room left for the database. What the run wrote is then on the disk under rows that say
// so, or under none at all: the power going right after the run leaves no mark, no
// journal and a database that claims nothing the disk does not hold. The next run warns
// of no cut, reads again only the files the failed run touched, and completes the release.
TEST_F(PatchEngineTest, ARunThatEndsOnAFullDiskLeavesTheInstallSettled) {
  // Many small files: the rows of half of them take more pages than the database has, so
  // that its commit must grow the file. The update rewrites ten and adds fifty.
  Contents first;
  for (int i = 0; i < 100; ++i) first["data/f" + std::to_string(i) + ".bin"] = RandomBytes(2048, 4100 + i);
  first["readme.txt"] = "The first release.\n";
  Contents second = first;
  for (int i = 0; i < 10; ++i) second["data/f" + std::to_string(i) + ".bin"].replace(0, 1024, RandomBytes(1024, 4300 + i));
  for (int i = 0; i < 50; ++i) second["more/g" + std::to_string(i) + ".bin"] = RandomBytes(2048, 4400 + i);
  constexpr uint64_t kTouched = 60;
  ReleaseWriter::Options small;
  small.chunkSize = 1024;
  small.maxChunksPerBundle = 64;
  const auto Made = [&](const Contents& contents, uint64_t firstBundleId) {
    small.firstBundleId = firstBundleId;
    ReleaseWriter writer(small);
    for (const auto& [path, bytes] : contents) writer.AddFile(path, bytes);
    ManifestFileOptions signing;
    signing.signingKey = SigningKey();
    return writer.Build(signing);
  };
  const Release release1 = Made(first, 1);
  const Release release2 = Made(second, 1000);
  const std::string url1 = PublishInFolder(release1);
  const std::string url2 = PublishInFolder(release2);
  const std::string state = folder_.Path("state");
  using Operation = FaultInjectingPatchFileSystem::Operation;
  enum class Database { kHasRoom, kFullAsTheDiskFills, kFullAtTheCommit };
  const struct {
    const char* what;
    bool update;
    Operation refused;  // from the moment half the run's files are made on
    Database database;
  } cases[] = {
      {"a first install whose disk fills as it writes, its commit refused", false, Operation::Write,
       Database::kFullAtTheCommit},
      {"an update whose disk fills as it writes, its commit refused", true, Operation::Write,
       Database::kFullAtTheCommit},
      {"an update whose disk fills as it writes, the database's writes too", true, Operation::Write,
       Database::kFullAsTheDiskFills},
      {"a first install that can make no more files, the database with room", false, Operation::OpenForWriting,
       Database::kHasRoom},
  };
  const Failure noRoom(PatchErrors::NoDiskSpace, "Error code 112: There is not enough space on the disk.");
  FullDiskVfs& vfs = FullDiskVfs::Get();
  Options options = RunOptions();
  options.database.vfsName = FullDiskVfs::kName;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vfs.Reset();
    const Release& release = c.update ? release2 : release1;
    const Contents& contents = c.update ? second : first;
    const std::string url = c.update ? url2 : url1;
    const auto Prepare = [&] {
      for (const std::string& folder : {install_, state}) {
        fs::remove_all(folder);
        fs::create_directories(folder);
      }
      if (c.update) {
        ASSERT_TRUE(RunPatch(options, MakeRequest(url1)).Succeeded());
      }
      // Kept already: the run writes nothing into the state folder but its database.
      WriteWholeFile(state + "/release.manifest", release.manifestFile);
    };
    // How many files the run makes or opens to write.
    uint64_t opened = 0;
    {
      Prepare();
      FaultInjectingPatchFileSystem counting(fileSystem_);
      ASSERT_TRUE(PatchEngine::Start(options, sink_.MakeLogger(0), &counting, {}, MakeRequest(url), nullptr)
                      .Succeeded());
      opened = counting.CallCount(Operation::OpenForWriting);
      ASSERT_GE(opened, 50u);
    }
    Prepare();
    sink_.Clear();
    {
      FlushedFolder flushed(state);
      PowerCutPatchFileSystem power(fileSystem_, install_);
      FaultInjectingPatchFileSystem full(power);
      // The disk fills once half the files are made: from then on, every call refused.
      std::atomic<bool> filled = false;
      full.BeforeCall(Operation::OpenForWriting, [&] {
        if (full.CallCount(Operation::OpenForWriting) < opened / 2 || filled.exchange(true)) return;
        full.FailCall(c.refused, full.CallCount(c.refused) + (c.refused == Operation::OpenForWriting ? 0 : 1),
                      noRoom, FaultInjectingPatchFileSystem::kEveryCallFromThen);
        if (c.database == Database::kFullAsTheDiskFills) vfs.full = true;
      });
      if (c.database == Database::kFullAtTheCommit) {
        full.BeforeCall(Operation::SyncVolume, [&] { vfs.full = true; });
      }
      const auto failed = PatchEngine::Start(options, sink_.MakeLogger(0), &full, {}, MakeRequest(url), nullptr);
      vfs.full = false;
      ASSERT_TRUE(filled.load()) << "the disk never filled";
      ASSERT_TRUE(failed.Failed());
      EXPECT_EQ(failed.GetFailure().GetCode(), PatchErrors::NoDiskSpace) << failed.GetFailure().GetMessage();
      if (c.database != Database::kHasRoom) {
        ASSERT_GT(vfs.refused.load(), 0) << "the database never met the full disk";
      }
      // The power goes right after the run.
      flushed.Cut();
      flushed.Leave([](const std::string&) { return FlushedFolder::Kind::kOnlyWhatWasFlushed; });
      power.CutNow();
      power.Leave(PowerCutPatchFileSystem::Kind::kOnlyWhatWasFlushed);
    }
    EXPECT_FALSE(fs::exists(state + "/patch.db.unsynced")) << "the run left its mark" << ::testing::PrintToString(sink_.Messages());
    EXPECT_FALSE(fs::exists(state + "/patch.db-journal")) << "the run left its journal";
    EXPECT_TRUE(RowsTheDiskDoesNotHold().empty()) << ::testing::PrintToString(RowsTheDiskDoesNotHold());

    sink_.Clear();
    Request next = MakeRequest(url);
    next.verifyAfter = true;
    const auto completed = RunPatch(RunOptions(), next);
    ASSERT_TRUE(completed.Succeeded()) << completed.GetFailure().GetMessage();
    EXPECT_FALSE(Contains(sink_.Messages(), "Rebuilding the patch database"))
        << ::testing::PrintToString(sink_.Messages());
    // Of an update, the files it did not touch are believed, not read again.
    if (c.update) {
      EXPECT_LE(completed->findings.unrecordedFiles, kTouched);
    }
    EXPECT_EQ(completed->finalFindings.Total(), 0u);
    ExpectInstalled(contents, release);
    if (HasFailure()) return;
  }
  vfs.Reset();
}

// A power cut at any moment of a run leaves what the next run completes, never bytes it
// takes for the release's. The power goes before each change a run makes below the
// install, and once after a run that ended; the install is left as such a cut may leave
// it (the files' names, sizes and times kept but only their flushed bytes, zeros beyond;
// or only what was flushed at all). The database's folder is taken for another disk's:
// the database is left as the run last wrote it (without its journal, which nothing
// flushes while the run goes), or as the run last flushed it; the mark beside it is there
// only where the run flushed it and its folder. The next run then ends with the release's
// files byte for byte and a verification that finds nothing, and so does an update after
// it, to a release that drops what this one has: nothing is left over.
TEST_F(PatchEngineTest, APowerCutAtAnyMomentLeavesWhatTheNextRunCompletes) {
  // Few files, so that a cut before each change stays quick: a file rewritten in place,
  // one kept, one deleted, one added in a new folder.
  const Contents first = {{"data/a.bin", RandomBytes(3 * kChunkSize, 1)},
                          {"data/b.bin", RandomBytes(2 * kChunkSize, 2)},
                          {"readme.txt", "The first release.\n"}};
  Contents second = first;
  second["data/a.bin"].replace(kChunkSize, kChunkSize, RandomBytes(kChunkSize, 3));
  second.erase("data/b.bin");
  second["more/c.bin"] = RandomBytes(kChunkSize + 100, 4);
  const Release release1 = MakeRelease(first);
  const Release release2 = MakeRelease(second, 1000);
  const std::string url1 = PublishInFolder(release1);
  const std::string url2 = PublishInFolder(release2);
  const std::string state = folder_.Path("state");
  const std::string database = state + "/patch.db";
  struct Case {
    const char* name;
    const std::string* from;  // null: from an empty folder
    const std::string& to;
    const Contents& contents;
    const Release& release;
    const std::string& then;  // the update after it, which drops a file of `contents`
    const Contents& thenContents;
    const Release& thenRelease;
  };
  using Left = FlushedFolder::Kind;
  for (const Case& test : {Case{"install", nullptr, url1, first, release1, url2, second, release2},
                           Case{"update", &url1, url2, second, release2, url1, first, release1}}) {
    // Where each run starts: the install and its state folder (the folders themselves
    // stay, so that the install keeps the folder its database records), with the
    // release's manifest kept there already, so that the database's folder is flushed
    // by nothing but the database and its mark.
    fs::remove_all(install_);
    fs::remove_all(state);
    fs::create_directories(install_);
    fs::create_directories(state);
    if (test.from != nullptr) {
      ASSERT_TRUE(RunPatch(RunOptions(), MakeRequest(*test.from)).Succeeded());
    }
    WriteWholeFile(state + "/release.manifest", test.release.manifestFile);
    const std::function<void()> Restore = SaveInstallAndState(state);
    uint64_t changes = 0;
    {
      PowerCutPatchFileSystem counting(fileSystem_, install_);
      ASSERT_TRUE(PatchEngine::Start(RunOptions(), sink_.MakeLogger(0), &counting, {}, MakeRequest(test.to), nullptr)
                      .Succeeded());
      changes = counting.Changes();
    }
    ASSERT_GT(changes, 3u);
    for (uint64_t cut = 1; cut <= changes + 1; ++cut) {
      for (const PowerCutPatchFileSystem::Kind kind :
           {PowerCutPatchFileSystem::Kind::kNamesAndSizesKept, PowerCutPatchFileSystem::Kind::kOnlyWhatWasFlushed}) {
        for (const Left databaseLeft : {Left::kNewest, Left::kOnlyWhatWasFlushed}) {
          SCOPED_TRACE(::testing::Message() << test.name << ": the power goes before change " << cut << " of "
                                            << changes << ", leaving "
                                            << (kind == PowerCutPatchFileSystem::Kind::kNamesAndSizesKept
                                                    ? "names and sizes"
                                                    : "only what was flushed")
                                            << " of the install, and the database "
                                            << (databaseLeft == Left::kNewest ? "as last written" : "as last flushed"));
          Restore();
          FlushedFolder flushed(state);
          PowerCutPatchFileSystem power(fileSystem_, install_);
          power.AtCut([&flushed] { flushed.Cut(); });
          power.CutAt(cut <= changes ? cut : 0);
          (void)PatchEngine::Start(RunOptions(), sink_.MakeLogger(0), &power, {}, MakeRequest(test.to), nullptr);
          power.CutNow();
          power.Leave(kind);
          // The mark is there only where it was flushed, whatever else reached the disk.
          flushed.Leave([&](const std::string& name) {
            return name.ends_with(".unsynced") ? Left::kOnlyWhatWasFlushed : databaseLeft;
          });
          if (databaseLeft == Left::kNewest) fs::remove(database + "-journal");

          Request next = MakeRequest(test.to);
          next.verifyAfter = true;
          const auto completed = RunPatch(RunOptions(), next);
          ASSERT_TRUE(completed.Succeeded()) << completed.GetFailure().GetMessage();
          EXPECT_TRUE(completed->verified);
          EXPECT_EQ(completed->finalFindings.Total(), 0u);
          ExpectInstalled(test.contents, test.release);
          if (HasFailure()) return;

          const auto updated = RunPatch(RunOptions(), MakeRequest(test.then));
          ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
          ExpectInstalled(test.thenContents, test.thenRelease);
          if (HasFailure()) return;
        }
      }
    }
  }
}

// A power cut tears the files it catches being written: of each, any of the pages written
// since its last flush may be on the disk and any not, and its size may be the old or the
// new one (FlushedFolder's torn files: the database, its journal, its mark). The power goes
// at every moment of a first install: before every third change it makes below the
// install and before each flush of the database's folder, with what reached the disk drawn
// anew for each; the run that recovers from it is then cut again at a point drawn for each.
// The recovery run is also cut at every point after a cut that leaves a journal holding
// what the commit it cut had begun (which Load plays back into the file). The next run
// ends with the release's files and a verification that finds nothing, and an update to a
// release that drops a file removes it: the install folder is still taken for the
// install's own, whatever the cuts tore.
TEST_F(PatchEngineTest, TornFilesOfACutFirstInstallOrOfItsRecoveryKeepTheInstallFolderItsOwn) {
  // Enough chunk rows that the database grows by pages while the files are written.
  const Contents first = {{"data/many.bin", RandomBytes(200 * 1024, 31)},
                          {"data/dropped.bin", RandomBytes(kChunkSize, 32)},
                          {"readme.txt", "The first release.\n"}};
  Contents second = first;
  second.erase("data/dropped.bin");
  ReleaseWriter::Options small;
  small.chunkSize = 1024;
  small.maxChunksPerBundle = 64;
  const auto Made = [&](const Contents& contents, uint64_t firstBundleId) {
    small.firstBundleId = firstBundleId;
    ReleaseWriter writer(small);
    for (const auto& [path, bytes] : contents) writer.AddFile(path, bytes);
    ManifestFileOptions signing;
    signing.signingKey = SigningKey();
    return writer.Build(signing);
  };
  const Release release = Made(first, 1);
  const Release release2 = Made(second, 1000);
  const std::string url = PublishInFolder(release);
  const std::string url2 = PublishInFolder(release2);
  const std::string state = folder_.Path("state");
  // Where a first install starts: nothing installed, and of its state only the release's
  // manifest, so that the state folder is flushed by the database and its mark alone.
  const auto Empty = [&] {
    for (const std::string& folder : {install_, state}) {
      fs::remove_all(folder);
      fs::create_directories(folder);
    }
    WriteWholeFile(state + "/release.manifest", release.manifestFile);
  };
  // Where the power goes: before the n-th change below the install, or before the n-th
  // flush of the state folder (0: not there).
  struct Cut {
    uint64_t change = 0;
    uint64_t flush = 0;
  };
  // A run of the first install cut at `cut`, then left as the cut tears it (drawn from
  // `seed`); the changes and flushes it made.
  const auto CutRun = [&](Cut cut, uint64_t seed) {
    FlushedFolder flushed(state);
    PowerCutPatchFileSystem power(fileSystem_, install_);
    power.AtCut([&flushed] { flushed.Cut(); });
    power.CutAt(cut.change);
    flushed.CutBeforeFlush(cut.flush, [&power] { power.CutNow(); });
    (void)PatchEngine::Start(RunOptions(), sink_.MakeLogger(0), &power, {}, MakeRequest(url), nullptr);
    const Cut made{power.Changes(), flushed.Flushes()};
    power.CutNow();
    power.Leave(seed % 2 == 0 ? PowerCutPatchFileSystem::Kind::kNamesAndSizesKept
                              : PowerCutPatchFileSystem::Kind::kOnlyWhatWasFlushed);
    flushed.Leave([](const std::string&) { return FlushedFolder::Kind::kTorn; }, seed);
    return made;
  };
  const auto Describe = [](const char* run, Cut cut, uint64_t seed) {
    return ::testing::Message() << run << " cut before " << (cut.change != 0 ? "change " : "flush ")
                                << (cut.change != 0 ? cut.change : cut.flush) << ", torn as drawn from " << seed;
  };
  // The cut points of a run of `whole` changes and flushes: every third change and every
  // flush.
  const auto Every = [](Cut whole) {
    std::vector<Cut> cuts;
    for (uint64_t change = 1; change <= whole.change; change += 3) cuts.push_back({change, 0});
    for (uint64_t flush = 1; flush <= whole.flush; ++flush) cuts.push_back({0, flush});
    return cuts;
  };
  // The next run completes the install; an update removes the file its release drops.
  const auto ExpectCompleted = [&] {
    Request next = MakeRequest(url);
    next.verifyAfter = true;
    const auto completed = RunPatch(RunOptions(), next);
    ASSERT_TRUE(completed.Succeeded()) << completed.GetFailure().GetMessage();
    EXPECT_TRUE(completed->verified);
    EXPECT_EQ(completed->finalFindings.Total(), 0u);
    ExpectInstalled(first, release);
    const auto updated = RunPatch(RunOptions(), MakeRequest(url2));
    ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
    ExpectInstalled(second, release2);
  };

  Empty();
  const Cut whole = CutRun({}, 0);
  ASSERT_GT(whole.change, 10u);
  ASSERT_GT(whole.flush, 3u);
  const std::vector<Cut> firstCuts = Every(whole);
  std::mt19937_64 draw(2024);
  for (size_t index = 0; index < firstCuts.size(); ++index) {
    const Cut cut = firstCuts[index];
    const uint64_t seed = 1 + index;
    SCOPED_TRACE(Describe("the first install", cut, seed));
    Empty();
    CutRun(cut, seed);
    // The recovery run, cut again at a point drawn, as far into it as the first install went.
    const Cut again = draw() % 2 == 0 ? Cut{1 + draw() % whole.change, 0} : Cut{0, 1 + draw() % whole.flush};
    SCOPED_TRACE(Describe("the recovery run", again, seed + 1000));
    CutRun(again, seed + 1000);
    ExpectCompleted();
    if (HasFailure()) return;
  }
  // The latest cut that leaves a journal holding something, as the journal on the disk
  // shows it.
  const auto JournalHoldsSomething = [&] {
    const std::string journal = state + "/patch.db-journal";
    const std::string start = fs::exists(journal) ? ReadWholeFile(journal).substr(0, 1) : "";
    return !start.empty() && start[0] != '\0';
  };
  Cut inCommit;
  for (uint64_t flush = whole.flush; flush > 0 && inCommit.flush == 0; --flush) {
    Empty();
    CutRun({0, flush}, 1);
    if (JournalHoldsSomething()) inCommit.flush = flush;
  }
  ASSERT_NE(inCommit.flush, 0u) << "no cut left a journal that holds something";
  // The recovery run from there cut at every point.
  Empty();
  CutRun(inCommit, 1);
  const std::function<void()> Restore = SaveInstallAndState(state);
  const std::vector<Cut> againCuts = Every(CutRun({}, 0));
  for (size_t index = 0; index < againCuts.size(); ++index) {
    SCOPED_TRACE(Describe("the first install", inCommit, 1));
    SCOPED_TRACE(Describe("the recovery run", againCuts[index], 2000 + index));
    Restore();
    CutRun(againCuts[index], 2000 + index);
    ExpectCompleted();
    if (HasFailure()) return;
  }
}

// The release's manifest that a run keeps beside its database (the self-update's seal
// names it) is on the disk by the run's end, also where that folder lies on another disk
// than the install, whose flush then does not reach it: the power goes right after the
// run, leaving of the state folder only what was flushed.
TEST_F(PatchEngineTest, TheManifestKeptBesideTheDatabaseIsOnTheDiskByTheRunsEnd) {
  const Release release = MakeRelease(FirstContents());
  const std::string manifest = PublishInFolder(release);
  PowerCutPatchFileSystem power(fileSystem_, folder_.Path("state"));
  const auto ran = PatchEngine::Start(RunOptions(), sink_.MakeLogger(0), &power, {}, MakeRequest(manifest), nullptr);
  ASSERT_TRUE(ran.Succeeded()) << ran.GetFailure().GetMessage();
  power.CutNow();
  power.Leave(PowerCutPatchFileSystem::Kind::kOnlyWhatWasFlushed);
  const std::string kept = folder_.Path("state/release.manifest");
  ASSERT_TRUE(fs::exists(kept)) << "the manifest never reached the disk";
  EXPECT_TRUE(ReadWholeFile(kept) == release.manifestFile) << "the manifest on the disk is not the release's";
}

// A run that ended has the removal of its mark on the disk too, and before it the removal
// of the database's journal: a power cut right after it leaves of the database's folder
// only what was flushed, or files torn as drawn from a few seeds, and the next run finds
// neither a mark nor a journal, believes its database and reads no file again.
TEST_F(PatchEngineTest, ARunThatEndedLeavesNoMarkForACutRightAfterIt) {
  const Contents first = FirstContents();
  const Release release = MakeRelease(first);
  const std::string manifest = PublishInFolder(release);
  const std::string state = folder_.Path("state");
  for (uint64_t seed = 0; seed <= 4; ++seed) {
    SCOPED_TRACE(seed == 0 ? std::string("only what was flushed") : "torn as drawn from " + std::to_string(seed));
    for (const std::string& folder : {install_, state}) {
      fs::remove_all(folder);
      fs::create_directories(folder);
    }
    {
      FlushedFolder flushed(state);
      const auto installed = RunPatch(RunOptions(), MakeRequest(manifest));
      ASSERT_TRUE(installed.Succeeded()) << installed.GetFailure().GetMessage();
      flushed.Cut();
      flushed.Leave(
          [seed](const std::string&) {
            return seed == 0 ? FlushedFolder::Kind::kOnlyWhatWasFlushed : FlushedFolder::Kind::kTorn;
          },
          seed);
    }
    EXPECT_FALSE(fs::exists(state + "/patch.db.unsynced")) << "the mark's removal never reached the disk";
    EXPECT_FALSE(fs::exists(state + "/patch.db-journal")) << "the journal's removal never reached the disk";
    Request check = MakeRequest(manifest);
    check.verifyAfter = true;
    const auto next = RunPatch(RunOptions(), check);
    ASSERT_TRUE(next.Succeeded()) << next.GetFailure().GetMessage();
    EXPECT_EQ(next->findings.unrecordedFiles, 0u) << "the next run read every file again";
    EXPECT_EQ(next->finalFindings.Total(), 0u);
    ExpectInstalled(first, release);
  }
  // Whenever the power goes, a disk without the mark has no journal either: a program
  // that takes any journal for damage would otherwise rebuild a settled database. The
  // first run counts the flushes; the power then goes before each of them and after the
  // last.
  uint64_t flushes = 0;
  for (uint64_t cut = 0; cut == 0 || cut <= flushes + 1; ++cut) {
    SCOPED_TRACE("cut before flush " + std::to_string(cut));
    for (const std::string& folder : {install_, state}) {
      fs::remove_all(folder);
      fs::create_directories(folder);
    }
    FlushedFolder flushed(state);
    flushed.CutBeforeFlush(cut);
    const auto installed = RunPatch(RunOptions(), MakeRequest(manifest));
    ASSERT_TRUE(installed.Succeeded()) << installed.GetFailure().GetMessage();
    if (cut == 0) {
      flushes = flushed.Flushes();
      continue;
    }
    flushed.Cut();
    flushed.Leave([](const std::string&) { return FlushedFolder::Kind::kOnlyWhatWasFlushed; });
    if (!fs::exists(state + "/patch.db.unsynced")) {
      EXPECT_FALSE(fs::exists(state + "/patch.db-journal")) << "the mark's removal reached the disk first";
    }
  }
}

// An install outlasts a new mount of its file system, which may give it another device
// number: btrfs hands one out at each mount (so also at each start of the machine), and an
// ext4 or xfs disk attached at another place has that place's. The install and its
// database lie on a file system of the test's own, mounted again once its number is taken
// by another (as the system shows it); the update then still takes the folder for the
// install's own and removes what the new release drops. Skipped where the machine cannot
// mount.
TEST_F(PatchEngineTest, AnInstallOutlastsANewMountOfItsFileSystem) {
  const Contents first = FirstContents();
  const Contents second = SecondContents();  // without data/file9.bin
  const Release release1 = MakeRelease(first);
  const Release release2 = MakeRelease(second, 1000);
  const std::string url1 = PublishInFolder(release1);
  const std::string url2 = PublishInFolder(release2);
  using Type = LoopFileSystem::Type;
  const struct {
    const char* name;
    Type type;
    uint64_t megabytes;
  } cases[] = {{"btrfs", Type::kBtrfs, 160}, {"ext4", Type::kExt4, 160}, {"xfs", Type::kXfs, 320}};
  std::string skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateMounts mounts;
    if (!mounts.Refusal().empty()) GTEST_SKIP() << mounts.Refusal();
    const std::string disk = folder_.Path(std::string("disk-") + c.name);
    const std::string image = folder_.Path(std::string(c.name) + ".img");
    fs::create_directories(disk);
    LoopFileSystem loop(mounts, image, disk, c.megabytes, c.type);
    if (!loop.Refusal().empty()) {
      skipped += std::string(c.name) + ": " + loop.Refusal() + "; ";
      continue;
    }
    const std::string install = disk + "/install";
    fs::create_directories(install);
    fs::create_directories(disk + "/state");
    const auto On = [&](const std::string& url) { return RequestIn(url, install, disk + "/state"); };
    {
      PosixPatchFileSystem files(install);
      const auto installed = PatchEngine::Start(RunOptions(), sink_.MakeLogger(0), &files, {}, On(url1), nullptr);
      ASSERT_TRUE(installed.Succeeded()) << installed.GetFailure().GetMessage();
    }
    bool moved = false;
    ASSERT_TRUE(loop.MountAgainElsewhere(disk, folder_.Path(std::string(c.name) + "-holder"), moved))
        << loop.Refusal();
    if (!moved) {
      skipped += std::string(c.name) + ": the system gave the same device number again; ";
      continue;
    }

    Request update = On(url2);
    update.verifyAfter = true;
    PosixPatchFileSystem files(install);
    const auto updated = PatchEngine::Start(RunOptions(), sink_.MakeLogger(0), &files, {}, update, nullptr);
    ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
    EXPECT_EQ(updated->folderClaim, PatchEngine::InstallFolderClaim::Outcome::kClaimed);
    EXPECT_TRUE(updated->verified);
    EXPECT_EQ(updated->finalFindings.Total(), 0u);
    EXPECT_FALSE(fs::exists(install + "/data/file9.bin")) << "a file the release dropped stays";
    for (const auto& [path, bytes] : second) EXPECT_TRUE(ReadWholeFile(install + "/" + path) == bytes) << path;
  }
  if (skipped.size() > 0 && !HasFailure()) GTEST_SKIP() << skipped;
}

// Shuts the file system that holds `folder` down as a power cut would: what it has not
// put in its log is lost (the shutdown ext4 and xfs share, without flushing the log).
// Empty when done, else why not.
std::string ShutDownWithoutLogFlush(const std::string& folder) {
  constexpr unsigned long kShutDown = _IOR('X', 125, uint32_t);
  constexpr uint32_t kWithoutLogFlush = 2;
  const int held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (held < 0) return "cannot open " + folder + ": " + std::strerror(errno);
  uint32_t flags = kWithoutLogFlush;
  const int done = ::ioctl(held, kShutDown, &flags);
  const std::string why = done == 0 ? std::string() : std::string("cannot shut it down: ") + std::strerror(errno);
  ::close(held);
  return why;
}

// Writes what the files directly in `folder` hold in memory to where they lie on the disk,
// without flushing (as the kernel's writeback may at any moment): their sizes and new
// blocks stay unrecorded until the file system commits its log.
void WriteBack(const std::string& folder) {
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const int file = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) continue;
    ::sync_file_range(file, 0, 0,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    ::close(file);
  }
}

// A real power cut, as a file system shut down without flushing its log leaves it: the
// install and its state lie on an ext4 or an xfs file system of the test's own, which is
// shut down, unmounted and mounted again (its log played back) for the next run:
//  - right after a first install that ended: the next run takes the install as settled
//    and reads no file again, and no journal stands beside its database;
//  - before the last change of a first install of many files, once what the run wrote
//    into its database's folder without flushing it was written back: the next run
//    completes the install, and an update removes the files its release drops.
// Skipped where the machine cannot mount or shut a file system down.
TEST_F(PatchEngineTest, ARealPowerCutLeavesTheInstallSettledOrItsFolderItsOwn) {
  Contents first;
  for (int i = 0; i < 300; ++i) {
    first["data/folder" + std::to_string(i % 10) + "/file" + std::to_string(i) + ".txt"] =
        "file " + std::to_string(i) + "\n";
  }
  Contents second = first;
  for (int i = 0; i < 300; i += 10) second.erase("data/folder0/file" + std::to_string(i) + ".txt");
  const Release release1 = MakeRelease(first);
  const Release release2 = MakeRelease(second, 1000);
  const std::string url1 = PublishInFolder(release1);
  const std::string url2 = PublishInFolder(release2);
  // The changes a first install makes below the install, counted here.
  uint64_t changes = 0;
  {
    PowerCutPatchFileSystem counting(fileSystem_, install_);
    ASSERT_TRUE(PatchEngine::Start(RunOptions(), sink_.MakeLogger(0), &counting, {}, MakeRequest(url1), nullptr)
                    .Succeeded());
    changes = counting.Changes();
  }
  using Type = LoopFileSystem::Type;
  const struct {
    const char* name;
    Type type;
    uint64_t megabytes;
  } systems[] = {{"ext4", Type::kExt4, 64}, {"xfs", Type::kXfs, 320}};
  std::string skipped;
  for (const auto& system : systems) {
    for (const bool afterTheRun : {true, false}) {
      SCOPED_TRACE(::testing::Message() << system.name
                                        << (afterTheRun ? ", right after a run that ended"
                                                        : ", before the last change of a first install"));
      PrivateMounts mounts;
      if (!mounts.Refusal().empty()) GTEST_SKIP() << mounts.Refusal();
      const std::string name = std::string(system.name) + (afterTheRun ? "-after" : "-during");
      const std::string disk = folder_.Path("disk-" + name);
      const std::string image = folder_.Path(name + ".img");
      fs::create_directories(disk);
      LoopFileSystem loop(mounts, image, disk, system.megabytes, system.type);
      if (!loop.Refusal().empty()) {
        skipped += name + ": " + loop.Refusal() + "; ";
        continue;
      }
      const std::string install = disk + "/install";
      const std::string state = disk + "/state";
      fs::create_directories(install);
      fs::create_directories(state);
      const auto On = [&](const std::string& url) { return RequestIn(url, install, state); };
      std::string refused;
      {
        PosixPatchFileSystem files(install);
        PowerCutPatchFileSystem power(files, install);
        if (!afterTheRun) {
          power.CutAt(changes);
          power.AtCut([&] {
            WriteBack(state);
            refused = ShutDownWithoutLogFlush(disk);
          });
        }
        const auto ran = PatchEngine::Start(RunOptions(), sink_.MakeLogger(0), &power, {}, On(url1), nullptr);
        if (afterTheRun) {
          ASSERT_TRUE(ran.Succeeded()) << ran.GetFailure().GetMessage();
          refused = ShutDownWithoutLogFlush(disk);
        } else {
          ASSERT_TRUE(power.WasCut()) << "the run made fewer changes than counted";
        }
      }
      if (!refused.empty()) {
        skipped += name + ": " + refused + "; ";
        continue;
      }
      ASSERT_TRUE(loop.UnmountOnceLetGo(disk)) << loop.Refusal();
      ASSERT_TRUE(loop.Mount(image, disk)) << loop.Refusal();

      PosixPatchFileSystem files(install);
      Request check = On(url1);
      check.verifyAfter = true;
      const auto next = PatchEngine::Start(RunOptions(), sink_.MakeLogger(0), &files, {}, check, nullptr);
      ASSERT_TRUE(next.Succeeded()) << next.GetFailure().GetMessage();
      EXPECT_TRUE(next->verified);
      EXPECT_EQ(next->finalFindings.Total(), 0u);
      if (afterTheRun) {
        EXPECT_EQ(next->findings.unrecordedFiles, 0u) << "the next run read every file again";
        EXPECT_FALSE(fs::exists(state + "/patch.db-journal")) << "the journal's removal never reached the disk";
        continue;
      }
      const auto updated = PatchEngine::Start(RunOptions(), sink_.MakeLogger(0), &files, {}, On(url2), nullptr);
      ASSERT_TRUE(updated.Succeeded()) << updated.GetFailure().GetMessage();
      EXPECT_EQ(updated->folderClaim, PatchEngine::InstallFolderClaim::Outcome::kClaimed);
      size_t left = 0;
      for (const auto& [path, bytes] : first) {
        if (!second.contains(path) && fs::exists(install + "/" + path)) ++left;
      }
      EXPECT_EQ(left, 0u) << "files the release dropped stay";
      for (const auto& [path, bytes] : second) EXPECT_TRUE(ReadWholeFile(install + "/" + path) == bytes) << path;
    }
  }
  if (!skipped.empty() && !HasFailure()) GTEST_SKIP() << skipped;
}

// A run that cannot put what it wrote on the disk does not end 0, and leaves the
// database's mark, whatever kept the flush from succeeding (the install folder gone, too):
// the next run reads every file, and reports what it found unrecorded, before it believes
// anything.
TEST_F(PatchEngineTest, ARunThatCannotFlushTheInstallFailsAndTheNextReadsEveryFile) {
  const Contents first = FirstContents();
  const Release release = MakeRelease(first);
  const std::string manifest = PublishInFolder(release);
  const std::string mark = folder_.Path("state/patch.db.unsynced");
  const struct {
    const char* what;
    Failure failure;
  } cases[] = {
      {"an input/output error", Failure(PatchErrors::CorruptData, "Error code 1117: Input/output error")},
      {"the folder not found", Failure(PatchErrors::FileNotFound, "Error code 2: No such file or directory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(install_);
    fs::remove_all(folder_.Path("state"));
    fs::create_directories(install_);
    fs::create_directories(folder_.Path("state"));
    FaultInjectingPatchFileSystem unflushable(fileSystem_);
    unflushable.FailCall(FaultInjectingPatchFileSystem::Operation::SyncVolume, 1, c.failure);
    auto failed =
        PatchEngine::Start(RunOptions(), sink_.MakeLogger(0), &unflushable, {}, MakeRequest(manifest), nullptr);
    ASSERT_TRUE(failed.Failed());
    EXPECT_EQ(std::string(failed.GetFailure().GetMessage()),
              "Error flushing the install " + install_ + " to the disk: " + c.failure.GetMessage());
    EXPECT_TRUE(fs::exists(mark));

    MaybeType<Failure, PatchEngine::RunSummary> next = RunPatch(RunOptions(), MakeRequest(manifest));
    ASSERT_TRUE(next.Succeeded()) << next.GetFailure().GetMessage();
    EXPECT_EQ(next->findings.unrecordedFiles, first.size());
    EXPECT_TRUE(next->repaired);
    EXPECT_FALSE(fs::exists(mark));
    ExpectInstalled(first, release);
  }
}

// A run that writes nothing into the install (a verification without the update, a
// seeding) makes no mark beside the database at any moment, so that a cut during it costs
// the next run nothing; a run that writes has its mark before its first write.
TEST_F(PatchEngineTest, ARunThatWritesNothingIntoTheInstallMakesNoMark) {
  const Contents first = FirstContents();
  const Release release = MakeRelease(first);
  const std::string manifest = PublishInFolder(release);
  const std::string mark = folder_.Path("state/patch.db.unsynced");
  const auto Check = [&] {
    Request request = MakeRequest(manifest);
    request.skipUpdate = true;
    request.verifyAfter = true;
    return request;
  };
  const auto Seeding = [&] {
    Request request = MakeRequest(manifest);
    request.seedPath = folder_.Path("seed");
    return request;
  };
  const struct {
    const char* what;
    std::function<Request()> request;
    bool marks;
  } cases[] = {
      {"an install", [&] { return MakeRequest(manifest); }, true},
      {"a verification without the update", Check, false},
      {"a seeding", Seeding, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> seen = false;
    FaultInjectingPatchFileSystem watched(fileSystem_);
    for (const auto operation : {FaultInjectingPatchFileSystem::Operation::OpenForWriting,
                                 FaultInjectingPatchFileSystem::Operation::CreateDirectories,
                                 FaultInjectingPatchFileSystem::Operation::ListDirectory,
                                 FaultInjectingPatchFileSystem::Operation::GetStatus}) {
      watched.BeforeCall(operation, [&] {
        if (fs::exists(mark)) seen = true;
      });
    }
    auto ran = PatchEngine::Start(RunOptions(), sink_.MakeLogger(0), &watched, {}, c.request(), nullptr);
    ASSERT_TRUE(ran.Succeeded()) << ran.GetFailure().GetMessage();
    EXPECT_EQ(seen.load(), c.marks);
    EXPECT_FALSE(fs::exists(mark));
  }
  ExpectInstalled(first, release);
}

// One run per install: while another holder has the install's lock, a run fails at once
// naming the install and touches nothing; the lock goes with the run that held it.
TEST_F(PatchEngineTest, ARunOnAnInstallAnotherRunHoldsTouchesNothing) {
  const Release release = MakeRelease(FirstContents());
  const Request request = MakeRequest("http://127.0.0.1:1/releases/" + ReleaseFileName(release));
  const std::string lockPath = PatchEngine::InstallLockPath(request);
  EXPECT_EQ(lockPath, folder_.Path("state/patch.db.lock"));
  {
    std::unique_ptr<FileLock> held = FileLockAtPath::TryLockExclusive(lockPath.c_str());
    ASSERT_NE(held, nullptr);
    MaybeType<Failure, PatchEngine::RunSummary> refused = RunPatch(RunOptions(), request);
    ASSERT_TRUE(refused.Failed());
    EXPECT_EQ(refused.GetFailure().GetCode(), PatchErrors::FileLocked);
    EXPECT_EQ(std::string(refused.GetFailure().GetMessage()),
              "Another patch run is working on the install " + install_ + " (it holds " + lockPath + ")");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_.Path("state")), fs::directory_iterator()), 1)
        << "nothing but the lock file";
  }
  // With the manifest on disk the run needs no server; its lock is gone when it ends.
  WriteWholeFile(folder_.Path("state/release.manifest"), release.manifestFile);
  Request skip = request;
  skip.skipUpdate = true;
  MaybeType<Failure, PatchEngine::RunSummary> ran = RunPatch(RunOptions(), skip);
  ASSERT_TRUE(ran.Succeeded()) << ran.GetFailure().GetMessage();
  EXPECT_FALSE(fs::exists(lockPath));

  // A lock file that cannot be made, or a folder at its name, is no other run; the
  // failure says why.
  Request nowhere = skip;
  nowhere.databasePath = folder_.Path("missing/patch.db");
  MaybeType<Failure, PatchEngine::RunSummary> unlockable = RunPatch(RunOptions(), nowhere);
  ASSERT_TRUE(unlockable.Failed());
  EXPECT_EQ(std::string(unlockable.GetFailure().GetMessage()),
            "Cannot lock the install " + install_ + " with the lock file " + folder_.Path("missing/patch.db.lock") +
                ": Error code 2: No such file or directory");
  fs::create_directories(lockPath);
  MaybeType<Failure, PatchEngine::RunSummary> inTheWay = RunPatch(RunOptions(), skip);
  ASSERT_TRUE(inTheWay.Failed());
  EXPECT_EQ(std::string(inTheWay.GetFailure().GetMessage()),
            "Cannot lock the install " + install_ + " with the lock file " + lockPath + ": it is not a regular file");
}

// Given its database and manifest copy by name in a folder held open, a run takes its
// lock, keeps its database and stores and reads the manifest in that folder, wherever it
// has been moved since, and names them by the folder's path; nothing lands in a folder
// put at the old path.
TEST_F(PatchEngineTest, ARunGivenAHeldStateFolderKeepsEverythingThere) {
  const Contents first = FirstContents();
  const Release release = MakeRelease(first);
  const std::string manifest = PublishInFolder(release);
  Platform::HeldFolderOrError held = Platform::HoldTrustedFolder(folder_.Path("state"));
  ASSERT_EQ(held.error, 0u);
  fs::rename(folder_.Path("state"), folder_.Path("moved"));
  fs::create_directories(folder_.Path("state"));
  Request request = MakeRequest(manifest);
  request.databasePath.clear();
  request.manifestPath.clear();
  request.databaseIn = Request::FileIn{&held.held, "patch.db"};
  request.manifestIn = Request::FileIn{&held.held, "release.manifest"};
  const std::string lockPath = folder_.Path("state/patch.db.lock");
  EXPECT_EQ(PatchEngine::InstallLockPath(request), lockPath);
  {
    std::unique_ptr<FileLock> other = FileLockAtPath::TryLockExclusive(folder_.Path("moved/patch.db.lock").c_str());
    ASSERT_NE(other, nullptr);
    MaybeType<Failure, PatchEngine::RunSummary> refused = RunPatch(RunOptions(), request);
    ASSERT_TRUE(refused.Failed());
    EXPECT_EQ(refused.GetFailure().GetCode(), PatchErrors::FileLocked);
    EXPECT_EQ(std::string(refused.GetFailure().GetMessage()),
              "Another patch run is working on the install " + install_ + " (it holds " + lockPath + ")");
  }
  MaybeType<Failure, PatchEngine::RunSummary> ran = RunPatch(RunOptions(), request);
  ASSERT_TRUE(ran.Succeeded()) << ran.GetFailure().GetMessage();
  EXPECT_TRUE(Contains(sink_.Messages(), "to " + folder_.Path("state/release.manifest")));
  EXPECT_TRUE(ReadWholeFile(folder_.Path("moved/release.manifest")) == release.manifestFile);
  EXPECT_TRUE(fs::is_regular_file(folder_.Path("moved/patch.db")));
  EXPECT_FALSE(fs::exists(folder_.Path("moved/patch.db.lock")));
  EXPECT_TRUE(fs::is_empty(folder_.Path("state"))) << "something landed in the folder at the old path";
  fs::remove(folder_.Path("state"));
  fs::rename(folder_.Path("moved"), folder_.Path("state"));
  ExpectInstalled(first, release);

  // The next run reads the release from the copy kept there, with the published one gone,
  // and finds the install recorded.
  fs::remove(manifest);
  request.skipUpdate = true;
  MaybeType<Failure, PatchEngine::RunSummary> again = RunPatch(RunOptions(), request);
  ASSERT_TRUE(again.Succeeded()) << again.GetFailure().GetMessage();
  EXPECT_TRUE(Contains(sink_.Messages(), "Loading manifest " + folder_.Path("state/release.manifest")));
  EXPECT_EQ(again->installFiles, first.size());
}

// A seeding writes the release's bundles to a folder; an install then reads every chunk
// from there through a chain of seed folders, with the server gone.
TEST_F(PatchEngineTest, SeedsAFolderThenInstallsFromItOffline) {
  StartServer();
  const Contents contents = FirstContents();
  const Release release = MakeRelease(contents);
  Publish(release);
  const std::string url = ManifestUrl(release);

  Request seed = MakeRequest(url);
  seed.databasePath.clear();
  seed.seedPath = folder_.Path("seed");
  MaybeType<Failure, PatchEngine::RunSummary> seeded = RunPatch(RunOptions(), seed);
  ASSERT_TRUE(seeded.Succeeded()) << seeded.GetFailure().GetMessage();
  EXPECT_TRUE(fs::is_empty(install_));
  EXPECT_FALSE(fs::is_empty(folder_.Path("seed")));
  // The seeding reports through the run's logger.
  EXPECT_TRUE(Contains(sink_.Messages(), "Starting seeding to " + folder_.Path("seed")));
  EXPECT_TRUE(Contains(sink_.Messages(), "Seed completed in "));
  EXPECT_FALSE(Contains(sink_.Messages(), "Update completed in "));
  bool bundlesFollowed = false;
  for (const ProgressState& state : Progress()) {
    if (state.kind == ProgressKind::Update && state.writtenDone > 0) bundlesFollowed = true;
  }
  EXPECT_TRUE(bundlesFollowed);

  // The folder listed last is asked first and falls back to the one before it.
  server_.reset();
  fs::create_directories(folder_.Path("empty"));
  Request install = MakeRequest(url);
  install.seedBundlePaths = {folder_.Path("seed"), folder_.Path("empty")};
  MaybeType<Failure, PatchEngine::RunSummary> installed = RunPatch(RunOptions(), install);
  ASSERT_TRUE(installed.Succeeded()) << installed.GetFailure().GetMessage();
  ExpectInstalled(contents, release);
  EXPECT_TRUE(RunThreads().empty());
}

}  // namespace
}  // namespace Vell::Testing
