/*
 * Removes one product on a thread of its own and turns the outcome into the next screen or a
 * launcher result. RunUninstallerFlow starts that thread and returns; RunUninstallThread runs
 * there and calls RunProductUninstall, which does the timed removal. Both ends read the two
 * options for themselves, so missing values do not stop the start: they come back from the thread
 * as a failure.
 */
#include "launcher/UninstallerFlow.h"

#include <chrono>

#include "products/LauncherErrors.h"
#include "launcher/LauncherThreads.h"
#include "launcher/ProductUninstall.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "telemetry/Telemetry.h"
#include "ui/LauncherScreens.h"
#include "ui/NativeScreenManager.h"

namespace Vell {

namespace {

// Without a screen manager the request is dropped, so callers need no check of their own.
void ShowScreen(NativeScreen* screen) {
  if (NativeScreenManager* manager = NativeScreenManager::Get()) manager->SetNextScreen(screen);
}

}  // namespace

// The default also takes code 0, which a failure for missing options carries.
const char* UninstallErrorCodeText(int32_t code) {
  switch (code) {
    case kProductIsRunningCode:
      return kUninstallProductIsRunning;
    case kCouldNotFindProductCode:
      return kUninstallCouldNotFindProduct;
    default:
      return kUninstallCouldNotUninstall;
  }
}

FlowOutcome RunUninstallerFlow(const LauncherContext& launcher) {
  if (launcher.telemetry != nullptr) {
    Telemetry::Context context;
    context.module = "Uninstaller";
    std::optional<std::string> product = OptionValue(Option::kUninstallProduct, launcher.primary);
    std::optional<std::string> patchline = OptionValue(Option::kUninstallPatchline, launcher.primary);
    // Both or neither: a product without its patchline is left out of the context.
    if (product.has_value() && patchline.has_value()) {
      context.productId = std::move(product);
      context.patchlineId = std::move(patchline);
    }
    launcher.telemetry->SetContext(context);
  }
  // The captures are copies, because the thread can still be running after this call and its
  // `launcher` reference are gone.
  StartLauncherThread("UninstallThread", [folders = launcher.folders, primary = launcher.primary] {
    return RunUninstallThread(folders, primary);
  });
  return std::nullopt;
}

FlowOutcome RunUninstallThread(const Paths::Folders& folders, const Arguments& primary) {
  LauncherScreens* screens = LauncherScreens::Get();
  // Missing screens only skip the display; the removal below runs all the same.
  if (screens != nullptr && screens->progress) {
    ProgressScreen::Settings settings;
    settings.mode = ProgressScreen::kUninstall;
    settings.titleKey = "progress.uninstalling";
    screens->progress->Configure(settings);
    ShowScreen(screens->progress.get());
  }
  MaybeType<Failure, void> uninstalled = RunProductUninstall(folders, primary, &ReportUninstallProgress);
  if (uninstalled.Succeeded()) {
    if (screens != nullptr && screens->finished) {
      screens->finished->SetKeys("finished.uninstall.title", "finished.uninstall.text");
      ShowScreen(screens->finished.get());
    }
    return std::nullopt;
  }
  Failure failure = uninstalled.TakeFailure();
  // Must come before the return, which moves `failure` away.
  SetErrorCodeText(UninstallErrorCodeText(failure.GetCode()), failure);
  return LauncherResult(std::move(failure));
}

MaybeType<Failure, void> RunProductUninstall(const Paths::Folders& folders, const Arguments& primary,
                                             const RemovalProgress& progress) {
  const std::optional<std::string> product = OptionValue(Option::kUninstallProduct, primary);
  const std::optional<std::string> patchline = OptionValue(Option::kUninstallPatchline, primary);
  if (!product.has_value() || !patchline.has_value()) {
    return Failure("Uninstall attempted but uninstall args are missing.");
  }
  // A steady clock keeps the duration right when the system time is changed meanwhile.
  const auto started = std::chrono::steady_clock::now();
  MaybeType<Failure, void> uninstalled =
      UninstallProductInstall(*product, *patchline, folders.dataRoot, folders, progress);
  // Leaves before the log call, so only completed uninstalls are logged with a duration.
  if (uninstalled.Failed()) return uninstalled.TakeFailure().AddContext("Failed to uninstall");
  // The cast cuts off fractions: 1999.9 ms is logged as 1999.
  const int64_t milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  StructuredLogging::Log(Log::OKAY,
                         "Uninstall of product {#productId}, patchline {#patchlineId} took {#duration_ms}ms "
                         "{#event_type!}{#event_subtype!}",
                         *product, *patchline, milliseconds, "uninstaller", "uninstall_complete");
  return Ok();
}

}  // namespace Vell
