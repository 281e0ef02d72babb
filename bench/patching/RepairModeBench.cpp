// The mode step of a repair: `patch --repair` gives every file of the release the mode a
// fresh install gives it (PatchFileSystem::SetPermissionsAsNew: the bits a file made in
// its folder now gets, less or plus the execute bits the release asks for). Measured as
// whole repair runs of an install of 10,000 small files, against the same runs with the
// mode step left out: the target is at most 1.02 times their time.
//
// The install: 10,000 files of 4 to 16 KiB (96 MiB in all) in 216 folders of three levels
// (bench/patching/BenchTrees.h's shape of many small files), a tenth of them executable,
// installed once from a release of the test release writer (4 KiB chunks, zstd level 3)
// read from file://. A call: PatchEngine::Start with --repair and --skip-update as the
// patch command makes it: the database rebuilt from every file read and cut anew, each
// file given its mode. Both contenders reach the install through the same forwarding file
// system over a PosixPatchFileSystem rooted at the install's folder (as the patch
// command's is, so that the run keeps the folders it reaches), which the contender
// without the mode step answers
// SetPermissionsAsNew itself without touching the file; both are our code, under the
// program's allocation hooks. The files stay in the page cache.
//
// Both run on the wall clock (the repair waits for the run's worker threads), one call a
// turn; the processor time of the whole process, which other work on a shared machine
// does not inflate, is shown beside it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/PosixPatchFileSystem.h"
#include "bench/patching/BenchTrees.h"
#include "bench/support/Comparison.h"
#include "patching/engine/PatchEngine.h"
#include "tests/support/ReleaseWriter.h"
#include "tests/support/TemporaryFolder.h"

namespace {

constexpr uint32_t kFiles = 10000;

// Forwards every operation to a PosixPatchFileSystem; SetPermissionsAsNew only when the
// mode step is taken.
class ForwardingFileSystem final : public Vell::PatchFileSystem {
 public:
  // Rooted at the folder that holds the install, as the patch command's file system is.
  ForwardingFileSystem(const std::string& root, bool modeStep) : modeStep_(modeStep), inner_(root) {}

  Vell::MaybeType<Vell::Failure, Vell::FileHandle> OpenForReading(const std::string& path) override {
    return inner_.OpenForReading(path);
  }
  Vell::MaybeType<Vell::Failure, Vell::FileHandle> OpenForWriting(const std::string& path) override {
    return inner_.OpenForWriting(path);
  }
  Vell::MaybeType<Vell::Failure, TemporaryFile> CreateTemporaryFile(const std::string& directory) override {
    return inner_.CreateTemporaryFile(directory);
  }
  Vell::MaybeType<Vell::Failure, void> Read(Vell::FileHandle handle, uint64_t offset, void* data,
                                            uint64_t size) override {
    return inner_.Read(handle, offset, data, size);
  }
  Vell::MaybeType<Vell::Failure, void> Write(Vell::FileHandle handle, uint64_t offset, const void* data,
                                             uint64_t size) override {
    return inner_.Write(handle, offset, data, size);
  }
  Vell::MaybeType<Vell::Failure, void> Resize(Vell::FileHandle handle, uint64_t size) override {
    return inner_.Resize(handle, size);
  }
  Vell::MaybeType<Vell::Failure, void> SetPermissions(Vell::FileHandle handle, uint32_t permissions) override {
    return inner_.SetPermissions(handle, permissions);
  }
  Vell::MaybeType<Vell::Failure, void> TakePermissions(Vell::FileHandle handle, const std::string& model) override {
    return inner_.TakePermissions(handle, model);
  }
  Vell::MaybeType<Vell::Failure, void> SetPermissionsAsNew(const std::string& path, uint32_t permissions) override {
    if (!modeStep_) return Vell::Ok();
    return inner_.SetPermissionsAsNew(path, permissions);
  }
  void Close(Vell::FileHandle handle) override { inner_.Close(handle); }
  Vell::MaybeType<Vell::Failure, void> Delete(const std::string& path) override { return inner_.Delete(path); }
  Vell::MaybeType<Vell::Failure, Vell::FileStatus> GetStatus(const std::string& path) override {
    return inner_.GetStatus(path);
  }
  Vell::MaybeType<Vell::Failure, void> ListDirectory(const std::string& directory, const ListCallback& callback,
                                                     bool recursive) override {
    return inner_.ListDirectory(directory, callback, recursive);
  }
  Vell::MaybeType<Vell::Failure, void> CreateDirectories(const std::string& path) override {
    return inner_.CreateDirectories(path);
  }
  Vell::MaybeType<Vell::Failure, void> CreateSymbolicLink(const std::string& linkPath,
                                                          const std::string& target) override {
    return inner_.CreateSymbolicLink(linkPath, target);
  }
  Vell::MaybeType<Vell::Failure, void> Sync(Vell::FileHandle handle) override { return inner_.Sync(handle); }
  Vell::MaybeType<Vell::Failure, void> SyncVolume(const std::string& path) override { return inner_.SyncVolume(path); }
  Vell::MaybeType<Vell::Failure, Vell::Platform::FileIdentity> GetIdentity(const std::string& path) override {
    return inner_.GetIdentity(path);
  }
  Vell::MaybeType<Vell::Failure, bool> RemoveWhereOthersCould(const std::string& folder, const std::string& path,
                                                              const Vell::Platform::OthersOnTheWay& above) override {
    return inner_.RemoveWhereOthersCould(folder, path, above);
  }
  Vell::MaybeType<Vell::Failure, bool> ReplaceWhereOthersCould(const std::string& folder, const std::string& from,
                                                               const std::string& path,
                                                               const Vell::Platform::OthersOnTheWay& above) override {
    return inner_.ReplaceWhereOthersCould(folder, from, path, above);
  }
  Vell::MaybeType<Vell::Failure, bool> HeldFolderWritableBy(const Vell::Platform::AccessRights& written) override {
    return inner_.HeldFolderWritableBy(written);
  }
  Vell::MaybeType<Vell::Failure, void> JudgeWrites(const Vell::Platform::OthersOnTheWay& above) override {
    return inner_.JudgeWrites(above);
  }
  std::optional<Vell::Failure> FirstWriteRefusal() override { return inner_.FirstWriteRefusal(); }
  Vell::MaybeType<Vell::Failure, void> Rename(const std::string& from, const std::string& to) override {
    return inner_.Rename(from, to);
  }
  void KeepFolders() override { inner_.KeepFolders(); }
  void ReleaseFolders() override { inner_.ReleaseFolders(); }
  Vell::MaybeType<Vell::Failure, Vell::Platform::FileIdentity> HoldFolder(const std::string& path) override {
    return inner_.HoldFolder(path);
  }

 private:
  const bool modeStep_;
  Vell::PosixPatchFileSystem inner_;
};

struct Fixture {
  Vell::Testing::ScopedTemporaryFolder folder{"vell-repair-mode-bench"};
  Vell::PosixPatchFileSystem fileSystem;
  std::string manifestUrl;
  std::string install = folder.Path("install");

  // The release on disk and the install made from it; false when either failed.
  bool Make() {
    Vell::Testing::ReleaseWriter::Options options;
    options.chunkSize = 4096;
    Vell::Testing::ReleaseWriter writer(options);
    uint64_t state = 7;
    for (uint32_t number = 0; number < kFiles; ++number) {
      Vell::Testing::ReleaseWriter::File file;
      file.path = VellBench::ManyFilePath(number);
      file.content = VellBench::TreeContent(4096 + (number * 2654435761u) % 12289, state);
      file.executable = number % 10 == 0;
      writer.AddFile(std::move(file));
    }
    const Vell::Testing::Release release = writer.Build();
    const std::string www = folder.Path("www");
    if (fileSystem.CreateDirectories(www + "/bundles").Failed() ||
        fileSystem.CreateDirectories(www + "/manifests").Failed()) {
      return false;
    }
    for (const Vell::Testing::Release::Bundle& bundle : release.bundles) {
      if (!VellBench::WriteTreeFile(fileSystem, www + "/bundles/" + Vell::Testing::Release::BundleFileName(bundle.id),
                                    bundle.file)) {
        return false;
      }
    }
    char name[64];
    std::snprintf(name, sizeof name, "/manifests/%016llX.manifest", static_cast<unsigned long long>(release.releaseId));
    if (!VellBench::WriteTreeFile(fileSystem, www + name, release.manifestFile)) return false;
    manifestUrl = "file://" + www + name;
    ForwardingFileSystem installing(folder.Path(), true);
    return Vell::PatchEngine::Start(Options(), Vell::PatchLogger(), &installing, {}, Request(false), nullptr)
        .Succeeded();
  }

  static Vell::PatchEngine::Options Options() {
    Vell::PatchEngine::Options options;
    options.manifest.allowUnsignedManifests = true;
    return options;
  }

  Vell::PatchEngine::Request Request(bool repair) const {
    Vell::PatchEngine::Request request;
    request.manifestUrl = manifestUrl;
    request.installPath = install;
    request.databasePath = install + ".patchdb";
    request.manifestPath = install + ".manifest";
    request.repair = repair;
    request.claimInstallFolder = repair;
    request.skipUpdate = repair;
    return request;
  }

  // One repair run; false when it failed.
  bool Repair(bool modeStep) const {
    ForwardingFileSystem files(folder.Path(), modeStep);
    return Vell::PatchEngine::Start(Options(), Vell::PatchLogger(), &files, {}, Request(true), nullptr).Succeeded();
  }
};

Fixture* fixture = nullptr;

void RepairModeStep(benchmark::State& state, VellBench::Clock clock, bool bounded) {
  if (fixture == nullptr) {
    fixture = new Fixture();
    if (!fixture->Make()) {
      state.SkipWithError("the install could not be made");
      return;
    }
  }
  const char* clockName = clock == VellBench::Clock::kWall ? "elapsed" : "processor";
  for (auto _ : state) {
    VellBench::Comparison comparison(
        state, std::string("--repair of 10,000 files, ") + clockName + " time: with the mode step against without",
        clock);
    comparison.CallsPerTurn(1)
        .Ours("with the mode step",
              [&](VellBench::Turn&) {
                if (!fixture->Repair(true)) state.SkipWithError("the repair failed");
              })
        .Ours("without the mode step", [&](VellBench::Turn&) {
          if (!fixture->Repair(false)) state.SkipWithError("the repair failed");
        });
    if (bounded) {
      comparison.TimeAtMost("with the mode step", "without the mode step", 1.02);
    } else {
      comparison.Time("with the mode step", "without the mode step");
    }
    comparison.Run();
  }
}

// The mode step alone, on the calling thread: each of the 10,000 files given its mode
// through the patch file system (folders kept, as a run keeps them), against a bare loop
// of the least a look at each file's mode costs (fstatat in its folder held open).
void ModeStepAlone(benchmark::State& state) {
  if (fixture == nullptr) {
    fixture = new Fixture();
    if (!fixture->Make()) {
      state.SkipWithError("the install could not be made");
      return;
    }
  }
  std::vector<std::pair<std::string, std::string>> files;  // folder, name
  for (uint32_t number = 0; number < kFiles; ++number) {
    const std::string path = VellBench::ManyFilePath(number);
    files.emplace_back(fixture->install + "/" + path.substr(0, path.rfind('/')), path.substr(path.rfind('/') + 1));
  }
  std::sort(files.begin(), files.end());  // in the order a repair reaches them
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "the mode step of 10,000 files against a bare look at each");
    comparison
        .Ours("SetPermissionsAsNew",
              [&](VellBench::Turn&) {
                Vell::PosixPatchFileSystem files_(fixture->folder.Path());
                files_.KeepFolders();
                for (const auto& [folder, name] : files) {
                  if (files_.SetPermissionsAsNew(folder + "/" + name, name.ends_with("0.dat") ? 1 : 0).Failed()) {
                    state.SkipWithError("the mode step failed");
                  }
                }
                files_.ReleaseFolders();
              })
        .Peer("fstatat", [&](VellBench::Turn&) {
          int held = -1;
          std::string heldPath;
          for (const auto& [folder, name] : files) {
            if (folder != heldPath) {
              if (held >= 0) close(held);
              held = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
              heldPath = folder;
            }
            struct stat seen;
            if (fstatat(held, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) state.SkipWithError("fstatat failed");
          }
          if (held >= 0) close(held);
        })
        .Time("SetPermissionsAsNew", "fstatat")
        .Run();
  }
}
VELL_COMPARISON(ModeStepAlone, benchmark::kMillisecond);

void RepairModeStepElapsed(benchmark::State& state) { RepairModeStep(state, VellBench::Clock::kWall, true); }
VELL_COMPARISON(RepairModeStepElapsed, benchmark::kMillisecond);

void RepairModeStepProcessor(benchmark::State& state) { RepairModeStep(state, VellBench::Clock::kCpu, false); }
VELL_COMPARISON(RepairModeStepProcessor, benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const int result = VellBench::Main(argc, argv, {.pinToOneCore = false});
  delete fixture;
  return result;
}
