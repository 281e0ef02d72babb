// The installer's whole install of a 200 MiB client release (the launcher, a signed 1 MiB
// component and data files of 20 MiB whose bytes have four bits of entropy each), made by
// the release writer, signed with the build's release key and served by nginx on
// 127.0.0.1.
//
// Ours, a call: the executable alone in a folder, started as the installer with
// --skip-to-install (headless, no elevation), asks a configuration service (a scripted
// server in this process) for the current release, installs it through the patcher into
// an empty install root, records the product and starts the installed client; timed
// from the spawn to the moment the installed client's component entered Run. The peer,
// a call: `VellClientServices patch` installing the same release into an empty folder,
// from the spawn to its exit. Target: at most 1.3 times the patch command. The
// installer's peak memory (its largest resident set, read while it runs) is reported.
//
// Elapsed time, one call a turn, 3 rounds unless VELL_BENCH_ROUNDS says otherwise.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/OpenSslUtilities.h"
#include "base/platform/Environment.h"
#include "bench/launcher/ClientReleases.h"
#include "bench/launcher/LauncherProcesses.h"
#include "bench/support/Comparison.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;
using VellBench::kMiB;

constexpr uint64_t kInstallBytes = 200 * kMiB;
constexpr uint64_t kDataFileSize = 20 * kMiB;
constexpr uint64_t kTimeoutMs = 600000;

bool Fail(const std::string& message) {
  std::fprintf(stderr, "installer bench: %s\n", message.c_str());
  return false;
}

struct Fixture {
  Vell::Testing::ScopedTemporaryFolder folder{"vell-installer-bench"};
  std::unique_ptr<Vell::Testing::NginxServer> server;
  std::unique_ptr<Vell::Testing::ScriptedHttpServer> configuration;
  std::string publicKey = folder.Path("release-public.pem");
  std::string installer = folder.Path("Installer/VellClientServices");
  std::string url;
  long peakKiB = 0;  // the installer's largest resident set, of the last call

  std::string Drive() const { return folder.Path("drive"); }

  bool Make() {
    auto started = Vell::Testing::NginxServer::Start();
    if (started.Failed()) return Fail(std::string("nginx: ") + started.GetFailure().GetMessage());
    server = started.TakeValue();
    EVP_PKEY* key = VellBench::ReadReleaseKey(VELL_BUILD_RELEASE_KEY, publicKey);
    if (key == nullptr) return Fail("cannot read the release key " VELL_BUILD_RELEASE_KEY);
    VellBench::ClientRelease files;
    files.totalBytes = kInstallBytes;
    files.dataFileSize = kDataFileSize;
    if (!VellBench::ReadClientReleaseFiles(VELL_LAUNCHER_EXECUTABLE, VELL_BENCH_COMPONENT, files)) {
      Vell::FreeEvpPkey(key);
      return Fail("cannot read the launcher, the component or its signature");
    }
    url = VellBench::PublishClientRelease(*server, "client", key, 1, files);
    Vell::FreeEvpPkey(key);
    if (url.empty()) return Fail("cannot publish the release");
    fs::create_directories(fs::path(installer).parent_path());
    fs::copy_file(VELL_LAUNCHER_EXECUTABLE, installer);

    configuration = std::make_unique<Vell::Testing::ScriptedHttpServer>(
        [this](const Vell::Testing::ScriptedHttpServer::Request&) {
          Vell::Testing::ScriptedHttpServer::Reply reply;
          reply.bytes = Vell::Testing::ScriptedHttpServer::Response(
              200, {}, "{\"anvelo.self_update.http_cookie\": \"bench=1\", \"anvelo.self_update.manifest_url\": \"" +
                           url + "\", \"anvelo.self_update.level\": \"1\"}");
          return reply;
        });
    return true;
  }

  // Nothing installed: no install root, data or logs of an earlier call.
  void Clear() {
    for (const char* name : {"drive", "local", "common", "desktop", "menu", "registry", "patched", "report.txt"}) {
      VellBench::RemoveTree(folder.Path(name));
      std::remove(folder.Path(name).c_str());
    }
    fs::create_directories(folder.Path("registry"));
  }
};

Fixture* fixture = nullptr;

// The process's largest resident set so far (VmHWM), in KiB; 0 when unknown.
long HighWaterKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Waits for the process, keeping its peak memory; its exit code, or -1. The peak is read
// from the process itself while it runs: the rusage of a child started by posix_spawn
// also counts the memory it shared with this (large) process until its exec.
int WaitKeepingPeak(pid_t pid) {
  fixture->peakKiB = 0;
  int status = 0;
  for (;;) {
    fixture->peakKiB = std::max(fixture->peakKiB, HighWaterKiB(pid));
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The log folders of the installer and of the installed client.
std::vector<std::string> LauncherLogs() {
  std::vector<std::string> folders;
  std::error_code ignored;
  for (const auto& app : fs::directory_iterator(fixture->folder.Path("local/Vell Games"), ignored)) {
    folders.push_back((app.path() / "Logs" / "Launcher").string());
  }
  return folders;
}

// One install by the installer, from its spawn to the installed client's hand-over;
// negative when it failed.
double InstallerInstall() {
  fixture->Clear();
  const std::string report = fixture->folder.Path("report.txt");
  const int64_t start = VellBench::MonotonicNanoseconds();
  const pid_t pid = VellBench::SpawnQuietly({fixture->installer, "--skip-to-install", "--disable-elevation",
                                             "--locale=en_US", "--client-config-url=" + fixture->configuration->Url("")});
  if (pid == 0 || WaitKeepingPeak(pid) != 0) return Fail("the installer failed"), -1;
  int64_t entered = 0;
  for (int wait = 0; wait < 60000 && (entered = VellBench::RunEnteredAt(report)) == 0; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  VellBench::WaitForLaunchers(LauncherLogs());
  if (entered == 0) return Fail("the installed client did not hand over"), -1;
  return static_cast<double>(entered - start) / 1e9;
}

double PatchCommand() {
  fixture->Clear();
  fs::create_directories(fixture->folder.Path("patched"));
  const int64_t start = VellBench::MonotonicNanoseconds();
  const pid_t pid =
      VellBench::SpawnQuietly({VELL_LAUNCHER_EXECUTABLE, "patch", fixture->url, fixture->folder.Path("patched/Vell Client"),
                               fixture->publicKey});
  const int code = pid == 0 ? -1 : VellBench::WaitForExit(pid);
  if (code != 0) return Fail("the patch command failed with " + std::to_string(code)), -1;
  return static_cast<double>(VellBench::MonotonicNanoseconds() - start) / 1e9;
}

void InstallerAgainstThePatchCommand(benchmark::State& state) {
  if (fixture == nullptr) {
    state.SkipWithError("no fixture");
    return;
  }
  if (InstallerInstall() < 0 || PatchCommand() < 0) {
    state.SkipWithError("the installer or the patch command failed");
    return;
  }
  long peakKiB = 0;
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "install of a 200 MiB client release from nginx", VellBench::Clock::kWall);
    comparison
        .Ours("installer, to the installed client's hand-over",
              [&peakKiB](VellBench::Turn& turn) {
                const double seconds = InstallerInstall();
                peakKiB = std::max(peakKiB, fixture->peakKiB);
                if (seconds >= 0) turn.Took(seconds);
              })
        .Peer("VellClientServices patch",
              [](VellBench::Turn& turn) {
                const double seconds = PatchCommand();
                if (seconds >= 0) turn.Took(seconds);
              })
        .CallsPerTurn(1)
        .TimeAtMost("installer, to the installed client's hand-over", "VellClientServices patch", 1.3)
        .Run();
  }
  const double peakMiB = static_cast<double>(peakKiB) / 1024.0;
  std::printf("installer: peak resident memory %.1f MiB\n", peakMiB);
  VellBench::Figure("installer's peak memory", "largest resident set, MiB", peakMiB, "reported", true);
}
VELL_COMPARISON(InstallerAgainstThePatchCommand, benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("VELL_BENCH_ROUNDS") == nullptr) Vell::SetEnvironmentVariable("VELL_BENCH_ROUNDS", "3");
  // Before any thread: the installer and the installed client are headless and keep
  // their folders, shortcuts and keys in the fixture's.
  Vell::SetEnvironmentVariable("VELL_UI_HEADLESS", "1");
  Fixture made;
  for (const auto& [name, path] : std::vector<std::pair<const char*, std::string>>{
           {"VELL_SHELL_FOLDER_LOCAL_APPDATA", "local"},
           {"VELL_SHELL_FOLDER_COMMON_APPDATA", "common"},
           {"VELL_SHELL_FOLDER_USER_DESKTOP", "desktop"},
           {"VELL_SHELL_FOLDER_COMMON_DESKTOP", "desktop"},
           {"VELL_SHELL_FOLDER_USER_PROGRAMS", "menu"},
           {"VELL_SHELL_FOLDER_COMMON_PROGRAMS", "menu"},
           {"VELL_REGISTRY_USER_FILE", "registry/user"},
           {"VELL_REGISTRY_MACHINE_FILE", "registry/machine"},
           {"CORVANE_REPORT_FILE", "report.txt"},
           {"SystemDrive", "drive"}}) {
    Vell::SetEnvironmentVariable(name, made.folder.Path(path).c_str());
  }
  if (made.Make()) fixture = &made;
  const int result = VellBench::Main(argc, argv, {.pinToOneCore = false});
  fixture = nullptr;
  return result;
}
