// Arbitrary bytes as the configuration service's answer, and as the installation's
// metadata files that the self-update check reads beside it (".ok", the installed
// release's manifest URL and further lines). Beyond not crashing: an answer refused is
// refused in one line without control characters; an answer that reads has its three
// texts, and a manifest URL's release is the text of its last component; a seal that
// reads is written and read back unchanged, its release the start of its URL's last
// component; and a level is written as the number it reads as.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "launcher/ClientConfig.h"
#include "launcher/InstallMetadata.h"

namespace {

using FuzzSupport::Check;

void ReadAnswer(const std::string& body) {
  Vell::SelfUpdateConfig config;
  const auto read = Vell::ReadClientConfigAnswer(body, "http://127.0.0.1/api/v1/config/public", config);
  if (read.Failed()) {
    // A refusal is one line, whatever the answer held.
    for (const char c : std::string(read.GetFailure().GetMessage())) {
      Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    }
    return;
  }
  Check(!config.httpCookie.empty() && !config.manifestUrl.empty() && !config.level.empty());
  auto release = Vell::ValidateUrl(config);
  if (release.Succeeded()) {
    const std::string& url = config.manifestUrl;
    Check(url.find(*release, url.rfind('/') + 1) == url.rfind('/') + 1);
  }
  Vell::ParseLevel(config.level);
}

void ReadSeal(const std::string& bytes) {
  const Vell::InstallMetadataPaths paths =
      Vell::GetInstallMetadataPaths(FuzzSupport::ScratchPath("data"), "/games/Vell Games/Vell Client");
  const Vell::InstallMetadataFile seal(FuzzSupport::WriteScratchFile("data/Vell Client/Vell Client.ok", bytes.data(),
                                                                     bytes.size()));
  Check(seal.Path() == paths.base + ".ok");
  auto read = Vell::ReadInstallMetadataUrl(seal);
  if (read.Failed()) return;
  auto release = Vell::GetReleaseFromMetadataUrl(read->url);
  if (release.Succeeded()) {
    Check(release->size() <= 16 && read->url.compare(read->url.rfind('/') + 1, release->size(), *release) == 0);
  }
  Check(Vell::WriteInstallMetadataUrl(seal, read->url, read->lines).Succeeded());
  auto again = Vell::ReadInstallMetadataUrl(seal);
  Check(again.Succeeded() && again->url == read->url && again->lines == read->lines);

  const Vell::InstallMetadataFile level(paths.base + ".level");
  const int32_t number = Vell::ParseLevel(bytes);
  Check(Vell::WriteInstallMetadataLevel(level, number).Succeeded());
  auto written = Vell::ReadInstallMetadataUrl(level);
  Check(written.Succeeded() && Vell::ParseLevel(written->url) == number);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  ReadAnswer(bytes);
  ReadSeal(bytes);
  return 0;
}
