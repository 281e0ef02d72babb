/*
 * Builds the launcher's event payloads and passes them to one HttpEventSender. A typed send method
 * first asks the disabled list, then adds the identity block and its own members, and ends in
 * EnqueueEvent. App name, session id, upgrade flag and context can change at run time and share
 * one lock. SetIsUpgrade has to come before SetContext for the upgrade mark to reach the app name,
 * because only SetContext rebuilds that text.
 */
#include "telemetry/Telemetry.h"

#include <algorithm>
#include <utility>

#include "base/StringPrintf.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"

namespace Vell {
namespace {

// Indexed by the numeric value of InstallFlowStage, so the order must follow the enumeration:
// stage 9 gives "clientInstallSucceeded". A new stage needs its text at the matching position.
constexpr const char* kStageTexts[] = {
    "installerInitialized",   "installerClosed",
    "advancedOptionsOpened",  "advancedOptionsClosed",
    "clientInstalling",       "clientInstallFailed",
    "clientInstallFailedDiskFull", "clientInstallResumedAfterDiskFull",
    "clientInstallCancelled", "clientInstallSucceeded",
    "elevationRequired",      "elevationSucceeded",
    "elevationFailed",
};

// The system this program runs on, as the "os" member reports it.
constexpr char kOperatingSystem[] = "linux";

std::vector<std::string> ReadDisabledEvents(const MaybeType<Failure, BindingProperty>& settings) {
  std::vector<std::string> names;
  if (settings.Failed()) {
    Failure failure = settings.GetFailure();
    // Logged at OKAY, a level the Error event target ignores, so unreadable settings do not turn
    // into an Error event.
    StructuredLogging::Log(Log::OKAY, failure.AddContext("Reading self-update install settings"));
    return names;
  }
  const BindingProperty& list =
      settings.GetValue().Find("install").Find("telemetry").Find("ap").Find("disabled_events");
  if (!list.IsCollection()) return names;
  const std::string empty;
  for (size_t i = 0; i < list.Size(); ++i) names.push_back(*list.At(i).GetString(&empty));
  return names;
}

}  // namespace

HttpEventSender::Options Telemetry::LauncherSenderOptions() {
  HttpEventSender::Options options;
  options.sendInterval = 0;
  return options;
}

// disabledEvents_ is initialized before lock_ and the members it guards, which are declared after
// it, so reading the settings must not touch this object; a free function does it.
Telemetry::Telemetry(const std::string& scope, const std::string& version,
                     const std::string& machineId, const std::string& analyticsCollectorUrl,
                     std::shared_ptr<HttpClient> client,
                     const MaybeType<Failure, BindingProperty>& localSettings,
                     const HttpEventSender::Options& senderOptions)
    : sender_(std::make_unique<HttpEventSender>(scope, analyticsCollectorUrl, std::move(client),
                                                senderOptions)),
      version_(version),
      machineId_(machineId),
      disabledEvents_(ReadDisabledEvents(localSettings)) {}

Telemetry::~Telemetry() {
  // Stop only requests the flush and returns. The reset then destroys the worker, which joins its
  // thread, so this can block until the flush ends; without Stop, queued events would be lost.
  sender_->Stop();
  sender_.reset();
}

void Telemetry::SetSessionId(const std::string& sessionId) {
  MutexLock hold(lock_);
  sessionId_ = sessionId;
}

std::string Telemetry::GetSessionId() const {
  MutexLock hold(lock_);
  return sessionId_;
}

void Telemetry::SetIsUpgrade(bool isUpgrade) {
  MutexLock hold(lock_);
  isUpgrade_ = isUpgrade;
}

void Telemetry::SetContext(const Context& context) {
  MutexLock hold(lock_);
  context_ = context;
  // The optional parts bring their own leading blank, so absent ones leave no gap: module
  // "Launcher", product "a", patchline "b" and the upgrade flag give "Vell Client Launcher
  // (Launcher a.b Upgrade)".
  const std::string product = context_.productId && context_.patchlineId
                                  ? StringPrintf(" %s.%s", *context_.productId, *context_.patchlineId)
                                  : std::string();
  appName_ = StringPrintf("Vell Client Launcher (%1%2%3)", context_.module, product,
                          isUpgrade_ ? " Upgrade" : "");
}

Telemetry::Context Telemetry::GetContext() const {
  MutexLock hold(lock_);
  return context_;
}

std::string Telemetry::GetAppName() const {
  MutexLock hold(lock_);
  return appName_;
}

bool Telemetry::IsEventEnabled(const std::string& schema) const {
  return std::find(disabledEvents_.begin(), disabledEvents_.end(), schema) == disabledEvents_.end();
}

void Telemetry::AddMetadata(BindingProperty& payload) const {
  BindingProperty& metadata = payload["vellclientMetadata"];
  MutexLock hold(lock_);
  metadata["appName"] = appName_;
  metadata["version"] = version_;
  metadata["machineId"] = machineId_;
  metadata["os"] = kOperatingSystem;
  metadata["sessionId"] = sessionId_;
}

// Does not consult the disabled list; callers ask IsEventEnabled first.
void Telemetry::EnqueueEvent(const std::string& schema, BindingProperty& payload) {
  sender_->EnqueueEvent(schema, payload);
}

void Telemetry::SendInstallFlowEvent(const InstallFlowStage& stage) {
  if (!IsEventEnabled(kInstallFlowSchema)) return;
  BindingProperty payload;
  AddMetadata(payload);
  const auto index = static_cast<int32_t>(stage);
  if (index >= 0 && index < static_cast<int32_t>(std::size(kStageTexts))) {
    payload["stage"] = kStageTexts[index];
  }
  {
    // AddMetadata takes and releases lock_ itself, so the lock is taken anew here. It is released
    // before the event is queued, so writing the JSON does not hold up threads that need the
    // identity.
    MutexLock hold(lock_);
    payload["sessionId"] = sessionId_;
    payload["isUpgrade"] = isUpgrade_;
  }
  EnqueueEvent(kInstallFlowSchema, payload);
}

void Telemetry::SendPatchingStatsEvent(const PatchingStats& stats) {
  if (!IsEventEnabled(kPatchingStatsSchema)) return;
  BindingProperty payload;
  AddMetadata(payload);
  BindingProperty& members = payload["patchingStats"];
  members["manifestUrl"] = stats.manifestUrl;
  members["duration"] = stats.duration;
  members["installId"] = stats.installId;
  members["category"] = stats.category;
  // An unset optional leaves its key out of the event.
  if (stats.phase) members["phase"] = *stats.phase;
  if (stats.errorCode) members["errorCode"] = *stats.errorCode;
  EnqueueEvent(kPatchingStatsSchema, payload);
}

void Telemetry::SendTimeSampleEvent(const TimeSample& sample) {
  if (!IsEventEnabled(kTimeSampleSchema)) return;
  BindingProperty payload;
  AddMetadata(payload);
  payload["phase"] = sample.phase;
  payload["durationUs"] = sample.durationUs;
  EnqueueEvent(kTimeSampleSchema, payload);
}

void SendInstallFlowStage(Telemetry* telemetry, Telemetry::InstallFlowStage stage) {
  if (telemetry != nullptr) telemetry->SendInstallFlowEvent(stage);
}

}  // namespace Vell
