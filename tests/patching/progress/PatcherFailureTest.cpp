// The failures the patcher's error sites build in one statement: a code, a `{name}`
// template and typed values, each value also becoming a typed field.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/Failure.h"
#include "patching/progress/PatchErrors.h"

namespace Vell {
namespace {

using StructuredLogging::Field;
using StructuredLogging::FieldMap;

// The 8-bit underlying type is the point: the value has to render as the number 3, not as a
// character, and its field is signed.
enum class ExecuteStage : uint8_t { Write = 3 };

TEST(PatcherFailure, TemplatesRenderMessageAndTypedFields) {
  struct Case {
    const char* name;
    Failure failure;
    const char* message;
    FieldMap fields;
  };
  // A typed variable, because a bare nullptr would be deduced as std::nullptr_t and not as text.
  const char* null_text = nullptr;
  // A code adds "failureCode_int"; an unnamed group adds text but no field. With @hex the field
  // becomes the 16-digit text as well. A hidden group (!) gives a field only and takes the blank
  // before it along, so the message ends at "stalled". Groups without an argument render as
  // nothing and give no field, and an argument without a group is ignored. In "{{{n}}}" the
  // doubled braces become single ones around the 4.
  const Case cases[] = {
      {"coded", Failure(PatchErrors::CorruptData, "Bad chunk value {value}", uint64_t{7}),
       "Bad chunk value 7",
       {{"failureCode_int", Field::Int(10)}, {"value", Field::UInt(7)}}},
      {"uncoded", Failure("Bad chunk value {value}", uint64_t{7}), "Bad chunk value 7",
       {{"value", Field::UInt(7)}}},
      {"hex identity", Failure("Chunk {chunkId@hex} is missing", uint64_t{255}),
       "Chunk 00000000000000FF is missing",
       {{"chunkId", Field::Text("00000000000000FF")}}},
      {"conversion", Failure("Took {duration:.3f} s", 1.5), "Took 1.500 s",
       {{"duration", Field::Double(1.5)}}},
      {"hidden", Failure(PatchErrors::DownloaderConnection, "Download stalled {stalled!}", true),
       "Download stalled",
       {{"failureCode_int", Field::Int(5)}, {"stalled", Field::Bool(true)}}},
      {"unnamed", Failure("Error making {}", std::string("directory")),
       "Error making directory", {}},
      {"signed", Failure("Exit code {exitCode}", int32_t{-1}), "Exit code -1",
       {{"exitCode", Field::Int(-1)}}},
      {"small unsigned",
       Failure("Version {major}.{minor}", uint8_t{250}, uint16_t{65535}), "Version 250.65535",
       {{"major", Field::UInt(250)}, {"minor", Field::UInt(65535)}}},
      {"8-bit enumeration", Failure("Stage {stage}", ExecuteStage::Write), "Stage 3",
       {{"stage", Field::Int(3)}}},
      {"null text", Failure("Opening {path}", null_text), "Opening (null)",
       {{"path", Field::Text("(null)")}}},
      {"no groups", Failure("Nothing to see", uint32_t{9}), "Nothing to see", {}},
      {"more groups than arguments", Failure("{a} and {b} then {c}", uint32_t{1}),
       "1 and  then ", {{"a", Field::UInt(1)}}},
      {"braces and percent", Failure("{{{n}}} is 100%%", uint64_t{4}), "{4} is 100%",
       {{"n", Field::UInt(4)}}},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.failure.GetMessage(), c.message) << c.name;
    // The whole map is compared, so an unexpected extra field fails the case too.
    EXPECT_EQ(c.failure.GetFields(), c.fields) << c.name;
  }
}

TEST(PatcherFailure, ContextTemplateKeepsCodeAndAddsFields) {
  Failure failure(PatchErrors::FileLocked, "M");
  // Each context goes in front of the message so far: "M" becomes "C:/a: M", then "Writing 12:
  // C:/a: M". The fields add up and the code is left alone.
  failure.AddContext("{path}", std::string("C:/a")).AddContext("Writing {bytes}", uint64_t{12});
  EXPECT_STREQ(failure.GetMessage(), "Writing 12: C:/a: M");
  EXPECT_EQ(failure.GetCode(), PatchErrors::FileLocked);
  EXPECT_EQ(failure.GetFields(), (FieldMap{{"failureCode_int", Field::Int(12)},
                                           {"path", Field::Text("C:/a")},
                                           {"bytes", Field::UInt(12)}}));

  // A template field named after the code's field replaces it; the code stays.
  failure.AddContext("{failureCode_int!}", int32_t{99});
  // The code is kept apart from the fields, so the two can differ after this.
  EXPECT_EQ(failure.GetCode(), 12);
  EXPECT_EQ(failure.GetFields().at("failureCode_int"), Field::Int(99));
}

TEST(PatcherFailure, LongMessagesAreCutAt4095Characters) {
  // With "Missing " in front the full message would be 5008 characters. Only the message is cut;
  // the field keeps all 5000.
  const std::string long_path(5000, 'p');
  Failure failure(PatchErrors::FileNotFound, "Missing {path}", long_path);
  EXPECT_EQ(std::string(failure.GetMessage()).size(), 4095u);
  EXPECT_EQ(failure.GetFields().at("path").text.size(), 5000u);
}

}  // namespace
}  // namespace Vell
