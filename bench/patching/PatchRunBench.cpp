// Whole patch runs and the release tool against their floors and against casync, on the
// trees of bench/patching/BenchTrees.h (2 GiB by default), served by one nginx on
// 127.0.0.1. Everything is timed in elapsed time, one call a turn, 5 rounds unless
// VELL_BENCH_ROUNDS says otherwise.
//
// Releases. Release a is the old tree; release b rewrites the middle half of every fifth
// file, a tenth of the content. Both are made by the release tool's streaming writer
// (fixed 64 KiB chunks, as earlier builds of the tool cut them, so that the patch runs'
// figures stay comparable from build to build; zstd level 3, 64 chunks a bundle, signed)
// into nginx's document root; casync's store is made from the same trees with `casync
// make --chunk-size=65536` and served by the same nginx. Paths under /single/ and /none/
// reach the same files through nginx locations with `max_ranges 1` and `max_ranges 0`.
//
// Update (a to b), a call: an install of release a with its database (copied back from
// a pristine copy, paused out of the timed span) is brought to release b by a patch run
// with its default options. Against:
//   - the floor: the largest of three, each timed alone: curl fetching the same range
//     requests the run made (recorded in a run of its own, `--parallel-max 8`, to
//     /dev/null), writing the changed bytes into the changed files, and decompressing
//     and hashing the changed chunks over every core; at most 1.1 of it;
//   - `casync extract` of b's index from the HTTP store with the old tree as seed; at
//     most 0.05 of it.
// Install (b from empty), a call: a patch run into an empty folder. Against its floor
// (the largest of curl fetching every bundle of b, writing the tree into new files, and
// decoding every chunk over the cores; at most 1.15) and `casync extract` without a
// seed (at least 5 times its speed).
// Install from a seed folder: a patch run whose manifest is a local file and whose seed
// folder holds b's bundles, against `casync extract` from a local store; at least 1.5
// times its speed.
// Release tool: `vell_make_release` of the new tree (cut by content, as it cuts by
// default), against `casync make` of it; at most 1.5 of its time, at most 512 MiB
// resident. The same with one bundle of every
// chunk, against the default bundles: at most 1.2 of their time, at most 512 MiB.
// Repair: a full repair (verify and rechunk every file, then nothing more) of the
// updated install, against `casync make` of the same tree; at least 3 times its speed.
//
// Bytes fetched (nginx's access log, one run each): the update from nginx at most 1.1
// of the changed chunks' compressed size, through /single/ too; through /none/ at most
// the bundles that hold changed chunks, each once.
// Memory and threads (the `patch` command of the launcher as a process of its own, its
// peak resident set and thread count read every 10 ms): the update within the download
// window plus the chunk cache plus 64 MiB, the install within 160 MiB; casync's peaks
// beside them; threads at most the cores plus the connections plus four.
//
// Scattered changes and large bundles (made when the first of their benchmarks runs):
// release b16 is the new tree in bundles of 512 chunks (about 16 MiB each); release s
// rewrites about a tenth of the new tree's chunks, each chosen at random, in bundles of
// the same size, so that nearly every bundle holds a few changed chunks among many
// unchanged ones. The update from b16 to s, a call: through `max_ranges 1` at most 1.5
// of its time through nginx's default; bytes fetched (one run each) at most 1.1 of the
// changed chunks' compressed size as nginx is and through `max_ranges 1`, through
// `max_ranges 0` at most the bundles holding changed chunks, each once. The install of
// b16 from empty, a call: at most 1.15 of the time of the install of b (2 MiB bundles);
// the `patch` command's peak resident set installing b16 within the download window
// plus the chunk cache plus 64 MiB (b's beside it).
//
// A small update (made when its benchmark first runs): release t rewrites eight pieces
// of 256 KiB, 1 MiB apart, in each of four files of the new tree, in bundles of 512
// chunks, so that a few MB of changed chunks lie in several stretches of each of a few
// 16 MiB bundles. The update from b16 to t, a call, through nginx's default,
// `max_ranges 1` and `max_ranges 0` (times shown);
// then one run each with what nginx sent for t's bundles, its requests and those it
// answered with the whole file (200): through nginx's default and `max_ranges 1` at
// most 1.1 of the changed chunks' compressed size, through `max_ranges 0` at most the
// bundles holding changed chunks, each once (its ratio to the changed chunks shown).
// The scattered update reports the same counts.
//
// Many files (made when its benchmark runs): release m is a tree of 5,600 files of 1 KiB
// to about twice the average size, VELL_BENCH_MANY_MIB in total (1024 by default), in
// three levels of folders (216 folders of about 26 files), as a game's data often is.
// The install of m from empty, a call: the `patch` command into an empty folder (rooted
// at the install as it always is, so every path below it is reached without following
// links), against `cp -a` of the tree (one mkdir a folder, one open, write and close a
// file), reported with no target; when VELL_BENCH_BASELINE_LAUNCHER names the program of
// another build, its `patch` command takes turns too, for a before and after in one run.
// Beside the times, the system calls per file of each `patch` command, counted by
// `strace -f -c` in a run of its own.
//
// Runs on the disk (made when their benchmarks run): release d is a tree of 10,000 files
// in 216 folders, VELL_BENCH_DURABLE_MIB in total (1024 by default); release d2 the same
// tree with the middle half of every tenth file rewritten. A patch run puts what it wrote
// on the disk before it ends (it flushes the install's volume, then its database); the
// builds before did not. The install of d from empty and the update from d to d2, a call
// each: the `patch` command, against `cp -a` of the tree (of d2 for the update) followed
// by `sync -f` of its volume (shown), and, when VELL_BENCH_BASELINE_LAUNCHER names the
// program of a build without the flushing, that build's `patch` command followed by the
// same sync: at most 1.05 of its time. Every turn starts on a flushed disk, the update's
// from a copy of d's install and database.
//
// Small files (made when its benchmark runs): release f is a tree of 10,000 files of 8 KiB
// in 200 folders. The install of f from empty, a call: the `patch` command against `cp -a`
// of the tree followed by `sync -f` of its volume, at most 1.2 of its time; when
// VELL_BENCH_BASELINE_LAUNCHER names the program of another build, its `patch` command
// takes turns too (shown). Beside the times, the bytes each `patch` command writes into its
// database and the database's journal, counted by `strace -f -y` in a run of its own: at
// most a tenth of the tree's bytes.
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <sys/resource.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "base/Paths.h"
#include "base/platform/Environment.h"
#include "base/platform/HardwareThreads.h"
#include "bench/patching/BenchTrees.h"
#include "bench/support/Comparison.h"
#include "patching/download/DownloadClient.h"
#include "patching/engine/PatchEngine.h"
#include "patching/formats/ChunkId.h"
#include "base/PosixPatchFileSystem.h"
#include "patching/formats/ReleaseManifest.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestCertificates.h"
#include "tools/release/FolderRelease.h"

namespace {

using VellBench::kMiB;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kChunkSize = 64 * 1024;
constexpr uint8_t kChunkingVersion = 3;
constexpr int kCurlParallel = 8;
constexpr uint64_t kTimeoutMs = 3600000;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A field of /proc/<pid>/status (in bytes for the kB fields); 0 when it cannot be read.
uint64_t StatusField(const std::string& pid, const char* field, uint64_t unit) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10) * unit;
  }
  return 0;
}

struct Watched {
  int64_t status = -1;  // -1: it could not start or did not end in time
  uint64_t peakBytes = 0;
  uint64_t mostThreads = 0;
};

// Runs a program to its end; its peak resident set and most threads, read every 10 ms.
Watched RunWatched(const std::vector<std::string>& arguments) {
  Watched watched;
  Vell::Testing::ChildProcess child;
  if (child.Start(arguments) != 0) return watched;
  const std::string pid = std::to_string(child.ProcessId());
  std::atomic<bool> ended{false};
  std::atomic<uint64_t> peak{0};
  std::atomic<uint64_t> threads{0};
  std::thread sampler([&] {
    while (!ended) {
      peak = std::max(peak.load(), StatusField(pid, "VmHWM:", 1024));
      threads = std::max(threads.load(), StatusField(pid, "Threads:", 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const bool finished = child.WaitFor(kTimeoutMs);
  ended = true;
  sampler.join();
  watched.peakBytes = peak;
  watched.mostThreads = threads;
  watched.status = finished ? child.ExitStatus() : -1;
  return watched;
}

bool Run(const std::vector<std::string>& arguments) { return Vell::Testing::RunProgram(arguments, kTimeoutMs) == 0; }

struct ChangedRegion {
  std::string path;
  uint64_t offset = 0;
  std::string bytes;
};

// A chunk of a release: its bundle file and where its bytes lie there.
struct StoredChunk {
  uint64_t id = 0;
  uint64_t offset = 0;
  uint32_t compressedSize = 0;
  uint32_t uncompressedSize = 0;
};

// A download client factory whose clients record every request's URL and Range header.
struct RecordedRequests {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> requests;  // URL, Range value

  Vell::PatchEngine::ClientFactory Factory(Vell::PatchFileSystem* fileSystem) {
    class Recording final : public Vell::PatchDownloader::Client {
     public:
      Recording(std::unique_ptr<Client> inner, RecordedRequests* record) : inner_(std::move(inner)), record_(record) {}
      uint64_t Request(Vell::HttpClient::Request request) override {
        std::string range;
        for (const auto& [name, value] : request.headers) {
          if (name == "range") range = value;
        }
        {
          std::lock_guard<std::mutex> lock(record_->mutex);
          record_->requests.emplace_back(request.url, range);
        }
        return inner_->Request(std::move(request));
      }
      void CancelRequest(uint64_t id) override { inner_->CancelRequest(id); }

     private:
      std::unique_ptr<Client> inner_;
      RecordedRequests* record_;
    };
    auto inner = Vell::PatchDownloader::MakeSharedClientFactory(fileSystem);
    return [inner, this](const Vell::HttpClient::Options& options)
               -> Vell::MaybeType<Vell::Failure, std::unique_ptr<Vell::PatchDownloader::Client>> {
      auto made = inner(options);
      if (made.Failed()) return made.TakeFailure();
      return std::unique_ptr<Vell::PatchDownloader::Client>(std::make_unique<Recording>(made.TakeValue(), this));
    };
  }
};

struct Fixture {
  Vell::Testing::ScopedTemporaryFolder folder{"vell-patch-run-bench"};
  std::unique_ptr<Vell::Testing::NginxServer> server;
  Vell::Testing::EvpPkeyPtr key;
  std::string keyPem = folder.Path("private.pem");
  std::string publicPem = folder.Path("public.pem");
  Vell::PosixPatchFileSystem fileSystem;
  uint64_t treeBytes = 0;
  std::string root;
  std::string oldTree = folder.Path("old");
  std::string newTree = folder.Path("new");
  std::string pristine = folder.Path("pristine");  // release a installed, and its database
  std::string install = folder.Path("install");
  std::string database = folder.Path("install.patchdb");
  std::string scratch = folder.Path("scratch");  // each turn's output, removed after it
  std::string floorTree = folder.Path("floor");
  std::string oldIndex = folder.Path("old.caidx");
  std::string newIndex = folder.Path("new.caidx");
  std::string accessLog = folder.Path("access.log");
  std::string manifestA;  // below the document root: "a/manifests/....manifest"
  std::string manifestB;
  std::string releaseTool = VELL_BENCH_RELEASE_TOOL;
  std::string launcher = VELL_BENCH_LAUNCHER;

  // Release b: every bundle file with its chunks; the changed chunks.
  std::map<std::string, std::vector<StoredChunk>> bundlesB;  // bundle file path -> chunks
  std::vector<std::string> changedCompressed;
  std::vector<StoredChunk> changedChunks;
  uint64_t changedCompressedBytes = 0;
  std::map<std::string, uint64_t> changedBundleSizes;  // bundle file name -> size
  std::vector<ChangedRegion> regions;
  std::vector<std::pair<std::string, std::string>> updateRequests;  // recorded: URL, Range

  // Releases b16 and s (MakeLargeBundles): their manifests below the document root, b16
  // installed with its database, and what s changes.
  bool largeBundlesMade = false;
  std::string manifestB16;
  std::string manifestS;
  std::string scatteredTree = folder.Path("scattered");
  std::string pristine16 = folder.Path("pristine16");
  uint64_t scatteredChangedCompressed = 0;
  uint64_t scatteredChangedChunks = 0;
  std::map<std::string, uint64_t> scatteredBundleSizes;  // bundle file name -> size, of those holding changes
  uint64_t bundlesOfS = 0;
  uint64_t smallestBundleS = UINT64_MAX;

  // Release t (MakeSmallUpdate): its manifest below the document root and what it
  // changes against b16.
  bool smallUpdateMade = false;
  std::string manifestT;
  std::string smallTree = folder.Path("small");
  uint64_t smallChangedCompressed = 0;
  uint64_t smallChangedChunks = 0;
  std::map<std::string, uint64_t> smallBundleSizes;  // bundle file name -> size, of those holding changes
  // Release m (MakeManyFiles): its manifest below the document root and its tree.
  bool manyFilesMade = false;
  std::string manifestM;
  std::string manyTree = folder.Path("many");
  uint64_t manyBytes = 0;
  // Releases d and d2 (MakeDurableFiles): their manifests below the document root, their
  // trees, and d installed with its database.
  bool durableFilesMade = false;
  std::string manifestD;
  std::string manifestD2;
  std::string durableTree = folder.Path("durable");
  std::string durableTree2 = folder.Path("durable2");
  std::string pristineD = folder.Path("pristineD");
  uint64_t durableBytes = 0;
  // Release f (MakeSmallFiles): its manifest below the document root and its tree.
  bool smallFilesMade = false;
  std::string manifestF;
  std::string smallFilesTree = folder.Path("smallfiles");
  uint64_t smallFilesBytes = 0;

  bool Make() {
    treeBytes = VellBench::TreeBytes();
    Vell::Testing::NginxServer::Options serverOptions;
    serverOptions.serverDirectives = "access_log " + accessLog +
                                     ";\n    location /single/ { max_ranges 1; }\n"
                                     "    location /none/ { max_ranges 0; }\n";
    auto started = Vell::Testing::NginxServer::Start(serverOptions);
    if (started.Failed()) return Fail(std::string("nginx: ") + started.GetFailure().GetMessage());
    server = started.TakeValue();
    root = server->DocumentRoot();
    // /single/... and /none/... reach the same files.
    for (const char* alias : {"single", "none"}) {
      if (!Run({"ln", "-s", ".", root + "/" + alias})) return Fail("cannot link " + std::string(alias));
    }
    key = Vell::Testing::GenerateKey(Vell::Testing::KeyKind::kRsa2048);
    if (!WriteKeys()) return Fail("cannot write the keys");

    // The trees: b rewrites the middle half of every fifth file.
    uint64_t state = 42;
    uint64_t changeState = 7;
    uint32_t number = 0;
    for (uint64_t offset = 0; offset < treeBytes; offset += VellBench::kTreeFileSize, ++number) {
      std::string content = VellBench::TreeContent(std::min(VellBench::kTreeFileSize, treeBytes - offset), state);
      if (!WriteToTree(oldTree, number, content)) return Fail("cannot write the old tree");
      if (number % 5 == 0) {
        ChangedRegion region{VellBench::TreeFilePath(number), content.size() / 4, {}};
        region.bytes = VellBench::TreeContent(content.size() / 2, changeState);
        content.replace(region.offset, region.bytes.size(), region.bytes);
        regions.push_back(std::move(region));
      }
      if (!WriteToTree(newTree, number, content)) return Fail("cannot write the new tree");
    }

    // The releases, made by the release tool's writer.
    if (!WriteRelease(oldTree, "a", 64, manifestA) || !WriteRelease(newTree, "b", 64, manifestB)) return false;
    if (!ReadChanges()) return false;

    // casync's store of both trees, served by the same nginx.
    for (const auto& [tree, index] : {std::pair{oldTree, oldIndex}, std::pair{newTree, newIndex}}) {
      if (!Run({"casync", "make", "--store=" + root + "/store", "--chunk-size=65536", index, tree})) {
        return Fail("casync make failed (scripts/deps.sh bench installs casync)");
      }
    }
    // Release a installed once; each update starts from a copy of it.
    if (fileSystem.CreateDirectories(pristine).Failed()) return Fail("cannot make " + pristine);
    auto installed = Vell::PatchEngine::Start(Options(), Vell::PatchLogger(), &fileSystem, {},
                                              Request(Url(manifestA), pristine + "/install", pristine + "/install.patchdb"),
                                              nullptr);
    if (installed.Failed()) {
      return Fail(std::string("installing release a failed: ") + installed.GetFailure().GetMessage());
    }
    // The update's range requests, for curl.
    RecordedRequests recorded;
    if (!Restore()) return false;
    auto updated = Vell::PatchEngine::Start(Options(), Vell::PatchLogger(), &fileSystem,
                                            recorded.Factory(&fileSystem), UpdateRequest(), nullptr);
    if (updated.Failed()) return Fail(std::string("update: ") + updated.GetFailure().GetMessage());
    for (const auto& [url, range] : recorded.requests) {
      if (!range.empty()) updateRequests.emplace_back(url, range);
    }
    return Run({"cp", "-a", oldTree, floorTree});
  }

  bool WriteKeys() {
    std::FILE* secret = std::fopen(keyPem.c_str(), "wb");
    std::FILE* open = std::fopen(publicPem.c_str(), "wb");
    const bool written = secret != nullptr && open != nullptr &&
                         PEM_write_PrivateKey(secret, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
                         PEM_write_PUBKEY(open, key.get()) == 1;
    if (secret != nullptr) std::fclose(secret);
    if (open != nullptr) std::fclose(open);
    return written;
  }

  // Release b's bundles and chunks, and which of its chunks release a lacks.
  bool ReadChanges() {
    const auto a = ParseManifest(manifestA);
    const auto b = ParseManifest(manifestB);
    if (a == nullptr || b == nullptr) return Fail("cannot read the manifests");
    for (const Vell::ManifestBundle* bundle : b->GetBundles()) {
      const std::string file = root + "/b/bundles/" + Vell::Releases::Release::BundleFileName(bundle->id());
      std::vector<StoredChunk>& chunks = bundlesB[file];
      uint64_t offset = 0;
      bool holdsChanged = false;
      std::string bytes;
      for (const Vell::ManifestChunk* chunk : *bundle->chunks()) {
        const StoredChunk stored{chunk->id(), offset, chunk->compressed_size(), chunk->uncompressed_size()};
        chunks.push_back(stored);
        offset += chunk->compressed_size();
        if (a->FindChunk(chunk->id()) != nullptr) continue;
        if (!holdsChanged) {
          auto read = Vell::Paths::ReadWholeFile(fileSystem, file, UINT64_MAX);
          if (read.Failed()) return Fail("cannot read " + file);
          bytes = read.TakeValue();
        }
        holdsChanged = true;
        changedChunks.push_back(stored);
        changedCompressedBytes += stored.compressedSize;
        changedCompressed.push_back(bytes.substr(stored.offset, stored.compressedSize));
      }
      if (holdsChanged) {
        auto size = fileSystem.GetFileSize(file);
        changedBundleSizes[Vell::Releases::Release::BundleFileName(bundle->id())] = size.Succeeded() ? *size : 0;
      }
    }
    return true;
  }

  std::unique_ptr<Vell::ReleaseManifest> ParseManifest(const std::string& path) {
    auto bytes = Vell::Paths::ReadWholeFile(fileSystem, root + "/" + path, UINT64_MAX);
    if (bytes.Failed()) return nullptr;
    Vell::ReleaseManifest::Options options;
    options.publicKey = key.get();
    auto parsed = Vell::ReleaseManifest::ParseData(options, bytes->data(), bytes->size());
    return parsed.Succeeded() ? parsed.TakeValue() : nullptr;
  }

  // Releases b16 and s, b16 installed in pristine16; once.
  bool MakeLargeBundles() {
    if (largeBundlesMade) return true;
    // The scattered tree: each 64 KiB chunk of the new tree rewritten with a chance of
    // one in ten.
    VellBench::RemoveTree(scatteredTree);
    if (!Run({"cp", "-a", newTree, scatteredTree})) return Fail("cannot copy the new tree");
    uint64_t pick = 99;
    uint64_t changeState = 11;
    uint32_t number = 0;
    for (uint64_t offset = 0; offset < treeBytes; offset += VellBench::kTreeFileSize, ++number) {
      const uint64_t size = std::min(VellBench::kTreeFileSize, treeBytes - offset);
      const std::string path = scatteredTree + "/" + VellBench::TreeFilePath(number);
      for (uint64_t chunk = 0; chunk * kChunkSize < size; ++chunk) {
        pick = pick * 6364136223846793005ull + 1442695040888963407ull;
        if ((pick >> 33) % 10 != 0) continue;
        const std::string bytes = VellBench::TreeContent(std::min<uint64_t>(kChunkSize, size - chunk * kChunkSize), changeState);
        if (!VellBench::WriteTreeFile(fileSystem, path, bytes, chunk * kChunkSize)) return Fail("cannot write " + path);
      }
    }
    if (!WriteRelease(newTree, "b16", 512, manifestB16) || !WriteRelease(scatteredTree, "s", 512, manifestS)) {
      return false;
    }
    VellBench::RemoveTree(scatteredTree);
    const auto before = ParseManifest(manifestB16);
    const auto after = ParseManifest(manifestS);
    if (before == nullptr || after == nullptr) return Fail("cannot read the manifests of b16 and s");
    for (const Vell::ManifestBundle* bundle : after->GetBundles()) {
      const std::string name = Vell::Releases::Release::BundleFileName(bundle->id());
      auto size = fileSystem.GetFileSize(root + "/s/bundles/" + name);
      if (size.Failed()) return Fail("cannot find " + name);
      ++bundlesOfS;
      smallestBundleS = std::min(smallestBundleS, *size);
      for (const Vell::ManifestChunk* chunk : *bundle->chunks()) {
        if (before->FindChunk(chunk->id()) != nullptr) continue;
        ++scatteredChangedChunks;
        scatteredChangedCompressed += chunk->compressed_size();
        scatteredBundleSizes[name] = *size;
      }
    }
    // b16 installed once; each update starts from a copy of it.
    VellBench::RemoveTree(pristine16);
    if (fileSystem.CreateDirectories(pristine16).Failed()) return Fail("cannot make " + pristine16);
    auto installed = Vell::PatchEngine::Start(Options(), Vell::PatchLogger(), &fileSystem, {},
                                              Request(Url(manifestB16), pristine16 + "/install",
                                                      pristine16 + "/install.patchdb"),
                                              nullptr);
    if (installed.Failed()) return Fail(std::string("installing b16 failed: ") + installed.GetFailure().GetMessage());
    largeBundlesMade = true;
    return true;
  }

  // Release t: the new tree with eight pieces of 256 KiB, 1 MiB apart, rewritten in each
  // of four files spread over it, in bundles of 512 chunks; once, after MakeLargeBundles.
  bool MakeSmallUpdate() {
    if (smallUpdateMade) return true;
    if (!MakeLargeBundles()) return false;
    VellBench::RemoveTree(smallTree);
    if (!Run({"cp", "-a", newTree, smallTree})) return Fail("cannot copy the new tree");
    const uint32_t files = static_cast<uint32_t>((treeBytes + VellBench::kTreeFileSize - 1) / VellBench::kTreeFileSize);
    std::set<uint32_t> numbers;
    for (uint32_t i = 0; i < 4; ++i) numbers.insert((2 * i + 1) * files / 8);
    uint64_t changeState = 13;
    for (const uint32_t number : numbers) {
      const uint64_t size = std::min(VellBench::kTreeFileSize, treeBytes - uint64_t{number} * VellBench::kTreeFileSize);
      const std::string path = smallTree + "/" + VellBench::TreeFilePath(number);
      for (uint64_t offset = size / 8, piece = 0; piece < 8 && offset + kMiB / 4 <= size; offset += kMiB, ++piece) {
        if (!VellBench::WriteTreeFile(fileSystem, path, VellBench::TreeContent(kMiB / 4, changeState), offset)) {
          return Fail("cannot write " + path);
        }
      }
    }
    const bool made = WriteRelease(smallTree, "t", 512, manifestT);
    VellBench::RemoveTree(smallTree);
    if (!made) return false;
    const auto before = ParseManifest(manifestB16);
    const auto after = ParseManifest(manifestT);
    if (before == nullptr || after == nullptr) return Fail("cannot read the manifests of b16 and t");
    for (const Vell::ManifestBundle* bundle : after->GetBundles()) {
      const std::string name = Vell::Releases::Release::BundleFileName(bundle->id());
      for (const Vell::ManifestChunk* chunk : *bundle->chunks()) {
        if (before->FindChunk(chunk->id()) != nullptr) continue;
        ++smallChangedChunks;
        smallChangedCompressed += chunk->compressed_size();
        auto size = fileSystem.GetFileSize(root + "/t/bundles/" + name);
        if (size.Failed()) return Fail("cannot find " + name);
        smallBundleSizes[name] = *size;
      }
    }
    smallUpdateMade = true;
    return true;
  }

  // The many-file tree and release m; once.
  bool MakeManyFiles() {
    if (manyFilesMade) return true;
    VellBench::RemoveTree(manyTree);
    const char* text = std::getenv("VELL_BENCH_MANY_MIB");
    const long long mib = text != nullptr ? std::atoll(text) : 0;
    const uint64_t average = (mib > 0 ? static_cast<uint64_t>(mib) : 1024) * kMiB / VellBench::kManyFiles;
    uint64_t pick = 3;
    uint64_t state = 17;
    for (uint32_t number = 0; number < VellBench::kManyFiles; ++number) {
      pick = pick * 6364136223846793005ull + 1442695040888963407ull;
      const uint64_t size = 1024 + (pick >> 33) % std::max<uint64_t>(1, 2 * average - 2048);
      const std::string path = manyTree + "/" + VellBench::ManyFilePath(number);
      if (!WriteInTree(path, VellBench::TreeContent(size, state))) return false;
      manyBytes += size;
    }
    if (!WriteRelease(manyTree, "m", 64, manifestM)) return false;
    manyFilesMade = true;
    return true;
  }

  // The trees and releases d and d2, and d installed; once.
  bool MakeDurableFiles() {
    if (durableFilesMade) return true;
    constexpr uint32_t kFiles = 10000;
    for (const std::string& tree : {durableTree, durableTree2, pristineD}) VellBench::RemoveTree(tree);
    const char* text = std::getenv("VELL_BENCH_DURABLE_MIB");
    const long long mib = text != nullptr ? std::atoll(text) : 0;
    const uint64_t average = (mib > 0 ? static_cast<uint64_t>(mib) : 1024) * kMiB / kFiles;
    uint64_t pick = 5;
    uint64_t state = 29;
    for (uint32_t number = 0; number < kFiles; ++number) {
      pick = pick * 6364136223846793005ull + 1442695040888963407ull;
      const uint64_t size = 1024 + (pick >> 33) % std::max<uint64_t>(1, 2 * average - 2048);
      const std::string relative = VellBench::ManyFilePath(number);
      std::string content = VellBench::TreeContent(size, state);
      for (const std::string& tree : {durableTree, durableTree2}) {
        if (tree == durableTree2 && number % 10 == 0) {
          const std::string changed = VellBench::TreeContent(size / 2, state);
          content.replace(size / 4, changed.size(), changed);
        }
        const std::string path = tree + "/" + relative;
        if (!WriteInTree(path, content)) return false;
      }
      durableBytes += size;
    }
    if (!WriteRelease(durableTree, "d", 64, manifestD) || !WriteRelease(durableTree2, "d2", 64, manifestD2)) {
      return false;
    }
    if (fileSystem.CreateDirectories(pristineD).Failed() ||
        !Run({launcher, "patch", Url(manifestD), pristineD + "/install", publicPem})) {
      return Fail("cannot install release d");
    }
    durableFilesMade = true;
    return true;
  }

  // The tree and release f; once.
  bool MakeSmallFiles() {
    if (smallFilesMade) return true;
    constexpr uint32_t kFiles = 10000;
    constexpr uint32_t kFolders = 200;
    constexpr uint64_t kFileSize = 8 * 1024;
    VellBench::RemoveTree(smallFilesTree);
    uint64_t state = 41;
    for (uint32_t number = 0; number < kFiles; ++number) {
      const std::string path = smallFilesTree + "/folder" + std::to_string(number % kFolders) + "/file" +
                               std::to_string(number) + ".dat";
      if (!WriteInTree(path, VellBench::TreeContent(kFileSize, state))) return false;
      smallFilesBytes += kFileSize;
    }
    if (!WriteRelease(smallFilesTree, "f", 64, manifestF)) return false;
    smallFilesMade = true;
    return true;
  }

  // `content` as the file `path` of a tree, its folders made; false when it cannot be.
  bool WriteInTree(const std::string& path, const std::string& content) {
    if (fileSystem.CreateDirectories(Vell::Paths::GetParentPath(path)).Failed() ||
        !VellBench::WriteTreeFile(fileSystem, path, content)) {
      return Fail("cannot write " + path);
    }
    return true;
  }

  // The release `name` of `tree` below the document root, in chunks of kChunkSize and
  // `chunksPerBundle` of them a bundle, signed; its manifest's path there goes to
  // `manifest`. False when it cannot be made.
  bool WriteRelease(const std::string& tree, const std::string& name, uint32_t chunksPerBundle,
                    std::string& manifest) {
    Vell::Releases::FolderReleaseOptions releaseOptions;
    releaseOptions.minChunkSize = releaseOptions.chunkSize = releaseOptions.maxChunkSize = kChunkSize;
    releaseOptions.maxChunksPerBundle = chunksPerBundle;
    releaseOptions.chunkingVersion = kChunkingVersion;
    Vell::Releases::ManifestFileOptions framing;
    framing.signingKey = key.get();
    auto made = Vell::Releases::WriteFolderRelease(releaseOptions, tree, root + "/" + name, framing);
    if (made.Failed()) return Fail("release " + name + ": " + made.GetFailure().GetMessage());
    manifest = name + "/" + made->manifestPath;
    return true;
  }

  // The install of b16 and its database, afresh, on the disk.
  bool Restore16() {
    VellBench::RemoveTree(install);
    return Run({"cp", "-a", pristine16 + "/install", install}) &&
           Run({"cp", pristine16 + "/install.patchdb", database}) && Run({"sync"}) ? true
                                                                                 : Fail("cannot restore b16");
  }

  bool WriteToTree(const std::string& tree, uint32_t number, const std::string& content) {
    return fileSystem.CreateDirectories(tree + "/folder" + std::to_string(number % VellBench::kTreeFolders))
               .Succeeded() &&
           VellBench::WriteTreeFile(fileSystem, tree + "/" + VellBench::TreeFilePath(number), content);
  }

  std::string Url(const std::string& path) const { return server->HttpUrl("/" + path); }

  Vell::PatchEngine::Options Options() const {
    Vell::PatchEngine::Options options;
    options.manifest.publicKey = key.get();
    return options;
  }

  static Vell::PatchEngine::Request Request(const std::string& url, const std::string& installPath,
                                            const std::string& databasePath) {
    Vell::PatchEngine::Request request;
    request.manifestUrl = url;
    request.installPath = installPath;
    request.databasePath = databasePath;
    return request;
  }

  Vell::PatchEngine::Request UpdateRequest(const std::string& prefix = "") const {
    return Request(Url(prefix + manifestB), install, database);
  }

  // The install of release a and its database, afresh, on the disk (so that no turn pays
  // for the writing of the one before it).
  bool Restore() {
    VellBench::RemoveTree(install);
    return Run({"cp", "-a", pristine + "/install", install}) &&
           Run({"cp", pristine + "/install.patchdb", database}) && Run({"sync"}) ? true
                                                                               : Fail("cannot restore the install");
  }

  static bool Fail(const std::string& message) {
    std::fprintf(stderr, "patch run bench: %s\n", message.c_str());
    return false;
  }
};

Fixture* fixture = nullptr;

// curl on `requests` (URL, Range value or empty), `--parallel-max 8`, to /dev/null: its
// elapsed seconds, or -1.
double CurlOnce(const std::vector<std::pair<std::string, std::string>>& requests) {
  const std::string config = fixture->folder.Path("curl.cfg");
  {
    std::ofstream out(config);
    for (size_t i = 0; i < requests.size(); ++i) {
      out << "url = \"" << requests[i].first << "\"\n";
      if (!requests[i].second.empty()) out << "range = \"" << requests[i].second.substr(6) << "\"\n";
      out << "output = \"/dev/null\"\n";
    }
  }
  const auto start = Clock::now();
  const bool ran = Run({"curl", "-s", "-f", "--parallel", "--parallel-max", std::to_string(kCurlParallel), "-K", config});
  return ran ? Since(start) : -1;
}

double WriteChangesOnce() {
  const auto start = Clock::now();
  for (const ChangedRegion& region : fixture->regions) {
    if (!VellBench::WriteTreeFile(fixture->fileSystem, fixture->floorTree + "/" + region.path, region.bytes,
                                  region.offset)) {
      return -1;
    }
  }
  return Since(start);
}

// Writes a tree of the benchmark's size into new files under `folder`.
double WriteFreshOnce(const std::string& folder) {
  static const std::string content = [] {
    uint64_t state = 5;
    return VellBench::TreeContent(VellBench::kTreeFileSize, state);
  }();
  const auto start = Clock::now();
  uint32_t number = 0;
  for (uint64_t offset = 0; offset < fixture->treeBytes; offset += VellBench::kTreeFileSize, ++number) {
    const std::string directory = folder + "/folder" + std::to_string(number % VellBench::kTreeFolders);
    if (fixture->fileSystem.CreateDirectories(directory).Failed()) return -1;
    const uint64_t size = std::min(VellBench::kTreeFileSize, fixture->treeBytes - offset);
    if (!VellBench::WriteTreeFile(fixture->fileSystem, folder + "/" + VellBench::TreeFilePath(number),
                                  size == content.size() ? content : content.substr(0, size))) {
      return -1;
    }
  }
  return Since(start);
}

// Decompresses and hashes chunks over every core: `work(i, context, out)` decodes item
// i; false when an item fails.
double DecodeOverTheCores(size_t items, const std::function<bool(size_t, ZSTD_DCtx*, std::string&)>& work) {
  const uint32_t cores = std::max<uint32_t>(1, Vell::Platform::GetHardwareThreadCount());
  std::atomic<size_t> next{0};
  std::atomic<size_t> bad{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < cores; ++t) {
    threads.emplace_back([&] {
      ZSTD_DCtx* context = ZSTD_createDCtx();
      std::string out;
      for (size_t i = next++; i < items; i = next++) {
        if (!work(i, context, out)) ++bad;
      }
      ZSTD_freeDCtx(context);
    });
  }
  for (std::thread& thread : threads) thread.join();
  return bad == 0 ? Since(start) : -1;
}

bool DecodeOne(ZSTD_DCtx* context, std::string& out, const char* in, const StoredChunk& chunk) {
  out.resize(chunk.uncompressedSize);
  const size_t made = ZSTD_decompressDCtx(context, out.data(), out.size(), in, chunk.compressedSize);
  return !ZSTD_isError(made) && Vell::ComputeChunkId(out.data(), chunk.uncompressedSize, kChunkingVersion) == chunk.id;
}

double DecodeChangesOnce() {
  return DecodeOverTheCores(fixture->changedChunks.size(), [](size_t i, ZSTD_DCtx* context, std::string& out) {
    return DecodeOne(context, out, fixture->changedCompressed[i].data(), fixture->changedChunks[i]);
  });
}

double DecodeAllOnce() {
  std::vector<const std::pair<const std::string, std::vector<StoredChunk>>*> bundles;
  for (const auto& bundle : fixture->bundlesB) bundles.push_back(&bundle);
  return DecodeOverTheCores(bundles.size(), [&](size_t i, ZSTD_DCtx* context, std::string& out) {
    auto bytes = Vell::Paths::ReadWholeFile(fixture->fileSystem, bundles[i]->first, UINT64_MAX);
    if (bytes.Failed()) return false;
    for (const StoredChunk& chunk : bundles[i]->second) {
      if (!DecodeOne(context, out, bytes->data() + chunk.offset, chunk)) return false;
    }
    return true;
  });
}

// What nginx sent for release b's bundles since the log was emptied: body bytes, and
// how many times each bundle file was asked for.
struct Sent {
  uint64_t bytes = 0;
  uint64_t requests = 0;
  uint64_t wholeAnswers = 0;  // answered 200: the whole bundle
  std::map<std::string, int> requestsPerBundle;
};

Sent BundleBytesSent(const std::string& release = "b") {
  const std::string folder = "/" + release + "/bundles/";
  std::ifstream in(fixture->accessLog);
  std::string line;
  Sent sent;
  while (std::getline(in, line)) {
    // ... "GET /single/b/bundles/X.bundle HTTP/1.1" 206 12345 "-" "agent"
    const size_t at = line.find(folder);
    if (at == std::string::npos) continue;
    const size_t nameEnd = line.find(' ', at);
    ++sent.requestsPerBundle[line.substr(at + folder.size(), nameEnd - at - folder.size())];
    const size_t request = line.find("\" ", nameEnd);
    if (request == std::string::npos) continue;
    std::istringstream fields(line.substr(request + 2));
    int status = 0;
    uint64_t bytes = 0;
    ++sent.requests;
    if (fields >> status >> bytes) {
      sent.bytes += bytes;
      sent.wholeAnswers += status == 200;
    }
  }
  return sent;
}

void ClearAccessLog() { std::ofstream(fixture->accessLog, std::ios::trunc).close(); }

// The phases of a run as one line.
std::string Phases(const Vell::PatchEngine::RunSummary& summary) {
  std::string text;
  char piece[96];
  for (const auto& [name, seconds] : summary.phases) {
    std::snprintf(piece, sizeof piece, "%s%s %.3f", text.empty() ? "" : ", ", name.c_str(), seconds);
    text += piece;
  }
  std::snprintf(piece, sizeof piece, "; %.3f s in all", summary.seconds);
  return text + piece;
}

bool UpdateOnce(VellBench::Turn* turn, const std::string& prefix = "", std::string* phases = nullptr) {
  if (turn != nullptr) turn->Pause();
  const bool restored = fixture->Restore();
  if (turn != nullptr) turn->Resume();
  if (!restored) return false;
  auto updated = Vell::PatchEngine::Start(fixture->Options(), Vell::PatchLogger(), &fixture->fileSystem, {},
                                          fixture->UpdateRequest(prefix), nullptr);
  if (updated.Failed()) return Fixture::Fail(std::string("update: ") + updated.GetFailure().GetMessage());
  if (phases != nullptr) *phases = Phases(updated.GetValue());
  return true;
}

// A patch run of release b into an empty folder; with `seed`, from the seed folder of
// b's bundles with the manifest read from disk.
// An empty scratch folder, with every file written before on the disk, so that no turn
// pays for the writing of the one before it.
bool EmptyScratch() {
  VellBench::RemoveTree(fixture->scratch);
  return fixture->fileSystem.CreateDirectories(fixture->scratch).Succeeded() && Run({"sync"});
}

bool InstallOnce(VellBench::Turn& turn, bool seed, const std::string* manifest = nullptr) {
  turn.Pause();
  const bool emptied = EmptyScratch();
  turn.Resume();
  if (!emptied) return false;
  const std::string& path = manifest != nullptr ? *manifest : fixture->manifestB;
  Vell::PatchEngine::Request request =
      Fixture::Request(seed ? fixture->root + "/" + path : fixture->Url(path), fixture->scratch + "/install",
                       fixture->scratch + "/install.patchdb");
  if (seed) request.seedBundlePaths = {fixture->root + "/b/bundles"};
  auto installed =
      Vell::PatchEngine::Start(fixture->Options(), Vell::PatchLogger(), &fixture->fileSystem, {}, request, nullptr);
  if (installed.Failed()) return Fixture::Fail(std::string("install: ") + installed.GetFailure().GetMessage());
  return true;
}

// casync extract of b's index from `store` into an empty folder, seeded with the old
// tree when asked; its peak resident set goes to `peak`.
bool CasyncExtract(VellBench::Turn& turn, const std::string& store, bool seed, uint64_t& peak) {
  turn.Pause();
  EmptyScratch();
  turn.Resume();
  std::vector<std::string> command = {"casync", "extract", "--store=" + store};
  if (seed) command.push_back("--seed=" + fixture->oldTree);
  command.insert(command.end(), {fixture->newIndex, fixture->scratch});
  const Watched watched = RunWatched(command);
  peak = std::max(peak, watched.peakBytes);
  return watched.status == 0;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string Title(const std::string& what) {
  return what + " of a " + std::to_string(fixture->treeBytes / kMiB) + " MiB release";
}

void Update(benchmark::State& state) {
  const std::string title = Title("update, a tenth changed, from nginx,");
  std::vector<double> curl, write, decode;
  uint64_t casyncPeak = 0;
  for (auto _ : state) {
    VellBench::Comparison comparison(state, title, VellBench::Clock::kWall);
    comparison.CallsPerTurn(1)
        .Ours("patch run",
              [&](VellBench::Turn& turn) {
                if (!UpdateOnce(&turn)) state.SkipWithError("the update failed");
              })
        .Peer("floor: largest of curl on the same ranges, writing, decoding over the cores",
              [&](VellBench::Turn& turn) {
                turn.Pause();
                Run({"sync"});
                turn.Resume();
                const double c = CurlOnce(fixture->updateRequests);
                const double w = WriteChangesOnce();
                const double d = DecodeChangesOnce();
                if (c < 0 || w < 0 || d < 0) state.SkipWithError("a floor part failed");
                curl.push_back(c);
                write.push_back(w);
                decode.push_back(d);
                turn.Took(std::max({c, w, d}));
              })
        .Peer("casync extract with the old tree as seed",
              [&](VellBench::Turn& turn) {
                if (!CasyncExtract(turn, fixture->Url("store/"), true, casyncPeak)) {
                  state.SkipWithError("casync extract failed");
                }
              })
        .TimeAtMost("patch run", "floor: largest of curl on the same ranges, writing, decoding over the cores", 1.1)
        .TimeAtMost("patch run", "casync extract with the old tree as seed", 0.05)
        .Run();
  }
  std::printf("update floor parts (median s): curl %.3f, writing %.3f, decoding %.3f\n", Median(curl), Median(write),
              Median(decode));

  // Bytes fetched, through nginx as it is, through max_ranges 1 and through max_ranges 0.
  for (const char* prefix : {"", "single/", "none/"}) {
    ClearAccessLog();
    std::string phases;
    if (!UpdateOnce(nullptr, prefix, &phases)) {
      state.SkipWithError("the update failed");
      return;
    }
    std::printf("update phases (s) through /%s: %s\n", prefix, phases.c_str());
    const Sent sent = BundleBytesSent();
    const std::string what = std::string("bytes fetched") + (*prefix == 0 ? "" : " through /") + prefix;
    if (std::string(prefix) == "none/") {
      uint64_t bound = 0;
      bool once = true;
      for (const auto& [name, size] : fixture->changedBundleSizes) bound += size;
      for (const auto& [name, requests] : sent.requestsPerBundle) once = once && requests == 1;
      const double ratio = static_cast<double>(sent.bytes) / static_cast<double>(std::max<uint64_t>(1, bound));
      VellBench::Figure(title, what + " (max_ranges 0) / the bundles holding changed chunks", ratio,
                        "at most 1, each once", ratio <= 1.0 && once);
    } else {
      const double ratio =
          static_cast<double>(sent.bytes) / static_cast<double>(std::max<uint64_t>(1, fixture->changedCompressedBytes));
      VellBench::Figure(title,
                        what + (*prefix == 0 ? "" : " (max_ranges 1)") + " / changed chunks' compressed bytes", ratio,
                        "at most 1.1", ratio <= 1.1);
    }
  }

  // Memory and threads of the patch command doing the same update.
  if (!fixture->Restore()) return;
  const Watched ours = RunWatched({fixture->launcher, "patch", fixture->Url(fixture->manifestB), fixture->install,
                                   fixture->publicPem, "--database", fixture->database});
  if (ours.status != 0) state.SkipWithError("the patch command failed");
  const Vell::PatchEngine::Options defaults;
  const uint64_t bound =
      defaults.updater.executor.downloadLimit + defaults.updater.chunkCache.capacity + 64 * kMiB;
  VellBench::Figure(title, "peak resident MiB of the patch command", static_cast<double>(ours.peakBytes) / kMiB,
                    "at most " + std::to_string(bound / kMiB) + " (window + cache + 64)", ours.peakBytes <= bound);
  VellBench::Figure(title, "casync's peak resident MiB", static_cast<double>(casyncPeak) / kMiB, "reported", true);
  const uint64_t cores = Vell::Platform::GetHardwareThreadCount();
  const uint64_t threadBound = cores + defaults.downloader.connectionCount + 4;
  VellBench::Figure(title, "most threads of the patch command", static_cast<double>(ours.mostThreads),
                    "at most " + std::to_string(threadBound) + " (cores + connections + 4)",
                    ours.mostThreads <= threadBound);
}
VELL_COMPARISON(Update, benchmark::kMillisecond);

void Install(benchmark::State& state) {
  const std::string title = Title("install from empty, from nginx,");
  std::vector<std::pair<std::string, std::string>> bundles;
  for (const auto& [path, chunks] : fixture->bundlesB) {
    bundles.emplace_back(fixture->Url("b/bundles/" + path.substr(path.rfind('/') + 1)), std::string());
  }
  std::vector<double> curl, write, decode;
  uint64_t casyncPeak = 0;
  for (auto _ : state) {
    VellBench::Comparison comparison(state, title, VellBench::Clock::kWall);
    comparison.CallsPerTurn(1)
        .Ours("patch run",
              [&](VellBench::Turn& turn) {
                if (!InstallOnce(turn, false)) state.SkipWithError("the install failed");
              })
        .Peer("floor: largest of curl on the bundles, writing fresh, decoding over the cores",
              [&](VellBench::Turn& turn) {
                turn.Pause();
                EmptyScratch();
                turn.Resume();
                const double c = CurlOnce(bundles);
                const double w = WriteFreshOnce(fixture->scratch);
                const double d = DecodeAllOnce();
                if (c < 0 || w < 0 || d < 0) state.SkipWithError("a floor part failed");
                curl.push_back(c);
                write.push_back(w);
                decode.push_back(d);
                turn.Took(std::max({c, w, d}));
              })
        .Peer("casync extract without a seed",
              [&](VellBench::Turn& turn) {
                if (!CasyncExtract(turn, fixture->Url("store/"), false, casyncPeak)) {
                  state.SkipWithError("casync extract failed");
                }
              })
        .TimeAtMost("patch run", "floor: largest of curl on the bundles, writing fresh, decoding over the cores", 1.15)
        .SpeedAtLeast("patch run", "casync extract without a seed", 5)
        .Run();
  }
  std::printf("install floor parts (median s): curl %.3f, writing %.3f, decoding %.3f\n", Median(curl),
              Median(write), Median(decode));
  EmptyScratch();
  const Watched ours = RunWatched({fixture->launcher, "patch", fixture->Url(fixture->manifestB),
                                   fixture->scratch + "/install", fixture->publicPem});
  if (ours.status != 0) state.SkipWithError("the patch command failed");
  VellBench::Figure(title, "peak resident MiB of the patch command", static_cast<double>(ours.peakBytes) / kMiB,
                    "at most 160", ours.peakBytes <= 160 * kMiB);
  VellBench::Figure(title, "casync's peak resident MiB", static_cast<double>(casyncPeak) / kMiB, "reported", true);
  const Vell::PatchEngine::Options defaults;
  const uint64_t threadBound = Vell::Platform::GetHardwareThreadCount() + defaults.downloader.connectionCount + 4;
  VellBench::Figure(title, "most threads of the patch command", static_cast<double>(ours.mostThreads),
                    "at most " + std::to_string(threadBound), ours.mostThreads <= threadBound);
  VellBench::RemoveTree(fixture->scratch);
}
VELL_COMPARISON(Install, benchmark::kMillisecond);

// What an update of `release` fetched (one run each, made by `update` through a prefix)
// through nginx as it is, through max_ranges 1 and through max_ranges 0: what nginx sent
// for the release's bundles, its requests and the ones it answered with the whole file,
// against the changed chunks' compressed size (at most 1.1 through the first two) and,
// through max_ranges 0, against the bundles holding changed chunks (at most 1, each
// asked for once).
void ReportBytesFetched(benchmark::State& state, const std::string& title, const std::string& name,
                        const std::string& release, uint64_t changedCompressed,
                        const std::map<std::string, uint64_t>& bundlesWithChanges,
                        const std::function<bool(const std::string&, Vell::PatchEngine::RunSummary*)>& update) {
  for (const std::string prefix : {"", "single/", "none/"}) {
    ClearAccessLog();
    Vell::PatchEngine::RunSummary summary;
    if (!update(prefix, &summary)) {
      state.SkipWithError("the update failed");
      return;
    }
    const Sent sent = BundleBytesSent(release);
    const double toChanged =
        static_cast<double>(sent.bytes) / static_cast<double>(std::max<uint64_t>(1, changedCompressed));
    std::printf("%s through /%s: %llu bundle requests, %llu answered whole (200), %.2f MiB sent for %.2f MiB of "
                "changed chunks (%.3fx); phases (s): %s\n",
                name.c_str(), prefix.c_str(), static_cast<unsigned long long>(sent.requests),
                static_cast<unsigned long long>(sent.wholeAnswers), static_cast<double>(sent.bytes) / kMiB,
                static_cast<double>(changedCompressed) / kMiB, toChanged, Phases(summary).c_str());
    for (const Vell::PatchDownloader::RangeLimitedServer& server : summary.rangeLimitedServers) {
      std::printf("  the run found %s to %s; %.2f MiB beyond the requested ranges\n", server.server.c_str(),
                  server.ignoresRanges ? "ignore ranges" : "take one range a request",
                  static_cast<double>(server.extraBytes) / kMiB);
    }
    const std::string what = prefix.empty()           ? std::string("bytes fetched")
                             : prefix == "single/" ? std::string("bytes fetched through /single/ (max_ranges 1)")
                                                   : std::string("bytes fetched through /none/ (max_ranges 0)");
    VellBench::Figure(title, what + ": requests", static_cast<double>(sent.requests), "reported", true);
    VellBench::Figure(title, what + ": answered whole (200)", static_cast<double>(sent.wholeAnswers), "reported",
                      true);
    if (prefix == "none/") {
      uint64_t bound = 0;
      bool once = true;
      for (const auto& [bundle, size] : bundlesWithChanges) bound += size;
      for (const auto& [bundle, requests] : sent.requestsPerBundle) once = once && requests == 1;
      const double ratio = static_cast<double>(sent.bytes) / static_cast<double>(std::max<uint64_t>(1, bound));
      VellBench::Figure(title, what + " / the bundles holding changed chunks", ratio, "at most 1, each once",
                        ratio <= 1.0 && once);
      VellBench::Figure(title, what + " / changed chunks' compressed bytes", toChanged, "reported", true);
    } else {
      VellBench::Figure(title, what + " / changed chunks' compressed bytes", toChanged, "at most 1.1",
                        toChanged <= 1.1);
    }
  }
}

// The update from b16 to `manifest` (s or t) through `prefix` ("", "single/" or "none/");
// the restore of b16 is paused out of `turn`.
bool UpdateFrom16Once(VellBench::Turn* turn, const char* what, const std::string& manifest, const std::string& prefix,
                      Vell::PatchEngine::RunSummary* summary = nullptr) {
  if (turn != nullptr) turn->Pause();
  const bool restored = fixture->Restore16();
  if (turn != nullptr) turn->Resume();
  if (!restored) return false;
  auto updated = Vell::PatchEngine::Start(fixture->Options(), Vell::PatchLogger(), &fixture->fileSystem, {},
                                          Fixture::Request(fixture->Url(prefix + manifest), fixture->install,
                                                           fixture->database),
                                          nullptr);
  if (updated.Failed()) return Fixture::Fail(std::string(what) + ": " + updated.GetFailure().GetMessage());
  if (summary != nullptr) *summary = updated.TakeValue();
  return true;
}

bool ScatteredUpdateOnce(VellBench::Turn* turn, const std::string& prefix, Vell::PatchEngine::RunSummary* summary = nullptr) {
  return UpdateFrom16Once(turn, "scattered update", fixture->manifestS, prefix, summary);
}

void ScatteredUpdate(benchmark::State& state) {
  if (!fixture->MakeLargeBundles()) {
    state.SkipWithError("the releases with large bundles could not be made");
    return;
  }
  const std::string title =
      Title("update changing a tenth of the chunks here and there, in bundles of " +
            std::to_string(fixture->smallestBundleS / kMiB) + " MiB and more,");
  const std::string limited = "update through max_ranges 1";
  const std::string plain = "update through nginx's default";
  for (auto _ : state) {
    VellBench::Comparison comparison(state, title, VellBench::Clock::kWall);
    comparison.CallsPerTurn(1)
        .Ours(limited,
              [&](VellBench::Turn& turn) {
                if (!ScatteredUpdateOnce(&turn, "single/")) state.SkipWithError("the update failed");
              })
        .Ours(plain,
              [&](VellBench::Turn& turn) {
                if (!ScatteredUpdateOnce(&turn, "")) state.SkipWithError("the update failed");
              })
        .TimeAtMost(limited, plain, 1.5)
        .Run();
  }
  std::printf("scattered update: %llu changed chunks, %.1f MiB compressed, in %zu of %llu bundles\n",
              static_cast<unsigned long long>(fixture->scatteredChangedChunks),
              static_cast<double>(fixture->scatteredChangedCompressed) / kMiB, fixture->scatteredBundleSizes.size(),
              static_cast<unsigned long long>(fixture->bundlesOfS));

  ReportBytesFetched(state, title, "scattered update", "s", fixture->scatteredChangedCompressed,
                     fixture->scatteredBundleSizes, [](const std::string& prefix, Vell::PatchEngine::RunSummary* summary) {
                       return ScatteredUpdateOnce(nullptr, prefix, summary);
                     });
}
VELL_COMPARISON(ScatteredUpdate, benchmark::kMillisecond);

bool SmallUpdateOnce(VellBench::Turn* turn, const std::string& prefix, Vell::PatchEngine::RunSummary* summary = nullptr) {
  return UpdateFrom16Once(turn, "small update", fixture->manifestT, prefix, summary);
}

void SmallUpdate(benchmark::State& state) {
  if (!fixture->MakeSmallUpdate()) {
    state.SkipWithError("the small update could not be made");
    return;
  }
  const std::string title = Title("small update, " + std::to_string(fixture->smallChangedChunks) +
                                  " changed chunks in bundles of 16 MiB,");
  const std::string plain = "update through nginx's default";
  const std::string limited = "update through max_ranges 1";
  const std::string none = "update through max_ranges 0";
  for (auto _ : state) {
    VellBench::Comparison comparison(state, title, VellBench::Clock::kWall);
    comparison.CallsPerTurn(1)
        .Ours(plain,
              [&](VellBench::Turn& turn) {
                if (!SmallUpdateOnce(&turn, "")) state.SkipWithError("the update failed");
              })
        .Ours(limited,
              [&](VellBench::Turn& turn) {
                if (!SmallUpdateOnce(&turn, "single/")) state.SkipWithError("the update failed");
              })
        .Ours(none,
              [&](VellBench::Turn& turn) {
                if (!SmallUpdateOnce(&turn, "none/")) state.SkipWithError("the update failed");
              })
        .Time(limited, plain)
        .Time(none, plain)
        .Run();
  }
  std::printf("small update: %llu changed chunks, %.2f MiB compressed, in %zu bundles\n",
              static_cast<unsigned long long>(fixture->smallChangedChunks),
              static_cast<double>(fixture->smallChangedCompressed) / kMiB, fixture->smallBundleSizes.size());
  ReportBytesFetched(state, title, "small update", "t", fixture->smallChangedCompressed, fixture->smallBundleSizes,
                     [](const std::string& prefix, Vell::PatchEngine::RunSummary* summary) {
                       return SmallUpdateOnce(nullptr, prefix, summary);
                     });
}
VELL_COMPARISON(SmallUpdate, benchmark::kMillisecond);

void InstallLargeBundles(benchmark::State& state) {
  if (!fixture->MakeLargeBundles()) {
    state.SkipWithError("the releases with large bundles could not be made");
    return;
  }
  const std::string title = Title("install from empty, from nginx, bundles of 16 MiB against 2 MiB,");
  const std::string large = "install of b16 (512 chunks a bundle)";
  const std::string small = "install of b (64 chunks a bundle)";
  for (auto _ : state) {
    VellBench::Comparison comparison(state, title, VellBench::Clock::kWall);
    comparison.CallsPerTurn(1)
        .Ours(large,
              [&](VellBench::Turn& turn) {
                if (!InstallOnce(turn, false, &fixture->manifestB16)) state.SkipWithError("the install failed");
              })
        .Ours(small,
              [&](VellBench::Turn& turn) {
                if (!InstallOnce(turn, false)) state.SkipWithError("the install failed");
              })
        .TimeAtMost(large, small, 1.15)
        .Run();
  }
  const Vell::PatchEngine::Options defaults;
  const uint64_t bound = defaults.updater.executor.downloadLimit + defaults.updater.chunkCache.capacity + 64 * kMiB;
  for (const std::string* manifest : {&fixture->manifestB16, &fixture->manifestB}) {
    EmptyScratch();
    const Watched ours = RunWatched({fixture->launcher, "patch", fixture->Url(*manifest), fixture->scratch + "/install",
                                     fixture->publicPem});
    if (ours.status != 0) state.SkipWithError("the patch command failed");
    const bool sixteen = manifest == &fixture->manifestB16;
    VellBench::Figure(title,
                      std::string("peak resident MiB of the patch command installing ") + (sixteen ? "b16" : "b"),
                      static_cast<double>(ours.peakBytes) / kMiB,
                      sixteen ? "at most " + std::to_string(bound / kMiB) + " (window + cache + 64)" : "reported",
                      !sixteen || ours.peakBytes <= bound);
  }
  VellBench::RemoveTree(fixture->scratch);
}
VELL_COMPARISON(InstallLargeBundles, benchmark::kMillisecond);

// What `strace -f -c` counted of a program's run, by system call: calls and failures.
struct SystemCalls {
  bool counted = false;
  std::map<std::string, std::pair<uint64_t, uint64_t>> calls;

  uint64_t Calls(const std::string& name) const {
    auto found = calls.find(name);
    return found == calls.end() ? 0 : found->second.first;
  }
  uint64_t Failures(const std::string& name) const {
    auto found = calls.find(name);
    return found == calls.end() ? 0 : found->second.second;
  }
};

SystemCalls CountSystemCalls(const std::vector<std::string>& command) {
  SystemCalls counted;
  const std::string summary = fixture->folder.Path("strace.txt");
  std::vector<std::string> traced = {"strace", "-f", "-c", "-o", summary, "--"};
  traced.insert(traced.end(), command.begin(), command.end());
  if (!Run(traced)) return counted;
  // "% time     seconds  usecs/call     calls    errors syscall", a row a call, then
  // "total"; the errors column is blank when none failed.
  std::ifstream in(summary);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    if (words.size() < 5 || words.size() > 6 || words.back() == "total" || words.back() == "syscall") continue;
    if (words[0].find_first_not_of("0123456789.") != std::string::npos) continue;
    const uint64_t calls = std::strtoull(words[3].c_str(), nullptr, 10);
    const uint64_t errors = words.size() == 6 ? std::strtoull(words[4].c_str(), nullptr, 10) : 0;
    counted.calls[words.back()] = {calls, errors};
  }
  counted.counted = !counted.calls.empty();
  return counted;
}

// User and system seconds of this program's finished children so far.
std::pair<double, double> ChildrenSeconds() {
  struct rusage usage {};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto Seconds = [](const struct timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
  return {Seconds(usage.ru_utime), Seconds(usage.ru_stime)};
}

// The `patch` command of `launcher` installing release m into an empty folder.
std::vector<std::string> ManyFilesPatchCommand(const std::string& launcher) {
  return {launcher, "patch", fixture->Url(fixture->manifestM), fixture->scratch + "/install", fixture->publicPem};
}

void InstallManyFiles(benchmark::State& state) {
  if (!fixture->MakeManyFiles()) {
    state.SkipWithError("release m could not be made");
    return;
  }
  const std::string title = "install from empty of " + std::to_string(VellBench::kManyFiles) + " files (" +
                            std::to_string(fixture->manyBytes / kMiB) + " MiB) in 216 folders, from nginx,";
  const char* baseline = std::getenv("VELL_BENCH_BASELINE_LAUNCHER");
  const std::string ours = "patch command";
  const std::string before = "patch command of the baseline build";
  const std::string copy = "cp -a of the tree";
  // Each patch command's processor time a run, user and system: what other work on the
  // machine does not inflate as it does the elapsed time.
  std::map<std::string, std::vector<double>> userSeconds, systemSeconds;
  const auto Install = [&](VellBench::Turn& turn, const std::string& launcher, const std::string& name) {
    turn.Pause();
    const bool emptied = EmptyScratch();
    turn.Resume();
    const std::pair<double, double> before = ChildrenSeconds();
    if (!emptied || !Run(ManyFilesPatchCommand(launcher))) state.SkipWithError("the install failed");
    const std::pair<double, double> after = ChildrenSeconds();
    userSeconds[name].push_back(after.first - before.first);
    systemSeconds[name].push_back(after.second - before.second);
  };
  for (auto _ : state) {
    VellBench::Comparison comparison(state, title, VellBench::Clock::kWall);
    comparison.CallsPerTurn(1)
        .Ours(ours, [&](VellBench::Turn& turn) { Install(turn, fixture->launcher, ours); })
        .Peer(copy,
              [&](VellBench::Turn& turn) {
                turn.Pause();
                const bool emptied = EmptyScratch();
                turn.Resume();
                if (!emptied || !Run({"cp", "-a", fixture->manyTree, fixture->scratch + "/install"})) {
                  state.SkipWithError("cp failed");
                }
              })
        .Time(ours, copy);
    if (baseline != nullptr) {
      comparison.Peer(before, [&](VellBench::Turn& turn) { Install(turn, baseline, before); }).Time(ours, before);
    }
    comparison.Run();
  }
  for (const auto& [name, user] : userSeconds) {
    const double system = Median(systemSeconds[name]);
    std::printf("processor time a run of the %s (median s): user %.3f, system %.3f\n", name.c_str(), Median(user),
                system);
    VellBench::Figure(title, "system seconds a run of the " + name, system, "reported", true);
  }
  std::vector<std::pair<std::string, std::string>> programs = {{ours, fixture->launcher}};
  if (baseline != nullptr) programs.emplace_back(before, baseline);
  for (const auto& [name, launcher] : programs) {
    EmptyScratch();
    const SystemCalls counted = CountSystemCalls(ManyFilesPatchCommand(launcher));
    if (!counted.counted) {
      state.SkipWithError("strace found nothing to count (scripts/deps.sh bench installs strace)");
      continue;
    }
    const double files = VellBench::kManyFiles;
    uint64_t all = 0;
    for (const auto& [call, figures] : counted.calls) all += figures.first;
    char line[256];
    std::snprintf(line, sizeof line,
                  "openat %.2f, close %.2f, newfstatat %.2f, mkdirat %.2f (failed %.2f), all %.2f",
                  counted.Calls("openat") / files, counted.Calls("close") / files,
                  counted.Calls("newfstatat") / files, counted.Calls("mkdirat") / files,
                  counted.Failures("mkdirat") / files, static_cast<double>(all) / files);
    std::printf("system calls per file of the %s: %s\n", name.c_str(), line);
    std::vector<std::pair<uint64_t, std::string>> byCount;
    for (const auto& [call, figures] : counted.calls) byCount.emplace_back(figures.first, call);
    std::sort(byCount.rbegin(), byCount.rend());
    std::string most;
    for (const auto& [calls, call] : byCount) {
      if (calls < VellBench::kManyFiles / 10) break;
      std::snprintf(line, sizeof line, "%s%s %.2f", most.empty() ? "" : ", ", call.c_str(), calls / files);
      most += line;
    }
    std::printf("  every call made a tenth of a time a file or more: %s\n", most.c_str());
    VellBench::Figure(title, "system calls per file of the " + name + " (all of them)",
                      static_cast<double>(all) / files, "reported", true);
    VellBench::Figure(title, "openat per file of the " + name, counted.Calls("openat") / files, "reported", true);
    VellBench::Figure(title, "mkdirat per file of the " + name, counted.Calls("mkdirat") / files, "reported", true);
  }
  VellBench::RemoveTree(fixture->scratch);
}
VELL_COMPARISON(InstallManyFiles, benchmark::kMillisecond);

// The `patch` command of `launcher` bringing the scratch install to release `manifest`.
std::vector<std::string> ScratchPatchCommand(const std::string& launcher, const std::string& manifest) {
  return {launcher, "patch", fixture->Url(manifest), fixture->scratch + "/install", fixture->publicPem};
}

// A flush of the scratch folder's volume, as `sync` does it.
bool SyncScratch() { return Run({"sync", "-f", fixture->scratch}); }

// Readies the scratch folder outside the turn's time: emptied, and with `installed` holding
// a copy of d's install and database, flushed; a scratch folder that cannot be made ready
// ends the benchmark with why.
bool StartTurn(benchmark::State& state, VellBench::Turn& turn, bool installed) {
  turn.Pause();
  bool ready = EmptyScratch();
  if (ready && installed) {
    ready = Run({"cp", "-a", fixture->pristineD + "/install", fixture->scratch + "/install"}) &&
            Run({"cp", fixture->pristineD + "/install.patchdb", fixture->scratch + "/install.patchdb"}) &&
            SyncScratch();
  }
  turn.Resume();
  if (!ready) state.SkipWithError("the scratch folder could not be made ready");
  return ready;
}

// The install of d (from empty) or the update from d to d2 (from a copy of d's install),
// by the patch command, by the baseline build's followed by a sync, and by cp -a of the
// tree followed by a sync.
void DurableRuns(benchmark::State& state, bool update) {
  if (!fixture->MakeDurableFiles()) {
    state.SkipWithError("releases d and d2 could not be made");
    return;
  }
  const std::string title = std::string(update ? "update of a tenth of" : "install from empty of") +
                            " 10,000 files (" + std::to_string(fixture->durableBytes / kMiB) +
                            " MiB) in 216 folders, on the disk at its end,";
  const char* baseline = std::getenv("VELL_BENCH_BASELINE_LAUNCHER");
  const std::string ours = "patch command";
  const std::string before = "patch command of the baseline build, then sync";
  const std::string copy = "cp -a of the tree, then sync";
  const std::string& manifest = update ? fixture->manifestD2 : fixture->manifestD;
  // Each turn from a flushed disk: empty, or d's install and database for an update.
  const auto Start = [&](VellBench::Turn& turn, bool installed) { return StartTurn(state, turn, installed); };
  for (auto _ : state) {
    VellBench::Comparison comparison(state, title, VellBench::Clock::kWall);
    comparison.CallsPerTurn(1)
        .Ours(ours,
              [&](VellBench::Turn& turn) {
                if (Start(turn, update) && !Run(ScratchPatchCommand(fixture->launcher, manifest))) {
                  state.SkipWithError("the patch command failed");
                }
              })
        .Peer(copy,
              [&](VellBench::Turn& turn) {
                if (!Start(turn, false)) return;
                const std::string& tree = update ? fixture->durableTree2 : fixture->durableTree;
                if (!Run({"cp", "-a", tree, fixture->scratch + "/install"}) || !SyncScratch()) {
                  state.SkipWithError("cp failed");
                }
              })
        .Time(ours, copy);
    if (baseline != nullptr) {
      comparison
          .Peer(before,
                [&](VellBench::Turn& turn) {
                  if (Start(turn, update) && (!Run(ScratchPatchCommand(baseline, manifest)) || !SyncScratch())) {
                    state.SkipWithError("the baseline's patch command failed");
                  }
                })
          .TimeAtMost(ours, before, 1.05);
    }
    comparison.Run();
  }
  VellBench::RemoveTree(fixture->scratch);
}

// The bytes that `command`, traced by `strace -f -y` in a run of its own, wrote through
// descriptors of files whose path holds `part`; none where nothing was traced.
std::optional<uint64_t> BytesWrittenTo(const std::vector<std::string>& command, const std::string& part) {
  const std::string trace = fixture->folder.Path("writes.txt");
  std::vector<std::string> traced = {"strace", "-f", "-y", "-e", "trace=write,pwrite64,writev,pwritev,pwritev2",
                                     "-e", "signal=none", "-o", trace, "--"};
  traced.insert(traced.end(), command.begin(), command.end());
  if (!Run(traced)) return std::nullopt;
  // "<pid> pwrite64(7</path>, ..., 4096, 0) = 4096"; a call another thread cut in on ends
  // "<unfinished ...>" and goes on in a later line "<pid> <... pwrite64 resumed>) = 4096".
  std::ifstream in(trace);
  std::map<std::string, std::string> unfinished;  // pid -> path
  uint64_t bytes = 0;
  bool any = false;
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string pid = line.substr(0, space);
    std::string path;
    if (line.find("resumed>", space) != std::string::npos) {
      const auto found = unfinished.find(pid);
      if (found == unfinished.end()) continue;
      path = found->second;
      unfinished.erase(found);
    } else {
      const size_t open = line.find("(", space);
      const size_t from = open == std::string::npos ? open : line.find('<', open);
      const size_t to = from == std::string::npos ? from : line.find('>', from);
      if (to == std::string::npos) continue;
      any = true;
      path = line.substr(from + 1, to - from - 1);
      if (line.ends_with("<unfinished ...>")) {
        unfinished[pid] = path;
        continue;
      }
    }
    const size_t equals = line.rfind(" = ");
    if (equals == std::string::npos || path.find(part) == std::string::npos) continue;
    bytes += std::strtoull(line.c_str() + equals + 3, nullptr, 10);
  }
  if (!any) return std::nullopt;
  return bytes;
}

void SmallFilesInstall(benchmark::State& state) {
  if (!fixture->MakeSmallFiles()) {
    state.SkipWithError("release f could not be made");
    return;
  }
  const std::string title = "install from empty of 10,000 files of 8 KiB in 200 folders, on the disk at its end,";
  const char* baseline = std::getenv("VELL_BENCH_BASELINE_LAUNCHER");
  const std::string ours = "patch command";
  const std::string before = "patch command of the baseline build";
  const std::string copy = "cp -a of the tree, then sync";
  const auto Start = [&](VellBench::Turn& turn) { return StartTurn(state, turn, false); };
  for (auto _ : state) {
    VellBench::Comparison comparison(state, title, VellBench::Clock::kWall);
    comparison.CallsPerTurn(1)
        .Ours(ours,
              [&](VellBench::Turn& turn) {
                if (Start(turn) && !Run(ScratchPatchCommand(fixture->launcher, fixture->manifestF))) {
                  state.SkipWithError("the patch command failed");
                }
              })
        .Peer(copy,
              [&](VellBench::Turn& turn) {
                if (Start(turn) &&
                    (!Run({"cp", "-a", fixture->smallFilesTree, fixture->scratch + "/install"}) || !SyncScratch())) {
                  state.SkipWithError("cp failed");
                }
              })
        .TimeAtMost(ours, copy, 1.2);
    if (baseline != nullptr) {
      comparison
          .Peer(before,
                [&](VellBench::Turn& turn) {
                  if (Start(turn) && !Run(ScratchPatchCommand(baseline, fixture->manifestF))) {
                    state.SkipWithError("the baseline's patch command failed");
                  }
                })
          .Time(ours, before);
    }
    comparison.Run();
  }
  std::vector<std::pair<std::string, std::string>> programs = {{ours, fixture->launcher}};
  if (baseline != nullptr) programs.emplace_back(before, baseline);
  for (const auto& [name, launcher] : programs) {
    EmptyScratch();
    const std::optional<uint64_t> written =
        BytesWrittenTo(ScratchPatchCommand(launcher, fixture->manifestF), "/install.patchdb");
    if (!written) {
      state.SkipWithError("strace traced nothing (scripts/deps.sh bench installs strace)");
      continue;
    }
    const double share = static_cast<double>(*written) / static_cast<double>(fixture->smallFilesBytes);
    std::printf("bytes the %s wrote into its database and journal: %llu (%.4f of the tree's)\n", name.c_str(),
                static_cast<unsigned long long>(*written), share);
    VellBench::Figure(title, "database bytes written over the tree's bytes, by the " + name, share,
                      name == ours ? "at most 0.1" : "reported", name != ours || share <= 0.1);
  }
  VellBench::RemoveTree(fixture->scratch);
}
VELL_COMPARISON(SmallFilesInstall, benchmark::kMillisecond);

void DurableInstall(benchmark::State& state) { DurableRuns(state, false); }
VELL_COMPARISON(DurableInstall, benchmark::kMillisecond);

void DurableUpdate(benchmark::State& state) { DurableRuns(state, true); }
VELL_COMPARISON(DurableUpdate, benchmark::kMillisecond);

void InstallFromSeed(benchmark::State& state) {
  const std::string title = Title("install from a local seed folder");
  uint64_t casyncPeak = 0;
  for (auto _ : state) {
    VellBench::Comparison comparison(state, title, VellBench::Clock::kWall);
    comparison.CallsPerTurn(1)
        .Ours("patch run",
              [&](VellBench::Turn& turn) {
                if (!InstallOnce(turn, true)) state.SkipWithError("the install failed");
              })
        .Peer("casync extract from a local store",
              [&](VellBench::Turn& turn) {
                if (!CasyncExtract(turn, fixture->root + "/store", false, casyncPeak)) {
                  state.SkipWithError("casync extract failed");
                }
              })
        .SpeedAtLeast("patch run", "casync extract from a local store", 1.5)
        .Run();
  }
  VellBench::RemoveTree(fixture->scratch);
}
VELL_COMPARISON(InstallFromSeed, benchmark::kMillisecond);

void ReleaseTool(benchmark::State& state) {
  const std::string title = Title("the release tool on the tree");
  uint64_t ourPeak = 0;
  uint64_t casyncPeak = 0;
  for (auto _ : state) {
    VellBench::Comparison comparison(state, title, VellBench::Clock::kWall);
    comparison.CallsPerTurn(1)
        .Ours("vell_make_release",
              [&](VellBench::Turn& turn) {
                turn.Pause();
                EmptyScratch();
                turn.Resume();
                const Watched watched = RunWatched({fixture->releaseTool, "--key", fixture->keyPem,
                                                    "--chunk-size", "65536", fixture->newTree, fixture->scratch});
                if (watched.status != 0) state.SkipWithError("vell_make_release failed");
                ourPeak = std::max(ourPeak, watched.peakBytes);
              })
        .Peer("casync make",
              [&](VellBench::Turn& turn) {
                turn.Pause();
                EmptyScratch();
                VellBench::RemoveTree(fixture->scratch + ".caidx");
                turn.Resume();
                const Watched watched = RunWatched({"casync", "make", "--store=" + fixture->scratch + "/store",
                                                    "--chunk-size=65536", fixture->scratch + ".caidx",
                                                    fixture->newTree});
                if (watched.status != 0) state.SkipWithError("casync make failed");
                casyncPeak = std::max(casyncPeak, watched.peakBytes);
              })
        .TimeAtMost("vell_make_release", "casync make", 1.5)
        .Run();
  }
  VellBench::RemoveTree(fixture->scratch);
  VellBench::RemoveTree(fixture->scratch + ".caidx");
  VellBench::Figure(title, "peak resident MiB of vell_make_release", static_cast<double>(ourPeak) / kMiB,
                    "at most 512", ourPeak <= 512 * kMiB);
  VellBench::Figure(title, "casync make's peak resident MiB", static_cast<double>(casyncPeak) / kMiB, "reported",
                    true);
}
VELL_COMPARISON(ReleaseTool, benchmark::kMillisecond);

// The release tool writes a bundle as its chunks come: one bundle of every chunk costs
// the time and memory of the default bundles.
void ReleaseToolOneBundle(benchmark::State& state) {
  const std::string title = Title("the release tool, one bundle of every chunk");
  uint64_t onePeak = 0;
  uint64_t defaultPeak = 0;
  const auto Make = [&](VellBench::Turn& turn, const std::string& bundleChunks, uint64_t& peak) {
    turn.Pause();
    EmptyScratch();
    turn.Resume();
    const Watched watched = RunWatched({fixture->releaseTool, "--key", fixture->keyPem, "--chunk-size", "65536",
                                        "--bundle-chunks", bundleChunks, fixture->newTree, fixture->scratch});
    if (watched.status != 0) state.SkipWithError("vell_make_release failed");
    peak = std::max(peak, watched.peakBytes);
  };
  for (auto _ : state) {
    VellBench::Comparison comparison(state, title, VellBench::Clock::kWall);
    comparison.CallsPerTurn(1)
        .Ours("one bundle", [&](VellBench::Turn& turn) { Make(turn, "1000000", onePeak); })
        .Peer("bundles of 64 chunks", [&](VellBench::Turn& turn) { Make(turn, "64", defaultPeak); })
        .TimeAtMost("one bundle", "bundles of 64 chunks", 1.2)
        .Run();
  }
  VellBench::RemoveTree(fixture->scratch);
  VellBench::Figure(title, "peak resident MiB, one bundle", static_cast<double>(onePeak) / kMiB, "at most 512",
                    onePeak <= 512 * kMiB);
  VellBench::Figure(title, "peak resident MiB, bundles of 64 chunks", static_cast<double>(defaultPeak) / kMiB,
                    "reported", true);
}
VELL_COMPARISON(ReleaseToolOneBundle, benchmark::kMillisecond);

void Repair(benchmark::State& state) {
  // The install holds release b after the update's runs; make sure of it.
  if (!UpdateOnce(nullptr)) {
    state.SkipWithError("the update failed");
    return;
  }
  const std::string title = Title("full repair of the install");
  for (auto _ : state) {
    VellBench::Comparison comparison(state, title, VellBench::Clock::kWall);
    comparison.CallsPerTurn(1)
        .Ours("verify and rechunk",
              [&](VellBench::Turn&) {
                Vell::PatchEngine::Request request = fixture->UpdateRequest();
                request.repair = true;
                request.skipUpdate = true;
                auto repaired = Vell::PatchEngine::Start(fixture->Options(), Vell::PatchLogger(),
                                                         &fixture->fileSystem, {}, request, nullptr);
                if (repaired.Failed()) {
                  Fixture::Fail(std::string("repair: ") + repaired.GetFailure().GetMessage());
                  state.SkipWithError("the repair failed");
                }
              })
        .Peer("casync make",
              [&](VellBench::Turn& turn) {
                turn.Pause();
                EmptyScratch();
                VellBench::RemoveTree(fixture->scratch + ".caidx");
                turn.Resume();
                if (!Run({"casync", "make", "--store=" + fixture->scratch, "--chunk-size=65536",
                          fixture->scratch + ".caidx", fixture->install})) {
                  state.SkipWithError("casync make failed");
                }
              })
        .SpeedAtLeast("verify and rechunk", "casync make", 3)
        .Run();
  }
  VellBench::RemoveTree(fixture->scratch);
  VellBench::RemoveTree(fixture->scratch + ".caidx");
  VellBench::Figure(title, "cores", Vell::Platform::GetHardwareThreadCount(), "reported", true);
}
VELL_COMPARISON(Repair, benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("VELL_BENCH_ROUNDS") == nullptr) Vell::SetEnvironmentVariable("VELL_BENCH_ROUNDS", "5");
  Fixture made;
  if (!made.Make()) return 1;
  fixture = &made;
  // VELL_BENCH_HOLD keeps the fixture for a look from outside (a profiler on the patch
  // command, say) until the file it names is deleted.
  if (const char* hold = std::getenv("VELL_BENCH_HOLD")) {
    std::ofstream(hold) << made.Url(made.manifestB) << "\n"
                        << made.pristine << "\n"
                        << made.publicPem << "\n"
                        << made.Url(made.manifestA) << "\n";
    std::printf("holding the fixture until %s is deleted\n", hold);
    std::fflush(stdout);
    while (std::ifstream(hold).good()) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // nginx, curl and casync are processes of their own and a run starts threads: nothing
  // is held to one core.
  const int result = VellBench::Main(argc, argv, {.pinToOneCore = false});
  for (const std::string& path :
       {made.install, made.scratch, made.oldTree, made.newTree, made.floorTree, made.pristine, made.pristine16,
        made.manyTree, made.durableTree, made.durableTree2, made.pristineD, made.smallFilesTree}) {
    VellBench::RemoveTree(path);
  }
  fixture = nullptr;
  return result;
}
