// Temporary folders for tests and test peers: a new, uniquely named folder below the
// system's temporary folder. Unique names keep tests apart that run at the same time,
// in this process or in others on the machine.
#pragma once

#include <string>

namespace Vell::Testing {

// Creates "<temp>/<prefix>-<random hex>", private to its owner, and returns its path.
// The caller owns the folder and deletes it.
std::string MakeTemporaryFolder(const std::string& prefix);

// A private temporary folder that is deleted, with everything in it, when the object
// goes away. One owner; not thread-safe.
class ScopedTemporaryFolder {
 public:
  explicit ScopedTemporaryFolder(const std::string& prefix)
      : path_(MakeTemporaryFolder(prefix)) {}
  ~ScopedTemporaryFolder();
  ScopedTemporaryFolder(const ScopedTemporaryFolder&) = delete;
  ScopedTemporaryFolder& operator=(const ScopedTemporaryFolder&) = delete;

  const std::string& Path() const { return path_; }
  // The path of `name` inside the folder.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace Vell::Testing
