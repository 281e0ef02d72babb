// The installer flow in detail (see launcher/InstallerFlow.h).
//
// RunInstallerFlow reads what is to be installed (the client, and the product of the
// settings' "product_install" section when there is one), titles the window, starts the
// agent when the install needs administrator rights, asks the configuration service for
// the current client release, works out the default install folder (the parent of a
// client installed for the build's patchline, the product settings' root,
// --product-install-path; a place the installs registry or a product settings file names
// only where a record of this account names it, any other left alone with a line that
// says how to choose it), computes the size the move-install screen shows (the install
// then takes the manifest fetched for it), fills the options and the screens' model, and
// asks for the first screen. On the move-install screen a retry into the folder of
// `fullDisk` installs the client there again; another folder picked gets a new client.
//
// Ids from the command line must be one safe path component before they name a file.
//
// The install threads are started from the UI thread's button actions, or from the
// launcher thread with --skip-to-install: "InstallThread" runs ChooseInstallLocation and
// the client install (launcher/ClientInstall.h), or, resumed on the move-install screen,
// the client install into the folder chosen there, which is then also the location the
// product is recorded at.

#include "launcher/InstallerFlow.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "agent/AgentController.h"
#include "products/LauncherErrors.h"
#include "base/Paths.h"
#include "base/SafeNames.h"
#include "base/StringPrintf.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileQueries.h"
#include "base/platform/Folder.h"
#include "launcher/ClientInstall.h"
#include "launcher/InstallLocation.h"
#include "launcher/LauncherThreads.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "patching/formats/InstallFolderRecord.h"
#include "products/InstallPlaces.h"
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

// The installer's telemetry context (module "Installer", with the product's ids for a
// product install) and the window's title, which names the product when there is one.
std::string IntroduceInstaller(Telemetry* telemetry, const std::optional<ProductInstall>& product) {
  Telemetry::Context context;
  context.module = "Installer";
  std::string title;
  if (product) {
    title = StringPrintf(LocaleText("title.vellClientProductInstaller", "%1 Installer").c_str(), product->shortcutName);
    context.productId = product->product;
    context.patchlineId = product->patchline;
  } else {
    title = LocaleText("title.vellClientInstaller", "Vell Client Installer");
  }
  if (telemetry != nullptr) telemetry->SetContext(context);
  return title;
}

// The current client release, from the configuration service; its failure is logged with
// the installer's fields.
MaybeType<Failure, SelfUpdateConfig> QueryInstallerConfig(const LauncherContext& launcher) {
  const HttpClient::Options httpOptions = BuildLauncherHttpOptions(launcher.clientVersion);
  MaybeType<Failure, SelfUpdateConfig> config =
      QueryClientConfig(httpOptions, launcher.Settings(), launcher.primary, std::nullopt);
  if (config.Succeeded()) return config;
  SendInstallFlowStage(launcher.telemetry, Stage::clientInstallFailed);
  Failure failure = config.TakeFailure();
  failure.SetStringField("event_type_str", std::string("installer"));
  failure.AddContext("Install query config failed");
  StructuredLogging::Log(Log::ERROR, failure);
  return failure;
}

// The product's folder that the product settings file `settingsPath` names as
// `fullPath`, in `beside` (an install location this account recorded): whoever may write
// the file chooses the last name, so the folder standing at that name is taken only as
// the one the product's own patch database (<dataRoot>/<p>.<l>/<p>.<l>.db) records, and a
// link there is not followed. None (with a line naming it) otherwise.
std::optional<std::string> RecordedProductFolder(const std::string& dataRoot, const ProductInstallKey& key,
                                                 const std::string& beside, const std::string& fullPath,
                                                 const std::string& settingsPath) {
  const std::string name = Paths::GetFileName(Paths::Normalize(fullPath));
  const std::string folder = Paths::Join(beside, name);
  const Platform::OpenedFolder location = Platform::OpenTrustedFolder(beside);
  const Platform::OpenedFolder opened = location.error != 0 || !Platform::IsSingleName(name)
                                            ? Platform::OpenedFolder{Platform::OwnedFolder(), location.error}
                                            : Platform::OpenFolderIn(location.folder.Get(), name);
  // Nothing there: nothing to install beside.
  if (opened.error == Win32Error::FileNotFound || opened.error == Win32Error::PathNotFound) return std::nullopt;
  if (opened.error == 0 && InstallRecords(dataRoot, ReadInstallFolderRecord).RecordsInstall(key.Name(), folder, opened.folder.Get())) {
    return folder;
  }
  Log::Write(Log::WARN, Log::Channel::DBG,
             "Not installing beside the folder '%s', which the product settings file '%s' names: the product's own "
             "install record does not name it, so it is left alone. To install there, choose it as the install "
             "folder in the installer's advanced options (or give the product's folder with %s=).",
             folder.c_str(), settingsPath.c_str(), Option::kProductInstallPath);
  return std::nullopt;
}

// The options the screens start from: the default folder (beside a client installed for
// this patchline, else the product's recorded root, else the folder set's default) and the
// product's folder (recorded, or given by --product-install-path). The installs registry
// and the product settings file lie where every member of the shared group may write, so
// a place they name is taken only where a record of this account names it (a client
// install its patch database records, FindRecordedClient; an install location of the
// folder set or of this account's key store, RecordedLocations; the product's folder its
// own patch database records, RecordedProductFolder); any other is left alone, logged
// with how the user can choose it. Fails (logged) when a --product-install-patchline
// cannot name a file.
MaybeType<Failure, InstallOptions> DefaultInstallOptions(const LauncherContext& launcher,
                                                         const std::optional<ProductInstall>& section,
                                                         const InstallerFlags& flags) {
  const Arguments& primary = launcher.primary;
  std::string defaultFolder = launcher.folders.defaultInstallRoot;
  std::string patchline;
  MaybeType<Failure, std::optional<RecordedClient>> installed =
      FindRecordedClient(launcher.Settings(), launcher.folders, primary, patchline);
  if (installed.Succeeded() && installed->has_value()) defaultFolder = Paths::GetParentPath((*installed)->folder);

  std::optional<ProductInstall> product = section;
  std::optional<std::string> productFolder;
  if (product) {
    if (std::optional<std::string> override = OptionValue(Option::kProductInstallPatchline, primary)) {
      product->patchline = *override;
    }
    MaybeType<Failure, ProductInstallKey> key =
        ProductInstallKey::Make(product->product, product->patchline);
    if (key.Failed()) {
      SendInstallFlowStage(launcher.telemetry, Stage::clientInstallFailed);
      Failure failure = key.TakeFailure();
      StructuredLogging::Log(Log::ERROR, failure);
      return failure;
    }
    const ProductSettingsFile file = key->SettingsFile(launcher.folders.dataRoot);
    MaybeType<Failure, std::optional<ProductRecord>> recorded = ReadProductRecord(file);
    if (recorded.Succeeded() && recorded->has_value()) {
      const ProductRecord& record = **recorded;
      if (!record.installRoot.empty() && !record.fullPath.empty()) {
        const RecordedLocations locations = RecordedLocations::Read(launcher.folders);
        const std::string beside = Paths::GetParentPath(Paths::Normalize(record.fullPath));
        std::vector<std::string> unrecorded;
        for (const std::string& place : {Paths::Normalize(record.installRoot), beside}) {
          if (!locations.Names(place) && std::find(unrecorded.begin(), unrecorded.end(), place) == unrecorded.end()) {
            unrecorded.push_back(place);
          }
        }
        for (const std::string& place : unrecorded) {
          Log::Write(Log::WARN, Log::Channel::DBG,
                     "Not installing at '%s', which the product settings file '%s' names: it is no install location "
                     "this account recorded, so it is left alone. To install there, choose it as the install folder "
                     "in the installer's advanced options (or give the product's folder with %s=).",
                     place.c_str(), file.path.c_str(), Option::kProductInstallPath);
        }
        if (locations.Names(beside)) {
          productFolder = RecordedProductFolder(launcher.folders.dataRoot, *key, beside, record.fullPath, file.path);
        }
        if (locations.Names(record.installRoot)) defaultFolder = record.installRoot;
      }
    }
  }
  if (std::optional<std::string> given = OptionValue(Option::kProductInstallPath, primary)) {
    if (FileSystem::IsDirectory(given->c_str())) {
      productFolder = *given;
      if (!Paths::IsRoot(*given)) defaultFolder = Paths::GetParentPath(*given);
    }
  }

  InstallOptions options;
  options.installLocation = defaultFolder;
  options.productFolder = productFolder;
  options.productInstall = product;
  options.createShortcut = flags.createShortcut;
  options.createUninstallKey = flags.createUninstallKey;
  return options;
}

// The size the release needs (the install then takes the manifest fetched for it, which
// `install` keeps), the screens' model (its actions start the install threads and send
// what the user did) and their path texts: the move-install screen names the folder a
// self-update ran out of space in and what it met there. The screens are filled whether
// they are shown or the install starts at once: an install that runs out of space shows
// the move-install screen either way.
void PrepareInstallerScreens(const LauncherContext& launcher, const FlowServices& services,
                             ClientInstallRequest& install, bool isProductInstall,
                             const std::optional<FullDisk>& fullDisk) {
  MaybeType<Failure, uint64_t> required =
      ComputeInstallSize(install.clientConfig.manifestUrl, install.clientConfig.httpCookie,
                         BuildLauncherHttpOptions(launcher.clientVersion), &install.clientConfig.signedManifest,
                         &install.clientConfig.signedManifestRanges);
  if (required.Failed()) {
    Failure failure = required.TakeFailure();
    failure.AddContext("Failed getting install size");
    StructuredLogging::Log(Log::ERROR, failure);
    required = std::move(failure);
  }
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
  Telemetry* telemetry = launcher.telemetry;
  model.onAction = [telemetry](InstallScreenAction action) { SendInstallFlowStage(telemetry, StageOf(action)); };
  const BindingProperty& size = launcher.Settings().Find("product_install").Find("install_size");
  model.installSize = size.IsInteger() ? size.ToUInt64(0) : 0;
  model.isProductInstall = isProductInstall;
  model.options = install.options;
  const std::string pathText =
      install.options.productFolder ? *install.options.productFolder : install.options.installLocation;

  LauncherScreens* screens = LauncherScreens::Get();
  if (screens == nullptr) return;
  screens->installIntro->SetModel(model);
  screens->advancedOptions->SetModel(model);
  screens->advancedOptions->SetPathText(pathText);
  screens->advancedOptions->SetRedraw();
  screens->moveInstall->SetModel(model);
  screens->moveInstall->SetPathText(fullDisk ? fullDisk->folder : pathText);
  screens->moveInstall->SetRequiredSize(required);
  screens->moveInstall->SetFailureMet(fullDisk ? fullDisk->met : Failure());
  screens->moveInstall->SetRedraw();
}

// The first screen: the intro, or the move-install screen after a self-update ran out of
// space.
void ShowFirstInstallerScreen(const std::optional<FullDisk>& fullDisk) {
  LauncherScreens* screens = LauncherScreens::Get();
  NativeScreenManager* manager = NativeScreenManager::Get();
  if (screens == nullptr || manager == nullptr) return;
  manager->SetNextScreen(fullDisk ? static_cast<NativeScreen*>(screens->moveInstall.get())
                                  : static_cast<NativeScreen*>(screens->installIntro.get()));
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
                             const std::optional<FullDisk>& fullDisk) {
  // Nothing else records what the update met.
  if (fullDisk) {
    StructuredLogging::Log(Log::ERROR, Failure(fullDisk->met).AddContext("The update ran out of disk space in {folder}",
                                                                         fullDisk->folder));
  }
  MaybeType<Failure, std::optional<ProductInstall>> section = ReadProductInstallSection(launcher.Settings());
  const std::optional<ProductInstall> product =
      section.Succeeded() ? *section : std::optional<ProductInstall>();
  const std::string title = IntroduceInstaller(launcher.telemetry, product);

  if (flags.elevate && !HasOption(Option::kDisableElevation, launcher.primary) && services.agentController) {
    MaybeType<Failure, void> started = services.agentController->StartAgent();
    if (started.Failed()) {
      Failure failure = started.TakeFailure();
      SetLauncherErrorCode(LauncherErrorCode::DeclinedUAC, failure);
      return LauncherResult(std::move(failure));
    }
  }
  if (NativeScreenManager* manager = NativeScreenManager::Get()) manager->SetWindowTitle(title);
  SendInstallFlowStage(launcher.telemetry, Stage::installerInitialized);

  // What every install thread adds to the context; the screens fill in the options.
  ClientInstallRequest install;
  MaybeType<Failure, SelfUpdateConfig> config = QueryInstallerConfig(launcher);
  if (config.Failed()) return InstallerFailure(config.TakeFailure());
  install.clientConfig = config.TakeValue();
  install.flags = flags;
  install.installFolders = launcher.folders;
  MaybeType<Failure, InstallOptions> options = DefaultInstallOptions(launcher, product, flags);
  if (options.Failed()) return InstallerFailure(options.TakeFailure());
  install.options = options.TakeValue();
  // A retry into the folder the self-update wrote installs the client there again.
  if (fullDisk) install.existingClientFolder = fullDisk->folder;

  PrepareInstallerScreens(launcher, services, install, product.has_value(), fullDisk);
  if (HasOption(Option::kSkipToInstall, launcher.primary)) {
    StartInstallThread(launcher, services, install);
    return std::nullopt;
  }
  ShowFirstInstallerScreen(fullDisk);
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
  std::optional<Platform::FileIdentity> identity;
  MaybeType<Failure, Paths::Folders> chosen =
      ChooseInstallLocation(context.Settings(), context.folders, context.primary, existing,
                            request.options.installLocation, request.options.productFolder, &identity);
  if (chosen.Succeeded()) prepared.installFolders = chosen.GetValue();
  prepared.existingClientFolder = existing;
  prepared.existingClientIdentity = identity;
  return RunClientInstall(context, services, prepared);
}

ClientInstallRequest ResumedInstallRequest(const ClientInstallRequest& request) {
  ClientInstallRequest resumed = request;
  if (request.options.chosenFolder) {
    const std::string& chosen = *request.options.chosenFolder;
    if (request.existingClientFolder && Paths::Normalize(*request.existingClientFolder) == Paths::Normalize(chosen)) {
      // The client's own folder, which a self-update ran out of space in: installed again.
      resumed.installFolders.installRoot = Paths::GetParentPath(chosen);
    } else {
      resumed.existingClientFolder.reset();
      resumed.existingClientIdentity.reset();
      resumed.installFolders.installRoot = chosen;
    }
    // The product goes where the user moved the install, not to the location that ran
    // out of space (nor to the screen's own default).
    resumed.options.installLocation = resumed.installFolders.installRoot;
  }
  return resumed;
}

FlowOutcome RunResumedInstall(const LauncherContext& context, const FlowServices& services,
                              const ClientInstallRequest& request) {
  return RunClientInstall(context, services, ResumedInstallRequest(request));
}

}  // namespace Vell
