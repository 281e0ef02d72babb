// The patch file system writing and then reading a 1 GiB file in 1 MiB slices, against a
// bare loop of pwrite and pread on the same descriptor: the checks, the path through the
// interface and the error handling are the only extra work, and both move the same pages.
//
// The file goes to $VELL_BENCH_FOLDER, else the system's temporary folder (on the build disk
// here); it stays in the page cache, so the figures are the cost of the calls, not of
// the disk. The file is written once before timing starts, so later calls overwrite
// pages that exist. Timed in processor time, the kernel's copying included. Target: at
// least 0.95 of the bare loop's speed.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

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

}  // namespace

VELL_BENCHMARK_MAIN();
