// Console command lines as calls: parsing and checking the line, finding the function
// (with suggestions for an unknown name) and binding the arguments.
#include <algorithm>
#include <unordered_map>

#include "base/StringUtils.h"
#include "base/StringPrintf.h"
#include "remoting/ConsoleCommandErrorListener.h"
#include "remoting/ConsoleParser.h"
#include "remoting/RemotingServer.h"
#include "remoting/RemotingTransport.h"

namespace Vell {
namespace {

constexpr size_t kMaxSuggestions = 5;

bool IsComplex(uint32_t nativeId) {
  return nativeId == Binding::kNativeObject || nativeId == Binding::kNativeVector ||
         nativeId == Binding::kNativeStruct || nativeId == Binding::kNativeMap;
}

std::string Unquoted(const std::string& text, char quote) {
  size_t begin = 0;
  size_t end = text.size();
  if (end > begin && text[begin] == quote) ++begin;
  if (end > begin && text[end - 1] == quote) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

// Steps run from cheap to costly: parse, check the tree, find the function, bind. Each stops at
// the first failure, which is left in `result`; `function` is set to null before the search and
// stays so for an unknown name.
void RemotingTransport::HandleConsoleCommand(BindingResult& result, BindingFunctionEntry*& function, void*& arguments,
                                             std::vector<BindingProperty>& values, const std::string& line,
                                             uint32_t connectionId) {
  RefreshFunctionCache();
  std::unique_ptr<ConsoleCommandNode> command = ConsoleParser::Parse(line);
  if (!result.Succeeded()) return;
  // A negative offset means the nesting stayed within the parser's limit. This is tested before
  // the tree is visited and before ConvertConsoleNode recurses into it, so a line that went too
  // deep reaches neither.
  if (command->tooDeepAt >= 0) {
    result.SetError(StringPrintf("Values nested too deeply near: %1",
                                 ConsoleNode::TextFrom(*command, static_cast<uint32_t>(command->tooDeepAt))));
    return;
  }
  ConsoleCommandErrorListener checker(&result);
  command->Accept(checker);
  if (!result.Succeeded()) return;

  const std::string name = ConsoleNode::Text(*command, command->name);
  const std::string lower = Text::ToLower(name);
  function = nullptr;
  // Names are compared in lower case, so the first entry in list order wins when two differ only
  // by case.
  for (BindingFunctionEntry* candidate : functionList_) {
    if (Text::ToLower(candidate->name) == lower) {
      function = candidate;
      break;
    }
  }
  if (function == nullptr) {
    const std::string message = StringPrintf("Unknown command '%1'.", name);
    std::vector<std::string> suggestions;
    // A name of one or two characters gets no suggestions and so the plain text failure. With
    // suggestions the failure is a structure instead, holding the message and at most five names.
    if (name.size() >= 3) suggestions = SuggestCommands(functionList_, name);
    if (suggestions.empty()) {
      result.SetError(message);
      return;
    }
    BindingProperty error;
    error["message"] = message;
    BindingProperty& list = error["suggestions"];
    list.MakeCollection();
    for (size_t i = 0; i < suggestions.size() && i < kMaxSuggestions; ++i) list.Append() = suggestions[i];
    result.SetError(error);
    return;
  }
  BindConsoleArguments(result, arguments, values, function, *command, connectionId);
}

// Values are stored by the argument's place in the declaration, whatever the order on the line.
// For arguments name, verbose (a bool) and count, `flags` maps "verbose" to 1 and `positional`
// holds 0 and 2. The words Verbose, Bob and 3 then set values[1] to true, values[0] to "Bob" and
// values[2] to "3".
void RemotingTransport::BindConsoleArguments(BindingResult& result, void*& arguments,
                                             std::vector<BindingProperty>& values, BindingFunctionEntry* function,
                                             const ConsoleCommandNode& command, uint32_t connectionId) {
  const std::vector<BindingArgument>& records = function->arguments;
  values.assign(records.size(), BindingProperty());
  std::unordered_map<std::string, size_t> flags;
  std::vector<size_t> positional;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].nativeType.nativeId == Binding::kNativeBool) {
      flags.emplace(Text::ToLower(records[i].name), i);
      // A required bool that the line does not name counts as false; an optional one stays empty,
      // so the two cases remain distinct for DecodeArguments.
      if (records[i].optional == 0) values[i] = false;
    } else {
      positional.push_back(i);
    }
  }
  size_t next = 0;
  const auto& nodes = command.arguments;
  // Flags are recognised only ahead of the positional values. The first node that is not a bool
  // argument's name ends this loop, and a flag name after it is taken as an ordinary value. A
  // quoted name keeps its quotes in the token text and so does not match.
  while (next < nodes.size() && nodes[next]->Kind() == kConsoleValueNode) {
    const auto& value = static_cast<const ConsoleValueNode&>(*nodes[next]);
    auto flag = flags.find(Text::ToLower(ConsoleNode::Text(value, value.Token())));
    if (flag == flags.end()) break;
    values[flag->second] = true;
    ++next;
  }
  size_t slot = 0;
  for (; next < nodes.size() && result.Succeeded(); ++next) {
    // Bool arguments have no slot here, so a function with only flags refuses the first value that
    // is not one of them.
    if (slot >= positional.size()) {
      result.SetError(StringPrintf("Too many parameters specified for '%1'.", function->name));
      return;
    }
    const BindingArgument& record = records[positional[slot]];
    ConvertConsoleNode(result, values[positional[slot]], *nodes[next], record.nativeType.nativeId,
                       record.nativeType.entry);
    ++slot;
  }
  if (!result.Succeeded()) return;
  for (size_t i : positional) {
    // An underscore uses up its slot but leaves the value empty. It therefore skips an optional
    // argument and fails here for a required one, just as leaving the value out does.
    if (values[i].IsEmpty() && records[i].optional == 0) {
      result.SetError(StringPrintf("Argument '%1' for '%2' is required.", records[i].name, function->name));
      return;
    }
  }
  DecodeArguments(result, arguments, values, function, connectionId);
}

// Turns one node into a property, calling itself for nested nodes with the type expected at that
// place. `nativeId` decides only whether a scalar is acceptable, while `type` supplies the field
// names for tuples and structures.
void RemotingTransport::ConvertConsoleNode(BindingResult& result, BindingProperty& out, const ConsoleNode& node,
                                           uint32_t nativeId, const BindingTypeEntry* type) {
  if (!result.Succeeded()) return;
  switch (node.Kind()) {
    case kConsoleValueNode: {
      const ConsoleToken& token = static_cast<const ConsoleValueNode&>(node).Token();
      if (token.kind == kConsoleUnderscore) return;
      if (IsComplex(nativeId)) {
        result.SetError("Scalar value passed to an argument that is of a complex type.");
        return;
      }
      // Numbers and booleans are also stored as text at this stage. Only strings and blobs lose
      // their quotes.
      const std::string text = ConsoleNode::Text(node, token);
      if (token.kind == kConsoleString) {
        out = Unquoted(text, '"');
      } else if (token.kind == kConsoleBlob) {
        out = Unquoted(text, '\'');
      } else {
        out = text;
      }
      return;
    }
    case kConsoleTupleNode: {
      if (type == nullptr) {
        result.SetError("Tuple value passed to an argument that is not of a user-defined type.");
        return;
      }
      const std::vector<const ConsoleNode*> elements = static_cast<const ConsoleContainerNode&>(node).Elements();
      // Elements pair with fields by position, so more elements than fields cannot be placed.
      // Fewer are allowed: with fields x and y, a tuple holding only 5 sets x to "5" and does not
      // touch y.
      if (elements.size() > type->fields.size()) {
        result.SetError(StringPrintf("Too many tuple elements specified for type '%1'.", type->name));
        return;
      }
      out.MakeStructure();
      for (size_t i = 0; i < elements.size() && result.Succeeded(); ++i) {
        const BindingField& field = type->fields[i];
        ConvertConsoleNode(result, out[field.name], *elements[i], field.nativeType.nativeId, field.nativeType.entry);
      }
      return;
    }
    case kConsoleCollectionNode: {
      out.MakeCollection();
      for (const ConsoleNode* element : static_cast<const ConsoleContainerNode&>(node).Elements()) {
        if (!result.Succeeded()) return;
        // Elements get kNativeNone, so a scalar is not refused as complex here, but they keep
        // `type`, so tuples in the collection can still find their field names.
        ConvertConsoleNode(result, out.Append(), *element, Binding::kNativeNone, type);
      }
      return;
    }
    case kConsoleStructureNode: {
      out.MakeStructure();
      for (const ConsoleNode* element : static_cast<const ConsoleContainerNode&>(node).Elements()) {
        if (!result.Succeeded()) return;
        const auto& member = static_cast<const ConsoleMemberNode&>(*element);
        std::string key = ConsoleNode::Text(member, member.key);
        if (member.key.kind == kConsoleString) key = Unquoted(key, '"');
        // Without a type there are no fields to check, so any key is taken. The null type is
        // passed on, which means a tuple further down is refused.
        if (type == nullptr) {
          ConvertConsoleNode(result, out[key], *member.value, Binding::kNativeNone, nullptr);
          continue;
        }
        const BindingField* field = nullptr;
        const std::string lower = Text::ToLower(key);
        for (const BindingField& candidate : type->fields) {
          if (Text::ToLower(candidate.name) == lower) {
            field = &candidate;
            break;
          }
        }
        if (field == nullptr) {
          result.SetError(StringPrintf("Type '%1' doesn't have a field named '%2'.", type->name, key));
          return;
        }
        ConvertConsoleNode(result, out[key], *member.value, field->nativeType.nativeId, field->nativeType.entry);
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace Vell
