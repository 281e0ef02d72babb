/*
 * Enriches a failure with what the system can tell about the file behind it. The lock path looks
 * for a process holding the file and puts a sentence about it before the message; the access path
 * collects the user and ownership as fields and leaves the message alone. The code is not touched
 * by either.
 */
#include "base/FileDiagnostics.h"

#include <cstdint>
#include <string>

#include "base/Paths.h"
#include "base/StructuredFields.h"
#include "base/platform/FileHolders.h"
#include "base/platform/FolderPermissions.h"

namespace Vell {

namespace {

// The mode as `ls -l` shows it: the kind of file, then read, write and execute for the
// owner, the group and everyone else (with set-id and sticky bits).
std::string ModeText(uint32_t mode) {
  char kind = '?';
  // The mask keeps only the file-type bits; a type not listed stays '?'.
  switch (mode & 0170000) {
    case 0100000: kind = '-'; break;
    case 0040000: kind = 'd'; break;
    case 0120000: kind = 'l'; break;
    case 0020000: kind = 'c'; break;
    case 0060000: kind = 'b'; break;
    case 0010000: kind = 'p'; break;
    case 0140000: kind = 's'; break;
  }
  std::string text(1, kind);
  const char* const kLetters = "rwxrwxrwx";
  for (int bit = 0; bit < 9; ++bit) {
    // The tested bit moves from owner read (0400) down to execute for others (0001), in step with
    // the letters.
    text.push_back((mode & (0400u >> bit)) ? kLetters[bit] : '-');
  }
  auto special = [&](size_t at, uint32_t flag, char set, char setWithoutExecute) {
    // Replaces an execute position already written, so it has to run after the loop; a capital
    // tells that the execute bit is off. Mode 0104755 gives "-rwsr-xr-x", and 0101644 gives
    // "-rw-r--r-T".
    if (mode & flag) text[at] = text[at] == 'x' ? set : setWithoutExecute;
  };
  special(3, 04000, 's', 'S');
  special(6, 02000, 's', 'S');
  special(9, 01000, 't', 'T');
  return text;
}

}  // namespace

void DescribeFileLock(Failure& failure, const std::string& path) {
  if (path.empty()) return;
  Platform::FileHolder holder;
  if (!Platform::FindFileHolder(path, holder)) return;
  failure.AddContext(
      "File is locked by process {process} with PID {pid} which started {started:.3f} secs ago",
      Paths::GetFileName(holder.programPath), holder.processId, holder.runningSeconds);
}

void DescribeFileAccess(Failure& failure, const std::string& path) {
  if (path.empty()) return;
  using StructuredLogging::Field;
  // Collected apart and moved over at the end, where they replace fields of the same name that the
  // failure already has.
  StructuredLogging::FieldMap fields;
  fields.insert_or_assign("path", Field::Text(path));
  fields.insert_or_assign("userSid", Field::Text(std::to_string(Platform::GetEffectiveUserId())));
  const bool elevated = Permissions::IsElevated();
  fields.insert_or_assign("userElevation", Field::Text(elevated ? "full" : "default"));
  fields.insert_or_assign("userAdmin", Field::Bool(elevated));
  Platform::FileOwnership ownership;
  if (Platform::GetFileOwnership(path, ownership)) {
    fields.insert_or_assign("sddl", Field::Text("O:" + std::to_string(ownership.owner) + "G:" +
                                                std::to_string(ownership.group) +
                                                "M:" + ModeText(ownership.mode)));
  }
  failure.AddFieldsMoved(fields);
}

}  // namespace Vell
