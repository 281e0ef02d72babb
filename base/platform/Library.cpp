/*
 * Keeps one dlopen handle and reports its failures through the last error as Win32 codes. Load
 * frees the held module before it checks the new path, so after a failed Load nothing is loaded.
 * The loader keeps its error text only until dlerror is next called, so LoadFailureCode must run
 * straight after the failed dlopen.
 */
#include "base/platform/Library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

#include "base/Utf8Decoder.h"
#include "base/platform/ErrorText.h"

namespace Vell {
namespace {

// The loader reports failures as text only; a file that is missing (the library or one
// it needs) is "module not found", anything else "bad format".
uint32_t LoadFailureCode(const char* path) {
  const char* reason = dlerror();
  if (reason != nullptr && std::strstr(reason, "No such file") != nullptr) {
    return Win32Error::ModuleNotFound;
  }
  // Only a path with a slash names one definite file; a bare name is searched for in the loader's
  // folders, where access could not follow it.
  if (std::strchr(path, '/') != nullptr && access(path, F_OK) != 0) {
    return Win32Error::ModuleNotFound;
  }
  if (reason != nullptr && std::strstr(reason, "ermission denied") != nullptr) {
    return Win32Error::AccessDenied;
  }
  return Win32Error::BadExeFormat;
}

}  // namespace

bool Library::Load(const char* path) {
  Free();
  if (path == nullptr || *path == '\0') {
    SetLastError(Win32Error::ModuleNotFound);
    return false;
  }
  if (!Text::IsValidUtf8CString(path)) {
    SetLastError(Win32Error::NoUnicodeTranslation);
    return false;
  }
  // Drops the text of an earlier failure, so that what LoadFailureCode reads belongs to this
  // dlopen.
  dlerror();
  handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    SetLastError(LoadFailureCode(path));
    return false;
  }
  return true;
}

void* Library::GetProc(const char* name) const {
  if (handle_ == nullptr || name == nullptr) {
    SetLastError(Win32Error::InvalidHandle);
    return nullptr;
  }
  dlerror();
  void* address = dlsym(handle_, name);
  if (address == nullptr) SetLastError(Win32Error::ProcedureNotFound);
  return address;
}

void Library::Free() {
  if (handle_ == nullptr) return;
  dlclose(handle_);
  handle_ = nullptr;
}

}  // namespace Vell
