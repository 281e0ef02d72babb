// JSON forms of value trees: writing (compact or indented), reading, and reading whole
// files (saving by path: binding/BindingTextFileByPath.h).
//
// Reading maps objects to structures, arrays to collections, non-negative integers to
// unsigned values, negative ones to signed values and every other number (fractions,
// exponents, integers beyond 64 bits) to floats. A repeated key addresses the member
// already there: scalars replace it, objects and arrays merge into a structure or
// collection of the same kind. An empty or blank text is an empty value. Errors come
// back as a failed BindingResult whose "error" reads "Error: <what> at offset <n>.", n
// being the byte offset where reading stopped; documents nested deeper than
// Binding::kMaxNestingDepth are refused the same way.
//
// Writing an empty value gives the empty text. Members are written in byte-wise name
// order; see binding/JsonWriter.h for the forms of values.
//
// Free functions without state; any thread may call them on trees it owns.
#pragma once

#include <string>

#include "base/Failure.h"
#include "base/MaybeType.h"
#include "binding/BindingResult.h"

namespace Vell {

class BindingRegistry;

namespace Json {

// A null or empty `lineBreak` gives compact output; any other text gives output indented
// by four blanks per level with `lineBreak` between lines. `registry` (may be null)
// names enumeration values.
std::string Serialize(const BindingProperty& value, const BindingRegistry* registry = nullptr,
                      const char* lineBreak = nullptr);

// Reads the text up to its terminating NUL. A null pointer reads as the empty text.
BindingResult Parse(const char* text);
// Reads the string's characters up to its first NUL byte.
BindingResult Parse(const std::string& text);

// Reads and parses the whole file; "Couldn't read file: <path>" when it cannot be read.
BindingResult LoadFile(const std::string& path);

// Writes Serialize's text over the file `name` of the open folder `folder`, replacing it
// only once the whole text is written (Binding::SaveTextFileIn). An empty value fails
// with "Failed to serialize BindingProperty." and leaves the file alone; `forFolderGroup`
// as Binding::SaveTextFileIn takes it. (By path: binding/BindingTextFileByPath.h.)
MaybeType<Failure, void> SaveFileIn(int folder, const std::string& name, const BindingProperty& value,
                                    const BindingRegistry* registry = nullptr, const char* lineBreak = nullptr,
                                    bool forFolderGroup = false);

}  // namespace Json
}  // namespace Vell
