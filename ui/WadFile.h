// WadFile and WadFileSet: signed archives of individually compressed files, found by a
// 64-bit key of their path (the layout is in ui/WadFormat.h).
//
// A WadFileSet mounts archives from streams and reads whole files out of them. Mounting
// checks the header and verifies the entry table's RSA signature against the public key
// the set was made with; every file read is checked against its digest before it is
// unpacked, and a mismatch is reported through the archive's corruption callback. The
// reader never trusts a count, offset or size it has not bounded: the table must fit in
// the archive before it is allocated, an entry's bytes must lie inside the archive and
// stay below Wad::kMaxEntrySize before anything is allocated for it, and a zstd frame
// must declare exactly the entry's size.
//
// Ownership: a mounted archive owns its stream; the streams that Open returns own their
// bytes and outlive the archive they came from.
//
// Thread-safety: a set may be used from any thread. Mounting, unmounting and looking up
// hold the set's lock; a file is read and unpacked outside it, so reads run at the same
// time, and an archive unmounted meanwhile stays alive until the reads of it end.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/MemoryFile.h"
#include "base/Mutex.h"
#include "base/PlatformString.h"
#include "ui/WadFormat.h"

namespace Vell {

using AString = PlatformString;

class WadFile {
 public:
  // Called with the archive's mount name and the entry's key when an entry's bytes do
  // not match their digest.
  using CorruptionCallback = std::function<void(const AString& name, uint64_t key)>;

  static uint64_t PathKey(const AString& path) { return Wad::PathKey(path.Data(), path.Length()); }

  explicit WadFile(CorruptionCallback onCorruption);
  ~WadFile();
  WadFile(const WadFile&) = delete;
  WadFile& operator=(const WadFile&) = delete;

  // Reads the header and the table from the stream at its start and verifies the
  // table's signature with `publicKey`. False on any fault; the stream is not kept.
  bool ReadTable(FileSystem::Stream& stream, EVP_PKEY* publicKey);
  // Takes the stream and the name once the table has been read.
  void Attach(std::unique_ptr<FileSystem::Stream> stream, const AString& name);

  const AString& GetName() const { return name_; }
  // The entry for `key`, or null.
  const Wad::Entry* Find(uint64_t key) const;
  // The whole file of `entry`, checked and unpacked; null when it cannot be read.
  std::unique_ptr<FileSystem::MemoryFile> ReadEntry(const Wad::Entry& entry);

 private:
  // Reads `count` bytes at `offset` into `destination` under the archive's lock.
  bool ReadAt(uint64_t offset, void* destination, uint32_t count);
  bool DigestMatches(const Wad::Entry& entry, const void* bytes, size_t count);

  Mutex lock_;
  // Set once by Attach, before the archive is shared; read from only under the lock.
  std::unique_ptr<FileSystem::Stream> stream_ PT_GUARDED_BY(lock_);
  uint64_t streamSize_ = 0;
  // The archive's bytes when the stream holds them in memory: entries are then checked
  // and unpacked where they lie, without a copy.
  const uint8_t* memory_ = nullptr;
  std::vector<Wad::Entry> entries_;
  AString name_;
  CorruptionCallback onCorruption_;
};

class WadFileSet {
 public:
  // `publicKeyDer`: the DER SubjectPublicKeyInfo of the RSA key that signs the archives
  // this set accepts. A key that cannot be read makes every Mount fail.
  WadFileSet(const uint8_t* publicKeyDer, size_t size);
  ~WadFileSet();
  WadFileSet(const WadFileSet&) = delete;
  WadFileSet& operator=(const WadFileSet&) = delete;

  // Mounts the archive in `stream` (positioned at its start) under `name`. On success
  // the set takes the stream out of `stream`; on failure `stream` is left as it was.
  bool Mount(const AString& name, std::unique_ptr<FileSystem::Stream>& stream,
             WadFile::CorruptionCallback onCorruption);
  bool Exists(const AString& path);
  // The whole file, from the first archive in mount order that yields it; null when none does.
  std::unique_ptr<FileSystem::MemoryFile> Open(const AString& path);
  // Removes the first archive mounted under exactly `name`.
  bool Unmount(const AString& name);
  void UnmountAll();

 private:
  Mutex lock_;
  EVP_PKEY* publicKey_ = nullptr;
  std::vector<std::shared_ptr<WadFile>> archives_ GUARDED_BY(lock_);
};

}  // namespace Vell
