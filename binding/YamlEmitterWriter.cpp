/*
 * Turns a walk over a value into YAML text held in memory. Begin opens the stream and the
 * document, the value calls then become events, and End closes the document and flushes, so the
 * text is whole only after End. Scalars pass through Scalar, and all events through Emit, which
 * hands them to libyaml; libyaml passes its output bytes to BufferWriteHandler, which gathers them
 * in text_. Once failed_ is set it stays set, and later events are dropped.
 */
#include "binding/YamlEmitterWriter.h"

#include <charconv>
#include <cstdio>

#include "base/Base64.h"

namespace Vell {
namespace {

yaml_char_t* Tag(const char* tag) { return reinterpret_cast<yaml_char_t*>(const_cast<char*>(tag)); }

}  // namespace

// The emitter keeps the address of this object for its write handler, so the writer must stay
// where it is while the emitter lives. Width -1 means no limit, so long text is not folded over
// several lines; unicode 1 lets characters beyond ASCII through unescaped.
YamlEmitterWriter::YamlEmitterWriter(const BindingRegistry* registry, yaml_break_t lineBreak)
    : registry_(registry) {
  text_.reserve(4096);
  yaml_emitter_initialize(&emitter_);
  yaml_emitter_set_output(&emitter_, &BufferWriteHandler, this);
  yaml_emitter_set_indent(&emitter_, 4);
  yaml_emitter_set_width(&emitter_, -1);
  yaml_emitter_set_unicode(&emitter_, 1);
  yaml_emitter_set_break(&emitter_, lineBreak);
}

YamlEmitterWriter::~YamlEmitterWriter() { yaml_emitter_delete(&emitter_); }

yaml_break_t YamlEmitterWriter::LineBreakOf(const char* lineBreak) {
  if (lineBreak != nullptr && lineBreak[0] == '\r') return lineBreak[1] == '\n' ? YAML_CRLN_BREAK : YAML_CR_BREAK;
  return YAML_LN_BREAK;
}

int YamlEmitterWriter::BufferWriteHandler(void* data, unsigned char* buffer, size_t size) {
  static_cast<YamlEmitterWriter*>(data)->text_.append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

// The event comes by reference, so the initialiser in the caller's argument list has filled it
// before this body runs.
void YamlEmitterWriter::Emit(yaml_event_t& event, int initialized) {
  if (failed_ || initialized == 0) {
    // An initialised event owns copies of its tag and text, and one that never reaches the emitter
    // must be freed here. A failed initialiser leaves nothing to free.
    if (initialized != 0) yaml_event_delete(&event);
    failed_ = true;
    return;
  }
  if (yaml_emitter_emit(&emitter_, &event) == 0) failed_ = true;
}

void YamlEmitterWriter::Begin(bool explicitStart) {
  yaml_event_t event;
  Emit(event, yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING));
  Emit(event, yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, explicitStart ? 0 : 1));
}

void YamlEmitterWriter::End() {
  yaml_event_t event;
  Emit(event, yaml_document_end_event_initialize(&event, 1));
  // libyaml holds output back in its own buffer; without the flush the end of the text could be
  // missing from text_.
  if (!failed_ && yaml_emitter_flush(&emitter_) == 0) failed_ = true;
}

void YamlEmitterWriter::Scalar(ScalarKind, const char* tag, const char* text, size_t length,
                               yaml_scalar_style_t style) {
  yaml_event_t event;
  // The two implicit flags let libyaml leave the tag out of plain and of quoted scalars alike.
  Emit(event, yaml_scalar_event_initialize(&event, nullptr, Tag(tag),
                                           reinterpret_cast<yaml_char_t*>(const_cast<char*>(text)),
                                           static_cast<int>(length), 1, 1, style));
}

void YamlEmitterWriter::Null() { Scalar(kNullScalar, "tag:yaml.org,2002:null", "null", 4, YAML_ANY_SCALAR_STYLE); }

void YamlEmitterWriter::Bool(bool value) {
  Scalar(kBoolScalar, "tag:yaml.org,2002:bool", value ? "true" : "false", value ? 4 : 5, YAML_ANY_SCALAR_STYLE);
}

void YamlEmitterWriter::Signed(int64_t value) {
  char buffer[32];
  // to_chars writes no terminating null, so the length comes from the returned end. The longest
  // value, -9223372036854775808, takes 20 of the 32 characters.
  const char* end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  Scalar(kSignedScalar, "tag:yaml.org,2002:int", buffer, end - buffer, YAML_ANY_SCALAR_STYLE);
}

void YamlEmitterWriter::Unsigned(uint64_t value) {
  char buffer[32];
  const char* end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  Scalar(kUnsignedScalar, "tag:yaml.org,2002:int", buffer, end - buffer, YAML_ANY_SCALAR_STYLE);
}

void YamlEmitterWriter::Float(double value) {
  // "%f" of the largest doubles runs to 316 characters; the whole text is written.
  char buffer[400];
  const int length = std::snprintf(buffer, sizeof buffer, "%f", value);
  Scalar(kFloatScalar, "tag:yaml.org,2002:float", buffer, length > 0 ? static_cast<size_t>(length) : 0,
         YAML_ANY_SCALAR_STYLE);
}

void YamlEmitterWriter::String(const std::string& text) {
  // The quotes keep the type: the text "12" or "true" written plain would be read back as a number
  // or a boolean.
  Scalar(kStringScalar, "tag:yaml.org,2002:str", text.data(), text.size(), YAML_DOUBLE_QUOTED_SCALAR_STYLE);
}

void YamlEmitterWriter::MemberKey(const std::string& name) {
  // A key may stand plain even when it looks like a number, since YamlReader takes untagged keys
  // as text.
  Scalar(kKeyScalar, "tag:yaml.org,2002:str", name.data(), name.size(), YAML_ANY_SCALAR_STYLE);
}

void YamlEmitterWriter::Blob(const std::vector<uint8_t>& bytes) {
  const std::string text = Text::Base64Encode(bytes.data(), static_cast<uint32_t>(bytes.size()));
  Scalar(kBlobScalar, "tag:yaml.org,2002:str", text.data(), text.size(), YAML_DOUBLE_QUOTED_SCALAR_STYLE);
}

// The count is not needed: the matching end event closes the sequence.
void YamlEmitterWriter::BeginCollection(uint32_t) {
  yaml_event_t event;
  Emit(event, yaml_sequence_start_event_initialize(&event, nullptr, Tag("tag:yaml.org,2002:seq"), 1,
                                                   YAML_ANY_SEQUENCE_STYLE));
}

void YamlEmitterWriter::EndCollection() {
  yaml_event_t event;
  Emit(event, yaml_sequence_end_event_initialize(&event));
}

void YamlEmitterWriter::BeginStructure(uint32_t) {
  yaml_event_t event;
  Emit(event, yaml_mapping_start_event_initialize(&event, nullptr, Tag("tag:yaml.org,2002:map"), 1,
                                                  YAML_ANY_MAPPING_STYLE));
}

void YamlEmitterWriter::EndStructure() {
  yaml_event_t event;
  Emit(event, yaml_mapping_end_event_initialize(&event));
}

}  // namespace Vell
