// Library: one dynamically loaded shared library and the addresses of its exports.
//
// Loading into a Library that holds a module frees that module first. Destroying a
// Library does not unload its module: code from it may still run on threads it started;
// owners call Free when they are done with it.
//
// Thread-safety: a Library belongs to one thread at a time.
#pragma once

namespace Vell {

class Library {
 public:
  Library() = default;
  ~Library() = default;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Loads the library at the UTF-8 path. False when it could not be loaded; the last
  // error then tells why (126: not found, 193: not a library this process can load,
  // 1113: the path is not UTF-8).
  bool Load(const char* path);

  // The address of the export `name`; null when nothing is loaded or the export is
  // missing (last error 127).
  void* GetProc(const char* name) const;

  // Unloads the held module, if any.
  void Free();

  bool IsLoaded() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};

}  // namespace Vell
