/*
 * Writes and reads the small block of key=value lines that carries the link secrets.
 * ReadLinkSecrets cuts its input after the first empty line and hands it to ParseLinkSecrets,
 * which checks the whole block by itself and so does not depend on how the text was obtained.
 * Refusals name a fixed reason and never quote the refused text, so no secret reaches a message.
 */
#include "agent/LinkSecrets.h"

#include "agent/LocalServerIdentity.h"
#include "base/platform/CurrentProcess.h"

namespace Vell {

namespace {

constexpr char kTokenKey[] = "token";
constexpr char kFingerprintKey[] = "fingerprint";
constexpr char kEnd[] = "\n\n";
constexpr size_t kMaxTokenLength = 128;

bool IsToken(const std::string& text) {
  if (text.empty() || text.size() > kMaxTokenLength) return false;
  for (char c : text) {
    // Neither '=' nor a newline passes, so an accepted token cannot add a line to a block it is
    // formatted into.
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
    if (!safe) return false;
  }
  return true;
}

Failure Refused(const char* why) { return Failure("Link secrets refused: {reason}", std::string(why)); }

}  // namespace

std::string FormatLinkSecrets(const LinkSecrets& secrets) {
  // An empty fingerprint gives the token-only block. Neither value is checked here; that is left
  // to the parser.
  if (secrets.fingerprint.empty()) return std::string(kTokenKey) + "=" + secrets.token + "\n\n";
  return std::string(kTokenKey) + "=" + secrets.token + "\n" + kFingerprintKey + "=" + secrets.fingerprint + "\n\n";
}

MaybeType<Failure, LinkSecrets> ParseLinkSecrets(const std::string& text, LinkSecretsLines lines) {
  if (text.size() > kLinkSecretsLimit) return Refused("too long");
  const size_t end = text.find(kEnd);
  // The first empty line must also be the end of the text: "token=a\n\n" has it at 7 and a size of
  // 9, while a third newline would make the size 10 and be refused.
  if (end == std::string::npos || end + 2 != text.size()) return Refused("not one block ending in an empty line");
  LinkSecrets secrets;
  bool haveToken = false;
  bool haveFingerprint = false;
  size_t start = 0;
  // end is the newline that closes the last line, so the search for a line end cannot fail inside
  // the loop. For "token=a\n\n" the first round moves start to 8, past end at 7, and the empty
  // line is not parsed.
  while (start <= end) {
    const size_t lineEnd = text.find('\n', start);
    const std::string line = text.substr(start, lineEnd - start);
    start = lineEnd + 1;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return Refused("a line without '='");
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == kTokenKey && !haveToken) {
      if (!IsToken(value)) return Refused("a malformed token");
      secrets.token = value;
      haveToken = true;
    } else if (key == kFingerprintKey && !haveFingerprint && lines == LinkSecretsLines::kTokenAndFingerprint) {
      if (!IsCertificateFingerprint(value)) return Refused("a malformed fingerprint");
      secrets.fingerprint = value;
      haveFingerprint = true;
    } else {
      return Refused("an unknown or repeated line");
    }
  }
  if (!haveToken || (!haveFingerprint && lines == LinkSecretsLines::kTokenAndFingerprint)) return Refused("a line is missing");
  return secrets;
}

MaybeType<Failure, LinkSecrets> ReadLinkSecrets(uint32_t timeoutMs, LinkSecretsLines lines) {
  std::string text;
  switch (Platform::ReadStandardInput(text, kLinkSecretsLimit, timeoutMs, kEnd)) {
    // Only this result goes on, as the resize below needs the end mark to be in the text.
    case Platform::InputReadResult::kTerminated:
      break;
    case Platform::InputReadResult::kTooLong:
      return Refused("too long");
    default:
      return Failure("No link secrets on the standard input");
  }
  // What follows the block is no concern of ours.
  text.resize(text.find(kEnd) + 2);
  return ParseLinkSecrets(text, lines);
}

}  // namespace Vell
