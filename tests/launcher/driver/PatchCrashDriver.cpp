// Runs the launcher's patch command for the tests, and can end it as a crash would.
//   vell_patch_crash_driver <progress reports before a kill; 0: never> <patch arguments...>
//   vell_patch_crash_driver pause=<file> <patch arguments...>
// With a count, the process kills itself with SIGKILL on that progress report, in the
// middle of whatever the run is doing. With pause=<file>, the first progress report
// creates <file>.paused and waits for as long as <file> exists, so a test can hold a run
// in the middle (its install lock taken) and let it go on. At its end it prints
// "progress reports: <n>", so a test can learn how many reports a whole run makes.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/Net.h"
#include "launcher/PatchCommand.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vell_patch_crash_driver <kill after> <patch arguments...>\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string pauseFile = mode.starts_with("pause=") ? mode.substr(6) : std::string();
  const uint64_t killAfter = pauseFile.empty() ? std::strtoull(argv[1], nullptr, 10) : 0;
  std::atomic<uint64_t> reports{0};
  Vell::Launcher::PatchCommandHooks hooks;
  hooks.onProgress = [&reports, killAfter, &pauseFile](const Vell::PatchProgress::ProgressState&) {
    const uint64_t report = ++reports;
    if (report == killAfter) std::raise(SIGKILL);
    if (report == 1 && !pauseFile.empty()) {
      std::ofstream(pauseFile + ".paused") << "paused\n";
      while (std::filesystem::exists(pauseFile)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  Vell::Net::StartUp();
  const int result =
      Vell::Launcher::RunPatchCommand(std::vector<std::string>(argv + 2, argv + argc), hooks);
  Vell::Net::CleanUp();
  std::printf("progress reports: %llu\n", static_cast<unsigned long long>(reports.load()));
  return result;
}
