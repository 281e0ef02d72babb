/*
 * Translates format codes to and from their lower-case names, and describes the same codes to a
 * binding registry as an enumeration.
 */
#include "remoting/RemotingSerializedFormat.h"

#include <cstring>

#include "binding/BindingBuilders.h"

namespace Vell {

uint32_t SerializedFormatFromName(const char* name) {
  // strcmp must not be given null, so a null name is answered here, with the same result as an
  // unknown one.
  if (name == nullptr) return kFormatNone;
  if (std::strcmp(name, "json") == 0) return kFormatJson;
  if (std::strcmp(name, "yaml") == 0) return kFormatYaml;
  if (std::strcmp(name, "msgpack") == 0) return kFormatMsgPack;
  return kFormatNone;
}

const char* SerializedFormatName(uint32_t format) {
  switch (format) {
    case kFormatJson:
      return "json";
    case kFormatYaml:
      return "yaml";
    case kFormatMsgPack:
      return "msgpack";
    default:
      // kFormatNone lands here too; the result is never null, so it can be read as a C string
      // unchecked.
      return "";
  }
}

const BindingTypeEntry* RegisterSerializedFormatType(BindingRegistry& registry) {
  BindingTypeBuilder builder = registry.RegisterType(sizeof(uint32_t), "RemotingSerializedFormat",
                                                     BindingTypeKeyOf<RemotingSerializedFormat>(), true);
  // Values, description and tag are added only through a builder that has not failed; Entry() is
  // returned either way.
  if (!builder.Failed()) {
    builder.AddEnumValue("JSON", kFormatJson, "")
        .AddEnumValue("YAML", kFormatYaml, "")
        .AddEnumValue("MsgPack", kFormatMsgPack, "")
        .Description("Serialization format for remoting requests and results.")
        .Tag("$builtin");
  }
  return builder.Entry();
}

}  // namespace Vell
