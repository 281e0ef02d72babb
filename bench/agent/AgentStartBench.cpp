// From spawning the agent to the launcher's first successful call on it, without
// elevation, in milliseconds: an AgentController starts the built executable with
// --agent, the agent starts its server, connects back and reports, the controller
// connects to it and checks the link, and a flow's GET /agent/requests returns. The
// controller's own server is made and the agent stopped outside the timed span. The peer
// is the same executable as an agent with nothing to do ("--agent" alone: exec, the
// program's start-up with its settings, folders and log file, "Complete!", exit), the
// floor any agent start pays. Target: under 200 ms on this machine.
#include <memory>
#include <string>
#include <vector>

#include "agent/AgentController.h"
#include "base/CommandLineOptions.h"
#include "binding/BindingCallReply.h"
#include "bench/support/Comparison.h"
#include "remoting/HttpMethod.h"
#include "tests/support/TemporaryFolder.h"

namespace {

constexpr double kTargetMs = 200.0;

void SpawnToFirstCall(benchmark::State& state) {
  Vell::Testing::ScopedTemporaryFolder scratch("agent-start-bench");
  Vell::Paths::Folders folders;
  folders.applicationRoot = scratch.Path("app");
  folders.dataRoot = scratch.Path("machine/data");
  folders.updateRoot = scratch.Path("machine/update");
  folders.logRoot = scratch.Path("logs");
  folders.userDataRoot = scratch.Path("user");
  Vell::AgentController::Options options;
  options.executable = VELL_LAUNCHER_EXECUTABLE;
  options.isElevated = [] { return true; };
  bool failed = false;

  auto agent = [&](VellBench::Turn& turn) {
    turn.Pause();
    auto controller = std::make_unique<Vell::AgentController>(Vell::GenerateAuthToken, Vell::AgentController::kTitle,
                                                              "bench", &folders, false, nullptr, options);
    controller->StartConnectionInfoServer(0, std::string());
    turn.Resume();
    bool called = controller->StartAgent().Succeeded();
    if (called) {
      auto call = [&](uint32_t method, const char* route, const Vell::BindingProperty& arguments) {
        return controller->Client().Call(method, route, arguments);
      };
      called = Vell::Binding::CallAndBindResult<Vell::AgentRequestQueue>(call, controller->Registry(),
                                                                         Vell::kHttpGet, "/agent/requests")
                   .Succeeded();
    }
    turn.Pause();
    failed = failed || !called;
    controller.reset();
    turn.Resume();
  };
  std::vector<std::string> idle = {"--agent"};
  const Vell::Arguments folderArguments = Vell::FolderArguments(folders);
  idle.insert(idle.end(), folderArguments.begin(), folderArguments.end());
  auto idleAgent = [&](VellBench::Turn&) {
    auto started = Vell::ProcessSpawn(VELL_LAUNCHER_EXECUTABLE, nullptr, idle, false);
    if (started.Failed()) {
      failed = true;
      return;
    }
    Vell::ProcessWait(started.GetValue().get(), Vell::kProcessWaitForever);
  };

  for (auto _ : state) {
    const std::string title = "agent spawn to the first call, no elevation";
    VellBench::Comparison comparison(state, title, VellBench::Clock::kWall);
    comparison.Ours("agent", agent)
        .Peer("idle one-shot agent", idleAgent)
        .CallsPerTurn(1)
        .Time("agent", "idle one-shot agent")
        .Run();
    if (failed) state.SkipWithError("an agent did not start or answer");
    const double ms = comparison.MedianSeconds("agent") * 1e3;
    VellBench::Figure(title, "median ms", ms, "at most 200 ms", !failed && ms <= kTargetMs);
  }
}
VELL_COMPARISON(SpawnToFirstCall, benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return VellBench::Main(argc, argv, {.pinToOneCore = false}); }
