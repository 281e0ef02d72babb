/*
 * Checks how a failure turns a template and its arguments into a message plus a map of structured
 * fields. Arguments fill placeholders by position, and the placeholder supplies the field name.
 * Context added later goes in front of the message and merges its fields into the same map, while
 * the code stays as first set. Failures built from system errors append the system's text to the
 * rendered template.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/Failure.h"
#include "base/platform/ErrorText.h"

namespace Vell {
namespace {

using StructuredLogging::Field;
using StructuredLogging::FieldMap;

// Expected texts come from GetErrorText itself, so the tests do not depend on the wording a
// platform uses.
std::string SystemText(uint32_t code) {
  char text[256];
  return GetErrorText(code, text, sizeof(text));
}

TEST(FailureTemplate, ConstructorsRenderTheMessageAndRecordFields) {
  const Failure path("Failed to create directory {path}", std::string("C:/games"));
  EXPECT_STREQ(path.GetMessage(), "Failed to create directory C:/games");
  EXPECT_EQ(path.GetCode(), 0);
  EXPECT_EQ(path.GetFields(), (FieldMap{{"path", Field::Text("C:/games")}}));

  const Failure verify(
      "Install at {path} failed to verify due to {inconsistentFiles} inconsistent files, {missingFiles} "
      "missing files, {extraFiles} extra files and {extraDirs} extra directories",
      std::string("/opt/game"), 1u, 2u, 3u, 4u);
  EXPECT_STREQ(verify.GetMessage(),
               "Install at /opt/game failed to verify due to 1 inconsistent files, 2 missing files, 3 "
               "extra files and 4 extra directories");
  EXPECT_EQ(verify.GetFields().size(), 5u);
  EXPECT_EQ(verify.GetFields().at("extraDirs"), Field::UInt(4));

  // The "#" adds a suffix for the argument's type to the field name, here "_str", and the "!"
  // keeps the value out of the message. The space left before the hidden placeholder is trimmed as
  // well.
  const Failure hidden("Timed out while waiting for new parent to connect. Exiting. {#error_name!}",
                       "agent_bootstrap_timeout");
  EXPECT_STREQ(hidden.GetMessage(), "Timed out while waiting for new parent to connect. Exiting.");
  EXPECT_EQ(hidden.GetFields(), (FieldMap{{"error_name_str", Field::Text("agent_bootstrap_timeout")}}));

  const char* nullText = nullptr;
  // A null C string is rendered as "(null)" in both the message and the field.
  const Failure null("Failed initializing COM: {error}", nullText);
  EXPECT_STREQ(null.GetMessage(), "Failed initializing COM: (null)");
  EXPECT_EQ(null.GetFields().at("error"), Field::Text("(null)"));

  // Printf-style arguments have no names, so they reach the message but leave no fields.
  const Failure printfStyle("Could not find %s in %s.", "key", std::string("table"));
  EXPECT_STREQ(printfStyle.GetMessage(), "Could not find key in table.");
  EXPECT_TRUE(printfStyle.GetFields().empty());
}

TEST(FailureTemplate, CodeConstructorSetsTheCodeFirst) {
  // The leading 28 is the failure's code and is stored as failureCode_int; the second 28 is an
  // ordinary argument that fills {#errorCode}.
  const Failure http(28, "HTTP request failed with error code {#errorCode}: {error}", 28,
                     std::string("Timeout was reached"));
  EXPECT_STREQ(http.GetMessage(), "HTTP request failed with error code 28: Timeout was reached");
  EXPECT_EQ(http.GetCode(), 28);
  EXPECT_EQ(http.GetFields(), (FieldMap{{"failureCode_int", Field::Int(28)},
                                        {"errorCode_int", Field::Int(28)},
                                        {"error", Field::Text("Timeout was reached")}}));

  // A code of 0 records no failureCode_int, so the two fields are those of the two placeholders.
  const Failure zero(0, "HTTP request failed with response code {#responseCode}: {response}", 404,
                     std::string("Not Found"));
  EXPECT_EQ(zero.GetCode(), 0);
  EXPECT_EQ(zero.GetFields().count("failureCode_int"), 0u);
  EXPECT_EQ(zero.GetFields().size(), 2u);
}

TEST(FailureTemplate, ContextTemplatesPrefixTheMessageAndReplaceFields) {
  Failure failure(112, "disk full");
  failure.AddContext("Failed to install {installer!}", true);
  EXPECT_STREQ(failure.GetMessage(), "Failed to install: disk full");
  EXPECT_EQ(failure.GetFields().at("installer"), Field::Bool(true));

  // The same field name replaces the old value, whereas the message gains another prefix. The two
  // fields are failureCode_int, from the constructor, and installer.
  failure.AddContext("Failed to install {installer!}", false);
  EXPECT_STREQ(failure.GetMessage(), "Failed to install: Failed to install: disk full");
  EXPECT_EQ(failure.GetFields().at("installer"), Field::Bool(false));
  EXPECT_EQ(failure.GetFields().size(), 2u);
  EXPECT_EQ(failure.GetCode(), 112);

  // The suffix follows the argument's type and not its content: 1500LL gives duration_ms_int,
  // while the string "112" gives error_code_str.
  failure.AddContext("Update failed after {#duration_ms} milliseconds {#phase!}{#error_name!}{#error_code!}",
                     1500LL, std::string("download"), "update_failed", std::string("112"));
  EXPECT_STREQ(failure.GetMessage(),
               "Update failed after 1500 milliseconds: Failed to install: Failed to install: disk full");
  EXPECT_EQ(failure.GetFields().at("duration_ms_int"), Field::Int(1500));
  EXPECT_EQ(failure.GetFields().at("error_code_str"), Field::Text("112"));

  Failure plain("a");
  plain.AddContext(std::string("b")).AddContext("c");
  EXPECT_STREQ(plain.GetMessage(), "c: b: a");
  Failure empty;
  // With no message to prefix, the context stands alone and no ": " is added.
  empty.AddContext("only context");
  EXPECT_STREQ(empty.GetMessage(), "only context");
}

TEST(FailureTemplate, Win32ErrorsCarryTheSystemText) {
  // An empty template adds no separator either, so the message is just the system text.
  const Failure bare = Failure::FromWin32Error(5, "");
  EXPECT_EQ(bare.GetMessage(), SystemText(5));
  EXPECT_EQ(bare.GetCode(), 5);
  EXPECT_EQ(bare.GetFields(), (FieldMap{{"failureCode_int", Field::Int(5)}}));

  // Code 0 still gets its system text but no field. The template's own colon is kept, and the
  // separator follows it.
  const Failure noCode = Failure::FromWin32Error(0, "processSpawnW failed:");
  EXPECT_EQ(noCode.GetMessage(), "processSpawnW failed:: " + SystemText(0));
  EXPECT_EQ(noCode.GetCode(), 0);
  EXPECT_TRUE(noCode.GetFields().empty());

  const Failure templated =
      Failure::FromWin32Error(2, "Failed to open {path} for {mode}", std::string("/a/b"), std::string("read"));
  EXPECT_EQ(templated.GetMessage(), "Failed to open /a/b for read: " + SystemText(2));
  EXPECT_EQ(templated.GetFields(), (FieldMap{{"failureCode_int", Field::Int(2)},
                                             {"path", Field::Text("/a/b")},
                                             {"mode", Field::Text("read")}}));

  // FromLastError reads the thread's last error, so nothing that could change it may come between
  // these two calls.
  SetLastError(32);
  const Failure last = Failure::FromLastError("Opening the lock");
  EXPECT_EQ(last.GetCode(), 32);
  EXPECT_EQ(last.GetMessage(), "Opening the lock: " + SystemText(32));
}

TEST(FailureTemplate, StringFieldsKeepTheirNames) {
  Failure failure("x");
  const char* nullText = nullptr;
  std::string code = "LauncherErrorCode::DeclinedUAC";
  // Names given here are used literally, with no type suffix added: launcherErrorCode stays as it
  // is, unlike a "#" placeholder. Setting event_type_str again overwrites the first value, which
  // leaves three fields after four calls.
  failure.SetStringField("event_type_str", "installer")
      .SetStringField("launcherErrorCode", std::move(code))
      .SetStringField("missing", nullText)
      .SetStringField("event_type_str", std::string("launcher"));
  EXPECT_EQ(failure.GetFields(), (FieldMap{{"event_type_str", Field::Text("launcher")},
                                           {"launcherErrorCode", Field::Text("LauncherErrorCode::DeclinedUAC")},
                                           {"missing", Field::Text("(null)")}}));
}

}  // namespace
}  // namespace Vell
