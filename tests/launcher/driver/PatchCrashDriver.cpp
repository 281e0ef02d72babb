// Runs the launcher's patch command for the tests, and can end it as a crash would.
//   vell_patch_crash_driver <progress reports before a kill; 0: never> <patch arguments...>
// With a count, the process kills itself with SIGKILL on that progress report, in the
// middle of whatever the run is doing. At its end it prints "progress reports: <n>", so
// a test can learn how many reports a whole run makes.
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/platform/Net.h"
#include "launcher/PatchCommand.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vell_patch_crash_driver <kill after> <patch arguments...>\n");
    return 2;
  }
  const uint64_t killAfter = std::strtoull(argv[1], nullptr, 10);
  std::atomic<uint64_t> reports{0};
  Vell::Launcher::PatchCommandHooks hooks;
  hooks.onProgress = [&reports, killAfter](const Vell::PatchProgress::ProgressState&) {
    if (++reports == killAfter) std::raise(SIGKILL);
  };
  Vell::Net::StartUp();
  const int result =
      Vell::Launcher::RunPatchCommand(std::vector<std::string>(argv + 2, argv + argc), hooks);
  Vell::Net::CleanUp();
  std::printf("progress reports: %llu\n", static_cast<unsigned long long>(reports.load()));
  return result;
}
