#include "launcher/InstallerFlow.h"

#include <set>
#include <utility>

#include "agent/AgentController.h"
#include "products/LauncherErrors.h"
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
#include "ui/LauncherResult.h"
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

// Stores a failure of the flow in the installer's error-screen style.
void StoreInstallerFailure(Failure failure) {
  failure.AddContext("Failed to install {installer!}", true);
  SetLauncherResult(LauncherResult(std::move(failure)));
}

ClientInstallInputs InputsFor(const InstallContext& context, const InstallOptions& options) {
  ClientInstallInputs inputs;
  static const BindingProperty kNoSettings;
  inputs.settings = context.settings != nullptr ? *context.settings : kNoSettings;
  inputs.installFolders = context.folders;
  inputs.options = options;
  inputs.version = context.version;
  inputs.arguments = context.options;
  inputs.telemetry = context.telemetry;
  inputs.clientConfig = context.clientConfig;
  inputs.flags = context.flags;
  inputs.agentController = context.agentController;
  return inputs;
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

void RunInstallerFlow(const LauncherThreadArguments& arguments, const InstallerFlags& flags, bool startAtMoveInstall) {
  static const BindingProperty kNoSettings;
  const BindingProperty& settings = arguments.settings != nullptr ? *arguments.settings : kNoSettings;
  const Arguments& primary = arguments.primary;
  Telemetry* telemetry = arguments.telemetry;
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
  if (flags.elevate && !HasOption(Option::kDisableElevation, primary) && arguments.agentController) {
    MaybeType<Failure, void> started = arguments.agentController->StartAgent();
    if (started.Failed()) {
      Failure failure = started.TakeFailure();
      SetLauncherErrorCode(LauncherErrorCode::DeclinedUAC, failure);
      SetLauncherResult(LauncherResult(std::move(failure)));
      return;
    }
  }

  // 5-6: the window's title, and the current client release.
  if (manager != nullptr) manager->SetWindowTitle(title);
  SendInstallFlowStage(telemetry, Stage::installerInitialized);
  const HttpClient::Options httpOptions = BuildLauncherHttpOptions(arguments.clientVersion);
  MaybeType<Failure, SelfUpdateConfig> config = QueryClientConfig(httpOptions, settings, primary, std::nullopt);
  if (config.Failed()) {
    SendInstallFlowStage(telemetry, Stage::clientInstallFailed);
    Failure failure = config.TakeFailure();
    failure.SetStringField("event_type_str", std::string("installer"));
    failure.AddContext("Install query config failed");
    StructuredLogging::Log(Log::ERROR, failure);
    StoreInstallerFailure(std::move(failure));
    return;
  }

  // 7: the install context both model actions capture.
  InstallContext install;
  install.settings = arguments.settings;
  install.folders = arguments.folders;
  install.version = arguments.clientVersion;
  install.options = primary;
  install.telemetry = telemetry;
  install.clientConfig = config.GetValue();
  install.flags = flags;
  install.agentController = arguments.agentController;

  // 8: the default folder: beside a client installed for this patchline.
  std::string defaultFolder = arguments.folders.defaultInstallRoot;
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
      StoreInstallerFailure(std::move(failure));
      return;
    }
    MaybeType<Failure, std::optional<BindingProperty>> recorded = Products::ReadProductSettings(arguments.folders.dataRoot, *key);
    if (recorded.Succeeded() && recorded->has_value()) {
      const BindingProperty& root = (**recorded).Find("product_install_root");
      const BindingProperty& full = (**recorded).Find("product_install_full_path");
      if (root.IsString() && full.IsString() && !root.GetString(nullptr)->empty() &&
          !full.GetString(nullptr)->empty()) {
        if (FileSystem::IsDirectory(full.GetString(nullptr)->c_str())) productFolder = *full.GetString(nullptr);
        defaultFolder = *root.GetString(nullptr);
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
  if (HasOption(Option::kSkipToInstall, primary)) {
    StartInstallThread(install, options);
    return;
  }

  // 13-17: the size (the install takes the manifest fetched for it), the screens' model
  // and their path texts, then the first screen.
  MaybeType<Failure, uint64_t> required = ComputeInstallSize(
      install.clientConfig.manifestUrl, install.clientConfig.httpCookie, httpOptions, &install.clientConfig.signedManifest);
  if (required.Failed()) {
    StructuredLogging::Log(Log::ERROR, required.TakeFailure().AddContext("Failed getting install size"));
  }
  InstallScreenModel model;
  model.onInstall = [install](InstallOptions chosen) { StartInstallThread(install, chosen); };
  model.onResumeInstall = [install](InstallOptions chosen) { StartResumedInstallThread(install, chosen); };
  const BindingProperty& size = settings.Find("product_install").Find("install_size");
  model.installSize = size.IsInteger() ? size.ToUInt64(0) : 0;
  model.isProductInstall = isProductInstall;
  model.options = options;
  model.telemetry = telemetry;
  const std::string pathText = productFolder ? *productFolder : options.installLocation;

  if (screens == nullptr || manager == nullptr) return;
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

void StartInstallThread(const InstallContext& context, const InstallOptions& options) {
  StartLauncherThread("InstallThread", [context, options] { RunPreparedInstall(context, options); });
}

void StartResumedInstallThread(const InstallContext& context, const InstallOptions& options) {
  SendInstallFlowStage(context.telemetry, Stage::clientInstallResumedAfterDiskFull);
  StartLauncherThread("InstallThread", [context, options] { RunResumedInstall(context, options); });
}

void RunPreparedInstall(const InstallContext& context, const InstallOptions& options) {
  ClientInstallInputs inputs = InputsFor(context, options);
  std::optional<std::string> existing;
  MaybeType<Failure, Paths::Folders> chosen = ChooseInstallLocation(
      inputs.settings, context.folders, context.options, existing, options.installLocation, options.productFolder);
  if (chosen.Succeeded()) inputs.installFolders = chosen.GetValue();
  inputs.existingClientFolder = existing;
  RunClientInstall(inputs);
}

void RunResumedInstall(const InstallContext& context, const InstallOptions& options) {
  ClientInstallInputs inputs = InputsFor(context, options);
  if (options.chosenFolder) {
    inputs.installFolders.installRoot = *options.chosenFolder;
    // The product goes where the user moved the install, not to the location that ran
    // out of space (nor to the screen's own default).
    inputs.options.installLocation = *options.chosenFolder;
  }
  RunClientInstall(inputs);
}

}  // namespace Vell
