// The patch file system writing and then reading a 1 GiB file in 1 MiB slices, against a
// bare loop of pwrite and pread on the same descriptor: the checks, the path through the
// interface and the error handling are the only extra work, and both move the same pages.
//
// The file goes to $VELL_BENCH_FOLDER, else the system's temporary folder (on the build disk
// here); it stays in the page cache, so the figures are the cost of the calls, not of
// the disk. The file is written once before timing starts, so later calls overwrite
// pages that exist. Timed in processor time, the kernel's copying included. Target: at
// least 0.95 of the bare loop's speed.
//
// Many small files: the steps the plan executor takes for each file of an install from
// empty (folders made, the file deleted when there, opened, 4 KiB written, closed, its
// status read) on the 5,600 paths of bench/patching/BenchTrees.h in the order a release
// lists them (by path), through a file system
// rooted at the install as a run has it, keeping its folders as a run does, against a
// bare loop of the same system calls on folders it holds open (each folder made once,
// each file created by its name there), the least such an install can do without
// following a link. Target: at most 1.25 of the bare loop's time. The same steps with
// each path walked from the root (a file system that keeps no folders) are shown beside
// them, with no target. Each turn starts from an empty install folder, removed outside
// the timed span.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/Paths.h"
#include "bench/patching/BenchTrees.h"
#include "bench/support/Comparison.h"
#include "base/PosixPatchFileSystem.h"

namespace {

constexpr uint64_t kFileSize = uint64_t{1} << 30;
constexpr size_t kSlice = size_t{1} << 20;

std::string Folder() {
  const char* folder = std::getenv("VELL_BENCH_FOLDER");
  if (folder != nullptr && *folder != '\0') return folder;
  const char* temp = std::getenv("TMPDIR");
  return temp != nullptr && *temp != '\0' ? temp : "/tmp";
}

bool Ours(Vell::PatchFileSystem& fileSystem, Vell::FileHandle handle, std::vector<char>& buffer) {
  for (uint64_t offset = 0; offset < kFileSize; offset += kSlice) {
    if (fileSystem.Write(handle, offset, buffer.data(), kSlice).Failed()) return false;
  }
  for (uint64_t offset = 0; offset < kFileSize; offset += kSlice) {
    if (fileSystem.Read(handle, offset, buffer.data(), kSlice).Failed()) return false;
  }
  return true;
}

bool Bare(int fd, std::vector<char>& buffer) {
  for (uint64_t offset = 0; offset < kFileSize; offset += kSlice) {
    const ssize_t written = pwrite(fd, buffer.data(), kSlice, static_cast<off_t>(offset));
    if (written != static_cast<ssize_t>(kSlice)) return false;
  }
  for (uint64_t offset = 0; offset < kFileSize; offset += kSlice) {
    const ssize_t read = pread(fd, buffer.data(), kSlice, static_cast<off_t>(offset));
    if (read != static_cast<ssize_t>(kSlice)) return false;
  }
  return true;
}

void WriteAndReadOneGiBAgainstPwritePread(benchmark::State& state) {
  const std::string folder = Folder();
  const std::string path = folder + "/vell-bench-patchfs";
  Vell::PosixPatchFileSystem fileSystem;
  auto opened = fileSystem.OpenForWriting(path);
  std::vector<char> buffer(kSlice, 'v');
  if (opened.Failed() || !Ours(fileSystem, opened.GetValue(), buffer)) {
    state.SkipWithError("cannot write the file");
    return;
  }
  const int fd = opened.GetValue();
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "1 GiB written and read in 1 MiB slices");
    comparison.CallsPerTurn(1)
        .Ours("ours",
              [&](VellBench::Turn&) {
                if (!Ours(fileSystem, opened.GetValue(), buffer)) state.SkipWithError("the file system failed");
              })
        .Peer("pwrite/pread",
              [&](VellBench::Turn&) {
                if (!Bare(fd, buffer)) state.SkipWithError("the bare loop failed");
              })
        .SpeedAtLeast("ours", "pwrite/pread", 0.95)
        .Run();
  }
  fileSystem.Close(fd);
  unlink(path.c_str());
}

VELL_COMPARISON(WriteAndReadOneGiBAgainstPwritePread, benchmark::kMillisecond);

constexpr size_t kSmallFile = 4096;

// The many-file tree's paths in the order a release lists them, and an install writes
// them: by path, so the files of a folder come together.
const std::vector<std::string>& ManyFilePaths() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> sorted;
    for (uint32_t number = 0; number < VellBench::kManyFiles; ++number) sorted.push_back(VellBench::ManyFilePath(number));
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }();
  return paths;
}

// The executor's steps for every file of the many-file tree, through `fileSystem`.
bool InstallThrough(Vell::PatchFileSystem& fileSystem, const std::string& install, const std::vector<char>& content) {
  for (const std::string& relative : ManyFilePaths()) {
    const std::string path = install + "/" + relative;
    if (fileSystem.CreateDirectories(Vell::Paths::GetParentPath(path)).Failed()) return false;
    if (fileSystem.Delete(path).Failed()) return false;
    auto opened = fileSystem.OpenForWriting(path);
    if (opened.Failed()) return false;
    const bool written = fileSystem.Write(*opened, 0, content.data(), content.size()).Succeeded();
    fileSystem.Close(*opened);
    if (!written || fileSystem.GetStatus(path).Failed()) return false;
  }
  return true;
}

// The same with bare system calls, on folders held open from the first file in them on.
bool InstallBare(const std::string& install, const std::vector<char>& content) {
  std::map<std::string, int> folders;
  bool ok = true;
  const auto FolderOf = [&](const std::string& relative) {
    auto found = folders.find(relative);
    if (found != folders.end()) return found->second;
    const size_t slash = relative.rfind('/');
    const int parent = slash == std::string::npos ? folders.at("") : folders.at(relative.substr(0, slash));
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    mkdirat(parent, name.c_str(), 0777);
    const int fd = openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    folders[relative] = fd;
    return fd;
  };
  folders[""] = open(install.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (const std::string& path : ManyFilePaths()) {
    if (!ok) break;
    const std::string parent = Vell::Paths::GetParentPath(path);
    const std::string upper = Vell::Paths::GetParentPath(parent);
    FolderOf(Vell::Paths::GetParentPath(upper));
    FolderOf(upper);
    const int folder = FolderOf(parent);
    const std::string name = Vell::Paths::GetFileName(path);
    struct stat info;
    if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) unlinkat(folder, name.c_str(), 0);
    const int fd = openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    ok = fd >= 0 && pwrite(fd, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size());
    if (fd >= 0) close(fd);
    ok = ok && fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  }
  for (const auto& [relative, fd] : folders) {
    if (fd >= 0) close(fd);
  }
  return ok;
}

void ManySmallFilesInFoldersAgainstBareCalls(benchmark::State& state) {
  const std::string folder = Folder() + "/vell-bench-patchfs-many";
  const std::string install = folder + "/install";
  const std::vector<char> content(kSmallFile, 'v');
  Vell::PosixPatchFileSystem kept(install);
  Vell::PosixPatchFileSystem walked(install);
  const auto Empty = [&](VellBench::Turn& turn) {
    turn.Pause();
    VellBench::RemoveTree(install);
    const bool made = mkdir(folder.c_str(), 0777) == 0 || errno == EEXIST;
    const bool ready = made && mkdir(install.c_str(), 0777) == 0;
    turn.Resume();
    return ready;
  };
  const std::string title = "the executor's steps for " + std::to_string(VellBench::kManyFiles) +
                            " files of 4 KiB in 216 folders below an install root";
  for (auto _ : state) {
    VellBench::Comparison comparison(state, title);
    comparison.CallsPerTurn(1)
        .Ours("ours, folders kept",
              [&](VellBench::Turn& turn) {
                if (!Empty(turn)) state.SkipWithError("cannot empty the install");
                Vell::PatchFileSystem::KeepingFolders run(kept);
                if (!InstallThrough(kept, install, content)) state.SkipWithError("the file system failed");
              })
        .Ours("ours, each path walked",
              [&](VellBench::Turn& turn) {
                if (!Empty(turn)) state.SkipWithError("cannot empty the install");
                if (!InstallThrough(walked, install, content)) state.SkipWithError("the file system failed");
              })
        .Peer("bare calls on held folders",
              [&](VellBench::Turn& turn) {
                if (!Empty(turn)) state.SkipWithError("cannot empty the install");
                if (!InstallBare(install, content)) state.SkipWithError("the bare loop failed");
              })
        .TimeAtMost("ours, folders kept", "bare calls on held folders", 1.25)
        .Time("ours, each path walked", "bare calls on held folders")
        .Run();
  }
  VellBench::RemoveTree(folder);
}

VELL_COMPARISON(ManySmallFilesInFoldersAgainstBareCalls, benchmark::kMillisecond);

}  // namespace

VELL_BENCHMARK_MAIN();
