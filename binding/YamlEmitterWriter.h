// YamlEmitterWriter: the value writer behind Yaml::Serialize. Each writer call becomes a
// libyaml event (no anchors, no tags written); libyaml chooses quoting and layout.
// Remembers whether libyaml refused any event, so that the entry point can drop a
// half-written text. One walk per writer; owns its emitter and text. Not synchronised.
#pragma once

#include <yaml.h>

#include <string>

#include "binding/BindingPropertyWriter.h"

namespace Vell {

class YamlEmitterWriter : public BindingPropertyWriter {
 public:
  YamlEmitterWriter(const BindingRegistry* registry, yaml_break_t lineBreak);
  ~YamlEmitterWriter() override;
  YamlEmitterWriter(const YamlEmitterWriter&) = delete;
  YamlEmitterWriter& operator=(const YamlEmitterWriter&) = delete;

  // "\r\n" gives CRLF line ends, "\r" followed by anything else CR, anything else LF.
  static yaml_break_t LineBreakOf(const char* lineBreak);

  // Stream and document start; the caller walks the value, then calls End.
  void Begin(bool explicitStart);
  void End();
  bool Failed() const { return failed_; }
  std::string TakeText() { return std::move(text_); }

  void Null() override;
  void Bool(bool value) override;
  void Signed(int64_t value) override;
  void Unsigned(uint64_t value) override;
  void Float(double value) override;
  void String(const std::string& text) override;
  void Blob(const std::vector<uint8_t>& bytes) override;
  void Enum(const BindingEnumValue& value) override { WriteEnumNameOrValue(value, registry_); }
  void BeginCollection(uint32_t count) override;
  void EndCollection() override;
  void BeginStructure(uint32_t count) override;
  void MemberKey(const std::string& name) override;
  void EndStructure() override;
  bool WantsPositions() const override { return false; }

 protected:
  // What a scalar stands for, for writers that mark scalars by kind.
  enum ScalarKind { kNullScalar, kBoolScalar, kSignedScalar, kUnsignedScalar, kFloatScalar, kStringScalar,
                    kBlobScalar, kKeyScalar };
  // Emits one scalar event; every scalar of the walk passes through here.
  virtual void Scalar(ScalarKind kind, const char* tag, const char* text, size_t length, yaml_scalar_style_t style);

 private:
  static int BufferWriteHandler(void* data, unsigned char* buffer, size_t size);
  // Emits the event (libyaml frees it either way) and records a refusal.
  void Emit(yaml_event_t& event, int initialized);

  const BindingRegistry* registry_;
  yaml_emitter_t emitter_;
  std::string text_;
  bool failed_ = false;
};

}  // namespace Vell
