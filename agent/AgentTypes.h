// The records and enumerations that the agent's routes and events exchange, and
// Agent::RegisterTypes, which registers them (and the event "AgentResourceEvent") with a
// binding registry. Both ends of the agent link register them, so that a record written
// as JSON, YAML or MessagePack on one end binds to the same native record on the other.
//
// Members marked optional below are left out of a written value when they hold
// nothing, and stay empty when a value that is read lacks them. Every type, the lists
// and optionals that members use included, has a fixed 32-bit type id, the same in
// every build; the registry finds types by it.
//
// Plain values; RegisterTypes may run on any thread that may register (see
// binding/BindingRegistry.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/BindingProperty.h"
#include "binding/BindingTypeKeys.h"

namespace Vell {

class BindingRegistry;

enum AgentResourceEventType : int32_t {
  kAgentResourceCreate = 0,
  kAgentResourceUpdate = 1,
  kAgentResourceDelete = 2,
};

// The payload of the event "AgentResourceEvent": something the agent serves came into
// being (Create) or changed (Update).
struct AgentResourceEvent {
  static constexpr uint32_t kBindingTypeId = 0x9B95F239;

  std::string uri;  // the resource, "/agent/requests/third-party-dependency/<id>"
  AgentResourceEventType eventType = kAgentResourceCreate;
  BindingProperty data;  // the resource itself
};

// How to reach one server of the agent link on 127.0.0.1.
struct ConnectionInfo {
  static constexpr uint32_t kBindingTypeId = 0x177344A3;

  std::string token;  // one-time password of the user "vell"
  uint16_t port = 0;
  uint32_t pid = 0;  // the process that serves it
  // Optional: the lower-case hexadecimal SHA-256 of the server's DER certificate, which
  // the caller pins.
  std::string fingerprint;
};

enum AgentRequestType : int32_t {
  kAgentRequestThirdPartyDependency = 0,
};

struct AgentRequest {
  static constexpr uint32_t kBindingTypeId = 0x9E293641;
  static constexpr uint32_t kBindingVectorTypeId = 0xAA59CE1E;

  AgentRequestType type = kAgentRequestThirdPartyDependency;
  std::string id;
  BindingProperty status;  // a ThirdPartyDependencyStatus as a value; empty while pending
};

struct AgentRequestQueue {
  static constexpr uint32_t kBindingTypeId = 0xD7881003;

  std::optional<AgentRequest> current;  // optional: the request being downloaded or installed
  std::vector<AgentRequest> pending;
};

struct BootstrapProcessRequest {
  static constexpr uint32_t kBindingTypeId = 0xBF2EB110;

  std::string path;  // the new agent's executable
};

struct PrepareDirectoryPermissionsRequest {
  static constexpr uint32_t kBindingTypeId = 0xD5A5167B;

  std::vector<std::string> paths;
};

struct RegisterWatchPathRequest {
  static constexpr uint32_t kBindingTypeId = 0xA269D132;

  std::string path;
};

struct InstalledDependency {
  static constexpr uint32_t kBindingTypeId = 0x83D833A9;
  static constexpr uint32_t kBindingVectorTypeId = 0x0912B8E3;

  std::string id;
  std::string hash;
  std::vector<std::string> arguments;
};

struct ThirdPartyDependencyStatesV2 {
  static constexpr uint32_t kBindingTypeId = 0xA18BB42F;

  int32_t version = 0;
  std::vector<InstalledDependency> installed;
};

struct ThirdPartyDependencyState {
  static constexpr uint32_t kBindingTypeId = 0xFBD5A293;

  std::vector<std::string> installed;
};

// The body of the queue route.
struct ThirdPartyDependencyRequest {
  static constexpr uint32_t kBindingTypeId = 0x5E85D8B3;

  std::string dependency;  // names the lock file and download folder once made safe
  std::string hash;        // accepted, not used
  std::string url;         // the installer; its last "/" segment is the file name
  std::vector<std::string> args;
};

enum ThirdPartyDependencyStatusPhase : int32_t {
  kDependencyUnknown = 0,
  kDependencyNotInstalled = 1,
  kDependencyImported = 2,
  kDependencyAlreadyInstalled = 3,
  kDependencyWaiting = 4,
  kDependencyDownload = 5,
  kDependencyInstall = 6,
  kDependencyFailed = 7,
  kDependencyCancelled = 8,
  kDependencySucceeded = 9,
};

struct DownloadProgress {
  static constexpr uint32_t kBindingTypeId = 0x872C3A65;

  // The progress after `written` of `total` bytes; the bytes still to come are 0, not a
  // wrapped-around count, when more was written than announced.
  static DownloadProgress Of(uint64_t written, uint64_t total) {
    return {written, written < total ? total - written : 0};
  }

  uint64_t downloadedBytes = 0;  // "downloaded_bytes"
  uint64_t bytesToDownload = 0;  // "bytes_to_download"
};

// No members: its presence marks that the install step has information.
struct InstallProgress {
  static constexpr uint32_t kBindingTypeId = 0xCA032FA5;
};

// The status of one third-party dependency request.
struct ThirdPartyDependencyStatus {
  static constexpr uint32_t kBindingTypeId = 0x1B9C7EC8;

  std::string id;
  std::string dependency;
  ThirdPartyDependencyStatusPhase phase = kDependencyUnknown;
  std::optional<DownloadProgress> download;  // optional
  // Optional. Written only when it is set and, having no members, left out even then.
  std::optional<InstallProgress> install;
  std::optional<std::string> error;                   // optional: the failure of phase Failed
  std::optional<std::string> hash;                    // optional: the installer's SHA-256
  std::optional<std::vector<std::string>> arguments;  // optional
  double progress = 0.0;                              // percent
};

template <>
struct BindingTypeIdOf<AgentResourceEventType> {
  static constexpr uint32_t value = 0xAE97D9DB;
};
template <>
struct BindingTypeIdOf<AgentRequestType> {
  static constexpr uint32_t value = 0xEF70B4C0;
};
template <>
struct BindingTypeIdOf<ThirdPartyDependencyStatusPhase> {
  static constexpr uint32_t value = 0x700FDB1C;
};

// The resource URI of a third-party dependency request.
std::string ThirdPartyDependencyUri(const std::string& requestId);

namespace Agent {

// The name of the event that carries an AgentResourceEvent.
inline constexpr char kResourceEventName[] = "AgentResourceEvent";

// Registers the seventeen types in their order, the event right after its record.
// Registration is first-wins, so a second call changes nothing.
void RegisterTypes(BindingRegistry& registry);

}  // namespace Agent
}  // namespace Vell
