// FlushedFolder: what a power cut leaves of the files of one folder that the program
// writes with the system's own calls rather than through a patch file system: the patch
// database (written by SQLite), its journal and the mark beside it.
//
// It keeps, for the files directly in the folder, what the system was asked to put on
// the disk: a file's bytes as they stood when it was flushed (fsync or fdatasync of the
// file), the folder's names as they stood when the folder was flushed, and both when the
// file system was flushed (syncfs) through the folder or a file in it (a flush through
// any other folder stands for another disk's). What stood there when the object was made
// counts as on the disk. The calls are seen as this process makes them, whoever makes
// them: the test program takes the C library's flush calls for its own, which note each
// flush here before they flush (FlushedFolder.cpp; linked into the one test program that
// uses it, and passing every call on unchanged while no FlushedFolder is there).
//
// Cut: the power goes now; later flushes change nothing. CutBeforeFlush has it go before
// the n-th flush of the folder or of a file in it, so that a test can cut at each of them
// in turn. Leave then puts into the folder, name by name, either the newest state at the
// cut (every name and byte written by then reached the disk), or only what was flushed (a
// name the folder's last flush did not see is gone, and a file holds the bytes of its last
// flush, nothing where it was never flushed), or a torn file, as a disk may hold one when
// the power goes: the name as the folder's last flush saw it or as it stood at the cut,
// and of its file each page (4 KiB) that changed since the file's last flush either as it
// was then or as it stood at the cut, in any mix, and its size either of the two (the
// pages of one file reach the disk in any order, and its size may lag what its header
// says). The mix is drawn from a seed. Folders in the folder are left alone.
//
// One at a time; any thread may flush while it lives.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <utility>

namespace Vell::Testing {

class FlushedFolder {
 public:
  enum class Kind { kNewest, kOnlyWhatWasFlushed, kTorn };
  // How a flush came.
  enum class Call { kFile, kFileSystem };

  explicit FlushedFolder(std::string folder);
  ~FlushedFolder();
  FlushedFolder(const FlushedFolder&) = delete;
  FlushedFolder& operator=(const FlushedFolder&) = delete;

  // The power goes now.
  void Cut();
  // The power goes just before the n-th flush from now on of the folder or of a file in
  // it (1: the next one; 0: never); then `hook` runs (on the flushing thread, with no lock
  // of this object held: it may cut what else the test watches).
  void CutBeforeFlush(uint64_t nth, std::function<void()> hook = {});
  // The flushes of the folder and of the files in it so far.
  uint64_t Flushes();
  bool WasCut();
  // Puts what the cut leaves into the folder: each name as `kindOf` says (see above); a
  // torn one as drawn from `seed`.
  void Leave(const std::function<Kind(const std::string& name)>& kindOf, uint64_t seed = 0);

  // The flush of what `descriptor` holds open, noted before it is made (FlushedFolder.cpp);
  // the hook to run once the flush has cut the power, if it did.
  std::function<void()> Flushing(int descriptor, Call call);

 private:
  using Key = std::pair<dev_t, ino_t>;
  struct Bytes {
    std::string bytes;
    mode_t mode = 0600;
  };
  void CutLocked();
  // `flushed` and `newest` torn as drawn (see above).
  static Bytes Torn(const Bytes& flushed, const Bytes& newest, std::mt19937_64& draw);
  // The regular files directly in the folder now.
  std::map<std::string, Key> Names() const;
  static Bytes Read(int descriptor);
  // The file at `path`; a link there is followed only with `follow`.
  static Bytes ReadPath(const std::string& path, bool follow = false);

  const std::string folder_;
  Key self_{};
  std::mutex mutex_;
  bool cut_ = false;
  uint64_t flushes_ = 0;
  uint64_t cutAt_ = 0;  // flushes_ at which the power goes; 0: none
  std::function<void()> cutHook_;
  std::map<std::string, Key> names_;  // on the disk
  std::map<Key, Bytes> bytes_;        // on the disk, of each file flushed or there at first
  std::map<std::string, Key> namesAtCut_;
  std::map<Key, Bytes> bytesAtCut_;
};

}  // namespace Vell::Testing
