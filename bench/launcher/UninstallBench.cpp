// Uninstalling a product of 20,000 files in 2,000 folders (20 folders of 100 folders of
// 10 small files), in milliseconds: the whole product uninstall (the running check, the
// product settings, the installs registry, the tree removed entry by entry with its
// progress, the emptied parents, the uninstall keys) against `rm -rf` of the same tree.
// Each call removes a tree made afresh outside the timed span. Target: the uninstall
// within 1.2 times `rm -rf`.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/support/Comparison.h"
#include "launcher/ProductUninstall.h"
#include "products/ProductSettings.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryFolder.h"

namespace {

// The product's tree: 2,000 folders of 10 files each.
void MakeTree(const std::string& root) {
  const std::string content(64, 'x');
  std::filesystem::create_directories(root);
  for (int group = 0; group < 20; ++group) {
    const std::string outer = root + "/group" + std::to_string(group);
    std::filesystem::create_directory(outer);
    for (int folder = 0; folder < 100; ++folder) {
      const std::string inner = outer + "/folder" + std::to_string(folder);
      std::filesystem::create_directory(inner);
      for (int file = 0; file < 10; ++file) {
        const int fd = open((inner + "/file" + std::to_string(file) + ".dat").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd >= 0) {
          (void)!write(fd, content.data(), content.size());
          close(fd);
        }
      }
    }
  }
}

void UninstallAgainstRm(benchmark::State& state) {
  Vell::Testing::ScopedTemporaryFolder folder("vell-bench-uninstall");
  // Every place the uninstall touches lies in the temporary folder.
  for (const auto& [variable, name] : {std::pair{"VELL_SHELL_FOLDER_USER_DESKTOP", "desktop"},
                                       {"VELL_SHELL_FOLDER_COMMON_DESKTOP", "desktop"},
                                       {"VELL_SHELL_FOLDER_USER_PROGRAMS", "menu"},
                                       {"VELL_SHELL_FOLDER_COMMON_PROGRAMS", "menu"},
                                       {"VELL_SHELL_FOLDER_LOCAL_APPDATA", "local"},
                                       {"VELL_SHELL_FOLDER_COMMON_APPDATA", "common"},
                                       {"VELL_REGISTRY_USER_FILE", "registry/user"},
                                       {"VELL_REGISTRY_MACHINE_FILE", "registry/machine"}}) {
    setenv(variable, folder.Path(name).c_str(), 1);
  }
  Vell::Paths::Folders folders;
  folders.applicationRoot = folder.Path("Launcher Folder");
  folders.dataRoot = folder.Path("common/Vell Games/Metadata");
  folders.userDataRoot = folder.Path("local/Vell Games/Launcher Folder");
  folders.installRoot = folder.Path("Games");
  folders.defaultInstallRoot = folders.installRoot;
  const std::string product = folder.Path("Games/Vell Games/Gallant Reach");
  const std::string tree = folder.Path("tree");

  Vell::ProductInstall install;
  install.product = "gallant_reach";
  install.patchline = "live";
  auto ours = [&](VellBench::Turn& turn) {
    turn.Pause();
    MakeTree(product);
    (void)Vell::WriteProductSettings(Vell::BindingProperty(), folders, install, folders.installRoot,
                                               product, true, true, "en_US");
    turn.Resume();
    if (Vell::UninstallProductInstall("gallant_reach", "live", folders.dataRoot, folders, [](double, uint64_t, uint64_t) {})
            .Failed() ||
        std::filesystem::exists(product)) {
      std::abort();
    }
  };
  auto rm = [&](VellBench::Turn& turn) {
    turn.Pause();
    MakeTree(tree);
    turn.Resume();
    if (Vell::Testing::RunProgram({"rm", "-rf", tree}, 600000) != 0 || std::filesystem::exists(tree)) std::abort();
  };
  for (auto _ : state) {
    VellBench::Comparison comparison(state, "uninstall of 20,000 files in 2,000 folders", VellBench::Clock::kWall);
    comparison.Ours("product uninstall", ours)
        .Peer("rm -rf", rm)
        .CallsPerTurn(1)
        .TimeAtMost("product uninstall", "rm -rf", 1.2)
        .Run();
  }
}

VELL_COMPARISON(UninstallAgainstRm, benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return VellBench::Main(argc, argv, {.pinToOneCore = false}); }
