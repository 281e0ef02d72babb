// SettingsFile: a small text file of "key = value" lines with case-insensitive keys.
//
// Each line is trimmed of blanks, tabs and line-end characters; empty lines and lines
// whose first character is ':', ';', '/' or '#' are skipped; every other line is split at
// its first '=' into a trimmed key and a trimmed value (which may hold further '=' and
// comment characters; there is no quoting). Keys compare ignoring ASCII case: a key keeps
// the spelling it was first set with, and a later line with the same key replaces the
// value. Saved files hold one "key = value" line per entry, ending in CR LF, in the keys'
// case-insensitive order ('_' sorts before the letters).
//
// The format has no escapes, so Set refuses what a saved file would give back otherwise:
// CR, LF and NUL anywhere, blanks at either end of a key or value, '=' in a key and a key
// that begins with a comment character. Whatever Set accepted loads back exactly.
//
// Saving replaces the file as a whole: a failed save leaves the previous file intact.
// Several processes may save one file: a save holds a lock file beside it ("<name>.lock"),
// reads the file as it is now and writes it back with the keys set through this object
// laid over it, so changes others made to other keys in the meantime are kept.
// Problems are written to the log (channel DBG, level ERROR) and answered with false.
// A SettingsFile is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace Vell {

class FileLock;

// Orders texts as the C runtime's case-insensitive compare does: ASCII capitals folded
// to lower case, then bytes compared as unsigned values.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

class SettingsFile {
 public:
  using Entries = std::map<std::string, std::string, CaseInsensitiveLess>;

  explicit SettingsFile(std::string path) : path_(std::move(path)) {}

  // Adds the file's entries to the map (which is not cleared first). False when the file
  // does not exist or cannot be read; lines without '=' are reported and skipped.
  bool Load();
  // Load, and the save that writes the file's current entries with the keys set through
  // this object since it last saved laid over them, replacing the file (the map then holds
  // what was written), for the file `name` of the open folder `folder` (a descriptor the
  // caller keeps), by that one name, a link there never followed: the lock file, the file
  // read and the new file written beside it and renamed over it all lie in that very
  // folder, whatever its path names by now. The path the object was made with names the
  // file in messages. A save fails, leaving the file as it was, for a name that is not one
  // UTF-8 name (123), a file that is there but cannot be read, contents larger than Load
  // takes (223) and when the file cannot be written; the code is reported and left as the
  // thread's last error. (Saving by path: base/SettingsFileByPath.h.)
  bool LoadIn(int folder, const std::string& name);
  bool SaveIn(int folder, const std::string& name);
  // Inserts or replaces the entry (the key's first spelling stays). False, storing
  // nothing, for a key or value that the file could not give back unchanged.
  bool Set(const std::string& key, const std::string& value);
  // The value of `key` (ignoring case), or null.
  const std::string* Find(const std::string& key) const;

  const std::string& GetPath() const { return path_; }
  const Entries& GetEntries() const { return entries_; }

 private:
  using KeySet = std::set<std::string, CaseInsensitiveLess>;

  // Takes in the text read (an error of the read instead: false).
  bool Loaded(uint32_t error, const std::string& text);
  // Save through the three steps on the disk: taking the writers' lock, reading the file
  // as it is now (2 when there is none) and replacing it.
  bool SaveThrough(const std::function<std::unique_ptr<FileLock>()>& lock,
                   const std::function<uint32_t(std::string&)>& read,
                   const std::function<uint32_t(const std::string&)>& write);

  std::string path_;
  Entries entries_;
  // Keys set through this object since it last saved: what a save lays over the file.
  KeySet changed_;
};

}  // namespace Vell
