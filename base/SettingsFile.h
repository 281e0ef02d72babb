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
// Saving replaces the file as a whole: a failed save leaves the previous file intact.
// Problems are written to the log (channel DBG, level ERROR) and answered with false.
// A SettingsFile is used by one thread at a time.
#pragma once

#include <map>
#include <string>

namespace Vell {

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
  // Writes every entry to the file, replacing it. False for an empty path and when the
  // file cannot be written.
  bool Save();
  void Set(const std::string& key, const std::string& value);
  // The value of `key` (ignoring case), or null.
  const std::string* Find(const std::string& key) const;

  const std::string& GetPath() const { return path_; }
  const Entries& GetEntries() const { return entries_; }

 private:
  std::string path_;
  Entries entries_;
};

}  // namespace Vell
