// PatchErrors: the patcher's failure codes (base/FailureCodes.h, where every layer sees
// them) and the patcher's own classification of its failures.
#pragma once

#include <string>

#include "base/Failure.h"
#include "base/FailureCodes.h"

namespace Vell::PatchErrors {

// True when the failure's code is NoDiskSpace: the install flows tell the user to free
// space rather than to retry.
inline bool IsNoDiskSpace(const Failure& failure) { return failure.GetCode() == NoDiskSpace; }

// The text field of a NoDiskSpace failure that names the folder whose disk was found full,
// where the one who met it knows that folder and it need not be the one the caller wrote
// into (the install's records kept beside it, on another disk).
inline constexpr char kFullFolderField[] = "fullFolder";
// That folder; empty where the failure names none.
inline std::string FullFolderOf(const Failure& failure) {
  const auto found = failure.GetFields().find(kFullFolderField);
  return found == failure.GetFields().end() ? std::string() : found->second.text;
}

}  // namespace Vell::PatchErrors
