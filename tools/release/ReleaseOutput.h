// ReleaseOutput: the output folder of one release run (FolderRelease.h), from the run's
// first write to its end.
//
// Look examines the output path before anything is written; Hold makes what is missing
// of it and takes its lock: one run at a time writes in an output folder. Every file the
// run writes there it makes itself, exclusively, beside its name ("<name>.partial"), and
// Publish puts it on the disk and then at its name, only while the name beside still
// leads to the very file this run made, replacing nothing; SyncNames puts the names on
// the disk: what the run reports done survives a power cut. A run that ends without Keep
// (Abandon, or the destructor) removes what it made, never anything else, and lets go of
// the folder.
//
// One thread uses a ReleaseOutput; the descriptors are its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/CancellationToken.h"
#include "base/Failure.h"
#include "base/MaybeType.h"
#include "base/platform/FileLock.h"
#include "base/platform/Folder.h"

namespace Vell::Releases {

// The calls by which what a run writes reaches the disk and its name; a test puts a
// layer of its own in between (HoldOptions::disk) to see the order they come in. Each
// returns 0 or the Win32 error.
class OutputDisk {
 public:
  virtual ~OutputDisk() = default;
  // Platform::StartWriteback.
  virtual void StartWriteback(int file, uint64_t offset, uint64_t size);
  // Platform::SyncFile, Platform::SyncFolder, Platform::SyncFileSystemOf.
  virtual uint32_t SyncFile(int file);
  virtual uint32_t SyncFolder(int folder);
  virtual uint32_t SyncFileSystem(int folder);
  // Renames `from` to `to` in the open folder only while nothing stands at `to` (183
  // then), whatever it is.
  virtual uint32_t RenameNew(int folder, const std::string& from, const std::string& to);
  // Closes a file the run wrote, once it is written (or synced).
  virtual void Close(Platform::OwnedFile file);

  // The system's.
  static OutputDisk& System();
};

struct HoldOptions {
  // How long a run waits for another run that holds the output folder.
  std::chrono::seconds lockWait{600};
  // Receives the lines that show a wait (without the program's name), on the caller's
  // thread; none when empty.
  std::function<void(const std::string& line)> notice;
  // Ends a wait, and the run, when cancelled (null: never).
  const CancellationToken* cancel = nullptr;
  // Null: the system's.
  OutputDisk* disk = nullptr;
};

class ReleaseOutput {
 public:
  static constexpr char kLockName[] = "vell_make_release.lock";
  static constexpr char kInterrupted[] = "Interrupted";

  enum class Place { kBundles, kManifests };

  // What Look found at the output path.
  struct Plan {
    std::string path;
    bool exists = false;  // the output folder is there
    // The output folder's identity, or, when it is missing, that of the deepest folder
    // of its path that is there (where it would be made).
    Platform::FileIdentity anchor;
  };
  // Every part of the output path that is there, and bundles/ and manifests/ below it,
  // must be a folder ("<part> is a file, not a folder" otherwise).
  static MaybeType<Failure, Plan> Look(const std::string& output);

  // Holds the output folder of `plan`: makes what is missing of it, remembering each
  // folder it made, and takes the lock file kLockName in it (base/platform/FileLock.h). A
  // run that finds the lock held says so (`notice`), naming the process that holds it
  // where it can be found, says again every 30 s that it still waits, and takes the folder
  // once it is free, saying so; it gives up after `lockWait` naming the holder, and at
  // once when `cancel` is cancelled. An output folder that the run it waited for made and
  // removed as it failed is made anew. A lock file is no release's file: the lock removes
  // it when it is let go.
  static MaybeType<Failure, std::unique_ptr<ReleaseOutput>> Hold(const Plan& plan, const HoldOptions& options);

  ~ReleaseOutput();
  ReleaseOutput(const ReleaseOutput&) = delete;
  ReleaseOutput& operator=(const ReleaseOutput&) = delete;

  // Opens bundles/ and manifests/, making those that are missing.
  MaybeType<Failure, void> OpenPlaces();
  // Whether `name` is one a run gives a file it makes in `place` (Create).
  static bool IsPartialName(Place place, const std::string& name);
  // Removes the files at partial names in bundles/ and manifests/ that a run killed before
  // it could name them left; no run of the tool can be writing them once the folder is
  // held. Each goes only when it is one of this account's, a regular file with one link,
  // removed by identity; anything else at such a name stays. The paths removed, as the
  // user knows them.
  std::vector<std::string> RemoveLeftovers();
  // The folder as the file layer reaches it (through this run's open folder), and as the
  // user knows it.
  std::string Reach(Place place) const;
  std::string Shown(Place place) const;

  // A file this run writes, made beside its name.
  struct File {
    Platform::OwnedFile descriptor;  // open for writing until Close, Publish or Drop
    Place place = Place::kBundles;
    std::string name;     // where Publish puts it
    std::string partial;  // where it is made
    Platform::FileIdentity identity;
    uint64_t closing = 0;  // its place among the files closed (Close), from 1
  };
  // Makes the file beside `name` in `place`, exclusively: "<name>.partial" (".partial.1"
  // to ".partial.9" where that is taken); fails naming the partial name.
  MaybeType<Failure, File> Create(Place place, const std::string& name);
  // Starts writing the bytes [offset, offset + size) of the file to the disk.
  void StartWriteback(const File& file, uint64_t offset, uint64_t size);
  // Ends the writing of the file, closing it; Publish puts its bytes on the disk.
  void Close(File& file);
  // Syncs the file, closes it and puts it at its name, only while the name beside still
  // leads to the very file this run made (its device and inode), by a rename that replaces
  // nothing. A file closed (Close) is synced with all the others closed by then, in one
  // flush of their file system, which fails where it could not write back any of them. A
  // name that is taken fails with "<path> is already there; it is left as it was", and
  // the file stays beside it for Abandon.
  MaybeType<Failure, void> Publish(File& file);
  // Syncs the file `name` of `place` as it stands there.
  MaybeType<Failure, void> SyncFileIn(Place place, const std::string& name);
  // Puts on the disk the names given in `place`, and those of the folders this run made
  // (on the way to the output folder, the output folder, bundles/ and manifests/).
  MaybeType<Failure, void> SyncNames(Place place);
  // Closes the file and removes it (by identity).
  void Drop(File& file);

  // The run succeeded: what it made stays.
  void Keep();
  // Removes, newest first, each file and folder the run made that still stands where it
  // put it (the same file, by identity; a folder only when empty), never anything else,
  // and lets go of the folder: the lock goes once the files and the folders made under it
  // are gone, before the output folder itself (which held the lock file) is removed. The
  // text that says what went and what stayed ("removed …; left …"), empty when the run
  // made nothing. Later calls do nothing.
  std::string Abandon();

  const std::string& Path() const { return path_; }

 private:
  struct Made {
    int parent = Platform::kNoFile;  // borrowed: a folder this object holds
    std::string name;
    std::string shown;
    Platform::FileIdentity identity;
    bool folder = false;
    Place place = Place::kBundles;  // of a file
  };

  ReleaseOutput(std::string path, OutputDisk& disk) : path_(std::move(path)), disk_(disk) {}
  // Opens (or makes) the output folder, remembering what it made; then the lock.
  MaybeType<Failure, void> OpenOutput();
  MaybeType<Failure, void> Lock(const HoldOptions& options);

  const std::string path_;
  OutputDisk& disk_;
  std::vector<Platform::OwnedFolder> parents_;  // folders the output's made parts were made in
  Platform::OwnedFolder output_;
  std::unique_ptr<FileLock> lock_;
  Platform::OwnedFolder places_[2];
  Platform::OwnedFolder flushers_[2];  // places_ opened to read, for their flush
  uint64_t closings_ = 0;               // files closed (Close)
  uint64_t flushedThrough_ = 0;         // the files closed before the last flush
  std::vector<Made> made_;  // in the order they were made
  size_t madeBeforeLock_ = 0;
  bool ended_ = false;
};

}  // namespace Vell::Releases
