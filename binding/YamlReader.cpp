// Yaml::Parse: a loop over libyaml's events with explicit stacks of open nodes and of the
// paths that lead to them.
#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/StringPrintf.h"
#include "binding/BindingConverter.h"
#include "binding/BindingReaderLimits.h"
#include "binding/Yaml.h"

namespace Vell::Yaml {
namespace {

constexpr const char kTagStr[] = "tag:yaml.org,2002:str";
constexpr const char kTagInt[] = "tag:yaml.org,2002:int";
constexpr const char kTagFloat[] = "tag:yaml.org,2002:float";
constexpr const char kTagBool[] = "tag:yaml.org,2002:bool";

// Both powers are exact as doubles, while the largest 64-bit integers are not: UINT64_MAX rounds
// up to 2^64, so a "greater than" test against it would let 2^64 itself through to an overflowing
// cast.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

// Expects text with a terminating null at length, as libyaml supplies it. Length 0 covers a key
// with nothing after its colon.
bool IsNullWord(const char* text, size_t length) {
  return length == 0 || (length == 1 && text[0] == '~') || std::strcmp(text, "null") == 0 ||
         std::strcmp(text, "Null") == 0 || std::strcmp(text, "NULL") == 0;
}

// How a node is reached from its parent. Paths, not pointers, name anchored nodes,
// because appending to a collection may move its elements.
struct PathStep {
  enum Kind : uint8_t { kElement = 0, kMember = 1, kRoot = 2 };
  Kind kind;
  // Read for kElement steps only, as name is for kMember steps only.
  uint32_t index;
  std::string name;
};

// A step of a path kept for an anchor; paths share their common beginnings.
struct PathNode {
  uint32_t parent;  // kNoPathNode at the root
  PathStep step;
};
constexpr uint32_t kNoPathNode = 0xFFFFFFFF;

// An anchored key's text, or the path of an anchored node.
struct Anchor {
  // Chooses between the other two fields: text when true, path when false.
  bool isText;
  std::string text;
  uint32_t path;
};

struct Frame {
  // Stays valid while the frame is open: only the innermost open container grows, and growing
  // moves its own elements, not the container or its ancestors.
  BindingProperty* value;
  std::string anchor;
  // Set by OpenContainer. Scalars and aliases get a frame too, but theirs is popped within the
  // same event and never counts towards the depth.
  bool container;
  uint32_t pathNode;  // the frame's step once an anchor below needed it, else kNoPathNode
};

class YamlReader {
 public:
  // Keeps a reference, so the text must outlive the reader.
  explicit YamlReader(const std::string& text) : text_(text) {}
  // When the loop in Run stops at the stream end, that last event is still held and is freed here.
  ~YamlReader() {
    if (haveEvent_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  YamlReader(const YamlReader&) = delete;
  YamlReader& operator=(const YamlReader&) = delete;

  BindingResult Run();

 private:
  void Handle();
  // libyaml counts lines and columns from zero; the message counts from one.
  void Fail(const char* format, const yaml_mark_t& mark) {
    result_.SetError(StringPrintf(format, mark.line + 1, mark.column + 1));
  }
  void FailNamed(const char* format, const std::string& name, const yaml_mark_t& mark) {
    result_.SetError(StringPrintf(format, name, mark.line + 1, mark.column + 1));
  }
  // frames_ and path_ grow and shrink together, so the same index in both means the same open
  // node; KeepPath relies on it.
  void Push(BindingProperty* value, PathStep step) {
    frames_.push_back({value, std::string(), false, kNoPathNode});
    path_.push_back(std::move(step));
  }
  void Pop() {
    Frame& frame = frames_.back();
    if (frame.container) --containerDepth_;
    if (!frame.anchor.empty()) {
      auto open = openAnchors_.find(frame.anchor);
      // The name leaves the map with its last open node, because Alias tests only whether the name
      // is present.
      if (--open->second == 0) openAnchors_.erase(open);
    }
    frames_.pop_back();
    path_.pop_back();
  }
  // Marks the innermost open node with its anchor, for the test of cyclic aliases.
  void MarkAnchor(const std::string& name) {
    frames_.back().anchor = name;
    ++openAnchors_[name];
  }
  // The kept path of the innermost open node.
  uint32_t KeepPath();
  // Adds the anchor's record; false (and the result failed) when the name is taken.
  bool AddAnchor(const std::string& name, Anchor record, const yaml_mark_t& mark);
  bool OpenContainer(const char* anchor, const yaml_mark_t& mark);
  void Alias(const std::string& name, BindingProperty& node, const yaml_mark_t& mark);
  // The reference holds only until the tree next changes, as an append may move the node.
  const BindingProperty& Follow(uint32_t path) const;

  const std::string& text_;
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool haveEvent_ = false;
  // Holds both the tree being built, as its root value, and the error that ends the run.
  BindingResult result_;
  std::vector<Frame> frames_;
  std::vector<PathStep> path_;
  std::unordered_map<std::string, Anchor> anchors_;
  std::unordered_map<std::string, uint32_t> openAnchors_;
  // Only ever appended to, so the indices kept in anchors and frames stay right after the frames
  // are popped.
  std::vector<PathNode> pathNodes_;
  std::string pendingKey_;
  bool keyPending_ = false;
  bool documentSeen_ = false;
  uint32_t containerDepth_ = 0;
  // Summed over all aliases of the document, not counted for each one.
  uint64_t aliasNodes_ = 0;
};

// Pulls one event at a time until the stream ends, a handler fails the result or libyaml stops
// with an error. The root frame is pushed first and points at result_ itself, so the first node of
// the document is written straight into the result.
BindingResult YamlReader::Run() {
  yaml_parser_initialize(&parser_);
  yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text_.data()), text_.size());
  frames_.push_back({&result_, std::string(), false, kNoPathNode});
  path_.push_back({PathStep::kRoot, 0, std::string()});

  haveEvent_ = yaml_parser_parse(&parser_, &event_) != 0;
  while (haveEvent_ && result_.Succeeded() && event_.type != YAML_STREAM_END_EVENT) {
    Handle();
    // Frees the event's strings, so whatever Handle keeps of an anchor or a key must be a copy.
    yaml_event_delete(&event_);
    // After a failure no further event is fetched and haveEvent_ turns false, which keeps the
    // destructor from freeing the deleted event again.
    haveEvent_ = result_.Succeeded() && yaml_parser_parse(&parser_, &event_) != 0;
  }
  // An error already set by a handler wins over one from the parser.
  if (result_.Succeeded() && parser_.error != YAML_NO_ERROR) {
    result_.SetError(StringPrintf("YAML parser error: %1. At line: %2 col: %3",
                                  parser_.problem != nullptr ? parser_.problem : "",
                                  parser_.problem_mark.line, parser_.problem_mark.column));
  }
  return std::move(result_);
}

// Applies one event to the innermost open node. For "a: [1]" the mapping start opens the root, the
// scalar a becomes pendingKey_, the sequence start pushes member a and opens it, and the scalar 1
// pushes element 0, fills it and pops it. The two end events then pop a and the root, which leaves
// frames_ empty.
void YamlReader::Handle() {
  const yaml_event_type_t type = event_.type;
  const yaml_mark_t& mark = event_.start_mark;
  if (type == YAML_STREAM_START_EVENT || type == YAML_DOCUMENT_END_EVENT) return;
  if (type == YAML_DOCUMENT_START_EVENT) {
    if (documentSeen_) result_.SetError(std::string("Multi-document YAML is not supported."));
    documentSeen_ = true;
    return;
  }
  if (frames_.empty()) {
    // Only a second document could bring nodes after the root closed.
    result_.SetError(std::string("Multi-document YAML is not supported."));
    return;
  }

  // The node this event fills: a new element, the member of the pending key, or, where a
  // key is due, the mapping itself.
  BindingProperty& container = *frames_.back().value;
  bool keyPosition = false;
  BindingProperty* node = &container;
  // An end event must not append, or each sequence would gain an empty last element.
  if (container.IsCollection() && frames_.back().container && type != YAML_SEQUENCE_END_EVENT) {
    const size_t index = container.Size();
    if (index >= BindingProperty::kMaxElements) {
      Fail("Too many elements in a sequence. At line: %1 col: %2", mark);
      return;
    }
    node = &container.Append();
    Push(node, {PathStep::kElement, static_cast<uint32_t>(index), std::string()});
  } else if (container.IsStructure() && frames_.back().container && keyPending_) {
    node = &container[pendingKey_];
    Push(node, {PathStep::kMember, 0, pendingKey_});
    // Cleared before the value is handled, so that a mapping opened as this value starts with a
    // key due. The name is already copied into the path, as inner keys overwrite pendingKey_.
    keyPending_ = false;
  } else if (container.IsStructure() && frames_.back().container && type != YAML_MAPPING_END_EVENT) {
    keyPosition = true;
  }

  switch (type) {
    case YAML_ALIAS_EVENT: {
      const std::string name(reinterpret_cast<const char*>(event_.data.alias.anchor));
      if (keyPosition) {
        Fail("Invalid mapping key. Only string scalar keys are allowed. At line: %1 col: %2", mark);
        return;
      }
      Alias(name, *node, mark);
      if (result_.Succeeded()) Pop();
      return;
    }
    case YAML_SCALAR_EVENT: {
      const auto& scalar = event_.data.scalar;
      const char* tag = reinterpret_cast<const char*>(scalar.tag);
      const char* value = reinterpret_cast<const char*>(scalar.value);
      if (keyPosition) {
        // Untagged keys are taken as text without being resolved, so 12 or true as a key stays the
        // string.
        if (tag != nullptr && std::strcmp(tag, kTagStr) != 0) {
          Fail("Invalid mapping key. Only string scalar keys are allowed. At line: %1 col: %2", mark);
          return;
        }
        pendingKey_.assign(value, scalar.length);
        keyPending_ = true;
        if (scalar.anchor != nullptr) {
          // Keeps the key's text rather than a path, as a key is no node of the tree: after "&k
          // name: 1", the line "other: *k" stores the string "name".
          AddAnchor(reinterpret_cast<const char*>(scalar.anchor), {true, pendingKey_, kNoPathNode}, mark);
        }
        return;
      }
      const bool quoted =
          scalar.style == YAML_SINGLE_QUOTED_SCALAR_STYLE || scalar.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE;
      ResolveScalar(result_, *node, tag, value, scalar.length, quoted);
      if (!result_.Succeeded()) return;
      if (scalar.anchor != nullptr) {
        const std::string name(reinterpret_cast<const char*>(scalar.anchor));
        // KeepPath has to run before Pop, while this scalar's frame is still the innermost one.
        if (!AddAnchor(name, {false, std::string(), KeepPath()}, mark)) return;
        MarkAnchor(name);
      }
      Pop();
      return;
    }
    case YAML_SEQUENCE_START_EVENT:
      if (keyPosition) {
        Fail("Unexpected start of sequence. At line: %1 col: %2", mark);
        return;
      }
      node->MakeCollection();
      // The returned flag is not needed here: a refusal has failed the result, and that ends the
      // loop in Run.
      OpenContainer(reinterpret_cast<const char*>(event_.data.sequence_start.anchor), mark);
      return;
    case YAML_MAPPING_START_EVENT:
      // A mapping may not stand where a key is due, nor extend a mapping a repeated key
      // already holds.
      if (keyPosition || node->IsStructure()) {
        Fail("Unexpected start of mapping. At line: %1 col: %2", mark);
        return;
      }
      node->MakeStructure();
      OpenContainer(reinterpret_cast<const char*>(event_.data.mapping_start.anchor), mark);
      return;
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT:
      keyPending_ = false;
      // The container was filled in place, so closing it only drops its frame and path step.
      Pop();
      return;
    default:
      return;
  }
}

// Keys and nodes share one set of names. emplace leaves the first record as it was when the name
// is taken, and the whole parse fails.
bool YamlReader::AddAnchor(const std::string& name, Anchor record, const yaml_mark_t& mark) {
  if (!anchors_.emplace(name, std::move(record)).second) {
    FailNamed("Duplicate occurrence of anchor \"%1\". At line: %2 col: %3", name, mark);
    return false;
  }
  return true;
}

bool YamlReader::OpenContainer(const char* anchor, const yaml_mark_t& mark) {
  // Tested before counting, so a container at the limit itself still opens and the next one inside
  // it fails. The same limit bounds the recursion in Measure.
  if (containerDepth_ >= Binding::kMaxNestingDepth) {
    Fail("The document is nested more than 512 levels deep. At line: %1 col: %2", mark);
    return false;
  }
  ++containerDepth_;
  frames_.back().container = true;
  if (anchor != nullptr) {
    const std::string name(anchor);
    // The anchor is recorded when the container opens, not when it closes, so an alias inside it
    // finds the name among the open anchors and is reported as cyclic.
    if (!AddAnchor(name, {false, std::string(), KeepPath()}, mark)) return false;
    MarkAnchor(name);
  }
  return true;
}

// Walks from the root to the innermost frame and adds a node only for frames that have none yet.
// In "a: [&x 1, &y 2]", x adds nodes 0 (root), 1 (member a) and 2 (element 0); for y the first two
// are reused and only node 3 (element 1, parent 1) is added.
uint32_t YamlReader::KeepPath() {
  uint32_t parent = kNoPathNode;
  for (size_t i = 0; i < frames_.size(); ++i) {
    if (frames_[i].pathNode == kNoPathNode) {
      frames_[i].pathNode = static_cast<uint32_t>(pathNodes_.size());
      pathNodes_.push_back({parent, path_[i]});
    }
    parent = frames_[i].pathNode;
  }
  return parent;
}

const BindingProperty& YamlReader::Follow(uint32_t path) const {
  std::vector<const PathStep*> steps;
  // Parents are linked upwards, so the steps come out leaf first and are replayed in reverse. For
  // node 3 in the example at KeepPath, the chain 3, 1, 0 becomes the root, then member a, then
  // element 1.
  for (uint32_t node = path; node != kNoPathNode; node = pathNodes_[node].parent) {
    steps.push_back(&pathNodes_[node].step);
  }
  const BindingProperty* value = &BindingProperty::SharedEmpty();
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const PathStep& step = **it;
    switch (step.kind) {
      case PathStep::kRoot:
        value = &result_;
        break;
      case PathStep::kElement:
        value = &value->At(step.index);
        break;
      case PathStep::kMember:
        value = &value->Find(step.name);
        break;
    }
  }
  return *value;
}

// The nodes of a subtree and the number of containers on its longest path. Trees built
// here never nest deeper than the reader allows, so the recursion stays shallow.
void Measure(const BindingProperty& value, uint64_t& nodes, uint32_t& height) {
  ++nodes;
  height = 0;
  uint32_t childHeight = 0;
  if (value.IsCollection()) {
    for (size_t i = 0; i < value.Size(); ++i) {
      Measure(value.At(i), nodes, childHeight);
      height = std::max(height, childHeight);
    }
    ++height;
  } else if (value.IsStructure()) {
    for (auto it = value.MembersBegin(); it != value.MembersEnd(); ++it) {
      Measure(it->Value(), nodes, childHeight);
      height = std::max(height, childHeight);
    }
    ++height;
  }
}

// Replaces the alias by a full copy of what the anchor names. The limits are checked before the
// copy, because aliases to nodes that hold aliases themselves multiply: a list of ten aliases,
// aliased ten times over, already means more than a hundred nodes.
void YamlReader::Alias(const std::string& name, BindingProperty& node, const yaml_mark_t& mark) {
  // Must come before the lookup, which would also find an open container: "&a [*a]" would then
  // copy a half-built list into itself.
  if (openAnchors_.count(name) != 0) {
    FailNamed("Cannot deserialize cyclic aliases. Alias \"%1\". At line: %2 col: %3", name, mark);
    return;
  }
  auto found = anchors_.find(name);
  if (found == anchors_.end()) {
    FailNamed("Undefined alias encountered: \"%1\". At line: %2 col: %3", name, mark);
    return;
  }
  if (found->second.isText) {
    node = found->second.text;
    return;
  }
  const BindingProperty& source = Follow(found->second.path);
  // A repeated key can alias its own earlier value, as in "a: &x 1" followed by "a: *x"; the node
  // already holds it.
  if (&source == &node) return;
  uint64_t nodes = 0;
  uint32_t height = 0;
  Measure(source, nodes, height);
  aliasNodes_ += nodes;
  if (aliasNodes_ > kMaxAliasNodes) {
    FailNamed("Aliases expand to more than 1000000 nodes. Alias \"%1\". At line: %2 col: %3", name, mark);
    return;
  }
  // containerDepth_ counts the containers open around the alias, height those the copy would add.
  // An aliased scalar adds none and fits even at the deepest level.
  if (containerDepth_ + height > Binding::kMaxNestingDepth) {
    FailNamed("The document is nested more than 512 levels deep. Alias \"%1\". At line: %2 col: %3", name, mark);
    return;
  }
  node.CopyFrom(source);
}

// A whole number that the unsigned (at or above zero) or the signed range holds.
bool StoreWholeNumber(BindingProperty& target, double number) {
  if (number >= 0) {
    if (number >= kTwoTo64) return false;
    target = static_cast<uint64_t>(number);
    return true;
  }
  if (number < -kTwoTo63) return false;
  target = static_cast<int64_t>(number);
  return true;
}

}  // namespace

// Matches these exact spellings only and leaves the target untouched on false. Since y and n
// count, "axis: y" gives true unless the y is quoted.
bool ParseBoolWord(BindingProperty& target, const char* text) {
  static const char* const kTrue[] = {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static const char* const kFalse[] = {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  for (const char* word : kTrue) {
    if (std::strcmp(text, word) == 0) {
      target = true;
      return true;
    }
  }
  for (const char* word : kFalse) {
    if (std::strcmp(text, word) == 0) {
      target = false;
      return true;
    }
  }
  return false;
}

// A tag decides alone; without one, quoted text stays text, and the rest is tried as null, number,
// boolean and at last string. The text must end in a null at length, since the comparisons and
// strtod read up to it.
void ResolveScalar(BindingResult& result, BindingProperty& target, const char* tag, const char* text,
                   size_t length, bool quoted) {
  if (tag != nullptr) {
    if (std::strcmp(tag, kTagStr) == 0) {
      target.SetString(text, length);
    } else if (std::strcmp(tag, kTagInt) == 0) {
      BindingProperty input;
      input.SetString(text, length);
      // The sign chooses the stored type: -5 is kept as int64_t, 5 as uint64_t, so that values
      // above INT64_MAX fit too.
      if (length != 0 && text[0] == '-') {
        const int64_t number = BindingConverter::ToSignedInteger(result, input, "yaml", INT64_MIN, INT64_MAX, "int64_t");
        if (result.Succeeded()) target = number;
      } else {
        const uint64_t number = BindingConverter::ToUnsignedInteger(result, input, "yaml", UINT64_MAX, "uint64_t");
        if (result.Succeeded()) target = number;
      }
    } else if (std::strcmp(tag, kTagFloat) == 0) {
      BindingProperty input;
      input.SetString(text, length);
      const double number = BindingConverter::ToDouble(result, input, "yaml", -1.7976931348623157e308,
                                                       1.7976931348623157e308, "double");
      if (result.Succeeded()) target = number;
    } else if (std::strcmp(tag, kTagBool) == 0) {
      ParseBoolWord(target, text);
    } else {
      result.SetError(StringPrintf("Unsupported YAML tag '%1'.", tag));
    }
    return;
  }
  if (quoted) {
    target.SetString(text, length);
    return;
  }
  if (IsNullWord(text, length)) {
    target.Reset();
    return;
  }
  if (length != 0) {
    char* end = nullptr;
    const double number = std::strtod(text, &end);
    // Infinities stay text; whole numbers beyond both 64-bit ranges stay doubles.
    if (end == text + length && !std::isinf(number)) {
      double whole = 0;
      // NaN is caught first, as it would pass both range tests in StoreWholeNumber and reach an
      // integer cast that is undefined for it. "2.0" has no fraction and is stored as the integer
      // 2; "2.5" stays a double.
      if (std::isnan(number) || std::modf(number, &whole) != 0.0 || !StoreWholeNumber(target, number)) {
        target = number;
      }
      return;
    }
  }
  if (ParseBoolWord(target, text)) return;
  target.SetString(text, length);
}

BindingResult Parse(const std::string& text) {
  YamlReader reader(text);
  return reader.Run();
}

}  // namespace Vell::Yaml
