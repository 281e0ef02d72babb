// Telemetry: the launcher's typed telemetry events.
//
// Flows, screens and the agent link report what they do through one Telemetry object:
// the steps of an install (InstallFlow), the outcome of the installer's client install
// through the patcher (PatchingStats) and named time measurements (TimeSample); the
// error-event log target (telemetry/TelemetryLogTarget.h) adds Error events. Every event
// starts with "vellclientMetadata", the identity of this run (app name, version, machine
// id, operating system, session id), and goes through the object's own event sender
// (telemetry/HttpEventSender.h) to the analytics collector. Schemas named in the local
// settings' list at "install" > "telemetry" > "ap" > "disabled_events" are not sent.
//
// The start-up creates the object for the life of the process, sets the session id and
// the upgrade flag at once, and destroys it at the end, which flushes the sender (one
// more batch, then up to its flush time-out for pending requests).
//
// Thread-safety: every method may be called from any thread; the identity and context
// are guarded by the object's lock, the disabled list is fixed at construction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Failure.h"
#include "base/MaybeType.h"
#include "base/Mutex.h"
#include "binding/BindingProperty.h"
#include "http/HttpClient.h"
#include "telemetry/HttpEventSender.h"

namespace Vell {

class Telemetry {
 public:
  static constexpr char kPatchingStatsSchema[] = "vellclient__PatchingStats__v7";
  static constexpr char kInstallFlowSchema[] = "vellclient__InstallFlow__v4";
  static constexpr char kErrorSchema[] = "vellclient__Error__v4";
  static constexpr char kTimeSampleSchema[] = "vellclient__TimeSample__v1";

  struct Context {
    std::string module = "Launcher";
    std::optional<std::string> productId;
    std::optional<std::string> patchlineId;
  };

  enum class InstallFlowStage : int32_t {
    installerInitialized = 0,
    installerClosed = 1,
    advancedOptionsOpened = 2,
    advancedOptionsClosed = 3,
    clientInstalling = 4,
    clientInstallFailed = 5,
    clientInstallFailedDiskFull = 6,
    clientInstallResumedAfterDiskFull = 7,
    clientInstallCancelled = 8,
    clientInstallSucceeded = 9,
    elevationRequired = 10,
    elevationSucceeded = 11,
    elevationFailed = 12,
  };

  struct PatchingStats {
    std::string manifestUrl;
    int64_t duration = 0;  // milliseconds
    std::string installId;
    std::string category;
    std::optional<std::string> phase;
    std::optional<std::string> errorCode;
  };

  struct TimeSample {
    std::string phase;
    int64_t durationUs = 0;  // microseconds
  };

  // `localSettings` is the result of reading the local settings file: its disabled-events
  // list is taken from it; a failure is logged (OKAY) and leaves every schema enabled.
  // The sender uses `senderOptions`, which the launcher leaves at LauncherSenderOptions().
  Telemetry(const std::string& scope, const std::string& version, const std::string& machineId,
            const std::string& analyticsCollectorUrl, std::shared_ptr<HttpClient> client,
            const MaybeType<Failure, BindingProperty>& localSettings,
            const HttpEventSender::Options& senderOptions = LauncherSenderOptions());
  ~Telemetry();
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // The sender's defaults, except that every cycle takes a batch.
  static HttpEventSender::Options LauncherSenderOptions();

  void SetSessionId(const std::string& sessionId);
  std::string GetSessionId() const;
  void SetIsUpgrade(bool isUpgrade);
  // Sets the module, product and patchline, and rebuilds the app name from them:
  // "Vell Client Launcher (<module>[ <product>.<patchline>][ Upgrade])", the product
  // and patchline only when both are known.
  void SetContext(const Context& context);
  Context GetContext() const;
  std::string GetAppName() const;

  // False when the disabled-events list names the schema exactly.
  bool IsEventEnabled(const std::string& schema) const;

  // A stage outside the enumeration sends the event without "stage".
  void SendInstallFlowEvent(const InstallFlowStage& stage);
  void SendPatchingStatsEvent(const PatchingStats& stats);
  void SendTimeSampleEvent(const TimeSample& sample);

  // Adds "vellclientMetadata" to a payload.
  void AddMetadata(BindingProperty& payload) const;
  // Queues a finished payload under `schema` (stamped by the sender).
  void EnqueueEvent(const std::string& schema, BindingProperty& payload);

 private:
  std::unique_ptr<HttpEventSender> sender_;
  const std::string version_;
  const std::string machineId_;
  std::vector<std::string> disabledEvents_;

  mutable Mutex lock_;
  std::string appName_ GUARDED_BY(lock_) = "Vell Client Launcher";
  std::string sessionId_ GUARDED_BY(lock_);
  bool isUpgrade_ GUARDED_BY(lock_) = false;
  Context context_ GUARDED_BY(lock_);
};

// Sends the install-flow stage when there is a telemetry object; the flows and screens
// that report stages may run without one.
void SendInstallFlowStage(Telemetry* telemetry, Telemetry::InstallFlowStage stage);

}  // namespace Vell
