// The launcher for the tests that stop a self-update after one of its file steps: the
// whole program (RunMain), whose update kills itself with SIGKILL right after the step
// named in the file that $VELL_STOP_AFTER_FILE names (SelfUpdateStepObserver's names).
// The file is deleted before the kill, so the stop happens once: the next start, and the
// process it restarts, run on. Its windowless waits (UseWindowlessWaits) are a minute: a
// check or an update that ends by itself makes no window, however loaded the machine.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/platform/Net.h"
#include "launcher/LauncherWindow.h"
#include "launcher/SelfUpdate.h"
#include "launcher/StartUp.h"

int main(int argc, char** argv) {
  Vell::UseWindowlessWaits(std::chrono::minutes(1), std::chrono::minutes(1));
  if (const char* stopFile = std::getenv("VELL_STOP_AFTER_FILE"); stopFile != nullptr) {
    Vell::ExecutableFileOperations operations = Vell::ExecutableFileOperations::System();
    operations.afterStep = [path = std::string(stopFile)](const std::string& step) {
      std::ifstream file(path);
      std::string wanted;
      if (!file || !std::getline(file, wanted) || wanted != step) return;
      file.close();
      std::remove(path.c_str());
      std::raise(SIGKILL);
    };
    Vell::UseExecutableFileOperations(std::move(operations));
  }
  Vell::Net::StartUp();
  const int result = Vell::RunMain(std::vector<std::string>(argv + 1, argv + argc));
  Vell::Net::CleanUp();
  return result;
}
