// The launcher's start-up, from exec to the client component's Run, with a 1 MiB signed
// component, in milliseconds, against a bare C program that checks the same detached
// signature with OpenSSL and dlopens the same file (BareLoader.c). Each call starts one
// process; the time runs from just before the spawn to the moment the component's Run was
// entered, which the component writes to its report file (democlient/Corvane.c).
//   - The launcher handing over at once (settings, folders, log file, telemetry set-up,
//     lock probe, the signature check of a sealed copy, the load), as it does while the
//     client holds its configuration lock, which this program holds during those turns.
//     Target: within 1.5 times the bare program.
//   - The launcher of a current installation going through its window and the
//     self-update check (a configuration service of this program's own, the
//     installation's seal, its patch database and the manifest beside it) before the
//     same hand-over: shown.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/platform/FileLockByPath.h"
#include "bench/launcher/ClientReleases.h"
#include "bench/launcher/LauncherProcesses.h"
#include "bench/support/Comparison.h"
#include "base/OpenSslUtilities.h"
#include "patching/formats/PatchDatabase.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TemporaryFolder.h"

namespace {

// Runs the program to its end; the seconds from the spawn to the component's Run, or -1.
double TimeToRun(const std::vector<std::string>& command, const std::string& report) {
  std::remove(report.c_str());
  const int64_t start = VellBench::MonotonicNanoseconds();
  const pid_t pid = VellBench::SpawnQuietly(command);
  if (pid == 0) return -1;
  VellBench::WaitForExit(pid);
  const int64_t entered = VellBench::RunEnteredAt(report);
  return entered == 0 ? -1 : static_cast<double>(entered - start) / 1e9;
}

void StartUpToRun(benchmark::State& state) {
  namespace fs = std::filesystem;
  Vell::Testing::ScopedTemporaryFolder folder("vell-bench-start-up");
  const fs::path app = fs::path(folder.Path()) / "Launcher Folder";
  fs::create_directories(app);
  fs::copy_file(VELL_LAUNCHER_EXECUTABLE, app / "VellClientServices");
  fs::copy_file(VELL_BENCH_COMPONENT, app / "Corvane.so");
  fs::copy_file(std::string(VELL_BENCH_COMPONENT) + ".sig", app / "Corvane.so.sig");
  setenv("VELL_SHELL_FOLDER_LOCAL_APPDATA", folder.Path("local").c_str(), 1);
  setenv("VELL_SHELL_FOLDER_COMMON_APPDATA", folder.Path("common").c_str(), 1);
  const std::string report = folder.Path("report.txt");
  setenv("CORVANE_REPORT_FILE", report.c_str(), 1);
  // A current installation: the configuration service names the release its seal
  // records, a release without files whose signed manifest lies beside the patch
  // database, which knows no file (every file an extra one).
  EVP_PKEY* key = VellBench::ReadReleaseKey(VELL_BUILD_RELEASE_KEY, folder.Path("release.pub"));
  if (key == nullptr) {
    state.SkipWithError("cannot read the release key " VELL_BUILD_RELEASE_KEY);
    return;
  }
  Vell::Releases::ManifestFileOptions framing;
  framing.signingKey = key;
  const Vell::Releases::Release empty = Vell::Releases::ReleaseWriter(Vell::Releases::ReleaseWriter::Options()).Build(framing);
  Vell::FreeEvpPkey(key);
  char release[32];
  std::snprintf(release, sizeof release, "%016llX", static_cast<unsigned long long>(empty.releaseId));
  const std::string manifestUrl = std::string("http://127.0.0.1:9/releases/manifests/") + release + ".manifest";
  Vell::Testing::ScriptedHttpServer service([&manifestUrl](const Vell::Testing::ScriptedHttpServer::Request&) {
    Vell::Testing::ScriptedHttpServer::Reply reply;
    reply.bytes = Vell::Testing::ScriptedHttpServer::Response(
        200, {}, "{\"anvelo.self_update.http_cookie\": \"c\", \"anvelo.self_update.manifest_url\": \"" + manifestUrl +
                     "\", \"anvelo.self_update.level\": \"1\"}");
    return reply;
  });
  const fs::path metadata = fs::path(folder.Path("common")) / "Vell Games" / "Metadata" / "Launcher Folder";
  fs::create_directories(metadata);
  std::ofstream(metadata / "Launcher Folder.ok", std::ios::binary) << manifestUrl << "\r\n";
  std::ofstream(metadata / "Launcher Folder.manifest", std::ios::binary) << empty.manifestFile;
  if (Vell::PatchDatabase::OpenForWriting({}, (metadata / "Launcher Folder.db").string(), false).Failed()) {
    state.SkipWithError("cannot make the installation's patch database");
    return;
  }
  const std::string configRoot = folder.Path("local") + "/Vell Games/Launcher Folder/Config";
  fs::create_directories(configRoot);
  const std::string lockFile = configRoot + "/lockfile";

  const std::vector<std::string> launcher = {(app / "VellClientServices").string()};
  const std::vector<std::string> windowed = {(app / "VellClientServices").string(),
                                             "--client-config-url=" + service.Url("")};
  const std::vector<std::string> bare = {VELL_BARE_LOADER, (app / "Corvane.so").string(), VELL_BUILD_ROOT_CERTIFICATE};
  // The hand-over at once: while this program holds the lock, as a running client would.
  auto atOnce = [&] {
    auto held = Vell::FileLockAtPath::TryLockExclusive(lockFile.c_str());
    return held != nullptr ? TimeToRun(launcher, report) : -1;
  };
  if (atOnce() < 0 || TimeToRun(windowed, report) < 0 || TimeToRun(bare, report) < 0) {
    state.SkipWithError("the launcher or the bare loader did not reach the component's Run");
    return;
  }
  auto timed = [&](const std::vector<std::string>& command) {
    return [&, command](VellBench::Turn& turn) {
      const double seconds = TimeToRun(command, report);
      if (seconds >= 0) turn.Took(seconds);
    };
  };
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "start-up to Run with a 1 MiB component", VellBench::Clock::kWall);
    comparison
        .Ours("launcher, handing over at once",
              [&](VellBench::Turn& turn) {
                const double seconds = atOnce();
                if (seconds >= 0) turn.Took(seconds);
              })
        .Ours("launcher, window and self-update check", timed(windowed))
        .Peer("bare C: OpenSSL check and dlopen", timed(bare))
        .MinimumTurn(1.0)
        .TimeAtMost("launcher, handing over at once", "bare C: OpenSSL check and dlopen", 1.5)
        .Time("launcher, window and self-update check", "bare C: OpenSSL check and dlopen")
        .Run();
  }
}

VELL_COMPARISON(StartUpToRun, benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return VellBench::Main(argc, argv, {.pinToOneCore = false}); }
