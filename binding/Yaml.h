// YAML forms of value trees: the configuration language of the system (embedded and
// user settings, themes) and an optional form of remoting bodies.
//
// Reading (over libyaml's events) builds one document: mappings become structures with
// text keys, sequences collections. Unquoted scalars are typed by the YAML 1.1 rules:
// the null words give empty values, whatever strtod reads whole is a number (a whole
// number is an unsigned or signed integer, anything else a double; +/-infinity stays
// text), the bool words give bools, the rest stays text; quoted scalars are always text.
// The tags !!str, !!int, !!float and !!bool choose the kind; other scalar tags are
// refused. Anchors and aliases copy subtrees; aliases may not refer to an open node and
// may create at most kMaxAliasNodes nodes in all. Failures come back as a failed
// BindingResult whose "error" names line and column; nesting deeper than
// Binding::kMaxNestingDepth is refused.
//
// Writing emits block-style YAML indented by four blanks: keys plain where possible,
// every string value double-quoted, numbers and bools plain, floats with six decimals.
// (Saving by path: binding/BindingTextFileByPath.h.)
//
// Free functions without state; any thread may call them on trees it owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/Failure.h"
#include "base/MaybeType.h"
#include "binding/BindingResult.h"

namespace Vell {

class BindingRegistry;

namespace Yaml {

// Nodes that aliases may create in one document, all aliases together.
inline constexpr uint64_t kMaxAliasNodes = 1000000;

// Reads all bytes of `text` as one UTF-8 YAML document.
BindingResult Parse(const std::string& text);

// Stores the scalar `text` of `length` bytes, typed by `tag` (null when untagged) and
// `quoted` (single- or double-quoted style), into `target`; unsupported tags and bad
// numbers make `result` fail.
void ResolveScalar(BindingResult& result, BindingProperty& target, const char* tag, const char* text,
                   size_t length, bool quoted);

// True, with `target` set, when `text` is one of the YAML 1.1 true or false words.
bool ParseBoolWord(BindingProperty& target, const char* text);

// Reads and parses the whole file; "Couldn't open file: <path>" when it cannot be read.
BindingResult LoadFile(const std::string& path);

// `lineBreak`: "\r\n" gives CRLF line ends, "\r" followed by anything else CR, anything
// else LF. `explicitStart` begins the document with "---". An empty value gives the
// empty text, and so does a tree that libyaml refuses to emit (text that is not UTF-8).
std::string Serialize(const BindingProperty& value, const BindingRegistry* registry,
                      const char* lineBreak, bool explicitStart);

// Writes Serialize's text over the file `name` of the open folder `folder`, replacing it
// only once the whole text is written (Binding::SaveTextFileIn); "Failed to serialize
// BindingProperty." when there is no text, and the file is left alone; `forFolderGroup` as
// Binding::SaveTextFileIn takes it. (By path: binding/BindingTextFileByPath.h.)
MaybeType<Failure, void> SaveFileIn(int folder, const std::string& name, const BindingProperty& value,
                                    const BindingRegistry* registry, const char* lineBreak, bool explicitStart,
                                    bool forFolderGroup = false);

}  // namespace Yaml
}  // namespace Vell
