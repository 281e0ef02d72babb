#include "base/platform/CommandLine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "base/Memory.h"
#include "base/Utf8Decoder.h"

namespace Vell {
namespace {

// The kernel's copy of the arguments: each followed by a NUL.
bool ReadProcessArguments(std::string& out) {
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[4096];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close(fd);
      return got == 0;
    }
    out.append(chunk, static_cast<size_t>(got));
  }
}

// `text` with every byte that does not belong to a valid UTF-8 sequence replaced by
// U+FFFD, so that every argument the program sees is UTF-8.
std::string ToValidUtf8(const char* begin, const char* end) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(static_cast<size_t>(end - begin));
  const char* cursor = begin;
  while (cursor < end) {
    const char* start = cursor;
    if (Utf8::DecodeCodePoint(cursor, end, nullptr) == Utf8::kDecoded) {
      text.append(start, cursor);
    } else {
      text.append(kReplacement);
      cursor = start + 1;
    }
  }
  return text;
}

// Copies the NUL-separated texts of `raw` into `arguments`; false when memory ran out
// (the record then holds what was copied so far).
bool CopyArguments(const std::string& raw, CommandLineArgs& arguments) {
  size_t count = 0;
  for (char c : raw) count += c == '\0' ? 1 : 0;
  if (!raw.empty() && raw.back() != '\0') ++count;  // a last text without its NUL
  if (count == 0) return true;
  if (count > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
  arguments.values = static_cast<char**>(Memory::Malloc(count, sizeof(char*)));
  if (arguments.values == nullptr) return false;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    std::string utf8 = ToValidUtf8(raw.data() + start, raw.data() + end);
    char* text = static_cast<char*>(Memory::Allocate(utf8.size() + 1));
    if (text == nullptr) return false;
    std::memcpy(text, utf8.c_str(), utf8.size() + 1);
    arguments.values[arguments.count++] = text;
    start = end + 1;
  }
  return true;
}

}  // namespace

void FreeCommandLineArgs(CommandLineArgs* arguments) {
  if (arguments == nullptr) return;
  for (int32_t i = 0; i < arguments->count; ++i) Memory::Free(arguments->values[i]);
  Memory::Free(arguments->values);
  arguments->values = nullptr;
  arguments->count = 0;
}

void CommandLineArgsDeleter::operator()(CommandLineArgs* arguments) const {
  FreeCommandLineArgs(arguments);
  Memory::Free(arguments);
}

CommandLineArgsPtr GetCommandLineArgs() {
  auto* record = static_cast<CommandLineArgs*>(Memory::Malloc(1, sizeof(CommandLineArgs)));
  if (record == nullptr) return nullptr;
  CommandLineArgsPtr arguments(new (record) CommandLineArgs);
  std::string raw;
  if (!ReadProcessArguments(raw) || !CopyArguments(raw, *arguments)) {
    FreeCommandLineArgs(arguments.get());
  }
  return arguments;
}

}  // namespace Vell
