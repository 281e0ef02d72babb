// Process entry of VellClientServices.
//
// Two commands are the program's own tools: `patch` runs the patcher on an install
// (launcher/PatchCommand.h), and `info` is a small driver of what the base layer can do:
// it shows the process's command line, the time and the free space of the current
// directory, and with `--spawn <program> [arguments...]` starts that program (by its
// path, with the arguments as given, never through a shell), waits for it and reports
// its exit code. `help` (or --help, or -h among the launcher's options) prints the
// program's roles, how each is started, and these commands. Every other command line is
// the launcher's: the arguments after the program path go to the start-up
// (launcher/StartUp.h), and its answer is the exit code.
//
// Run as root, it first refuses to go on when accounts other than root could have changed
// its own file or a folder on the way to it (exit code 5, one line naming what and what to
// run instead): a shared install is its group's to change, so root acts on one with a
// copy of its own.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/StringUtils.h"
#include "base/platform/CommandLine.h"
#include "base/platform/Elevation.h"
#include "base/platform/FileQueries.h"
#include "base/platform/Net.h"
#include "base/platform/Process.h"
#include "base/platform/TimeText.h"
#include "launcher/PatchCommand.h"
#include "launcher/StartUp.h"

namespace {

void PrintCommandLine(const Vell::CommandLineArgs& arguments) {
  std::printf("Command line (%d arguments):\n", arguments.count);
  for (int32_t i = 0; i < arguments.count; ++i) {
    std::printf("  [%d] %s\n", i, arguments.values[i]);
  }
}

void PrintTimes() {
  Vell::LocalDateTime local;
  Vell::GetLocalDateTime(local);
  std::printf("Local time: %04d-%02d-%02d %02d:%02d:%02d.%03d\n", local.year, local.month,
              local.day, local.hour, local.minute, local.second, local.millisecond);
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::printf("UTC time:   %s\n", Vell::FormatIso8601Millis(now).c_str());
}

void PrintFreeSpace() {
  std::string folder = Vell::FileSystem::GetCurrentDirectory();
  uint32_t bytesPerCluster = 0;
  uint32_t freeClusters = 0;
  uint32_t totalClusters = 0;
  if (folder.empty() || !Vell::FileSystem::GetDiskFreeSpace(folder.c_str(), bytesPerCluster,
                                                            &freeClusters, &totalClusters)) {
    std::printf("Free space: unknown (current directory \"%s\")\n", folder.c_str());
    return;
  }
  constexpr double kMiB = 1024.0 * 1024.0;
  std::printf("Free space in %s: %.1f MiB of %.1f MiB\n", folder.c_str(),
              static_cast<double>(uint64_t{bytesPerCluster} * freeClusters) / kMiB,
              static_cast<double>(uint64_t{bytesPerCluster} * totalClusters) / kMiB);
}

// Starts the program with its arguments and waits for it; the program's exit code, or
// 1 when it could not be started or watched.
int Spawn(const char* program, const std::vector<std::string>& arguments) {
  std::printf("Starting %s\n", Vell::BuildCommandLine(program, arguments, true).c_str());
  std::fflush(stdout);
  auto started = Vell::ProcessSpawn(program, nullptr, arguments, true);
  if (started.Failed()) {
    std::printf("Could not start %s: %s\n", program, started.GetFailure().GetMessage());
    return 1;
  }
  const Vell::ProcessHandle* process = started.GetValue().get();
  if (Vell::ProcessWait(process, Vell::kProcessWaitForever) != Vell::kProcessEnded) {
    std::printf("Could not wait for %s\n", program);
    return 1;
  }
  int32_t exitCode = -1;
  if (Vell::ProcessGetExitCode(process, &exitCode) != Vell::kProcessExitCodeReady) {
    std::printf("Could not read the exit code of %s\n", program);
    return 1;
  }
  std::printf("%s exited with code %d\n", program, exitCode);
  return exitCode;
}

int Info(const Vell::CommandLineArgs& arguments) {
  std::printf("VellClientServices: base layer driver\n");
  PrintCommandLine(arguments);
  PrintTimes();
  PrintFreeSpace();
  for (int32_t i = 2; i < arguments.count; ++i) {
    if (std::string(arguments.values[i]) != "--spawn") continue;
    if (i + 1 >= arguments.count) {
      std::printf("--spawn needs a program: --spawn <program> [arguments...]\n");
      return 2;
    }
    std::vector<std::string> rest(arguments.values + i + 2, arguments.values + arguments.count);
    return Spawn(arguments.values[i + 1], rest);
  }
  return 0;
}

const char kUsage[] =
    "usage: VellClientServices [options...] [-- client arguments...]\n"
    "       VellClientServices <command> [arguments...]\n"
    "\n"
    "One program takes every role; its options, and what lies beside it, decide which:\n"
    "\n"
    "  launcher     VellClientServices [options] [-- client arguments]\n"
    "               beside its client component Corvane.so: asks the configuration\n"
    "               service for the current release, updates its installation when it\n"
    "               is out of date, then hands over to the component once that passes\n"
    "               its signature check\n"
    "  installer    VellClientServices [--skip-to-install] [options]\n"
    "               the same program with no Corvane.so beside it: installs the current\n"
    "               client release and starts it (--skip-to-install: without the intro\n"
    "               screen)\n"
    "  uninstaller  VellClientServices --uninstall-product=<id> --uninstall-patchline=<id>\n"
    "               removes an installed product, its shortcut and its records\n"
    "  permissions  VellClientServices --repair-permissions\n"
    "               gives the install folders to all users again\n"
    "  user data    VellClientServices --remove-user-data-and-exit\n"
    "               removes the user data folder, and nothing else\n"
    "  agent        VellClientServices --agent ...\n"
    "               started by the launcher itself for work that needs other rights,\n"
    "               with its secrets on its standard input; not started by hand\n"
    "\n"
    "Options the roles share: --client-config-url=<URL> (the configuration service),\n"
    "--locale=<name> (en_US, de_DE, ...), --disable-elevation. Without a display the\n"
    "window is not shown: an error is written here and ends the program with its code.\n"
    "\n"
    "commands:\n"
    "  patch <manifest URL> <install folder> <public key file> [options]\n"
    "      install, update, repair or verify an install from a release\n"
    "      (VellClientServices patch --help lists the options)\n"
    "  info [--spawn <program> [arguments...]]\n"
    "      show the command line, the time and the free space; start a program\n"
    "  help, --help, -h\n"
    "      print this text\n";

// Whether the launcher's own options (those before any "--") ask for the usage.
bool AsksForHelp(const Vell::CommandLineArgs& arguments) {
  for (int32_t i = 1; i < arguments.count; ++i) {
    const std::string argument = arguments.values[i];
    if (argument == "--") return false;
    if (argument == "--help" || argument == "-h") return true;
  }
  return false;
}

int Run(const Vell::CommandLineArgs& arguments) {
  const std::string command = arguments.count > 1 ? arguments.values[1] : "";
  if (command == "patch") {
    return Vell::Launcher::RunPatchCommand(
        std::vector<std::string>(arguments.values + 2, arguments.values + arguments.count));
  }
  if (command == "info") return Info(arguments);
  if (command == "help" || AsksForHelp(arguments)) {
    std::printf("%s", kUsage);
    return 0;
  }
  return Vell::RunMain(std::vector<std::string>(arguments.values + std::min(arguments.count, 1),
                                                arguments.values + arguments.count));
}

}  // namespace

int main() {
  // Root runs nothing that other accounts may have put in its place, whatever it was asked.
  if (std::optional<Vell::Failure> refused = Vell::RefuseRunningAsRootAProgramOthersMayChange()) {
    std::fprintf(stderr, "VellClientServices: %s\n", Vell::Text::EscapeControls(refused->GetMessage()).c_str());
    return static_cast<int>(refused->GetCode());
  }
  Vell::CommandLineArgsPtr arguments = Vell::GetCommandLineArgs();
  if (!arguments) {
    std::fprintf(stderr, "VellClientServices: out of memory reading the command line\n");
    return 1;
  }
  Vell::Net::StartUp();
  int result = Run(*arguments);
  Vell::Net::CleanUp();
  return result;
}
