// The committed reference images of the screen tests (tests/ui/reference/*.png).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ui/NativeBitmap.h"
#include "ui/platform/HeadlessWindow.h"

namespace Vell::Testing {

// Compares an image with the committed reference of that name: at most 0.5 % of the
// pixels may have a channel more than 3 levels off. With VELL_UPDATE_UI_REFERENCES set
// the reference is written instead (tools/assets/update_ui_references.sh).
inline ::testing::AssertionResult MatchesReference(const WindowSystem::HeadlessWindow& window, const std::string& name) {
  const std::string path = std::string(VELL_UI_REFERENCE_DIR) + "/" + name + ".png";
  if (std::getenv("VELL_UPDATE_UI_REFERENCES") != nullptr) {
    const std::vector<uint8_t> png = window.ImageAsPng();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                static_cast<std::streamsize>(png.size()));
    return ::testing::AssertionSuccess();
  }
  std::ifstream file(path, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  auto reference = NativeBitmap::CreateFromPng(bytes.data(), bytes.size());
  if (reference.Failed()) return ::testing::AssertionFailure() << path << ": " << reference.GetFailure().GetMessage();
  if ((*reference)->Width() != window.ImageWidth() || (*reference)->Height() != window.ImageHeight()) {
    return ::testing::AssertionFailure() << name << ": size differs";
  }
  size_t off = 0;
  const size_t count = window.Image().size();
  for (size_t i = 0; i < count; ++i) {
    const uint32_t a = window.Image()[i], b = (*reference)->Pixels()[i];
    for (int shift = 0; shift < 32; shift += 8) {
      const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
      if (d > 3 || d < -3) {
        ++off;
        break;
      }
    }
  }
  if (off * 200 > count) return ::testing::AssertionFailure() << name << ": " << off << " of " << count << " pixels differ";
  return ::testing::AssertionSuccess();
}

}  // namespace Vell::Testing
