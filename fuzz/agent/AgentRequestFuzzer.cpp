// Arbitrary bytes as a body of the agent link: a request body the agent's routes read,
// or an answer or event the launcher's side reads, decoded as the HTTP transport decodes
// a body (JSON, YAML or MessagePack by its content type) and bound to the route's record.
// The first byte picks the format (low two bits) and the record (the rest). Beyond not
// crashing or over-allocating: a record that binds writes in that format and reads back
// to the same record; a dependency's name that the agent accepts is one safe path
// component; and a folder to prepare passes the agent's roots only when it lies below
// one of them in canonical form.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/AgentRemotingServer.h"
#include "agent/AgentTypes.h"
#include "binding/BindingRegistry.h"
#include "binding/BindingTypedRegistration.h"
#include "binding/Json.h"
#include "binding/MessagePack.h"
#include "binding/Yaml.h"
#include "fuzz/FuzzSupport.h"
#include "products/FolderAccess.h"

namespace {

using FuzzSupport::Check;
using namespace Vell;

// Folders to prepare that one body may name, far more than the agent is ever asked for.
constexpr size_t kMaxPaths = 64;

struct Fixture {
  Fixture() {
    Agent::RegisterTypes(registry);
    root = FuzzSupport::ScratchPath("games");
    std::filesystem::create_directories(root + "/Vell Games");
    Check(roots.Add(root));
  }
  BindingRegistry registry;
  std::string root;
  Products::AllowedRoots roots;
};

BindingResult Parse(uint32_t format, const uint8_t* data, size_t size) {
  switch (format) {
    case 1:
      return Yaml::Parse(std::string(reinterpret_cast<const char*>(data), size));
    case 2: {
      uint32_t consumed = 0;
      return MessagePack::Parse(data, static_cast<uint32_t>(size), consumed);
    }
    default:
      return Json::Parse(std::string(reinterpret_cast<const char*>(data), size));
  }
}

BindingResult Write(uint32_t format, const BindingProperty& value, const BindingRegistry& registry) {
  switch (format) {
    case 1: {
      const std::string text = Yaml::Serialize(value, &registry, "\n", false);
      return Parse(format, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    case 2: {
      const std::vector<uint8_t> bytes = MessagePack::Serialize(value, &registry, false);
      return Parse(format, bytes.data(), bytes.size());
    }
    default: {
      const std::string text = Json::Serialize(value, &registry);
      return Parse(format, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
  }
}

// The record bound from the value, or null when it does not bind.
template <typename T>
std::unique_ptr<T> Bind(const BindingProperty& value, BindingRegistry& registry) {
  auto native = std::make_unique<T>();
  BindingResult errors;
  BindingNativeTraits<T>::Decode(errors, *native, value, "body", nullptr, &registry, 1);
  if (!errors.Succeeded()) return nullptr;
  return native;
}

// Binds the body; a record that binds is written and read back to the same value.
template <typename T>
std::unique_ptr<T> ReadBack(uint32_t format, const BindingProperty& body, BindingRegistry& registry) {
  std::unique_ptr<T> native = Bind<T>(body, registry);
  if (!native) return nullptr;
  BindingResult written;
  BindingNativeTraits<T>::Encode(written, *native, nullptr, &registry);
  Check(written.Succeeded());
  const BindingResult read = Write(format, written, registry);
  // YAML has no form for a text that is not UTF-8; such a record is not written.
  if (format == 1 && !read.Succeeded()) return native;
  Check(read.Succeeded());
  std::unique_ptr<T> back = Bind<T>(read, registry);
  Check(back != nullptr);
  BindingResult again;
  BindingNativeTraits<T>::Encode(again, *back, nullptr, &registry);
  Check(FuzzSupport::SameValue(written, again));
  return native;
}

void CheckDependencyName(const std::string& dependency) {
  auto name = SafeDependencyName(dependency);
  if (name.Failed()) return;
  const std::string& safe = *name;
  Check(!safe.empty() && safe.size() <= 200 && safe[0] != '.');
  for (char c : safe) {
    Check((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '.' ||
          c == '_' || c == '-');
  }
}

void CheckFolders(const std::vector<std::string>& paths, const Fixture& fixture) {
  for (size_t i = 0; i < paths.size() && i < kMaxPaths; ++i) {
    auto placed = fixture.roots.Check(paths[i]);
    if (placed.Failed()) continue;
    Check(Products::IsCanonicalAbsolutePath(placed->path));
    Check(Products::IsPathAtOrBelow(placed->path, fixture.root) && placed->root == fixture.root);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture;
  if (size < 1 || size > (1 << 16)) return 0;
  const uint32_t format = data[0] & 3;
  const BindingResult body = Parse(format, data + 1, size - 1);
  if (!body.Succeeded()) return 0;
  BindingRegistry& registry = fixture->registry;
  switch ((data[0] >> 2) % 12) {
    // What the agent's routes read.
    case 0:
      if (auto request = ReadBack<ThirdPartyDependencyRequest>(format, body, registry)) {
        CheckDependencyName(request->dependency);
      }
      break;
    case 1:
      if (auto request = ReadBack<PrepareDirectoryPermissionsRequest>(format, body, registry)) {
        CheckFolders(request->paths, *fixture);
      }
      break;
    case 2: ReadBack<BootstrapProcessRequest>(format, body, registry); break;
    case 3: ReadBack<ConnectionInfo>(format, body, registry); break;
    case 4: ReadBack<RegisterWatchPathRequest>(format, body, registry); break;
    // What the launcher's side reads from the agent.
    case 5: ReadBack<AgentRequestQueue>(format, body, registry); break;
    case 6: ReadBack<AgentRequest>(format, body, registry); break;
    case 7: ReadBack<ThirdPartyDependencyStatus>(format, body, registry); break;
    case 8: ReadBack<AgentResourceEvent>(format, body, registry); break;
    case 9: ReadBack<ThirdPartyDependencyStatesV2>(format, body, registry); break;
    case 10: ReadBack<ThirdPartyDependencyState>(format, body, registry); break;
    default: ReadBack<DownloadProgress>(format, body, registry); break;
  }
  return 0;
}
