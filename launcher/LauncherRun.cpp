// The launcher run's steps (see launcher/LauncherRun.h):
//
//   1. "Launcher Build CL:..." is logged; <applicationRoot>/VellClientServices.old is
//      deleted when it is there beside the executable, no other launcher holds the
//      installation's update lock, and the seal counts as the self-update check counts
//      it (ReadInstallationState, launcher/SelfUpdateCheck.h: read without following a
//      link, naming a release the patch database holds as installed, over an
//      installation that verifies); the lock and the seal are looked at in the one
//      metadata folder reached for both (InstallMetadataFolder). A failure is logged,
//      never fatal. A client that runs to launch or to uninstall then lets the records of
//      its install follow it, when it was moved (launcher/MovedInstall.h).
//   2. When "enable_patching" or "enable_self_update" is false, or "app" >
//      "disable_self_update" is true, the component is launched at once.
//   3. In the agent role (--agent) the process runs as the agent (LauncherSeams::runAgent).
//   4. When another process holds the configuration lock (LockConfigDirectory), the
//      component is launched at once. The probe runs on a thread of its own
//      (ConfigLockProbe); one that has not answered within a second (it waits for
//      another launcher's probe mutex, kConfigProbeWait at most) goes on under the
//      window, whose flow decision waits for it and shows the wait
//      (LauncherContext::configProbe, launcher/FlowDecision.h). Without a window the run
//      waits for its answer here.
//   5. Otherwise the window runs (LauncherSeams::runWindow) and leaves the launcher
//      result: 0 launches the component, 101 restarts, a failure is the run's failure,
//      anything else gives 0. A window that could not run fails the run with the context
//      "NativeScreenManager failed to run" (which the start-up writes to the standard
//      error as every failure of the run, launcher/StartUp.h).
//
// Without a window the run goes from the lock probe straight to the hand-over, as a
// window whose flows found nothing to do would.

#include "launcher/LauncherRun.h"

#include "agent/AgentController.h"
#include "agent/AgentHost.h"
#include "agent/AuthToken.h"
#include "launcher/BuildStamp.h"
#include "base/Paths.h"
#include "products/ProgramNames.h"
#include "launcher/ComponentHandOver.h"
#include "launcher/InstallMetadata.h"
#include "launcher/LauncherFolders.h"
#include "launcher/FlowDecision.h"
#include "launcher/LauncherWindow.h"
#include "launcher/MovedInstall.h"
#include "launcher/SelfUpdateCheck.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "base/platform/Folder.h"
#include "telemetry/Telemetry.h"

namespace Vell {

namespace {

// How long the configuration lock's probe has before the window is made: as long as the
// self-update check has (launcher/LauncherWindow.h).
constexpr std::chrono::milliseconds kConfigProbeWithoutWindow{1000};

void DeleteOldExecutable(const Paths::Folders& folders) {
  const std::string path = Paths::Join(folders.applicationRoot, kOldExecutableName);
  // The program folder may lie in one a group can write: it is reached once from the
  // folder that holds it, by its name, without following a link there, and what stands at
  // each name is looked at and removed inside it, by its name, never followed.
  auto install = HoldInstallFolder(folders.applicationRoot);
  if (install.Failed()) return;
  const int program = install.GetValue()->folder.Get();
  Platform::FileAttributes old;
  if (Platform::GetAttributesIn(program, kOldExecutableName, old) != 0) return;
  if (!old.isRegularFile && !old.isSymbolicLink) {
    Log::Write(Log::WARN, Log::Channel::DBG, "Keeping %s: it is no file, so no old launcher", path.c_str());
    return;
  }
  // It is the last copy of the release the installation had until an update has been
  // sealed: kept while one runs (or another launcher is deciding), and while the seal is
  // away or counts for nothing, as the self-update check counts it (a seal anyone in the
  // metadata folder's group can have written).
  // The lock and the seal are looked at in one metadata folder, reached once.
  auto reached = InstallMetadataFolder::Reach(GetInstallMetadataPaths(folders.dataRoot, folders.applicationRoot));
  if (reached.Failed()) {
    StructuredLogging::Log(Log::WARN, reached.TakeFailure().AddContext("Keeping old launcher at {path}", path));
    return;
  }
  const InstallMetadataFolder& metadata = *reached.GetValue();
  std::shared_ptr<SelfUpdateLock> lock = SelfUpdateLock::TryAcquire(metadata);
  if (lock == nullptr) {
    Log::Write(Log::ALWAYS, Log::Channel::DBG,
               "Keeping old launcher at %s: the installation's update lock is taken or cannot be made", path.c_str());
    return;
  }
  const InstallationState installed = ReadInstallationState(metadata, install);
  if (installed.sealed.Failed() || installed.verified.Failed() ||
      GetReleaseFromMetadataUrl(installed.sealed.GetValue().url).Failed()) {
    Log::Write(Log::ALWAYS, Log::Channel::DBG, "Keeping old launcher at %s: the installation's update has not finished",
               path.c_str());
    return;
  }
  Platform::FileAttributes executable;
  if (Platform::GetAttributesIn(program, kExecutableName, executable) != 0) {
    Log::Write(Log::WARN, Log::Channel::DBG, "Keeping old launcher at %s: no launcher beside it", path.c_str());
    return;
  }
  const uint32_t deleted = Platform::RemoveFileIn(program, kOldExecutableName);
  if (deleted != 0) {
    StructuredLogging::Log(Log::ERROR, Failure::FromWin32Error(deleted, "Failed to delete old launcher at {path}", path));
  } else {
    StructuredLogging::Log(Log::OKAY, "Deleted old launcher at {path}", path);
  }
}

// The text of the first self-update switch that turns the self-update off, or null.
const char* SelfUpdateSwitchedOff(const BindingProperty& settings) {
  if (!settings.Find("enable_patching").GetBool(true)) {
    return "Self-update disabled due to system.yaml setting: enable_patching";
  }
  if (!settings.Find("enable_self_update").GetBool(true)) {
    return "Self-update disabled due to system.yaml setting: enable_self_update";
  }
  if (settings.Find("app").Find("disable_self_update").GetBool(false)) {
    return "Self-update disabled due to system.yaml setting: app > disable_self_update";
  }
  return nullptr;
}

MaybeType<Failure, int32_t> Launch(const LauncherContext& context, const LauncherSeams& seams) {
  if (seams.launchComponent) return seams.launchComponent(context);
  return LaunchProductComponent(context.primary, context.passThrough, context.folders, context.componentPath,
                                context.sessionId, context.telemetry, &context.startTime, context.componentCheck);
}

// Agent mode on a host that lives as long as the call.
MaybeType<Failure, int32_t> RunAgentRole(const LauncherContext& context) {
  AgentHost host(context.clientVersion, &context.folders);
  MaybeType<Failure, void> ran = RunAgent(host, context.primary);
  if (ran.Failed()) return ran.TakeFailure();
  return 0;
}

}  // namespace

LauncherSeams DefaultLauncherSeams() {
  LauncherSeams seams;
  seams.runAgent = RunAgentRole;
  seams.runWindow = RunLauncherWindow;
  seams.flows = DefaultLauncherFlows();
  seams.makeAgentController = [](const LauncherContext& context) {
    auto controller = std::make_shared<AgentController>(
        GenerateAuthToken, AgentController::kTitle, context.clientVersion, &context.folders,
        HasOption(Option::kDisableElevation, context.primary), context.telemetry);
    controller->StartConnectionInfoServer(0, "");
    return controller;
  };
  return seams;
}

MaybeType<Failure, int32_t> RunLauncher(const LauncherContext& context, const LauncherSeams& seams) {
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Launcher Build CL:%u - Build Date:%s - Build Time:%s",
             static_cast<unsigned>(GetBuildNumber()), GetBuildDate(), GetBuildTime());
  DeleteOldExecutable(context.folders);
  if (context.role == LauncherRole::kLaunch || context.role == LauncherRole::kUninstall) {
    FollowMovedInstall(context.folders);
  }

  if (const char* reason = SelfUpdateSwitchedOff(context.Settings())) {
    StructuredLogging::Log(Log::OKAY, reason);
    StructuredLogging::Log(Log::OKAY, "Launching corvane from {path}.", context.componentPath);
    return Launch(context, seams);
  }

  if (context.role == LauncherRole::kAgent) {
    Log::Write(Log::ALWAYS, Log::Channel::DBG, "Agent arguments detected, running as agent.");
    if (context.telemetry != nullptr) {
      Telemetry::Context agent;
      agent.module = "Agent";
      context.telemetry->SetContext(agent);
    }
    if (!seams.runAgent) return Failure("Agent mode is not available in this program");
    auto agent = seams.runAgent(context);
    if (agent.Failed()) return agent;
    return 0;
  }

  // A probe that still waits for another launcher's probe mutex when the window is due
  // finishes under the window, which shows the wait.
  ConfigLockProbe probe(context.folders);
  std::optional<bool> held = probe.WaitFor(kConfigProbeWithoutWindow);
  if (!held && !seams.runWindow) held = probe.Answer();
  if (held.value_or(false)) {
    StructuredLogging::Log(Log::OKAY, "Self-update disabled due to command-line argument or discovered lockfile.");
    SayWhyComponentStaysAsItIs(ConfigLockHeldAdvice(context.folders));
    StructuredLogging::Log(Log::OKAY, "Launching corvane from {path}.", context.componentPath);
    return Launch(context, seams);
  }
  std::optional<LauncherContext> probing;
  if (!held) {
    probing.emplace(context);
    probing->configProbe = &probe;
  }

  int32_t launcherResult = kLauncherResultLaunch;
  if (seams.runWindow) {
    WindowOutcome window = seams.runWindow(probing ? *probing : context, seams);
    probe.Stop();  // a window closed during the wait ends it
    if (window.run.Failed()) return window.run.TakeFailure().AddContext("NativeScreenManager failed to run");
    if (window.launcherResult.Failed()) return window.launcherResult.TakeFailure();
    launcherResult = window.launcherResult.GetValue();
  }
  switch (launcherResult) {
    case kLauncherResultLaunch:
      Log::Write(Log::ALWAYS, Log::Channel::DBG, "Launching corvane from %s.", context.componentPath.c_str());
      return Launch(context, seams);
    case kLauncherResultRestart:
      return kLauncherResultRestart;
    default:
      return 0;
  }
}

}  // namespace Vell
