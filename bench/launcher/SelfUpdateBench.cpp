// The launcher's self-update, on an installation of 200 MiB (the launcher, a signed 1 MiB
// component and data files of 20 MiB, whose bytes have four bits of entropy each) with a
// tenth changed in its second release (the middle half of every fifth data file, and the
// launcher itself), both releases made by the release writer, signed with the build's
// release key and served by nginx on 127.0.0.1.
//
// Self-update. Ours, a call: the installed launcher of release a (restored from a pristine
// copy with its metadata, paused out of the timed span) is started as a process, headless;
// it asks a configuration service (a scripted server in this process) which release is
// current, updates itself to release b, restarts and hands over to the component. Timed
// from the spawn to the moment the restarted process's component entered Run. The peer,
// a call: `VellClientServices patch` doing the same update of a restored copy, from the
// spawn to its exit. Target: at most 1.3 times the patch command (the launcher adds the
// query and the restart, not time; an update this quick makes no window).
//
// UI loop. A call: release b installed into an empty folder by PerformSelfUpdate in this
// process (a patch run long enough for dozens of passes) on a thread of its own, its
// progress fed to the progress screen, while the main thread runs the UI loop's passes
// (launcher/LauncherWindow.h) 60 times a second in a headless window; the patch's own
// time, against the same patch without a window. Target: within 1.05 times. The main
// thread's processor time of every pass is kept: its median must stay under 2 ms.
//
// Everything is timed in elapsed time, one call a turn, 3 rounds unless VELL_BENCH_ROUNDS
// says otherwise.
#include <benchmark/benchmark.h>
#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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
#include "bench/patching/BenchTrees.h"
#include "bench/support/Comparison.h"
#include "launcher/InstallMetadata.h"
#include "launcher/LauncherWindow.h"
#include "launcher/SelfUpdate.h"
#include "launcher/LauncherResult.h"
#include "ui/LauncherScreens.h"
#include "ui/Localization.h"
#include "ui/NativeResourceManager.h"
#include "ui/NativeScreenManager.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ReleaseWriter.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;
using Vell::Releases::Release;
using Vell::Releases::ReleaseWriter;
using VellBench::kMiB;

constexpr uint64_t kInstallBytes = 200 * kMiB;
constexpr uint64_t kDataFileSize = 20 * kMiB;
constexpr uint64_t kTimeoutMs = 600000;

double ThreadSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool Fail(const std::string& message) {
  std::fprintf(stderr, "self-update bench: %s\n", message.c_str());
  return false;
}

bool Run(const std::vector<std::string>& command) { return Vell::Testing::RunProgram(command, kTimeoutMs) == 0; }

struct Fixture {
  Vell::Testing::ScopedTemporaryFolder folder{"vell-self-update-bench"};
  std::unique_ptr<Vell::Testing::NginxServer> server;
  std::unique_ptr<Vell::Testing::ScriptedHttpServer> configuration;
  std::string pristine = folder.Path("pristine");  // release a, "Launcher Folder" and "data"
  std::string work = folder.Path("work");
  std::string publicKey = folder.Path("release-public.pem");
  std::string urlA, urlB;
  Vell::Paths::Folders folders;  // of the installation in `work`

  std::string App() const { return work + "/Launcher Folder"; }
  std::string Data() const { return work + "/data"; }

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
    urlA = VellBench::PublishClientRelease(*server, "a", key, 1, files);
    // Release b: the launcher and the middle half of every fifth data file changed.
    files.launcher += "\nrelease b\n";
    uint64_t changeState = 7;
    files.change = [&changeState](uint32_t number, std::string& content) {
      if (number % 5 != 0) return;
      const uint64_t size = content.size();
      content.replace(size / 4, size / 2, VellBench::TreeContent(size / 2, changeState));
    };
    urlB = VellBench::PublishClientRelease(*server, "b", key, 100000, files);
    Vell::FreeEvpPkey(key);
    if (urlA.empty() || urlB.empty()) return Fail("cannot publish the releases");

    configuration = std::make_unique<Vell::Testing::ScriptedHttpServer>(
        [this](const Vell::Testing::ScriptedHttpServer::Request&) {
          Vell::Testing::ScriptedHttpServer::Reply reply;
          reply.bytes = Vell::Testing::ScriptedHttpServer::Response(
              200, {}, "{\"anvelo.self_update.http_cookie\": \"bench=1\", \"anvelo.self_update.manifest_url\": \"" +
                           urlB + "\", \"anvelo.self_update.level\": \"2\"}");
          return reply;
        });

    // Release a installed once as the self-update installs it; every call starts from a
    // copy of it.
    folders.applicationRoot = pristine + "/Launcher Folder";
    folders.dataRoot = pristine + "/data";
    folders.updateRoot = pristine + "/data/Launcher Folder/Update";
    auto installed = Vell::PerformSelfUpdate(folders.applicationRoot, "a", {}, Config(urlA),
                                             Vell::GetInstallMetadataPaths(folders.dataRoot, folders.applicationRoot),
                                             folders.updateRoot, {}, nullptr, {}, false);
    if (installed.Failed()) return Fail(std::string("installing release a: ") + installed.GetFailure().GetMessage());
    folders.applicationRoot = App();
    folders.dataRoot = Data();
    folders.updateRoot = Data() + "/Launcher Folder/Update";
    return true;
  }

  static Vell::SelfUpdateConfig Config(const std::string& manifestUrl) {
    Vell::SelfUpdateConfig config;
    config.appName = "Vell Client";
    config.httpCookie = "bench=1";
    config.manifestUrl = manifestUrl;
    config.level = "1";
    return config;
  }

  // The installation in `work` back at release a, with its metadata; `commandCopy` also
  // lays out the patch command's database and manifest beside it.
  bool Restore(bool commandCopy) {
    VellBench::RemoveTree(work);
    if (!Run({"mkdir", "-p", work}) || !Run({"cp", "-a", pristine + "/Launcher Folder", App()}) ||
        !Run({"cp", "-a", pristine + "/data", Data()})) {
      return Fail("cannot restore the installation of release a");
    }
    if (!commandCopy) return true;
    const Vell::InstallMetadataPaths metadata = Vell::GetInstallMetadataPaths(Data(), App());
    return Run({"cp", metadata.base + ".db", App() + ".patchdb"}) &&
           Run({"cp", metadata.base + ".manifest", App() + ".manifest"});
  }
};

Fixture* fixture = nullptr;

// One self-update by the launcher, from the spawn to the restarted launcher's hand-over;
// negative when it failed.
double LauncherSelfUpdate() {
  if (!fixture->Restore(false)) return -1;
  const std::string report = fixture->folder.Path("report.txt");
  std::remove(report.c_str());
  const int64_t start = VellBench::MonotonicNanoseconds();
  const pid_t pid = VellBench::SpawnQuietly({fixture->App() + "/VellClientServices", "--data-root=" + fixture->Data(),
                           "--client-config-url=" + fixture->configuration->Url("")});
  if (pid == 0 || VellBench::WaitForExit(pid) != 0) return Fail("the launcher failed"), -1;
  int64_t entered = 0;
  for (int wait = 0; wait < 60000 && (entered = VellBench::RunEnteredAt(report)) == 0; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  VellBench::WaitForLaunchers({fixture->folder.Path("local/Vell Games/Launcher Folder/Logs/Launcher")});
  if (entered == 0) return Fail("the restarted launcher did not hand over"), -1;
  return static_cast<double>(entered - start) / 1e9;
}

double PatchCommand() {
  if (!fixture->Restore(true)) return -1;
  const int64_t start = VellBench::MonotonicNanoseconds();
  // The build's program: the installation's own executable could not replace itself.
  const pid_t pid = VellBench::SpawnQuietly({VELL_LAUNCHER_EXECUTABLE, "patch", fixture->urlB, fixture->App(), fixture->publicKey});
  const int code = pid == 0 ? -1 : VellBench::WaitForExit(pid);
  if (code != 0) return Fail("the patch command failed with " + std::to_string(code)), -1;
  return static_cast<double>(VellBench::MonotonicNanoseconds() - start) / 1e9;
}

void SelfUpdateAgainstThePatchCommand(benchmark::State& state) {
  if (fixture == nullptr) {
    state.SkipWithError("no fixture");
    return;
  }
  if (LauncherSelfUpdate() < 0 || PatchCommand() < 0) {
    state.SkipWithError("the launcher's self-update or the patch command failed");
    return;
  }
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "self-update of a 200 MiB installation, a tenth changed, from nginx",
                                     VellBench::Clock::kWall);
    comparison
        .Ours("launcher self-update",
              [](VellBench::Turn& turn) {
                const double seconds = LauncherSelfUpdate();
                if (seconds >= 0) turn.Took(seconds);
              })
        .Peer("VellClientServices patch",
              [](VellBench::Turn& turn) {
                const double seconds = PatchCommand();
                if (seconds >= 0) turn.Took(seconds);
              })
        .CallsPerTurn(1)
        .TimeAtMost("launcher self-update", "VellClientServices patch", 1.3)
        .Run();
  }
}
VELL_COMPARISON(SelfUpdateAgainstThePatchCommand, benchmark::kMillisecond);

// Release b installed in this process into an empty folder; its elapsed seconds,
// negative when it failed.
double PatchInProcess() {
  VellBench::RemoveTree(fixture->work);
  const auto start = std::chrono::steady_clock::now();
  Vell::PatchProgressListener listener;
  auto updated = Vell::PerformSelfUpdate(
      fixture->App(), "b", {}, Fixture::Config(fixture->urlB),
      Vell::GetInstallMetadataPaths(fixture->folders.dataRoot, fixture->App()), fixture->folders.updateRoot,
      Vell::SelfUpdateIgnoredFiles(), nullptr,
      [&listener](const Vell::PatchProgress::ProgressState& progress) { listener.ReportPatchProgressToScreen(progress); },
      false);
  if (updated.Failed()) return Fail(std::string("update: ") + updated.GetFailure().GetMessage()), -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<double> passSeconds;  // the main thread's processor time of every pass

// The patch on a thread of its own beside the UI loop's passes; the patch's seconds.
double PatchBesideTheUiLoop() {
  Vell::ResetLauncherResult();
  static const Vell::BindingProperty kSettings;
  Vell::LauncherScreens screens;
  Vell::NativeScreenManager manager({screens.splash.get(), nullptr});
  double patchSeconds = -1;
  auto ran = manager.Run([&screens, &manager, &patchSeconds] {
    std::atomic<bool> done{false};
    std::thread update([&] {
      screens.progress->Configure({Vell::ProgressScreen::kUpdate, nullptr, "progress.updating"});
      manager.SetNextScreen(screens.progress.get());
      patchSeconds = PatchInProcess();
      done = true;
    });
    Vell::UxLoopPasses passes(kSettings);
    while (!done) {
      const auto cycleStart = std::chrono::steady_clock::now();
      const double before = ThreadSeconds();
      passes.Pass();
      passSeconds.push_back(ThreadSeconds() - before);
      const auto elapsed = std::chrono::steady_clock::now() - cycleStart;
      std::this_thread::sleep_for(std::max(std::chrono::milliseconds(1),
                                           std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::milliseconds(16) - elapsed)));
    }
    update.join();
  });
  if (ran.Failed()) return Fail(std::string("window: ") + ran.GetFailure().GetMessage()), -1;
  return patchSeconds;
}

double PatchWithoutAWindow() { return PatchInProcess(); }

void UiLoopWhileAPatchRuns(benchmark::State& state) {
  if (fixture == nullptr) {
    state.SkipWithError("no fixture");
    return;
  }
  if (PatchBesideTheUiLoop() < 0 || PatchWithoutAWindow() < 0) {
    state.SkipWithError("the update failed");
    return;
  }
  passSeconds.clear();
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "a 200 MiB install beside the UI loop at 60 passes a second",
                                     VellBench::Clock::kWall);
    comparison
        .Ours("patch beside the UI loop",
              [](VellBench::Turn& turn) {
                const double seconds = PatchBesideTheUiLoop();
                if (seconds >= 0) turn.Took(seconds);
              })
        .Peer("patch without a window",
              [](VellBench::Turn& turn) {
                const double seconds = PatchWithoutAWindow();
                if (seconds >= 0) turn.Took(seconds);
              })
        .CallsPerTurn(1)
        .TimeAtMost("patch beside the UI loop", "patch without a window", 1.05)
        .Run();
  }
  if (passSeconds.empty()) return;
  std::vector<double> sorted = passSeconds;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2] * 1000.0;
  std::printf("UI loop: %zu passes while the patch ran, main-thread time median %.3f ms, 90th percentile %.3f ms, "
              "slowest %.3f ms\n",
              sorted.size(), median, sorted[sorted.size() * 9 / 10] * 1000.0, sorted.back() * 1000.0);
  VellBench::Figure("UI loop pass while a patch runs", "median main-thread time, ms", median, "under 2 ms",
                    median < 2.0);
}
VELL_COMPARISON(UiLoopWhileAPatchRuns, benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("VELL_BENCH_ROUNDS") == nullptr) Vell::SetEnvironmentVariable("VELL_BENCH_ROUNDS", "3");
  // Before any thread: the launchers and this process's window are headless, and the
  // launchers keep their folders in the fixture's.
  Vell::SetEnvironmentVariable("VELL_UI_HEADLESS", "1");
  Fixture made;
  Vell::SetEnvironmentVariable("VELL_SHELL_FOLDER_LOCAL_APPDATA", made.folder.Path("local").c_str());
  Vell::SetEnvironmentVariable("VELL_SHELL_FOLDER_COMMON_APPDATA", made.folder.Path("common").c_str());
  Vell::SetEnvironmentVariable("CORVANE_REPORT_FILE", made.folder.Path("report.txt").c_str());
  Vell::NativeResourceManager resources("");
  Vell::Localization::LoadLocale("en_US");
  if (made.Make()) fixture = &made;
  const int result = VellBench::Main(argc, argv, {.pinToOneCore = false});
  fixture = nullptr;
  return result;
}
