// The secrets with which a process of the agent link starts a child that is to call it
// back: a one-time token of the parent's server and the fingerprint of its certificate
// (agent/LocalServerIdentity.h). They travel on the child's standard input, never on its
// command line, which every user of the machine may read; the child is given only the
// port on its command line.
//
// The text, UTF-8, at most kLinkSecretsLimit bytes:
//   token=<1 to 128 characters of A-Z a-z 0-9 - _>\n
//   fingerprint=<64 hexadecimal digits>\n
//   \n
// Each line once, in any order; the empty line ends it, so the child need not wait for
// the end of its input. Anything else is refused. A child that calls nothing back (the
// launcher's test server, which only its test harness may use) is given a block of the
// token line alone.
//
// Free functions; ReadLinkSecrets reads the process's standard input and belongs to one
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/MaybeType.h"

namespace Vell {

struct LinkSecrets {
  std::string token;
  std::string fingerprint;
};

inline constexpr size_t kLinkSecretsLimit = 1024;
// How long a child waits for its secrets once it reads them: they are in the pipe
// before the child starts, so this only bounds a parent that gave none.
inline constexpr uint32_t kLinkSecretsReadMs = 5000;

std::string FormatLinkSecrets(const LinkSecrets& secrets);

// Which lines a block holds: both, or the token alone (no fingerprint line allowed).
enum class LinkSecretsLines { kTokenAndFingerprint, kTokenOnly };

// The secrets of `text`, which must be exactly one formatted block with `lines`.
MaybeType<Failure, LinkSecrets> ParseLinkSecrets(const std::string& text,
                                                 LinkSecretsLines lines = LinkSecretsLines::kTokenAndFingerprint);

// Reads one block from the standard input within `timeoutMs`. Fails with "No link
// secrets on the standard input" when the input ends or the time is up without a block,
// and with ParseLinkSecrets' failures for a block it refuses.
MaybeType<Failure, LinkSecrets> ReadLinkSecrets(uint32_t timeoutMs = kLinkSecretsReadMs,
                                                LinkSecretsLines lines = LinkSecretsLines::kTokenAndFingerprint);

}  // namespace Vell
