/*
 * Reads, filters, redacts and builds argument lists by scanning them from front to back.
 * SplitAtPassThrough comes first: the option readers do not stop at "--" themselves, so they must
 * be given its primary list. FolderArguments writes the same name=value form that OptionValue
 * reads.
 */
#include "base/CommandLineOptions.h"

#include <cstring>

#include "base/Memory.h"

namespace Vell {

namespace {

bool StartsWith(const std::string& text, const char* prefix, size_t prefixLength) {
  return text.size() >= prefixLength && text.compare(0, prefixLength, prefix, prefixLength) == 0;
}

}  // namespace

SplitArguments SplitAtPassThrough(const Arguments& arguments) {
  SplitArguments split;
  size_t index = 0;
  // For {"--agent", "--", "x", "--"}, primary is {"--agent"} and passThrough is {"x", "--"}: a
  // second "--" is ordinary data.
  for (; index < arguments.size() && arguments[index] != "--"; ++index) {
    split.primary.push_back(arguments[index]);
  }
  if (index < arguments.size()) {
    split.passThrough.assign(arguments.begin() + static_cast<std::ptrdiff_t>(index) + 1, arguments.end());
  }
  return split;
}

std::optional<std::string> OptionValue(const char* name, const Arguments& arguments,
                                       const std::optional<std::string>& defaultValue) {
  std::string prefix(name);
  // With "=" in the prefix, "--agent" cannot match "--agent-port=1". "--locale=" yields an empty
  // string, not the default.
  prefix.push_back('=');
  for (const std::string& argument : arguments) {
    if (StartsWith(argument, prefix.data(), prefix.size())) return argument.substr(prefix.size());
  }
  return defaultValue;
}

bool HasOption(const char* name, const Arguments& arguments) {
  for (const std::string& argument : arguments) {
    if (argument == name) return true;
  }
  return false;
}

bool IsAgentMode(const Arguments& arguments) { return HasOption(Option::kAgent, arguments); }

std::string RedactArgumentValues(const std::string& argument) {
  for (const char* prefix : kSensitiveOptionPrefixes) {
    // The prefix is compared without "=", so a bare or longer name that starts with it is replaced
    // too.
    if (StartsWith(argument, prefix, std::strlen(prefix))) {
      return std::string(prefix) + "=<redacted>";
    }
  }
  return argument;
}

Arguments RedactCommandLine(const Arguments& arguments) {
  Arguments redacted;
  redacted.reserve(arguments.size());
  for (const std::string& argument : arguments) redacted.push_back(RedactArgumentValues(argument));
  return redacted;
}

void RemoveArgumentsContaining(Arguments& arguments, const std::string& text) {
  // An empty text is found in every argument and so empties the list.
  std::erase_if(arguments, [&](const std::string& argument) {
    return argument.find(text) != std::string::npos;
  });
}

bool ArgumentsToArgv(CommandLineArgs* list, const Arguments& arguments) {
  for (const std::string& argument : arguments) {
    char* copy = static_cast<char*>(Memory::Allocate(argument.size() + 1));
    if (copy == nullptr) return false;
    std::memcpy(copy, argument.c_str(), argument.size() + 1);
    // The count rises only once the copy is complete, so after a failed allocation it covers just
    // the filled slots.
    list->values[list->count++] = copy;
  }
  return true;
}

Arguments FolderArguments(const Paths::Folders& folders) {
  return {std::string(Option::kAppRoot) + "=" + folders.applicationRoot,
          std::string(Option::kDataRoot) + "=" + folders.dataRoot,
          std::string(Option::kUpdateRoot) + "=" + folders.updateRoot,
          std::string(Option::kLogRoot) + "=" + folders.logRoot,
          std::string(Option::kUserDataRoot) + "=" + folders.userDataRoot};
}

}  // namespace Vell
