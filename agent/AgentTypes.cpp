/*
 * Describes the agent's records to the binding registry, member by member: the name used in
 * written values, the offset in the native struct, a type key and a converter. RegisterTypes
 * drives it all, opening each type through RegisterStruct or RegisterEnum and adding members to
 * the builder that returns. Members with a binding type of their own go through Binding::AddField;
 * 16-bit and 64-bit integers, doubles and optionals go through the local helpers, which call the
 * builder directly. Enumerations and nested records are registered before the records that use
 * them.
 */
#include "agent/AgentTypes.h"

#include <cstddef>
#include <memory>

#include "binding/BindingTypedRegistration.h"

namespace Vell {

namespace {

using Binding::AddField;

// The ids of the member types that are not registered types of their own.
const BindingTypeKey& UInt16Key() {
  // A function-local static is built on the first call, even when threads race for it, and keeps
  // one address until the program ends. The helpers below pass that address to the builder.
  static const BindingTypeKey key(0x99C566C6);
  return key;
}
const BindingTypeKey& UInt64Key() {
  static const BindingTypeKey key(0xCBA859A0);
  return key;
}
const BindingTypeKey& DoubleKey() {
  static const BindingTypeKey key(0x482C3495);
  return key;
}
// This key and the two after it stand for an optional of a registered structure. AddOptionalStruct
// passes them as the member's key, while the type reference it passes is that of the structure
// itself.
const BindingTypeKey& OptionalRequestKey() {
  static const BindingTypeKey key(0xFB85A89C);
  return key;
}
const BindingTypeKey& OptionalDownloadKey() {
  static const BindingTypeKey key(0xAED5CE80);
  return key;
}
const BindingTypeKey& OptionalInstallKey() {
  static const BindingTypeKey key(0x74F47996);
  return key;
}

// A std::optional<T> member, converted by the converter of T. An empty optional becomes
// the empty value, which the structure writer leaves out (kFieldOmitWhenDefault); a
// member that a read value holds fills the optional.
template <typename T>
class OptionalConverter : public BindingConverter {
 public:
  // Takes ownership of `inner`, which must come from new and must not be shared with another
  // converter.
  explicit OptionalConverter(BindingConverter* inner) : inner_(inner) {}

  void ValueToNative(BindingResult& result, void* target, const BindingProperty& value, const char* name,
                     const BindingTypeEntry* type, BindingRegistry* registry, uint32_t context) override {
    auto& optional = *static_cast<std::optional<T>*>(target);
    // Drops what the optional held and puts a default T in its place, because the inner converter
    // needs an existing T to write into. The optional stays filled whatever the inner converter
    // then reports.
    optional.emplace();
    inner_->ValueToNative(result, &*optional, value, name, type, registry, context);
  }
  void NativeToValue(BindingResult& result, const void* native, const BindingTypeEntry* type,
                     BindingRegistry* registry) override {
    const auto& optional = *static_cast<const std::optional<T>*>(native);
    // An empty optional has no T to hand to the inner converter, so this case must be settled
    // before the dereference below.
    if (!optional.has_value()) {
      result.Reset();
      return;
    }
    inner_->NativeToValue(result, &*optional, type, registry);
  }

 private:
  std::unique_ptr<BindingConverter> inner_;
};

// The size is that of the native struct, so it follows the struct when members are added. The last
// argument is what sets this apart from RegisterEnum: false for a record, true for an enumeration.
template <typename T>
BindingTypeBuilder RegisterStruct(BindingRegistry& registry, const char* name) {
  return registry.RegisterType(sizeof(T), name, BindingTypeKeyOf<T>(), false);
}

template <typename E>
BindingTypeBuilder RegisterEnum(BindingRegistry& registry, const char* name) {
  return registry.RegisterType(sizeof(E), name, BindingTypeKeyOf<E>(), true);
}

// Adds a required member: the flags are 0 and the last argument is false, where the optional
// members pass kFieldOmitWhenDefault and true. The key, the native type and the converter's width
// must all agree with the member at `offset`.
void AddUInt16(BindingTypeBuilder& builder, const char* name, uint32_t offset) {
  builder.AddField(name, "", offset, &UInt16Key(), {Binding::kNativeUInt16}, {}, 0,
                   new BindingIntegerConverter<uint16_t>("uint16"), false);
}

void AddUInt64(BindingTypeBuilder& builder, const char* name, uint32_t offset) {
  builder.AddField(name, "", offset, &UInt64Key(), {Binding::kNativeUInt64}, {}, 0,
                   new BindingIntegerConverter<uint64_t>("uint64"), false);
}

void AddDouble(BindingTypeBuilder& builder, const char* name, uint32_t offset) {
  builder.AddField(name, "", offset, &DoubleKey(), {Binding::kNativeDouble}, {}, 0, new BindingDoubleConverter,
                   false);
}

// An optional member of plain type F (a text or a list of texts), with F's key.
template <typename F>
void AddOptional(BindingTypeBuilder& builder, const char* name, uint32_t offset) {
  // The offset is that of the std::optional, while the key and the type reference are those of F.
  // The wrapper bridges the two: it receives the address of the optional and gives the inner
  // converter the address of the F inside.
  builder.AddField(name, "", offset, &BindingTypeKeyOf<F>(), BindingNativeTraits<F>::TypeRef(*builder.Registry()), {},
                   kFieldOmitWhenDefault, new OptionalConverter<F>(BindingNativeTraits<F>::NewConverter()), true);
}

// An optional member holding a registered structure S.
template <typename S>
void AddOptionalStruct(BindingTypeBuilder& builder, const char* name, uint32_t offset, const BindingTypeKey& key) {
  // Unlike AddOptional, this takes the key from the caller, as each optional structure has a key
  // of its own. BindingStructConverter is not told S; the type reference passed here names the
  // structure.
  builder.AddField(name, "", offset, &key, BindingNativeTraits<S>::TypeRef(*builder.Registry()), {},
                   kFieldOmitWhenDefault, new OptionalConverter<S>(new BindingStructConverter), true);
}

}  // namespace

// The id is appended as it is: "abc" gives "/agent/requests/third-party-dependency/abc".
std::string ThirdPartyDependencyUri(const std::string& requestId) {
  return "/agent/requests/third-party-dependency/" + requestId;
}

namespace Agent {

// The quoted names are what the other end of the link reads and writes, so renaming a C++ member
// is harmless but changing its quoted name breaks the match. Each record has a block of its own,
// which lets `S` and `b` be reused.
void RegisterTypes(BindingRegistry& registry) {
  RegisterEnum<AgentResourceEventType>(registry, "AgentResourceEventType")
      .AddEnumValue("Create", kAgentResourceCreate, "")
      .AddEnumValue("Update", kAgentResourceUpdate, "")
      .AddEnumValue("Delete", kAgentResourceDelete, "");
  {
    using S = AgentResourceEvent;
    BindingTypeBuilder b = RegisterStruct<S>(registry, "AgentResourceEvent");
    // The compiler does not compare the template argument with the member found at the offset, so
    // the two must be kept in step by hand. A uint32_t entry for the two-byte `port`, for example,
    // would treat it as four bytes.
    AddField<std::string>(b, "uri", "", offsetof(S, uri));
    AddField<AgentResourceEventType>(b, "eventType", "", offsetof(S, eventType));
    AddField<BindingProperty>(b, "data", "", offsetof(S, data));
    // The event carries this record as its payload, so it needs the entry that the builder has
    // just filled.
    registry.RegisterEvent(kResourceEventName, b.Entry());
  }
  {
    using S = ConnectionInfo;
    BindingTypeBuilder b = RegisterStruct<S>(registry, "ConnectionInfo");
    AddField<std::string>(b, "token", "", offsetof(S, token));
    AddUInt16(b, "port", offsetof(S, port));
    AddField<uint32_t>(b, "pid", "", offsetof(S, pid));
    // Optional without a std::optional: the member is a plain string, and the flag has it left out
    // while it is empty.
    AddField<std::string>(b, "fingerprint", "", offsetof(S, fingerprint), kFieldOmitWhenDefault, true);
  }
  RegisterEnum<AgentRequestType>(registry, "AgentRequestType")
      .AddEnumValue("ThirdPartyDependency", kAgentRequestThirdPartyDependency, "");
  {
    using S = AgentRequest;
    BindingTypeBuilder b = RegisterStruct<S>(registry, "AgentRequest");
    AddField<AgentRequestType>(b, "type", "", offsetof(S, type));
    AddField<std::string>(b, "id", "", offsetof(S, id));
    // An untyped value, so this record does not depend on ThirdPartyDependencyStatus, which is
    // registered further down.
    AddField<BindingProperty>(b, "status", "", offsetof(S, status));
  }
  {
    using S = AgentRequestQueue;
    BindingTypeBuilder b = RegisterStruct<S>(registry, "AgentRequestQueue");
    AddOptionalStruct<AgentRequest>(b, "current", offsetof(S, current), OptionalRequestKey());
    AddField<std::vector<AgentRequest>>(b, "pending", "", offsetof(S, pending));
  }
  {
    BindingTypeBuilder b = RegisterStruct<BootstrapProcessRequest>(registry, "BootstrapProcessRequest");
    AddField<std::string>(b, "path", "", offsetof(BootstrapProcessRequest, path));
  }
  {
    using S = PrepareDirectoryPermissionsRequest;
    BindingTypeBuilder b = RegisterStruct<S>(registry, "PrepareDirectoryPermissionsRequest");
    AddField<std::vector<std::string>>(b, "paths", "", offsetof(S, paths));
  }
  {
    BindingTypeBuilder b = RegisterStruct<RegisterWatchPathRequest>(registry, "RegisterWatchPathRequest");
    AddField<std::string>(b, "path", "", offsetof(RegisterWatchPathRequest, path));
  }
  {
    using S = InstalledDependency;
    BindingTypeBuilder b = RegisterStruct<S>(registry, "InstalledDependency");
    AddField<std::string>(b, "id", "", offsetof(S, id));
    AddField<std::string>(b, "hash", "", offsetof(S, hash));
    AddField<std::vector<std::string>>(b, "arguments", "", offsetof(S, arguments));
  }
  {
    using S = ThirdPartyDependencyStatesV2;
    BindingTypeBuilder b = RegisterStruct<S>(registry, "ThirdPartyDependencyStatesV2");
    AddField<int32_t>(b, "version", "", offsetof(S, version));
    AddField<std::vector<InstalledDependency>>(b, "installed", "", offsetof(S, installed));
  }
  {
    using S = ThirdPartyDependencyState;
    BindingTypeBuilder b = RegisterStruct<S>(registry, "ThirdPartyDependencyState");
    // Has the same member name "installed" as the record above, but holds plain texts where that
    // one holds records with a hash and arguments. The two therefore need separate types.
    AddField<std::vector<std::string>>(b, "installed", "", offsetof(S, installed));
  }
  {
    using S = ThirdPartyDependencyRequest;
    BindingTypeBuilder b = RegisterStruct<S>(registry, "ThirdPartyDependencyRequest");
    AddField<std::string>(b, "dependency", "", offsetof(S, dependency));
    AddField<std::string>(b, "hash", "", offsetof(S, hash));
    AddField<std::string>(b, "url", "", offsetof(S, url));
    // Named "args" here, but "arguments" in InstalledDependency and in the status; the names are
    // not interchangeable.
    AddField<std::vector<std::string>>(b, "args", "", offsetof(S, args));
  }
  // The names are tied to the numbers only by these lines, so a phase added to the enumeration
  // needs a line here as well.
  RegisterEnum<ThirdPartyDependencyStatusPhase>(registry, "ThirdPartyDependencyStatusPhase")
      .AddEnumValue("Unknown", kDependencyUnknown, "")
      .AddEnumValue("NotInstalled", kDependencyNotInstalled, "")
      .AddEnumValue("Imported", kDependencyImported, "")
      .AddEnumValue("AlreadyInstalled", kDependencyAlreadyInstalled, "")
      .AddEnumValue("Waiting", kDependencyWaiting, "")
      .AddEnumValue("Download", kDependencyDownload, "")
      .AddEnumValue("Install", kDependencyInstall, "")
      .AddEnumValue("Failed", kDependencyFailed, "")
      .AddEnumValue("Cancelled", kDependencyCancelled, "")
      .AddEnumValue("Succeeded", kDependencySucceeded, "");
  {
    using S = DownloadProgress;
    BindingTypeBuilder b = RegisterStruct<S>(registry, "DownloadProgress");
    AddUInt64(b, "downloaded_bytes", offsetof(S, downloadedBytes));
    // Counts what is still to come, not the total: DownloadProgress::Of(30, 100) gives 30 and 70,
    // and Of(120, 100) gives 120 and 0.
    AddUInt64(b, "bytes_to_download", offsetof(S, bytesToDownload));
  }
  // There are no members to add, so the builder is dropped. The type is still registered because
  // the status below refers to it.
  RegisterStruct<InstallProgress>(registry, "InstallProgress");
  {
    using S = ThirdPartyDependencyStatus;
    BindingTypeBuilder b = RegisterStruct<S>(registry, "ThirdPartyDependencyStatus");
    AddField<std::string>(b, "id", "", offsetof(S, id));
    AddField<std::string>(b, "dependency", "", offsetof(S, dependency));
    AddField<ThirdPartyDependencyStatusPhase>(b, "phase", "", offsetof(S, phase));
    AddOptionalStruct<DownloadProgress>(b, "download", offsetof(S, download), OptionalDownloadKey());
    AddOptionalStruct<InstallProgress>(b, "install", offsetof(S, install), OptionalInstallKey());
    // A std::optional keeps an absent text apart from one that is present but empty, which the
    // plain string used for `fingerprint` cannot do.
    AddOptional<std::string>(b, "error", offsetof(S, error));
    AddOptional<std::string>(b, "hash", offsetof(S, hash));
    AddOptional<std::vector<std::string>>(b, "arguments", offsetof(S, arguments));
    // Registered without kFieldOmitWhenDefault, so a progress of 0 is not marked to be left out.
    AddDouble(b, "progress", offsetof(S, progress));
  }
}

}  // namespace Agent
}  // namespace Vell
