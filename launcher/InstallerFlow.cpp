#include "launcher/InstallerFlow.h"

#include <set>
#include <utility>

#include "agent/AgentController.h"
#include "base/LauncherErrors.h"
#include "base/Paths.h"
#include "base/SafeNames.h"
#include "base/StringPrintf.h"
#include "base/platform/FileFunctions.h"
#include "launcher/ClientInstall.h"
#include "launcher/InstallLocation.h"
#include "launcher/LauncherThreads.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "products/InstallsRegistry.h"
#include "telemetry/Telemetry.h"
#include "ui/InstallScreens.h"
#include "ui/LauncherScreens.h"
#include "ui/Localization.h"
#include "ui/MoveInstallScreen.h"
#include "ui/NativeScreenManager.h"

namespace Vell {

namespace {

using Stage = Telemetry::InstallFlowStage;

std::string LocaleText(const char* key, const char* fallback) {
  MaybeType<Failure, std::string> text = Localization::TryGetText(key);
  return text.Succeeded() ? text.GetValue() : std::string(fallback);
}

Stage StageOf(InstallScreenAction action) {
  switch (action) {
    case InstallScreenAction::kInstallerClosed: return Stage::installerClosed;
    case InstallScreenAction::kAdvancedOptionsOpened: return Stage::advancedOptionsOpened;
    case InstallScreenAction::kAdvancedOptionsClosed: return Stage::advancedOptionsClosed;
  }
  return Stage::installerClosed;
}

// A failure of the flow in the installer's error-screen style.
FlowOutcome InstallerFailure(Failure failure) {
  failure.AddContext("Failed to install {installer!}", true);
  return LauncherResult(std::move(failure));
}

}  // namespace

MaybeType<Failure, std::optional<ProductInstall>> ReadProductInstallSection(const BindingProperty& settings) {
  const BindingProperty& section = settings.Find("product_install");
  if (!section.IsStructure()) return std::optional<ProductInstall>();
  ProductInstall product;
  struct Field {
    const char* key;
    std::string* value;
    const char* missing;
  };
  const Field fields[] = {
      {"product", &product.product, "Missing 'product' string in 'product_install' section"},
      {"patchline", &product.patchline, "Missing 'patchline' string in 'product_install' section"},
      {"shortcut_name", &product.shortcutName, "Missing 'shortcut_name' string in 'product_install' section"},
      {"install_dir", &product.installDir, "Missing 'install_dir' string in 'product_install' section"},
  };
  for (const Field& field : fields) {
    const BindingProperty& value = section.Find(field.key);
    if (!value.IsString()) return Failure(field.missing);
    *field.value = *value.GetString(nullptr);
  }
  product.regionData = section.Find("region_data");
  return std::optional<ProductInstall>(std::move(product));
}

FlowOutcome RunInstallerFlow(const LauncherContext& launcher, const FlowServices& services, const InstallerFlags& flags,
                             bool startAtMoveInstall) {
  const BindingProperty& settings = launcher.Settings();
  const Arguments& primary = launcher.primary;
  Telemetry* telemetry = launcher.telemetry;
  NativeScreenManager* manager = NativeScreenManager::Get();
  LauncherScreens* screens = LauncherScreens::Get();

  // 1-3: what is installed, the title and the telemetry context.
  Telemetry::Context context;
  context.module = "Installer";
  MaybeType<Failure, std::optional<ProductInstall>> section = ReadProductInstallSection(settings);
  const bool isProductInstall = section.Succeeded() && section->has_value();
  std::string title;
  if (isProductInstall) {
    title = StringPrintf(LocaleText("title.vellClientProductInstaller", "%1 Installer").c_str(),
                         (*section)->shortcutName);
    context.productId = (*section)->product;
    context.patchlineId = (*section)->patchline;
  } else {
    title = LocaleText("title.vellClientInstaller", "Vell Client Installer");
  }
  if (telemetry != nullptr) telemetry->SetContext(context);

  // 4: the agent, when the install needs administrator rights.
  if (flags.elevate && !HasOption(Option::kDisableElevation, primary) && services.agentController) {
    MaybeType<Failure, void> started = services.agentController->StartAgent();
    if (started.Failed()) {
      Failure failure = started.TakeFailure();
      SetLauncherErrorCode(LauncherErrorCode::DeclinedUAC, failure);
      return LauncherResult(std::move(failure));
    }
  }

  // 5-6: the window's title, and the current client release.
  if (manager != nullptr) manager->SetWindowTitle(title);
  SendInstallFlowStage(telemetry, Stage::installerInitialized);
  const HttpClient::Options httpOptions = BuildLauncherHttpOptions(launcher.clientVersion);
  MaybeType<Failure, SelfUpdateConfig> config = QueryClientConfig(httpOptions, settings, primary, std::nullopt);
  if (config.Failed()) {
    SendInstallFlowStage(telemetry, Stage::clientInstallFailed);
    Failure failure = config.TakeFailure();
    failure.SetStringField("event_type_str", std::string("installer"));
    failure.AddContext("Install query config failed");
    StructuredLogging::Log(Log::ERROR, failure);
    return InstallerFailure(std::move(failure));
  }

  // 7: what every install thread adds to the context; the screens fill in the options.
  ClientInstallRequest install;
  install.clientConfig = config.GetValue();
  install.flags = flags;
  install.installFolders = launcher.folders;

  // 8: the default folder: beside a client installed for this patchline.
  std::string defaultFolder = launcher.folders.defaultInstallRoot;
  std::string patchline;
  MaybeType<Failure, std::string> installed =
      ReadDirectLaunchInstalls(settings, OptionValue(Option::kInstallTrackerDir, primary), patchline);
  if (installed.Succeeded() && !installed->empty()) defaultFolder = Paths::GetParentPath(installed.GetValue());

  // 9: the product's own record.
  std::optional<ProductInstall> product;
  std::optional<std::string> productFolder;
  if (isProductInstall) {
    product = **section;
    if (std::optional<std::string> override = OptionValue(Option::kProductInstallPatchline, primary)) {
      product->patchline = *override;
    }
    MaybeType<Failure, Products::ProductInstallKey> key =
        Products::ProductInstallKey::Make(product->product, product->patchline);
    if (key.Failed()) {
      SendInstallFlowStage(telemetry, Stage::clientInstallFailed);
      Failure failure = key.TakeFailure();
      StructuredLogging::Log(Log::ERROR, failure);
      return InstallerFailure(std::move(failure));
    }
    MaybeType<Failure, std::optional<BindingProperty>> recorded = Products::ReadProductSettings(launcher.folders.dataRoot, *key);
    if (recorded.Succeeded() && recorded->has_value()) {
      const Products::ProductRecord record = Products::ReadProductRecord(**recorded);
      if (!record.installRoot.empty() && !record.fullPath.empty()) {
        if (FileSystem::IsDirectory(record.fullPath.c_str())) productFolder = record.fullPath;
        defaultFolder = record.installRoot;
      }
    }
  }
  // 10: a product folder given on the command line.
  if (std::optional<std::string> given = OptionValue(Option::kProductInstallPath, primary)) {
    if (FileSystem::IsDirectory(given->c_str())) {
      productFolder = *given;
      if (!Paths::IsRoot(*given)) defaultFolder = Paths::GetParentPath(*given);
    }
  }

  // 11: the options.
  InstallOptions options;
  options.installLocation = defaultFolder;
  options.productFolder = productFolder;
  options.productInstall = product;
  options.createShortcut = flags.createShortcut;
  options.createUninstallKey = flags.createUninstallKey;

  // 12: no screens.
  install.options = options;
  if (HasOption(Option::kSkipToInstall, primary)) {
    StartInstallThread(launcher, services, install);
    return std::nullopt;
  }

  // 13-17: the screens' model, their path texts and the size, then the first screen.
  InstallScreenModel model;
  model.onInstall = [&launcher, services, install](InstallOptions chosen) {
    ClientInstallRequest request = install;
    request.options = std::move(chosen);
    StartInstallThread(launcher, services, request);
  };
  model.onResumeInstall = [&launcher, services, install](InstallOptions chosen) {
    ClientInstallRequest request = install;
    request.options = std::move(chosen);
    StartResumedInstallThread(launcher, services, request);
  };
  const BindingProperty& size = settings.Find("product_install").Find("install_size");
  model.installSize = size.IsInteger() ? size.ToUInt64(0) : 0;
  model.isProductInstall = isProductInstall;
  model.options = options;
  // The screens tell what the user did; the flow sends it.
  model.onAction = [telemetry](InstallScreenAction action) { SendInstallFlowStage(telemetry, StageOf(action)); };
  const std::string pathText = productFolder ? *productFolder : options.installLocation;

  MaybeType<Failure, uint64_t> required =
      ComputeInstallSize(install.clientConfig.manifestUrl, install.clientConfig.httpCookie, httpOptions);
  if (required.Failed()) {
    StructuredLogging::Log(Log::ERROR, required.TakeFailure().AddContext("Failed getting install size"));
  }
  if (screens == nullptr || manager == nullptr) return std::nullopt;
  screens->installIntro->SetModel(model);
  screens->advancedOptions->SetModel(model);
  screens->advancedOptions->SetPathText(pathText);
  screens->advancedOptions->SetRedraw();
  screens->moveInstall->SetModel(model);
  screens->moveInstall->SetPathText(pathText);
  screens->moveInstall->SetRequiredSize(required.Succeeded() ? required.GetValue() : 0);
  screens->moveInstall->SetRedraw();
  manager->SetNextScreen(startAtMoveInstall ? static_cast<NativeScreen*>(screens->moveInstall.get())
                                            : static_cast<NativeScreen*>(screens->installIntro.get()));
  return std::nullopt;
}

void ApplyUpgradeLocales(const BindingProperty& settings, const std::string& locale) {
  std::set<std::string> locales;
  auto collect = [&locales](const BindingProperty& list) {
    if (!list.IsCollection()) return;
    for (size_t i = 0; i < list.Size(); ++i) {
      if (list.At(i).IsString()) locales.insert(*list.At(i).GetString(nullptr));
    }
  };
  collect(settings.Find("locale_data").Find("available_locales"));
  const BindingProperty& regions = settings.Find("region_data");
  for (auto region = regions.MembersBegin(); region != regions.MembersEnd(); ++region) {
    collect(region->Value().Find("available_locales"));
  }

  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Overriding locales with %zu entries from all regions", locales.size());
  BindingProperty available;
  size_t index = 0;
  for (const std::string& name : locales) available[index++] = name;
  Localization::SetAvailableLocales(available);
  if (locales.count(locale) != 0) {
    Log::Write(Log::ALWAYS, Log::Channel::DBG, "Upgrade has requested locale %s, which has been found", locale.c_str());
    Localization::SetDefaultLocale(locale);
    return;
  }
  static const std::string kEmpty;
  const std::string& fallback = *settings.Find("locale_data").Find("default_locale").GetString(&kEmpty);
  Log::Write(Log::WARN, Log::Channel::DBG, "Upgrade was unable to find the requested locale %s. Defaulting to %s.",
             locale.c_str(), fallback.c_str());
  Localization::SetDefaultLocale(fallback);
}

void StartInstallThread(const LauncherContext& context, const FlowServices& services,
                        const ClientInstallRequest& request) {
  StartLauncherThread("InstallThread", [&context, services, request] {
    return RunPreparedInstall(context, services, request);
  });
}

void StartResumedInstallThread(const LauncherContext& context, const FlowServices& services,
                               const ClientInstallRequest& request) {
  SendInstallFlowStage(context.telemetry, Stage::clientInstallResumedAfterDiskFull);
  StartLauncherThread("InstallThread", [&context, services, request] {
    return RunResumedInstall(context, services, request);
  });
}

FlowOutcome RunPreparedInstall(const LauncherContext& context, const FlowServices& services,
                               const ClientInstallRequest& request) {
  ClientInstallRequest prepared = request;
  std::optional<std::string> existing;
  MaybeType<Failure, Paths::Folders> chosen =
      ChooseInstallLocation(context.Settings(), context.folders, context.primary, existing,
                            request.options.installLocation, request.options.productFolder);
  if (chosen.Succeeded()) prepared.installFolders = chosen.GetValue();
  prepared.existingClientFolder = existing;
  return RunClientInstall(context, services, prepared);
}

FlowOutcome RunResumedInstall(const LauncherContext& context, const FlowServices& services,
                              const ClientInstallRequest& request) {
  ClientInstallRequest resumed = request;
  if (request.options.chosenFolder) {
    resumed.installFolders.installRoot = *request.options.chosenFolder;
    // The product goes where the user moved the install, not to the location that ran
    // out of space (nor to the screen's own default).
    resumed.options.installLocation = *request.options.chosenFolder;
  }
  return RunClientInstall(context, services, resumed);
}

}  // namespace Vell
