// The process's command line as UTF-8 texts, program path first.
//
// The record, its array and every text come from the allocation layer (base/Memory.h)
// and go back to it through FreeCommandLineArgs, which the record's owner also uses for
// argument lists it builds itself the same way. The std::unique_ptr that
// GetCommandLineArgs returns frees everything, the record included.
//
// Thread-safety: may be called from any thread; a record belongs to its owner.
#pragma once

#include <cstdint>
#include <memory>

namespace Vell {

struct CommandLineArgs {
  int32_t count = 0;
  char** values = nullptr;  // `count` NUL-terminated UTF-8 texts
};

// Frees every text and the array (the array alone when count < 1) and leaves the record
// empty. The record itself stays.
void FreeCommandLineArgs(CommandLineArgs* arguments);

struct CommandLineArgsDeleter {
  void operator()(CommandLineArgs* arguments) const;
};
using CommandLineArgsPtr = std::unique_ptr<CommandLineArgs, CommandLineArgsDeleter>;

// The arguments the process was started with. Bytes that are not UTF-8 come out as
// U+FFFD. When the command line cannot be read or copied the record holds no
// arguments; null only when not even the record can be allocated.
CommandLineArgsPtr GetCommandLineArgs();

}  // namespace Vell
