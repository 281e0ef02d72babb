// PatchErrors: the patcher's failure codes (base/FailureCodes.h, where every layer sees
// them) and the patcher's own classification of its failures.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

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

// The text field of a NoDiskSpace failure that gives, in decimal, the bytes the update
// that met it was to write into the install's files, where its plan was made.
inline constexpr char kNeededBytesField[] = "neededBytes";
// Those bytes; none where the failure gives none.
inline std::optional<uint64_t> NeededBytesOf(const Failure& failure) {
  const auto found = failure.GetFields().find(kNeededBytesField);
  if (found == failure.GetFields().end()) return std::nullopt;
  const std::string& text = found->second.text;
  uint64_t bytes = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return bytes;
}

// The text field of a failure that a server's certificate caused, naming the server
// (host:port): the certificate does not verify against the certificate authorities this
// program trusts. The server is there and the connection made, so the install flows tell
// it from a missing connection and from a server that is down.
inline constexpr char kUntrustedServerField[] = "untrustedServer";
inline bool IsUntrustedServer(const Failure& failure) {
  return failure.GetFields().contains(kUntrustedServerField);
}

// The text field of a failure whose cause is told in a line of its own, short and cause
// first, which stands for the whole failure wherever the failure is told to the user: a
// download's "Cannot download <what> from <server>: <why>". The message, with the context
// each layer added and the request's figures, goes to the log.
inline constexpr char kCauseLineField[] = "causeLine";
// That line where the failure has one; its message otherwise.
inline std::string CauseLineOf(const Failure& failure) {
  const auto found = failure.GetFields().find(kCauseLineField);
  return found == failure.GetFields().end() || found->second.text.empty() ? std::string(failure.GetMessage())
                                                                           : found->second.text;
}

}  // namespace Vell::PatchErrors
