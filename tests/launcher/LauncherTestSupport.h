// Small helpers the launcher's flow tests share.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/Failure.h"
#include "products/LauncherErrors.h"
#include "binding/BindingProperty.h"
#include "binding/Yaml.h"

namespace Vell::Testing {

// The failure's "launcherErrorCode" text, or "" when it has none.
inline std::string ErrorCodeOf(const Failure& failure) {
  const auto field = failure.GetFields().find(kLauncherErrorCodeField);
  return field == failure.GetFields().end() ? std::string() : field->second.text;
}

inline BindingProperty SettingsFromYaml(const std::string& yaml) {
  BindingResult parsed = Yaml::Parse(yaml);
  EXPECT_TRUE(parsed.Succeeded()) << parsed.GetError();
  return BindingProperty(std::move(parsed));
}

// The settings a configuration query needs, with the service at `configUrl`.
inline BindingProperty QuerySettings(const std::string& configUrl) {
  return SettingsFromYaml(
      "app: {app_name: Vell Client, local_settings_file: VellClientSettings.yaml}\n"
      "default_region: NA\n"
      "build: {patchline: live, patchline-visible-name: Beta}\n"
      "region_data: {NA: {servers: {client_config: {client_config_url: '" + configUrl + "'}}}}\n");
}

// The configuration service's answer naming `manifestUrl` at `level`, with `cookie`.
inline std::string ClientConfigAnswer(const std::string& manifestUrl, const std::string& level,
                                      const std::string& cookie = "c") {
  return "{\"anvelo.self_update.http_cookie\": \"" + cookie + "\", \"anvelo.self_update.manifest_url\": \"" +
         manifestUrl + "\", \"anvelo.self_update.level\": \"" + level + "\"}";
}

}  // namespace Vell::Testing
