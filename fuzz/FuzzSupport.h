// Helpers that the fuzz targets of file readers share: a scratch folder of the process's
// own, whole-file writes into it, a check that ends the run, and the comparison of value
// trees that a round trip through a text format must keep.
//
// The folder is made on first use and removed when the process ends normally (a crash
// leaves it for the report): in /dev/shm where there is one, since the readers' writes
// sync their files and a sync to memory costs nothing, else in the temporary folder.
// One process, one thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "binding/BindingProperty.h"

namespace FuzzSupport {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

inline const std::string& ScratchFolder() {
  static const std::string* folder = [] {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", error)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "vell-fuzz-XXXXXX").string();
    Check(mkdtemp(pattern.data()) != nullptr);
    static std::string made = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    return &made;
  }();
  return *folder;
}

// The path of `name` in the scratch folder; its parent folders are made.
inline std::string ScratchPath(const std::string& name) {
  const std::filesystem::path path = std::filesystem::path(ScratchFolder()) / name;
  std::filesystem::create_directories(path.parent_path());
  return path.string();
}

// Replaces the file `name` in the scratch folder with the bytes; its path.
inline std::string WriteScratchFile(const std::string& name, const void* data, size_t size) {
  const std::string path = ScratchPath(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  Check(static_cast<bool>(out));
  return path;
}

inline std::string ReadScratchFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether two trees hold the same values, as a round trip through JSON or YAML keeps
// them: integers compare by value whatever their sign kind (a text form has no negative
// zero integer), and floats may move by an ulp in decimal conversion.
inline bool SameValue(const Vell::BindingProperty& a, const Vell::BindingProperty& b) {
  if (a.IsInteger() && b.IsInteger()) return a.GetInteger(1) == b.GetInteger(2);
  if (a.Kind() != b.Kind() || a.Size() != b.Size()) return false;
  switch (a.Kind()) {
    case Vell::BindingProperty::kFloat: {
      const double x = a.GetFloat(0), y = b.GetFloat(0);
      return x == y || std::fabs(x - y) <= std::fabs(x) * 1e-15;
    }
    case Vell::BindingProperty::kCollection:
      for (size_t i = 0; i < a.Size(); ++i) {
        if (!SameValue(a.At(i), b.At(i))) return false;
      }
      return true;
    case Vell::BindingProperty::kStructure:
      for (auto it = a.MembersBegin(); it != a.MembersEnd(); ++it) {
        if (!b.Has(it->Name()) || !SameValue(it->Value(), b.Find(it->Name()))) return false;
      }
      return true;
    default:
      return a.ToString() == b.ToString();
  }
}

}  // namespace FuzzSupport
